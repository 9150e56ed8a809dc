// Downloads end to end through the library's entry functions against the CDN
// test server, which serves stored files encrypted under each task's key.
#include <cstring>
#include <set>

#include "cdn/media/download_context.h"
#include "task_fixture.h"

namespace {

using cdntest::RecordingCallback;
using taliq::peer::CdnDownloadKnobs;
using taliq::peer::CdnTestServer;

// Ties the names of a download to its key: the server holds "fid-" plus the key and the result
// lands in "got-" plus the key. Tests therefore use a new key for each download, so that no
// earlier file can satisfy a check.
class DownloadTest : public cdntest::CdnTaskTest {
protected:
    std::string randomBytes(size_t size, int seed) {
        std::string bytes(size, '\0');
        uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 7;
        for (char& c : bytes) {
            // A linear congruential step on 32 unsigned bits, where overflow wraps by definition,
            // so the same size and seed give the same bytes. The byte is taken from bits 16 to 23
            // because the lowest bits of such a generator repeat after very few steps.
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        return bytes;
    }
    pbc::cdn::C2CDownloadRequest download(const std::string& key, const std::string& fileId,
                                          int64_t length) {
        return downloadRequest(key, fileId, length, target(key));
    }
    // Stores a file, downloads it and returns the one result.
    pbc::cdn::CdnDownloadResult fetch(const std::string& key, const std::string& plain,
                                      int64_t declared = -1) {
        server->storeFile("fid-" + key, plain);
        auto r = download(key, "fid-" + key, declared < 0 ? plain.size() : declared);
        EXPECT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(r, &callback));
        EXPECT_TRUE(callback.waitForDownload(key));
        auto results = callback.downloads(key);
        // EXPECT is used because ASSERT cannot return from a function with a result. An empty list
        // is therefore handled below; the default result has errCode 0, but the test has already
        // been marked as failed.
        EXPECT_EQ(1u, results.size());
        return results.empty() ? pbc::cdn::CdnDownloadResult() : results[0];
    }
    std::string target(const std::string& key) { return (dir.path() / ("got-" + key)).string(); }
};

TEST_F(DownloadTest, FilesOfEverySizeArriveByteExact) {
    // The sizes sit on and around the boundaries. Encryption pads to the next multiple of 16 and
    // adds a full 16 when the size already is one: 16 becomes 32, and 8192 becomes 8208, which
    // spills into a second 8192-byte block. 57344 is exactly seven blocks before padding.
    const size_t sizes[] = {1, 16, 8192, 57344, 1048577, 5 * 1024 * 1024 + 3};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string key = "d" + std::to_string(size);
        std::string plain = randomBytes(size, static_cast<int>(size));
        auto result = fetch(key, plain);
        EXPECT_EQ(0, result.errCode);
        EXPECT_EQ(77, result.userValue);
        EXPECT_EQ("text", result.userText);
        EXPECT_TRUE(contents(target(key)) == plain);
        EXPECT_FALSE(std::filesystem::exists(target(key) + ".cdncomtdl"));
    }
}

TEST_F(DownloadTest, Md5ChecksOfTheRanges) {
    struct Case {
        const char* name;
        CdnDownloadKnobs knobs;
        int32_t code;
    };
    CdnDownloadKnobs bad;
    bad.badMd5 = true;
    CdnDownloadKnobs upper;
    upper.upperMd5 = true;
    CdnDownloadKnobs none;
    none.noMd5 = true;
    // The digest comparison is case-sensitive, so a correct one in upper case fails like a wrong
    // one, while a missing digest is accepted. After a failure the target must not hold the plain
    // text.
    for (const Case& c : {Case{"bad", bad, -21037}, Case{"upper", upper, -21037},
                          Case{"missing", none, 0}}) {
        SCOPED_TRACE(c.name);
        server->setDownloadKnobs(c.knobs);
        std::string plain = randomBytes(20000, 3);
        auto result = fetch(std::string("md5") + c.name, plain);
        EXPECT_EQ(c.code, result.errCode);
        EXPECT_EQ(c.code == 0, contents(target(std::string("md5") + c.name)) == plain);
    }
}

// Padding adds 1 to 16 bytes, so for a declared 1000 the server's total has to lie between 1001
// and 1016. That is why 1000, the plain length itself, and 1017 are refused, while 1016 passes
// although the true encrypted length is 1008.
TEST_F(DownloadTest, TheServersTotalDecidesAndARestartHappensAtMostThreeTimes) {
    const size_t kLength = 1000;  // encrypted 1008
    std::string plain = randomBytes(kLength, 5);
    struct Case {
        const char* name;
        int64_t total;
        bool restarts;
    };
    for (const Case& c : {Case{"exact", 1000, true}, Case{"over17", 1017, true},
                          Case{"over16", 1016, false}}) {
        SCOPED_TRACE(c.name);
        log().clear();
        CdnDownloadKnobs knobs;
        knobs.totalOverride = c.total;
        server->setDownloadKnobs(knobs);
        auto result = fetch(std::string("total") + c.name, plain);
        size_t wrongTotals = log().count("-21017.download media:invalid mFileLength");
        // min folds the count to 0 or 1, so this checks whether a wrong total was met at all; the
        // next line sets the upper bound.
        EXPECT_EQ(c.restarts ? 1u : 0u, std::min<size_t>(wrongTotals, 1));
        EXPECT_LE(wrongTotals, 4u) << "a total that never fits ends after three restarts";
        if (!c.restarts) {
            EXPECT_EQ(0, result.errCode);
            EXPECT_TRUE(contents(target(std::string("total") + c.name)) == plain);
        }
    }
    // A declared length the server contradicts: the restart takes the
    // server's total and gets the file.
    server->setDownloadKnobs(CdnDownloadKnobs());
    auto result = fetch("declared-long", plain, kLength + 100);
    EXPECT_EQ(0, result.errCode);
    EXPECT_TRUE(contents(target("declared-long")) == plain);
}

// A server that announces wrong totals before the right one: each wrong one
// restarts the task, up to three times; one more ends it with -21017.
TEST_F(DownloadTest, WrongTotalsBeforeTheRightOneRestartUpToThreeTimes) {
    const size_t kLength = 1000;  // encrypted 1008
    std::string plain = randomBytes(kLength, 6);
    struct Case {
        const char* name;
        std::vector<int64_t> totalsFirst;
        size_t wrongTotals;
        int32_t code;
    };
    // Against a declared 1000, 2000 is wrong; the restart asks for 1999, which
    // the true 1008 contradicts in turn, so one changed total costs two restarts.
    for (const Case& c : {Case{"once", {2000}, 2, 0}, Case{"twice", {2000, 3000}, 3, 0},
                          Case{"thrice", {2000, 3000, 4000}, 4, kDownloadWrongTotal}}) {
        SCOPED_TRACE(c.name);
        log().clear();
        CdnDownloadKnobs knobs;
        knobs.totalsFirst = c.totalsFirst;
        server->setDownloadKnobs(knobs);
        auto result = fetch(std::string("changing") + c.name, plain);
        EXPECT_EQ(c.code, result.errCode);
        // For "twice", 2000 contradicts 1000, 3000 contradicts the 1999 asked for next, and 1008
        // contradicts 2999. The third restart asks for 1007, which 1008 fits, so there are three
        // wrong totals and a good file. "thrice" meets its fourth wrong total with no restart
        // left.
        EXPECT_EQ(c.wrongTotals, log().count("-21017.download media:invalid mFileLength"));
        if (c.code == 0) {
            EXPECT_TRUE(contents(target(std::string("changing") + c.name)) == plain);
        }
    }
}

TEST_F(DownloadTest, ParamInvalidEndsAFirstRangeAndIsRetriedOnceLater) {
    CdnNetConfig config = *cdnNetConfig();
    // Shortens the wait before the retry; it has to be in place before the downloads start.
    config.paramInvalidPauseMs = 5;
    setCdnNetConfig(config);
    std::string plain = randomBytes(300000, 9);
    CdnDownloadKnobs first;
    // One such answer is enough to end the task when it comes for the first range.
    first.paramInvalidAtStart = 1;
    server->setDownloadKnobs(first);
    EXPECT_EQ(-5103015, fetch("pi-first", plain).errCode);

    CdnDownloadKnobs later;
    later.paramInvalidLater = 1;
    server->setDownloadKnobs(later);
    auto once = fetch("pi-later", plain);
    EXPECT_EQ(0, once.errCode);
    EXPECT_TRUE(contents(target("pi-later")) == plain);

    CdnDownloadKnobs twice;
    // With 100 of them in store, the single retry is met by another, and that one ends the task.
    twice.paramInvalidLater = 100;
    server->setDownloadKnobs(twice);
    EXPECT_EQ(-5103015, fetch("pi-twice", plain).errCode);
}

TEST_F(DownloadTest, DuplicateAndLateAnswersChangeNothing) {
    CdnDownloadKnobs knobs;
    knobs.duplicate = true;
    server->setDownloadKnobs(knobs);
    std::string plain = randomBytes(200000, 11);
    auto result = fetch("dups", plain);
    EXPECT_EQ(0, result.errCode);
    // Gives late answers time to arrive; a second completion caused by one of them would show in
    // the count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, callback.downloads("dups").size());
    EXPECT_TRUE(contents(target("dups")) == plain);
}

// The files of an earlier task with the same key, as a process that ended
// mid-task leaves them: the task asks only for the blocks they lack, and its
// end removes them.
TEST_F(DownloadTest, AnEarlierTasksFilesAreContinuedWithOnlyTheMissingRanges) {
    std::string plain = randomBytes(1000000, 13);
    server->storeFile("fid-half", plain);
    // Blocks are counted on the encrypted length: 1000000 pads to 1000016, which rounds up to 123
    // blocks of 8192.
    const int32_t kBlocks = static_cast<int32_t>(((1000000 / 16 + 1) * 16 + 8191) / 8192);
    // Every other run of seven blocks, the last block not among them.
    std::string record(8 + 4096 + 8, '\0');
    // The record is laid out as 8 bytes of magic and version, a 4096-byte bitmap with one bit per
    // block, and the 8-byte plain length.
    const uint32_t header[2] = {CMediaContextBase::kContextMagic, CMediaContextBase::kContextVersion};
    std::memcpy(record.data(), header, sizeof(header));
    const int64_t length = static_cast<int64_t>(plain.size());
    std::memcpy(record.data() + 8 + 4096, &length, sizeof(length));
    std::string working(plain.size(), '\0');
    std::set<int32_t> kept;
    // The last block, 122, has just 576 bytes of plain text. Leaving it out lets each replace
    // below copy a full 8192.
    for (int32_t b = 0; b + 1 < kBlocks; ++b) {
        if ((b / 7) % 2 != 0)
            continue;
        kept.insert(b);
        // Bits run from the lowest up: block 17 is bit 1 of bitmap byte 2, so record[10] gains the
        // value 2.
        record[8 + b / 8] = static_cast<char>(record[8 + b / 8] | (1 << (b % 8)));
        working.replace(b * 8192, 8192, plain, b * 8192, 8192);
    }
    const std::string recordPath = root + "cdn/download/" + cdnMd5Hex("half", 4) + ".info";
    // Both streams are temporaries, closed at the end of their statements, so the bytes are
    // written out before fetch starts. The record's name comes from the task key, so fetch must
    // use "half" too.
    std::ofstream(recordPath, std::ios::binary) << record;
    std::ofstream(target("half") + ".cdncomtdl", std::ios::binary) << working;

    auto result = fetch("half", plain);
    EXPECT_EQ(0, result.errCode);
    EXPECT_EQ(0u, result.reportLine.find("0,4,")) << "a continued download: " << result.reportLine;
    EXPECT_TRUE(contents(target("half")) == plain);
    std::set<int32_t> asked;
    for (const auto& pack : server->packs()) {
        int64_t start = std::stoll(pack.fields.at("rangestart"));
        int64_t end = std::stoll(pack.fields.at("rangeend"));
        // rangeend is inclusive, so the block holding it counts as asked for: 57344 to 114687
        // covers blocks 7 to 13.
        for (int64_t b = start / 8192; b <= end / 8192; ++b) {
            EXPECT_EQ(0u, kept.count(static_cast<int32_t>(b))) << "block " << b << " asked again";
            asked.insert(static_cast<int32_t>(b));
        }
    }
    // 63 blocks were kept, so exactly the other 60 must have been requested; the set counts a
    // repeated request once.
    EXPECT_EQ(static_cast<size_t>(kBlocks) - kept.size(), asked.size());
    EXPECT_FALSE(std::filesystem::exists(recordPath));
    EXPECT_FALSE(std::filesystem::exists(target("half") + ".cdncomtdl"));
}

TEST_F(DownloadTest, AStaleLongerWorkingFileLeavesNoTailAndAShortRangeIsRefused) {
    std::string plain = randomBytes(100000, 15);
    { std::ofstream(target("stale") + ".cdncomtdl") << std::string(300000, 'z'); }
    // The leftover file is 200000 bytes longer than the new content, so it has to be cut or the z
    // bytes would remain behind the download.
    EXPECT_EQ(0, fetch("stale", plain).errCode);
    EXPECT_TRUE(contents(target("stale")) == plain);

    CdnDownloadKnobs knobs;
    knobs.shortRange = true;
    server->setDownloadKnobs(knobs);
    EXPECT_EQ(kDownloadRangeMismatch, fetch("short", plain).errCode);
    EXPECT_FALSE(std::filesystem::exists(target("short")));
}

TEST_F(DownloadTest, AThirdTaskWaitsForASlotAndUninitCallsNobody) {
    // While the server does not read, no download can finish, so the first two keep their slots
    // and the third, though accepted with 0, has to wait.
    server->setReading(false);
    for (int i = 0; i < 3; ++i) {
        std::string key = "slot" + std::to_string(i);
        server->storeFile("fid-" + key, randomBytes(400000, 20 + i));
        ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(download(key, "fid-" + key, 400000),
                                                       &callback));
    }
    auto& contexts = CDownloadMediaService::instance()->contexts();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(2, contexts.getRunningCount());
    // A key that is still in use is refused instead of starting a second task.
    EXPECT_EQ(-21006, pbc::cdn::CdnCoreStartC2CDownload(download("slot0", "fid-slot0", 400000),
                                                        &callback));
    ASSERT_EQ(0, pbc::cdn::CdnCoreUninit());
    // Reading resumes only after the shutdown, so answers could still come in; the pause gives
    // them the chance to reach a callback wrongly.
    server->setReading(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, callback.downloadTotal());
}

TEST_F(DownloadTest, UploadThenDownloadThroughTheLibraryGivesTheSameBytes) {
    std::string path = makeFile("roundtrip", 777777, 21);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("roundtrip", path), &callback));
    ASSERT_TRUE(callback.waitFor("roundtrip"));
    auto up = callback.results("roundtrip")[0];
    ASSERT_EQ(0, up.errCode);
    auto r = download("roundtrip-down", up.fileId, 777777);
    // The upload returns the key the file was encrypted under; the one the fixture put into the
    // request would not decrypt it.
    r.aesKey = up.aesKey;
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(r, &callback));
    ASSERT_TRUE(callback.waitForDownload("roundtrip-down"));
    EXPECT_EQ(0, callback.downloads("roundtrip-down")[0].errCode);
    EXPECT_TRUE(contents(target("roundtrip-down")) == contents(path));
    EXPECT_GT(callback.progressCalls(), 0);
}

TEST_F(DownloadTest, AServerFileIdIsLoggedEscapedAndCut) {
    // A file id as a message may carry it: terminal escapes, a line break and
    // far more than a log line should hold.
    const std::string id = "fid-\x1b[31m\nforged line" + std::string(4000, 'x');
    server->storeFile(id, "abc");
    auto r = download("long-id", id, 3);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(r, &callback));
    ASSERT_TRUE(callback.waitForDownload("long-id"));
    size_t naming = 0;
    // Each captured line that names the id must be free of the raw escape byte and the line break,
    // and may hold at most 512 of the 4000 x characters in a row. naming proves that at least one
    // line was examined.
    for (const auto& text : cdntest::XLogCapture::instance().texts()) {
        if (text.find("fid-") == std::string::npos)
            continue;
        ++naming;
        EXPECT_EQ(std::string::npos, text.find('\x1b')) << text.substr(0, 80);
        EXPECT_EQ(std::string::npos, text.find("\nforged")) << text.substr(0, 80);
        EXPECT_EQ(std::string::npos, text.find(std::string(513, 'x'))) << text.substr(0, 80);
    }
    EXPECT_GT(naming, 0u);
}

TEST_F(DownloadTest, MissingParametersAreRefused) {
    auto r = download("p", "fid", 10);
    for (int field = 0; field < 4; ++field) {
        // Each pass blanks one field of a fresh copy, so a refusal can only come from that field.
        // r itself stays complete, which leaves the null callback as the sole fault in the last
        // call.
        auto bad = r;
        (field == 0 ? bad.fileKey : field == 1 ? bad.savePath : field == 2 ? bad.aesKey : bad.fileId) = "";
        EXPECT_EQ(-20003, pbc::cdn::CdnCoreStartC2CDownload(bad, &callback)) << field;
    }
    EXPECT_EQ(-20003, pbc::cdn::CdnCoreStartC2CDownload(r, nullptr));
    EXPECT_EQ(0u, callback.downloadTotal());
}

}  // namespace
