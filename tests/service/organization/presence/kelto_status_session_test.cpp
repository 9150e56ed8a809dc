/*
 * Drives KeltoStatusSession against a KELTO test peer: it registers a presence application, passes
 * presence events on to listeners, answers queries and changes, and starts again after a failed
 * start, an application stop or a lost connection. Start() only queues the work, so a test pumps
 * its own thread until started() is true before it relies on the connection. Restarts come from a
 * timer, and restart_triggers() counts how often it fired. The peer's records and the log are
 * shared by all sessions of one test.
 */
#include "service/organization/presence/kelto_status_session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base/system/text.h"
#include "service/organization/presence/presence_fixture.h"

namespace taliq::logic {
namespace {

namespace kp = peer::kelto;

class KeltoStatusSessionTest : public test::PresenceFixture {
protected:
    // Returns a session that is not started yet. The listener is added first, so no event of the
    // first connection can be missed, and it writes to events_ of the fixture, which is why the
    // session is stopped in TearDown.
    std::shared_ptr<KeltoStatusSession> Make(
        std::chrono::milliseconds restart_delay = std::chrono::milliseconds(20)) {
        KeltoStatusSessionOptions options;
        options.restart_delay = restart_delay;
        auto session = std::make_shared<KeltoStatusSession>(options);
        session->AddListener([this](const std::u16string& account, bool offline) {
            events_.emplace_back(base::WideToUtf8(account), offline);
        });
        AtEnd([session] { session->Stop(); });
        return session;
    }
    // Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that
    // returns a value. A session that fails to start is therefore still returned.
    std::shared_ptr<KeltoStatusSession> Started(
        std::chrono::milliseconds restart_delay = std::chrono::milliseconds(20)) {
        auto session = Make(restart_delay);
        session->Start();
        EXPECT_TRUE(test::PumpUntil([&] { return session->started(); }));
        return session;
    }
    // Counts the set-ups the peer found in order. The number adds up over all sessions of a test,
    // so tests with several sessions compare it with an earlier reading.
    std::size_t Registrations() {
        const auto checks = kelto_.SetupChecks();
        return static_cast<std::size_t>(std::count(checks.begin(), checks.end(), "ok"));
    }
    // Runs what was posted to this thread so far.
    void RunPosted() {
        // The marker is posted behind the work already waiting, so seeing it run means that work
        // has run too.
        bool ran = false;
        Threads()->ui_thread->Post([&] { ran = true; });
        ASSERT_TRUE(test::PumpUntil([&] { return ran; }));
    }

    // Account and offline flag of each event, in order of arrival, from every session the test
    // made.
    std::vector<std::pair<std::string, bool>> events_;
};

TEST_F(KeltoStatusSessionTest, RegistersThePresenceApplicationOnTheStateObject) {
    auto session = Started();
    const auto applications = kelto_.Applications();
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications[0].kind, "state");
    EXPECT_EQ(applications[0].name, "KeltoTaliqPluginStatus");
    EXPECT_TRUE(applications[0].advised);
    EXPECT_EQ(kelto_.SetupChecks(), std::vector<std::string>{"ok"}) << "the set-up order";
    EXPECT_EQ(CountLines(log_.Texts(), "[KeltoStatusSession] Start."), 1u);
}

TEST_F(KeltoStatusSessionTest, OnlyTheExactStateTextOfflineIsOffline) {
    auto session = Started();
    // Case and blanks count, so only the first of the eight is offline. The account a,b also shows
    // that the session hands KELTO's comma form on unchanged.
    const std::vector<std::pair<std::string, bool>> states = {
        {"Offline", true},  {"offline", false}, {"Offline ", false}, {" Offline", false},
        {"OFFLINE", false}, {"Online", false},  {"MobileOnline", false}, {"", false}};
    for (const auto& [state, offline] : states) {
        kelto_.SetPresence("a,b", state);
    }
    // Each state gives one event, also those that are not offline, so the index in events_ matches
    // the index in states.
    ASSERT_TRUE(test::PumpUntil([&] { return events_.size() == states.size(); }));
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(events_[i], std::make_pair(std::string("a,b"), states[i].second))
            << "\"" << states[i].first << "\"";
    }
}

TEST_F(KeltoStatusSessionTest, QueryAndChangeReachKeltoAndFailuresAreFalseWithTheirLine) {
    // This session is never started, so both calls fail with 80004003, which accounts for one line
    // each in the log checks below.
    auto idle = Make();
    // No root object yet.
    EXPECT_FALSE(idle->QueryUserOnlineStatus(u"alice"));
    EXPECT_FALSE(idle->ChangeUserOnlineStatus(u"alice"));

    kelto_.AddAccount("alice", "Offline");
    kelto_.AddAccount("carol", "Online");
    kelto_.AddAccount("x,y", "Offline");
    auto session = Started();
    // False stands for online as well as for a failed query: carol and nobody give the same
    // answer, and only the log tells them apart.
    const std::vector<std::pair<std::u16string, bool>> queries = {
        {u"alice", true}, {u"carol", false}, {u"x,y", true}, {u"nobody", false}};
    for (const auto& [account, offline] : queries) {
        EXPECT_EQ(session->QueryUserOnlineStatus(account), offline) << base::WideToUtf8(account);
    }
    EXPECT_TRUE(session->ChangeUserOnlineStatus(u"x,y"));
    EXPECT_EQ(kelto_.Presence("x,y"), "MobileOnline");
    EXPECT_FALSE(session->ChangeUserOnlineStatus(u"nobody"));
    // Two calls reach the peer, for x,y and for nobody. The one from the idle session does not.
    const auto changes = kelto_.CallsOf("ChangeUserState");
    ASSERT_EQ(changes.size(), 2u);
    // The account goes out as text and the new state as the number 4, which the peer then shows as
    // MobileOnline.
    EXPECT_EQ(changes[0].arguments,
              (std::vector<kp::CallArgument>{{true, "x,y", 0}, {false, "", 4}}));

    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Query user online status failed. Error: 80004003."),
              1u);
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Change user online status failed. Error: 80004003."),
              1u);
    // This is the change for nobody, refused by the peer; the idle session's failure had the other
    // code.
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Change user online status failed. Error: 80070057."),
              1u);
    // Matches the start of the line up to the first digit of the code, so it counts both failed
    // queries, the idle session's and the one for nobody, without fixing the code for an unknown
    // account.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("[KeltoStatusSession] Query user online status "
                                                  "failed. Error: 8",
                                                  0) == 0;
                            }),
              2);
}

TEST_F(KeltoStatusSessionTest, ApplicationStopRestartsAfterTheDelayAndASecondStopOnlyLogs) {
    auto session = Started();
    ASSERT_EQ(kelto_.StopApplication("KeltoTaliqPluginStatus", 5), 1);
    ASSERT_EQ(kelto_.StopApplication("KeltoTaliqPluginStatus", -7), 1);
    // A call on the same connection returns after both events were queued to
    // this thread: the second is handled before the restart can run.
    session->QueryUserOnlineStatus(u"alice");
    // started() alone is not enough, since it can still be true from before the stops are handled.
    // The trigger count stays at 1 because the stop with code 5 arms the restart and the one with
    // -7 finds it armed.
    ASSERT_TRUE(test::PumpUntil([&] { return session->started() && session->restart_triggers() == 1; }));
    // One registration from Started() and one from the single restart.
    EXPECT_EQ(Registrations(), 2u);

    kelto_.SetPresence("bob", "Offline");
    ASSERT_TRUE(test::PumpUntil([&] { return !events_.empty(); })) << "events reach the new sink";
    EXPECT_EQ(events_, (std::vector<std::pair<std::string, bool>>{{"bob", true}}));

    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Receive OnApplicationStop with code: 5, "
                                "restart after a while."),
              1u);
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Receive OnApplicationStop with code: -7, "
                                "restart after a while."),
              1u);
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Restarting, don't restart again."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Restart timer trigger."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Start."), 2u);
}

TEST_F(KeltoStatusSessionTest, FailedStartIsRetriedUntilItSucceeds) {
    struct Case {
        const char* operation;
        sdk::HResult code;
        std::string line;
    };
    // Each operation fails twice and works on the third attempt. Both kEFail rows carry the same
    // 32 bits: 80004005 in hex is -2147467259 as a signed number.
    const std::vector<Case> cases = {
        {"CreateRoot", sdk::kClassNotRegistered,
         "Create kelto sdk root object failed. Error: 80040154."},
        // The state object's set-up is logged in signed decimal.
        {"PutWatchScope", sdk::kEFail,
         "[KeltoStatusSession] Start state object failed. Error: -2147467259."},
        {"Advise", sdk::kEFail, "Advise state object event failed. Error: 80004005."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::size_t before = Registrations();
        kelto_.FailNext(c.operation, 2, c.code);
        auto session = Make();
        session->Start();
        ASSERT_TRUE(test::PumpUntil([&] { return session->started(); }));
        EXPECT_EQ(session->restart_triggers(), 2u);
        // Advise fails only after the peer has seen a correct set-up, so its two failed attempts
        // count as well and the sum is 3. The other two operations fail earlier, and only the last
        // attempt counts. The std::string makes this a comparison of text, not of pointers.
        EXPECT_EQ(Registrations(), before + (c.operation == std::string("Advise") ? 3 : 1));
        session->Stop();
    }
    const auto lines = log_.Texts();
    for (const auto& c : cases) {
        EXPECT_EQ(CountLines(lines, c.line), 2u) << c.operation;
    }
    // Three cases with two failed starts each.
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Start failed. Retry after a while."), 6u);
}

TEST_F(KeltoStatusSessionTest, RestartThatFindsTheSessionStartedOnlyLogs) {
    auto session = Make();
    kelto_.FailNext("CreateRoot", 1, sdk::kClassNotRegistered);
    // Both starts are queued before either runs: the first fails and arms the
    // restart, the second succeeds before the restart can be posted.
    session->Start();
    session->Start();
    ASSERT_TRUE(test::PumpUntil([&] { return session->restart_triggers() == 1; }));
    // The trigger is counted before the restart it posts has run on this thread, so the posted
    // work must run before the log is read.
    RunPosted();
    EXPECT_TRUE(session->started());
    // The failed start never got as far as a set-up, and the restart did not repeat the one that
    // worked.
    EXPECT_EQ(Registrations(), 1u);
    EXPECT_EQ(CountLines(log_.Texts(), "[KeltoStatusSession] Still working, don't restart."), 1u);
}

// KELTO's side of the connection goes without an application-stop event: the
// session sees the stop at once, answers at once while KELTO is away, tries
// again on its timer and registers again on the first restart after KELTO is
// back, and presence flows again.
TEST_F(KeltoStatusSessionTest, LostConnectionIsAStopAndTheSessionRegistersAgainWhenKeltoIsBack) {
    kelto_.AddAccount("alice", "Offline");
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto session = Started(std::chrono::milliseconds(100));
        // The peer's count carries over from the first round to the second, so each round measures
        // from its own start.
        const std::size_t registered = Registrations();
        const std::uint32_t triggers = session->restart_triggers();

        kelto_.GoDown(reset);
        ASSERT_TRUE(test::PumpUntil([&] { return !session->started(); }));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->QueryUserOnlineStatus(u"alice"));
        EXPECT_FALSE(session->ChangeUserOnlineStatus(u"alice"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // Three more attempts are made while KELTO is away, and all of them fail. Over both rounds
        // that gives the six root object failures expected at the end.
        ASSERT_TRUE(test::PumpUntil([&] { return session->restart_triggers() >= triggers + 3; }));
        EXPECT_FALSE(session->started());

        const std::uint32_t at_return = session->restart_triggers();
        kelto_.ComeBack();
        ASSERT_TRUE(test::PumpUntil([&] { return session->started(); }));
        EXPECT_LE(session->restart_triggers(), at_return + 1);
        EXPECT_EQ(Registrations(), registered + 1);
        EXPECT_TRUE(session->QueryUserOnlineStatus(u"alice"));
        // Drops earlier events, so the wait below can only end with one that came over the new
        // connection.
        events_.clear();
        kelto_.SetPresence("alice", "Online");
        ASSERT_TRUE(test::PumpUntil([&] { return !events_.empty(); }));
        EXPECT_EQ(events_.back(), std::make_pair(std::string("alice"), false));
        // Puts alice back to Offline, because the next round again expects the query after the
        // reconnect to return true.
        kelto_.SetPresence("alice", "Offline");
        session->Stop();
        RunPosted();
    }
    const auto lines = log_.Texts();
    // The same code as 800706ba below, written in signed decimal here and in hex there. Each round
    // gives one such stop and one failed query.
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Receive OnApplicationStop with code: "
                                "-2147023174, restart after a while."),
              2u);
    EXPECT_EQ(CountLines(lines, "[KeltoStatusSession] Query user online status failed. Error: "
                                "800706ba."),
              2u);
    EXPECT_GE(CountLines(lines, "Create kelto sdk root object failed. Error: 800706ba."), 6u);
}

}  // namespace
}  // namespace taliq::logic
