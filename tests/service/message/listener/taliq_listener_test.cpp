// The Taliq listener with a real push connection to the GAP test server and a
// real cgi session to the Taliq peer: the token bound with tq_bind_token, its
// retries and the session refresh, pushes handed on as signals, and Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/cgi/pb/message.pb.h"
#include "peers/taliq/gap/gap_server.h"
#include "service/login/login_fixture.h"
#include "service/message/gap/gap_test_keys.h"
#include "service/message/listener/taliq_listener.h"
#include "support/wait.h"

namespace taliq::logic {
namespace {

using peer::CgiAnswer;
using peer::GapPushItem;
using peer::GapServerOptions;
using peer::GapTestServer;
using Kind = peer::GapEvent::Kind;

using test::WaitUntil;

// Gathers what the listener hands to its subscribers, so a test can compare ids, sequences and
// arrival order. The mutex allows a test to read while a push is being added from another thread.
class PushLog {
public:
    // The returned function keeps a bare pointer to this log, so the log must outlive every
    // listener it is given to.
    PushedMessageSubscriber Subscriber() {
        return [this](const PushedMessage& pushed) {
            std::lock_guard lock(mutex_);
            pushed_.emplace_back(pushed.message_id, pushed.sequence);
        };
    }
    // Returns a copy made under the lock, so the caller can compare it without holding up a
    // subscriber.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pushed() {
        std::lock_guard lock(mutex_);
        return pushed_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pushed_;
};

class TaliqListenerTest : public test::LoginFixture {
protected:
    // Server and listener take the same start_key_, and the server reports kServerToken, the value
    // the tests then expect to see bound.
    GapServerOptions ServerOptions() const {
        GapServerOptions options = test::GapServerOptionsFor(start_key_);
        options.token = kServerToken;
        return options;
    }

    // Uses the fixture's LogicThread, so tests can hold that thread up or drain it. The delays are
    // a few milliseconds to let retries and reconnects happen within a test's wait.
    TaliqListenerOptions ListenerOptions(std::uint16_t port) const {
        TaliqListenerOptions options;
        options.config_dir = config_dir();
        options.logic_thread = Threads()->logic_thread;
        options.bind_retry_delay = std::chrono::milliseconds(20);
        options.gap.connection.host = "127.0.0.1";
        options.gap.connection.port = port;
        options.gap.connection.connect_pause = std::chrono::milliseconds(5);
        options.gap.connection.wake_interval = std::chrono::milliseconds(20);
        options.gap.start_key = start_key_;
        options.gap.public_key = test::SharedGapTestKeys().public_key_line;
        return options;
    }

    // Subscribes before the caller can call Start, so no push can arrive ahead of the subscriber.
    std::shared_ptr<TaliqListener> MakeListener(const TaliqListenerOptions& options,
                                                const std::shared_ptr<TaliqLoginSession>& login) {
        auto listener = std::make_shared<TaliqListener>(options);
        // EXPECT and not ASSERT, because a fatal gtest assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(listener->Initialize(login, cgi_session_));
        listener->AddSubscriber(pushes_.Subscriber());
        return listener;
    }

    // A session the peer accepts, as after a login.
    void LogIn() {
        // The key stored on the client side is the one the peer has just issued, so the first
        // tq_bind_token carries a key the peer knows.
        const auto account = peer_.cgi().account();
        StoreCredentials(account.vid, peer_.cgi().IssueSessionKey(), account.refresh_token);
    }

    // An index past the end gives "(none)", so a missing request fails as a text mismatch and not
    // as a read out of bounds.
    std::string BoundTokenText(std::size_t index) {
        const auto records = peer_.cgi().RecordsFor("tq_bind_token");
        return index < records.size() ? records[index].message_text : std::string("(none)");
    }

    // Id and sequence are separate values: Item(700, 7) is message 700 at sequence 7. PushLog
    // records just these two, not the content.
    static GapPushItem Item(std::uint64_t id, std::uint32_t sequence) {
        message::tq_MsgItem item;
        item.set_msg_id(id);
        item.set_content("not for use");
        return GapPushItem::FromMessage(sequence, item);
    }

    // Larger than 32 bits can hold (4294967295), so a token cut short on its way would not compare
    // equal.
    static constexpr std::uint64_t kServerToken = 9876543210123ull;
    const std::string start_key_ = test::MakeGapStartKey();
    // Fixture members are destroyed after the test body's locals, so the log outlasts a listener
    // held only by the test.
    PushLog pushes_;
};

TEST_F(TaliqListenerTest, TheTokenIsBoundAndPushesReachSubscribersAsSignalsInOrder) {
    LogIn();
    GapTestServer server(ServerOptions());
    auto listener = MakeListener(ListenerOptions(server.port()), MakeLoginSession());
    listener->Start();
    ASSERT_TRUE(WaitUntil([&] { return listener->bound_token() == kServerToken; }));
    EXPECT_EQ(BoundTokenText(0), "token: " + std::to_string(kServerToken) + "\n");
    // The token as decimal text would take 13 bytes, so a size of 16 shows the file holds some
    // other form.
    EXPECT_EQ(test::ReadFile(config_dir() / "GapToken").size(), 16u);

    // Sent as sequences 7, 3, 5 and expected as 3, 5, 7, so passing them on in arrival order would
    // fail.
    ASSERT_TRUE(server.SendNotify({Item(700, 7), Item(300, 3), Item(500, 5)}));
    // The comparison below doesn't wait, so it relies on subscribers having been called before the
    // client's response reaches the server.
    ASSERT_TRUE(server.WaitFor(Kind::kNotifyRsp, 1));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {300, 3}, {500, 5}, {700, 7}};
    EXPECT_EQ(pushes_.pushed(), expected);

    // A new connection reports the token again; it is bound again.
    server.Disconnect();
    ASSERT_TRUE(server.WaitFor(Kind::kConnectReq, 2));
    // bound_token already holds this value from the first connection, so only the count of
    // requests can show the second binding.
    ASSERT_TRUE(WaitUntil([&] { return peer_.cgi().RecordsFor("tq_bind_token").size() >= 2; }));
    listener->Stop();
    EXPECT_EQ(listener->failed_bindings(), 0);

    // The token is never written in clear.
    const auto lines = log_.Texts();
    EXPECT_TRUE(test::Contains(lines, "[TaliqListener] Start listening taliq message."));
    EXPECT_TRUE(test::Contains(lines, "[TaliqListener] Bind gap token succeeded."));
    EXPECT_TRUE(test::Contains(
        lines, "[TaliqListener] Receive gap token notificaiton. Token: 9876***(13)."));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(std::to_string(kServerToken)), std::string::npos) << line;
    }
}

TEST_F(TaliqListenerTest, AFailedBindingIsRetriedOnItsTimerUntilAccepted) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // Exact counts where the failures are scripted; at least one failure
        // where they last until a login that runs beside the retries.
        int failures;
        bool exact;
    };
    // The first case runs before any login in this fixture.
    const std::vector<Case> cases = {
        {"token reported before any login", [] {}, 1, false},
        {"server refuses, then the gateway fails",
         [&] {
             LogIn();
             // Each scripted answer serves one request: the first attempt gets -5, the second gets
             // 502, and the third is accepted. That makes 2 failures and 3 requests.
             peer_.cgi().Script("tq_bind_token", CgiAnswer::Code(-5));
             peer_.cgi().Script("tq_bind_token", CgiAnswer::Status(502));
         },
         2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer is shared by the cases, so the counts below must start from zero for each.
        peer_.cgi().ClearRecords();
        c.prepare();
        auto listener = MakeListener(ListenerOptions(1), MakeLoginSession());
        // The token is handed in directly and Start is never called, so port 1 is not connected
        // to.
        listener->OnGapToken(42);
        ASSERT_TRUE(WaitUntil([&] { return listener->bound_token() == 42; }));
        // Stop and Drain come before the counts, so that no retry is still adding to them while
        // they are read.
        listener->Stop();
        Drain();
        const auto bindings = static_cast<int>(Count("tq_bind_token"));
        if (c.exact) {
            EXPECT_EQ(listener->failed_bindings(), c.failures);
            EXPECT_EQ(bindings, c.failures + 1);
            // Neither -5 nor 502 means an expired session, so they must lead to a retry without a
            // refresh.
            EXPECT_EQ(Count("tq_refresh_skey"), 0u);
        } else {
            EXPECT_GE(listener->failed_bindings(), c.failures);
            // An attempt refused as expired after the login replaced its key
            // in flight is sent once more by the cgi session with the new
            // key, unseen by the listener.
            const int attempts = listener->failed_bindings() + 1;
            EXPECT_GE(bindings, attempts);
            // With 3 failures there were 4 attempts, so between 4 and 8 requests are accepted.
            EXPECT_LE(bindings, 2 * attempts);
        }
    }
}

TEST_F(TaliqListenerTest, AnExpiredSessionAsksForOneRefreshAndTheNextAttemptUsesTheNewKey) {
    const auto account = peer_.cgi().account();
    // Gives the peer a key that differs from the one stored next. The refresh token stays the
    // account's own, so the refresh can succeed.
    peer_.cgi().IssueSessionKey();
    StoreCredentials(account.vid, "expired-session-key", account.refresh_token);
    auto login = MakeLoginSession();
    TaliqListenerOptions options = ListenerOptions(1);
    // Only the next token starts the next attempt here.
    options.bind_retry_delay = std::chrono::hours(1);
    auto listener = MakeListener(options, login);

    listener->OnGapToken(42);
    // With an hour until the retry timer, the count stays at 1 and the wait can't miss it.
    ASSERT_TRUE(WaitUntil([&] { return listener->failed_bindings() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return login->IsLoggedIn(); }));
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_bind_token")[0].error_code, -2);

    // The same token is sent again on purpose: 42 was never bound, so it must not be dropped as
    // already done.
    listener->OnGapToken(42);
    ASSERT_TRUE(WaitUntil([&] { return listener->bound_token() == 42; }));
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    EXPECT_EQ(Count("tq_bind_token"), 2u);
    // The second request must carry the key from the refresh, not the stale one.
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_bind_token")[1].skey, peer_.cgi().session_key());
    listener->Stop();
}

TEST_F(TaliqListenerTest, TwoQuickTokensSendOneRequest) {
    LogIn();
    auto listener = MakeListener(ListenerOptions(1), MakeLoginSession());
    // Both bindings are queued before the first runs.
    std::promise<void> release;
    // A shared_future can be copied into the posted lambda, where a plain future could only be
    // moved.
    std::shared_future<void> released = release.get_future().share();
    // Holds the LogicThread until release is set, so both bindings queue up behind it.
    Threads()->logic_thread->Post([released] { released.wait(); });
    listener->OnGapToken(42);
    listener->OnGapToken(42);
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return listener->bound_token() == 42; }));
    // Lets the second queued binding run before counting; otherwise a duplicate request could come
    // after the check.
    Drain();
    EXPECT_EQ(Count("tq_bind_token"), 1u);

    // A different token reported while one is in flight is bound after it.
    std::promise<void> arrived;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    // Only the request for 43 blocks. The one for 44 must pass straight through, and setting
    // arrived a second time would throw.
    bool first = true;
    peer_.cgi().SetServedHandler("tq_bind_token", [&, answered](const peer::CgiRecord&) {
        if (first) {
            first = false;
            arrived.set_value();
            answered.wait();
        }
        return CgiAnswer::Code(0);
    });
    listener->OnGapToken(43);
    // Once the peer holds the request for 43, token 44 is certain to arrive while it is in flight.
    arrived.get_future().wait();
    listener->OnGapToken(44);
    // The second binding has run (and returned) on the LogicThread.
    Drain();
    answer.set_value();
    ASSERT_TRUE(WaitUntil([&] { return listener->bound_token() == 44; }));
    Drain();
    // One request for 42 from the first half, then one each for 43 and 44, which are records 1 and
    // 2.
    EXPECT_EQ(Count("tq_bind_token"), 3u);
    EXPECT_EQ(BoundTokenText(1), "token: 43\n");
    EXPECT_EQ(BoundTokenText(2), "token: 44\n");
    // The handler refers to this test's locals, so it is removed before they go out of scope.
    peer_.cgi().SetServedHandler("tq_bind_token", nullptr);
    listener->Stop();
}

TEST_F(TaliqListenerTest, StopEndsTheConnectionAndReleasesEverything) {
    LogIn();
    GapTestServer server(ServerOptions());
    auto guard = std::make_shared<int>(0);
    std::weak_ptr<int> watched = guard;
    std::weak_ptr<TaliqListener> weak_listener;
    {
        auto listener = MakeListener(ListenerOptions(server.port()), MakeLoginSession());
        listener->AddSubscriber([guard](const PushedMessage&) {});
        // Leaves the subscriber's capture as the only owner, so watched expires only when the
        // listener lets go of its subscribers.
        guard.reset();
        weak_listener = listener;
        listener->Start();
        ASSERT_TRUE(WaitUntil([&] { return listener->bound_token() == kServerToken; }));
        // Returns once the connection's thread has ended.
        listener->Stop();
        EXPECT_FALSE(listener->client()->connection()->connected());
        ASSERT_TRUE(server.WaitFor(Kind::kClosed, 1));
    }
    // Tasks still queued may hold the listener, so they are run out before checking that it is
    // gone.
    Drain();
    EXPECT_TRUE(weak_listener.expired());
    EXPECT_TRUE(watched.expired());
}

TEST_F(TaliqListenerTest, WithoutPushKeysStartOnlySaysPushIsOff) {
    TaliqListenerOptions options = ListenerOptions(1);
    // A start key that push can't work with. MakeListener still expects Initialize to succeed, so
    // push being off is no setup failure.
    options.gap.start_key = "short";
    auto listener = MakeListener(options, MakeLoginSession());
    listener->Start();
    // Stop must also return when Start opened no connection.
    listener->Stop();
    EXPECT_EQ(listener->client()->connection()->connections(), 0u);
    const auto lines = log_.Texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                // rfind at position 0 matches only a line that begins with this
                                // text, whatever reason follows it.
                                return line.rfind("[GAP] Push is off: ", 0) == 0;
                            }),
              1);
}

}  // namespace
}  // namespace taliq::logic
