/*
 * Starts copies of /bin/sleep under names of its own and compares what ListProcesses,
 * ProcessExecutable and KillProcess say about them with what is known of the children. The first
 * test follows one child from its start through listing to its kill and reaping, and then asks
 * about the dead pid. The second starts one program with three environments and expects just the
 * child with this test's machine root in the list. Both wait after posix_spawn, because a child
 * shows its own name and environment only once it has executed the program.
 */
#include "platform/process_list/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine_root/machine_root.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace taliq::platform {
namespace {

TEST(ProcessListTest, AProcessIsListedByTheNameItWasStartedWithAndEnded) {
    test::TempDir dir("ktq-proc");
    // Longer than the kernel's 15-character name.
    const auto program = dir / "AVeryLongProgramName.exe";
    std::filesystem::copy_file("/bin/sleep", program);
    std::string path = program.string();
    // With infinity sleep does not end by itself, so the child stays until a signal ends it.
    std::string seconds = "infinity";
    // argv wants char* without const, hence data() on named strings that live until the spawn has
    // returned.
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

    // Until the child has run its program, /proc shows this test's name.
    bool listed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        for (const auto& process : ListProcesses()) {
            // The name has 24 characters; cut to 15 it would read AVeryLongProgra and not match.
            listed = listed || (process.pid == pid && process.name == "AVeryLongProgramName.exe");
        }
        if (!listed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Does not stop the test on failure, so the child is still killed and reaped below.
    EXPECT_TRUE(listed);
    std::error_code error;
    EXPECT_EQ(ProcessExecutable(pid, error), program);
    EXPECT_TRUE(KillProcess(pid, error)) << error.message();
    int status = 0;
    // Reaping must come before the checks on a gone process: a killed child that nobody has waited
    // for is a zombie whose pid still exists and still accepts signals.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // Gone: nothing to read, nothing to end.
    EXPECT_TRUE(ProcessExecutable(pid, error).empty());
    EXPECT_TRUE(error);
    EXPECT_FALSE(KillProcess(pid, error));
    EXPECT_EQ(error, std::make_error_code(std::errc::no_such_process));
}

// Each test has a machine of its own: a process started under another machine
// root, or under none (the default machine), is another machine's.
TEST(ProcessListTest, OnlyProcessesStartedUnderThisMachineRootAreListed) {
    test::TempDir dir("ktq-proc");
    const auto program = dir / "rivgate.exe";
    std::filesystem::copy_file("/bin/sleep", program);
    const std::string own_root = std::string(kMachineRootVariable) + "=" + MachineRoot().string();
    struct Case {
        std::string machine_root;  // the child's environment entry; empty: none
        bool listed;
    };
    const std::vector<Case> cases = {
        {own_root, true},
        {std::string(kMachineRootVariable) + "=" + (dir / "another-machine").string(), false},
        {"", false},
    };
    std::vector<pid_t> children;
    for (const Case& c : cases) {
        std::string path = program.string();
        std::string seconds = "infinity";
        char* argv[] = {path.data(), seconds.data(), nullptr};
        std::string variable = c.machine_root;
        std::string home = "HOME=/";
        // Either way the environment has one entry; the child without a machine root gets HOME=/
        // in its place.
        char* envp[] = {c.machine_root.empty() ? home.data() : variable.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp), 0);
        children.push_back(pid);
    }
    // Once each child runs its program, /proc shows its own environment.
    for (const pid_t pid : children) {
        std::error_code error;
        // Without this wait a child could be missing from the list merely because it is late, and
        // the two false cases would pass for the wrong reason.
        EXPECT_TRUE(test::WaitUntil([&] { return ProcessExecutable(pid, error) == program; }));
    }
    const auto processes = ListProcesses();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].machine_root);
        // The pid decides which child is meant, since all three run under the same name.
        const bool listed = std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& process) {
            return process.pid == children[i] && process.name == "rivgate.exe";
        });
        EXPECT_EQ(listed, cases[i].listed);
    }
    for (const pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
}  // namespace taliq::platform
