// The start's sweep of the task files an earlier run left: what lies in the
// service's folders before it, and what is left after. Laid out as the
// service lays them out: the library root text "<root>/cdn" (so its folders
// are <root>/cdncdn/download and .../upload) and the downloads in
// <root>/temp/DownloadFiles, with a folder outside that links lead to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cdn/core/cdn_core.h"
#include "cdn/media/task_files.h"
#include "cdn/media/upload_context.h"
#include "support/temp_dir.h"
#include "support/xlog_capture.h"

namespace {

namespace fs = std::filesystem;
using pbc::cdn::TaskFileSweep;

std::string md5Name(const std::string& key) {
    return cdnMd5Hex(key.data(), key.size()) + ".info";
}

enum class Kind { kFile, kFolder, kLinkOutside };

struct Entry {
    std::string path;  // below the install root, or below "outside" for kLinkOutside targets
    Kind kind;
    bool left;
    // What the link points to, below the outside folder.
    std::string target = "";
};

class TaskFileSweepTest : public cdntest::CdnLogTest {
protected:
    fs::path root() const { return dir.path() / "root"; }
    fs::path outside() const { return dir.path() / "outside"; }
    std::string cdnRoot() const { return (root() / "cdn").string(); }
    fs::path downloads() const { return root() / "temp" / "DownloadFiles"; }

    void lay(const Entry& entry) {
        fs::path path = root() / entry.path;
        fs::create_directories(path.parent_path());
        switch (entry.kind) {
            case Kind::kFile:
                taliq::test::WriteFile(path, "task bytes");
                break;
            case Kind::kFolder:
                fs::create_directories(path);
                break;
            case Kind::kLinkOutside:
                fs::create_symlink(outside() / entry.target, path);
                break;
        }
    }
    // Outside: a file a link names, and a tree with a working file of its own.
    void layOutside() {
        fs::create_directories(outside() / "tree" / "deep");
        taliq::test::WriteFile(outside() / "elsewhere.info", "not ours");
        taliq::test::WriteFile(outside() / "tree" / "deep" / "theirs.jpg.cdncomtdl", "not ours");
        taliq::test::WriteFile(outside() / "tree" / md5Name("theirs"), "not ours");
    }
    void expectOutsideWhole() {
        for (const fs::path& file :
             {outside() / "elsewhere.info", outside() / "tree" / "deep" / "theirs.jpg.cdncomtdl",
              outside() / "tree" / md5Name("theirs")}) {
            EXPECT_EQ("not ours", taliq::test::ReadFile(file)) << file;
        }
    }
    static bool present(const fs::path& path) {
        std::error_code error;
        return fs::exists(fs::symlink_status(path, error));
    }

    taliq::test::TempDir dir{"ktq-sweep"};
};

TEST_F(TaskFileSweepTest, OnlyRegularTaskFilesOfTheServiceGoAndNothingIsFollowed) {
    layOutside();
    const std::string dl = "cdncdn/download/";
    const std::string up = "cdncdn/upload/";
    const std::string work = "temp/DownloadFiles/";
    const std::vector<Entry> entries = {
        // Left by killed tasks: they go.
        {dl + md5Name("download-1"), Kind::kFile, false},
        {dl + md5Name("download-2"), Kind::kFile, false},
        {up + md5Name("upload-1"), Kind::kFile, false},
        {work + "k1/photo.jpg.cdncomtdl", Kind::kFile, false},
        {work + "k2/a/b/c/report.pdf.cdncomtdl", Kind::kFile, false},
        // A folder named as a working file is walked, and kept itself.
        {work + "k3/odd.cdncomtdl", Kind::kFolder, true},
        {work + "k3/odd.cdncomtdl/inner.bin.cdncomtdl", Kind::kFile, false},
        // Named as task files, but not regular files: left alone.
        {dl + md5Name("a folder"), Kind::kFolder, true},
        {dl + md5Name("a folder") + "/kept", Kind::kFile, true},
        {up + md5Name("a link"), Kind::kLinkOutside, true, "elsewhere.info"},
        {work + "k4/link.cdncomtdl", Kind::kLinkOutside, true, "tree/deep/theirs.jpg.cdncomtdl"},
        // A link to a folder outside is not walked.
        {work + "k5", Kind::kLinkOutside, true, "tree"},
        // Not of those name shapes, or not where such files lie.
        {dl + "notes.txt", Kind::kFile, true},
        {dl + "x.info", Kind::kFile, true},
        {dl + "0123456789ABCDEF0123456789ABCDEF.info", Kind::kFile, true},
        {dl + cdnMd5Hex("short", 5).substr(1) + ".info", Kind::kFile, true},
        {dl + md5Name("suffixed") + ".bak", Kind::kFile, true},
        {dl + "older/" + md5Name("in a subfolder"), Kind::kFile, true},
        {work + "k1/photo.jpg", Kind::kFile, true},
        {work + "k1/.cdncomtdl", Kind::kFile, true},
        {work + "k1/photo.cdncomtdl.jpg", Kind::kFile, true},
        {"temp/UploadFiles/u1/sent.png.cdncomtdl", Kind::kFile, true},
        {"cdn/" + md5Name("beside the library folder"), Kind::kFile, true},
    };
    for (const Entry& entry : entries)
        lay(entry);

    TaskFileSweep swept = pbc::cdn::sweepTaskFiles(cdnRoot(), downloads().string());

    size_t gone = 0;
    for (const Entry& entry : entries) {
        EXPECT_EQ(entry.left, present(root() / entry.path)) << entry.path;
        gone += entry.left ? 0 : 1;
    }
    EXPECT_EQ(gone, swept.removed);
    EXPECT_EQ(0u, swept.failed);
    const std::set<std::string> leftAlone(swept.leftAlone.begin(), swept.leftAlone.end());
    const std::set<std::string> expected = {(root() / dl / md5Name("a folder")).string(),
                                            (root() / up / md5Name("a link")).string(),
                                            (root() / work / "k4/link.cdncomtdl").string(),
                                            (root() / work / "k3/odd.cdncomtdl").string()};
    EXPECT_EQ(expected, leftAlone);
    EXPECT_EQ(expected.size(), log().count("left alone: "));
    expectOutsideWhole();

    // A second start finds nothing more to remove.
    EXPECT_EQ(0u, pbc::cdn::sweepTaskFiles(cdnRoot(), downloads().string()).removed);
}

// A link in place of one of the folders the sweep walks leads outside: that
// folder is not walked, and the others still are.
TEST_F(TaskFileSweepTest, ALinkInPlaceOfASweptFolderIsNotWalked) {
    struct Case {
        const char* name;
        std::string linked;  // below the root: made a link to the outside tree
        size_t removed;      // of the three task files laid in the other folders
    };
    const std::vector<Case> cases = {
        {"the library's folder", "cdncdn", 1},
        {"the upload folder", "cdncdn/upload", 2},
        {"the download folder", "cdncdn/download", 2},
        {"the downloads' folder", "temp/DownloadFiles", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove_all(outside());
        layOutside();
        const std::vector<std::string> files = {"cdncdn/download/" + md5Name("d"),
                                                "cdncdn/upload/" + md5Name("u"),
                                                "temp/DownloadFiles/k/x.bin.cdncomtdl"};
        for (const std::string& file : files) {
            if (file.rfind(c.linked + "/", 0) != 0)
                lay({file, Kind::kFile, false});
        }
        fs::create_directories((root() / c.linked).parent_path());
        fs::create_symlink(outside() / "tree", root() / c.linked);

        TaskFileSweep swept = pbc::cdn::sweepTaskFiles(cdnRoot(), downloads().string());
        EXPECT_EQ(c.removed, swept.removed);
        EXPECT_EQ(std::vector<std::string>{(root() / c.linked).string()}, swept.leftAlone);
        expectOutsideWhole();
        EXPECT_TRUE(fs::is_symlink(root() / c.linked));
    }
}

// While the library runs, its tasks own their files: nothing is removed.
TEST_F(TaskFileSweepTest, NothingGoesWhileTheLibraryIsInited) {
    const Entry file{"cdncdn/download/" + md5Name("running"), Kind::kFile, true};
    lay(file);
    const Entry working{"temp/DownloadFiles/k/x.bin.cdncomtdl", Kind::kFile, true};
    lay(working);
    ASSERT_EQ(0, pbc::cdn::CdnCoreInit(cdnRoot().c_str()));
    TaskFileSweep swept = pbc::cdn::sweepTaskFiles(cdnRoot(), downloads().string());
    pbc::cdn::CdnCoreUninit();
    EXPECT_EQ(0u, swept.removed);
    EXPECT_TRUE(present(root() / file.path));
    EXPECT_TRUE(present(root() / working.path));
    EXPECT_EQ(1u, pbc::cdn::sweepTaskFiles(cdnRoot(), "").removed) << "once stopped";
}

}  // namespace
