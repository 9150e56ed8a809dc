// What a task leaves on disk once it has ended: nothing of its own. The
// service gives every task a key it never uses again, so a resume file or a
// working file that outlives its task is never read, and under a CDN outage
// every waiting file fails again and again.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "cdn/media/download_context.h"
#include "cdn/media/task_files.h"
#include "cdn/net/pack_context.h"
#include "support/wait.h"
#include "task_fixture.h"

namespace {

using taliq::peer::CdnAnswerPlan;
using taliq::peer::CdnDownloadKnobs;
using taliq::peer::CdnPackRecord;

constexpr int kWaitMs = static_cast<int>(taliq::test::kWaitLimit.count());

class TaskFilesTest : public cdntest::CdnTaskTest {
protected:
    void SetUp() override {
        cdntest::CdnTaskTest::SetUp();
        saved = dir.path() / "saved";
        std::filesystem::create_directories(saved);
    }
    std::string savePath(const std::string& key) { return (saved / key).string(); }
    pbc::cdn::C2CDownloadRequest download(const std::string& key, const std::string& fileId,
                                          int64_t length) {
        return downloadRequest(key, fileId, length, savePath(key));
    }
    // The one result of a download of `key`.
    pbc::cdn::CdnDownloadResult fetch(const pbc::cdn::C2CDownloadRequest& r) {
        EXPECT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(r, &callback));
        EXPECT_TRUE(callback.waitForDownload(r.fileKey, kWaitMs)) << r.fileKey;
        auto results = callback.downloads(r.fileKey);
        EXPECT_EQ(1u, results.size()) << r.fileKey;
        return results.empty() ? pbc::cdn::CdnDownloadResult() : results[0];
    }
    // Regular files directly in `folder`, by name.
    static std::vector<std::string> filesIn(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.is_regular_file())
                names.push_back(entry.path().filename().string());
        }
        return names;
    }
    static std::string listed(const std::vector<std::string>& names) {
        std::string text;
        for (size_t i = 0; i < names.size() && i < 5; ++i)
            text += " " + names[i];
        return std::to_string(names.size()) + " left:" + text + (names.size() > 5 ? " ..." : "");
    }
    std::filesystem::path downloads() const { return root + "cdn/download"; }
    std::filesystem::path uploads() const { return root + "cdn/upload"; }

    std::filesystem::path saved;
};

TEST_F(TaskFilesTest, AHundredFailedDownloadsLeaveNoResumeFileAndNoWorkingFile) {
    const std::string plain(1000000, 'p');
    server->storeFile("fid", plain);
    struct Failure {
        const char* name;
        int count;
        int32_t code;
        int64_t rangesEach;  // served with data; -1: not counted
        // Before each task of the kind.
        std::function<void(const std::string& key)> arrange;
    };
    CdnDownloadKnobs refuseAtOnce;
    refuseAtOnce.refuseAfterRanges = 0;
    CdnDownloadKnobs refuseLater;
    refuseLater.refuseAfterRanges = 3;
    const Failure failures[] = {
        {"refused at the first range", 40, -5103099, 0,
         [&](const std::string&) { server->setDownloadKnobs(refuseAtOnce); }},
        // Three ranges go into the working file and the resume record first.
        {"refused after three ranges", 40, -5103099, 3,
         [&](const std::string&) { server->setDownloadKnobs(refuseLater); }},
        // Every block is in; the target is a folder the working file cannot replace.
        {"not moved over the target", 10, kDownloadMoveFailed, -1,
         [&](const std::string& key) {
             server->setDownloadKnobs(CdnDownloadKnobs());
             std::filesystem::create_directories(saved / key / "in-the-way");
         }},
    };
    int started = 0;
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        int64_t rangesBefore = server->servedRanges();
        for (int i = 0; i < failure.count; ++i) {
            std::string key = "failed" + std::to_string(started++);
            failure.arrange(key);
            EXPECT_EQ(failure.code, fetch(download(key, "fid", plain.size())).errCode) << key;
        }
        if (failure.rangesEach >= 0) {
            EXPECT_EQ(failure.count * failure.rangesEach, server->servedRanges() - rangesBefore);
        }
    }
    // The CDN drops every connection: each pack runs out of its (shortened)
    // total time.
    server->setResponder([](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.closeInsteadOfAnswer = true;
        return plan;
    });
    CdnNetConfig config = *cdnNetConfig();
    config.totalTimeoutMs = 300;
    config.retryWaitMs = 20;
    config.retryWaitLongMs = 20;
    setCdnNetConfig(config);
    size_t packsBefore = server->packCount();
    std::vector<std::string> dropped;
    while (started < 100) {
        dropped.push_back("failed" + std::to_string(started++));
        ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(download(dropped.back(), "fid", plain.size()),
                                                       &callback));
    }
    for (const std::string& key : dropped) {
        ASSERT_TRUE(callback.waitForDownload(key, kWaitMs)) << key;
        int32_t code = callback.downloads(key)[0].errCode;
        EXPECT_TRUE(code == -10000 - kPackTotalTimeout || code == -10000 - kPackNoRetriesLeft)
            << key << ": " << code;
    }
    EXPECT_LE(dropped.size(), server->packCount() - packsBefore);
    EXPECT_EQ(100u, callback.downloadTotal());

    EXPECT_TRUE(filesIn(downloads()).empty()) << listed(filesIn(downloads()));
    EXPECT_TRUE(filesIn(saved).empty()) << listed(filesIn(saved));
}

// Restarts and retries inside one task (a wrong total, a range the server
// calls invalid) still end with the whole file, and nothing else.
TEST_F(TaskFilesTest, ADownloadThatSucceedsLeavesOnlyItsTarget) {
    CdnNetConfig config = *cdnNetConfig();
    config.paramInvalidPauseMs = 5;
    setCdnNetConfig(config);
    struct Case {
        const char* name;
        size_t length;
        CdnDownloadKnobs knobs;
        size_t wrongTotals;
    };
    CdnDownloadKnobs restartTwice;  // 2000, then the restart's 1999, are both wrong
    restartTwice.totalsFirst = {2000};
    CdnDownloadKnobs retryARange;
    retryARange.paramInvalidLater = 1;
    const Case cases[] = {
        {"small", 1000, CdnDownloadKnobs(), 0},
        {"large", 1000000, CdnDownloadKnobs(), 0},
        {"restarted", 1000, restartTwice, 2},
        {"range asked again", 300000, retryARange, 0},
    };
    std::vector<std::string> targets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        std::string key = std::string("ok-") + std::to_string(targets.size());
        std::string plain(c.length, static_cast<char>('a' + targets.size()));
        server->storeFile("fid-" + key, plain);
        server->setDownloadKnobs(c.knobs);
        EXPECT_EQ(0, fetch(download(key, "fid-" + key, c.length)).errCode);
        EXPECT_EQ(c.wrongTotals, log().count("-21017.download media:invalid mFileLength"));
        EXPECT_TRUE(contents(savePath(key)) == plain);
        targets.push_back(key);
        std::vector<std::string> left = filesIn(saved);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(targets, left);
        EXPECT_TRUE(filesIn(downloads()).empty()) << listed(filesIn(downloads()));
    }
}

TEST_F(TaskFilesTest, FailedUploadsLeaveNoResumeFile) {
    server->refuseUploadsAfter(0);
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back("up" + std::to_string(i));
        std::string path = makeFile(keys.back(), 100000 + i, i);
        ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request(keys.back(), path), &callback));
    }
    for (const std::string& key : keys) {
        ASSERT_TRUE(callback.waitFor(key, kWaitMs)) << key;
        EXPECT_EQ(-5103099, callback.results(key)[0].errCode) << key;
    }
    EXPECT_TRUE(filesIn(uploads()).empty()) << listed(filesIn(uploads()));
}

// The service's stop (uninit) takes the files of the tasks it stops with it;
// while they run, the files are the owner's alone.
TEST_F(TaskFilesTest, TasksStoppedMidwayLeaveNothing) {
    server->setReading(false);
    server->storeFile("fid-stopped", std::string(400000, 's'));
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(download("stopped", "fid-stopped", 400000),
                                                   &callback));
    std::string path = makeFile("stopped-up", 2 * 1024 * 1024, 5);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("stopped-up", path), &callback));
    const std::string record = root + "cdn/download/" + cdnMd5Hex("stopped", 7) + ".info";
    const std::string upRecord = root + "cdn/upload/" + cdnMd5Hex("stopped-up", 10) + ".info";
    const std::string working = savePath("stopped") + ".cdncomtdl";
    // Both starts are past making their files (a fresh start removes a
    // resume file it opened and makes it again): the download makes its
    // working file last, the upload logs its MD5 after.
    ASSERT_TRUE(taliq::test::WaitFor("both tasks' files", [&] {
        return std::filesystem::exists(working) && log().count("calFileMd5 cost time ms") > 0;
    }));
    for (const std::string& file : {record, upRecord, working}) {
        struct stat info;
        ASSERT_EQ(0, ::stat(file.c_str(), &info)) << file;
        EXPECT_EQ(0600u, info.st_mode & 0777) << file;
    }
    for (const std::filesystem::path& folder : {downloads(), uploads()}) {
        struct stat info;
        ASSERT_EQ(0, ::stat(folder.c_str(), &info));
        EXPECT_EQ(0700u, info.st_mode & 0777) << folder;
    }

    ASSERT_EQ(0, pbc::cdn::CdnCoreUninit());
    EXPECT_TRUE(filesIn(downloads()).empty()) << listed(filesIn(downloads()));
    EXPECT_TRUE(filesIn(uploads()).empty()) << listed(filesIn(uploads()));
    EXPECT_TRUE(filesIn(saved).empty()) << listed(filesIn(saved));
    server->setReading(true);
}

// A stop that comes while a download's start is making its files waits until
// they are made and takes them all; the stopped task sends nothing. The
// start is held in the middle of its making by a line it logs: it finds the
// record of an earlier try, opens it, and logs that the working file beside
// it is missing before it makes both afresh.
TEST_F(TaskFilesTest, AStopWhileADownloadMakesItsFilesTakesThemAll) {
    const std::string key = "stopped-at-start";
    const int64_t length = 100000;
    server->storeFile("fid-start", std::string(length, 's'));
    std::string record(8 + CMediaContextBase::kBitmapBytes + 8, '\0');
    for (int i = 0; i < 4; ++i) {
        record[i] = static_cast<char>(CMediaContextBase::kContextMagic >> (8 * i));
        record[4 + i] = static_cast<char>(CMediaContextBase::kContextVersion >> (8 * i));
    }
    std::memcpy(record.data() + 8 + CMediaContextBase::kBitmapBytes, &length, sizeof(length));
    const std::filesystem::path resume =
        pbc::cdn::resumeFilePath(root, pbc::cdn::kDownloadResumeFolder, key);
    taliq::test::WriteFile(resume, record);

    log().holdAt("error: getFileLength");
    std::thread starting([&] {
        EXPECT_EQ(0,
                  pbc::cdn::CdnCoreStartC2CDownload(download(key, "fid-start", length), &callback));
    });
    const bool held = log().waitForHeld(kWaitMs);
    EXPECT_TRUE(held) << "the start did not reach its line";
    CMediaContextBase* context =
        held ? CDownloadMediaService::existing()->contexts().findContextByClientId(key) : nullptr;
    EXPECT_NE(nullptr, context);
    std::thread stopping([] { EXPECT_EQ(0, pbc::cdn::CdnCoreUninit()); });
    // Not disposed of meanwhile: the start holds the service's tick.
    EXPECT_TRUE(context != nullptr && taliq::test::WaitFor("the stop", [&] {
                    return context->mStatus.load() == CMediaContextBase::kStopRequested;
                }));
    log().release();
    stopping.join();
    starting.join();

    EXPECT_TRUE(filesIn(downloads()).empty()) << listed(filesIn(downloads()));
    EXPECT_TRUE(filesIn(saved).empty()) << listed(filesIn(saved));
    EXPECT_EQ(0u, server->packCount());
    EXPECT_EQ(0u, callback.downloadTotal());
}

}  // namespace
