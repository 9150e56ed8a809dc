#include "platform/crash_dumper/crash_dumper.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace taliq::platform {
namespace {

// A dump that happens is shown with a program that crashes on purpose (the
// base system tests); here the ways the handler refuses to start.
TEST(CrashHandler, NeedsAnExistingFolder) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    struct Case {
        std::filesystem::path folder;
        std::errc expected;
    };
    const Case cases[] = {
        {dir / "missing", std::errc::no_such_file_or_directory},
        {dir / "file", std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        std::error_code error;
        EXPECT_FALSE(StartCrashHandler(c.folder, error)) << c.folder;
        EXPECT_EQ(error, c.expected) << c.folder;
    }
    std::error_code error;
    EXPECT_TRUE(StartCrashHandler(dir.path(), error)) << error.message();
}

}  // namespace
}  // namespace taliq::platform
