#pragma once

// The library running against the CDN test server on 127.0.0.2: a key pair
// made at test time, rules naming 127.0.0.2 to 127.0.0.5, a temporary root,
// and a callback that records every call.

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "cdn/core/cdn_core.h"
#include "cdn/core/cdn_state.h"
#include "cdn/media/upload_context.h"
#include "cdn/net/net_config.h"
#include "cdn/net/pack_service.h"
#include "cdn/rules/cdn_rule.pb.h"
#include "cdn/transport/rsa_crypt.h"
#include "peers/taliq/cdn/cdn_rule_bytes.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "support/temp_dir.h"
#include "support/xlog_capture.h"

namespace cdntest {

using taliq::peer::CdnAnswerPlan;
using taliq::peer::CdnPackRecord;
using taliq::peer::CdnTestServer;


inline int32_t ip(int a, int b, int c, int d) {
    return taliq::peer::CdnRuleIp(a, b, c, d);
}

class RecordingCallback : public pbc::cdn::CdnCallback {
public:
    void onUploadCompleted(const std::string& key, const pbc::cdn::CdnUploadResult& result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mResults[key].push_back(result);
        mChanged.notify_all();
    }
    void onDownloadCompleted(const std::string& key,
                             const pbc::cdn::CdnDownloadResult& result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mDownloads[key].push_back(result);
        mChanged.notify_all();
    }
    bool waitForDownload(const std::string& key, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return !mDownloads[key].empty(); });
    }
    std::vector<pbc::cdn::CdnDownloadResult> downloads(const std::string& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDownloads[key];
    }
    size_t downloadTotal() {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (auto& [key, list] : mDownloads)
            n += list.size();
        return n;
    }
    int32_t progressCalls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProgressCalls;
    }
    void onProgress(const std::string&, int32_t finished, int32_t total) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mProgressCalls;
        mLastProgress = finished;
        mLastTotal = total;
    }
    bool waitFor(const std::string& key, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return !mResults[key].empty(); });
    }
    std::vector<pbc::cdn::CdnUploadResult> results(const std::string& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResults[key];
    }
    size_t total() {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (auto& [key, list] : mResults)
            n += list.size();
        return n;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, std::vector<pbc::cdn::CdnUploadResult>> mResults;
    std::map<std::string, std::vector<pbc::cdn::CdnDownloadResult>> mDownloads;
    int32_t mProgressCalls = 0;
    int32_t mLastProgress = 0;
    int32_t mLastTotal = 0;
};

class CdnTaskTest : public CdnLogTest {
protected:
    int captureLevel() const override { return kLevelAll; }
    void SetUp() override {
        CdnLogTest::SetUp();
        keys = taliq::peer::makeCdnTestKeyPair();
        ASSERT_FALSE(keys.modulusHex.empty());
        pbc::cdn::setCdnRsaPublicKey({keys.modulusHex, keys.exponentHex});
        server = std::make_unique<CdnTestServer>("127.0.0.2", 0);
        server->enableUploads(keys.privatePem);
        CdnNetConfig config;
        config.ports = {server->port(), server->port(), server->port()};
        config.timerPassMs = 5;
        config.receiveWaitPendingMs = 2;
        config.receiveWaitMs = 5;
        config.speedTestWaitMs = 500;
        setCdnNetConfig(config);
        root = dir.path().string() + "/";
        ASSERT_EQ(0, pbc::cdn::CdnCoreInit(root.c_str()));
        std::string bytes = taliq::peer::MakeLoopbackCdnRuleBytes();
        ASSERT_EQ(0, pbc::cdn::CdnCoreSetDnsInfo(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<uint32_t>(bytes.size())));
    }
    void TearDown() override {
        pbc::cdn::CdnCoreUninit();
        CPackService::instance()->stopAllHandlers();
        server.reset();
        setCdnNetConfig(CdnNetConfig());
        CdnLogTest::TearDown();
    }
    std::string makeFile(const std::string& name, size_t size, int seed = 1) {
        std::string bytes(size, '\0');
        uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            bytes[i] = static_cast<char>(x >> 16);
        }
        std::string path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        return path;
    }
    // A download of `fileId` saved at `savePath`; the user fields come back in
    // the result.
    pbc::cdn::C2CDownloadRequest downloadRequest(const std::string& key, const std::string& fileId,
                                                 int64_t length, const std::string& savePath) {
        pbc::cdn::C2CDownloadRequest r;
        r.fileKey = key;
        r.fileId = fileId;
        r.fileLength = static_cast<int32_t>(length);
        r.savePath = savePath;
        r.aesKey = "00112233445566778899aabbccddeeff";
        r.fileType = 5;
        r.userValue = 77;
        r.userText = "text";
        return r;
    }
    pbc::cdn::C2CUploadRequest request(const std::string& key, const std::string& path) {
        pbc::cdn::C2CUploadRequest r;
        r.fileKey = key;
        r.filePath = path;
        r.fileType = 5;
        r.toUser = "peer";
        return r;
    }
    std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    taliq::test::TempDir dir;
    std::string root;
    taliq::peer::CdnTestKeyPair keys;
    std::unique_ptr<CdnTestServer> server;
    RecordingCallback callback;
};

}  // namespace cdntest
