/*
 * Checks the avatar upload time table at two levels: ParseLine on single lines, then Load and Save
 * on whole files. The file tests compare the loaded table, the bytes on disk and the captured log
 * lines. Each of them owns a temporary directory, so none sees another's files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/organization/avatar/avatar_upload_times.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

using logic::AvatarUploadTimes;
using logic::AvatarUploadTimeStorage;

TEST(AvatarUploadTimesTest, OnlyTwoWholeSignedNumbersAroundOneCommaMakeAnEntry) {
    struct Case {
        std::string line;
        bool entry;
        std::int32_t id;
        std::int64_t time;
    };
    // The accepted rows reach both ends of the int32 id and the int64 time. The last two go one
    // past the upper ends, so 2147483648 is refused rather than wrapped.
    const std::vector<Case> cases = {
        {"12,34", true, 12, 34},
        {"+12,-34", true, 12, -34},
        {"-5,+0", true, -5, 0},
        {"-2147483648,-9223372036854775808", true, INT32_MIN, INT64_MIN},
        {"2147483647,9223372036854775807", true, INT32_MAX, INT64_MAX},
        {"", false, 0, 0},
        {"12", false, 0, 0},
        {"12,34,56", false, 0, 0},
        {" 12,34", false, 0, 0},
        {"12, 34", false, 0, 0},
        {"12,34 ", false, 0, 0},
        {"12,", false, 0, 0},
        {",34", false, 0, 0},
        {"+,1", false, 0, 0},
        {"+-1,2", false, 0, 0},
        {"1a,2", false, 0, 0},
        {"2147483648,1", false, 0, 0},
        {"1,9223372036854775808", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // 7 is no expected value in the table, so an accepted line passes only if ParseLine wrote
        // both outputs.
        std::int32_t id = 7;
        std::int64_t time = 7;
        EXPECT_EQ(AvatarUploadTimeStorage::ParseLine(c.line, id, time), c.entry);
        if (c.entry) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(time, c.time);
        }
    }
}

TEST(AvatarUploadTimesTest, LoadSkipsBadLinesTakesTheLastDuplicateAndSaveWritesItOnce) {
    test::TempDir dir;
    const auto path = dir / "AvatarUploadTimes";
    // Mixes CRLF and bare LF endings, an empty line and a last line with no ending. Id 5 comes
    // twice, so 55 replaces 50.
    test::WriteFile(path, "5,50\r\nbad\r\n\r\n3,30\n5,55\r\n1,2,3\r\n-1,-10\r\n+7,70");
    const AvatarUploadTimes times = AvatarUploadTimeStorage::Load(path);
    EXPECT_EQ(times, (AvatarUploadTimes{{-1, -10}, {3, 30}, {5, 55}, {7, 70}}));
    ASSERT_TRUE(AvatarUploadTimeStorage::Save(path, times));
    // Ids are written in ascending signed order, so -1 comes first; +7 loses its sign, and the
    // last line gets a CRLF too.
    EXPECT_EQ(test::ReadFile(path), "-1,-10\r\n3,30\r\n5,55\r\n7,70\r\n");
    EXPECT_EQ(AvatarUploadTimeStorage::Load(path), times);
}

TEST(AvatarUploadTimesTest, EmptyTableSavesAnEmptyFileAndAMissingFileLoadsEmpty) {
    test::TempDir dir;
    const auto path = dir / "AvatarUploadTimes";
    std::vector<std::string> lines;
    {
        test::LogCapture log;
        EXPECT_TRUE(AvatarUploadTimeStorage::Load(path).empty());
        ASSERT_TRUE(AvatarUploadTimeStorage::Save(path, {}));
        lines = log.Texts();
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(test::ReadFile(path), "");
    // The one line comes from loading the absent file; saving the empty table adds none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[AvatarUploadTimeStorage] Open storage file for loading failed. Path: \"" +
                            path.string() + "\".");
}

TEST(AvatarUploadTimesTest, FailedSaveIsLoggedAndLeavesWhatWasThere) {
    test::TempDir dir;
    std::vector<std::string> lines;
    {
        test::LogCapture log;
        EXPECT_FALSE(AvatarUploadTimeStorage::Save(dir / "missing" / "AvatarUploadTimes", {{1, 2}}));
        // The second target is a folder with content, which the failed save must leave in place.
        std::filesystem::create_directories(dir / "folder" / "inside");
        EXPECT_FALSE(AvatarUploadTimeStorage::Save(dir / "folder", {{1, 2}}));
        lines = log.Texts();
    }
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 can match only at the start, so text after the quoted path is not
    // checked.
    EXPECT_EQ(lines[0].rfind("[AvatarUploadTimeStorage] Open storage file for saving failed. Path: \"" +
                                 (dir / "missing" / "AvatarUploadTimes").string() + "\"",
                             0),
              0u)
        << lines[0];
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder" / "inside"));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace taliq
