/*
 * Drives a login session against the test peer and checks what it sends, stores and tells its
 * listeners. Start uses stored credentials or logs in with the client key; RefreshSessionKey
 * trades the refresh token for a new session key and falls back to a login when the token is
 * refused. Failures are retried after the delay given to MakeLoginSession, and listeners hear of
 * success only. Listeners are added before the session is started or refreshed, and a probe call
 * at the end shows which key the cgi session really carries.
 */
#include "service/login/taliq_login_session.h"

#include <gtest/gtest.h>

#include "common/protocol/login_package.h"
#include "peers/taliq/answer_gate.h"
#include "service/login/login_fixture.h"

namespace taliq::logic {
namespace {

using peer::CgiAnswer;
using test::Contains;
using test::ListenerLog;

class TaliqLoginSessionTest : public test::LoginFixture {};

TEST_F(TaliqLoginSessionTest, StoredCredentialsNeedNoRequest) {
    config_->SetLoginCredentials(4711, "stored-skey", "stored-refresh");
    auto session = MakeLoginSession();
    ListenerLog listeners;
    for (int id = 1; id <= 3; ++id) {
        // The ids are checked below in this order, so listeners are called in the order they were
        // added.
        session->AddListener(listeners.Listener(id));
    }
    session->Start();
    ASSERT_TRUE(listeners.WaitForCalls(3));
    // Lets anything still queued run first, so that a late request or an extra listener call would
    // show in the checks.
    Drain();

    EXPECT_EQ(listeners.calls(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(session->IsLoggedIn());
    EXPECT_FALSE(session->IsRunning());
    EXPECT_TRUE(peer_.cgi().Records().empty());
    EXPECT_TRUE(Contains(log_.Texts(), "[LoginSession] No need to login. Vid: 4711."));
}

TEST_F(TaliqLoginSessionTest, MissingCredentialLogsInWithTheClientKey) {
    struct Case {
        const char* name;
        std::uint64_t vid;
        const char* skey;
        const char* refresh;
    };
    // Each row leaves out one of the three credentials; any single gap is enough to cause a login.
    const Case cases[] = {
        {"no vid", 0, "k", "r"},
        {"no session key", 5, "", "r"},
        {"no refresh token", 5, "k", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer is shared by the rows, so without this the count of one login would fail from
        // the second row on.
        peer_.cgi().ClearRecords();
        config_->SetLoginCredentials(c.vid, c.skey, c.refresh);
        auto session = MakeLoginSession();
        ListenerLog listeners;
        session->AddListener(listeners.Listener(1));
        session->Start();
        ASSERT_TRUE(listeners.WaitForCalls(1));

        const auto logins = peer_.cgi().RecordsFor("tq_login");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_NE(logins[0].message_text.find(peer_.cgi().account().client_key),
                  std::string::npos);
        // The three keys are stored, and the next call carries the new session.
        ConfigManager reread(config_dir());
        // A second manager on the same folder reads the stored file, so values kept just in the
        // memory of config_ would not pass.
        EXPECT_EQ(reread.GetVid(), peer_.cgi().account().vid);
        EXPECT_EQ(reread.GetSessionKey(), peer_.cgi().session_key());
        EXPECT_EQ(reread.GetRefreshToken(), peer_.cgi().account().refresh_token);
        const auto probe = ProbeCall();
        EXPECT_EQ(probe.vid, std::to_string(peer_.cgi().account().vid));
        EXPECT_EQ(probe.skey, peer_.cgi().session_key());
        EXPECT_EQ(probe.error_code, 0);
        EXPECT_TRUE(session->IsLoggedIn());
    }
    const auto log = log_.Texts();
    EXPECT_TRUE(Contains(log, "[LoginSession] Begin logining. ClientKey: peer***(15)."));
    EXPECT_TRUE(Contains(log, "[LoginSession] Login succeeded. Vid: 10001."));
    // The log spans all three rows, and no line may hold the client key or the refresh token in
    // full.
    for (const auto& line : log) {
        EXPECT_EQ(line.find(peer_.cgi().account().client_key), std::string::npos) << line;
        EXPECT_EQ(line.find(peer_.cgi().account().refresh_token), std::string::npos) << line;
    }
}

TEST_F(TaliqLoginSessionTest, FailedLoginIsRetriedUntilItSucceeds) {
    // Scripted answers are used up in order, then the peer answers by itself: 500, then -3, then
    // success, which makes the three requests counted below.
    peer_.cgi().Script("tq_login", CgiAnswer::Status(500));
    peer_.cgi().Script("tq_login", CgiAnswer::Code(-3));
    // The default delay is an hour, so a test that needs the retry to happen has to pass a short
    // one.
    auto session = MakeLoginSession(std::chrono::milliseconds(20));
    ListenerLog listeners;
    session->AddListener(listeners.Listener(1));
    session->Start();
    ASSERT_TRUE(listeners.WaitForCalls(1));
    Drain();

    EXPECT_EQ(Count("tq_login"), 3u);
    // The two failed attempts were not announced; the single call belongs to the success.
    EXPECT_EQ(listeners.calls().size(), 1u);
    EXPECT_EQ(config_->GetVid(), peer_.cgi().account().vid);
    const auto log = log_.Texts();
    EXPECT_TRUE(Contains(log, "[LoginSession] Login failed, will retry. "
                              "[ CurlError: 0, HttpStatus: 500, SSLResult:0 ]."));
    EXPECT_TRUE(Contains(log, "[LoginSession] Login failed, will retry. "
                              "[ CurlError: 0, HttpStatus: 200, SSLResult:0, PackageError: -3, "
                              "PackageErrorMessage:  ]."));
}

TEST_F(TaliqLoginSessionTest, RequestsDuringTheRetryWaitAreNotQueued) {
    StoreCredentials(peer_.cgi().account().vid, "k", peer_.cgi().account().refresh_token);
    peer_.cgi().Script("tq_refresh_skey", CgiAnswer::Status(500));
    auto session = MakeLoginSession();  // the retry comes only after an hour
    session->RefreshSessionKey();
    // Without this wait the calls below could arrive while the first request is still under way,
    // and the retry wait would go untested.
    ASSERT_TRUE(WaitForFailures(*session, 1));
    // Managers that met -2 one after another, and a reinitialize.
    session->RefreshSessionKey();
    session->RefreshSessionKey();
    session->Start();
    Drain();
    ProbeCall();  // goes out after anything the calls above could have sent
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    EXPECT_EQ(Count("tq_login"), 0u);
    // A session counts as running through the whole retry wait, which is what makes the further
    // requests drop out.
    EXPECT_TRUE(session->IsRunning());
    EXPECT_FALSE(session->IsLoggedIn());
}

TEST_F(TaliqLoginSessionTest, ConcurrentRefreshRequestsSendOne) {
    StoreCredentials(peer_.cgi().account().vid, "k", peer_.cgi().account().refresh_token);
    // Every refresh fails and is retried only after an hour: whatever the
    // callers race for, one request is all that may go out.
    peer_.cgi().ScriptAlways("tq_refresh_skey", CgiAnswer::Status(500));
    auto session = MakeLoginSession();
    std::vector<std::thread> callers;
    // Holds all eight threads at the same point, so that their calls really overlap instead of
    // running one after another as the threads are created.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, start] {
            start.wait();
            session->RefreshSessionKey();
        });
    }
    go.set_value();
    for (auto& caller : callers) {
        caller.join();
    }
    // The one request has to have failed before the counts mean anything; the drain and the probe
    // then give a second request, if there were one, time to reach the peer.
    ASSERT_TRUE(WaitForFailures(*session, 1));
    Drain();
    ProbeCall();
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    EXPECT_EQ(session->failed_attempts(), 1);
}

TEST_F(TaliqLoginSessionTest, RefreshStoresTheNewKeyAndTellsEveryListener) {
    auto session = MakeLoginSession();
    ListenerLog listeners;
    session->AddListener(listeners.Listener(1));
    session->AddListener(listeners.Listener(2));
    session->Start();
    ASSERT_TRUE(listeners.WaitForCalls(2));
    // A copy taken before the refresh, to show afterwards that the stored key has changed.
    const std::string first_key = config_->GetSessionKey();

    session->RefreshSessionKey();
    // The count covers the whole test: two calls from the login and two from the refresh make
    // four.
    ASSERT_TRUE(listeners.WaitForCalls(4));
    EXPECT_EQ(listeners.calls(), (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    ConfigManager reread(config_dir());
    EXPECT_NE(reread.GetSessionKey(), first_key);
    EXPECT_EQ(reread.GetSessionKey(), peer_.cgi().session_key());
    EXPECT_EQ(reread.GetRefreshToken(), peer_.cgi().account().refresh_token);
    EXPECT_EQ(reread.GetVid(), peer_.cgi().account().vid);
    EXPECT_EQ(ProbeCall().error_code, 0);  // the cgi session carries the new key
    EXPECT_TRUE(Contains(log_.Texts(), "[LoginSession] Refresh session key succeeded. Vid: 10001."));
}

TEST_F(TaliqLoginSessionTest, RefreshFailuresByKind) {
    struct Case {
        const char* name;
        std::vector<CgiAnswer> refresh_answers;  // then the peer's own answer
        std::size_t refreshes;
        std::size_t logins;
    };
    // Each row scripts one bad answer, after which the peer answers by itself. HTTP 500 gives a
    // failed and a successful refresh, so 2 and 0; a refused token gives one refresh and then one
    // login, so 1 and 1.
    const Case cases[] = {
        // Transport and HTTP failures, and the expired-session code: the
        // refresh is retried as a refresh.
        {"HTTP 500", {CgiAnswer::Status(500)}, 2, 0},
        {"connection closed", {CgiAnswer::Close()}, 2, 0},
        {"expired session", {CgiAnswer::Code(-2)}, 2, 0},
        // The server refused the refresh token: one login with the client key.
        {"refused", {CgiAnswer::Code(-3)}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the valid refresh token with a made-up session key, so a row does not depend
        // on what the one before it stored.
        StoreCredentials(peer_.cgi().account().vid, "k", peer_.cgi().account().refresh_token);
        peer_.cgi().ClearRecords();
        for (const auto& answer : c.refresh_answers) {
            peer_.cgi().Script("tq_refresh_skey", answer);
        }
        auto session = MakeLoginSession(std::chrono::milliseconds(20));
        ListenerLog listeners;
        session->AddListener(listeners.Listener(1));
        session->RefreshSessionKey();
        ASSERT_TRUE(listeners.WaitForCalls(1));
        Drain();
        EXPECT_EQ(Count("tq_refresh_skey"), c.refreshes);
        EXPECT_EQ(Count("tq_login"), c.logins);
        // Listeners hear once per recovery, whether it took a second refresh or a login.
        EXPECT_EQ(listeners.calls().size(), 1u);
        EXPECT_EQ(ProbeCall().error_code, 0);
    }
    const auto log = log_.Texts();
    EXPECT_TRUE(Contains(log, "[LoginSession] Begin refresh session key."));
    EXPECT_TRUE(Contains(log, "[LoginSession] Refresh session key failed, will retry. "
                              "[ CurlError: 0, HttpStatus: 500, SSLResult:0 ]."));
    EXPECT_TRUE(Contains(log, "[LoginSession] Refresh session key refused, login again. "
                              "[ CurlError: 0, HttpStatus: 200, SSLResult:0, PackageError: -3, "
                              "PackageErrorMessage:  ]."));
}

TEST_F(TaliqLoginSessionTest, RevokedRefreshTokenRecoversWithALogin) {
    auto session = MakeLoginSession();
    ListenerLog listeners;
    session->AddListener(listeners.Listener(1));
    session->Start();
    ASSERT_TRUE(listeners.WaitForCalls(1));
    // The server forgets the refresh token the service holds.
    auto account = peer_.cgi().account();
    // The service still holds the token from its first login, so the next refresh is refused by
    // the peer's own check and not by a scripted answer.
    account.refresh_token = "rotated-refresh-token";
    peer_.cgi().SetAccount(account);

    session->RefreshSessionKey();
    ASSERT_TRUE(listeners.WaitForCalls(2));
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    // One login from Start and one after the refused refresh. The second also brings the new
    // token, which is checked on disk below.
    EXPECT_EQ(Count("tq_login"), 2u);
    EXPECT_EQ(ConfigManager(config_dir()).GetRefreshToken(), "rotated-refresh-token");
    EXPECT_EQ(ProbeCall().error_code, 0);
}

// Two requests meet an expired key, one answered after the refresh that the
// other caused: the late one goes again with the new key instead of asking for
// a second refresh, and its caller hears of it once.
TEST_F(TaliqLoginSessionTest, ExpiryAnsweredAfterARefreshAsksForNoSecondOne) {
    auto session = MakeLoginSession();
    ListenerLog listeners;
    session->AddListener(listeners.Listener(1));
    session->Start();
    ASSERT_TRUE(listeners.WaitForCalls(1));
    const std::string first_key = config_->GetSessionKey();

    // What every manager does with an answer: refresh on -2.
    std::mutex mutex;
    // Filled by the callback on another thread and read by the test at the end, so both sides take
    // the mutex.
    std::vector<std::int32_t> held_answers;
    std::promise<void> held_done;
    auto on_held = [&](const std::shared_ptr<network::Response>&,
                       const std::shared_ptr<protocol::QueryActivatedUserResponsePackage>& package) {
        const std::int32_t code = package ? package->error_code : -1;
        if (code == network::kCgiSessionKeyExpired) {
            session->RefreshSessionKey();
        }
        std::lock_guard lock(mutex);
        held_answers.push_back(code);
        // Setting a promise twice throws, so a second answer is recorded in the list but must not
        // signal again.
        if (held_answers.size() == 1) {
            held_done.set_value();
        }
    };
    auto gate = std::make_shared<peer::AnswerGate>();
    CgiAnswer expired = CgiAnswer::Code(peer::kCgiStaleSession);
    // The peer takes the request but keeps its answer back until the gate opens, which fixes the
    // order of the two answers.
    expired.gate = gate;
    peer_.cgi().Script("tq_get_tqlogin_num", expired);
    auto cgi = cgi_session_;
    // The callback is copied, yet it refers to locals of this test, so the test has to wait for
    // held_done before it ends normally.
    Threads()->logic_thread->Post([cgi, on_held] { cgi->QueryActivatedUser(on_held); });
    // The request must have reached the peer with the first key before a new key is issued;
    // otherwise it would not be the late one.
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));

    // The server lets the key expire; another request meets it and refreshes.
    peer_.cgi().IssueSessionKey();
    // The cgi session still sends the first key here, so this call gets the expiry from the peer
    // itself and starts the one refresh.
    Threads()->logic_thread->Post([cgi, session] {
        cgi->QueryCdnConfig([session](const std::shared_ptr<network::Response>&,
                                      const std::shared_ptr<protocol::QueryCdnConfigResponsePackage>&
                                          package) {
            if (package && package->error_code == network::kCgiSessionKeyExpired) {
                session->RefreshSessionKey();
            }
        });
    });
    // The second call marks the end of the refresh. Opening the gate earlier would let the held
    // answer arrive while the old key is still in use.
    ASSERT_TRUE(listeners.WaitForCalls(2));
    ASSERT_NE(config_->GetSessionKey(), first_key);

    gate->Open();
    ASSERT_EQ(held_done.get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
    Drain();
    ProbeCall();
    {
        std::lock_guard lock(mutex);
        // The caller saw just the 0 of the repeated request. The expiry was handled below it in
        // the cgi session, so its own refresh branch did not run.
        EXPECT_EQ(held_answers, std::vector<std::int32_t>{0});
    }
    EXPECT_EQ(Count("tq_refresh_skey"), 1u);
    EXPECT_EQ(listeners.calls(), (std::vector<int>{1, 1}));
    EXPECT_FALSE(session->IsRunning());
    auto held = peer_.cgi().RecordsFor("tq_get_tqlogin_num");
    ASSERT_GE(held.size(), 2u);  // the held request twice, then the probe
    // The same request went out twice, first with the old key and then with the one the refresh
    // brought.
    EXPECT_EQ(held[0].skey, first_key);
    EXPECT_EQ(held[1].skey, peer_.cgi().session_key());
    EXPECT_EQ(held[1].error_code, 0);
}

TEST_F(TaliqLoginSessionTest, StoppedThreadDropsThePendingRetry) {
    std::shared_ptr<base::Thread> logic;
    // The session gets a thread of its own because the test stops it; the shared logic thread is
    // still needed by the fixture's drains and by other tests.
    Threads()->CreateThread("TestLogic", logic);
    peer_.cgi().ScriptAlways("tq_login", CgiAnswer::Status(500));
    // Long enough to stop the thread before the retry is due. The last check waits five times
    // this, 1500 ms, so a larger value slows the test down.
    const auto retry_delay = std::chrono::milliseconds(300);
    auto session = std::make_shared<TaliqLoginSession>(retry_delay);
    session->Initialize(cgi_session_, config_, logic);
    session->Start();
    // Stopped during the retry wait, after the failure was taken.
    ASSERT_TRUE(WaitForFailures(*session, 1));
    // Still one failure, so the retry has not fired yet and is what the stop has to drop.
    ASSERT_EQ(session->failed_attempts(), 1);
    logic->Stop();
    // After the join nothing runs on that thread any more, so a request seen later could not have
    // been sent by a task that was just finishing there.
    logic->Join();
    // Absence can only be shown by waiting past the retry; load can make this
    // pass without proving much, never fail.
    EXPECT_FALSE(peer_.cgi().WaitForRecords(2, retry_delay * 5));
    EXPECT_EQ(Count("tq_login"), 1u);
}

}  // namespace
}  // namespace taliq::logic
