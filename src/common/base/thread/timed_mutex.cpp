#include "common/base/thread/timed_mutex.h"

#include <algorithm>
#include <thread>

namespace taliq::base {
namespace {

// The first pause between tries, and the longest: a holder that lets go is
// seen within a millisecond, and a long wait costs little CPU.
constexpr auto kFirstPause = std::chrono::microseconds(20);
constexpr auto kLongestPause = std::chrono::milliseconds(1);

}  // namespace

bool TimedMutex::try_lock_until(Clock::time_point deadline) {
    Clock::duration pause = kFirstPause;
    for (;;) {
        if (mutex_.try_lock()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
}

}  // namespace taliq::base
