/*
 * Drives the synchronisation progress monitor through a real cgi session against a peer with
 * scripted answers. Two kinds of time are involved: the monitor's timers follow a fake clock that
 * moves only through Advance, while queries and answers travel in real time. Tests therefore wait
 * for an answer to be handled before they move the clock again. Calls to the monitor go through
 * OnLogic, which runs them on the logic thread and waits, so the test thread can then read what
 * the callbacks stored in the fixture.
 */
#include "plugin/monitor/sync_progress_monitor.h"

#include <gtest/gtest.h>

#include <future>

#include "common/protocol/cgi/pb/organization.pb.h"
#include "network/session_fixture.h"
#include "peers/taliq/cgi_service.h"
#include "support/wait.h"

namespace taliq {
namespace {

using namespace std::chrono_literals;
using peer::CgiAnswer;

// Builds a successful answer; total may be 0, which the monitor counts towards an error.
peer::CgiAnswer Counts(std::uint32_t total, std::uint32_t done) {
    organization::tq_CheckSyncResultListRsp data;
    data.set_total_sum(total);
    data.set_has_do_sum(done);
    return CgiAnswer::Data(data);
}

// The monitor lives on the logic thread, as it lives on the wizard's main
// thread: its timers (a fake clock) and the cgi answers run there.
class SyncProgressMonitorTest : public test::SessionFixture {
protected:
    // The base class goes first, because the network and logic threads used below come from it.
    void SetUp() override {
        SessionFixture::SetUp();
        network::NetworkSettings settings;
        settings.ca_file = ca_dir_ / "cacert.pem";
        // Writes the bundle and returns its checksum in one step, so the file and the checksum the
        // session expects belong together.
        settings.expected_ca_md5 = peer_.WriteCaBundle(settings.ca_file);
        settings.connect_to = peer_.ConnectTo();
        session_ = std::make_shared<network::CgiSession>(NetworkThread(), nullptr, settings);
        session_->SetVidAndSessionKey(peer_.cgi().account().vid, peer_.cgi().IssueSessionKey());
        clock_ = std::make_shared<ui::FakeTimerScheduler>();
        // The fake scheduler is installed before the monitor is created and started, so that its
        // timers run on the fake clock.
        OnLogic([this] {
            ui::SetTimerScheduler(clock_);
            monitor_ = std::make_shared<SyncOrganizationProgressMonitor>(session_);
            monitor_->SetProgressCallback(
                [this](std::uint32_t total, std::uint32_t shown) { shown_.push_back({total, shown}); });
            // An error comes with or without a package, and tests use this to tell a bad content
            // from a failed request.
            monitor_->SetErrorCallback([this](auto&, auto& package) {
                ++errors_;
                error_had_package_ = package != nullptr;
            });
            monitor_->SetFinishedCallback([this](auto&) { ++finished_; });
        });
    }

    void TearDown() override {
        // The monitor is stopped and released on the thread it lives on, while that thread still
        // runs. The scheduler is taken away after it, and only then does the base class tear down.
        OnLogic([this] {
            monitor_->Stop();
            monitor_.reset();
            ui::SetTimerScheduler(nullptr);
        });
        SessionFixture::TearDown();
    }

    // Runs f on the logic thread, blocks until it is done and hands back its result. It must not
    // be called from the logic thread itself, which would then wait for its own queue.
    template <typename F>
    auto OnLogic(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        // A packaged_task cannot be copied, so the posted function refers to it instead of holding
        // it.
        LogicThread()->Post([&task] { task(); });
        return result.get();
    }

    void Advance(std::chrono::milliseconds by) {
        OnLogic([&] { clock_->Advance(by); });
    }

    // Waits until no query is outstanding, moves the clock to the next query
    // (armed one period after the last answer) and waits until the monitor
    // handled its answer.
    void NextAnswer() {
        WaitUntilIdle();
        // The count is taken before the clock moves, so the new query cannot be missed however
        // quickly it arrives.
        const std::size_t before = Queries();
        Advance(1000ms);
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (Queries() == before) {
            // A failed ASSERT leaves only this helper, not the calling test. A caller that loops
            // until something happens must check HasFatalFailure itself.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no query";
            std::this_thread::sleep_for(2ms);
        }
        // The peer records a query before the monitor has handled the answer, so seeing the record
        // is not enough.
        WaitUntilIdle();
    }

    void WaitUntilIdle() {
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (OnLogic([this] { return monitor_->in_flight(); })) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer";
            std::this_thread::sleep_for(2ms);
        }
    }

    // Counts the queries that reached the peer, not those the monitor meant to send.
    std::size_t Queries() { return peer_.cgi().RecordsFor("tq_check_sync_result").size(); }

    peer::CgiPeer peer_;
    std::shared_ptr<network::CgiSession> session_;
    std::shared_ptr<ui::FakeTimerScheduler> clock_;
    std::shared_ptr<SyncOrganizationProgressMonitor> monitor_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shown_;
    int errors_ = 0;
    bool error_had_package_ = false;
    int finished_ = 0;
};

// The server reports 0 of 1000 done throughout, so the shown count may climb to 0 + 199 and must
// stay there. In 30 steps of 200 ms further queries fall due, and their unchanged answers must not
// lift the limit.
TEST_F(SyncProgressMonitorTest, TheShownCountRunsAheadByAtMost199) {
    peer_.cgi().ScriptAlways("tq_check_sync_result", Counts(1000, 0));
    OnLogic([this] { monitor_->Start(); });
    NextAnswer();
    shown_.clear();
    for (int i = 0; i < 30; ++i) {
        Advance(200ms);
    }
    // The callback comes on each 200 ms step, also once the count has reached its limit and no
    // longer changes.
    ASSERT_EQ(shown_.size(), 30u);
    std::uint32_t previous = 0;
    for (const auto& [total, shown] : shown_) {
        EXPECT_EQ(total, 1000u);
        // The values are unsigned, so this also catches a count that goes backwards: 100 - 120
        // wraps to 4294967276, far above 80.
        EXPECT_LE(shown - previous, 80u);
        EXPECT_LE(shown, 199u);
        previous = shown;
    }
}

TEST_F(SyncProgressMonitorTest, NearlyDoneStopsOneShortUntilTheServerSaysDone) {
    peer_.cgi().ScriptAlways("tq_check_sync_result", Counts(1000, 990));
    OnLogic([this] { monitor_->Start(); });
    NextAnswer();
    for (int i = 0; i < 20; ++i) {
        Advance(200ms);
    }
    // 990 + 199 would pass the total, so the count is held at 1000 - 1 = 999. Showing 1000 is left
    // to the answer that says so.
    EXPECT_EQ(OnLogic([this] { return monitor_->shown(); }), 999u);
    EXPECT_EQ(finished_, 0);

    peer_.cgi().ScriptAlways("tq_check_sync_result", Counts(1000, 1000));
    // A query already out may be answered either way.
    WaitUntilIdle();
    // The fatal failure check ends the loop when a wait inside NextAnswer runs out; otherwise it
    // would go on without end.
    while (finished_ == 0 && !HasFatalFailure()) {
        NextAnswer();
    }
    EXPECT_EQ(finished_, 1);
    // Polling and the progress timer both ended.
    shown_.clear();
    const std::size_t queries = Queries();
    // Five seconds leave room for several queries and many progress steps, so silence here means
    // that both timers are gone.
    Advance(5000ms);
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(Queries(), queries);
}

TEST_F(SyncProgressMonitorTest, TheTwentyFirstZeroTotalIsAnError) {
    peer_.cgi().ScriptAlways("tq_check_sync_result", Counts(0, 0));
    OnLogic([this] { monitor_->Start(); });
    // Twenty answers with a total of 0 are tolerated while polling goes on; the next one is the
    // error.
    for (int i = 0; i < 20; ++i) {
        NextAnswer();
    }
    EXPECT_EQ(errors_, 0);
    EXPECT_TRUE(OnLogic([this] { return monitor_->running(); }));
    NextAnswer();
    EXPECT_EQ(errors_, 1);
    // The request itself succeeded and only its content was refused, so the callback receives the
    // package.
    EXPECT_TRUE(error_had_package_);
    EXPECT_FALSE(OnLogic([this] { return monitor_->running(); }));
    Advance(5000ms);
    EXPECT_EQ(Queries(), 21u);
}

TEST_F(SyncProgressMonitorTest, OneQueryAtATimeAndTheNextOneSecondAfterTheAnswer) {
    // Hold keeps the answer back, so the first query stays outstanding for the rest of the test.
    peer_.cgi().Script("tq_check_sync_result", CgiAnswer::Hold());
    OnLogic([this] { monitor_->Start(); });
    Advance(1000ms);
    // The timer fires on the fake clock, but the query needs real time to reach the peer.
    ASSERT_TRUE(peer_.cgi().WaitForRecords(1, 10s));
    // Ten further periods pass. A timer that ran regardless of the answer would have sent more
    // queries by now.
    Advance(10000ms);
    EXPECT_EQ(Queries(), 1u);
    EXPECT_TRUE(OnLogic([this] { return monitor_->in_flight(); }));
}

// A failed request is an error at once, unlike a total of 0, which is tolerated twenty times. No
// package was received, so the callback gets a null one.
TEST_F(SyncProgressMonitorTest, AFailedAnswerEndsPollingWithAnError) {
    peer_.cgi().Script("tq_check_sync_result", CgiAnswer::Status(500));
    OnLogic([this] { monitor_->Start(); });
    NextAnswer();
    EXPECT_EQ(errors_, 1);
    EXPECT_FALSE(error_had_package_);
    Advance(5000ms);
    EXPECT_EQ(Queries(), 1u);
}

TEST_F(SyncProgressMonitorTest, StartAgainBeginsFromZero) {
    peer_.cgi().ScriptAlways("tq_check_sync_result", Counts(0, 0));
    OnLogic([this] { monitor_->Start(); });
    for (int i = 0; i < 15; ++i) {
        NextAnswer();
    }
    // Starts again without a Stop in between. If the 15 zero totals from before still counted, the
    // sixth answer after this would be the twenty-first and raise an error; with a new count, 20
    // more are allowed.
    OnLogic([this] { monitor_->Start(); });
    for (int i = 0; i < 20; ++i) {
        NextAnswer();
    }
    EXPECT_EQ(errors_, 0);
}

}  // namespace
}  // namespace taliq
