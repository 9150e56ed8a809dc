#include "platform/process_list/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace taliq::platform {
namespace {

TEST(ProcessListTest, AProcessIsListedByTheNameItWasStartedWithAndEnded) {
    test::TempDir dir("ktq-proc");
    // Longer than the kernel's 15-character name.
    const auto program = dir / "AVeryLongProgramName.exe";
    std::filesystem::copy_file("/bin/sleep", program);
    std::string path = program.string();
    std::string seconds = "infinity";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

    // Until the child has run its program, /proc shows this test's name.
    bool listed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        for (const auto& process : ListProcesses()) {
            listed = listed || (process.pid == pid && process.name == "AVeryLongProgramName.exe");
        }
        if (!listed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(listed);
    std::error_code error;
    EXPECT_EQ(ProcessExecutable(pid, error), program);
    EXPECT_TRUE(KillProcess(pid, error)) << error.message();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // Gone: nothing to read, nothing to end.
    EXPECT_TRUE(ProcessExecutable(pid, error).empty());
    EXPECT_TRUE(error);
    EXPECT_FALSE(KillProcess(pid, error));
    EXPECT_EQ(error, std::make_error_code(std::errc::no_such_process));
}

}  // namespace
}  // namespace taliq::platform
