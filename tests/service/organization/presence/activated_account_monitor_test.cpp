/*
 * Runs an ActivatedAccountMonitor against a cgi peer whose answers are scripted, and checks the
 * account set it builds, the notices it gives its listeners and the lines it logs. Each test
 * queues its answers before Start(), because the first query follows after one millisecond, then
 * pumps the test's own thread until answers() shows that the wanted number has come in. The
 * monitor counts a failed query as an answer too, which is how the tests wait for failures. Once a
 * script is used up, the peer gives its own answer.
 */
#include "service/organization/presence/activated_account_monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/protocol/cgi/pb/login.pb.h"
#include "service/organization/presence/presence_fixture.h"

namespace taliq::logic {
namespace {

constexpr const char* kCgi = "tq_get_tqlogin_num";

// Sets num to the length of the id list, so the count and the ids in one answer agree.
peer::CgiAnswer Activated(const std::vector<std::string>& ids) {
    login::tq_GetTqLoginNumRsp data;
    data.set_num(static_cast<std::uint32_t>(ids.size()));
    for (const auto& id : ids) {
        data.add_keltoid(id);
    }
    return peer::CgiAnswer::Data(data);
}

class ActivatedAccountMonitorTest : public test::PresenceFixture {
protected:
    std::shared_ptr<ActivatedAccountMonitor> Make(std::chrono::milliseconds period) {
        ActivatedAccountMonitorOptions options;
        options.first_query_delay = std::chrono::milliseconds(1);
        options.query_period = period;
        auto monitor = std::make_shared<ActivatedAccountMonitor>(cgi_session_, options);
        // The stored callback holds a reference to the monitor, so it lives until TearDown. Tests
        // that stop it themselves make this a second Stop() on the same monitor.
        AtEnd([monitor] { monitor->Stop(); });
        return monitor;
    }
};

TEST_F(ActivatedAccountMonitorTest, SetOnlyGrowsAndListenersHearOnlyWhenItGrew) {
    // Four answers and what each adds: the first gives three accounts and one notice, the repeat
    // gives none, the shorter list removes nothing, and in the last one BOB is the known bob, so
    // only carol is new. That makes four accounts and two notices.
    peer_.cgi().Script(kCgi, Activated({"Alice@Corp.COM", "bob", "x;y"}));
    peer_.cgi().Script(kCgi, Activated({"Alice@Corp.COM", "bob", "x;y"}));
    peer_.cgi().Script(kCgi, Activated({"bob"}));
    peer_.cgi().Script(kCgi, Activated({"BOB", "carol"}));
    // Then the peer's own answer: nobody.
    auto monitor = Make(std::chrono::milliseconds(1));
    std::atomic<int> notices{0};
    std::atomic<std::size_t> seen_in_listener{0};
    // Captures a raw pointer, since a shared_ptr inside the monitor's own listener would keep the
    // monitor alive for good.
    monitor->AddListener([&, raw = monitor.get()] {
        // The set is readable from a listener (the lock is held around it).
        seen_in_listener = raw->GetActivatedAccounts().size();
        ++notices;
    });
    monitor->Start();
    // Four scripted answers and at least one of the peer's own, which is needed for the Count: 0
    // line below.
    ASSERT_TRUE(test::PumpUntil([&] { return monitor->answers() >= 5; }));
    monitor->Stop();

    EXPECT_EQ(notices.load(), 2) << "the first answer and the one that added carol";
    EXPECT_EQ(seen_in_listener.load(), 4u);
    EXPECT_EQ(monitor->GetActivatedAccounts(),
              (std::vector<std::string>{"alice@corp.com", "bob", "carol", "x;y"}));
    // Lookups ignore case but not punctuation: x;y is known and x,y is not, so a caller holding
    // KELTO's comma form has to convert it first.
    const std::vector<std::pair<std::string, bool>> lookups = {
        {"alice@corp.com", true}, {"ALICE@CORP.com", true}, {"Carol", true},
        {"x;y", true},            {"x,y", false},          {"dave", false},
        {"", false}};
    for (const auto& [account, activated] : lookups) {
        EXPECT_EQ(monitor->IsActivated(account), activated) << account;
    }
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "[ActivatedAccountMonitor] Start."), 1u);
    EXPECT_EQ(CountLines(lines, "[ActivatedAccountMonitor] Query activated user succeeded. Count: 3."),
              2u);
    EXPECT_EQ(CountLines(lines, "[ActivatedAccountMonitor] Query activated user succeeded. Count: 1."),
              1u);
    EXPECT_EQ(CountLines(lines, "[ActivatedAccountMonitor] Query activated user succeeded. Count: 2."),
              1u);
    EXPECT_GE(CountLines(lines, "[ActivatedAccountMonitor] Query activated user succeeded. Count: 0."),
              1u);
}

TEST_F(ActivatedAccountMonitorTest, FailedQueryKeepsTheSetAndWaitsTheFullPeriod) {
    // A closed connection is retried by the HTTP session: every attempt fails.
    struct Failure {
        const char* name;
        peer::CgiAnswer answer;
        bool always;
    };
    const std::vector<Failure> failures = {
        {"expired session key", peer::CgiAnswer::Code(-2), false},
        {"server error code", peer::CgiAnswer::Code(-1), false},
        {"HTTP status", peer::CgiAnswer::Status(500), false},
        {"closed connection", peer::CgiAnswer::Close(), true}};
    const auto period = std::chrono::hours(1);
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        // With a single scripted answer, the retry would get past the closed connection and reach
        // the peer's normal answer.
        if (failure.always) {
            peer_.cgi().ScriptAlways(kCgi, failure.answer);
        } else {
            peer_.cgi().Script(kCgi, failure.answer);
        }
        auto monitor = Make(period);
        std::atomic<int> notices{0};
        monitor->AddListener([&] { ++notices; });
        monitor->Start();
        // An exact count works here because the next query is an hour away.
        ASSERT_TRUE(test::PumpUntil([&] { return monitor->answers() == 1; }));
        EXPECT_EQ(monitor->scheduled_delay(), period) << "not the first query's short wait";
        EXPECT_TRUE(monitor->GetActivatedAccounts().empty());
        EXPECT_EQ(notices.load(), 0);
        monitor->Stop();
        peer_.cgi().ClearScripts();
    }
    EXPECT_EQ(Count("tq_refresh_skey"), 0u) << "the monitor never refreshes the key";
    std::size_t failed = 0;
    for (const auto& line : log_.Texts()) {
        // rfind with position 0 matches only at the start of the line, and the bool adds 0 or 1.
        failed += line.rfind("[ActivatedAccountMonitor] Query activated user failed. Error: [ ", 0) == 0;
    }
    EXPECT_EQ(failed, failures.size());
}

TEST_F(ActivatedAccountMonitorTest, AFailureBetweenAnswersRemovesNothing) {
    // The set goes from {a, b} through the 503 unchanged to {a, b, c}, which is two notices.
    peer_.cgi().Script(kCgi, Activated({"a", "b"}));
    peer_.cgi().Script(kCgi, peer::CgiAnswer::Status(503));
    peer_.cgi().Script(kCgi, Activated({"c"}));
    auto monitor = Make(std::chrono::milliseconds(1));
    std::atomic<int> notices{0};
    monitor->AddListener([&] { ++notices; });
    monitor->Start();
    ASSERT_TRUE(test::PumpUntil([&] { return monitor->answers() >= 3; }));
    EXPECT_EQ(monitor->GetActivatedAccounts(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(notices.load(), 2);
}

}  // namespace
}  // namespace taliq::logic
