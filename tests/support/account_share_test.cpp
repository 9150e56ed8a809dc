// The sanitizer suppressions a child of another account is given: copies it
// may read, named in its options in place of the originals.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/account_share.h"
#include "support/temp_dir.h"

namespace taliq::test {
namespace {

namespace fs = std::filesystem;

// Cleared and restored together by SanitizerVariables, so a case may set only names from this
// list; others would stay set after it.
const char* const kVariables[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// The variables as the case sets them, those of the run put back after it
// (a sanitizer build runs the test with them).
class SanitizerVariables {
public:
    // Clears all four before setting the case's own, so an option of the surrounding run cannot
    // add an entry the case does not expect.
    explicit SanitizerVariables(const std::map<std::string, std::string>& set) {
        for (const char* name : kVariables) {
            if (const char* value = std::getenv(name)) {
                // Copied into a string now, because the pointer from getenv need not stay valid
                // once the variable is unset.
                kept_[name] = value;
            }
            ::unsetenv(name);
        }
        for (const auto& [name, value] : set) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~SanitizerVariables() {
        for (const char* name : kVariables) {
            // A variable missing from kept_ was not set before the case, so it is unset again,
            // which differs from being set to an empty string.
            const auto kept = kept_.find(name);
            if (kept != kept_.end()) {
                ::setenv(name, kept->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // A copy would put the variables back a second time, possibly in the middle of another case.
    SanitizerVariables(const SanitizerVariables&) = delete;
    SanitizerVariables& operator=(const SanitizerVariables&) = delete;

private:
    std::map<std::string, std::string> kept_;
};

// `text` with "<from>" as the originals' folder and "<to>" as the share.
std::string Fill(std::string text, const fs::path& from, const fs::path& to) {
    for (const auto& [mark, path] :
         {std::pair{std::string("<from>"), from}, std::pair{std::string("<to>"), to}}) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), path.string());
            // Goes on behind the inserted path, so a mark inside the path itself is not replaced
            // again and the loop ends. With /tmp/y as `to`, "suppressions=<to>/a" becomes
            // "suppressions=/tmp/y/a".
            at += path.string().size();
        }
    }
    return text;
}

TEST(ShareSanitizerSuppressionsTest, CopiesWhatTheOptionsNameAndNamesTheCopies) {
    // The texts hold marks instead of paths, as the temporary folders get their names only at run
    // time.
    struct Case {
        const char* name;
        std::map<std::string, std::string> set;
        std::vector<std::string> entries;
        std::map<std::string, std::string> copies;  // in the share → the original
    };
    // Together the cases cover an empty value, which gives neither a copy nor an entry, and colon,
    // comma and space as separators, which must come back unchanged around the new path. The last
    // one shows that copies are named after the variable and not the original: lsan.supp ends up
    // as both asan.supp and lsan.supp.
    const Case cases[] = {
        {"none set", {}, {}, {}},
        {"options without a file",
         {{"ASAN_OPTIONS", "detect_leaks=1"}, {"UBSAN_OPTIONS", "suppressions="}},
         {},
         {}},
        {"one file",
         {{"TSAN_OPTIONS", "suppressions=<from>/tsan.supp"}},
         {"TSAN_OPTIONS=suppressions=<to>/tsan.supp"},
         {{"tsan.supp", "tsan.supp"}}},
        {"a file among other options",
         {{"TSAN_OPTIONS",
           "halt_on_error=1:second_deadlock_stack=1:suppressions=<from>/tsan.supp:"
           "ignore_noninstrumented_modules=1"}},
         {"TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=<to>/tsan.supp:"
          "ignore_noninstrumented_modules=1"},
         {{"tsan.supp", "tsan.supp"}}},
        {"several variables",
         {{"ASAN_OPTIONS", "detect_leaks=1"},
          {"LSAN_OPTIONS", "suppressions=<from>/lsan.supp:intercept_tls_get_addr=0"},
          {"UBSAN_OPTIONS", "halt_on_error=1,print_stacktrace=1 suppressions=<from>/ubsan.supp"}},
         {"LSAN_OPTIONS=suppressions=<to>/lsan.supp:intercept_tls_get_addr=0",
          "UBSAN_OPTIONS=halt_on_error=1,print_stacktrace=1 suppressions=<to>/ubsan.supp"},
         {{"lsan.supp", "lsan.supp"}, {"ubsan.supp", "ubsan.supp"}}},
        {"two variables naming one file",
         {{"ASAN_OPTIONS", "suppressions=<from>/lsan.supp"},
          {"LSAN_OPTIONS", "suppressions=<from>/lsan.supp"}},
         {"ASAN_OPTIONS=suppressions=<to>/asan.supp", "LSAN_OPTIONS=suppressions=<to>/lsan.supp"},
         {{"asan.supp", "lsan.supp"}, {"lsan.supp", "lsan.supp"}}},
    };
    // The originals as in a checkout only root may enter.
    TempDir from("ktq-suppfrom");
    for (const char* name : {"lsan.supp", "tsan.supp", "ubsan.supp"}) {
        // Each original holds its own name, so comparing contents shows which file a copy was made
        // from.
        WriteFile(from / name, std::string("# ") + name + "\n");
        // Mode 0600, so a copy that kept the original's mode would fail the check for 0644.
        fs::permissions(from / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so copies of an earlier one cannot turn up in `found`.
        TempDir to("ktq-suppto");
        std::vector<std::string> entries;
        {
            std::map<std::string, std::string> set;
            for (const auto& [name, value] : c.set) {
                set[name] = Fill(value, from.path(), to.path());
            }
            // Needs a name to live to the end of the block. The run's own options are back before
            // anything is compared.
            const SanitizerVariables variables(set);
            entries = ShareSanitizerSuppressions(to.path());
        }
        std::vector<std::string> expected;
        for (const std::string& entry : c.entries) {
            expected.push_back(Fill(entry, from.path(), to.path()));
        }
        // Compared as vectors, so the order counts as well: ASAN, LSAN, UBSAN, TSAN.
        EXPECT_EQ(entries, expected);
        std::map<std::string, std::string> found;
        // Lists the whole folder instead of looking up the expected names, so a surplus copy fails
        // the case too.
        for (const auto& entry : fs::directory_iterator(to.path())) {
            found[entry.path().filename().string()] = ReadFile(entry.path());
            EXPECT_EQ(ModeOf(entry.path()), 0644u) << entry.path();
        }
        std::map<std::string, std::string> copied;
        for (const auto& [copy, original] : c.copies) {
            copied[copy] = ReadFile(from / original);
        }
        EXPECT_EQ(found, copied);
    }
}

}  // namespace
}  // namespace taliq::test
