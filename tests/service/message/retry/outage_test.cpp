#include "service/message/retry/outage.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

namespace taliq::logic {
namespace {

using std::chrono::milliseconds;
using Start = Outage::Start;
using Ticket = Outage::Ticket;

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

    // Takes the try the way an owner's call does, keeping its ticket.
    Start Take() { return outage_.TryStart(ticket_); }

    boost::asio::io_context io_;
    Ticket ticket_;
    int offered_ = 0;
    // Whether an item waits on the server to take an offered try.
    bool waiting_ = true;
    Outage outage_{io_, milliseconds(5), milliseconds(20), [this] {
                       ++offered_;
                       return waiting_;
                   }};
};

TEST_F(OutageStateTest, WhileAwayOnlyTheOneTryAfterEachWaitStarts) {
    EXPECT_EQ(Take(), Start::kGo);
    outage_.Failed({});
    EXPECT_TRUE(outage_.away());
    EXPECT_EQ(Take(), Start::kWait);
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(Take(), Start::kProbe);
    EXPECT_EQ(Take(), Start::kWait) << "a second try in the same step";
    // The probe fails: the next wait, and again one try after it.
    outage_.Failed(ticket_);
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(Take(), Start::kProbe);
    // It gets through: the rest go at once, and the call is counted.
    EXPECT_TRUE(outage_.Through());
    EXPECT_EQ(outage_.through(), 1u);
    EXPECT_EQ(Take(), Start::kGo);
}

// However the probe ends, the outage is never left away with nothing
// pending: a probe that brought no word arms the next wait.
TEST_F(OutageStateTest, AProbeThatEndsWithoutWordArmsTheNextWait) {
    outage_.Failed({});
    ASSERT_TRUE(RunUntilOffered());
    ASSERT_EQ(Take(), Start::kProbe);
    outage_.Ended(ticket_);
    EXPECT_TRUE(outage_.away());
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(Take(), Start::kProbe);
    // Told twice (the probe also failed): one wait, not two.
    outage_.Failed(ticket_);
    outage_.Ended(ticket_);
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
}

// A try begun before the outage fails after its wait ended and before
// anything took the probe: the probe is offered again, so what waits now
// goes rather than nothing.
TEST_F(OutageStateTest, AFailureWhileTheProbeIsDueOffersItAgain) {
    outage_.Failed({});
    ASSERT_TRUE(RunUntilOffered());
    outage_.Failed({});
    EXPECT_FALSE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered(milliseconds(100)));
    EXPECT_EQ(Take(), Start::kProbe);
}

// A try begun before the outage fails while the probe is out: that arms no
// wait of its own, so no second try goes beside the probe; the probe's own
// end decides the next wait, however it ends.
TEST_F(OutageStateTest, ALateFailureWhileTheProbeIsOutArmsNothing) {
    for (const bool probe_fails : {true, false}) {
        SCOPED_TRACE(probe_fails ? "the probe fails" : "the probe ends without word");
        outage_.Failed({});
        ASSERT_TRUE(RunUntilOffered());
        ASSERT_EQ(Take(), Start::kProbe);
        outage_.Failed({});
        outage_.FailedUnreached({}, 0);
        EXPECT_FALSE(outage_.wait_pending());
        EXPECT_TRUE(outage_.probing());
        EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
        EXPECT_EQ(Take(), Start::kWait);
        if (probe_fails) {
            outage_.Failed(ticket_);
        } else {
            outage_.Ended(ticket_);
        }
        EXPECT_TRUE(outage_.wait_pending());
        ASSERT_TRUE(RunUntilOffered());
        EXPECT_EQ(Take(), Start::kProbe);
        EXPECT_TRUE(outage_.Through());
    }
}

// The server flaps: the try of outage 1 is out when a call begun before it
// gets through, and the next failure begins outage 2, whose try goes too.
// However outage 1's ticket then comes back, it is stale: no wait is armed
// beside outage 2's try, which alone decides the next step.
TEST_F(OutageStateTest, AStaleTicketsEndArmsNothingBesideTheNextOutagesTry) {
    using GiveBack = void (*)(Outage&, Ticket);
    const std::pair<const char*, GiveBack> ends[] = {
        {"failed", [](Outage& o, Ticket t) { o.Failed(t); }},
        {"failed unreached", [](Outage& o, Ticket t) { o.FailedUnreached(t, 0); }},
        {"ended without word (failed alone)", [](Outage& o, Ticket t) { o.Ended(t); }},
        {"never called", [](Outage& o, Ticket t) { o.Unused(t); }},
    };
    for (const auto& [name, give_back] : ends) {
        SCOPED_TRACE(name);
        outage_.Failed({});
        ASSERT_TRUE(RunUntilOffered());
        ASSERT_EQ(Take(), Start::kProbe);
        const Ticket first = ticket_;
        EXPECT_TRUE(outage_.Through()) << "a call begun before the outage got through";
        outage_.Failed({});
        ASSERT_TRUE(RunUntilOffered());
        ASSERT_EQ(Take(), Start::kProbe);
        give_back(outage_, first);
        EXPECT_TRUE(outage_.probing()) << "outage 2's try is still out";
        EXPECT_FALSE(outage_.wait_pending());
        EXPECT_FALSE(outage_.probe_due());
        EXPECT_FALSE(RunUntilOffered(milliseconds(100))) << "a try offered beside the one out";
        EXPECT_EQ(Take(), Start::kWait);
        // Outage 2's own ticket still decides.
        outage_.Failed(ticket_);
        EXPECT_TRUE(outage_.wait_pending());
        ASSERT_TRUE(RunUntilOffered());
        EXPECT_EQ(Take(), Start::kProbe);
        EXPECT_TRUE(outage_.Through());
    }
}

// A stale ticket that fails while nothing is away is a failure like any
// other: it begins the next outage.
TEST_F(OutageStateTest, AStaleTicketFailingAfterTheOutageEndedBeginsTheNext) {
    outage_.Failed({});
    ASSERT_TRUE(RunUntilOffered());
    ASSERT_EQ(Take(), Start::kProbe);
    EXPECT_TRUE(outage_.Back());
    outage_.Ended(ticket_);
    EXPECT_FALSE(outage_.away());
    EXPECT_FALSE(outage_.wait_pending());
    outage_.Failed(ticket_);
    EXPECT_TRUE(outage_.away());
    EXPECT_TRUE(outage_.wait_pending());
    EXPECT_EQ(Take(), Start::kWait);
}

// A try whose attempt ended before it called the server is due again at
// once and offered to the next that waits, in the same step; with nobody
// waiting, the next wait is armed.
TEST_F(OutageStateTest, AnUnusedTryGoesToTheNextThatWaitsInTheSameStep) {
    outage_.Failed({});
    ASSERT_TRUE(RunUntilOffered());
    ASSERT_EQ(Take(), Start::kProbe);
    const auto waits = outage_.waits_ended();
    outage_.Unused(ticket_);
    EXPECT_FALSE(outage_.probing());
    EXPECT_TRUE(outage_.probe_due());
    EXPECT_FALSE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered(milliseconds(100)));
    EXPECT_EQ(outage_.waits_ended(), waits) << "offered without another wait";
    ASSERT_EQ(Take(), Start::kProbe);
    waiting_ = false;
    const int before = offered_;
    outage_.Unused(ticket_);
    outage_.Unused(ticket_);  // given back once only
    io_.restart();
    io_.poll();
    EXPECT_EQ(offered_, before + 1);
    EXPECT_FALSE(outage_.probe_due());
    EXPECT_TRUE(outage_.wait_pending());
}

// A try kept for a waiter that could not start is offered again when the
// owner says one can; a try nobody keeps or none due offers nothing.
TEST_F(OutageStateTest, AKeptTryIsOfferedAgainWhenAWaiterCanStart) {
    outage_.OfferAgain();
    outage_.Failed({});
    outage_.OfferAgain();
    EXPECT_EQ(offered_, 0) << "nothing due";
    ASSERT_TRUE(RunUntilOffered());
    ASSERT_TRUE(outage_.probe_due());
    const int before = offered_;
    outage_.OfferAgain();
    EXPECT_EQ(offered_, before + 1);
    EXPECT_EQ(Take(), Start::kProbe);
    outage_.OfferAgain();
    EXPECT_EQ(offered_, before + 1) << "offered while the try is out";
}

// A try nobody takes is not kept due: with nothing waiting on the server the
// next wait is armed, and its end offers the try again.
TEST_F(OutageStateTest, ATryNobodyWaitsForIsNotKeptDue) {
    waiting_ = false;
    outage_.Failed({});
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_FALSE(outage_.probe_due());
    EXPECT_TRUE(outage_.wait_pending());
    EXPECT_EQ(Take(), Start::kWait);
    waiting_ = true;
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_TRUE(outage_.probe_due());
    // Kept for a waiter that cannot start yet; once it is gone, the owner
    // says so and the next wait offers it again.
    outage_.NoneWaiting();
    EXPECT_FALSE(outage_.probe_due());
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(Take(), Start::kProbe);
    // Nothing to say while the try is out.
    outage_.NoneWaiting();
    EXPECT_TRUE(outage_.probing());
    EXPECT_FALSE(outage_.wait_pending());
}

// Back ends the outage on other evidence without counting a call, and a new
// outage after it waits again.
TEST_F(OutageStateTest, BackEndsItWithoutCountingAndTheBackoffStartsAgain) {
    outage_.Failed({});
    ASSERT_TRUE(RunUntilOffered());
    Take();
    outage_.Failed(ticket_);
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_TRUE(outage_.Back());
    EXPECT_FALSE(outage_.Back());
    EXPECT_EQ(outage_.through(), 0u);
    EXPECT_EQ(Take(), Start::kGo);
    outage_.Failed({});
    EXPECT_EQ(Take(), Start::kWait);
    ASSERT_TRUE(RunUntilOffered());
    EXPECT_EQ(Take(), Start::kProbe);
}

TEST_F(OutageStateTest, AfterStopNothingIsOffered) {
    outage_.Failed({});
    outage_.Stop();
    EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
    outage_.Failed({});
    outage_.Resume();
    EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
}

// A stop that hands on what no journal keeps gives the tries itself, one at
// each of its rounds (Hurry): a stopped outage whose waits had grown offers
// its try at once; a failure then arms no wait of its own, the next round's
// try comes when it calls; a try out keeps deciding alone, so the server
// never has two at once. Stop, or Resume, ends it: the outage's own steps
// arm again.
TEST_F(OutageStateTest, HurriedItsTriesComeAtTheStopsRoundsAndNoStepOfItsOwn) {
    outage_.Hurry();
    EXPECT_EQ(Take(), Start::kGo);

    outage_.Failed({});
    EXPECT_FALSE(outage_.wait_pending());
    EXPECT_FALSE(RunUntilOffered(milliseconds(100)));
    for (int round = 0; round < 3; ++round) {
        outage_.Hurry();
        ASSERT_TRUE(RunUntilOffered());
        ASSERT_EQ(Take(), Start::kProbe);
        outage_.Failed(ticket_);
        EXPECT_FALSE(outage_.wait_pending());
        EXPECT_FALSE(outage_.probe_due());
    }

    // The try out decides: a round meanwhile makes nothing more due.
    outage_.Hurry();
    ASSERT_TRUE(RunUntilOffered());
    ASSERT_EQ(Take(), Start::kProbe);
    outage_.Hurry();
    EXPECT_FALSE(outage_.probe_due());
    EXPECT_EQ(Take(), Start::kWait);

    // The stop's end: the next failure arms the outage's own first step.
    outage_.Resume();
    outage_.Failed(ticket_);
    EXPECT_TRUE(outage_.wait_pending());
    ASSERT_TRUE(RunUntilOffered());
    ASSERT_EQ(Take(), Start::kProbe);
}

// The rounds of a stop come evenly, at most a step apart, the last in the
// wait's last half step; a wait shorter than that has none but the first
// try; a round the caller came late for is not made up twice.
TEST(StopRoundsTest, TheyReachTheLastHalfStepOfTheWaitAtMostAStepApart) {
    using Clock = StopRounds::Clock;
    struct Case {
        const char* name;
        milliseconds step;
        milliseconds wait;
        int rounds;
    };
    const Case cases[] = {
        {"the shipped step and wait", milliseconds(1000), milliseconds(5000), 5},
        {"a step that divides the wait", milliseconds(500), milliseconds(2125), 4},
        {"a short step", milliseconds(100), milliseconds(1000), 10},
        {"a wait shorter than a quarter step", milliseconds(1000), milliseconds(200), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start{};
        const Clock::time_point end = start + c.wait;
        StopRounds rounds(c.step, end, start);
        std::vector<Clock::time_point> due;
        for (auto now = start; now < end; now += milliseconds(1)) {
            if (rounds.Due(now)) {
                due.push_back(now);
            }
        }
        ASSERT_EQ(static_cast<int>(due.size()), c.rounds);
        Clock::time_point last = start;
        for (const auto at : due) {
            EXPECT_LE(at - last, c.step);
            last = at;
        }
        if (!due.empty()) {
            EXPECT_GE(due.back(), end - c.step / 2);
        }
    }
    // Polled late, past two rounds' times: one round, the next half a
    // spacing on.
    StopRounds late(milliseconds(1000), Clock::time_point{} + milliseconds(5000), Clock::time_point{});
    EXPECT_TRUE(late.Due(Clock::time_point{} + milliseconds(2000)));
    EXPECT_FALSE(late.Due(Clock::time_point{} + milliseconds(2100)));
    EXPECT_TRUE(late.Due(Clock::time_point{} + milliseconds(2475)));
}

}  // namespace
}  // namespace taliq::logic
