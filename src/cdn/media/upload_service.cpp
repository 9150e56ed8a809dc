/*
 * Validates upload requests, turns each accepted one into a queued context and starts queued
 * contexts from a timer tick. startupUploadMedia returns once the context is in mContextMgr, and
 * the tick finds it there later. Both also set the interval of the one timer slot: short when an
 * upload arrives, long when a tick finds no contexts.
 */
#include "cdn/media/upload_service.h"

#include <atomic>

#include "cdn/comm/xlogger.h"
#include "cdn/media/storage_io.h"

namespace {

const char kUploadServiceTag[] = "CUploadMediaService";
std::atomic<CUploadMediaService*> gService{nullptr};

bool readable(const std::string& path) {
    int fd = CStorageIO::openForRead(path);
    if (fd < 0)
        return false;
    CStorageIO::closeFile(fd);
    return true;
}

}  // namespace

CUploadMediaService* CUploadMediaService::instance() {
    static CUploadMediaService* service = [] {
        auto* made = new CUploadMediaService();
        gService.store(made);
        return made;
    }();
    return service;
}

// Gives null until instance() has run once, and does not create the service itself.
CUploadMediaService* CUploadMediaService::existing() {
    return gService.load();
}

CUploadMediaService::CUploadMediaService() {
    if (isTimerThreadStarted())
        registerTimerSlot(kUploadTimerSlot, kBusyInterval, this, 0);
}

int CUploadMediaService::startupUploadMedia(const pbc::cdn::CDNUploadPara& p,
                                            pbc::cdn::CdnCallback* callback) {
    if (p.fileType == 3 && (!p.hasThumb || p.thumbfileFullPath.empty())) {
        XLOG_PRINTF(kLevelError, kUploadServiceTag, "thumbfileFullPath is invalid %s , or hasThumb = false ",
                    p.thumbfileFullPath.c_str());
        return -20003;
    }
    if (p.clientMediaID.empty()) {
        XLOG_PRINTF(kLevelError, kUploadServiceTag, "clientMediaID is empty.");
        return -20003;
    }
    if (p.hasThumb && p.thumbfileFullPath.empty()) {
        XLOG_PRINTF(kLevelError, kUploadServiceTag, "thumbfileFullPath is invalid %s", p.thumbfileFullPath.c_str());
        return -20003;
    }
    if (!p.thumbfileFullPath.empty() && !readable(p.thumbfileFullPath)) {
        XLOG_TS(kLevelError, kUploadServiceTag, "file %_ can not read.", p.thumbfileFullPath);
        return -20003;
    }
    if (!p.fileFullPath.empty() && !readable(p.fileFullPath)) {
        XLOG_TS(kLevelError, kUploadServiceTag, "file %_ can not read.", p.fileFullPath);
        return -20003;
    }
    XLOG_PRINTF(kLevelInfo, kUploadServiceTag, "oldcdn upload media:startupUploadMedia in");
    // The client ID identifies an upload, so a second request with the same ID gets -21005 while
    // the first context is still held.
    if (mContextMgr.findContextByClientId(p.clientMediaID) != nullptr) {
        XLOG_PRINTF(kLevelVerbose, kUploadServiceTag, "upload media:find context in mContextMgr");
        return -21005;
    }
    auto* context = new (std::nothrow) CUploadMediaContext(p, callback);
    if (context == nullptr)
        return -1;
    // The tick can reach the context only after addContext, so the MD5 work is begun before the
    // timer thread can touch it.
    context->beginFileMd5();
    mContextMgr.addContext(context);
    if (isTimerThreadStarted()) {
        // Registering again brings the slot back to 20 after an idle tick set it to 100, and
        // covers a service built before the timer thread started.
        registerTimerSlot(kUploadTimerSlot, kBusyInterval, this, 0);
        setTimerSlotActive(kUploadTimerSlot, true);
    }
    return 0;
}

void CUploadMediaService::onTimer(int32_t) {
    if (mContextMgr.size() == 0) {
        registerTimerSlot(kUploadTimerSlot, kIdleInterval, this, 0);
        setTimerSlotActive(kUploadTimerSlot, true);
        return;
    }
    mContextMgr.removeCleanableContexts();
    mContextMgr.onTimerRunningContexts();
    if (mContextMgr.getRunningCount() >= 2)
        return;
    CMediaContextBase* next = mContextMgr.getFirstContextNeedHandle();
    if (next == nullptr)
        return;
    // Just this one candidate is considered. If it has priority 1 and a low-priority context is
    // already running, the tick ends without trying another.
    if (next->mPriority == 1 && mContextMgr.getRunningLowPriorityCount() >= 1)
        return;
    XLOG_PRINTF(kLevelVerbose, kUploadServiceTag, "upload media:startDoScene mPriority = %d ClientID = %s",
                next->mPriority, next->getClientId().c_str());
    // Disposal runs only on this thread, so `next` is still alive here.
    next->startDoScene();
}

void CUploadMediaService::stopAllContexts() {
    mContextMgr.stopAllContexts();
}
