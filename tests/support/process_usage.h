#pragma once

// What a process holds, read from /proc/<pid>: its descriptors (among them
// sockets and eventfds), its threads, and its resident memory. Threads the
// in-process test peers name as theirs ("brel-...", "cdn-peer...") are counted
// apart, so that a test can look at the client's alone.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace taliq::test {

struct ProcessUsage {
    int descriptors = 0;
    int sockets = 0;
    int eventfds = 0;
    int threads = 0;
    int peer_threads = 0;
    std::int64_t rss_kib = 0;

    int own_threads() const { return threads - peer_threads; }
};

inline std::ostream& operator<<(std::ostream& out, const ProcessUsage& usage) {
    return out << usage.descriptors << " descriptors (" << usage.sockets << " sockets, "
               << usage.eventfds << " eventfds), " << usage.own_threads() << " threads (and "
               << usage.peer_threads << " of the peers), " << usage.rss_kib << " KiB resident";
}

inline std::vector<std::string> ProcFolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

// `pid` "self" or a number. A descriptor or thread that goes while it is read
// is not counted.
inline ProcessUsage ReadProcessUsage(const std::string& pid = "self") {
    const std::string root = "/proc/" + pid;
    ProcessUsage usage;
    for (const std::string& fd : ProcFolderEntries(root + "/fd")) {
        char target[128];
        ssize_t length = ::readlink((root + "/fd/" + fd).c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            continue;
        }
        std::string text(target, static_cast<std::size_t>(length));
        ++usage.descriptors;
        usage.sockets += text.rfind("socket:", 0) == 0;
        usage.eventfds += text == "anon_inode:[eventfd]";
    }
    for (const std::string& task : ProcFolderEntries(root + "/task")) {
        std::ifstream comm(root + "/task/" + task + "/comm");
        std::string name;
        if (!std::getline(comm, name)) {
            continue;
        }
        ++usage.threads;
        usage.peer_threads += name.rfind("brel-", 0) == 0 || name.rfind("cdn-peer", 0) == 0;
    }
    std::ifstream status(root + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            usage.rss_kib = std::stoll(line.substr(6));
        }
    }
    return usage;
}

}  // namespace taliq::test
