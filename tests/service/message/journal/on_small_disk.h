#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/base/log/log.h"

namespace taliq::logic {

// What a child process saw, one "name value" a line.
using Report = std::map<std::string, long long>;
using Say = std::function<void(const std::string& name, long long value)>;

// Runs `body` in a child process with a tmpfs of `size` mounted at
// `dir`/disk in a mount namespace of its own, its log in `dir`/logs. None
// when no tmpfs can be mounted here.
inline std::optional<Report> OnSmallDisk(
    const std::filesystem::path& dir, const char* size,
    const std::function<void(const std::filesystem::path& disk, const Say& say)>& body) {
    const std::filesystem::path disk = dir / "disk";
    std::filesystem::create_directories(disk);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe";
        return Report{};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const Say say = [&](const std::string& name, long long value) {
            const std::string line = name + " " + std::to_string(value) + "\n";
            (void)!::write(pipe_ends[1], line.data(), line.size());
        };
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            say("no-namespace", errno);
            ::_exit(0);
        }
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            say("no-mount", errno);
            ::_exit(0);
        }
        base::InitializeLogging(dir / "logs", "", false);
        body(disk, say);
        base::ShutdownLogging();
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(pipe_ends[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << text;
    Report seen;
    std::istringstream in(text);
    std::string name;
    long long value;
    while (in >> name >> value) {
        seen[name] = value;
    }
    if (seen.count("no-namespace") || seen.count("no-mount")) {
        return std::nullopt;
    }
    return seen;
}

// Takes the disk's last free byte with a file of its own.
inline void FillDisk(const std::filesystem::path& disk) {
    std::ofstream filler(disk / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
    filler.close();
    // Byte by byte into the last block.
    std::ofstream tail(disk / "filler-tail", std::ios::binary);
    while (tail.put('f') && tail.flush()) {
    }
}

inline void FreeDisk(const std::filesystem::path& disk) {
    std::filesystem::remove(disk / "filler");
    std::filesystem::remove(disk / "filler-tail");
}

}  // namespace taliq::logic
