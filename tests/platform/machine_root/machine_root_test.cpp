/*
 * Checks the root folder under which machine-wide objects live: that tests are given one of their
 * own, what access its subfolders get, and what happens when it cannot be made.
 */
#include "platform/machine_root/machine_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace taliq::platform {
namespace {

TEST(MachineRoot, TestsGetTheirOwnRootAndFoldersAreClosedToOthers) {
    const auto root = MachineRoot();
    EXPECT_EQ(root, test::MachineRoot());
    EXPECT_NE(root, std::filesystem::path(kDefaultMachineRoot));

    std::error_code error;
    const auto run = MachineFolder("run", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(run, root / "run");
    struct stat info {};
    ASSERT_EQ(::stat(run.c_str(), &info), 0);
    // The mask drops the file type bits; owner and group have full access, others none.
    EXPECT_EQ(info.st_mode & 0777, 0770u);
    // A second call finds the folder.
    EXPECT_EQ(MachineFolder("run", error), run);
    EXPECT_FALSE(error);
}

TEST(MachineRoot, ARootThatCannotBeMadeIsAnError) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    // The variable belongs to the whole process, so the old root is put back for later tests.
    const auto old = MachineRoot();
    ::setenv(kMachineRootVariable, (dir / "file" / "root").c_str(), 1);
    std::error_code error;
    EXPECT_TRUE(MachineFolder("run", error).empty());
    EXPECT_TRUE(error);
    ::setenv(kMachineRootVariable, old.c_str(), 1);
}

}  // namespace
}  // namespace taliq::platform
