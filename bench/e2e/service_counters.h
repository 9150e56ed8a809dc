#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace taliq::bench {

// What the kernel counted for each thread of a running process, read from
// /proc/<pid>/task/*: context switches from status, time on a CPU from
// schedstat (nanoseconds; stat's clock ticks where schedstat is missing).
struct ThreadCounters {
    std::string name;  // as the thread named itself, cut to 15 bytes
    std::uint64_t cpu_ns = 0;
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
};
using ProcessCounters = std::map<pid_t, ThreadCounters>;

// Threads that end while this reads are left out.
ProcessCounters ReadProcessCounters(pid_t pid);

// The process's cost of `messages` messages between two readings: a thread
// that started in between counts from zero, one that ended is left out.
struct CostPerMessage {
    double voluntary_switches = 0;
    double involuntary_switches = 0;
    double cpu_us = 0;
    // CPU microseconds and voluntary switches per message by thread name
    // (threads of one name summed), the largest CPU first.
    struct Thread {
        std::string name;
        double cpu_us = 0;
        double voluntary_switches = 0;
    };
    std::vector<Thread> by_thread;

    double switches() const { return voluntary_switches + involuntary_switches; }
};
CostPerMessage CostBetween(const ProcessCounters& before, const ProcessCounters& after,
                           int messages);

// "13.7 context switches (vol 12.9 + invol 0.8), 231 us CPU: NetworkThread 98
// (vol 2.1), ..." with threads under 1 us per message left out.
std::string Describe(const CostPerMessage& cost);

// Time the CPUs in `cpus` spent busy and idle so far, from /proc/stat (clock
// ticks; idle counts waiting for I/O too).
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t idle = 0;
};
CpuTimes ReadCpuTimes(const cpu_set_t& cpus);

// The busy share of those CPUs between two readings, 0 when none passed.
double BusyShare(const CpuTimes& before, const CpuTimes& after);

}  // namespace taliq::bench
