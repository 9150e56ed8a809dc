#pragma once

// One download task: its ranges of at most seven 8192-byte blocks of the
// encrypted file are fetched by download scenes, checked against the MD5 the
// server sends, decrypted and written in plain form at their offset into the
// working file "<target>.cdncomtdl"; a bitmap saved after every range lets a
// task that finds the files of an earlier one with the same key continue.
// When every block is present the working file is cut to the file's length
// and moved over the target. The task's end removes its resume and working
// files whatever the outcome: no later task has its key.
//
// Made on the caller's thread; admitted by one atomic step (the caller's
// direct try or the timer); answers run on net handler threads.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cdn/media/media_context.h"
#include "cdn/net/native_thread.h"

namespace pbc::cdn {

struct CDNDownloadPara {
    std::string clientMediaID;
    std::string fullPath;
    int32_t fileType = 0;
    int64_t fileLength = 0;
    std::string aesKey;
    std::string fileId;
    bool storageMode = false;
    int32_t priority = 2;
    int32_t userValue = 0;
    std::string userText;
    bool statFlag = false;
    int32_t timeLimitA = 1800;
    int32_t timeLimitB = 600;
    // Restarts after a wrong total that led to this task; a server that keeps
    // changing its total ends the task after kMaxWrongTotalRestarts.
    int32_t restarts = 0;
    static constexpr int32_t kMaxWrongTotalRestarts = 3;
};

CDNDownloadPara toDownloadPara(const C2CDownloadRequest& request);

}  // namespace pbc::cdn

enum CdnDownloadError {
    kDownloadNoLength = -21000,
    kDownloadOpenFailed = -21009,
    kDownloadNoRun = -21011,
    kDownloadNoSubRun = -21012,
    kDownloadDecryptFailed = -21014,
    kDownloadWrongTotal = -21017,
    kDownloadStartedTwice = -21018,
    kDownloadTooManyRanges = -21019,
    kDownloadWriteFailed = -21020,
    kDownloadTooBig = -21029,
    kDownloadMd5Mismatch = -21037,
    // An answer whose data does not fit the range asked for (its bytes are
    // not kept and its blocks stay missing).
    kDownloadRangeMismatch = -21038,
    // The finished working file could not be moved over the target (it is
    // removed with the resume file).
    kDownloadMoveFailed = -21039,
    kDownloadParamInvalid = -5103015,
};

class CDownloadMediaContext;

class CNetSceneDownload : public CNetSceneBase {
public:
    explicit CNetSceneDownload(CDownloadMediaContext* context);
    void onPackSuccess(CBaseRequest* request, CBaseResponse* response) override;
    void onPackError(CBaseRequest* request, PackResult* result) override;
    void doSceneWithBlock(CMediaContextBase* context, int32_t first, int32_t count,
                          int32_t subMapId) override;
    void doSceneWithSubByteMap(CMediaContextBase* context, uint32_t descriptor,
                               int32_t subMapId) override;
    void continueDoSceneWithSubByteMap();
    void fillPacketData();
    bool isReachMaxContinues(int64_t fileLength, int32_t subBytemapSize, int32_t packSize);
    void cancel() override;

private:
    void finish(int32_t code);

    CDownloadMediaContext* mDownload;
    int32_t mBegin = 0;
    int32_t mEnd = 0;
    int32_t mOffset = 0;
    int32_t mLength = 0;
    int32_t mSubMapId = 0;
    bool mBlockScene = false;
    int32_t mRetryCount = 0;
    int32_t mContinues = 0;
};

class CDownloadMediaContext : public CMediaContextBase {
public:
    static constexpr int64_t kMaxFileLength = 268435456;

    CDownloadMediaContext(const pbc::cdn::CDNDownloadPara& para, pbc::cdn::CdnCallback* callback);
    ~CDownloadMediaContext() override;

    int startDoScene() override;
    int onFinishedDoScene(int32_t code) override;
    std::string getClientId() const override;
    // Receive notices come under the manager's lock: they are only counted
    // here; the progress call is made by the next service tick.
    void onSockRecvMessage(int32_t contextId, int64_t bytes) override;
    void onTimerProgress() override;

    int initData();
    int startSceneWithBlock();
    void startSceneWithSubByteMap();
    void OnFinishedBlock();
    // Checks, decrypts and writes one range of `blockCount` blocks.
    int saveMediaBuf(const uint8_t* bytes, size_t length, int32_t firstBlock, int32_t blockCount,
                     const std::string& md5);
    int saveContextInfo();
    void doFinishedSuccess();
    void doFinishedError(int32_t code);

    std::string mFileID;
    bool mStorageMode = false;
    std::string mUserText;
    std::atomic<int64_t> mServerTotal{0};
    const std::string& workingPath() const { return mWorkingFilePath; }

private:
    // The failure completion once mStatus is 2.
    void failFinishing(int32_t code);

    std::atomic<int64_t> mPendingBytes{0};
    mutable std::mutex mKeyLock;
    std::string mFileKey;
    pbc::cdn::CDNDownloadPara mPara;
    uint8_t mSavedBitmap[kBitmapBytes] = {};
    int64_t mReceivedBytes = 0;
    int64_t mReportedBytes = 0;
    int64_t mLastProgressTime = 0;
    // The end of the plain data, known once the last range is written.
    std::atomic<int64_t> mPlainEnd{-1};
};

class CDownloadMediaService : public ITimerEntry {
public:
    static constexpr int64_t kBusyInterval = 20;
    static constexpr int64_t kIdleInterval = 100;

    static CDownloadMediaService* instance();
    static CDownloadMediaService* existing();

    // 0, -1, -20003 or -21006; the caller's thread.
    int startupDownloadMedia(const pbc::cdn::CDNDownloadPara& para, pbc::cdn::CdnCallback* callback);
    void onTimer(int32_t userValue) override;
    void stopAllContexts();
    CMediaContextMgrBase& contexts() { return mContextMgr; }

private:
    CDownloadMediaService();
    CMediaContextMgrBase mContextMgr;
    // One tick at a time: a direct try that meets a running tick leaves the
    // admission to the next one.
    std::atomic<bool> mTicking{false};
};
