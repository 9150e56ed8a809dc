/*
 * Turns a login-finished notice into a delayed timer expiry on the send-message thread. Initialize
 * has to run first: it stores the thread that OnLoginFinished posts to and builds the timer that
 * ScheduleQuery arms. A notice then passes through Post to ScheduleQuery, and from the timer to
 * OnQueryTimer, which counts how the wait ended.
 */
#include "service/proxy/proxy_manager.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "service/login/taliq_login_session.h"

namespace taliq::logic {

// The io_context is held so the timer never outlives it.
struct ProxyManager::QueryTimer {
    explicit QueryTimer(std::shared_ptr<base::IoService> io)
        : io_service(std::move(io)), timer(*io_service) {}
    std::shared_ptr<base::IoService> io_service;
    boost::asio::steady_timer timer;
};

ProxyManager::ProxyManager(std::chrono::steady_clock::duration query_delay)
    : query_delay_(query_delay) {}

ProxyManager::~ProxyManager() = default;

bool ProxyManager::Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                              const std::shared_ptr<TaliqLoginSession>& login_session) {
    return Initialize(cgi_session, login_session,
                      base::ThreadManager::Instance()->send_message_thread);
}

bool ProxyManager::Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                              const std::shared_ptr<TaliqLoginSession>& login_session,
                              const std::shared_ptr<base::Thread>& send_message_thread) {
    cgi_session_ = cgi_session;
    // Needs a shared_ptr that already owns the manager, or shared_from_this throws. The listener's
    // copy keeps the manager alive for as long as the listener is kept.
    auto self = shared_from_this();
    login_session->AddListener([self] { self->OnLoginFinished(); });
    send_message_thread_ = send_message_thread;
    // Without an io service query_timer_ stays empty, and ScheduleQuery then returns without
    // arming anything.
    if (auto io_service = send_message_thread_->GetIoService()) {
        query_timer_ = std::make_unique<QueryTimer>(std::move(io_service));
    }
    return true;
}

void ProxyManager::OnLoginFinished() {
    auto self = shared_from_this();
    send_message_thread_->Post([self] { self->ScheduleQuery(); });
}

void ProxyManager::ScheduleQuery() {
    if (!query_timer_) {
        return;
    }
    // Setting the expiry cancels a wait still pending.
    query_timer_->timer.expires_after(query_delay_);
    auto self = shared_from_this();
    query_timer_->timer.async_wait(
        [self](const boost::system::error_code& error) { self->OnQueryTimer(error); });
}

void ProxyManager::OnQueryTimer(const boost::system::error_code& error) {
    // A cancelled wait still runs its handler. With a 1 s delay, notices at 0 s and 0.4 s give one
    // cancelled wait and one expiry at 1.4 s.
    if (error == boost::asio::error::operation_aborted) {
        cancelled_waits_.fetch_add(1);
        return;
    }
    expiries_.fetch_add(1);
    if (!enabled_.load()) {
        return;
    }
    // The query of the server's settings would start here; it is not built.
}

}  // namespace taliq::logic
