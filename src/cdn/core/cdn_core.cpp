/*
 * Gates access to the transfer services and owns the library's start and shutdown sequence. A
 * singleton holds no data of its own: the flags, root folder and access records live in cdn_state,
 * and transfers run in the upload and download services. init must come first, then setCDNDnsInfo
 * must supply a usable access record, and only then does a start get past the checks here. A start
 * that ends in a non-zero code, whether from these checks or from the service, is also sent to the
 * report builder.
 */
#include "cdn/core/cdn_core.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/media/download_context.h"
#include "cdn/media/task_files.h"
#include "cdn/media/upload_service.h"
#include "cdn/net/host_service.h"
#include "cdn/net/native_thread.h"
#include "cdn/report/report_builder.h"
#include "cdn/rules/cdn_rules.h"

namespace pbc::cdn {
namespace {

const char kCdnCoreTag[] = "CDNTransportComponent";

// kind tells the direction: 1 for an upload, 2 for a download, as the two start methods pass it.
void describeRefusal(int32_t code, int32_t kind, int32_t fileType) {
    CdnTaskReport report;
    report.errCode = code;
    report.opType = kind;
    report.fileType = fileType;
    report.errorClass = 2;
    ReportBuilder::report(report);
}

}  // namespace

CdnCore* CdnCore::instance() {
    // Initialised once even when several threads arrive together, and never deleted, so late
    // callers still find it during process exit.
    static CdnCore* core = new CdnCore();
    return core;
}

// A second call while initialised keeps the first root and folders. The steps after the branches
// run in each case.
int32_t CdnCore::init(const char* root) {
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "init cdn component..");
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "PUBLICCOMPONENT_SVN_URL: %s", "taliq/src/cdn");
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "PUBLICCOMPONENT_PATH: %s", "src/cdn");
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "PUBLICCOMPONENT_SVN_REVISION: %s", "0");
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "PUBLICCOMPONENT_SVN_BUILD_TIME: %s", __DATE__);
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "PUBLICCOMPONENT_BUILD_JOB: %s", "local");
    if (isInited()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "CDNTransportComponent already inited,ignored!");
    } else if (root == nullptr) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "checkInitRoot failed, cdn root is null!");
    } else {
        // A start that slips in between these two calls is still refused, because isAvaible fails
        // while the root is empty.
        setInited(true);
        setRootFolder(root);
        // Read back from the state so the folders use the same root, cut to 255 characters, that
        // tasks read later. An existing folder makes mkdir fail without changing it, so a repeated
        // init is harmless here.
        std::string base = rootFolder();
        // Appended unchanged: the caller's root decides the separator.
        ::mkdir((base + "cdn").c_str(), 0700);
        ::mkdir((base + kDownloadResumeFolder).c_str(), 0700);
        ::mkdir((base + kUploadResumeFolder).c_str(), 0700);
    }
    // Must precede the services: the download service registers its timer slot in its constructor
    // only if the timer thread has already started.
    startTimerThread();
    CUploadMediaService::instance();
    CDownloadMediaService::instance();
    setStopping(false);
    return 0;
}

int32_t CdnCore::uninit() {
    if (!isInited()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "CDNTransportComponent not inited,uninit failed");
        return kCdnNotInited;
    }
    // Cleared before the tasks are stopped, so that a new start is refused while the old ones are
    // being ended.
    setInited(false);
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "uninit cdn component..");
    setRootFolder("");
    // existing() is used instead of instance() so that shutdown does not create a service merely
    // to stop it.
    if (CUploadMediaService* uploads = CUploadMediaService::existing())
        uploads->stopAllContexts();
    if (CDownloadMediaService* downloads = CDownloadMediaService::existing())
        downloads->stopAllContexts();
    setStopping(true);
    CHostService::resetHostSelection();
    return 0;
}

int32_t CdnCore::setCDNDnsInfo(const uint8_t* bytes, uint32_t length) {
    if (!isInited()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "CDNTransportComponent not inited,setCDNDnsInfo failed");
        return kCdnNotInited;
    }
    if (bytes == nullptr || length == 0) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "invalid param. size:%u, buf:0x%llX", length,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bytes)));
        return kCdnNoRuleBytes;
    }
    installCdnRules(bytes, length);
    return 0;
}

// Needs a key and first front address in slot 1, plus a root folder. Slot 1 serves file types
// other than 10001 and 10002.
bool CdnCore::isAvaible() {
    CdnInfo info = getCdnInfo(1);
    if (info.authkey.empty() || info.frontip1.empty() || rootFolder().empty()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "cdn info is invalid,not available");
        return false;
    }
    return true;
}

int32_t CdnCore::start_c2c_upload(const C2CUploadRequest& request, CdnCallback* callback) {
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "start c2cupload, filekey:%s, callback:0x%llX",
                request.fileKey.c_str(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(callback)));
    CDNUploadPara para = toUploadPara(request);
    int32_t ret = 0;
    // The checks run from cheap to costly: isAvaible copies a whole record under the state lock,
    // so it comes last.
    if (!isInited()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "CDNTransportComponent not inited,startupUploadMedia failed");
        ret = kCdnNotInited;
    } else if (callback == nullptr) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag,
                    "para is NULL or uploadcallback is NULL, startupUploadMedia failed");
        ret = kCdnBadParameters;
    } else if (!isAvaible()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "CDNTransportComponent is unAvailable,startupUploadMedia failed");
        ret = kCdnUnavailable;
    } else {
        XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "upload media:begin clientid = %s", para.clientMediaID.c_str());
        ret = CUploadMediaService::instance()->startupUploadMedia(para, callback);
    }
    if (ret != 0)
        describeRefusal(ret, 1, request.fileType);
    return ret;
}

// The service tries to schedule the task on the calling thread, so a task that fails at once can
// deliver its completion before this method returns 0.
int32_t CdnCore::start_c2c_download(const C2CDownloadRequest& request, CdnCallback* callback) {
    XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "start c2cdownload, filekey:%s, callback:0x%llX",
                request.fileKey.c_str(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(callback)));
    CDNDownloadPara para = toDownloadPara(request);
    int32_t ret = 0;
    if (!isInited()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "CDNTransportComponent not inited,startupDownloadMedia failed");
        ret = kCdnNotInited;
    } else if (callback == nullptr) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag,
                    "para is NULL or downloadCallback is NULL, startupDownloadMedia failed");
        ret = kCdnBadParameters;
    } else if (!isAvaible()) {
        XLOG_PRINTF(kLevelError, kCdnCoreTag, "CDNTransportComponent is unAvailable,startupDownloadMedia failed");
        ret = kCdnUnavailable;
    } else {
        XLOG_PRINTF(kLevelInfo, kCdnCoreTag, "download media:begin clientid = %s", para.clientMediaID.c_str());
        ret = CDownloadMediaService::instance()->startupDownloadMedia(para, callback);
    }
    if (ret != 0)
        describeRefusal(ret, 2, request.fileType);
    return ret;
}

// This and the functions below forward to the singleton and add no checks of their own.
int32_t CdnCoreStartC2CDownload(const C2CDownloadRequest& request, CdnCallback* callback) {
    return CdnCore::instance()->start_c2c_download(request, callback);
}

int32_t CdnCoreInit(const char* root) {
    return CdnCore::instance()->init(root);
}

int32_t CdnCoreSetDnsInfo(const uint8_t* bytes, uint32_t length) {
    return CdnCore::instance()->setCDNDnsInfo(bytes, length);
}

int32_t CdnCoreStartC2CUpload(const C2CUploadRequest& request, CdnCallback* callback) {
    return CdnCore::instance()->start_c2c_upload(request, callback);
}

int32_t CdnCoreUninit() {
    return CdnCore::instance()->uninit();
}

}  // namespace pbc::cdn
