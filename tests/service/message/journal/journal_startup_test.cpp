/*
 * Builds folder trees in a temporary directory, runs RemoveUnheldFiles over the transfer folders
 * with a list of held paths, and checks what is left on disk, what was logged and the count
 * returned. The main case compares the whole remaining tree, so a file wrongly kept shows up as
 * surely as one wrongly removed. Files outside the folders passed in, some of them reached by
 * links, prove that the removal stays within those folders.
 */
#include "service/message/journal/journal_startup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

namespace fs = std::filesystem;

// Lists what is below root as sorted relative paths, since directory iteration has no fixed order.
// Folders end in "/" and links in "@"; a link to a folder is listed but not entered.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The link test comes first because is_directory follows links: a link to a folder would
        // otherwise be listed as a folder.
        names.push_back(fs::relative(it->path(), root).string() +
                        (fs::is_symlink(it->symlink_status()) ? "@" : it->is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A killed run's leftovers beside the files journal items still hold.
TEST(RemoveUnheldFilesTest, LeftoversGoOneByOneAndHeldFilesWithTheirFoldersStay) {
    test::TempDir dir("ktq-startup");
    const fs::path upload = dir / "temp/UploadFiles";
    const fs::path download = dir / "temp/DownloadFiles";
    for (const char* file : {"temp/UploadFiles/held", "temp/UploadFiles/left",
                             "temp/UploadFiles/a1b2/held.jpg", "temp/UploadFiles/a1b2/thumb.jpg",
                             "temp/UploadFiles/whole/x", "temp/UploadFiles/whole/deep/y",
                             "temp/DownloadFiles/f1/report.pdf", "temp/DownloadFiles/f2/old.pdf",
                             "temp/Other/untouched", "outside/keep", "outside-folder/keep"}) {
        test::WriteFile(dir / file, "data");
    }
    fs::create_directories(upload / "empty");
    fs::create_symlink(dir / "outside/keep", upload / "link");
    fs::create_directory_symlink(dir / "outside-folder", download / "folder-link");
    // Holding the folder "whole" keeps x and deep/y, which are not named themselves, while holding
    // a1b2/held.jpg keeps its folder but not thumb.jpg beside it.
    const std::vector<fs::path> held = {
        upload / "held", upload / "a1b2/held.jpg", upload / "whole",
        // Written another way, and one that is gone already.
        dir.path() / "temp/DownloadFiles/./f1/report.pdf", download / "gone"};

    test::LogCapture log;
    const auto removed = RemoveUnheldFiles({upload, download}, held);

    EXPECT_EQ(Tree(dir / "temp"),
              (std::vector<std::string>{"DownloadFiles/", "DownloadFiles/f1/",
                                        "DownloadFiles/f1/report.pdf", "Other/", "Other/untouched",
                                        "UploadFiles/", "UploadFiles/a1b2/",
                                        "UploadFiles/a1b2/held.jpg", "UploadFiles/held",
                                        "UploadFiles/whole/", "UploadFiles/whole/deep/",
                                        "UploadFiles/whole/deep/y", "UploadFiles/whole/x"}));
    // The links' targets were not followed.
    EXPECT_EQ(test::ReadFile(dir / "outside/keep"), "data");
    EXPECT_EQ(test::ReadFile(dir / "outside-folder/keep"), "data");
    const auto lines = log.Texts();
    // The folder f2 is expected as well as its file: it holds nothing once old.pdf has gone.
    for (const auto& path : {upload / "left", upload / "a1b2/thumb.jpg", upload / "empty",
                             upload / "link", download / "f2/old.pdf", download / "f2",
                             download / "folder-link"}) {
        EXPECT_TRUE(test::Contains(lines, "Removed leftover " + path.string() + ".")) << path;
    }
    // Files, links and emptied folders count one each: four under UploadFiles and three under
    // DownloadFiles.
    EXPECT_EQ(removed, 7u);
}

TEST(RemoveUnheldFilesTest, ATransferFolderThatIsALinkIsNotWalked) {
    test::TempDir dir("ktq-startup");
    test::WriteFile(dir / "elsewhere/precious", "data");
    fs::create_directories(dir / "temp");
    fs::create_directory_symlink(dir / "elsewhere", dir / "temp/UploadFiles");
    // Nothing is held, so only the refusal to walk the link keeps "precious". DownloadFiles does
    // not exist here and adds nothing to the count.
    EXPECT_EQ(RemoveUnheldFiles({dir / "temp/UploadFiles", dir / "temp/DownloadFiles"}, {}), 0u);
    EXPECT_EQ(test::ReadFile(dir / "elsewhere/precious"), "data");
}

}  // namespace
}  // namespace taliq::logic
