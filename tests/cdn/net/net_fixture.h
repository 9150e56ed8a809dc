#pragma once

// Shared set-up of the transport tests: the library running (not stopping),
// a clock that moves only when a test moves it, short real-time sleeps, and
// every handler stopped afterwards. Waits for what other threads do are
// bounded generously; they only run out when the behaviour is broken.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdn/core/cdn_state.h"
#include "cdn/net/host_service.h"
#include "cdn/net/net_config.h"
#include "cdn/net/net_handler.h"
#include "cdn/net/pack_service.h"
#include "support/loopback_port.h"
#include "support/xlog_capture.h"

namespace cdntest {

constexpr int kWaitMs = 10000;

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Quick real-time sleeps; protocol periods keep their defaults unless a test
// changes them, and they only pass when the test moves the manual clock.
inline CdnNetConfig fastConfig(std::vector<uint16_t> ports) {
    CdnNetConfig config;
    config.ports = std::move(ports);
    config.idleSleepMs = 2;
    config.slowSleepMs = 2;
    config.notReadySleepMs = 2;
    config.receiveWaitPendingMs = 2;
    config.receiveWaitMs = 5;
    config.timerPassMs = 5;
    config.connectWaitMs = 2000;
    config.speedTestWaitMs = 2000;
    config.sendBackoffFirstMs = 15;
    config.sendBackoffStepMs = 2;
    config.sendBackoffLimitMs = 25;
    return config;
}

// One outcome a scene saw.
struct Outcome {
    std::string tag;  // the request's "fileid"
    bool success = false;
    int32_t code = 0;
    std::string retcode;
    std::string fileData;
};

class RecordingScene : public IPackCompleted {
public:
    void onPackSuccess(CBaseRequest* request, CBaseResponse* response) override {
        Outcome outcome;
        outcome.tag = tagOf(request);
        outcome.success = true;
        if (CField* field = response ? response->findField("retcode") : nullptr)
            outcome.retcode = field->valueString();
        if (CField* field = response ? response->findField("filedata") : nullptr)
            outcome.fileData = field->valueString();
        add(outcome);
    }
    void onPackError(CBaseRequest* request, PackResult* result) override {
        Outcome outcome;
        outcome.tag = tagOf(request);
        outcome.code = result ? result->code : 0;
        add(outcome);
    }
    std::vector<Outcome> outcomes() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOutcomes;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOutcomes.size();
    }
    bool waitFor(size_t count, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return mOutcomes.size() >= count; });
    }

private:
    static std::string tagOf(CBaseRequest* request) {
        CField* field = request ? request->findField("fileid") : nullptr;
        return field ? field->valueString() : std::string();
    }
    void add(const Outcome& outcome) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOutcomes.push_back(outcome);
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Outcome> mOutcomes;
};

inline std::unique_ptr<CDownloadRequest> downloadRequest(const std::string& tag,
                                                         const std::vector<std::string>& fronts,
                                                         int32_t contextId = 1,
                                                         int32_t subBytemapId = 0) {
    auto request = std::make_unique<CDownloadRequest>();
    DownloadRequestSource source;
    source.credentials.version = 1;
    source.credentials.uin = 42;
    source.credentials.authKey = "key";
    source.fileType = 1;
    source.fileId = tag;
    source.rsaValue = std::string(128, 'r');
    request->fill(source, 0, 1);
    for (const auto& ip : fronts)
        request->addFrontIp(ip);
    request->mContextId = contextId;
    request->mSubBytemapId = subBytemapId;
    return request;
}

// An upload pack carrying `data` as its file data, tagged by its "fileid"-less
// file key; used where the answer echoes the data.
inline std::unique_ptr<CUploadRequest> uploadRequest(const std::string& data,
                                                     const std::vector<std::string>& fronts,
                                                     int32_t contextId = 1,
                                                     int32_t subBytemapId = 0,
                                                     const std::string& lastIp = "") {
    auto request = std::make_unique<CUploadRequest>();
    UploadRequestSource source;
    source.credentials.version = 1;
    source.credentials.uin = 42;
    source.credentials.authKey = "key";
    source.fileType = 1;
    source.fileKey = "filekey";
    source.toUser = "user";
    source.fileLength = static_cast<int64_t>(data.size());
    source.rsaValue = std::string(128, 'r');
    source.fileMd5 = "0123456789abcdef0123456789abcdef";
    UploadPackContent content;
    content.data = data;
    request->fill(source, content);
    for (const auto& ip : fronts)
        request->addFrontIp(ip);
    request->setLastIp(lastIp);
    request->mContextId = contextId;
    request->mSubBytemapId = subBytemapId;
    return request;
}

// A port that refuses every connect, on 127.0.0.2 as anywhere, for as long as
// this lives: held from every other socket (another test running beside this
// one) meanwhile.
using RefusingPort = taliq::test::ReservedPort;

class NetTest : public CdnLogTest {
protected:
    void SetUp() override {
        CdnLogTest::SetUp();
        ManualClock::install();
        pbc::cdn::setStopping(false);
        CHostService::resetHostSelection();
    }
    void TearDown() override {
        CPackService::instance()->stopAllHandlers();
        CHostService::resetHostSelection();
        setCdnNetConfig(CdnNetConfig());
        CdnLogTest::TearDown();
    }
    // Most lines are level 1 and up; level 0 lines are only the pairing traces.
    int captureLevel() const override { return kLevelAll; }
    size_t logCount(const std::string& part) { return log().count(part); }
    bool waitForLog(const std::string& part, size_t count = 1, int timeoutMs = kWaitMs) {
        return waitUntil([&] { return log().count(part) >= count; }, timeoutMs);
    }
};

}  // namespace cdntest
