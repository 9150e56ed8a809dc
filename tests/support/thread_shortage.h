#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "support/process_usage.h"

namespace taliq::test {

// The limit on an account's threads holds for accounts other than root, and
// only root can make the process one of them.
inline bool ThreadShortageTestable() { return ::geteuid() == 0; }
inline constexpr const char* kThreadShortageUntestable =
    "only root can make the process an account whose threads are limited";

// From now on the process can start no thread more, as on a machine that has
// run out of them: it becomes an account of its own whose limit of threads is
// what it has. For a child that ends with its test (a death test's, in the
// threadsafe style). Ends the child with 97 when the account cannot be taken.
inline void RefuseEveryNewThread() {
    const auto threads = static_cast<rlim_t>(ReadProcessUsage().threads);
    const rlimit limit{threads, threads};
    const uid_t account = 300000 + static_cast<uid_t>(::getpid() % 100000);
    // Root stays the saved account, for ReadAsRoot.
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(account, account, 0) != 0 || ::setresuid(account, account, 0) != 0) {
        std::_Exit(97);
    }
}

// After RefuseEveryNewThread: root again, to read what root's files hold (the
// test's log); threads are no longer refused. Ends the child with 96 when it
// cannot.
inline void ReadAsRoot() {
    if (::seteuid(0) != 0 || ::setegid(0) != 0) {
        std::_Exit(96);
    }
}

}  // namespace taliq::test
