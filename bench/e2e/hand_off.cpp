/*
 * Times a task bounced between two event-loop threads. MeasureHandOffs starts both and posts the
 * first Hit; each Hit then posts the next to the other thread, until a countdown fulfils the
 * promise the caller waits on. The totals are divided by the number of hand-offs.
 */
#include "hand_off.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "common/base/thread/asio_thread.h"
#include "peers/taliq/thread_cpu.h"

namespace taliq::bench {
namespace {

// Each side adds up its own thread's CPU time while it holds the ball.
struct Side {
    std::shared_ptr<base::AsioThread> thread;
    double cpu_at_first = -1;
    double cpu_at_last = 0;
};

struct Rally {
    Side a{std::make_shared<base::AsioThread>("HandOffA")};
    Side b{std::make_shared<base::AsioThread>("HandOffB")};
    // Needs no lock: once the rally starts, only the thread running the current Hit touches it.
    int left = 0;
    std::promise<void> done;

    void Hit(Side& self, Side& other) {
        const double now = peer::CurrentThreadCpuSeconds() * 1e6;
        if (self.cpu_at_first < 0) {
            self.cpu_at_first = now;
        }
        self.cpu_at_last = now;
        // With one round trip, left starts at 2: A, B and A run, leaving 1, 0 and -1, so three
        // hits make two hand-offs.
        if (--left < 0) {
            done.set_value();
            return;
        }
        other.thread->Post([this, &other, &self] { Hit(other, self); });
    }
};

}  // namespace

HandOffCost MeasureHandOffs(int round_trips) {
    auto rally = std::make_unique<Rally>();
    rally->a.thread->Run();
    rally->b.thread->Run();
    rally->left = 2 * round_trips;
    auto done = rally->done.get_future();
    const auto start = std::chrono::steady_clock::now();
    Rally* raw = rally.get();
    raw->a.thread->Post([raw] { raw->Hit(raw->a, raw->b); });
    const bool finished = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Joined even after a timeout, because queued tasks hold raw pointers into the rally.
    for (Side* side : {&rally->a, &rally->b}) {
        side->thread->Stop();
        side->thread->Join();
    }
    if (!finished) {
        throw std::runtime_error("the hand-off rally stalled");
    }
    const int hand_offs = 2 * round_trips;
    HandOffCost cost;
    cost.wall_us = seconds * 1e6 / hand_offs;
    cost.cpu_us = ((rally->a.cpu_at_last - rally->a.cpu_at_first) +
                   (rally->b.cpu_at_last - rally->b.cpu_at_first)) / hand_offs;
    return cost;
}

}  // namespace taliq::bench
