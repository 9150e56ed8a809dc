#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace taliq::base {
class Thread;
}
namespace taliq::network {
class CgiSession;
struct Response;
}  // namespace taliq::network
namespace taliq::protocol {
struct LoginResponsePackage;
struct RefreshSessionKeyResponsePackage;
}  // namespace taliq::protocol

namespace taliq::logic {

class ConfigManager;

// The service's one login towards Taliq. Logs in with the client key, keeps
// the vid, session key and refresh token in "Config.cfg" and in the cgi
// session, refreshes the session key when a manager meets an expired one, and
// tells the login-finished listeners after every success (and at start when
// the stored credentials make a login unnecessary).
//
// Start, RefreshSessionKey, AddListener and IsLoggedIn may be called from any
// thread; everything else runs on the LogicThread, so requests, completions,
// retries and notices never overlap. A failed attempt is retried after the
// retry delay (30 s), without end; a retry pending when the LogicThread stops
// is dropped with it.
class TaliqLoginSession : public std::enable_shared_from_this<TaliqLoginSession> {
public:
    using Listener = std::function<void()>;

    static constexpr std::chrono::seconds kDefaultRetryDelay{30};

    explicit TaliqLoginSession(
        std::chrono::steady_clock::duration retry_delay = kDefaultRetryDelay);
    ~TaliqLoginSession();

    TaliqLoginSession(const TaliqLoginSession&) = delete;
    TaliqLoginSession& operator=(const TaliqLoginSession&) = delete;

    // Keeps both and the thread manager's LogicThread. Always true.
    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<ConfigManager>& config_manager);
    // The same with another thread as the LogicThread (a running AsioThread).
    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<ConfigManager>& config_manager,
                    const std::shared_ptr<base::Thread>& logic_thread);

    // Listeners are called on the LogicThread, in registration order, outside
    // the listener lock.
    void AddListener(Listener listener);

    // Request a login / a session-key refresh. Nothing happens while a login or
    // refresh is under way (until it succeeds): the test and the set of the
    // running flag are one atomic step.
    void Start();
    void RefreshSessionKey();
    bool IsLoggedIn() const { return logged_in_.load(); }
    bool IsRunning() const { return running_.load(); }

private:
    void Login();
    void OnLoginResponse(const std::shared_ptr<network::Response>& response,
                         const std::shared_ptr<protocol::LoginResponsePackage>& package);
    void DoRefreshSessionKey();
    void OnRefreshSessionKeyResponse(
        const std::shared_ptr<network::Response>& response,
        const std::shared_ptr<protocol::RefreshSessionKeyResponsePackage>& package);
    void NotifyLoginFinished();
    void ScheduleRetry(std::function<void()> task);
    void Succeeded();

    struct RetryTimer;

    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<ConfigManager> config_manager_;
    std::shared_ptr<base::Thread> logic_thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> logged_in_{false};
    const std::chrono::steady_clock::duration retry_delay_;
    // LogicThread only.
    std::unique_ptr<RetryTimer> retry_timer_;
    // Set when the server refused the refresh token: the next login goes to
    // the server whatever is stored. LogicThread only.
    bool login_forced_ = false;
    std::recursive_mutex listener_mutex_;
    std::vector<Listener> listeners_;
};

}  // namespace taliq::logic
