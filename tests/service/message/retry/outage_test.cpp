#include "service/message/retry/outage.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace taliq::logic {
namespace {

using std::chrono::milliseconds;
using Start = Outage::Start;

// An outage on a loop the test runs itself: a wait ends only when the test
// runs the loop past it.
class OutageStateTest : public ::testing::Test {
protected:
    // Runs the loop until a probe was offered (or `limit` passed).
    bool RunUntilOffered(milliseconds limit = milliseconds(2000)) {
        const auto before = offered_;
        io_.restart();
        const auto end = std::chrono::steady_clock::now() + limit;
        while (offered_ == before && std::chrono::steady_clock::now() < end) {
            io_.run_one_for(milliseconds(10));
        }
        return offered_ != before;
    }

    boost::asio::io_context io_;
    int offered_ = 0;
    // Whether an item waits on the server to take an offered try.
    bool waiting_ = true;
    Outage outage_{io_, milliseconds(5), milliseconds(20), [this] {
                       ++offered_;
                       return waiting_;
                   }};
};

TEST_F(OutageStateTest, WhileAwayOnlyTheOneTryAfterEachWaitStarts) {
    EXPECT_EQ(outage_.TryStart(), Start::kGo);
    outage_.Failed(false);
    EXPECT_TRUE(outage_.away());
    EXPECT_EQ(outage_.TryStart(), Start::kWait);
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(outage_.TryStart(), Start::kProbe);
    EXPECT_EQ(outage_.TryStart(), Start::kWait) << "a second try in the same step";
    // The probe fails: the next wait, and again one try after it.
    outage_.Failed(true);
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(outage_.TryStart(), Start::kProbe);
    // It gets through: the rest go at once, and the call is counted.
    EXPECT_TRUE(outage_.Through());
    EXPECT_EQ(outage_.through(), 1u);
    EXPECT_EQ(outage_.TryStart(), Start::kGo);
}

// However the probe ends, the outage is never left away with nothing
// pending: a probe that brought no word arms the next wait.
TEST_F(OutageStateTest, AProbeThatEndsWithoutWordArmsTheNextWait) {
    outage_.Failed(false);
    ASSERT_TRUE(RunUntilOffered());
    ASSERT_EQ(outage_.TryStart(), Start::kProbe);
    outage_.ProbeEnded();
    EXPECT_TRUE(outage_.away());
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(outage_.TryStart(), Start::kProbe);
    // Told twice (the probe also failed): one wait, not two.
    outage_.Failed(true);
    outage_.ProbeEnded();
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
}

// A try begun before the outage fails after its wait ended and before
// anything took the probe: the probe is offered again, so what waits now
// goes rather than nothing.
TEST_F(OutageStateTest, AFailureWhileTheProbeIsDueOffersItAgain) {
    outage_.Failed(false);
    ASSERT_TRUE(RunUntilOffered());
    outage_.Failed(false);
    EXPECT_FALSE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered(milliseconds(100)));
    EXPECT_EQ(outage_.TryStart(), Start::kProbe);
}

// A try begun before the outage fails while the probe is out: that arms no
// wait of its own, so no second try goes beside the probe; the probe's own
// end decides the next wait, however it ends.
TEST_F(OutageStateTest, ALateFailureWhileTheProbeIsOutArmsNothing) {
    for (const bool probe_fails : {true, false}) {
        SCOPED_TRACE(probe_fails ? "the probe fails" : "the probe ends without word");
        outage_.Failed(false);
        ASSERT_TRUE(RunUntilOffered());
        ASSERT_EQ(outage_.TryStart(), Start::kProbe);
        outage_.Failed(false);
        outage_.FailedUnreached(false, 0);
        EXPECT_FALSE(outage_.wait_pending());
        EXPECT_TRUE(outage_.probing());
        EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
        EXPECT_EQ(outage_.TryStart(), Start::kWait);
        if (probe_fails) {
            outage_.Failed(true);
        } else {
            outage_.ProbeEnded();
        }
        EXPECT_TRUE(outage_.wait_pending());
        ASSERT_TRUE(RunUntilOffered());
        EXPECT_EQ(outage_.TryStart(), Start::kProbe);
        EXPECT_TRUE(outage_.Through());
    }
}

// A try nobody takes is not kept due: with nothing waiting on the server the
// next wait is armed, and its end offers the try again.
TEST_F(OutageStateTest, ATryNobodyWaitsForIsNotKeptDue) {
    waiting_ = false;
    outage_.Failed(false);
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_FALSE(outage_.probe_due());
    EXPECT_TRUE(outage_.wait_pending());
    EXPECT_EQ(outage_.TryStart(), Start::kWait);
    waiting_ = true;
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_TRUE(outage_.probe_due());
    // Kept for a waiter that cannot start yet; once it is gone, the owner
    // says so and the next wait offers it again.
    outage_.NoneWaiting();
    EXPECT_FALSE(outage_.probe_due());
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(outage_.TryStart(), Start::kProbe);
    // Nothing to say while the try is out.
    outage_.NoneWaiting();
    EXPECT_TRUE(outage_.probing());
    EXPECT_FALSE(outage_.wait_pending());
}

// Back ends the outage on other evidence without counting a call, and a new
// outage after it waits again.
TEST_F(OutageStateTest, BackEndsItWithoutCountingAndTheBackoffStartsAgain) {
    outage_.Failed(false);
    ASSERT_TRUE(RunUntilOffered());
    outage_.TryStart();
    outage_.Failed(true);
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_TRUE(outage_.Back());
    EXPECT_FALSE(outage_.Back());
    EXPECT_EQ(outage_.through(), 0u);
    EXPECT_EQ(outage_.TryStart(), Start::kGo);
    outage_.Failed(false);
    EXPECT_EQ(outage_.TryStart(), Start::kWait);
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(outage_.TryStart(), Start::kProbe);
}

TEST_F(OutageStateTest, AfterStopNothingIsOffered) {
    outage_.Failed(false);
    outage_.Stop();
    EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
    outage_.Failed(false);
    outage_.Resume();
    EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
}

}  // namespace
}  // namespace taliq::logic
