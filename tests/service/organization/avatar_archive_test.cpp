/*
 * Checks how a picture is packed into a zip archive and unpacked again, using real files in
 * temporary folders. Extraction runs over a table of hand-made archives, each with its expected
 * result code. After each one the whole temporary folder is listed, so a stray file fails a case
 * just as a wrong code does. Packing is checked by a round trip: the default picture is zipped,
 * extracted and compared by digest with the built-in constant.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/hash/md5.h"
#include "common/base/zip/zip_helpers.h"
#include "service/organization/avatar/avatar_archive.h"
#include "service/organization/avatar/avatar_uploader.h"
#include "service/organization/avatar_fixture.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

namespace fs = std::filesystem;
using logic::ExtractResult;
using test::ZipEntry;

// Ties the constant to the file on disk: a new default picture needs a new kDefaultAvatarMd5 in
// the same change, or this fails.
TEST(AvatarArchiveTest, ShippedDefaultPictureHasTheBuiltInDigest) {
    EXPECT_EQ(base::MD5(test::ReadFile(TALIQ_DEFAULT_AVATAR)).HexDigest(), logic::kDefaultAvatarMd5);
}

TEST(AvatarArchiveTest, OnlyTheFirstRegularEntryWithinTheBoundsReachesTheDestination) {
    const std::string picture = "picture bytes";
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        ExtractResult result;
        std::string data;
    };
    // One entry more than is allowed. Its first entry is a good picture, so the expected
    // kTooManyEntries shows that the count is judged even when the first entry alone would do.
    std::vector<ZipEntry> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back({"p" + std::to_string(i) + ".jpg", picture});
    }
    // Dropping the last element leaves p0.jpg to p15.jpg, the largest count that is still
    // accepted.
    std::vector<ZipEntry> sixteen(seventeen.begin(), seventeen.end() - 1);
    // Where an entry that leaves its folder would land: a name of this run's
    // own, as a file of that name may lie beside the test's folder already.
    const std::string outside = "ktq-avatar-outside-" + std::to_string(::getpid());
    // The last field is compared only for kOk, so failing rows leave it empty. The two size rows
    // pin an inclusive limit on the unpacked size: kMaxAvatarBytes passes and one byte more fails,
    // although the zeros deflate to a small archive.
    const std::vector<Case> cases = {
        {"one picture", {{"5.jpg", picture}}, ExtractResult::kOk, picture},
        {"a folder entry first", {{"dir/", ""}, {"dir/a.jpg", picture}, {"b.jpg", "b"}},
         ExtractResult::kOk, picture},
        {"sixteen entries", sixteen, ExtractResult::kOk, picture},
        {"seventeen entries", seventeen, ExtractResult::kTooManyEntries, ""},
        {"zip bomb", {{"bomb.jpg", std::string(logic::kMaxAvatarBytes + 1, '\0')}},
         ExtractResult::kTooLarge, ""},
        {"exactly the bound", {{"big.jpg", std::string(logic::kMaxAvatarBytes, 'x')}},
         ExtractResult::kOk, std::string(logic::kMaxAvatarBytes, 'x')},
        {"entry out of its folder", {{"../" + outside, picture}}, ExtractResult::kUnsafeName, ""},
        {"entry deeper out", {{"a/../../" + outside, picture}}, ExtractResult::kUnsafeName, ""},
        {"absolute entry", {{"/tmp/" + outside, picture}}, ExtractResult::kUnsafeName, ""},
        {"only a folder", {{"dir/", ""}}, ExtractResult::kNoRegularEntry, ""},
        // Unix modes: the type bits say regular, or are absent as some zip
        // tools write them (0600 alone); folders, links and devices are
        // passed over however they are named.
        {"unix regular file", {{"r.jpg", picture, 0100644}}, ExtractResult::kOk, picture},
        {"unix permissions only", {{"p.jpg", picture, 0600}}, ExtractResult::kOk, picture},
        {"unix folder named as a picture", {{"d.jpg", "", 040755}, {"b.jpg", "b", 0100600}},
         ExtractResult::kOk, "b"},
        {"unix link", {{"l.jpg", "/etc/shadow", 0120777}}, ExtractResult::kNoRegularEntry, ""},
        {"unix character device", {{"c.jpg", picture, 020644}}, ExtractResult::kNoRegularEntry,
         ""},
        {"unix block device", {{"b.jpg", picture, 060644}}, ExtractResult::kNoRegularEntry, ""},
        {"unix fifo", {{"f.jpg", picture, 010644}}, ExtractResult::kNoRegularEntry, ""},
        {"unix socket", {{"s.jpg", picture, 0140644}}, ExtractResult::kNoRegularEntry, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store and the destination one level down, so that anything
        // written beside them ("../x") would show in the temporary folder
        // rather than in the shared /tmp.
        test::TempDir dir;
        const fs::path base = dir / "base";
        fs::create_directories(base / "store");
        // Both folders are made beforehand, so a failing case cannot be put down to a missing
        // destination folder. An entry "../x" resolved from work would land in base, which the
        // listing below covers.
        fs::create_directories(base / "work");
        test::WriteZip(base / "store" / "5.zip", c.entries);
        EXPECT_EQ(logic::ExtractAvatar(base / "store" / "5.zip", base / "work" / "5.jpg"),
                  c.result);
        if (c.result == ExtractResult::kOk) {
            EXPECT_EQ(test::ReadFile(base / "work" / "5.jpg"), c.data);
        }
        // Nothing but the archive and, on success, the one destination.
        std::vector<std::string> expected = {"base/store/5.zip"};
        if (c.result == ExtractResult::kOk) {
            expected.insert(expected.begin(), "base/work/5.jpg");
            // FilesBelow returns sorted names, so the expected list must be sorted too:
            // "base/store/5.zip" comes before "base/work/5.jpg".
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(test::FilesBelow(dir.path()), expected);
        // The listing sees nothing outside the temporary folder, so the target of the absolute
        // entry needs a check of its own.
        EXPECT_FALSE(fs::exists(fs::path("/tmp") / outside));
    }
}

// A text file, a folder and a missing path all give the same kCannotOpen, and the destination must
// not have been created by then.
TEST(AvatarArchiveTest, WhatIsNoArchiveOrAPlantedLinkFailsWithoutWritingAnything) {
    test::TempDir dir;
    fs::create_directories(dir / "work");
    test::WriteFile(dir / "not.zip", "not an archive");
    fs::create_directories(dir / "folder.zip");
    EXPECT_EQ(logic::ExtractAvatar(dir / "not.zip", dir / "work" / "a.jpg"),
              ExtractResult::kCannotOpen);
    EXPECT_EQ(logic::ExtractAvatar(dir / "folder.zip", dir / "work" / "a.jpg"),
              ExtractResult::kCannotOpen);
    EXPECT_EQ(logic::ExtractAvatar(dir / "missing.zip", dir / "work" / "a.jpg"),
              ExtractResult::kCannotOpen);
    EXPECT_FALSE(fs::exists(dir / "work" / "a.jpg"));

    test::WriteZip(dir / "5.zip", {{"5.jpg", "picture"}});
    test::WriteFile(dir / "victim", "keep");
    // The destination is already a link to another file. Writing through it would replace the text
    // of "victim", so extraction has to refuse with kCannotWrite and leave "keep" in place.
    fs::create_symlink(dir / "victim", dir / "work" / "5.jpg");
    EXPECT_EQ(logic::ExtractAvatar(dir / "5.zip", dir / "work" / "5.jpg"),
              ExtractResult::kCannotWrite);
    EXPECT_EQ(test::ReadFile(dir / "victim"), "keep");
}

TEST(AvatarArchiveTest, DefaultPictureIsZippedIntoTheUsersArchiveReadableByKelto) {
    test::TempDir dir;
    ASSERT_TRUE(logic::ZipAvatar(TALIQ_DEFAULT_AVATAR, dir / "7.zip"));
    // The listing also shows that packing leaves no helper file beside the finished archive.
    EXPECT_EQ(test::FilesBelow(dir.path()), (std::vector<std::string>{"7.zip"}));
    // The mask leaves the one bit under test, so the other permission bits may differ without
    // failing this.
    EXPECT_EQ(fs::status(dir / "7.zip").permissions() & fs::perms::others_read,
              fs::perms::others_read);
    ASSERT_EQ(logic::ExtractAvatar(dir / "7.zip", dir / "7.jpg"), ExtractResult::kOk);
    EXPECT_EQ(base::MD5(test::ReadFile(dir / "7.jpg")).HexDigest(), logic::kDefaultAvatarMd5);
    // A picture that cannot be read leaves no archive behind.
    EXPECT_FALSE(logic::ZipAvatar(dir / "missing.jpg", dir / "8.zip"));
    EXPECT_FALSE(fs::exists(dir / "8.zip"));
    // The failed call for 8.zip must not disturb the earlier files or leave a partial one under
    // another name.
    EXPECT_EQ(test::FilesBelow(dir.path()), (std::vector<std::string>{"7.jpg", "7.zip"}));
}

TEST(AvatarArchiveTest, PhotoStorePaths) {
    // Ids are signed, and the minus sign stays in the file name.
    EXPECT_EQ(logic::GetAvatarArchivePath("/store", -3), fs::path("/store/-3.zip"));
    EXPECT_EQ(logic::GetAvatarArchivePath("/store", 42), fs::path("/store/42.zip"));
    // Just the last two path components are pinned; the folders above "res" are left open.
    EXPECT_EQ(logic::GetDefaultAvatarPath().filename(), "default_avatar.jpg");
    EXPECT_EQ(logic::GetDefaultAvatarPath().parent_path().filename(), "res");
}

}  // namespace
}  // namespace taliq
