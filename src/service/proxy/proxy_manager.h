#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace boost::system {
class error_code;
}
namespace taliq::base {
class Thread;
}
namespace taliq::network {
class CgiSession;
}

namespace taliq::logic {

class TaliqLoginSession;

// Arms a query timer on the SendMessageThread for 1 second after every
// login-finished notice (a new notice restarts the wait). The query of the
// server's proxy settings behind the timer is off: the enabled flag is false
// and nothing sets it, so an expiry ends without a request and the process's
// proxy settings change only through a pushed proxy-change message.
//
// The listener runs on the LogicThread and only posts; the timer and its
// handler live on the SendMessageThread. Never started or stopped: the timer
// ends with its thread.
class ProxyManager : public std::enable_shared_from_this<ProxyManager> {
public:
    static constexpr std::chrono::seconds kDefaultQueryDelay{1};

    explicit ProxyManager(std::chrono::steady_clock::duration query_delay = kDefaultQueryDelay);
    ~ProxyManager();

    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // Keeps the cgi session, listens to the login session and makes the timer
    // on the thread manager's SendMessageThread. Always true.
    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<TaliqLoginSession>& login_session);
    // The same on another thread (a running AsioThread).
    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<TaliqLoginSession>& login_session,
                    const std::shared_ptr<base::Thread>& send_message_thread);

    void OnLoginFinished();

    // Expiries that ran to the end and waits that a newer notice cancelled
    // (for tests and diagnostics).
    int expiries() const { return expiries_.load(); }
    int cancelled_waits() const { return cancelled_waits_.load(); }

private:
    void ScheduleQuery();
    void OnQueryTimer(const boost::system::error_code& error);

    struct QueryTimer;

    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<base::Thread> send_message_thread_;
    // SendMessageThread only.
    std::unique_ptr<QueryTimer> query_timer_;
    // Nothing sets it: the query of the server's proxy settings stays off.
    std::atomic<bool> enabled_{false};
    const std::chrono::steady_clock::duration query_delay_;
    std::atomic<int> expiries_{0};
    std::atomic<int> cancelled_waits_{0};
};

}  // namespace taliq::logic
