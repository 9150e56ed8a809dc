/*
 * Checks the table that turns an event code into a report number and a key, and the counters kept
 * per code. The table tests compare lookups with a second copy of the table written out here, so a
 * changed row has to be changed in both places. The counters are static and shared by the whole
 * process. Their tests therefore empty them first, and TakeCounts hands over what was counted and
 * starts again from nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/statistic/statistic_event.h"

namespace taliq::logic {
namespace {

// One expected table row; the key is compared as text.
struct Row {
    std::int32_t code;
    std::int32_t report_number;
    const char* key;
};

// Every row of the table as the records must carry it.
const Row kRows[] = {
    {1, 78502578, "wizard_startup"},
    {2, 78502578, "service_startup"},
    {3, 78502578, "kelto_plugin_version"},
    {4, 78502578, "alert_no_kelto_server"},
    {5, 78502578, "alert_kelto_server_version_low"},
    {6, 78502578, "alert_network_port_blocked"},
    {7, 78502578, "manage_taliq_corp"},
    {8, 78502578, "get_invitation_click"},
    {9, 78502578, "update_to_taliq_click_corp"},
    {10, 78502578, "update_to_taliq_confirm_corp"},
    {11, 78502578, "update_to_taliq_success_corp"},
    {12, 78502578, "connected_enterprise"},
    {13, 78502578, "plugin_conflict"},
    {14, 78502578, "kelto_avatar_replace"},
    {15, 78502629, "createCSVsuc"},
    {16, 78502629, "createCSVfail"},
    {17, 78502629, "uploadCSVsuc"},
    {18, 78502629, "uploadCSVfail"},
    {19, 78502629, "reqORGsuc"},
    {20, 78502629, "reqORGfail"},
    {21, 78502629, "createORGsuc"},
    {22, 78502629, "createORGfail"},
    {23, 78502629, "msgsend_KELTOreceive"},
    {24, 78502629, "msgsend_KELTOsend"},
    {25, 78502629, "msgsend_TQback"},
    {26, 78502629, "msgsend_KELTOreceive_pic"},
    {27, 78502629, "msgsend_KELTOsend_pic"},
    {28, 78502629, "msgsend_TQback_pic"},
    {29, 78502629, "msgsend_KELTOreceive_file"},
    {30, 78502629, "msgsend_KELTOsend_file"},
    {31, 78502629, "msgsend_TQback_file"},
    {32, 78502629, "msgrcv_KELTOreceive"},
    {33, 78502629, "msgrcv_KELTOsend"},
    {34, 78502629, "msgrcv_SDKback"},
    {35, 78502629, "msgrcv_KELTOreceive_pic"},
    {36, 78502629, "msgrcv_KELTOsend_pic"},
    {37, 78502629, "msgrcv_SDKback_pic"},
    {38, 78502629, "msgrcv_KELTOreceive_file"},
    {39, 78502629, "msgrcv_KELTOsend_file"},
    {40, 78502629, "msgrcv_SDKback_file"},
    {41, 78502578, "invitation_dialog_click"},
};

TEST(StatisticEventTable, EveryRowIsFoundWithItsReportNumberAndKey) {
    // The loop below would not notice a row that is only in the real table; the equal size rules
    // that out.
    EXPECT_EQ(StatisticEvents().size(), std::size(kRows));
    for (const Row& row : kRows) {
        std::int32_t report_number = 0;
        std::string key;
        ASSERT_TRUE(LookupStatisticEvent(row.code, report_number, key)) << row.code;
        EXPECT_EQ(report_number, row.report_number) << row.code;
        EXPECT_EQ(key, row.key) << row.code;
    }
}

TEST(StatisticEventTable, CodesOutsideTheTableAreNotFoundAndLeaveTheOutputsAlone) {
    // 0 and 42 lie directly beside the table's codes 1 to 41; the extremes catch a lookup that
    // calculates an index from the code and overflows.
    for (std::int32_t code : {0, 42, -1, -4, INT32_MIN, INT32_MAX}) {
        // Values that no row has, so that any write by a failed lookup shows.
        std::int32_t report_number = 77;
        std::string key = "untouched";
        EXPECT_FALSE(LookupStatisticEvent(code, report_number, key)) << code;
        EXPECT_EQ(report_number, 77) << code;
        EXPECT_EQ(key, "untouched") << code;
    }
}

TEST(StatisticEventTable, ConstantsNameTheirRows) {
    std::int32_t report_number = 0;
    std::string key;
    ASSERT_TRUE(LookupStatisticEvent(statistic_event::kServiceStartup, report_number, key));
    EXPECT_EQ(key, "service_startup");
    ASSERT_TRUE(LookupStatisticEvent(statistic_event::kMsgReceiveSdkBackFile, report_number, key));
    EXPECT_EQ(key, "msgrcv_SDKback_file");
    ASSERT_TRUE(LookupStatisticEvent(statistic_event::kInvitationDialogClick, report_number, key));
    EXPECT_EQ(key, "invitation_dialog_click");
}

TEST(StatisticCounters, TakeCountsEmptiesTheTable) {
    // Throws away what earlier tests in this process may have counted; the next call must then
    // find nothing.
    StatisticCounters::TakeCounts();
    EXPECT_TRUE(StatisticCounters::TakeCounts().empty());
    StatisticCounters::IncreaseCount(23);
    StatisticCounters::IncreaseCount(23);
    StatisticCounters::IncreaseCount(5);
    auto counts = StatisticCounters::TakeCounts();
    // Only codes that were counted appear, each with its own number; no entry with a zero is
    // expected for the others.
    EXPECT_EQ(counts, (std::map<std::int32_t, std::int32_t>{{5, 1}, {23, 2}}));
    EXPECT_TRUE(StatisticCounters::TakeCounts().empty());
}

// Threads count while another takes snapshots: every increment is in exactly
// one snapshot, so the snapshots add up to what was counted.
TEST(StatisticCounters, SnapshotsTakenDuringIncrementsAddUpToEveryIncrement) {
    StatisticCounters::TakeCounts();
    constexpr int kThreads = 6;
    constexpr int kPerThread = 20000;
    const std::vector<std::int32_t> codes{23, 24, 25, 32};
    std::atomic<int> running{kThreads};
    std::map<std::int32_t, std::int64_t> total;
    // Until it is joined, only this thread touches total, so the map needs no lock.
    std::thread taker([&] {
        while (running.load() > 0) {
            for (const auto& [code, count] : StatisticCounters::TakeCounts()) {
                total[code] += count;
            }
        }
    });
    std::vector<std::thread> counters;
    for (int t = 0; t < kThreads; ++t) {
        counters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread starts at another code and then goes round all four, so the threads
                // meet on the same counters. Each adds 20000 / 4 = 5000 to a code, and six threads
                // make 30000 per code.
                StatisticCounters::IncreaseCount(codes[(t + i) % codes.size()]);
            }
            // Comes after the thread's last increment, so the taker goes on taking snapshots while
            // anyone still counts.
            running.fetch_sub(1);
        });
    }
    for (std::thread& thread : counters) {
        thread.join();
    }
    taker.join();
    // The taker may see zero running threads and stop before it has fetched the last increments.
    // This final snapshot, taken after all joins, collects them; without it the sums could fall
    // short.
    for (const auto& [code, count] : StatisticCounters::TakeCounts()) {
        total[code] += count;
    }
    std::int64_t sum = 0;
    for (std::int32_t code : codes) {
        EXPECT_EQ(total[code], kThreads * kPerThread / static_cast<std::int64_t>(codes.size()))
            << code;
        sum += total[code];
    }
    // 6 * 20000 = 120000 over all codes: an increment lost between two snapshots makes the sum
    // smaller, one handed out twice makes it larger.
    EXPECT_EQ(sum, static_cast<std::int64_t>(kThreads) * kPerThread);
}

}  // namespace
}  // namespace taliq::logic
