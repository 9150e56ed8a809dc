/*
 * Obtains the session key and tells listeners once it is ready, retrying failures after a fixed
 * delay. Start leads to Login, which is content with stored credentials or asks the server for new
 * ones; RefreshSessionKey trades the refresh token for a new session key and falls back to Login
 * when the server refuses. Both paths end in Succeeded, and until then running_ stays set, so
 * further calls of either entry are dropped. Initialize must come before both, since the entries
 * post to the logic thread and the steps use the config manager and the CGI session it stores.
 */
#include "service/login/taliq_login_session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/log/log.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/protocol/login_package.h"
#include "service/config/config_manager.h"
#include "service/util/secret_text.h"

namespace taliq::logic {

// The io_context is held so the timer never outlives it.
struct TaliqLoginSession::RetryTimer {
    // The timer is built from the member, as the parameter has been moved from; io_service is
    // declared first, so it is initialised before the timer and destroyed after it.
    explicit RetryTimer(std::shared_ptr<base::IoService> io) : io_service(std::move(io)), timer(*io_service) {}
    std::shared_ptr<base::IoService> io_service;
    boost::asio::steady_timer timer;
};

namespace {

bool Transferred(const std::shared_ptr<network::Response>& response) {
    return response && response->curl_code == 0 && response->http_status == 200;
}

// A refresh the server answered and refused: the refresh token is of no more
// use, so only a login with the client key can recover. The expired-session
// code and this side's own decode errors are no verdict on the token.
bool RefreshRefused(const std::shared_ptr<network::Response>& response,
                    const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    if (!Transferred(response) || !package) {
        return false;
    }
    const std::int32_t code = package->error_code;
    // Code 0 is success, and the excluded codes lead to a retry with the same token; for example
    // -2 gives false here, while 5 gives true and forces a login.
    return code != 0 && code != -2 && code != network::kCgiBodyDecodeError &&
           code != network::kCgiErrorCodeUnreadable;
}

}  // namespace

TaliqLoginSession::TaliqLoginSession(std::chrono::steady_clock::duration retry_delay)
    : retry_delay_(retry_delay) {}

TaliqLoginSession::~TaliqLoginSession() = default;

bool TaliqLoginSession::Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                                   const std::shared_ptr<ConfigManager>& config_manager) {
    return Initialize(cgi_session, config_manager,
                      base::ThreadManager::Instance()->logic_thread);
}

bool TaliqLoginSession::Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                                   const std::shared_ptr<ConfigManager>& config_manager,
                                   const std::shared_ptr<base::Thread>& logic_thread) {
    cgi_session_ = cgi_session;
    config_manager_ = config_manager;
    logic_thread_ = logic_thread;
    return true;
}

void TaliqLoginSession::AddListener(Listener listener) {
    std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
    listeners_.push_back(std::move(listener));
}

void TaliqLoginSession::Start() {
    // exchange sets the flag and returns its old value in one step, so of two threads calling at
    // once just one posts a login.
    if (running_.exchange(true)) {
        return;
    }
    logged_in_.exchange(false);
    auto self = shared_from_this();
    logic_thread_->Post([self] { self->Login(); });
}

void TaliqLoginSession::RefreshSessionKey() {
    // Shares the flag with Start, so a refresh asked for during a login is dropped.
    if (running_.exchange(true)) {
        return;
    }
    logged_in_.exchange(false);
    auto self = shared_from_this();
    logic_thread_->Post([self] { self->DoRefreshSessionKey(); });
}

void TaliqLoginSession::Login() {
    const std::uint64_t vid = config_manager_->GetVid();
    // Any one missing item calls for a login; with all three stored and login_forced_ clear,
    // listeners are told at once without a server call.
    const bool need_login = login_forced_ || vid == 0 ||
                            config_manager_->GetSessionKey().empty() ||
                            config_manager_->GetRefreshToken().empty();
    if (!need_login) {
        base::LogRecord() << "[LoginSession] No need to login. Vid: " << vid << ".";
        Succeeded();
        return;
    }
    const std::string client_key = config_manager_->GetClientKey();
    base::LogRecord() << "[LoginSession] Begin logining. ClientKey: " << MaskSecret(client_key)
                      << ".";
    auto self = shared_from_this();
    cgi_session_->Login(client_key,
                        [self](const std::shared_ptr<network::Response>& response,
                               const std::shared_ptr<protocol::LoginResponsePackage>& package) {
                            self->OnLoginResponse(response, package);
                        });
}

void TaliqLoginSession::OnLoginResponse(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::LoginResponsePackage>& package) {
    if (!Transferred(response) || !package || package->error_code != 0) {
        base::LogRecord() << "[LoginSession] Login failed, will retry. "
                          << network::FormatCgiResult(response, package) << ".";
        auto self = shared_from_this();
        // running_ stays set through the wait, and there is no limit on attempts; Login checks the
        // stored credentials again each time.
        ScheduleRetry([self] { self->Login(); });
        return;
    }
    base::LogRecord() << "[LoginSession] Login succeeded. Vid: " << package->vid << ".";
    // Stored and handed to the CGI session before Succeeded, so the new key is in place when the
    // listeners run.
    config_manager_->SetLoginCredentials(package->vid, package->skey, package->refresh_token);
    cgi_session_->SetVidAndSessionKey(package->vid, package->skey);
    Succeeded();
}

void TaliqLoginSession::DoRefreshSessionKey() {
    base::LogRecord() << "[LoginSession] Begin refresh session key.";
    auto self = shared_from_this();
    cgi_session_->RefreshSessionKey(
        config_manager_->GetRefreshToken(),
        [self](const std::shared_ptr<network::Response>& response,
               const std::shared_ptr<protocol::RefreshSessionKeyResponsePackage>& package) {
            self->OnRefreshSessionKeyResponse(response, package);
        });
}

void TaliqLoginSession::OnRefreshSessionKeyResponse(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::RefreshSessionKeyResponsePackage>& package) {
    auto self = shared_from_this();
    // Tested before the general failure below, which would also match a refusal and keep retrying
    // a spent token.
    if (RefreshRefused(response, package)) {
        base::LogRecord() << "[LoginSession] Refresh session key refused, login again. "
                          << network::FormatCgiResult(response, package) << ".";
        // The stored credentials would pass Login's check; they are spent.
        login_forced_ = true;
        Login();
        return;
    }
    if (!Transferred(response) || !package || package->error_code != 0) {
        base::LogRecord() << "[LoginSession] Refresh session key failed, will retry. "
                          << network::FormatCgiResult(response, package) << ".";
        ScheduleRetry([self] { self->DoRefreshSessionKey(); });
        return;
    }
    base::LogRecord() << "[LoginSession] Refresh session key succeeded. Vid: "
                      << config_manager_->GetVid() << ".";
    // Only the session key is replaced; the stored vid and refresh token stay as they were.
    config_manager_->SetSessionKey(package->skey);
    cgi_session_->SetSessionKey(package->skey);
    Succeeded();
}

void TaliqLoginSession::Succeeded() {
    login_forced_ = false;
    // Cleared before the listeners run, so a listener may call Start or RefreshSessionKey itself;
    // with the flag still set that call would be dropped.
    running_.exchange(false);
    logged_in_.exchange(true);
    NotifyLoginFinished();
}

void TaliqLoginSession::NotifyLoginFinished() {
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
        // Listeners are called from a copy and outside the lock, so one that adds another does not
        // disturb the loop or hold up other threads; the added one is first called next time.
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        listener();
    }
}

void TaliqLoginSession::ScheduleRetry(std::function<void()> task) {
    auto io_service = logic_thread_->GetIoService();
    if (!io_service) {
        return;
    }
    // The timer lives in a member because destroying it would cancel the wait; a new retry
    // replaces the one before.
    retry_timer_ = std::make_unique<RetryTimer>(io_service);
    retry_timer_->timer.expires_after(retry_delay_);
    auto self = shared_from_this();
    retry_timer_->timer.async_wait(
        [self, task = std::move(task)](const boost::system::error_code&) { task(); });
}

}  // namespace taliq::logic
