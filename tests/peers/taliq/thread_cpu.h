#pragma once

// CPU time (user and system) of threads, for the benchmarks' CPU-per-MiB
// figures: a peer counts its own threads so that a benchmark can tell its
// client's share of the process from the peer's.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

namespace taliq::peer {

inline double ClockSeconds(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A running (or ended but not yet joined) thread; 0 when it cannot be read.
inline double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    return ::pthread_getcpuclockid(thread, &clock) == 0 ? ClockSeconds(clock) : 0;
}

inline double CurrentThreadCpuSeconds() {
    return ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Every thread of the process, those ended included.
inline double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace taliq::peer
