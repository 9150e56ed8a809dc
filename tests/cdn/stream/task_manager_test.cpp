/*
 * Checks how CDN address records and sort rules are filed and looked up. The first test goes
 * through the TaskManager singleton, which hands the work to its queue thread, and uses a gate and
 * a manual clock to fix order and time; the others call CDNHostService or the key function
 * directly. The network query, clock and log capture are process-wide, so the fixture resets them
 * after each test.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "cdn/comm/message_queue.h"
#include "cdn/stream/task_manager.h"
#include "platform/threads/threads.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;
using cdntest::ManualClock;
using namespace pbc::cdn;

CdnInfo record(int seq, const std::string& front) {
    CdnInfo info;
    info.seq = seq;
    info.frontip1 = front;
    info.authkey.write("k", 1);
    return info;
}

IPRule rule(int sortkey, int seq) {
    IPRule r;
    r.sortkey = sortkey;
    r.seq = seq;
    return r;
}

// Runs `call` on the manager's queue thread and waits for it; everything posted
// before it has been filed by then.
template <typename F>
void onManagerThread(F call) {
    // The lambda captures by reference, which holds because the wait below keeps this frame alive
    // until the call has run.
    std::promise<void> done;
    MessageQueue::PostCall(TaskManager::Instance()->handler(), [&] {
        call();
        done.set_value();
    });
    done.get_future().wait();
}

class TaskManagerTest : public CdnLogTest {
protected:
    void TearDown() override {
        // Left in place, a no-network query would change the key under which later tests look for
        // their records.
        setCdnNetworkQuery(nullptr);
        CdnLogTest::TearDown();
    }
};

TEST_F(TaskManagerTest, FilingRunsOnTheManagerThreadInPostingOrder) {
    ManualClock::install(7000);
    TaskManager* manager = TaskManager::Instance();
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Blocks the queue thread, so both installs wait behind it and the zero count below does not
    // depend on timing.
    MessageQueue::PostCall(manager->handler(), [gate] { gate.wait(); });

    manager->SetCdnInfo({rule(2, 1), rule(1, 2), rule(2, 3), rule(1, 4)},
                        {record(1, "first"), record(1, "later"), record(2, "two")});
    ManualClock::advance(500);
    manager->SetCdnInfo({rule(5, 9)}, {record(9, "second install")});
    // The caller only posted: nothing is filed yet.
    EXPECT_EQ(log().count("cdnsvr maybe changed. check connect."), 0u);

    release.set_value();
    int64_t managerThread = 0;
    // Queued behind both installs, so its return proves they were filed. With the gate still
    // closed it would wait forever.
    onManagerThread([&] { managerThread = taliq::platform::CurrentThreadId(); });
    auto lines = log().matching("cdnsvr maybe changed. check connect.");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.tid, managerThread);
        EXPECT_EQ(line.level, kLevelWarn);
    }
    CDNHostService& host = manager->hostService();
    auto filed = host.infosForNetwork("other");
    // One entry, not four: the second install replaced the three records of the first.
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].frontip1, "second install");
    EXPECT_EQ(host.filingTime("other"), 7500u);
}

TEST_F(TaskManagerTest, RulesAreSortedStablyAndEqualSeqKeepsTheLater) {
    CDNHostService host;
    host.SetCdnInfo({rule(2, 1), rule(1, 2), rule(2, 3), rule(1, 4)},
                    {record(1, "first"), record(1, "later"), record(2, "two")});
    std::vector<int> seqs;
    for (const IPRule& r : host.rules())
        seqs.push_back(r.seq);
    // Seqs 1, 2, 3, 4 have sort keys 2, 1, 2, 1, so key 1 gives 2 and 4, then key 2 gives 1 and 3,
    // each pair in its given order.
    EXPECT_EQ(seqs, (std::vector<int>{2, 4, 1, 3}));
    auto bySeq = host.infosBySeq();
    ASSERT_EQ(bySeq.size(), 2u);
    EXPECT_EQ(bySeq[1].frontip1, "later");
    // The list by network keeps both records of seq 1.
    EXPECT_EQ(host.infosForNetwork("other").size(), 3u);
}

TEST_F(TaskManagerTest, NetworkKeys) {
    struct Case {
        CdnNetworkInfo network;
        const char* key;
    };
    const Case cases[] = {
        {{-1, "ssid", "isp"}, ""},          {{1, "office", ""}, "office"},
        {{1, "", ""}, "no_ssid_wifi"},      {{2, "", "46001"}, "46001"},
        {{2, "", ""}, "no_ispCode_mobile"}, {{3, "x", "y"}, "other"},
        {{0, "", ""}, "defalut"},           {{7, "", ""}, "defalut"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cdnNetworkKey(c.network), c.key);
}

TEST_F(TaskManagerTest, WithoutANetworkNothingIsFiledByNetwork) {
    setCdnNetworkQuery([] { return CdnNetworkInfo{-1, "", ""}; });
    CDNHostService host;
    host.SetCdnInfo({rule(1, 1)}, {record(1, "a")});
    // Filing by seq does not depend on the network; netid -1 gives an empty key, and under that
    // nothing is stored.
    EXPECT_EQ(host.infosBySeq().size(), 1u);
    EXPECT_TRUE(host.infosForNetwork("").empty());
    EXPECT_EQ(host.filingTime(""), 0u);
    EXPECT_EQ(log().count("current netinfo null, netid:-1, info:"), 1u);
}

}  // namespace
