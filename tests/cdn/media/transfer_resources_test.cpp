// What finished transfers leave behind in the process, counted in /proc/self:
// descriptors, threads and eventfds. Net handlers (a thread, an eventfd and a
// connection each) may stay as spares for later tasks, at most
// CPackService::kMaxSpareHandlers of a kind, however many transfers ran.
#include <sstream>

#include "cdn/media/download_context.h"
#include "cdn/media/upload_service.h"
#include "cdn/net/net_handler.h"
#include "net/net_fixture.h"
#include "support/process_usage.h"
#include "support/wait.h"
#include "task_fixture.h"

namespace {

using cdntest::RefusingPort;
using taliq::test::ProcessUsage;
using taliq::test::ReadProcessUsage;

constexpr int kMostSpares = static_cast<int>(CPackService::kMaxSpareHandlers);

// The handlers left and their connections, as the pack service holds them.
struct Handlers {
    int count = 0;
    int uploads = 0;
    int openConnections = 0;
    bool allSpare = true;  // running, and quiet past the reuse minimum
    std::string text;
};

Handlers handlers() {
    Handlers seen;
    int64_t quietMin = cdnNetConfig()->reuseQuietMinMs;
    std::ostringstream text;
    CPackService::instance()->forEachHandler([&](CNetHandler* handler) {
        ++seen.count;
        seen.uploads += handler->isUpload();
        seen.openConnections += handler->isConnected();
        seen.allSpare = seen.allSpare && handler->state() == CNetHandler::kRunning &&
                        handler->queue().idleLongerThan(quietMin);
        text << " [" << handler->id() << (handler->isUpload() ? " upload" : " download")
             << " state " << handler->state() << " queue " << handler->queue().size() << "]";
    });
    seen.text = text.str();
    return seen;
}

class TransferResourcesTest : public cdntest::CdnTaskTest {
protected:
    void SetUp() override {
        cdntest::CdnTaskTest::SetUp();
        takeBaseline();
    }
    // Tasks that tests before this one in the process left behind stay out
    // of its counts.
    void takeBaseline() {
        baseline = ReadProcessUsage();
        contextsAtStart = contexts();
    }
    static size_t contexts() {
        return CUploadMediaService::instance()->contexts().size() +
               CDownloadMediaService::instance()->contexts().size();
    }

    std::string upload(const std::string& key) {
        std::string path = makeFile(key, 150000 + key.size() * 1000, static_cast<int>(key.size()));
        EXPECT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request(key, path), &callback));
        return key;
    }
    std::string download(const std::string& key) {
        server->storeFile("fid-" + key, std::string(120000, static_cast<char>(key.size())));
        pbc::cdn::C2CDownloadRequest r;
        r.fileKey = key;
        r.fileId = "fid-" + key;
        r.fileLength = 120000;
        r.savePath = (dir.path() / ("got-" + key)).string();
        r.aesKey = "00112233445566778899aabbccddeeff";
        r.fileType = 5;
        EXPECT_EQ(0, pbc::cdn::CdnCoreStartC2CDownload(r, &callback));
        return key;
    }
    // One upload and one download after another, each started as the one
    // before it ends: the worst case, where no quiet handler is there to take.
    void transferOneByOne(const std::string& round, int count) {
        for (int i = 0; i < count; ++i) {
            std::string up = upload(round + "-up" + std::to_string(i));
            ASSERT_TRUE(callback.waitFor(up));
            ASSERT_EQ(0, callback.results(up).back().errCode);
            std::string down = download(round + "-down" + std::to_string(i));
            ASSERT_TRUE(callback.waitForDownload(down));
            ASSERT_EQ(0, callback.downloads(down).back().errCode);
        }
    }

    // Every task of the test disposed of, every handler left a spare, at most
    // `most` of a kind, and the test server has closed its end of every
    // connection the library closed.
    bool settled(int most) {
        if (contexts() > contextsAtStart)
            return false;
        Handlers now = handlers();
        return now.allSpare && now.uploads <= most && now.count - now.uploads <= most &&
               server->openConnectionCount() == now.openConnections;
    }

    // What is left beyond the baseline is the spare handlers' own: a thread,
    // an eventfd and a connection each, and the test server's end of it.
    void expectOnlySpareHandlersLeft(const std::string& when, int most = kMostSpares) {
        SCOPED_TRACE(when);
        bool done = taliq::test::WaitUntil([&] { return settled(most); });
        Handlers left = handlers();
        ProcessUsage now = ReadProcessUsage();
        ASSERT_TRUE(done) << left.count << " handlers:" << left.text << "; "
                          << server->openConnectionCount()
                          << " connections open at the server; " << now << " against "
                          << baseline << " at the start";
        int peerEnds = server->openConnectionCount();
        EXPECT_LE(now.eventfds, baseline.eventfds + left.count) << now;
        EXPECT_LE(now.own_threads(), baseline.own_threads() + left.count) << now;
        EXPECT_LE(now.descriptors,
                  baseline.descriptors + left.openConnections + left.count + peerEnds)
            << now;
    }

    ProcessUsage baseline;
    size_t contextsAtStart = 0;
};

TEST_F(TransferResourcesTest, RepeatedTransfersKeepNoMoreThanTheSpareHandlers) {
    transferOneByOne("first", 6);
    expectOnlySpareHandlersLeft("after 6 uploads and 6 downloads");
    transferOneByOne("second", 12);
    expectOnlySpareHandlersLeft("after 12 more");
}

TEST_F(TransferResourcesTest, TransfersThatMetAnUnreachableServerGiveBackWhatTheyUsed) {
    // The server is out of reach: every connect is refused.
    RefusingPort refusing;
    ASSERT_NE(0, refusing.port());
    takeBaseline();  // with the refusing port's own descriptor
    CdnNetConfig config = *cdnNetConfig();
    CdnNetConfig down = config;
    down.ports = {refusing.port(), refusing.port(), refusing.port()};
    down.totalTimeoutMs = 1500;
    down.retryWaitMs = 200;
    down.retryWaitLongMs = 200;
    setCdnNetConfig(down);
    std::vector<std::string> uploads, downloads;
    for (int i = 0; i < 3; ++i) {
        uploads.push_back(upload("lost-up" + std::to_string(i)));
        downloads.push_back(download("lost-down" + std::to_string(i)));
    }
    for (const std::string& key : uploads) {
        ASSERT_TRUE(callback.waitFor(key, 60000)) << key;
        EXPECT_NE(0, callback.results(key).back().errCode) << key;
    }
    for (const std::string& key : downloads) {
        ASSERT_TRUE(callback.waitForDownload(key, 60000)) << key;
        EXPECT_NE(0, callback.downloads(key).back().errCode) << key;
    }
    // None of their handlers has a connection to offer a later task.
    expectOnlySpareHandlersLeft("after the failed transfers", 0);

    // Back in reach.
    setCdnNetConfig(config);
    transferOneByOne("back", 6);
    expectOnlySpareHandlersLeft("after the server came back");
}

}  // namespace
