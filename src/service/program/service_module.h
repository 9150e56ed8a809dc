#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/thread/thread.h"
#include "platform/service_control/service_control.h"
#include "service/managers/bridge_managers.h"

namespace taliq::base {
class InterprocessMessageSource;
struct InterprocessMessage;
}  // namespace taliq::base
namespace taliq::network {
class CgiSession;
class Session;
}  // namespace taliq::network
namespace taliq::platform {
class MessageLoop;
}
namespace taliq::logic {
class ConfigManager;
class CrashReportManager;
class ProxyManager;
class StatisticSavingManager;
class TaliqLoginSession;
class TempFileCleaner;
}  // namespace taliq::logic

namespace taliq::service {

// What the module reports to the outside; the defaults are the machine's
// (status file and sd_notify, syslog and the event log file). Tests record.
struct ServiceModuleHooks {
    std::function<void(const platform::ServiceStatus&)> report_status;
    std::function<void(const std::string&)> write_event;
    // How the bridge managers are made; empty makers make the null managers.
    logic::BridgeManagerFactory managers;
    // The KELTO server's version text, nothing when no SDK root object can be
    // made or the SDK fails: the line is left out then. When the system
    // refused the SDK connection its thread, `refused` says which and why:
    // the start fails on it.
    std::function<std::optional<std::string>(std::optional<base::ThreadRefusal>& refused)>
        kelto_server_version;
    // Told of every manager step Initialize and Start take, for tests
    // ("Initialize TaliqLoginSession", "Start CrashReportManager", ...). Its
    // result counts as the step's own where Initialize examines a result of a
    // manager that cannot fail today (the login session); true otherwise.
    std::function<bool(const std::string&)> trace;
    // The installation root; empty: the parent of the program's folder.
    std::filesystem::path root;
};

// The body of KeltoTaliqService. Decides from the AppID registration whether
// the program runs as a service or a local server, sets the process up, runs
// the service thread's task loop until a stop control arrives, then stops the
// worker threads and logging.
//
// The service thread (the main thread in both modes) runs Initialize, Start,
// the loop and Uninitialize. Controls
// come from the signal watcher's thread; Handler only changes the reported
// state and ends the loop, so it touches no manager.
class CTaliqServiceModule {
public:
    explicit CTaliqServiceModule(ServiceModuleHooks hooks = {});
    ~CTaliqServiceModule();

    CTaliqServiceModule(const CTaliqServiceModule&) = delete;
    CTaliqServiceModule& operator=(const CTaliqServiceModule&) = delete;

    // The program entry: single-instance lock, command line, then the run.
    // Returns the 32-bit code (0, an HRESULT or a registry error).
    std::int32_t WinMain(int argc, const char* const* argv);

    // Reads the AppID registration and runs in service or local-server mode.
    std::int32_t StartServiceOrServer();

    // Service mode: the service main function on the calling thread (the
    // service thread) while the control handler runs on another. On Linux the
    // service thread is the main thread and the controls come from a thread of
    // their own.
    void ServiceMain();
    // Initialize, Start, the loop, Uninitialize; returns Initialize's or
    // Start's failure, or 0 once the loop ran.
    std::int32_t Run();

    std::int32_t Initialize();
    // Starts the managers; a start the system refused a thread it needs (the
    // push connection's, the KELTO connection's) stops there, says why and
    // is a failed start (kEFail).
    std::int32_t Start();
    void Uninitialize();
    // The bridge's part of a stop, first in Uninitialize on the main thread:
    // nothing new starts, KELTO's application ends and what it wrote is
    // taken, what the threads hold runs, and what only memory holds is kept.
    void StopBridge();
    // Start ran: the managers are started.
    bool bridge_started_ = false;
    void LogSystemInfo(const std::optional<std::string>& kelto_server_version);

    // The wizard's messages, on the LogicThread: 10 start-up, 3 reinitialize,
    // 2 upgrade, 4 switch of the cgi hosts; any other id is ignored.
    void OnInterprocessMessage(const base::InterprocessMessage& message);
    // The UIThread tasks of messages 3 and 2.
    void Restart();
    void StopForUpgrade();

    // The control handler: 1 stop, 5 shutdown, 2 to 4 nothing, any other
    // control "Bad service request".
    void Handler(std::uint32_t control);
    void OnStop();
    void OnShutdown();

    bool service_mode() const { return service_mode_; }
    void set_service_mode(bool service_mode) { service_mode_ = service_mode; }
    platform::ServiceRunState state() const {
        return static_cast<platform::ServiceRunState>(state_.load());
    }
    std::int32_t exit_code() const { return exit_code_.load(); }

    const std::shared_ptr<logic::ConfigManager>& config_manager() const { return config_manager_; }
    const std::shared_ptr<network::CgiSession>& cgi_session() const { return cgi_session_; }
    const std::shared_ptr<logic::TaliqLoginSession>& login_session() const {
        return login_session_;
    }
    const std::shared_ptr<logic::StatisticSavingManager>& statistic_saving_manager() const {
        return statistic_saving_manager_;
    }

private:
    void LogEvent(const std::string& text);
    void ReportStatus();
    void SetState(platform::ServiceRunState state);
    // Remembers the calling thread's loop as the one a stop ends.
    void BindServiceLoop();
    std::filesystem::path Root() const;
    bool Trace(const std::string& step);
    void PostToUiThread(std::function<void()> task);

    ServiceModuleHooks hooks_;
    bool service_mode_ = true;
    std::atomic<std::uint32_t> state_{static_cast<std::uint32_t>(platform::ServiceRunState::kStopped)};
    std::atomic<std::int32_t> exit_code_{0};

    std::mutex loop_mutex_;
    std::shared_ptr<platform::MessageLoop> service_loop_;
    // A stop that came before the loop was known ends it as soon as it is.
    bool quit_requested_ = false;

    // Set once by Initialize, in this order; released in reverse order when
    // the module goes at the end of main, after Uninitialize joined the threads.
    std::shared_ptr<logic::ConfigManager> config_manager_;
    std::shared_ptr<logic::TaliqLoginSession> login_session_;
    std::shared_ptr<logic::KeltoMessageSessionInterface> kelto_message_session_;
    std::shared_ptr<logic::TaliqListenerInterface> taliq_listener_;
    std::shared_ptr<logic::MessageSendingManagerInterface> message_sending_manager_;
    std::shared_ptr<logic::FileSendingManagerInterface> file_sending_manager_;
    std::shared_ptr<logic::FileReceivingManagerInterface> file_receiving_manager_;
    std::shared_ptr<logic::MessageReceivingManagerInterface> message_receiving_manager_;
    std::shared_ptr<logic::DatabaseMonitorInterface> database_monitor_;
    std::shared_ptr<logic::OrganizationManagerInterface> organization_manager_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<network::Session> session_;
    std::shared_ptr<logic::CdnManagerInterface> cdn_manager_;
    std::shared_ptr<base::InterprocessMessageSource> interprocess_source_;
    std::shared_ptr<logic::CrashReportManager> crash_report_manager_;
    std::shared_ptr<logic::StatisticSavingManager> statistic_saving_manager_;
    std::shared_ptr<logic::ProxyManager> proxy_manager_;
    std::shared_ptr<logic::TempFileCleaner> temp_file_cleaner_;
};

}  // namespace taliq::service
