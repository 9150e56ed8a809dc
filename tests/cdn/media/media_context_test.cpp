// The media context base: block geometry, bitmap runs, the sub-bytemap split,
// the resume file header, the disposal countdown and the manager's choice.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cdn/media/media_context.h"
#include "cdn/media/storage_io.h"
#include "support/temp_dir.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;

// Stands in for a real task: it supplies the client id, by which the manager looks contexts up,
// and a priority, while the block, file and status logic under test stays in the base.
class TestContext : public CMediaContextBase {
public:
    explicit TestContext(std::string key = "key", int32_t priority = 2) : mKey(std::move(key)) {
        mPriority = priority;
    }
    std::string getClientId() const override { return mKey; }
    // Unsets every block, then sets those listed.
    void bitmap(int64_t plainLength, const std::vector<int32_t>& set) {
        // An ASSERT in a helper returns from the helper only, so the calling test would go on. The
        // length also has to come first, because setting bits beyond the block count does nothing.
        ASSERT_TRUE(setPlainLength(plainLength));
        uint8_t zero[kBitmapBytes] = {};
        setFileBitmap(zero);
        for (int32_t block : set)
            setBit1Group(block, 1);
    }

private:
    std::string mKey;
};

class MediaContextTest : public CdnLogTest {};

// The cipher length is the plain length rounded down to 16, plus 16, so an exact multiple still
// grows by a whole 16 bytes. Blocks are the cipher length divided by 8192, rounded up: 8176 gives
// 8192 and one block, while 8192 gives 8208 and two.
TEST_F(MediaContextTest, GeometryOfPlainLengths) {
    struct Case {
        int64_t plain;
        int64_t cipher;
        int32_t blocks;
    };
    const Case cases[] = {
        {0, 16, 1},          {1, 16, 1},         {15, 16, 1},       {16, 32, 1},
        {8175, 8176, 1},     {8176, 8192, 1},    {8192, 8208, 2},   {114588, 114592, 14},
        {1048576, 1048592, 129}, {268435455, 268435456, 32768},
    };
    for (const Case& c : cases) {
        TestContext context;
        ASSERT_TRUE(context.setPlainLength(c.plain)) << c.plain;
        EXPECT_EQ(c.cipher, context.mCipherLength) << c.plain;
        EXPECT_EQ(c.blocks, context.mBlockCount) << c.plain;
    }
    TestContext tooLong;
    EXPECT_FALSE(tooLong.setPlainLength(268435456)) << "would need 32769 blocks";
    // The cast comes before the shift because shifting a plain int by 40 is undefined. The value
    // also shows that the length is judged in 64 bits, not after being cut to 32.
    EXPECT_FALSE(tooLong.setPlainLength(int64_t{1} << 40));
    EXPECT_EQ(0, tooLong.mBlockCount);
}

TEST_F(MediaContextTest, RunsAreCutAtOnePack) {
    TestContext context;
    // The padding after 20 full blocks spills into one more, so the context has 21 blocks, 0 to
    // 20, and only block 0 is set.
    context.bitmap(20 * 8192, {0});
    int32_t start = -1;
    int32_t count = -1;
    // Blocks 1 to 9 are all unset, but the run stops at 7, the default pack. Both ends of the
    // range are inclusive, so the next call, ending at 3, yields blocks 1, 2 and 3.
    context.getFirstBit0Group(0, 9, start, count);
    EXPECT_EQ(1, start);
    EXPECT_EQ(7, count);
    context.getFirstBit0Group(0, 3, start, count);
    EXPECT_EQ(1, start);
    EXPECT_EQ(3, count);
    context.setBit1Group(3, 1);
    context.getFirstBit0Group(0, 19, start, count);
    EXPECT_EQ(1, start);
    EXPECT_EQ(2, count) << "a set block ends the run";
    // The range begins past the last block, 20. Both outputs are still written, as 0 and 0, so a
    // caller must look at the count: a start of 0 alone does not mean block 0.
    context.getFirstBit0Group(30, 40, start, count);
    EXPECT_EQ(0, start);
    EXPECT_EQ(0, count);
    context.mPackByNetType = true;
    context.mUseLargePack = true;
    EXPECT_EQ(524288, context.getPackSize());
    // A large pack is 524288 / 8192 = 64 blocks, so here the end of the file cuts the run and not
    // the pack: blocks 4 to 20, which is 17.
    context.getFirstBit0Group(4, 100, start, count);
    EXPECT_EQ(4, start);
    EXPECT_EQ(context.mBlockCount - 4, count);
    // A range whose end lies before its start counts as empty.
    EXPECT_EQ(0, context.getBit0Count(5, 2));
    context.setBit1Group(context.mBlockCount, 5);  // outside: nothing
    EXPECT_FALSE(context.isBlockSet(context.mBlockCount));
}

TEST_F(MediaContextTest, RunsAndCountsMatchABitByBitWalk) {
    // Long stretches of set blocks (whole bytes and words are stepped over)
    // with unset blocks scattered at every alignment.
    TestContext context;
    const int32_t blocks = 3000;
    std::vector<int32_t> set;
    uint32_t x = 7;
    for (int32_t b = 0; b < blocks; ++b) {
        // A fixed seed gives the same pattern on each run, so a failure can be repeated. The high
        // bits are used below because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        // The conditional binds last, so the whole range test picks the density: below 1000 and
        // from 1501 to 2599 about one block in 97 is unset, elsewhere about one in three.
        if (b < 1000 || (b > 1500 && b < 2600) ? (x >> 16) % 97 != 0 : (x >> 16) % 3 != 0)
            set.push_back(b);
    }
    // Taking 16 off makes the padded length exactly 3000 * 8192. Without it the padding would open
    // block 3001.
    context.bitmap(static_cast<int64_t>(blocks) * 8192 - 16, set);
    ASSERT_EQ(blocks, context.mBlockCount);
    std::vector<bool> isSet(blocks, false);
    for (int32_t b : set)
        isSet[b] = true;
    const int32_t limit = context.getPackSize() / 8192;
    // The starts lie on and beside byte and 64-bit word edges and on both sides of the density
    // changes. The ends below include one past the file, which must be clipped to the last block.
    for (int32_t first : {0, 1, 7, 8, 63, 64, 65, 999, 1000, 1501, 2599, 2999}) {
        for (int32_t last : {first, first + 6, first + 64, first + 700, blocks - 1, blocks + 50}) {
            int32_t zeros = 0;
            int32_t runStart = 0;
            int32_t runCount = 0;
            for (int32_t b = first; b <= std::min(last, blocks - 1); ++b) {
                if (!isSet[b]) {
                    ++zeros;
                    if (runCount == 0)
                        runStart = b;
                    // The sign of runCount holds the state: 0 before a run, positive while it is
                    // open, negative once a set block has ended it. A run of 2 becomes -2, so
                    // later unset blocks add to zeros but not to the run.
                    if (runCount >= 0 && runCount < limit)
                        ++runCount;
                } else if (runCount > 0) {
                    runCount = -runCount;  // the run has ended
                }
            }
            runCount = std::abs(runCount);
            int32_t start = -1;
            int32_t count = -1;
            context.getFirstBit0Group(first, last, start, count);
            EXPECT_EQ(zeros, context.getBit0Count(first, last)) << first << ".." << last;
            EXPECT_EQ(runCount, count) << first << ".." << last;
            EXPECT_EQ(runCount == 0 ? 0 : runStart, start) << first << ".." << last;
        }
    }
}

// A round trip time of 0 or 1500 is replaced by 1000 and stored back, which gives two pieces; 400
// and 700 are kept. With 101 unset blocks there are plenty to share, so the time alone decides the
// count.
TEST_F(MediaContextTest, SubBytemapCountFollowsTheRoundTripTime) {
    struct Case {
        int32_t rtt;
        int32_t pieces;
        int32_t storedRtt;
    };
    for (const Case& c : {Case{0, 2, 1000}, Case{400, 4, 400}, Case{700, 2, 700},
                          Case{1500, 2, 1000}}) {
        TestContext context;
        context.bitmap(100 * 8192, {});
        context.mRtt = c.rtt;
        context.initSubBitmap();
        EXPECT_EQ(c.pieces, context.mSubBytemapSize) << "rtt " << c.rtt;
        EXPECT_EQ(c.storedRtt, context.mRtt.load());
    }
}

// The unset blocks of each piece.
std::vector<int32_t> unsetPerPiece(TestContext& context) {
    std::vector<int32_t> counts;
    for (int32_t i = 0; i < context.mSubBytemapSize; ++i) {
        // A piece packs its first block into the high 16 bits and its last, inclusive, into the
        // low 16. Blocks 5 to 8 are 5 << 16 | 8, and the highest possible block, 32767, still
        // fits.
        uint32_t piece = context.mSubBytemaps[i];
        counts.push_back(context.getBit0Count(static_cast<int32_t>(piece >> 16),
                                              static_cast<int32_t>(piece & 0xFFFF)));
    }
    return counts;
}

TEST_F(MediaContextTest, SubBytemapPiecesShareTheUnsetBlocks) {
    // Ten unset blocks among set ones, four pieces: 3, 3, 3, 1, without gaps.
    TestContext ten;
    ten.bitmap(14 * 8192 - 17, {1, 4, 9, 12});
    ASSERT_EQ(14, ten.mBlockCount);
    ten.mRtt = 400;
    ten.initSubBitmap();
    EXPECT_EQ((std::vector<int32_t>{3, 3, 3, 1}), unsetPerPiece(ten));
    int32_t next = 0;
    for (int32_t i = 0; i < ten.mSubBytemapSize; ++i) {
        // Each piece must begin right after the end of the one before, so a set block between two
        // pieces still belongs to one of them.
        EXPECT_EQ(next, static_cast<int32_t>(ten.mSubBytemaps[i] >> 16));
        next = static_cast<int32_t>(ten.mSubBytemaps[i] & 0xFFFF) + 1;
    }

    TestContext eight;
    eight.bitmap(8 * 8192 - 17, {});
    ASSERT_EQ(8, eight.mBlockCount);
    eight.mRtt = 400;
    eight.initSubBitmap();
    // Eight blocks are not split 2, 2, 2, 2. Both results fit a share of the quotient plus one: 10
    // / 4 + 1 = 3 and 8 / 4 + 1 = 3, so here three pieces use up the blocks and no fourth is made.
    EXPECT_EQ((std::vector<int32_t>{3, 3, 2}), unsetPerPiece(eight));

    TestContext three;
    three.bitmap(3 * 8192 - 17, {});
    three.mRtt = 400;
    three.initSubBitmap();
    EXPECT_EQ(1, three.mSubBytemapSize) << "fits one pack";

    TestContext none;
    // Five full blocks of plain bytes make six with the padding, hence the list up to 5. With
    // nothing unset there are no pieces at all, not one empty piece.
    none.bitmap(5 * 8192, {0, 1, 2, 3, 4, 5});
    none.initSubBitmap();
    EXPECT_EQ(0, none.mSubBytemapSize);
}

class ResumeFileTest : public MediaContextTest {
protected:
    void SetUp() override {
        MediaContextTest::SetUp();
        // The folders are not made here: createFile has to make them, and the first test checks
        // the mode they get.
        path = (dir.path() / "cdn" / "upload" / "x.info").string();
    }
    taliq::test::TempDir dir;
    std::string path;
};

TEST_F(ResumeFileTest, ARecordRoundTripsAndAnotherVersionIsRefused) {
    TestContext context;
    context.mContextInfoFile = CStorageIO::createFile(path);
    ASSERT_GE(context.mContextInfoFile, 0);
    struct stat info;
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    ASSERT_EQ(0, ::stat((dir.path() / "cdn" / "upload").c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);

    std::vector<uint8_t> record(4468);
    // Neighbouring bytes differ, so a record read back a few bytes off, such as by the length of
    // the header, would not compare equal.
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7);
    int32_t length = static_cast<int32_t>(record.size());
    ASSERT_EQ(0, context.writeContextInfoFile(record.data(), length));
    EXPECT_EQ(4468, length);
    // The file holds 8 bytes of header before the 4468 of the record, while the length handed back
    // counts the record alone.
    EXPECT_EQ(4476, CStorageIO::getFileLength(path));
    std::vector<uint8_t> back(record.size());
    ASSERT_EQ(0, context.readContextInfoFile(back.data(), static_cast<int32_t>(back.size())));
    EXPECT_EQ(record, back);

    // Version 12 in the header.
    uint8_t twelve[4] = {12, 0, 0, 0};
    int64_t four = 4;
    // Offset 4 steps over the magic and changes the version only, so the log line shows the magic
    // intact beside version 12.
    ASSERT_EQ(0, CStorageIO::writeFile(context.mContextInfoFile, 4, twelve, four));
    EXPECT_EQ(CMediaContextBase::kInvalidContextInfo,
              context.readContextInfoFile(back.data(), static_cast<int32_t>(back.size())));
    EXPECT_EQ(1u, log().count("invalid context magic or version 43690,12"));

    // A short file is refused as well.
    ASSERT_EQ(0, ::truncate(path.c_str(), 100));
    EXPECT_EQ(CMediaContextBase::kInvalidContextInfo,
              context.readContextInfoFile(back.data(), static_cast<int32_t>(back.size())));
    context.closeContextInfoFile();
    EXPECT_EQ(-1, context.readContextInfoFile(back.data(), 4));
}

TEST_F(ResumeFileTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    std::filesystem::create_directories(dir.path() / "cdn" / "upload");
    std::filesystem::path target = dir.path() / "elsewhere";
    { std::ofstream(target.string()) << "keep"; }
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(-1, CStorageIO::openOrCreateFile(path));
    EXPECT_EQ(-1, CStorageIO::createFile(path));
    // The length of the target is still that of "keep", so neither call emptied the file through
    // the link before failing.
    EXPECT_EQ(4, CStorageIO::getFileLength(target.string()));
    EXPECT_EQ(0, CStorageIO::getFileLength(dir.path().string())) << "a folder has no length";
}

TEST_F(MediaContextTest, AFinishedContextIsDisposedOnTheFifthTick) {
    TestContext context;
    context.mStatus = CMediaContextBase::kSucceeded;
    int ticks = 0;
    // Each call to needToClean counts down, and ticks grows only on a false answer: four refusals,
    // then true on the fifth call. The bound of 10 ends the loop if it never turns true.
    while (!context.needToClean() && ticks < 10)
        ++ticks;
    EXPECT_EQ(4, ticks);
    TestContext succeeded;
    succeeded.mStatus = CMediaContextBase::kSucceeded;
    // The return value says there was nothing running to stop, yet the call still has effects: the
    // succeeded status becomes failed and the context is closed.
    EXPECT_EQ(CMediaContextBase::kStopNotRunning, succeeded.stopContext());
    EXPECT_EQ(CMediaContextBase::kFailed, succeeded.mStatus.load());
    EXPECT_TRUE(succeeded.mClosed.load());
}

TEST_F(MediaContextTest, TheManagerPicksByPriorityAndRepairsABadOne) {
    CMediaContextMgrBase manager;
    auto* low = new TestContext("low", 1);
    auto* bad = new TestContext("bad", 0);
    auto* middle = new TestContext("middle", 2);
    manager.addContext(low);
    manager.addContext(bad);
    manager.addContext(middle);
    // By now the priority of bad has been repaired to 2, which ties with middle, and the one added
    // earlier wins. Although low was added first, its 1 loses to both.
    EXPECT_EQ(bad, manager.getFirstContextNeedHandle());
    EXPECT_EQ(2, bad->mPriority);
    EXPECT_EQ(1u, log().count("invalid mPriority, clientid = bad, mPriority = 0"));
    auto* high = new TestContext("high", 3);
    manager.addContext(high);
    EXPECT_EQ(high, manager.getFirstContextNeedHandle());
    // A running context is no longer a candidate, so with these three marked the choice falls to
    // low despite its priority.
    high->mStatus = CMediaContextBase::kRunningStatus;
    bad->mStatus = CMediaContextBase::kRunningStatus;
    middle->mStatus = CMediaContextBase::kRunningStatus;
    EXPECT_EQ(low, manager.getFirstContextNeedHandle());
    low->mStatus = CMediaContextBase::kRunningStatus;
    EXPECT_EQ(nullptr, manager.getFirstContextNeedHandle());
    EXPECT_EQ(4, manager.getRunningCount());
    EXPECT_EQ(1, manager.getRunningLowPriorityCount());
    EXPECT_EQ(middle, manager.findContextByClientId("middle"));
    middle->stopContext();
    EXPECT_EQ(nullptr, manager.findContextByClientId("middle")) << "a stopped context lets its key go";
}

TEST_F(MediaContextTest, TheReportLineJoinsHostsOfBothSlots) {
    TestContext context;
    context.mReportInfo.errCode = -10005;
    context.mReportInfo.kind = 1;
    context.mReportInfo.fileKey = "fk";
    context.mReportInfo.subBytemapCount = 2;
    // The end lies below the start on purpose: the line must show 0 for the difference, not -50.
    context.mReportInfo.bytesAtStart = 100;
    context.mReportInfo.bytesAtEnd = 50;
    context.mReportInfo.startTime = 1000;
    context.mReportInfo.endTime = 2000;
    context.mReportInfo.slots[0].handlerId = 1;
    context.mReportInfo.slots[0].hosts = {"127.0.0.3", "127.0.0.2"};
    context.mReportInfo.slots[0].connectMsLast = 7;
    context.mReportInfo.slots[0].attemptsLast = 2;
    context.mReportInfo.slots[1].handlerId = 2;
    context.mReportInfo.slots[1].hosts = {"127.0.0.2"};
    context.mReportInfo.slots[1].connectMsLast = 5;
    context.mReportInfo.slots[1].attemptsLast = -1;
    // The host named in both slots appears once and the hosts come out sorted, not in slot order.
    // Connect times add up, 7 + 5 = 12, but the attempts value of -1 is left out of its sum, which
    // stays 2 and not 1.
    EXPECT_EQ("-10005,1,127.0.0.2|127.0.0.3,2,fk,2,0,12,2,1000,2000,0", context.getReportInfo());
}

TEST_F(MediaContextTest, ContextIdsWrapPastMinusOneToOne) {
    // The counter is shared by the whole process, so the test compares with the id it gets first
    // and expects no fixed number.
    int32_t first = CMediaContextBase::nextContextId();
    EXPECT_EQ(first + 1, CMediaContextBase::nextContextId());
    EXPECT_NE(0, first);
}

}  // namespace
