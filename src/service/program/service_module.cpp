#include "service/program/service_module.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <locale>
#include <optional>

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
#include "common/network/network_state.h"
#include "common/network/session.h"
#include "platform/machine_root/machine_root.h"
#include "platform/message_loop/message_loop.h"
#include "platform/named_mutex/named_mutex.h"
#include "platform/service_control/control_signals.h"
#include "service/cleaner/temp_file_cleaner.h"
#include "service/config/config_manager.h"
#include "service/crash/crash_report_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/program/command_line.h"
#include "service/program/registration.h"
#include "service/proxy/proxy_manager.h"
#include "service/statistic/statistic_saving_manager.h"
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

// systemd sets these for every process it starts.
bool StartedByServiceManager() {
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// A start the system refused a resource (a thread, descriptors): one line
// that says why, in the log once it is up, and on standard error, which the
// service manager keeps (a log short of descriptors may have lost its file
// too). The start ends as a failed one.
std::int32_t StartRefused(const std::string& why, bool log_up) {
    if (log_up) {
        base::LogRecord() << "Cannot start: " << why << ".";
    }
    std::fprintf(stderr, "%s cannot start: %s.\n", kServiceName, why.c_str());
    std::fflush(stderr);
    return kEFail;
}

std::string RefusalText(const base::ThreadRefusal& refusal) {
    return "the system refused " + refusal.thread + " a resource: " + refusal.reason;
}

// A running bridge holds about 70 descriptors at once (its threads' loops,
// its logs and journal, the KELTO connection, the Taliq endpoints and the
// transfers under way). Below this a start would not fail: it would run
// without its log file or its journal, each part retrying on its own.
constexpr rlim_t kStartDescriptors = 128;

// The descriptors a start needs: the soft limit raised to them when the hard
// one allows; otherwise why not.
std::optional<std::string> TakeDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kStartDescriptors) {
        return std::nullopt;
    }
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_max >= kStartDescriptors) {
        limit.rlim_cur = kStartDescriptors;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
            base::LogRecord() << "Descriptor limit raised from " << before << " to "
                              << kStartDescriptors << ".";
            return std::nullopt;
        }
    }
    return "the system allows " + std::to_string(before) + " open descriptors, the service needs " +
           std::to_string(kStartDescriptors);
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
    if (!singleton.valid()) {
        // No machine folder to hold the lock (not root, a read-only folder):
        // nothing can be registered or run, which is no success.
        std::fprintf(stderr, "%s cannot open its single-instance lock under %s: %s.\n",
                     kServiceName, platform::MachineRoot().c_str(),
                     singleton.error().message().c_str());
        std::fflush(stderr);
        return HresultFromSystemError(singleton.error());
    }
    if (!singleton.TryLock()) {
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
        // Started by systemd from a unit installed by hand: the unit is the
        // administrator's wish to run as a service, so the program registers
        // itself as one instead of ending with "not registered" for ever.
        if (!StartedByServiceManager()) {
            return static_cast<std::int32_t>(error);
        }
        std::fprintf(stderr, "%s is not registered; registering itself as a service.\n",
                     kServiceName);
        std::fflush(stderr);
        if (const std::int32_t code = RunRegistration(CommandAction::kService,
                                                      RunningProgramPath());
            code != kSOk) {
            return code;
        }
        service_mode = true;
    }
    service_mode_ = service_mode;
    platform::ControlSignalWatcher watcher(
        [this](std::uint32_t control) { Handler(control); });
    if (const std::error_code error = watcher.StartThread()) {
        return StartRefused(RefusalText({"its control signals' thread", error.message()}), false);
    }
    if (!service_mode_) {
        const std::int32_t result = Run();
        watcher.Stop();
        return result;
    }
    // The service main function runs on this thread while the watcher's thread
    // hands the controls to the handler: the thread that starts the crash
    // dumper then lives as long as the process.
    ServiceMain();
    watcher.Stop();
    return exit_code_.load();
}

void CTaliqServiceModule::ServiceMain() {
    SetState(platform::ServiceRunState::kStartPending);
    BindServiceLoop();
    exit_code_.store(0);
    ReportStatus();
    exit_code_.store(Run());
    SetState(platform::ServiceRunState::kStopped);
    ReportStatus();
    LogEvent("Service stopped");
}

std::int32_t CTaliqServiceModule::Run() {
    BindServiceLoop();
    std::int32_t result = Initialize();
    if (result >= 0) {
        result = Start();
    }
    if (result >= 0) {
        if (!service_mode_) {
            // A server under systemd (registered with -RegServer) tells it the
            // start-up is over; a service says so through its status.
            std::error_code error;
            platform::NotifyServiceManager("READY=1", error);
        }
        if (service_mode_) {
            auto expected = static_cast<std::uint32_t>(platform::ServiceRunState::kStartPending);
            if (state_.compare_exchange_strong(
                    expected, static_cast<std::uint32_t>(platform::ServiceRunState::kRunning))) {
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
    // A folder the service cannot make or write ends the start here, with a
    // line that names it, before anything runs half set up.
    for (const auto& folder : {log_dir, root / "config", root / "temp", root / "dump"}) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error || ::access(folder.c_str(), W_OK | X_OK) != 0) {
            const std::string reason = error ? error.message() : std::strerror(errno);
            std::fprintf(stderr, "%s cannot write its folder %s: %s.\n", kServiceName,
                         folder.c_str(), reason.c_str());
            std::fflush(stderr);
            return kEFail;
        }
    }
    // Settings, temporary copies of attachments and dumps are the owner's
    // alone; logs may be read by the administrators' group. Folders made by
    // an earlier version keep nothing wider.
    for (const auto& folder : {root / "config", root / "temp", root / "dump"}) {
        std::error_code ignored;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
    }
    for (const auto& folder : {root / "Logs", log_dir}) {
        std::error_code ignored;
        std::filesystem::permissions(
            folder, std::filesystem::perms::group_write | std::filesystem::perms::others_all,
            std::filesystem::perm_options::remove, ignored);
    }
    if (const auto refused = base::InitializeLogging(log_dir, "", true)) {
        return StartRefused(RefusalText(*refused), false);
    }
    base::StartCrashDumper();
    base::LogRecord() << "Initialize. Version: " << base::GetModuleVersion() << ".";
    if (const auto refused = TakeDescriptorLimit()) {
        return StartRefused(*refused, true);
    }

    // A broken file-server configuration of the KELTO server does not stop
    // the start-up.
    if (hooks_.managers.fix_file_server_config) {
        hooks_.managers.fix_file_server_config();
    }

    base::LoadStaticConfig(root / "config" / base::kStaticConfigFileName);
    auto threads = base::ThreadManager::Instance();
    if (const auto refused = threads->TryStart()) {
        return StartRefused(RefusalText(*refused), true);
    }

    // Its result is not examined: the session restarts itself.
    kelto_message_session_ = hooks_.managers.MakeKeltoMessageSession();
    Trace("Initialize KeltoMessageSession");
    kelto_message_session_->Initialize();

    config_manager_ = std::make_shared<logic::ConfigManager>(root / "config");
    interprocess_source_ = std::make_shared<base::InterprocessMessageSource>(
        base::kInterprocessChannelName, true, threads->logic_thread);
    if (const auto& refused = interprocess_source_->receiver()->refused()) {
        return StartRefused(RefusalText(*refused), true);
    }
    std::optional<std::string> kelto_server_version;
    if (hooks_.kelto_server_version) {
        // The start's first connection to KELTO.
        std::optional<base::ThreadRefusal> refused;
        kelto_server_version = hooks_.kelto_server_version(refused);
        if (refused) {
            return StartRefused(RefusalText(*refused), true);
        }
    }
    LogSystemInfo(kelto_server_version);

    cgi_session_ = std::make_shared<network::CgiSession>(threads->network_thread,
                                                          interprocess_source_);
    cgi_session_->SetVid(config_manager_->GetVid());
    cgi_session_->SetSessionKey(config_manager_->GetSessionKey());
    cgi_session_->SetTestDomainEnabled(base::IsTestDomainEnabled());
    session_ = std::make_shared<network::Session>(threads->network_thread, interprocess_source_);

    // The managers, in their order; a manager whose failure ends the start-up
    // says so on the system-information log, and no later one is made.
    const auto failed = [](const char* line) {
        base::LogRecord(kSystemInfoCategory) << line;
        return kEFail;
    };
    login_session_ = std::make_shared<logic::TaliqLoginSession>();
    if (!login_session_->Initialize(cgi_session_, config_manager_) ||
        !Trace("Initialize TaliqLoginSession")) {
        return failed("Initialize login session failed.");
    }

    statistic_saving_manager_ = std::make_shared<logic::StatisticSavingManager>();
    Trace("Initialize StatisticSavingManager");
    statistic_saving_manager_->Initialize(config_manager_, login_session_, interprocess_source_);
    const auto statistic_manager = statistic_saving_manager_->statistic_manager();

    cdn_manager_ = hooks_.managers.MakeCdnManager();
    Trace("Initialize CdnManager");
    if (!cdn_manager_->Initialize(login_session_, cgi_session_)) {
        return failed("Initialize cdn manager failed.");
    }
    taliq_listener_ = hooks_.managers.MakeTaliqListener();
    Trace("Initialize TaliqListener");
    if (!taliq_listener_->Initialize(login_session_, cgi_session_)) {
        return failed("Initialize Taliq listener failed.");
    }
    file_sending_manager_ = hooks_.managers.MakeFileSendingManager();
    Trace("Initialize FileSendingManager");
    if (!file_sending_manager_->Initialize(cgi_session_, session_, cdn_manager_)) {
        return failed("Initialize file sender failed.");
    }
    file_receiving_manager_ = hooks_.managers.MakeFileReceivingManager();
    Trace("Initialize FileReceivingManager");
    if (!file_receiving_manager_->Initialize(cgi_session_, session_, cdn_manager_)) {
        return failed("Initialize file receiving manager failed.");
    }
    database_monitor_ = hooks_.managers.MakeDatabaseMonitor();
    Trace("Initialize DatabaseMonitor");
    if (!database_monitor_->Initialize()) {
        return failed("Initialize database monitor failed.");
    }
    organization_manager_ = hooks_.managers.MakeOrganizationManager();
    Trace("Initialize OrganizationManager");
    if (!organization_manager_->Initialize(login_session_, cgi_session_, config_manager_,
                                           database_monitor_, statistic_manager,
                                           interprocess_source_)) {
        return failed("Initialize organization manager failed.");
    }
    message_sending_manager_ = hooks_.managers.MakeMessageSendingManager();
    Trace("Initialize MessageSendingManager");
    if (!message_sending_manager_->Initialize(login_session_, kelto_message_session_, cgi_session_,
                                              file_sending_manager_, database_monitor_)) {
        return failed("Initialize message sending manager failed.");
    }
    message_receiving_manager_ = hooks_.managers.MakeMessageReceivingManager();
    Trace("Initialize MessageReceivingManager");
    if (!message_receiving_manager_->Initialize(login_session_, taliq_listener_, cgi_session_,
                                                config_manager_, kelto_message_session_,
                                                file_receiving_manager_, statistic_manager,
                                                interprocess_source_)) {
        return failed("Initialize message receiving manager failed.");
    }

    logic::CrashReportOptions crash_options;
    crash_options.dump_dir = root / "dump";
    crash_report_manager_ =
        std::make_shared<logic::CrashReportManager>(interprocess_source_, crash_options);
    Trace("Initialize CrashReportManager");
    crash_report_manager_->Initialize(config_manager_);
    proxy_manager_ = std::make_shared<logic::ProxyManager>();
    Trace("Initialize ProxyManager");
    proxy_manager_->Initialize(cgi_session_, login_session_);
    logic::TempFileCleanerOptions cleaner_options;
    cleaner_options.temp_dir = root / "temp";
    temp_file_cleaner_ = std::make_shared<logic::TempFileCleaner>(cleaner_options);
    Trace("Make TempFileCleaner");
    return kSOk;
}

std::int32_t CTaliqServiceModule::Start() {
    bridge_started_ = true;
    Trace("Start MessageReceivingManager");
    message_receiving_manager_->Start();
    if (const auto refused = taliq_listener_->start_refused()) {
        return StartRefused(RefusalText(*refused), true);
    }
    // After the upgrade the wizard's side sends and uploads: this service only
    // receives.
    if (!config_manager_->HasUpgradedToTaliq()) {
        Trace("Start MessageSendingManager");
        message_sending_manager_->Start();
        if (const auto refused = kelto_message_session_->start_refused()) {
            return StartRefused(RefusalText(*refused), true);
        }
        Trace("Start OrganizationManager");
        organization_manager_->Start();
    }
    Trace("Start TaliqLoginSession");
    login_session_->Start();
    Trace("AddHandler");
    // The module outlives the source's receiver: Uninitialize stops its thread.
    interprocess_source_->AddHandler(
        [this](const base::InterprocessMessage& message) { OnInterprocessMessage(message); });
    Trace("Start CrashReportManager");
    crash_report_manager_->Start();
    Trace("Start StatisticSavingManager");
    statistic_saving_manager_->Start();
    Trace("Start TempFileCleaner");
    temp_file_cleaner_->Start();
    return kSOk;
}

void CTaliqServiceModule::Uninitialize() {
    base::LogRecord() << "Uninitialize.";
    StopBridge();
    // The CDN library's shut-down needs no CDN manager: it runs also after a
    // start-up that ended before one was made.
    if (hooks_.managers.uninitialize_cdn) {
        hooks_.managers.uninitialize_cdn();
    }
    base::ThreadManager::Instance()->Stop();
    base::ShutdownLogging();
}

void CTaliqServiceModule::StopBridge() {
    if (!bridge_started_) {
        // A start-up that ended early: nothing ran to stop.
        return;
    }
    // Nothing new starts: no attempt to Taliq, no delivery into KELTO, no
    // fetch. What was taken is still recorded, and answers too.
    if (message_sending_manager_) {
        message_sending_manager_->BeginStop();
    }
    if (message_receiving_manager_) {
        message_receiving_manager_->Stop();
        // What memory took from Taliq that no journal can keep goes into
        // KELTO while it still takes deliveries.
        message_receiving_manager_->HandOnForStop();
    }
    // KELTO stops writing to the service; what it wrote before is taken.
    if (kelto_message_session_) {
        kelto_message_session_->EndApplication();
    }
    // What the threads hold runs: those events recorded, every answer that
    // came recorded (a delivery KELTO took, a message Taliq took), so the
    // next start repeats none of them.
    base::ThreadManager::Instance()->RunQueued();
    // What only memory holds (the journal could not write it) goes into it.
    if (message_sending_manager_) {
        message_sending_manager_->KeepForStop();
    }
    if (message_receiving_manager_) {
        message_receiving_manager_->KeepForStop();
    }
}

void CTaliqServiceModule::LogSystemInfo(const std::optional<std::string>& kelto_server_version) {
    if (kelto_server_version) {
        base::LogRecord(kSystemInfoCategory) << "KELTO Sever Version: " << *kelto_server_version;
    }
    base::LogRecord(kSystemInfoCategory)
        << "Client Key: " << logic::MaskSecret(config_manager_->GetClientKey());
    base::LogRecord(kSystemInfoCategory) << "Vid: " << config_manager_->GetVid();
    base::LogRecord(kSystemInfoCategory) << "Application Version: " << base::GetModuleVersion();
    base::LogRecord(kSystemInfoCategory) << "Operation System Version: " << base::GetOsVersion();
    base::LogRecord(kSystemInfoCategory) << "System Disk: " << base::GetDiskInfoText();
    base::LogRecord(kSystemInfoCategory) << "System Services : " << base::GetServiceStatusText();
}

void CTaliqServiceModule::OnInterprocessMessage(const base::InterprocessMessage& message) {
    switch (message.id) {
        case base::PluginStartUp:
            // The wizard's new window starts out showing a working network.
            network::NetworkState::Instance()->SetConnected(true);
            base::LogRecord() << "Receive plugin start up notification.";
            break;
        case base::Reinitialize:
            base::LogRecord() << "Receive reinitialize notification.";
            PostToUiThread([this] { Restart(); });
            break;
        case base::UpgradeToTaliq:
            base::LogRecord() << "Receive upgrade to Taliq notification.";
            PostToUiThread([this] { StopForUpgrade(); });
            break;
        case base::SwitchCgiDomain:
            base::LogRecord() << "Receive switch cgi domain notification. Data: "
                              << static_cast<std::uint32_t>(message.parameter) << ".";
            cgi_session_->SetTestDomainEnabled(message.parameter == 1);
            break;
        default:
            break;
    }
}

void CTaliqServiceModule::Restart() {
    // The wizard has logged in afresh and written new credentials.
    config_manager_->Reload();
    config_manager_->SetLastDepartmentVersion(0);
    config_manager_->SetLastUserVersion(0);
    // In one step: no call in flight pairs the new vid with the old key.
    cgi_session_->SetVidAndSessionKey(config_manager_->GetVid(), config_manager_->GetSessionKey());
    login_session_->Start();
    if (!config_manager_->HasUpgradedToTaliq()) {
        if (!message_sending_manager_->IsRunning()) {
            base::LogRecord() << "Restart message sending manager.";
            message_sending_manager_->Start();
            // The session retries on its own, as after any failed start.
            if (const auto refused = kelto_message_session_->start_refused()) {
                base::LogRecord() << "Restart message sending manager: "
                                  << RefusalText(*refused) << ".";
            }
        }
        if (!organization_manager_->IsRunning()) {
            base::LogRecord() << "Restart organization manager.";
            organization_manager_->Start();
        }
    }
    organization_manager_->Upload();
}

void CTaliqServiceModule::StopForUpgrade() {
    config_manager_->Reload();
    message_sending_manager_->Stop();
    organization_manager_->Stop();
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
        case platform::kServiceControlHangUp:
            // Settings are read at start only; a hang-up must not end the service.
            base::LogRecord() << "SIGHUP received, ignored.";
            break;
        default:
            LogEvent("Bad service request");
            break;
    }
}

void CTaliqServiceModule::OnStop() {
    base::LogRecord() << "OnStop";
    SetState(platform::ServiceRunState::kStopPending);
    ReportStatus();
    if (!service_mode_) {
        std::error_code error;
        platform::NotifyServiceManager("STOPPING=1", error);
    }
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

bool CTaliqServiceModule::Trace(const std::string& step) {
    return hooks_.trace ? hooks_.trace(step) : true;
}

void CTaliqServiceModule::PostToUiThread(std::function<void()> task) {
    // Dropped when the service is stopping and the UIThread is gone.
    if (auto ui_thread = base::ThreadManager::Instance()->ui_thread) {
        ui_thread->Post(std::move(task));
    }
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

void CTaliqServiceModule::SetState(platform::ServiceRunState state) {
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
