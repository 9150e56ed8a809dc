/*
 * Gives a child process under another account copies it can read, and rewrites sanitizer options
 * to name such copies. Both parts use CopyReadableByEveryAccount, which sets modes with chmod,
 * since the umask can narrow those given at creation. An environment variable carries the share's
 * path to child processes, and whether it is set when an AccountShare is built decides if that
 * object owns the folder.
 */
#include "support/account_share.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace taliq::test {
namespace {

constexpr const char* kShareVariable = "TALIQ_TEST_ACCOUNT_SHARE";

// Each sanitizer option variable, and the name its copy takes.
struct SanitizerVariable {
    const char* name;
    const char* copy;
};
// The result of ShareSanitizerSuppressions follows this order.
constexpr SanitizerVariable kSanitizerVariables[] = {{"ASAN_OPTIONS", "asan"},
                                                     {"LSAN_OPTIONS", "lsan"},
                                                     {"UBSAN_OPTIONS", "ubsan"},
                                                     {"TSAN_OPTIONS", "tsan"}};
// What ends an option for the runtimes: no path they are given holds one.
constexpr std::string_view kOptionSeparators = " ,:\t\n\r";
constexpr std::string_view kSuppressions = "suppressions=";

}  // namespace

void CopyReadableByEveryAccount(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    const auto copy_one = [](const fs::path& source, const fs::path& target) {
        if (fs::is_directory(source)) {
            fs::create_directory(target);
            ::chmod(target.c_str(), 0755);
        } else {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
            // Taken from the source's owner bit alone: 0700 becomes 0755, 0600 becomes 0644.
            const bool runnable = (fs::status(source).permissions() & fs::perms::owner_exec) != fs::perms::none;
            ::chmod(target.c_str(), runnable ? 0755 : 0644);
        }
    };
    copy_one(from, to);
    if (fs::is_directory(from)) {
        // The iterator yields a folder before its contents, so the target's parent exists when a
        // file is copied. With `from` as /a, the entry /a/b/c goes to `to`/b/c.
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            copy_one(entry.path(), to / fs::relative(entry.path(), from));
        }
    }
}

std::vector<std::string> ShareSanitizerSuppressions(const std::filesystem::path& folder) {
    std::vector<std::string> entries;
    for (const SanitizerVariable& variable : kSanitizerVariables) {
        const char* set = std::getenv(variable.name);
        if (set == nullptr) {
            continue;
        }
        std::string options = set;
        int copies = 0;
        std::size_t begin = options.find_first_not_of(kOptionSeparators);
        while (begin != std::string::npos) {
            // The last option has no separator after it; min turns npos into the string's size.
            std::size_t end =
                std::min(options.find_first_of(kOptionSeparators, begin), options.size());
            const std::size_t value = begin + kSuppressions.size();
            // An empty value names no file.
            if (options.compare(begin, kSuppressions.size(), kSuppressions) == 0 && end > value) {
                // A later suppressions= overrides an earlier one; each keeps a copy of its own.
                std::string name = variable.copy;
                // The first copy is asan.supp, the second asan-2.supp.
                if (copies > 0) {
                    name += "-" + std::to_string(copies + 1);
                }
                const std::string copy = (folder / (name + ".supp")).string();
                CopyReadableByEveryAccount(options.substr(value, end - value), copy);
                options.replace(value, end - value, copy);
                // The replacement changed the string's length, so the scan must go on behind the
                // copy's path, not at the old end.
                end = value + copy.size();
                ++copies;
            }
            begin = options.find_first_not_of(kOptionSeparators, end);
        }
        if (copies > 0) {
            entries.push_back(std::string(variable.name) + "=" + options);
        }
    }
    return entries;
}

AccountShare::AccountShare(const std::vector<std::filesystem::path>& readable) {
    // A share taken over is complete already, `out` included, so `readable` is not looked at and
    // owned_ stays false.
    if (const char* given = std::getenv(kShareVariable)) {
        path_ = given;
        return;
    }
    // An array, because mkdtemp writes the final name over the X characters. It creates the folder
    // with mode 0700, which has to be opened for other accounts.
    char pattern[] = "/tmp/ktq-share-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    owned_ = true;
    ::chmod(path_.c_str(), 0755);
    for (const auto& from : readable) {
        // Only the last path component is kept, so no two entries may share one.
        CopyReadableByEveryAccount(from, path_ / from.filename());
    }
    std::filesystem::create_directory(writable());
    ::chmod(writable().c_str(), 0777);
    ::setenv(kShareVariable, path_.c_str(), 1);
}

AccountShare::~AccountShare() {
    // Only the owner cleans up. The variable goes too, or the next share would adopt a folder that
    // no longer exists.
    if (owned_) {
        ::unsetenv(kShareVariable);
        // With an error code remove_all reports failures there instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace taliq::test
