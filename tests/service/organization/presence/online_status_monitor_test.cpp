/*
 * Checks how OnlineStatusMonitor asks KELTO for the online users on a timer and reports them to
 * the cgi peer. Each pass gets one text from KELTO, turns it into a list of accounts and sends
 * that list; a pass that gets nothing usable sends no report. passes() counts both kinds, so the
 * tests wait on it and then stop the monitor before they read what arrived. The splitting of the
 * text and the choice of the period are tested apart from the timer.
 */
#include "service/organization/presence/online_status_monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/protocol/cgi/pb/organization.pb.h"
#include "service/organization/presence/presence_fixture.h"

namespace taliq::logic {
namespace {

namespace sdk = platform::kelto;
constexpr const char* kReportOnlineCgi = "tq_report_online";

class OnlineStatusMonitorTest : public test::PresenceFixture {
protected:
    std::shared_ptr<OnlineStatusMonitor> Make() {
        OnlineStatusMonitorOptions options;
        // A period of one millisecond lets several passes run within one test, and more may run
        // than a test waits for.
        options.report_period = std::chrono::milliseconds(1);
        options.test_domain = false;
        auto monitor = std::make_shared<OnlineStatusMonitor>(cgi_session_, options);
        AtEnd([monitor] { monitor->Stop(); });
        return monitor;
    }

    // The accounts of each report the peer received, in order.
    std::vector<std::vector<std::string>> Reports() {
        // Decodes the request bodies as the peer stored them, so this shows what was sent and not
        // what the monitor logged.
        std::vector<std::vector<std::string>> reports;
        for (const auto& record : peer_.cgi().RecordsFor(kReportOnlineCgi)) {
            organization::tq_ReportOnlineStatReq request;
            EXPECT_TRUE(request.ParseFromString(record.request.body));
            reports.emplace_back(request.online_userids().begin(), request.online_userids().end());
        }
        return reports;
    }
};

TEST_F(OnlineStatusMonitorTest, ReportsTheOnlineAccountsInTaliqFormAndSkipsWhatKeltoCannotTell) {
    // One pass each, in this order.
    kelto_.FailNext("CreateRoot", 1, sdk::kClassNotRegistered);
    // Passes 1 and 2 fail and send nothing. Passes 3 to 6 take one text each, and pass 7 is the
    // first to see the accounts added below.
    kelto_.FailNext("QueryUsersByState", 1, sdk::kEFail);
    for (const char* text : {"a;;b", "x,y", ";;;", ""}) {
        kelto_.AnswerNextWithText("QueryUsersByState", text);
    }
    // Then what the peer's accounts say.
    kelto_.AddAccount("carol", "Online");
    kelto_.AddAccount("d,e", "Online");
    kelto_.AddAccount("bob", "Offline");

    auto monitor = Make();
    monitor->Start();
    ASSERT_TRUE(test::PumpUntil([&] { return monitor->passes() >= 7; }));
    monitor->Stop();

    const auto reports = Reports();
    // Guards the indexing below. Seven passes give four reports: two failed, and the empty text
    // was skipped.
    ASSERT_GE(reports.size(), 4u);
    // The text of semicolons alone still sends a report with no accounts, while the empty text
    // sends none, so the list goes straight on to carol.
    const std::vector<std::vector<std::string>> expected = {
        {"a", "b"}, {"x;y"}, {}, {"carol", "d;e"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i], expected[i]) << "report " << i;
    }
    const auto lines = log_.Texts();
    EXPECT_EQ(CountLines(lines, "Create kelto sdk root object failed. Error: 80040154."), 1u);
    EXPECT_EQ(CountLines(lines, "[OnlineStatusMonitor] Get online users failed. Error: 80004005."), 1u);
    EXPECT_EQ(CountLines(lines, "[OnlineStatusMonitor] Report online users. Count: 1."), 1u);
    // Exactly one, from the semicolons. A second line would mean that the empty text had been
    // reported too.
    EXPECT_EQ(CountLines(lines, "[OnlineStatusMonitor] Report online users. Count: 0."), 1u);
    // From a;;b and from the pass with carol and d,e; further passes may add more.
    EXPECT_GE(CountLines(lines, "[OnlineStatusMonitor] Report online users. Count: 2."), 2u);
}

TEST_F(OnlineStatusMonitorTest, FailedReportIsLoggedAndTheReportsGoOn) {
    kelto_.AddAccount("carol", "Online");
    // The first two reports fail and the third gets the peer's own answer. Failed reports count as
    // passes, so three passes mean three requests.
    peer_.cgi().Script(kReportOnlineCgi, peer::CgiAnswer::Code(-2));
    peer_.cgi().Script(kReportOnlineCgi, peer::CgiAnswer::Status(500));
    auto monitor = Make();
    monitor->Start();
    ASSERT_TRUE(test::PumpUntil([&] { return monitor->passes() >= 3; }));
    monitor->Stop();
    EXPECT_GE(Count(kReportOnlineCgi), 3u);
    // Even the answer with code -2 does not make the monitor refresh the session key.
    EXPECT_EQ(Count("tq_refresh_skey"), 0u);
    std::size_t failed = 0;
    for (const auto& line : log_.Texts()) {
        failed += line.rfind("[OnlineStatusMonitor] Report online users failed. Error: [ ", 0) == 0;
    }
    EXPECT_EQ(failed, 2u);
}

TEST_F(OnlineStatusMonitorTest, PeriodIsTheTestHostsOneWhenTheEnvironmentSelectsThem) {
    constexpr const char* kVariable = "EnableKeltoTaliqPluginTestDomain";
    const struct {
        const char* value;  // null: not set
        std::chrono::seconds period;
    } cases[] = {{nullptr, std::chrono::seconds(300)},
                 {"True", std::chrono::seconds(30)},
                 {"False", std::chrono::seconds(300)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv(kVariable, c.value, 1);
        } else {
            ::unsetenv(kVariable);
        }
        // Built without options, so the period comes from the environment. The variable has to be
        // set before this line, and the monitor is never started.
        OnlineStatusMonitor monitor(cgi_session_);
        EXPECT_EQ(monitor.report_period(), c.period);
    }
    ::unsetenv(kVariable);
}

TEST(OnlineAccountsForReportTest, SplitsDropsEmptyPiecesAndWritesCommasAsSemicolons) {
    // The split at semicolons must come before commas are turned into semicolons. In the last case
    // the name with ,1 stays one account and comes out with ;1 in UTF-8; the other order would cut
    // it in two.
    const std::vector<std::pair<std::u16string, std::vector<std::string>>> cases = {
        {u"a;;b", {"a", "b"}},
        {u"x,y", {"x;y"}},
        {u";;;", {}},
        {u"a;", {"a"}},
        {u";b", {"b"}},
        {u"\u5f20\u4e09,1;c", {"\xe5\xbc\xa0\xe4\xb8\x89;1", "c"}},
    };
    for (const auto& [text, accounts] : cases) {
        EXPECT_EQ(OnlineAccountsForReport(text), accounts);
    }
}

}  // namespace
}  // namespace taliq::logic
