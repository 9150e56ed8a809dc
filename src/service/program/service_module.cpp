#include "service/program/service_module.h"

#include <unistd.h>

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <locale>
#include <thread>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

#include "common/base/config/static_config.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/log/log.h"
#include "common/base/system/crash_dumper.h"
#include "common/base/system/folders.h"
#include "common/base/system/system_info.h"
#include "common/base/system/version.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/session.h"
#include "platform/message_loop/message_loop.h"
#include "platform/named_mutex/named_mutex.h"
#include "platform/service_control/control_signals.h"
#include "service/config/config_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/program/command_line.h"
#include "service/program/registration.h"
#include "service/proxy/proxy_manager.h"
#include "service/util/secret_text.h"

namespace taliq::service {
namespace {

constexpr const char* kSingletonMutexName = "Corvane.KeltoTaliqPlugin.Singleton";
constexpr const char* kSystemInfoCategory = "SystemInfo";

std::string RunningProgramPath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

std::string HexCode(std::int32_t code) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
         << static_cast<std::uint32_t>(code);
    return text.str();
}

}  // namespace

CTaliqServiceModule::CTaliqServiceModule(ServiceModuleHooks hooks) : hooks_(std::move(hooks)) {}

CTaliqServiceModule::~CTaliqServiceModule() = default;

std::int32_t CTaliqServiceModule::WinMain(int argc, const char* const* argv) {
    // Held until the process ends: a second start finds it taken.
    static platform::NamedMutex singleton(kSingletonMutexName);
    if (!singleton.valid() || !singleton.TryLock()) {
        return 0;
    }
    const CommandAction action = ParseCommandLine(JoinArguments(argc, argv));
    if (action != CommandAction::kStart) {
        return RunRegistration(action, RunningProgramPath());
    }
    return StartServiceOrServer();
}

std::int32_t CTaliqServiceModule::StartServiceOrServer() {
    bool service_mode = false;
    if (const std::uint32_t error = ReadRunMode(service_mode); error != 0) {
        return static_cast<std::int32_t>(error);
    }
    service_mode_ = service_mode;
    platform::ControlSignalWatcher watcher(
        [this](std::uint32_t control) { Handler(control); });
    if (!service_mode_) {
        watcher.StartThread();
        const std::int32_t result = Run();
        watcher.Stop();
        return result;
    }
    // The dispatcher: the service main function runs on a thread of its own
    // while this thread hands the controls to the handler.
    std::thread service_thread([this, &watcher] {
        ServiceMain();
        watcher.Stop();
    });
    watcher.Run();
    service_thread.join();
    return exit_code_.load();
}

void CTaliqServiceModule::ServiceMain() {
    SetState(platform::ServiceState::kStartPending);
    BindServiceLoop();
    exit_code_.store(0);
    ReportStatus();
    exit_code_.store(Run());
    SetState(platform::ServiceState::kStopped);
    ReportStatus();
    LogEvent("Service stopped");
}

std::int32_t CTaliqServiceModule::Run() {
    BindServiceLoop();
    std::int32_t result = Initialize();
    if (result >= 0) {
        Start();
        if (service_mode_) {
            auto expected = static_cast<std::uint32_t>(platform::ServiceState::kStartPending);
            if (state_.compare_exchange_strong(
                    expected, static_cast<std::uint32_t>(platform::ServiceState::kRunning))) {
                LogEvent("Service started/resumed");
                ReportStatus();
            }
        }
        std::shared_ptr<platform::MessageLoop> loop;
        {
            std::lock_guard<std::mutex> lock(loop_mutex_);
            loop = service_loop_;
        }
        loop->Run();
        result = 0;
    } else {
        base::LogRecord() << "Exit code: " << HexCode(result) << ".";
    }
    Uninitialize();
    return result;
}

std::int32_t CTaliqServiceModule::Initialize() {
    // Narrow path text is UTF-8 whatever the process locale says.
    boost::filesystem::path::imbue(
        std::locale(std::locale::classic(), new boost::filesystem::detail::utf8_codecvt_facet));

    const auto root = Root();
    const auto log_dir = root / "Logs" / "Service";
    std::error_code error;
    std::filesystem::create_directories(log_dir, error);
    base::InitializeLogging(log_dir, "", true);
    base::StartCrashDumper();
    base::LogRecord() << "Initialize. Version: " << base::GetModuleVersion() << ".";

    base::LoadStaticConfig(root / "config" / base::kStaticConfigFileName);
    auto threads = base::ThreadManager::Instance();
    threads->Start();

    config_manager_ = std::make_shared<logic::ConfigManager>(root / "config");
    interprocess_source_ = std::make_shared<base::InterprocessMessageSource>(
        base::kInterprocessChannelName, true, threads->logic_thread);
    LogSystemInfo();

    cgi_session_ = std::make_shared<network::CgiSession>(threads->network_thread,
                                                          interprocess_source_);
    cgi_session_->SetVid(config_manager_->GetVid());
    cgi_session_->SetSessionKey(config_manager_->GetSessionKey());
    cgi_session_->SetTestDomainEnabled(base::IsTestDomainEnabled());
    session_ = std::make_shared<network::Session>(threads->network_thread, interprocess_source_);

    // The managers, in their order; a manager whose failure ends the start-up
    // says so on the system-information log.
    login_session_ = std::make_shared<logic::TaliqLoginSession>();
    if (!login_session_->Initialize(cgi_session_, config_manager_)) {
        base::LogRecord(kSystemInfoCategory) << "Initialize login session failed.";
        return kEFail;
    }
    if (hooks_.initialize_managers && !hooks_.initialize_managers()) {
        return kEFail;
    }
    proxy_manager_ = std::make_shared<logic::ProxyManager>();
    proxy_manager_->Initialize(cgi_session_, login_session_);
    return kSOk;
}

void CTaliqServiceModule::Start() {
    // The message receiving, message sending and organisation managers start
    // first; the interprocess handler, crash reports, statistics and the
    // temporary-file cleaner after the login session.
    if (hooks_.start_managers) {
        hooks_.start_managers();
    }
    login_session_->Start();
}

void CTaliqServiceModule::Uninitialize() {
    base::LogRecord() << "Uninitialize.";
    // (The CDN library is uninitialised here.)
    base::ThreadManager::Instance()->Stop();
    base::ShutdownLogging();
}

void CTaliqServiceModule::LogSystemInfo() {
    // "KELTO Sever Version: " needs the KELTO SDK's root object; without the SDK
    // the line is left out, as when the object cannot be made.
    base::LogRecord(kSystemInfoCategory)
        << "Client Key: " << logic::MaskSecret(config_manager_->GetClientKey());
    base::LogRecord(kSystemInfoCategory) << "Vid: " << config_manager_->GetVid();
    base::LogRecord(kSystemInfoCategory) << "Application Version: " << base::GetModuleVersion();
    base::LogRecord(kSystemInfoCategory) << "Operation System Version: " << base::GetOsVersion();
    base::LogRecord(kSystemInfoCategory) << "System Disk: " << base::GetDiskInfoText();
    base::LogRecord(kSystemInfoCategory) << "System Services : " << base::GetServiceStatusText();
}

void CTaliqServiceModule::Handler(std::uint32_t control) {
    switch (control) {
        case platform::kServiceControlStop:
            OnStop();
            break;
        case platform::kServiceControlPause:
        case platform::kServiceControlContinue:
        case platform::kServiceControlInterrogate:
            break;
        case platform::kServiceControlShutdown:
            OnShutdown();
            break;
        default:
            LogEvent("Bad service request");
            break;
    }
}

void CTaliqServiceModule::OnStop() {
    base::LogRecord() << "OnStop";
    SetState(platform::ServiceState::kStopPending);
    ReportStatus();
    std::lock_guard<std::mutex> lock(loop_mutex_);
    quit_requested_ = true;
    if (service_loop_) {
        service_loop_->Quit(0);
    }
}

void CTaliqServiceModule::OnShutdown() {
    base::LogRecord() << "OnShutdown";
    OnStop();
}

std::filesystem::path CTaliqServiceModule::Root() const {
    return hooks_.root.empty() ? base::GetRootDir() : hooks_.root;
}

void CTaliqServiceModule::BindServiceLoop() {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    if (service_loop_) {
        return;
    }
    service_loop_ = platform::MessageLoop::Current();
    if (quit_requested_) {
        service_loop_->Quit(0);
    }
}

void CTaliqServiceModule::SetState(platform::ServiceState state) {
    state_.exchange(static_cast<std::uint32_t>(state));
}

void CTaliqServiceModule::ReportStatus() {
    if (!service_mode_) {
        return;
    }
    platform::ServiceStatus status;
    status.state = state();
    status.exit_code = static_cast<std::uint32_t>(exit_code_.load());
    status.pid = ::getpid();
    if (hooks_.report_status) {
        hooks_.report_status(status);
        return;
    }
    std::error_code error;
    platform::ReportServiceStatus(kServiceName, status, error);
}

void CTaliqServiceModule::LogEvent(const std::string& text) {
    if (hooks_.write_event) {
        hooks_.write_event(text);
    } else {
        platform::WriteEventLogEntry(kServiceName, text);
    }
    if (!service_mode_) {
        std::cout << text << std::endl;
    }
}

}  // namespace taliq::service
