#include "service_counters.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace taliq::bench {
namespace {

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

std::uint64_t StatusValue(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// Fills name and, from utime and stime, cpu_ns; false when unreadable.
bool ParseStat(const std::string& stat, ThreadCounters& counters) {
    // The name sits in parentheses and may hold both; the fields after the
    // last ')' start with the state (field 3). utime and stime are 14 and 15.
    const auto open = stat.find('(');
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
    counters.cpu_ns = (utime + stime) * (1000000000ULL / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100));
    return true;
}

}  // namespace

ProcessCounters ReadProcessCounters(pid_t pid) {
    namespace fs = std::filesystem;
    ProcessCounters counters;
    std::error_code error;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end;
         !error && it != end; it.increment(error)) {
        const pid_t tid = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
        std::string stat;
        std::string status;
        ThreadCounters thread;
        if (tid <= 0 || !ReadFile(it->path() / "stat", stat) || !ReadFile(it->path() / "status", status) ||
            !ParseStat(stat, thread)) {
            continue;
        }
        thread.voluntary_switches = StatusValue(status, "voluntary_ctxt_switches");
        thread.involuntary_switches = StatusValue(status, "nonvoluntary_ctxt_switches");
        std::string schedstat;
        if (ReadFile(it->path() / "schedstat", schedstat) && !schedstat.empty()) {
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
    std::map<std::string, double> by_name;
    for (const auto& [tid, now] : after) {
        ThreadCounters then;
        if (auto found = before.find(tid); found != before.end()) {
            then = found->second;
        }
        const double cpu_us = static_cast<double>(now.cpu_ns - then.cpu_ns) / 1000.0 / messages;
        cost.voluntary_switches +=
            static_cast<double>(now.voluntary_switches - then.voluntary_switches) / messages;
        cost.involuntary_switches +=
            static_cast<double>(now.involuntary_switches - then.involuntary_switches) / messages;
        cost.cpu_us += cpu_us;
        by_name[now.name] += cpu_us;
    }
    cost.cpu_us_by_thread.assign(by_name.begin(), by_name.end());
    std::sort(cost.cpu_us_by_thread.begin(), cost.cpu_us_by_thread.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return cost;
}

std::string Describe(const CostPerMessage& cost) {
    char head[160];
    std::snprintf(head, sizeof(head), "%.1f context switches (vol %.1f + invol %.1f), %.0f us CPU:",
                  cost.switches(), cost.voluntary_switches, cost.involuntary_switches, cost.cpu_us);
    std::string text = head;
    const char* separator = " ";
    for (const auto& [name, cpu_us] : cost.cpu_us_by_thread) {
        if (cpu_us < 1.0) {
            continue;
        }
        char part[64];
        std::snprintf(part, sizeof(part), "%s%s %.0f", separator, name.c_str(), cpu_us);
        text += part;
        separator = ", ";
    }
    return text;
}

}  // namespace taliq::bench
