// The README's first command as CI can run it: scripts/demo, which
// scripts/run calls once it has set up and built, on this build tree. The
// programs are installed into a temporary root with cmake --install and the
// demonstration runs the bridge and then the set-up wizard from there, so a
// demonstration that fails fails the suite.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace taliq::e2e {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;
    std::vector<std::string> lines;
};

// Runs `arguments` with both output streams read line by line, each line
// passed on to this test's output as it comes (ctest shows how far a run got
// even when it ends the test at its time-out).
ProgramRun RunShowingOutput(const std::vector<std::string>& arguments) {
    ProgramRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << arguments[0];
        return run;
    }
    std::string pending;
    auto take = [&](const char* data, std::size_t size) {
        pending.append(data, size);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            run.lines.push_back(pending.substr(0, end));
            std::cout << run.lines.back() << std::endl;
            pending.erase(0, end + 1);
        }
    };
    // Until the output ends, or the program ended and nothing more is
    // waiting: a process it left behind may still hold the pipe.
    bool ended = false;
    int status = 0;
    for (;;) {
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, 200);
        if (ready > 0) {
            char buffer[4096];
            const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
            if (got > 0) {
                take(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0 || errno != EINTR) {
                break;
            }
        } else if (ready == 0 && ended) {
            break;
        } else if (ready == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
        }
    }
    ::close(fds[0]);
    if (!pending.empty()) {
        take("\n", 1);
    }
    if (!ended) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(DemoE2eTest, TheDemonstrationPassesFromTheInstalledProgramsWizardIncluded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the demonstration's wizard installs the service, which only root may do";
    }
    // GTK's libraries are built without frame pointers: under a sanitizer
    // build, the demonstration (which takes the wizard's pictures) needs the
    // slow unwinder to tell their caches from leaks, as the wizard does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = asan ? asan : "";
    if (asan_options.find("fast_unwind_on_malloc") == std::string::npos) {
        ::setenv("ASAN_OPTIONS", (asan_options + ":fast_unwind_on_malloc=0").c_str(), 1);
    }
    test::TempDir work("ktq-demo");
    const ProgramRun run = RunShowingOutput(
        {"bash", std::string(TALIQ_SOURCE_DIR) + "/scripts/demo", TALIQ_BUILD_DIR, work.path().string()});

    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "Every line ok.");
    for (const std::string& line : run.lines) {
        EXPECT_NE(line.rfind("  FAIL  ", 0), 0u) << line;
    }
    // The wizard's part ran: a picture of each of its pages.
    for (const char* page : {"wizard_registration", "wizard_syncing", "wizard_finished", "wizard_error"}) {
        SCOPED_TRACE(page);
        const fs::path file = work.path() / "screenshots" / (std::string(page) + ".png");
        std::error_code error;
        ASSERT_TRUE(fs::is_regular_file(file, error));
        EXPECT_EQ(test::ReadFile(file).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    }
}

}  // namespace
}  // namespace taliq::e2e
