/*
 * Reads the time through an atomic function pointer that starts at the steady clock, so the source
 * can be swapped while other threads read it; a null source brings the steady clock back.
 */
#include "cdn/comm/tickcount.h"

#include <atomic>
#include <chrono>

namespace {

int64_t steadyMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<CdnClockSource> gClockSource{&steadyMilliseconds};

}  // namespace

int64_t nowMilliseconds() {
    return gClockSource.load(std::memory_order_acquire)();
}

uint64_t getTickCount64() {
    return static_cast<uint64_t>(nowMilliseconds());
}

void setCdnClockSource(CdnClockSource source) {
    gClockSource.store(source ? source : &steadyMilliseconds, std::memory_order_release);
}
