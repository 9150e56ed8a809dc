#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/service_control/service_control.h"

namespace taliq::base {
class InterprocessMessageSource;
}
namespace taliq::network {
class CgiSession;
class Session;
}  // namespace taliq::network
namespace taliq::platform {
class MessageLoop;
}
namespace taliq::logic {
class ConfigManager;
class ProxyManager;
class TaliqLoginSession;
}  // namespace taliq::logic

namespace taliq::service {

// What the module reports to the outside; the defaults are the machine's
// (status file and sd_notify, syslog and the event log file). Tests record.
struct ServiceModuleHooks {
    std::function<void(const platform::ServiceStatus&)> report_status;
    std::function<void(const std::string&)> write_event;
    // The part of Initialize of the managers not built in here yet (they come
    // between the login session and the proxy manager); false ends Initialize
    // with E_FAIL.
    std::function<bool()> initialize_managers;
    // Their part of Start, before the login session starts.
    std::function<void()> start_managers;
    // The installation root; empty: the parent of the program's folder.
    std::filesystem::path root;
};

// The body of KeltoTaliqService. Decides from the AppID registration whether
// the program runs as a service or a local server, sets the process up, runs
// the service thread's task loop until a stop control arrives, then stops the
// worker threads and logging.
//
// The service thread (a thread of its own in service mode, the main thread as
// a local server) runs Initialize, Start, the loop and Uninitialize. Controls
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
    // service thread) while the control handler runs on another.
    void ServiceMain();
    // Initialize, Start, the loop, Uninitialize; returns Initialize's result
    // (0 once the loop ran).
    std::int32_t Run();

    std::int32_t Initialize();
    void Start();
    void Uninitialize();
    void LogSystemInfo();

    // The control handler: 1 stop, 5 shutdown, 2 to 4 nothing, any other
    // control "Bad service request".
    void Handler(std::uint32_t control);
    void OnStop();
    void OnShutdown();

    bool service_mode() const { return service_mode_; }
    void set_service_mode(bool service_mode) { service_mode_ = service_mode; }
    platform::ServiceState state() const {
        return static_cast<platform::ServiceState>(state_.load());
    }
    std::int32_t exit_code() const { return exit_code_.load(); }

    const std::shared_ptr<logic::ConfigManager>& config_manager() const { return config_manager_; }
    const std::shared_ptr<network::CgiSession>& cgi_session() const { return cgi_session_; }
    const std::shared_ptr<logic::TaliqLoginSession>& login_session() const {
        return login_session_;
    }

private:
    void LogEvent(const std::string& text);
    void ReportStatus();
    void SetState(platform::ServiceState state);
    // Remembers the calling thread's loop as the one a stop ends.
    void BindServiceLoop();
    std::filesystem::path Root() const;

    ServiceModuleHooks hooks_;
    bool service_mode_ = true;
    std::atomic<std::uint32_t> state_{static_cast<std::uint32_t>(platform::ServiceState::kStopped)};
    std::atomic<std::int32_t> exit_code_{0};

    std::mutex loop_mutex_;
    std::shared_ptr<platform::MessageLoop> service_loop_;
    // A stop that came before the loop was known ends it as soon as it is.
    bool quit_requested_ = false;

    // Set once by Initialize; released in reverse order at destruction.
    std::shared_ptr<logic::ConfigManager> config_manager_;
    std::shared_ptr<logic::TaliqLoginSession> login_session_;
    // (The message session, Taliq listener, message and file managers, database
    // monitor and organisation manager take their places here.)
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<network::Session> session_;
    // (The CDN manager.)
    std::shared_ptr<base::InterprocessMessageSource> interprocess_source_;
    // (The crash report and statistic saving managers.)
    std::shared_ptr<logic::ProxyManager> proxy_manager_;
    // (The temporary-file cleaner.)
};

}  // namespace taliq::service
