#pragma once

// The service's end of the push connection. It owns the GAP client, binds
// every push token the client reports to the bridge's Taliq account with
// tq_bind_token (one request in flight, retried on one timer until the server
// accepts it; an expired session also asks the login session for a new key)
// and tells its subscribers which message each push announced.
//
// Initialize, Start, Stop and AddSubscriber are called by the owner (the
// service's main thread; AddSubscriber from any thread). The client's
// callbacks run on the push connection's thread and only post or hand on;
// the binding, its answers and the retry timer run on the LogicThread.
//
// A push is only a signal: subscribers get the message id and the sequence,
// and take the content from the cgi fetch. Nothing else of the pushed bytes is
// used.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "service/managers/bridge_managers.h"
#include "service/message/gap/gap_client.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

struct TaliqListenerOptions {
    // Empty: the service's configuration folder. The token file "GapToken"
    // lives there.
    std::filesystem::path config_dir;
    // Null: the thread manager's LogicThread.
    std::shared_ptr<base::Thread> logic_thread;
    std::chrono::milliseconds bind_retry_delay{std::chrono::seconds(15)};
    gap::GapClientOptions gap;
};

class TaliqListener : public TaliqListenerInterface {
public:
    explicit TaliqListener(TaliqListenerOptions options = {});
    // Stops the push connection (joining its thread) before the client goes.
    ~TaliqListener() override;

    TaliqListener(const TaliqListener&) = delete;
    TaliqListener& operator=(const TaliqListener&) = delete;

    // Makes the client on the token file (replacing any earlier one) and
    // keeps both sessions. Always true.
    bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                    const std::shared_ptr<network::CgiSession>& cgi_session) override;
    // Starts the push connection; with push off (no keys) only logs that.
    // A connection the system refused its thread is not started, and not
    // said here: start_refused() is for the owner to say.
    void Start() override;
    std::optional<base::ThreadRefusal> start_refused() const override;
    // Ends the push connection and the binding retries. Start may follow.
    void Stop() override;
    void AddSubscriber(PushedMessageSubscriber subscriber) override;

    // The client's two callbacks (connection thread).
    void OnGapToken(std::uint64_t token);
    void OnGapNotify(std::uint64_t item_id, std::uint32_t sequence,
                     const message::tq_MsgItem& item);

    // Any thread; for diagnostics and tests.
    std::uint64_t bound_token() const;
    int failed_bindings() const;
    const gap::GAPClient* client() const { return client_.get(); }

private:
    // What the callbacks and the LogicThread's tasks hold: it outlives the
    // listener while a task is queued, and holds no client, so no callback
    // can be the last owner of the connection whose thread runs it.
    class Binder;

    const TaliqListenerOptions options_;
    std::shared_ptr<Binder> binder_;
    std::unique_ptr<gap::GAPClient> client_;
};

}  // namespace taliq::logic
