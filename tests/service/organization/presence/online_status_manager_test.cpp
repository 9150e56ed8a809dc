/*
 * Joins an OnlineStatusManager with a real ActivatedAccountMonitor and its own presence session,
 * and checks which accounts it sets to mobile online in KELTO. There are two ways in: the monitor
 * reports newly activated accounts and the manager asks KELTO about each, or KELTO sends an
 * offline event and the manager looks the account up among the activated ones. Both end in a
 * ChangeUserState call, which Changes() reads back from the peer. KELTO accounts have to be added
 * before Started(), since it returns only after the first report has been handled.
 */
#include "service/organization/presence/online_status_manager.h"

#include <gtest/gtest.h>

#include "service/organization/presence/activated_account_monitor.h"
#include "service/organization/presence/presence_fixture.h"

namespace taliq::logic {
namespace {

namespace kp = peer::kelto;

class OnlineStatusManagerTest : public test::PresenceFixture {
protected:
    // A manager whose monitor asks once, at once, for `activated`.
    std::shared_ptr<OnlineStatusManager> Started(
        const std::vector<std::string>& activated,
        std::chrono::milliseconds restart_delay = std::chrono::milliseconds(20)) {
        // Must be set before the manager starts, as the monitor asks once after a millisecond and
        // then not again for an hour.
        peer_.cgi().SetActivatedUsers(activated);
        ActivatedAccountMonitorOptions monitor_options;
        monitor_options.first_query_delay = std::chrono::milliseconds(1);
        monitor_options.query_period = std::chrono::hours(1);
        monitor_ = std::make_shared<ActivatedAccountMonitor>(cgi_session_, monitor_options);
        KeltoStatusSessionOptions session_options;
        session_options.restart_delay = restart_delay;
        auto manager = std::make_shared<OnlineStatusManager>(session_options);
        EXPECT_TRUE(manager->Initialize(monitor_));
        AtEnd([manager] { manager->Stop(); });
        // Nothing here starts the monitor directly; starting the manager is enough to get its
        // first report.
        manager->Start();
        EXPECT_TRUE(test::PumpUntil([&] { return manager->reports_handled() == 1; }));
        return manager;
    }
    // "account|state" of every ChangeUserState KELTO received.
    std::vector<std::string> Changes() {
        // An entry looks like alice|4. at() throws if a call came with fewer arguments, where an
        // index would read past the end.
        std::vector<std::string> changes;
        for (const auto& call : kelto_.CallsOf("ChangeUserState")) {
            changes.push_back(call.arguments.at(0).text + "|" +
                              std::to_string(call.arguments.at(1).number));
        }
        return changes;
    }

    // Set by Started() and kept for the length of the test.
    std::shared_ptr<ActivatedAccountMonitor> monitor_;
};

TEST_F(OnlineStatusManagerTest, NewActivatedAccountsThatKeltoShowsOfflineBecomeMobileOnline) {
    kelto_.AddAccount("alice", "Offline");
    kelto_.AddAccount("x,y", "Offline");
    kelto_.AddAccount("carol", "Online");
    kelto_.AddAccount("bob", "Offline");
    // ALICE is asked for as alice and x;y as x,y, and both are offline, so both are changed. carol
    // is online, and the query for ghost fails, which reads as not offline.
    auto manager = Started({"ALICE", "x;y", "carol", "ghost"});

    // The order is that of the monitor's sorted set, not the order in which the accounts were
    // given.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"alice|4", "x,y|4"}));
    EXPECT_EQ(kelto_.Presence("alice"), "MobileOnline");
    EXPECT_EQ(kelto_.Presence("x,y"), "MobileOnline");
    EXPECT_EQ(kelto_.Presence("carol"), "Online");
    EXPECT_EQ(kelto_.Presence("bob"), "Offline") << "not activated";

    const auto lines = log_.Texts();
    const std::string prefix =
        "[OnlineStatusManager] Change offline activated account to mobile online. Account: ";
    EXPECT_EQ(CountLines(lines, prefix + "alice."), 1u);
    EXPECT_EQ(CountLines(lines, prefix + "x;y."), 1u) << "logged in the Taliq form";
    std::size_t failed_queries = 0;
    for (const auto& line : lines) {
        failed_queries +=
            line.rfind("[KeltoStatusSession] Query user online status failed. Error: ", 0) == 0;
    }
    EXPECT_EQ(failed_queries, 1u) << "ghost has no KELTO account: left alone";
}

TEST_F(OnlineStatusManagerTest, ActivatedAccountGoingOfflineInKeltoIsSetBackToMobileOnline) {
    for (const char* account : {"alice", "Dave", "x,y", "bob", "carol"}) {
        kelto_.AddAccount(account, "Online");
    }
    // dave is activated in lower case while KELTO writes Dave, and x;y stands for KELTO's x,y, so
    // an event matches only after both differences are evened out.
    auto manager = Started({"alice", "dave", "x;y", "carol"});
    ASSERT_TRUE(Changes().empty()) << "nobody was offline";

    kelto_.SetPresence("bob", "Offline");     // not activated
    kelto_.SetPresence("carol", "offline");   // not the offline text
    kelto_.SetPresence("carol", "Offline ");  // nor this
    kelto_.SetPresence("Dave", "Offline");    // activated in lower case
    kelto_.SetPresence("x,y", "Offline");
    kelto_.SetPresence("alice", "Offline");
    // Events come in order: once alice is back, every earlier one was handled.
    ASSERT_TRUE(test::PumpUntil([&] { return kelto_.Presence("alice") == "MobileOnline"; }));

    // The lookup ignores case, but the change goes out with the name from the event: Dave keeps
    // its capital and x,y its comma.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"Dave|4", "x,y|4", "alice|4"}))
        << "each as KELTO wrote it";
    EXPECT_EQ(kelto_.Presence("bob"), "Offline");
    // carol is activated, so the unchanged text shows that the trailing blank alone kept the
    // manager from acting.
    EXPECT_EQ(kelto_.Presence("carol"), "Offline ");
    const auto lines = log_.Texts();
    const std::string prefix =
        "[OnlineStatusManager] Activated account offline, change it to mobile online. Account: ";
    // In the log only the comma is converted; the capital in Dave stays.
    for (const char* account : {"Dave", "x;y", "alice"}) {
        EXPECT_EQ(CountLines(lines, prefix + account + "."), 1u) << account;
    }
    EXPECT_EQ(CountLines(lines, prefix + "bob."), 0u);
}

TEST_F(OnlineStatusManagerTest, ReportWhileThePresenceSessionHasNoRootObjectChangesNothing) {
    kelto_.AddAccount("alice", "Offline");
    kelto_.AddAccount("bob", "Offline");
    // Only the first CreateRoot fails, but the restart that would succeed is an hour away.
    kelto_.FailNext("CreateRoot", 1, platform::kelto::kClassNotRegistered);
    // The session's restart stays far away: the report finds it without objects.
    auto manager = Started({"alice", "bob"}, std::chrono::hours(1));
    EXPECT_FALSE(manager->presence_session()->started());
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(kelto_.Presence("alice"), "Offline");
    // One failed query for each of the two accounts. A failed query counts as not offline, so no
    // change follows, and the report is still handled to its end.
    EXPECT_EQ(CountLines(log_.Texts(),
                         "[KeltoStatusSession] Query user online status failed. Error: 80004003."),
              2u);
}

}  // namespace
}  // namespace taliq::logic
