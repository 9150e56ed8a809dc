/*
 * Runs downloads from request to finished file. The service queues tasks and starts them from its
 * timer; a task opens or resumes its working file, then sends scenes that each fetch ranges of
 * encrypted blocks. A reply is verified, decrypted and written, after which its bits are set and
 * the bitmap is saved for a later resume. When no bit is missing, the working file replaces the
 * target and the caller is told. The atomic task status decides which thread may end a task, and
 * the callback lock keeps progress and completion calls apart.
 */
#include "cdn/media/download_context.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cdn/comm/aes_crypt.h"
#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/media/storage_io.h"
#include "cdn/media/task_files.h"
#include "cdn/media/upload_context.h"
#include "cdn/net/native_socket.h"
#include "cdn/net/net_config.h"
#include "cdn/net/pack_service.h"
#include "cdn/transport/rsa_crypt.h"

namespace {

const char kDownloadContextTag[] = "CDownloadMediaContext";
// Equals seven blocks of 8192 bytes. In this code it sets the small-download limit and the cap on
// continued ranges; the ranges themselves come from the bitmap.
constexpr int32_t kPackSize = 57344;

void receiveProgress(int32_t contextId, int64_t bytes) {
    // The hook is installed while the service is still being constructed, so existing() can return
    // null here and the bytes are then ignored.
    if (CDownloadMediaService* service = CDownloadMediaService::existing())
        service->contexts().dispatchSockRecvMessage(contextId, bytes);
}

}  // namespace

namespace pbc::cdn {

CDNDownloadPara toDownloadPara(const C2CDownloadRequest& request) {
    CDNDownloadPara para;
    para.clientMediaID = request.fileKey;
    para.fullPath = request.savePath;
    para.fileType = request.fileType;
    para.fileLength = request.fileLength;
    para.aesKey = request.aesKey;
    para.fileId = request.fileId;
    para.storageMode = request.storageMode;
    // Priority 2 lets the scheduler run the task while fewer than two others are running.
    para.priority = 2;
    para.userValue = request.userValue;
    para.userText = request.userText;
    para.statFlag = request.statFlag;
    para.timeLimitA = request.timeLimitA;
    para.timeLimitB = request.timeLimitB;
    return para;
}

}  // namespace pbc::cdn

CDownloadMediaContext::CDownloadMediaContext(const pbc::cdn::CDNDownloadPara& para,
                                             pbc::cdn::CdnCallback* callback) {
    // This copy is kept apart from the working fields because failFinishing builds a restarted
    // task from it.
    mPara.clientMediaID = para.clientMediaID;
    mPara.fullPath = para.fullPath;
    mPara.fileType = para.fileType;
    mPara.fileLength = para.fileLength;
    mPara.aesKey = para.aesKey;
    mPara.fileId = para.fileId;
    mPara.storageMode = para.storageMode;
    mPara.priority = para.priority;
    mPara.restarts = para.restarts;
    takeCdnIdentity(para.fileType);
    mFileKey = para.clientMediaID;
    mFileID = para.fileId;
    mFileLength = para.fileLength;
    mFileFullPath = para.fullPath;
    takeAesKey(para.aesKey, false);
    // The record's path depends on the client id, so a later task with the same id finds the
    // earlier bitmap. mFileKey must be set before this.
    mContextInfoPath =
        pbc::cdn::resumeFilePath(pbc::cdn::rootFolder(), pbc::cdn::kDownloadResumeFolder, mFileKey);
    // The working file sits beside the target, so the final move stays within one folder and the
    // target is not touched until the download is complete.
    mWorkingFilePath = mFileFullPath + pbc::cdn::kWorkingFileSuffix;
    mPriority = para.priority;
    mUserValue = para.userValue;
    mUserText = para.userText;
    mCallback = callback;
    mStorageMode = para.storageMode;
    mReportInfo.kind = 2;
    mReportInfo.netType = mNetType;
    mReportInfo.fileKey = mFileKey;
    mReportInfo.fileType = mFileType;
    mReportInfo.fileLength = mFileLength;
    mReportInfo.reportFlag = para.statFlag ? 1 : 0;
    mPackByNetType = false;
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "download media:mFileKey     =%s", mFileKey.c_str());
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "download media:mFileID      =%s", XLogServerText(mFileID).c_str());
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "download media:mFileLength  =%lld",
                static_cast<long long>(mFileLength));
    XLOG_PRINTF(kLevelVerbose, kDownloadContextTag, "download media:CDownloadMediaContext in");
}

CDownloadMediaContext::~CDownloadMediaContext() {
    // Scenes keep a raw pointer to this task, so they are closed before its members are destroyed.
    closeAllScene();
}

std::string CDownloadMediaContext::getClientId() const {
    // Returns a copy under the lock because failFinishing clears the key from another thread's
    // point of view at any time.
    std::lock_guard<std::mutex> lock(mKeyLock);
    return mFileKey;
}

// Opens the task's files and chooses between resuming and starting afresh. It resumes only if the
// saved record can be read, names the same plain length and has a non-empty working file;
// otherwise both files are made new and the bitmap is cleared.
int CDownloadMediaContext::initData() {
    TaskFilesMaking making(*this);
    if (!making.allowed())
        return kStoppedAtStart;
    bool resumed = false;
    if (mFileLength > 0 && mFileLength <= kMaxFileLength && setPlainLength(mFileLength)) {
        int fd = CStorageIO::openOrCreateFile(mContextInfoPath);
        {
            // The descriptor is stored before readContextInfoFile runs, since that call is given
            // no descriptor of its own.
            ScopedLock lock(mContextInfoLock);
            mContextInfoFile = fd;
        }
        // The record: the bitmap, then the plain length it belongs to.
        uint8_t record[kBitmapBytes + 8];
        if (fd >= 0 && CStorageIO::getFileLength(mContextInfoPath) > 0 &&
            readContextInfoFile(record, sizeof(record)) == 0) {
            int64_t saved = 0;
            std::memcpy(&saved, record + kBitmapBytes, 8);
            int64_t working = CStorageIO::getFileLength(workingPath());
            // A record for another length would mark the wrong blocks as present, and without a
            // working file its set bits would stand for data that does not exist.
            if (saved == mFileLength && working > 0) {
                resumed = true;
                setFileBitmap(record);
                std::memcpy(mSavedBitmap, record, kBitmapBytes);
            }
        }
    }
    if (resumed) {
        int media = CStorageIO::openOrCreateFile(workingPath());
        if (media < 0) {
            XLOG_PRINTF(kLevelError, kDownloadContextTag, "path 1, download media:openMediaFile failed ret = %d oldpath =%s",
                        CStorageIO::lastError(), workingPath().c_str());
            return kDownloadOpenFailed;
        }
        ScopedLock lock(mMediaFileLock);
        mMediaFile = media;
    } else {
        // The stale record is dropped before the working file is emptied, so the old bitmap is not
        // left describing an empty file. Failing to create the new record does not stop the task;
        // later saves then log an error and just the ability to resume is lost.
        closeContextInfoFile();
        CStorageIO::deleteFile(mContextInfoPath);
        int info = CStorageIO::createFile(mContextInfoPath);
        {
            ScopedLock lock(mContextInfoLock);
            mContextInfoFile = info;
        }
        // A fresh start never keeps the tail of an older working file.
        int media = CStorageIO::openOrCreateFile(workingPath());
        if (media < 0 || ::ftruncate(media, 0) != 0) {
            XLOG_PRINTF(kLevelError, kDownloadContextTag, "path 2, download media:openMediaFile failed ret = %d oldpath =%s",
                        CStorageIO::lastError(), workingPath().c_str());
            CStorageIO::closeFile(media);
            return kDownloadOpenFailed;
        }
        {
            ScopedLock lock(mMediaFileLock);
            mMediaFile = media;
        }
        uint8_t zero[kBitmapBytes] = {};
        setFileBitmap(zero);
        std::memset(mSavedBitmap, 0, kBitmapBytes);
    }
    if (mFileLength <= 0 || mBlockCount == 0) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:init data failed,mBytemapSize = %d", mBlockCount);
        return kDownloadNoLength;
    }
    if (mFileLength > kMaxFileLength) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "file too big, mFileLength = %lld",
                    static_cast<long long>(mFileLength));
        return kDownloadTooBig;
    }
    mReportInfo.kind = resumed ? 4 : 2;
    mReportInfo.startTime = nowMilliseconds();
    // Set bits are blocks already held. With 10 blocks and 4 missing, 6 * kBlockSize is counted as
    // present at the start.
    mReportInfo.bytesAtStart =
        static_cast<int64_t>(mBlockCount - getBit0Count(0, mBlockCount - 1)) * kBlockSize;
    mReportInfo.errCode = 0;
    return 0;
}

// Takes a queued task to running and picks its first requests. Errors found here go through
// onFinishedDoScene, so the caller hears of them by callback even though the service's start call
// returns 0.
int CDownloadMediaContext::startDoScene() {
    int32_t queued = kQueued;
    // The exchange lets one caller through. On failure it writes the actual status into queued,
    // which is what the log shows.
    if (!mStatus.compare_exchange_strong(queued, kRunningStatus)) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:startup with error status = %d", queued);
        return kDownloadStartedTwice;
    }
    int ret = initData();
    // Tested before ret, because a stop during initData can also make initData fail, and a stopped
    // task must end without a completion call.
    if (mStatus.load() == kStopRequested) {
        // Stopped while it made its files, which went with the stop: no
        // pack goes out.
        XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "download media:stopped at its start");
        onFinishedDoScene(kStoppedAtStart);
        return kStoppedAtStart;
    }
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:initData failed");
        onFinishedDoScene(ret);
        return ret;
    }
    int32_t missing = getBit0Count(0, mBlockCount - 1);
    // Reached when an earlier run saved its last block but ended before the move. Code 0 takes the
    // normal success path, which moves the file.
    if (missing == 0) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:media already completed ");
        onFinishedDoScene(0);
        return 0;
    }
    {
        ScopedLock lock(mCallbackLock);
        // Progress begins at the bytes already held, so a resumed download does not report from
        // zero.
        mReceivedBytes = static_cast<int64_t>(mBlockCount - missing) * kBlockSize;
    }
    // With 8192-byte blocks the limit is 2 * 57344 = 114688 bytes, or 14 blocks. Up to 14 missing
    // blocks go straight to the sub-bitmap scenes; 15 or more begin with a single block scene. The
    // short way has no first reply to measure, so mRtt gets a fixed value.
    if (2 * static_cast<int64_t>(kPackSize) >= static_cast<int64_t>(missing) * kBlockSize) {
        mRtt = 400;
        startSceneWithSubByteMap();
        return 0;
    }
    ret = startSceneWithBlock();
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:startSceneWithBlock failed");
        onFinishedDoScene(ret);
    }
    return ret;
}

// Fetches the first missing run with one scene. Its reply supplies mRtt, and OnFinishedBlock then
// splits what is left among several scenes.
int CDownloadMediaContext::startSceneWithBlock() {
    XLOG_PRINTF(kLevelVerbose, kDownloadContextTag, "download media:startSceneWithBlock clientid = %s",
                getClientId().c_str());
    int32_t start = 0;
    int32_t count = 0;
    getFirstBit0Group(0, mBlockCount - 1, start, count);
    if (count == 0) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:getFirstBit0Group failed");
        return kDownloadNoRun;
    }
    auto* scene = new CNetSceneDownload(this);
    // Added before it sends, so the task already lists the scene when a reply or a cancel arrives.
    addScene(scene);
    scene->doSceneWithBlock(this, start, count, 0);
    return 0;
}

// Splits the missing blocks into parts and gives each part its own scene.
void CDownloadMediaContext::startSceneWithSubByteMap() {
    initSubBitmap();
    XLOG_PRINTF(kLevelVerbose, kDownloadContextTag, "download media:startSceneWithSubByteMap mSubBytemapSize = %d",
                mSubBytemapSize);
    std::vector<CNetSceneDownload*> scenes;
    for (int32_t i = 0; i < mSubBytemapSize; ++i) {
        auto* scene = new CNetSceneDownload(this);
        addScene(scene);
        scenes.push_back(scene);
    }
    uint32_t pieces[kMaxSubBytemaps];
    // The scenes are all listed and the descriptors copied before the first send, because a send
    // can end the task at once. Scenes started after that see the finished status and send
    // nothing.
    std::memcpy(pieces, mSubBytemaps, sizeof(pieces));
    for (size_t i = 0; i < scenes.size(); ++i)
        scenes[i]->doSceneWithSubByteMap(this, pieces[i], static_cast<int32_t>(i));
}

void CDownloadMediaContext::OnFinishedBlock() {
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "download media:OnFinishedBlock clientid = %s", getClientId().c_str());
    // With nothing missing this starts no scene; the onFinishedDoScene(0) that the block scene
    // calls next ends the task.
    if (getBit0Count(0, mBlockCount - 1) > 0)
        startSceneWithSubByteMap();
    else
        XLOG_PRINTF(kLevelDebug, kDownloadContextTag, "download media:context is already complete");
}

// Checks, decrypts and writes one range. It leaves the bitmap alone: the scene sets the bits only
// after a return of 0, so a failed range stays missing.
int CDownloadMediaContext::saveMediaBuf(const uint8_t* bytes, size_t length, int32_t firstBlock,
                                        int32_t blockCount, const std::string& md5) {
    // ECB keeps positions, so block n starts at the same offset in the encrypted data and in the
    // file: with 8192-byte blocks, block 3 starts at 24576.
    int64_t offset = static_cast<int64_t>(firstBlock) * kBlockSize;
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "saveMediaBuf: fileOffset = %lld, encryptBufLength=%d, fileLen=%lld",
                static_cast<long long>(offset), static_cast<int>(length),
                static_cast<long long>(mFileLength));
    // The digest covers the encrypted bytes, so it is compared before decryption. A reply without
    // a digest skips this test.
    if (!md5.empty()) {
        std::string actual = cdnMd5Hex(bytes, length);
        if (actual != md5) {
            XLOG_PRINTF(kLevelError, kDownloadContextTag, "saveMedisBuf encrybuf md5 not match, encry md5:%s, resp md5:%s",
                        actual.c_str(), XLogServerText(md5).c_str());
            return kDownloadMd5Mismatch;
        }
    }
    int64_t asked = static_cast<int64_t>(blockCount) * kBlockSize;
    // Measured against the encrypted length, which is longer than the plain one because of
    // padding. Only this range may be shorter than asked.
    bool last = offset + static_cast<int64_t>(length) >= mCipherLength;
    // The data must be the range asked for: whole blocks, or the file's end.
    if (length == 0 || static_cast<int64_t>(length) > asked || length % 16 != 0 ||
        (!last && static_cast<int64_t>(length) != asked)) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:range length %d does not fit %lld",
                    static_cast<int>(length), static_cast<long long>(asked));
        return kDownloadRangeMismatch;
    }
    if (last)
        XLOG_PRINTF(kLevelVerbose, kDownloadContextTag, "is last block, fileOffset = %lld, encryptBufLength=%d, fileLen=%lld",
                    static_cast<long long>(offset), static_cast<int>(length),
                    static_cast<long long>(mFileLength));
    std::vector<uint8_t> plain;
    if (pbc::cdn::aesEcbDecrypt(mAesKey.data(), mAesKey.size(), bytes, length, last, &plain) !=
        pbc::cdn::kAesOk) {
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:ECBDecrypt failed");
        return kDownloadDecryptFailed;
    }
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "saveMediaBuf clientId:%s, path:%s", getClientId().c_str(),
                mFileFullPath.c_str());
    int64_t written = static_cast<int64_t>(plain.size());
    int ret;
    {
        ScopedLock lock(mMediaFileLock);
        // A final range can decrypt to nothing, and that counts as written.
        ret = plain.empty() ? 0 : CStorageIO::writeFile(mMediaFile, offset, plain.data(), written);
    }
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "saveMediaBuf writed size:%d", static_cast<int>(written));
    if (ret != 0) {
        if (written != static_cast<int64_t>(plain.size()))
            XLOG_PRINTF(kLevelError, kDownloadContextTag, "saveMediaBuf size error");
        XLOG_PRINTF(kLevelError, kDownloadContextTag, "saveMediaBuf error");
        return kDownloadWriteFailed;
    }
    // The decrypted end of the final range is the file's true length, which doFinishedSuccess uses
    // to cut the file.
    if (last)
        mPlainEnd = offset + static_cast<int64_t>(plain.size());
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "saveMediaBuf ok");
    return 0;
}

// Writes the bitmap followed by the plain length, the layout initData reads back. It runs after
// the data is written, so a process that ends in between merely fetches that range again.
int CDownloadMediaContext::saveContextInfo() {
    uint8_t record[kBitmapBytes + 8];
    copyFileBitmap(record);
    {
        ScopedLock lock(mBitmapLock);
        std::memcpy(mSavedBitmap, record, kBitmapBytes);
    }
    std::memcpy(record + kBitmapBytes, &mFileLength, 8);
    int32_t length = sizeof(record);
    return writeContextInfoFile(record, length);
}

// Runs on the receiving path, so it just adds to an atomic counter; the caller is told later from
// the timer.
void CDownloadMediaContext::onSockRecvMessage(int32_t, int64_t bytes) {
    if (bytes > 0 && mStatus.load() == kRunningStatus)
        mPendingBytes.fetch_add(bytes);
}

void CDownloadMediaContext::onTimerProgress() {
    // The exchange takes the count and clears it in one step, so bytes arriving meanwhile are kept
    // for the next tick.
    int64_t bytes = mPendingBytes.exchange(0);
    if (bytes <= 0 || mStatus.load() != kRunningStatus)
        return;
    ScopedLock lock(mCallbackLock);
    // Received bytes can exceed the plain length through padding or repeated ranges, so the sum is
    // capped.
    mReceivedBytes = std::min(mReceivedBytes + bytes, mFileLength);
    // A step is more than 1/120 of the file, or the first arrival at its end. For a file of
    // 1200000 bytes, 10000 new bytes are not enough and 10001 are.
    bool step = (mReceivedBytes - mReportedBytes) * 120 > mFileLength ||
                (mReceivedBytes >= mFileLength && mReportedBytes < mFileLength);
    if (!step)
        return;
    mReportedBytes = mReceivedBytes;
    mProgressTotal = static_cast<int32_t>(std::min<int64_t>(mFileLength, INT32_MAX));
    mProgressFinished = static_cast<int32_t>(std::min<int64_t>(mReceivedBytes, INT32_MAX));
    mProgressStatus = mStatus.load();
    int64_t now = nowMilliseconds();
    // At most one call in about 100 ms reaches the caller. The reported position has already moved
    // on, so a step dropped here is not repeated.
    if (now - mLastProgressTime <= 100)
        return;
    mLastProgressTime = now;
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "download media:onProgress finished  %d, total  %d",
                mProgressFinished, mProgressTotal);
    // Called with the callback lock held. Completion takes the same lock and then clears
    // mCallback, so no progress call can follow a completion. The callback must therefore return
    // promptly.
    if (mCallback != nullptr)
        mCallback->onProgress(getClientId(), mProgressFinished, mProgressTotal);
}

// Receives the outcome of each scene. Any error ends the whole task; code 0 ends it only when no
// block is missing. Once the task has left the running status, late outcomes are ignored, and
// after a stop request the task becomes failed without a completion call.
int CDownloadMediaContext::onFinishedDoScene(int32_t code) {
    int32_t status = mStatus.load();
    if (status == kStopRequested) {
        if (mStatus.compare_exchange_strong(status, kFailed))
            XLOG_PRINTF(kLevelError, kDownloadContextTag, "download media:onFinishedDoScene by user cancel");
        return 0;
    }
    if (status != kRunningStatus)
        return 0;
    if (code != 0) {
        doFinishedError(code);
        return -1;
    }
    // Two scenes may both see the full bitmap; the status exchange in doFinishedSuccess lets one
    // of them continue.
    if (getBit0Count(0, mBlockCount - 1) == 0)
        doFinishedSuccess();
    return 0;
}

// Turns the working file into the target, then reports.
void CDownloadMediaContext::doFinishedSuccess() {
    int32_t running = kRunningStatus;
    if (!mStatus.compare_exchange_strong(running, kFinishing))
        return;
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "download media:end context is complete");
    // The working file is cut to the file's end before it replaces the target.
    int64_t end = mPlainEnd.load() >= 0 ? mPlainEnd.load() : mFileLength;
    bool cut;
    {
        ScopedLock lock(mMediaFileLock);
        // Synced before the move, so the target's name does not come to stand for data still
        // waiting to be written.
        cut = mMediaFile >= 0 && ::ftruncate(mMediaFile, end) == 0 && ::fsync(mMediaFile) == 0;
    }
    closeMediaFile();
    // The status is already kFinishing, so a failure goes directly to failFinishing;
    // doFinishedError expects a running task and would do nothing.
    if (!cut || CStorageIO::moveFile(workingPath(), mFileFullPath) != 0) {
        // Not a success: the caller has no file.
        failFinishing(kDownloadMoveFailed);
        return;
    }
    removeTaskFiles();
    // Zero parts means that no split took place. Counting it as one also keeps the division below
    // valid.
    int32_t pieces = mSubBytemapSize == 0 ? 1 : mSubBytemapSize;
    mReportInfo.endTime = nowMilliseconds();
    mReportInfo.errCode = 0;
    mReportInfo.bytesAtEnd = mFileLength;
    mReportInfo.subBytemapCount = pieces;
    mReportInfo.bytesPerSubBytemap = mFileLength / pieces;
    pbc::cdn::CdnDownloadResult result;
    result.fileKey = getClientId();
    result.errCode = 0;
    result.fileLength = static_cast<int32_t>(std::min<int64_t>(end, INT32_MAX));
    result.userValue = mUserValue;
    result.reportLine = getReportInfo();
    result.fileId = mFileID;
    result.userText = mUserText;
    // Bytes per millisecond is roughly KB per second, and the added 1 avoids dividing by zero:
    // 1000000 bytes in 499 ms give 2000.
    int64_t cost = mReportInfo.endTime - mReportInfo.startTime;
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "cdntaskend [DOWNLOAD]: %s", result.reportLine.c_str());
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag,
                "cdntaskend [DOWNLOAD]: success !!!! cost = %d ms, rate = %d KB/s ,block = %d\n",
                static_cast<int>(cost),
                static_cast<int>((mFileLength - mReportInfo.bytesAtStart) / (cost + 1)), pieces);
    {
        ScopedLock lock(mCallbackLock);
        if (mCallback != nullptr) {
            // Cleared right after the call and under the same lock, so the completion is delivered
            // once.
            mCallback->onDownloadCompleted(result.fileKey, result);
            mCallback = nullptr;
        }
    }
    // Set as the last step, when this method no longer needs the task's fields.
    mStatus.store(kSucceeded);
}

void CDownloadMediaContext::doFinishedError(int32_t code) {
    int32_t running = kRunningStatus;
    // The first error wins; scenes that fail while the task is finishing return here.
    if (!mStatus.compare_exchange_strong(running, kFinishing))
        return;
    failFinishing(code);
}

// Expects the status to be kFinishing already, which ensures that one thread runs it. It stops the
// other scenes, removes the files, and then either restarts with a corrected length or reports the
// error.
void CDownloadMediaContext::failFinishing(int32_t code) {
    mErrCode = code;
    XLOG_PRINTF(kLevelDebug, kDownloadContextTag, "download media:scene err,errcode = %d", code);
    cancelAllScene();
    closeMediaFile();
    // Before the restart makes its own under the same names, and before the
    // caller hears of the end.
    removeTaskFiles();
    // A wrong length can be repaired when the server has named a usable total. The restart count
    // limits this, so a server that keeps changing its answer cannot cause an endless loop.
    if (code == kDownloadWrongTotal &&
        mPara.restarts < pbc::cdn::CDNDownloadPara::kMaxWrongTotalRestarts &&
        mServerTotal.load() > 0) {
        pbc::cdn::CdnCallback* callback;
        {
            ScopedLock lock(mCallbackLock);
            // The callback moves to the new task, so this one can no longer complete towards the
            // caller.
            callback = mCallback;
            mCallback = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(mKeyLock);
            // The service refuses a client id that is already in use, so the old task gives up its
            // key first.
            mFileKey.clear();
        }
        pbc::cdn::CDNDownloadPara again = mPara;
        // Padding adds 1 to 16 bytes, so total - 1 is the longest possible plain length and passes
        // the later check with a gap of 1. For a total of 1008 the restart asks for 1007, and
        // mPlainEnd then cuts the file to its true end.
        again.fileLength = mServerTotal.load() - 1;
        again.restarts = mPara.restarts + 1;
        mStatus.store(kFailed);
        int ret = callback ? CDownloadMediaService::instance()->startupDownloadMedia(again, callback)
                           : -1;
        if (ret != 0 && callback != nullptr) {
            // The restart was refused: this task reports the refusal itself.
            pbc::cdn::CdnDownloadResult result;
            result.fileKey = mPara.clientMediaID;
            result.errCode = ret;
            result.fileId = mFileID;
            ScopedLock lock(mCallbackLock);
            callback->onDownloadCompleted(result.fileKey, result);
        }
        return;
    }
    int32_t pieces = mSubBytemapSize == 0 ? 1 : mSubBytemapSize;
    mReportInfo.endTime = nowMilliseconds();
    // The bitmap in memory outlives the deleted files, so it still tells how much had arrived.
    mReportInfo.bytesAtEnd =
        static_cast<int64_t>(mBlockCount - getBit0Count(0, mBlockCount - 1)) * kBlockSize;
    mReportInfo.errCode = code;
    mReportInfo.subBytemapCount = pieces;
    mReportInfo.bytesPerSubBytemap = mFileLength / pieces;
    pbc::cdn::CdnDownloadResult result;
    result.fileKey = getClientId();
    result.errCode = code;
    result.fileLength = static_cast<int32_t>(std::min<int64_t>(mFileLength, INT32_MAX));
    result.userValue = mUserValue;
    result.reportLine = getReportInfo();
    result.fileId = mFileID;
    result.userText = mUserText;
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "cdntaskend [DOWNLOAD]: reportInfo: %s", result.reportLine.c_str());
    XLOG_PRINTF(kLevelInfo, kDownloadContextTag, "cdntaskend [DOWNLOAD]: failed!!!, errcode = %d \n", code);
    {
        ScopedLock lock(mCallbackLock);
        if (mCallback != nullptr) {
            mCallback->onDownloadCompleted(result.fileKey, result);
            mCallback = nullptr;
        }
    }
    mStatus.store(kFailed);
}

CNetSceneDownload::CNetSceneDownload(CDownloadMediaContext* context)
    : CNetSceneBase(context), mDownload(context) {}

void CNetSceneDownload::finish(int32_t code) {
    // Set before the task is told, because the next call may end the task, cancel its scenes and
    // run the caller's completion.
    mState.store(kFinished);
    mDownload->onFinishedDoScene(code);
}

// Prepares a scene that sends one range and ends with its reply.
void CNetSceneDownload::doSceneWithBlock(CMediaContextBase*, int32_t first, int32_t count,
                                         int32_t subMapId) {
    mBlockScene = true;
    mBegin = mOffset = first;
    mLength = count;
    // The end is inclusive: first 0 with count 7 gives blocks 0 to 6.
    mEnd = first + count - 1;
    mSubMapId = subMapId;
    XLOG_PRINTF(kLevelVerbose, "CNetSceneDownload",
                "download media:doSceneWithBlock in.mBegin=%d mEnd=%d mOffset = %d  mLength = %d mSubMapId = %d",
                mBegin, mEnd, mOffset, mLength, mSubMapId);
    fillPacketData();
}

void CNetSceneDownload::doSceneWithSubByteMap(CMediaContextBase*, uint32_t descriptor,
                                              int32_t subMapId) {
    XLOG_PRINTF(kLevelVerbose, "CNetSceneDownload", "download media:doSceneWithSubByteMap in.");
    // The descriptor packs an inclusive block range into 32 bits, first block in the upper half.
    // 196617 is 3 * 65536 + 9, so blocks 3 to 9.
    mBegin = static_cast<int32_t>(descriptor / 65536);
    mEnd = static_cast<int32_t>(descriptor % 65536);
    mBlockScene = false;
    mSubMapId = subMapId;
    continueDoSceneWithSubByteMap();
}

// One round of a part: it runs at the start and again after each saved range, asking for the next
// missing run until the part is full. A finished task or a cancelled scene ends it before anything
// is sent.
void CNetSceneDownload::continueDoSceneWithSubByteMap() {
    if (CMediaContextBase::isFinishedStatus(mDownload->mStatus.load())) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload",
                    "ERROR: prepare to continue do scene, but task finished already!");
        mState.store(kFinished);
        return;
    }
    if (mState.load() == kCancelled) {
        finish(-10008);
        return;
    }
    if (mDownload->getBit0Count(mBegin, mEnd) == 0) {
        XLOG_PRINTF(kLevelInfo, "CNetSceneDownload",
                    "download media:isSubByteMapComplete,filekey = %s, mBegin=%d mEnd=%d",
                    mDownload->getClientId().c_str(), mBegin, mEnd);
        // Only this part is full. The task itself succeeds when the other parts have no missing
        // block either.
        finish(0);
        return;
    }
    mDownload->getFirstBit0Group(mBegin, mEnd, mOffset, mLength);
    if (mLength < 1) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload", "download media:getFirstBit0Group failed");
        finish(kDownloadNoSubRun);
        return;
    }
    XLOG_PRINTF(kLevelVerbose, "CNetSceneDownload",
                "download media:continueDoSceneWithSubByteMap in. mBegin=%d mEnd=%d mOffset = %d  mLength = %d mSubMapId = %d",
                mBegin, mEnd, mOffset, mLength, mSubMapId);
    // Counted before the test, so the request about to be sent is included.
    ++mContinues;
    if (isReachMaxContinues(mDownload->mFileLength, mDownload->mSubBytemapSize, kPackSize)) {
        finish(kDownloadTooManyRanges);
        return;
    }
    fillPacketData();
    mDownload->onFinishedDoScene(0);
}

// Caps the rounds of a scene, so replies that never fill the part cannot keep it asking for ever.
// For 10000000 bytes in 4 parts the share is 10000000 / 229376 = 43, plus 10 spare, so the 54th
// round is refused. A zero argument counts as reached, which also avoids dividing by zero.
bool CNetSceneDownload::isReachMaxContinues(int64_t fileLength, int32_t subBytemapSize,
                                            int32_t packSize) {
    if (fileLength == 0 || subBytemapSize == 0 || packSize == 0) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload",
                    "isReachMaxContinues, invalid para fileLength = %lld,subBytemapSize=%d,packSize=%d",
                    static_cast<long long>(fileLength), subBytemapSize, packSize);
        return true;
    }
    if (mContinues > fileLength / (static_cast<int64_t>(subBytemapSize) * packSize) + 10) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload", "isReachMaxContinues = %d", mContinues);
        return true;
    }
    return false;
}

// Builds and sends a new request for the current mOffset and mLength. A retry calls it again with
// both unchanged and so asks for the same range.
void CNetSceneDownload::fillPacketData() {
    XLOG_PRINTF(kLevelVerbose, "CNetSceneDownload", "download media:mFileKey     =%s",
                mDownload->getClientId().c_str());
    auto request = std::make_unique<CDownloadRequest>();
    DownloadRequestSource source;
    source.credentials.version = mDownload->mVersion;
    source.credentials.uin = mDownload->mVessaUIN;
    source.credentials.authKey = mDownload->mAuthKey;
    source.storageMode = mDownload->mStorageMode;
    source.fileType = mDownload->mFileType;
    source.fileId = mDownload->mFileID;
    source.rsaVersion = mDownload->mRsaVersion;
    source.rsaValue = mDownload->mRSAValue;
    request->fill(source, mOffset, mLength);
    request->mSubBytemapId = mSubMapId;
    request->mContextId = mDownload->mContextId;
    request->mOutOfBand = mDownload->mPriority == 3 ? 1 : 0;
    request->mNetType = mDownload->mNetType;
    request->addFrontIp(mDownload->mFrontip1);
    request->addFrontIp(mDownload->mFrontip2);
    request->addZoneIp(mDownload->mZoneip1);
    request->addZoneIp(mDownload->mZoneip2);
    // The logged range is inclusive: offset 2 and length 3 give bytes 16384 to 40959.
    XLOG_PRINTF(kLevelInfo, "CNetSceneDownload", "download media:mRangeStart = %lld mRangeEnd = %lld",
                static_cast<long long>(mOffset) * 8192,
                static_cast<long long>(mOffset) * 8192 + static_cast<long long>(mLength) * 8192 - 1);
    // The request is moved to the pack service, so it must not be used here afterwards. The answer
    // comes back to this scene through onPackSuccess or onPackError.
    sendTracked([&] { return CPackService::instance()->sendPack(std::move(request), this); });
}

// Handles a delivered reply, which can still carry a server error. The order matters: task and
// scene status first, then the return code, the total size, the data, and last the bitmap. A range
// is marked as present only after its data has been written.
void CNetSceneDownload::onPackSuccess(CBaseRequest* request, CBaseResponse* response) {
    forgetPack();
    XLOG_PRINTF(kLevelVerbose, "CNetSceneDownload", "download media:onPackSuccess in.");
    std::shared_ptr<CRespPack> pack = response ? response->mRespPack : nullptr;
    if (pack)
        XLOG_PRINTF(kLevelDebug, "CNetSceneDownload", "download responsed by %s, tcp rtt = %d",
                    XLogServerText(pack->mHost).c_str(), pack->mRtt);
    // A late reply must not write into files that the finished task has closed or moved.
    if (CMediaContextBase::isFinishedStatus(mDownload->mStatus.load())) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload", "ERROR: scene respone, but task finished already!");
        mState.store(kFinished);
        return;
    }
    if (pack && pack->mConnectorInfo)
        mDownload->recordConnector(*pack->mConnectorInfo);
    // Stored before OnFinishedBlock runs, so the measured value is in place when the remaining
    // blocks are split.
    if (mBlockScene && pack)
        mDownload->mRtt = pack->mRtt;
    if (mState.load() == kCancelled) {
        finish(-10008);
        return;
    }
    // dynamic_cast of a null pointer gives null, so a missing response is caught here as well.
    if (dynamic_cast<CDownloadRequest*>(request) == nullptr ||
        dynamic_cast<CDownloadResponse*>(response) == nullptr) {
        finish(-1);
        return;
    }
    std::string retText = cdnReadText(response, "retcode");
    // A reply without a return code is treated as success and must still pass the size and data
    // checks.
    int64_t retcode = retText.empty() ? 0 : std::strtoll(retText.c_str(), nullptr, 10);
    if (retcode == kDownloadParamInvalid && mOffset != 0) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload",
                    "download media:onPackSuccess errcode =ERR_PARAM_INVALID, retrycount = %d", mRetryCount);
        // The first such error repeats the range after a pause, and the second falls through to
        // the error below. The count belongs to the scene and is not cleared here after a good
        // range. The pause blocks the thread that delivered the reply.
        if (++mRetryCount <= 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(cdnNetConfig()->paramInvalidPauseMs));
            fillPacketData();
            return;
        }
    }
    if (retcode != 0) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload",
                    "download media:onPackSuccess errcode =%d .mBegin=%d mEnd=%d mOffset = %d  mLength = %d",
                    static_cast<int>(retcode), mBegin, mEnd, mOffset, mLength);
        finish(static_cast<int32_t>(retcode));
        return;
    }
    uint64_t total = std::strtoull(cdnReadText(response, "totalsize").c_str(), nullptr, 10);
    // Unsigned on purpose of the range test: for length 1000, a total of 1008 gives 8 and passes,
    // while 990 wraps to a huge number and fails. A missing total reads as 0 and fails the same
    // way.
    uint64_t gap = total - static_cast<uint64_t>(mDownload->mFileLength);
    if (gap < 1 || gap > 16) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload",
                    "-21017.download media:invalid mFileLength = %lld,encrypt mTotalSize = %llu",
                    static_cast<long long>(mDownload->mFileLength),
                    static_cast<unsigned long long>(total));
        // Bounded before use: a restart asks for at most the largest file.
        if (total > 0 && total <= static_cast<uint64_t>(CDownloadMediaContext::kMaxFileLength) + 16)
            mDownload->mServerTotal = static_cast<int64_t>(total);
        finish(kDownloadWrongTotal);
        return;
    }
    CField* data = response->findField("filedata");
    std::string md5 = cdnReadText(response, "filedatemd5");
    // A reply without data is handled like one of the wrong length.
    int ret = data && data->hasValue()
                  ? mDownload->saveMediaBuf(data->value(), data->length(), mOffset, mLength, md5)
                  : kDownloadRangeMismatch;
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload", "download media:saveMediaBuf failed");
        finish(ret);
        return;
    }
    mDownload->setBit1Group(mOffset, mLength);
    int saved = mDownload->saveContextInfo();
    // Not fatal: the data is in the working file, and only a later resume would have to fetch the
    // range again.
    if (saved != 0)
        XLOG_PRINTF(kLevelError, "CNetSceneDownload", "download media:saveContextInfo failed. ret = %d", saved);
    if (mBlockScene) {
        XLOG_PRINTF(kLevelVerbose, "CNetSceneDownload", "download media:OnFinishedBlock");
        mState.store(kFinished);
        // Starts scenes for whatever is still missing. The call after it ends the task if this one
        // range was all that was needed.
        mDownload->OnFinishedBlock();
        mDownload->onFinishedDoScene(0);
        return;
    }
    continueDoSceneWithSubByteMap();
}

void CNetSceneDownload::onPackError(CBaseRequest*, PackResult* result) {
    forgetPack();
    XLOG_PRINTF(kLevelVerbose, "CNetSceneDownload", "download media:onPackError in.");
    if (CMediaContextBase::isFinishedStatus(mDownload->mStatus.load())) {
        XLOG_PRINTF(kLevelError, "CNetSceneDownload", "ERROR: scene respone, but task finished already!");
        mState.store(kFinished);
        return;
    }
    if (result && result->connectorInfo.handlerId != 0)
        mDownload->recordConnector(result->connectorInfo);
    // Moves transport codes into a range of their own: code 7 becomes -10007, and a missing result
    // gives -10000.
    finish(-(result ? result->code : 0) - 10000);
}

void CNetSceneDownload::cancel() {
    // The state is set before the pack is cancelled, so a reply already on its way finds the scene
    // cancelled and asks for nothing more.
    mState.store(kCancelled);
    cancelPack();
}

namespace {
// Lets existing() look for the service without creating it. It stays null until the constructor
// has returned.
std::atomic<CDownloadMediaService*> gDownloadService{nullptr};
}

CDownloadMediaService* CDownloadMediaService::instance() {
    static CDownloadMediaService* service = [] {
        auto* made = new CDownloadMediaService();
        gDownloadService.store(made);
        return made;
    }();
    return service;
}

CDownloadMediaService* CDownloadMediaService::existing() {
    return gDownloadService.load();
}

CDownloadMediaService::CDownloadMediaService() {
    setCdnReceiveProgressHook(&receiveProgress);
    // Without a timer thread the slot is left alone here; startupDownloadMedia registers it once
    // the thread runs.
    if (isTimerThreadStarted())
        registerTimerSlot(kDownloadTimerSlot, kBusyInterval, this, 0);
}

// Validates and queues a download. A return of 0 means accepted, not finished: later errors arrive
// through the callback. The key is masked in the log.
int CDownloadMediaService::startupDownloadMedia(const pbc::cdn::CDNDownloadPara& p,
                                                pbc::cdn::CdnCallback* callback) {
    if (p.clientMediaID.empty() || p.fullPath.empty() || p.aesKey.empty() || p.fileId.empty()) {
        XLOG_TS(kLevelError, "CDownloadMediaService",
                "download param: fullpath:%0,aeskey:%1,fileId:%2,clientid:%3,filelen:%4", p.fullPath,
                p.aesKey.empty() ? std::string() : std::string("****"), p.fileId, p.clientMediaID,
                p.fileLength);
        return -20003;
    }
    // Two tasks with one client id would share the same resume record, so the second is refused.
    if (mContextMgr.findContextByClientId(p.clientMediaID) != nullptr) {
        XLOG_PRINTF(kLevelError, "CDownloadMediaService", "download media:find context in mContextMgr");
        return -21006;
    }
    auto* context = new (std::nothrow) CDownloadMediaContext(p, callback);
    if (context == nullptr)
        return -1;
    mContextMgr.addContext(context);
    if (isTimerThreadStarted()) {
        // Registered again for each new task because an idle tick may have switched the slot to
        // the slower interval.
        registerTimerSlot(kDownloadTimerSlot, kBusyInterval, this, 0);
        setTimerSlotActive(kDownloadTimerSlot, true);
    }
    // Tries to start the task now instead of waiting for the next tick.
    onTimer(0);
    return 0;
}

// One scheduling round: clear out ended tasks, report progress, then start at most one waiting
// task. Clearing comes first so that ended tasks are gone before the next one is chosen.
void CDownloadMediaService::onTimer(int32_t) {
    // The caller's direct try and the timer never schedule at the same time,
    // and a tick never runs inside another (a callback may start a task).
    if (mTicking.exchange(true))
        return;
    // Clears the flag on each way out of the method, including the early returns.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{mTicking};
    if (mContextMgr.size() == 0) {
        registerTimerSlot(kDownloadTimerSlot, kIdleInterval, this, 0);
        setTimerSlotActive(kDownloadTimerSlot, true);
        return;
    }
    mContextMgr.removeCleanableContexts();
    mContextMgr.onTimerRunningContexts();
    CMediaContextBase* next = mContextMgr.getFirstContextNeedHandle();
    if (next == nullptr)
        return;
    int32_t running = mContextMgr.getRunningCount();
    // Priority 3 starts regardless of load. Priority 2 needs fewer than two running tasks, and
    // priority 1 also needs no other low-priority task running. If the chosen task has to wait, no
    // other is tried in this round.
    bool admit = next->mPriority == 3 || (next->mPriority == 2 && running < 2) ||
                 (next->mPriority == 1 && running < 2 && mContextMgr.getRunningLowPriorityCount() == 0);
    if (!admit)
        return;
    XLOG_PRINTF(kLevelDebug, "CDownloadMediaService", "download media:startDoScene mPriority = %d ClientID = %s",
                next->mPriority, next->getClientId().c_str());
    next->startDoScene();
}

// Stops the tasks but leaves the service alive, so it can take new ones after another init.
void CDownloadMediaService::stopAllContexts() {
    mContextMgr.stopAllContexts();
}
