/*
 * Checks the plain records of the CDN core and the state its free functions share. Requests and
 * results must start out zero and empty, and callbacks must be optional to override. The root
 * folder and the info slots outlive a single test, so each test that sets them puts the empty
 * value back, which the check of the initial state relies on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cdn/core/cdn_records.h"
#include "cdn/core/cdn_state.h"

namespace {

using namespace pbc::cdn;

TEST(CdnRecords, NewRequestsAreEmpty) {
    C2CUploadRequest up;
    EXPECT_TRUE(up.fileKey.empty() && up.toUser.empty() && up.filePath.empty() &&
                up.thumbPath.empty() && up.checkFileId.empty() && up.aesKey.empty());
    // The OR is zero only if each field is zero, so one comparison covers them all.
    EXPECT_EQ(up.userValue | up.timeLimitA | up.timeLimitB | up.fileType | up.midimgLength, 0);

    C2CDownloadRequest down;
    EXPECT_TRUE(down.fileKey.empty() && down.userText.empty() && down.savePath.empty() &&
                down.aesKey.empty() && down.fileId.empty());
    EXPECT_EQ(down.userValue | down.timeLimitA | down.timeLimitB | down.fileType | down.fileLength,
              0);
    EXPECT_FALSE(down.storageMode);
    EXPECT_FALSE(down.statFlag);

    CdnUploadResult upResult;
    EXPECT_EQ(upResult.errCode | upResult.existSource | upResult.fileLength, 0);
    CdnDownloadResult downResult;
    EXPECT_EQ(downResult.errCode | downResult.fileLength, 0);
}

TEST(CdnRecords, CallbackDefaultsDoNothing) {
    struct Uploader : CdnCallback {
        int completions = 0;
        void onUploadCompleted(const std::string&, const CdnUploadResult&) override {
            ++completions;
        }
    } uploader;
    // Calls go through the base reference, so whatever Uploader leaves alone runs the base
    // version. The count must end at 1, not 2: a finished download is not passed on to
    // onUploadCompleted.
    CdnCallback& callback = uploader;
    callback.onProgress("k", 1, 2);
    callback.onDownloadCompleted("k", CdnDownloadResult());
    callback.onUploadCompleted("k", CdnUploadResult());
    callback.spareNotify(1, 2);
    EXPECT_EQ(callback.spareQueryA(1, 2, nullptr), 0);
    EXPECT_EQ(callback.spareQueryB(1, 2, nullptr), 0);
    EXPECT_EQ(callback.spareQueryC(), 0);
    EXPECT_EQ(callback.spareName(), "UNKNOWN");
    EXPECT_EQ(uploader.completions, 1);
}

TEST(CdnState, StartsStoppingAndUninitialised) {
    // Nothing in this program initialises the library before this test.
    EXPECT_TRUE(isStopping());
    EXPECT_FALSE(isInited());
    EXPECT_TRUE(rootFolder().empty());
    for (int slot = 1; slot <= kCdnInfoSlots; ++slot)
        EXPECT_TRUE(getCdnInfo(slot).isEmpty());
}

TEST(CdnState, RootIsCutAt255Characters) {
    setRootFolder(std::string(300, 'r'));
    EXPECT_EQ(rootFolder(), std::string(255, 'r'));
    setRootFolder("");
}

TEST(CdnState, SlotForFileType) {
    const std::pair<int, int> cases[] = {{10001, 2}, {10002, 2}, {1, 1}, {5, 1},
                                         {10003, 1}, {0, 1},     {-1, 1}};
    for (auto [fileType, slot] : cases)
        EXPECT_EQ(cdnInfoSlotForFileType(fileType), slot);
}

TEST(CdnState, SlotsAreCopiesAndOnlyOneToFourExist) {
    CdnInfo info;
    info.seq = 7;
    info.frontip1 = "1.2.3.4";
    info.authkey.write("key", 3);
    setCdnInfo(2, info);
    setCdnInfo(0, info);
    setCdnInfo(5, info);
    // Changes the local key to "Key" after it was stored. Slot 2 must still give "key", which
    // fails if the slot shares its buffer with the caller.
    info.authkey.write(int64_t{0}, "K", 1);
    CdnInfo stored = getCdnInfo(2);
    EXPECT_EQ(stored.seq, 7);
    EXPECT_EQ(std::string(static_cast<const char*>(stored.authkey.ptr()), 3), "key");
    EXPECT_TRUE(getCdnInfo(0).isEmpty());
    EXPECT_TRUE(getCdnInfo(5).isEmpty());
    setCdnInfo(2, CdnInfo());
}

// The writer puts the same number into three fields, for example 137 as seq, frontip1 and authkey.
// A copy taken halfway through a replacement would pair 137 with 138 in another field, and the
// reader counts that as a mismatch.
TEST(CdnState, ReadersNeverSeeAHalfReplacedSlot) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            CdnInfo info;
            info.seq = i;
            info.frontip1 = std::to_string(i);
            info.authkey.write(info.frontip1.data(), info.frontip1.size());
            setCdnInfo(1, info);
        }
        stop = true;
    });
    int mismatches = 0;
    // The flag is atomic because both threads use it without a lock; mismatches belongs to the
    // reading thread alone.
    while (!stop) {
        CdnInfo info = getCdnInfo(1);
        if (info.isEmpty())
            continue;
        std::string key(static_cast<const char*>(info.authkey.ptr()), info.authkey.length());
        if (info.frontip1 != std::to_string(info.seq) || key != info.frontip1)
            ++mismatches;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0);
    setCdnInfo(1, CdnInfo());
}

}  // namespace
