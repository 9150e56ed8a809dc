/*
 * Turns the kernel's running totals under /proc into costs per message and a busy share. The
 * totals only mean something as differences, so a caller takes one reading before a run and one
 * after it, then hands the pair to CostBetween (threads of one process) or BusyShare (a set of
 * CPUs). Nothing is kept here between calls. What can't be read is left out or counts as zero
 * instead of raising an error, so a process that is gone gives an empty map.
 */
#include "service_counters.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace taliq::bench {
namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of zero.
bool ReadFile(const std::filesystem::path& path, std::string& text) {
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

// The leading newline ties the key to the start of a line; without it "voluntary_ctxt_switches"
// would also match inside "nonvoluntary_ctxt_switches". The 2 skips that newline and the colon,
// and strtoull skips the blank that follows. A missing key gives 0.
std::uint64_t StatusValue(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// Fills name and, from utime and stime, cpu_ns; false when unreadable.
bool ParseStat(const std::string& stat, ThreadCounters& counters) {
    // The name sits in parentheses and may hold both; the fields after the
    // last ')' start with the state (field 3). utime and stime are 14 and 15.
    const auto open = stat.find('(');
    // Searching from the end keeps a ')' inside the name: "42 (a) b) S" has open 3 and close 8, so
    // the name is the 4 characters "a) b".
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    counters.name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::strtoull(field.c_str(), nullptr, 10);
        } else if (number == 15) {
            stime = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks a second one tick is 10,000,000 ns, so utime 3 and stime 2 give 50 ms.
    counters.cpu_ns = (utime + stime) * (1000000000ULL / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100));
    return true;
}

}  // namespace

ProcessCounters ReadProcessCounters(pid_t pid) {
    namespace fs = std::filesystem;
    ProcessCounters counters;
    std::error_code error;
    // The error_code overloads end the loop when the directory vanishes, where the plain ones
    // would throw.
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end;
         !error && it != end; it.increment(error)) {
        const pid_t tid = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
        std::string stat;
        std::string status;
        ThreadCounters thread;
        // A thread can end between being listed and being read, so one failed read skips that
        // thread alone.
        if (tid <= 0 || !ReadFile(it->path() / "stat", stat) || !ReadFile(it->path() / "status", status) ||
            !ParseStat(stat, thread)) {
            continue;
        }
        thread.voluntary_switches = StatusValue(status, "voluntary_ctxt_switches");
        thread.involuntary_switches = StatusValue(status, "nonvoluntary_ctxt_switches");
        std::string schedstat;
        if (ReadFile(it->path() / "schedstat", schedstat) && !schedstat.empty()) {
            // strtoull stops at the first blank, so just the first number of schedstat replaces
            // the coarser tick figure from ParseStat.
            thread.cpu_ns = std::strtoull(schedstat.c_str(), nullptr, 10);
        }
        counters.emplace(tid, std::move(thread));
    }
    return counters;
}

CostPerMessage CostBetween(const ProcessCounters& before, const ProcessCounters& after,
                           int messages) {
    CostPerMessage cost;
    if (messages <= 0) {
        return cost;
    }
    std::map<std::string, CostPerMessage::Thread> by_name;
    for (const auto& [tid, now] : after) {
        ThreadCounters then;
        if (auto found = before.find(tid); found != before.end()) {
            then = found->second;
        }
        // For example, 462,000,000 ns over 2,000 messages is 231 us per message.
        const double cpu_us = static_cast<double>(now.cpu_ns - then.cpu_ns) / 1000.0 / messages;
        const double voluntary =
            static_cast<double>(now.voluntary_switches - then.voluntary_switches) / messages;
        cost.voluntary_switches += voluntary;
        cost.involuntary_switches +=
            static_cast<double>(now.involuntary_switches - then.involuntary_switches) / messages;
        cost.cpu_us += cpu_us;
        CostPerMessage::Thread& thread = by_name[now.name];
        thread.name = now.name;
        thread.cpu_us += cpu_us;
        thread.voluntary_switches += voluntary;
    }
    // The map key is const and can't be moved out, which is why each value carries its name too.
    for (auto& [name, thread] : by_name) {
        cost.by_thread.push_back(std::move(thread));
    }
    std::sort(cost.by_thread.begin(), cost.by_thread.end(),
              [](const auto& a, const auto& b) { return a.cpu_us > b.cpu_us; });
    return cost;
}

std::string Describe(const CostPerMessage& cost) {
    char head[160];
    std::snprintf(head, sizeof(head), "%.1f context switches (vol %.1f + invol %.1f), %.0f us CPU:",
                  cost.switches(), cost.voluntary_switches, cost.involuntary_switches, cost.cpu_us);
    std::string text = head;
    const char* separator = " ";
    for (const auto& thread : cost.by_thread) {
        // Such a thread still counts in the totals at the head, so the listed figures may add up
        // to less.
        if (thread.cpu_us < 1.0) {
            continue;
        }
        char part[80];
        std::snprintf(part, sizeof(part), "%s%s %.0f (vol %.1f)", separator, thread.name.c_str(),
                      thread.cpu_us, thread.voluntary_switches);
        text += part;
        // Changes only after a thread was printed, so skipped ones leave no stray comma.
        separator = ", ";
    }
    return text;
}

CpuTimes ReadCpuTimes(const cpu_set_t& cpus) {
    CpuTimes times;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        // "cpuN user nice system idle iowait irq softirq steal ..."; the
        // machine's total line ("cpu ") has no number and is skipped.
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        // Starts at zero so that columns a line doesn't have add nothing.
        std::uint64_t value[8] = {};
        fields >> cpu;
        for (auto& field : value) {
            fields >> field;
        }
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) {
            continue;
        }
        // Guest time further along the line isn't read, since the kernel already includes it in
        // user. Steal counts as busy: the CPU was not free for use then.
        times.busy += value[0] + value[1] + value[2] + value[5] + value[6] + value[7];
        times.idle += value[3] + value[4];
    }
    return times;
}

double BusyShare(const CpuTimes& before, const CpuTimes& after) {
    const double busy = static_cast<double>(after.busy - before.busy);
    const double idle = static_cast<double>(after.idle - before.idle);
    // 300 busy and 100 idle ticks give 0.75.
    return busy + idle > 0 ? busy / (busy + idle) : 0;
}

}  // namespace taliq::bench
