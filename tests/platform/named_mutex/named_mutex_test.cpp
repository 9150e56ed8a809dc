/*
 * Checks a named mutex that excludes both threads and processes, backed by a lock file in the
 * machine root's run folder. Each state is seen from three sides: the calling thread, a second
 * thread through TryFromAnotherThread, and a second process through the probe program, which tries
 * the lock once and prints the outcome. Ownership goes with the thread and the name, not with the
 * NamedMutex object.
 */
#include "platform/named_mutex/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "common/base/system/test_child_process.h"
#include "support/temp_dir.h"

namespace taliq::platform {
namespace {

constexpr const char* kMutexName = "Global\\Corvane.KeltoTaliqPlugin.Config_Config.cfg";

// The result keeps the newline that puts() adds, so the tests compare with "locked\n" and
// "busy\n".
std::string ProbeFromAnotherProcess(const std::string& name) {
    return test::RunChild({NAMED_MUTEX_PROBE, name}).output;
}

bool TryFromAnotherThread(const std::string& name) {
    bool got = false;
    std::thread other([&] {
        // The thread makes its own object, so exclusion must come from the name and not from a
        // shared instance.
        NamedMutex mutex(name);
        got = mutex.TryLock();
        if (got) {
            mutex.Unlock();
        }
    });
    other.join();
    return got;
}

TEST(NamedMutex, NamesMapToDistinctSafeFileNames) {
    struct Case {
        std::string name;
        std::string file;
    };
    // "%" is itself escaped, so a name that already holds "%5C" cannot meet one with a backslash.
    // The 250 letters would make 256 bytes with ".mutex", one over the usual file name limit of
    // 255.
    const Case cases[] = {
        {kMutexName, "Global%5CCorvane.KeltoTaliqPlugin.Config_Config.cfg.mutex"},
        {"Global_Corvane", "Global_Corvane.mutex"},
        {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd.mutex"},
        {"sp ace%", "sp%20ace%25.mutex"},
        {"", ""},
        {std::string(250, 'a'), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamedMutex::FileNameFor(c.name), c.file) << c.name;
    }
    NamedMutex empty("");
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.Lock());
}

TEST(NamedMutex, ExcludesOtherThreadsAndProcessesUntilUnlocked) {
    NamedMutex mutex(kMutexName);
    ASSERT_TRUE(mutex.valid()) << mutex.error().message();
    EXPECT_EQ(ProbeFromAnotherProcess(kMutexName), "locked\n");
    EXPECT_TRUE(TryFromAnotherThread(kMutexName));

    ASSERT_TRUE(mutex.Lock());
    EXPECT_EQ(ProbeFromAnotherProcess(kMutexName), "busy\n");
    EXPECT_FALSE(TryFromAnotherThread(kMutexName));
    // Another name is another lock.
    EXPECT_EQ(ProbeFromAnotherProcess("Global\\Other"), "locked\n");

    // The owner may lock again; each lock needs its unlock.
    ASSERT_TRUE(mutex.Lock());
    // The depth goes 1, 2, then 3 with this object; its unlock and the next one bring it to 1, so
    // the probe still reports busy until the last unlock.
    NamedMutex same_name(kMutexName);
    EXPECT_TRUE(same_name.TryLock());  // same thread, same lock
    same_name.Unlock();
    mutex.Unlock();
    EXPECT_EQ(ProbeFromAnotherProcess(kMutexName), "busy\n");
    mutex.Unlock();
    EXPECT_EQ(ProbeFromAnotherProcess(kMutexName), "locked\n");
    EXPECT_TRUE(TryFromAnotherThread(kMutexName));

    struct stat info {};
    const auto file = test::MachineRoot() / "run" / NamedMutex::FileNameFor(kMutexName);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
}

TEST(NamedMutex, AWaitingThreadGetsTheLockWhenReleased) {
    NamedMutex mutex(kMutexName);
    ASSERT_TRUE(mutex.Lock());
    // A plain int: the mutex alone orders the two threads. The waiter adds after the 10 is stored,
    // which gives 11.
    int shared = 0;
    std::thread waiter([&] {
        NamedMutex other(kMutexName);
        ASSERT_TRUE(other.Lock());
        shared += 1;
        other.Unlock();
    });
    shared = 10;  // the waiter cannot run its part before this unlock
    mutex.Unlock();
    waiter.join();
    EXPECT_EQ(shared, 11);
}

TEST(NamedMutex, ARunFolderThatCannotBeMadeLeavesTheMutexInvalid) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    const auto old = test::MachineRoot();
    ::setenv("KELTO_TALIQ_MACHINE_ROOT", (dir / "file").c_str(), 1);
    // The variable matters just for this construction; the object keeps its error after the old
    // root is restored.
    NamedMutex mutex("Global\\Anything");
    ::setenv("KELTO_TALIQ_MACHINE_ROOT", old.c_str(), 1);
    EXPECT_FALSE(mutex.valid());
    EXPECT_TRUE(mutex.error());
    EXPECT_FALSE(mutex.Lock());
    EXPECT_FALSE(mutex.TryLock());
}

// A static object made before the mutex's tables is destroyed after them at
// exit: its mutex must still find them.
TEST(NamedMutex, AMutexHeldByAStaticObjectEndsCleanlyAtExit) {
    const auto result = test::RunChild({NAMED_MUTEX_PROBE, "--static", kMutexName});
    EXPECT_EQ(result.output, "held\n");
    // A crash during exit would end the child by a signal even though "held" was already printed,
    // so the output alone is not enough.
    ASSERT_TRUE(WIFEXITED(result.status)) << "signal " << WTERMSIG(result.status);
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
}

}  // namespace
}  // namespace taliq::platform
