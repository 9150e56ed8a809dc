/*
 * Checks the making of uniquely named private files and folders, a rename that refuses a taken
 * name, and the replacing of a file by way of a temporary one. Each test works in a temporary
 * folder of its own and judges the result on disk by content, by mode and by the error code.
 * Refused calls are followed by checks that the files involved are unchanged.
 */
#include "platform/temp_file/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/temp_dir.h"

namespace taliq::platform {
namespace {

// Gives the mode of the path itself, since lstat does not follow a symbolic link. The mask keeps
// the permission and special bits and drops the file type: 0100600 becomes 0600. A path that
// cannot be read gives 0, which matches none of the modes expected here.
unsigned ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(TempFile, UniqueEmptyPrivateFiles) {
    test::TempDir dir;
    // A set drops duplicates, so 20 names after 20 rounds mean that no name came twice.
    std::set<std::filesystem::path> names;
    std::error_code error;
    for (int i = 0; i < 20; ++i) {
        const auto file = CreateUniqueFile(dir.path(), ".tmp", error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(file.parent_path(), dir.path());
        EXPECT_EQ(file.extension(), ".tmp");
        EXPECT_EQ(std::filesystem::file_size(file), 0u);
        EXPECT_EQ(ModeOf(file), 0600u);
        names.insert(file);
    }
    EXPECT_EQ(names.size(), 20u);
    // The parent folder is not made on the way: a missing one gives an empty path and an error.
    EXPECT_TRUE(CreateUniqueFile(dir / "missing", ".tmp", error).empty());
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST(TempFile, UniquePrivateFolders) {
    test::TempDir dir;
    std::set<std::filesystem::path> names;
    std::error_code error;
    for (int i = 0; i < 20; ++i) {
        const auto folder = CreateUniqueFolder(dir.path(), "Delivery-", error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(folder.parent_path(), dir.path());
        // rfind from position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(folder.filename().string().rfind("Delivery-", 0), 0u);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        // A folder needs the execute bit to be entered, hence 0700 where a file has 0600.
        EXPECT_EQ(ModeOf(folder), 0700u);
        names.insert(folder);
    }
    EXPECT_EQ(names.size(), 20u);
    EXPECT_TRUE(CreateUniqueFolder(dir / "missing", "x", error).empty());
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST(TempFile, RenameNeverReplacesWhatIsThere) {
    test::TempDir dir;
    test::WriteFile(dir / "new", "new");
    test::WriteFile(dir / "old", "old");
    std::filesystem::create_directories(dir / "folder");
    std::filesystem::create_symlink(dir / "old", dir / "link");
    std::error_code error;
    // A plain rename would silently replace the file and the link; here all three kinds of taken
    // name give the same error.
    for (const char* taken : {"old", "folder", "link"}) {
        SCOPED_TRACE(taken);
        EXPECT_FALSE(RenameNoReplace(dir / "new", dir / taken, error));
        EXPECT_EQ(error, std::errc::file_exists);
        // A refused rename must leave the source where it was, or its content would be lost.
        EXPECT_EQ(test::ReadFile(dir / "new"), "new");
    }
    EXPECT_EQ(test::ReadFile(dir / "old"), "old");
    EXPECT_TRUE(RenameNoReplace(dir / "new", dir / "folder" / "moved", error)) << error.message();
    EXPECT_EQ(test::ReadFile(dir / "folder" / "moved"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(PrivateFolders, MadeFoldersArePrivateExistingOnesKeepTheirMode) {
    test::TempDir dir;
    // The mode create_directories gives depends on the umask, so the chmod after it sets a known
    // 0755 to compare with.
    std::filesystem::create_directories(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    std::error_code error;
    ASSERT_TRUE(CreatePrivateFolders(dir / "shared" / "a" / "b", error)) << error.message();
    EXPECT_EQ(ModeOf(dir / "shared"), 0755u);
    EXPECT_EQ(ModeOf(dir / "shared" / "a"), 0700u);
    EXPECT_EQ(ModeOf(dir / "shared" / "a" / "b"), 0700u);
    // Asking again for folders that exist is a success.
    EXPECT_TRUE(CreatePrivateFolders(dir / "shared" / "a" / "b", error));

    test::WriteFile(dir / "file", "x");
    // A regular file in the middle of the path is an error and is not replaced by a folder.
    EXPECT_FALSE(CreatePrivateFolders(dir / "file" / "a", error));
    EXPECT_EQ(error, std::errc::not_a_directory);
}

TEST(PrivateFile, ReplacedWholeAndNeverThroughALink) {
    test::TempDir dir;
    const auto target = dir / "Config.cfg";
    const auto temp = dir / "Config.cfg.saving";
    std::error_code error;
    ASSERT_TRUE(WritePrivateFile(target, temp, "first", error)) << error.message();
    EXPECT_EQ(test::ReadFile(target), "first");
    EXPECT_EQ(ModeOf(target), 0600u);
    // The temporary name is free again after a successful write.
    EXPECT_FALSE(std::filesystem::exists(temp));

    // A left-over temporary file open to others is truncated and closed up.
    test::WriteFile(temp, "left over, longer than the new content");
    ::chmod(temp.c_str(), 0666);
    ASSERT_TRUE(WritePrivateFile(target, temp, "second", error));
    // Without truncation the tail of the longer text would remain, and the file would read
    // secondver, longer than the new content.
    EXPECT_EQ(test::ReadFile(target), "second");
    EXPECT_EQ(ModeOf(target), 0600u);

    // A temporary name that is a symbolic link is refused; the link's target
    // and the file stay as they were.
    test::WriteFile(dir / "elsewhere", "untouched");
    std::filesystem::create_symlink(dir / "elsewhere", temp);
    EXPECT_FALSE(WritePrivateFile(target, temp, "third", error));
    // This is ELOOP, which open reports for a symbolic link when told not to follow one.
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(test::ReadFile(dir / "elsewhere"), "untouched");
    EXPECT_EQ(test::ReadFile(target), "second");
}

}  // namespace
}  // namespace taliq::platform
