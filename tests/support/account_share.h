#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace taliq::test {

// A folder under /tmp for a test whose child gives up root (an account of its
// own, as RefuseEveryNewThread makes it): copies of what the child reads,
// readable by every account, and a folder every account may write. The child
// then needs nothing from the checkout or the build tree, which another account
// may not enter (a clone in a folder of mode 0700, as root's home is).
//
// The test makes the share and removes it with everything in it. A death
// test's child, which in the threadsafe style runs the test again in a process
// of its own, takes the share its parent made (named in the environment)
// instead of making one: its own would outlive it, as it ends with _Exit.
class AccountShare {
public:
    // Copies each of `readable` (a folder or a file) into the share under its
    // own name.
    explicit AccountShare(const std::vector<std::filesystem::path>& readable);
    ~AccountShare();
    AccountShare(const AccountShare&) = delete;
    AccountShare& operator=(const AccountShare&) = delete;

    // The copy of what was named `name` (the last component of its path).
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Where the child writes; the test takes what it finds there.
    std::filesystem::path writable() const { return path_ / "out"; }

private:
    std::filesystem::path path_;
    bool owned_ = false;
};

// Copies `from` (a folder or a file) to `to`: folders 0755, files 0644, or
// 0755 when their owner may run them, whatever the modes of the originals.
void CopyReadableByEveryAccount(const std::filesystem::path& from, const std::filesystem::path& to);

// For a child run as another account in a sanitizer build: its runtime reads
// the suppressions files its options name (at its start, LeakSanitizer's at
// the first leak), and those the test runs with sit in the checkout. Copies
// each file that ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS
// name into `folder` (one every account may enter), readable by every account,
// and returns "NAME=value" for each variable that names one, the value as set
// with the copies named instead. Nothing when none does, as without the
// sanitizers.
std::vector<std::string> ShareSanitizerSuppressions(const std::filesystem::path& folder);

}  // namespace taliq::test
