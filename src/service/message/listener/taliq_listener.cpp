/*
 * Carries what the push client reports to the rest of the service. A reported token is stored and
 * a task is posted to the logic thread, where BindGapToken sends the newest token and the answer
 * either records it as bound or arms a timer for another try. A push takes no such detour: it goes
 * to a copy of the subscriber list on the thread that reported it. The public class mostly
 * forwards to a shared Binder, which queued tasks can keep alive after the listener is gone.
 * Initialize has to come before Start, because Start without a client only logs.
 */
#include "service/message/listener/taliq_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "common/base/log/log.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "service/config/config_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/util/secret_text.h"

namespace taliq::logic {

namespace {

// The token is what ties pushes to this account: the log shows only its start.
std::string TokenForLog(std::uint64_t token) {
    return MaskSecret(std::to_string(token));
}

}  // namespace

// State falls into three groups: atomics that any thread may read, the sessions and subscribers
// guarded by mutex_, and the binding flag and timer that belong to the logic thread and have no
// lock. The object must be held by a shared_ptr, since its methods call shared_from_this to keep
// it alive across posted work.
class TaliqListener::Binder : public std::enable_shared_from_this<Binder> {
public:
    Binder(std::shared_ptr<base::Thread> logic_thread, std::chrono::milliseconds retry_delay)
        : logic_thread_(std::move(logic_thread)), retry_delay_(retry_delay) {}

    // Owner thread, before Start.
    void SetSessions(const std::shared_ptr<TaliqLoginSession>& login_session,
                     const std::shared_ptr<network::CgiSession>& cgi_session) {
        // The logic thread copies these pointers under the same lock, so a repeated Initialize
        // cannot swap one while it is being read.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        login_session_ = login_session;
        cgi_session_ = cgi_session;
    }

    void AddSubscriber(PushedMessageSubscriber subscriber) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // There is no removal: whatever a subscriber captures stays alive as long as the binder
        // does.
        subscribers_.push_back(std::move(subscriber));
    }

    void SetStopped(bool stopped) {
        // The flag is stored before the reset is posted. An answer that already passed its own
        // stopped_ check may still arm a timer, but the posted reset runs after it on the same
        // thread and cancels that timer too.
        stopped_.store(stopped);
        if (stopped && logic_thread_) {
            // The timer belongs to the LogicThread: its wait ends there.
            auto self = shared_from_this();
            logic_thread_->Post([self] { self->retry_timer_.reset(); });
        }
    }

    // Connection thread.
    void OnGapToken(std::uint64_t token) {
        base::LogRecord() << "[TaliqListener] Receive gap token notificaiton. Token: "
                          << TokenForLog(token) << ".";
        // Stored before the post, so the task sees this token or a newer one. If 7 and 8 arrive
        // before the first task runs, that task binds 8, and the second returns at once while the
        // request for 8 is in flight.
        token_.store(token);
        if (!logic_thread_) {
            return;
        }
        auto self = shared_from_this();
        logic_thread_->Post([self] { self->BindGapToken(); });
    }

    // Connection thread.
    void OnGapNotify(std::uint32_t sequence, const message::tq_MsgItem& item) {
        const PushedMessage pushed{item.msg_id(), sequence};
        std::vector<PushedMessageSubscriber> subscribers;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // Copying lets the calls below run without the lock, so a slow subscriber does not
            // hold up the logic thread. One added during the delivery first hears of the next
            // push.
            subscribers = subscribers_;
        }
        for (const auto& subscriber : subscribers) {
            subscriber(pushed);
        }
    }

    std::uint64_t bound_token() const { return bound_token_.load(); }
    int failed_bindings() const { return failed_bindings_.load(); }

private:
    // Member order matters: the timer is built from *io, and since members are destroyed in
    // reverse, it is gone before its hold on the loop is released.
    struct RetryTimer {
        explicit RetryTimer(std::shared_ptr<base::IoService> loop)
            : io(std::move(loop)), timer(*io) {}
        std::shared_ptr<base::IoService> io;
        boost::asio::steady_timer timer;
    };

    // LogicThread.
    void BindGapToken() {
        // A call made while a request is in flight is dropped, not queued. Nothing is lost,
        // because a successful answer compares token_ with the token it was sent for, and a retry
        // reads token_ afresh.
        if (stopped_.load() || binding_) {
            return;
        }
        std::shared_ptr<network::CgiSession> cgi_session;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            cgi_session = cgi_session_;
        }
        // Without a session no retry is armed; the token stays in token_ and the next report
        // starts a new attempt.
        if (!cgi_session) {
            return;
        }
        // A binding that starts makes any armed retry needless.
        retry_timer_.reset();
        // Set before the request goes out, because the answer clears it. Set afterwards, it would
        // stay true for good if the answer came within the call, and no later token would be
        // bound.
        binding_ = true;
        const std::uint64_t token = token_.load();
        base::LogRecord() << "[TaliqListener] Begin binding gap token. Token: "
                          << TokenForLog(token) << ".";
        auto self = shared_from_this();
        // The token travels with the callback by value, so the answer is judged against the token
        // that was sent and not against whatever token_ holds by then.
        cgi_session->BindToken(
            token, [self, token](const std::shared_ptr<network::Response>& response,
                                 const std::shared_ptr<protocol::CgiResponsePackage>& package) {
                self->OnBindGapTokenResponse(response, package, token);
            });
    }

    // LogicThread.
    void OnBindGapTokenResponse(const std::shared_ptr<network::Response>& response,
                                const std::shared_ptr<protocol::CgiResponsePackage>& package,
                                std::uint64_t token) {
        // Cleared even when stopped. Otherwise a Stop during a request would leave the flag set,
        // and after the next Start BindGapToken would return at its first check.
        binding_ = false;
        if (stopped_.load()) {
            return;
        }
        // Success needs every layer to agree: a response exists, the transfer ended with curl code
        // 0, the HTTP status is 200, and a package was parsed that carries error code 0. The
        // pointers are tested before they are read.
        const bool ok = response && response->curl_code == 0 && response->http_status == 200 &&
                        package && package->error_code == 0;
        if (!ok) {
            failed_bindings_.fetch_add(1);
            base::LogRecord() << "[TaliqListener] Bind gap token failed, will retry. "
                              << network::FormatCgiResult(response, package) << ".";
            // Only this code asks for a new session key. The retry is armed either way and does
            // not wait for the refresh to finish.
            if (package && package->error_code == -2) {
                std::shared_ptr<TaliqLoginSession> login_session;
                {
                    std::lock_guard<std::recursive_mutex> lock(mutex_);
                    login_session = login_session_;
                }
                if (login_session) {
                    login_session->RefreshSessionKey();
                }
            }
            ArmRetry();
            return;
        }
        base::LogRecord() << "[TaliqListener] Bind gap token succeeded.";
        // binding_ is already false here, so the call below gets past its guard. If 9 is reported
        // while 5 is in flight, bound_token_ becomes 5 and a request for 9 goes out at once,
        // without waiting for the retry delay.
        bound_token_.store(token);
        // A token reported while this one was in flight is bound now, or it
        // would wait for the next connect.
        if (token_.load() != token) {
            BindGapToken();
        }
    }

    // LogicThread. The new timer replaces (and so cancels) the old one.
    void ArmRetry() {
        // logic_thread_ needs no null check: a binding only starts from a task that was posted to
        // it.
        auto io = logic_thread_->GetIoService();
        if (!io) {
            return;
        }
        retry_timer_ = std::make_unique<RetryTimer>(io);
        RetryTimer* armed = retry_timer_.get();
        armed->timer.expires_after(retry_delay_);
        // Held weakly, so a pending wait does not keep the binder alive for the length of the
        // retry delay.
        std::weak_ptr<Binder> weak = shared_from_this();
        armed->timer.async_wait([weak, armed](const boost::system::error_code& error) {
            auto self = weak.lock();
            // A wait that had already expired when its timer was cancelled can still arrive
            // without an error, so the handler also checks that its timer is the current one. The
            // raw pointer is only compared, not dereferenced, as the timer may be gone.
            if (error || !self || self->retry_timer_.get() != armed) {
                return;
            }
            self->retry_timer_.reset();
            self->BindGapToken();
        });
    }

    const std::shared_ptr<base::Thread> logic_thread_;
    const std::chrono::milliseconds retry_delay_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> token_{0};
    // Zero until a binding succeeds; later failures and Stop leave the last bound token in place.
    std::atomic<std::uint64_t> bound_token_{0};
    // Answers that arrive after Stop are not counted, as the handler returns before it judges
    // them.
    std::atomic<int> failed_bindings_{0};

    std::recursive_mutex mutex_;
    std::vector<PushedMessageSubscriber> subscribers_;
    std::shared_ptr<TaliqLoginSession> login_session_;
    std::shared_ptr<network::CgiSession> cgi_session_;

    // LogicThread only.
    bool binding_ = false;
    std::unique_ptr<RetryTimer> retry_timer_;
};

// The binder's arguments read options_, which works because options_ is declared before binder_
// and is therefore initialized first.
TaliqListener::TaliqListener(TaliqListenerOptions options)
    : options_(std::move(options)),
      binder_(std::make_shared<Binder>(options_.logic_thread
                                           ? options_.logic_thread
                                           : base::ThreadManager::Instance()->logic_thread,
                                       options_.bind_retry_delay)) {}

TaliqListener::~TaliqListener() {
    // Queued tasks may still hold the binder after this. The stopped flag that Stop sets makes
    // them return without sending anything.
    Stop();
    client_.reset();
}

bool TaliqListener::Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                               const std::shared_ptr<network::CgiSession>& cgi_session) {
    const auto folder =
        options_.config_dir.empty() ? GetConfigDirectory() : options_.config_dir;
    // The old client's thread ends before the new client takes the file.
    client_.reset();
    // The callbacks hold the binder, never the listener: the listener, and
    // with it the client, stays the owner's to free.
    auto binder = binder_;
    client_ = std::make_unique<gap::GAPClient>(
        folder / gap::kGapTokenFileName,
        [binder](std::uint64_t item_id, std::uint32_t sequence, const message::tq_MsgItem& item) {
            // The id comes from the item; the notification's own is not used.
            (void)item_id;
            binder->OnGapNotify(sequence, item);
        },
        [binder](std::uint64_t token) { binder->OnGapToken(token); }, options_.gap);
    if (client_->Initialize() != 0) {
        return false;
    }
    binder_->SetSessions(login_session, cgi_session);
    return true;
}

void TaliqListener::Start() {
    base::LogRecord() << "[TaliqListener] Start listening taliq message.";
    if (!client_) {
        return;
    }
    // Cleared before the client starts: a token reported right away would otherwise find the flag
    // still set and stay unbound until another report.
    binder_->SetStopped(false);
    client_->Start();
}

std::optional<base::ThreadRefusal> TaliqListener::start_refused() const {
    return client_ ? client_->refused() : std::nullopt;
}

void TaliqListener::Stop() {
    if (client_) {
        // The source is stopped first and the binder second. A token that still comes in meanwhile
        // may post a task, but once the flag is set that task returns, or the answer to its
        // request is ignored.
        client_->Stop();
    }
    binder_->SetStopped(true);
}

void TaliqListener::AddSubscriber(PushedMessageSubscriber subscriber) {
    binder_->AddSubscriber(std::move(subscriber));
}

void TaliqListener::OnGapToken(std::uint64_t token) {
    binder_->OnGapToken(token);
}

void TaliqListener::OnGapNotify(std::uint64_t item_id, std::uint32_t sequence,
                                const message::tq_MsgItem& item) {
    (void)item_id;
    binder_->OnGapNotify(sequence, item);
}

std::uint64_t TaliqListener::bound_token() const {
    return binder_->bound_token();
}

int TaliqListener::failed_bindings() const {
    return binder_->failed_bindings();
}

}  // namespace taliq::logic
