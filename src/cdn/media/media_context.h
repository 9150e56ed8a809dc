#pragma once

// What the upload and download contexts share: the block bitmap (one bit per
// 8192-byte block of the encrypted file), its split into at most four
// sub-bytemaps worked on in parallel, the resume file, the state machine with
// its disposal countdown, the statistics record and its report line, the
// net-scene base, and the manager that keeps the contexts of one media service.
//
// The service timer (timer thread) starts, ticks and disposes of contexts; pack
// outcomes reach them on net handler threads; callers add and stop them. Each
// lock guards exactly the data its name says; the manager's lock is outermost.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cdn/comm/mutex.h"
#include "cdn/core/cdn_records.h"
#include "cdn/net/pack_context.h"

class CMediaContextBase;

// Encrypted length of a plain length: (length / 16 + 1) * 16.
int64_t cdnCipherLength(int64_t plainLength);

// A field of an answer as a number (0 when absent; `present` says whether it
// was there) or as text ("" when absent).
int64_t cdnReadNumber(CBaseResponse* response, const char* name, bool* present = nullptr);
std::string cdnReadText(CBaseResponse* response, const char* name);

struct MediaReportInfo {
    int32_t kind = 0;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t bytesAtStart = 0;
    int64_t bytesAtEnd = 0;
    int32_t netType = 3;
    CdnConnectionSlot slots[2];
    std::string fileKey;
    int32_t fileType = 0;
    int64_t bytesPerSubBytemap = 0;
    int32_t subBytemapCount = 1;
    int64_t fileLength = 0;
    int32_t errCode = 0;
    int32_t existSource = 0;
    int32_t reportFlag = 0;
};

class CNetSceneBase : public IPackCompleted {
public:
    enum State { kRunning = 1, kFinished = 2, kCancelled = 3 };

    explicit CNetSceneBase(CMediaContextBase* context) : mContext(context) {}
    ~CNetSceneBase() override {}
    virtual void doScene(CMediaContextBase*) {}
    virtual void doSceneWithBlock(CMediaContextBase*, int32_t, int32_t, int32_t) {}
    virtual void doSceneWithSubByteMap(CMediaContextBase*, uint32_t, int32_t) {}
    virtual void cancel() = 0;
    virtual bool isFinished() { return mState.load() == kFinished; }

protected:
    // Sends through `send` and keeps the returned pack as the one in flight.
    // The outcome may arrive on a handler thread before `send` returns; it
    // waits for the handle to be kept, so a stale handle is never left behind.
    template <typename Send>
    void sendTracked(Send send) {
        std::lock_guard<std::mutex> lock(mPackMutex);
        mPack = send();
    }
    // An outcome reached the scene: the pack is no longer in flight.
    void forgetPack() {
        std::lock_guard<std::mutex> lock(mPackMutex);
        mPack = nullptr;
    }
    // Cancels the pack in flight, if any (it is then reported once with code 8).
    void cancelPack() {
        std::lock_guard<std::mutex> lock(mPackMutex);
        if (mPack != nullptr)
            mPack->cancel();
        mPack = nullptr;
    }

    CMediaContextBase* mContext;
    std::atomic<int32_t> mState{kRunning};

private:
    std::mutex mPackMutex;
    CPackContext* mPack = nullptr;
};

class CMediaContextBase {
public:
    static constexpr int32_t kBlockSize = 8192;
    static constexpr int32_t kBitmapBytes = 4096;
    static constexpr int32_t kMaxBlocks = kBitmapBytes * 8;
    static constexpr int64_t kMaxCipherLength = static_cast<int64_t>(kMaxBlocks) * kBlockSize;
    static constexpr int32_t kSmallPack = 57344;
    static constexpr int32_t kLargePack = 524288;
    static constexpr uint32_t kContextMagic = 43690;
    static constexpr uint32_t kContextVersion = 13;
    static constexpr int32_t kMaxSubBytemaps = 4;
    static constexpr int32_t kInvalidContextInfo = -21023;
    static constexpr int32_t kStopNotRunning = -21008;
    // A task stopped before its scenes began: the code a cancelled pack
    // reports its scene with.
    static constexpr int32_t kStoppedAtStart = -10008;

    enum Status {
        kQueued = 0,
        kRunningStatus = 1,
        kFinishing = 2,
        kSucceeded = 3,
        kFailed = 4,
        kStopRequested = 7,
        kDisposeFirst = 10,
        kDisposeLast = 13,
    };

    CMediaContextBase();
    virtual ~CMediaContextBase();
    CMediaContextBase(const CMediaContextBase&) = delete;
    CMediaContextBase& operator=(const CMediaContextBase&) = delete;

    virtual int startDoScene() { return 0; }
    virtual int onFinishedDoScene(int32_t) { return 0; }
    virtual std::string getClientId() const { return std::string(); }
    virtual void onTimerProgress() {}
    virtual void onSockRecvMessage(int32_t, int64_t) {}

    // Sets the plain, encrypted and block lengths; false (nothing changed)
    // when the encrypted file would need more blocks than the bitmap holds.
    bool setPlainLength(int64_t plainLength);

    int32_t getBit0Count(int32_t first, int32_t last);
    void getFirstBit0Group(int32_t first, int32_t last, int32_t& start, int32_t& count);
    void setBit1Group(int32_t start, int32_t count);
    bool isBlockSet(int32_t block);
    void copyFileBitmap(uint8_t* destination);
    void setFileBitmap(const uint8_t* source);
    int32_t getPackSize() const;
    void initSubBitmap();

    void addScene(CNetSceneBase* scene);
    void cancelAllScene();
    bool isAllSceneFinished();
    void closeAllScene();
    size_t sceneCount();

    int closeMediaFile();
    int closeContextInfoFile();
    // Closes and removes the task's own files: the resume file and, for a
    // download, the working file. The service gives every task a key it never
    // uses again, so nothing reads them once the task has ended: each end
    // (success, failure, a restart, a stop) calls this before the caller
    // hears of it, and a context disposed of with its files still there
    // calls it then. A removal that comes while initData makes them waits
    // for it; once removed they are never made again. A file that is not
    // there is no fault; other failures are logged.
    void removeTaskFiles();
    // The record after the 8-byte header: 0, -1 (no file or read failed) or -21023.
    int readContextInfoFile(uint8_t* buffer, int32_t length);
    // Header and record at offset 0; `length` becomes the record bytes written.
    int writeContextInfoFile(const uint8_t* buffer, int32_t& length);

    bool needToClean();
    // A running task is cancelled and its files removed (after a start that
    // is making them has made them); a finishing one ends as it would; any
    // other is marked failed (-21008). A queued task that starts meanwhile is
    // stopped as a running one.
    int stopContext();
    std::string getReportInfo();
    // Scenes of one context report from several handler threads.
    void recordConnector(const CCdnConnectorInfo& info);

    // Process-wide identity: never 0; wraps from -1 to 1.
    static int32_t nextContextId();
    // Finishing, finished or being disposed of.
    static bool isFinishedStatus(int32_t status) {
        return status == kFinishing || status == kSucceeded || status == kFailed ||
               status >= kDisposeFirst;
    }

    // The CDN identity of the file type's rule slot: version, uin, auth key,
    // front and zone addresses; and the file type itself.
    void takeCdnIdentity(int32_t fileType);
    // The AES key from its hex text (a random one of our own when the text is
    // empty and `randomWhenEmpty`), and its RSA-encrypted form.
    void takeAesKey(const std::string& hex, bool randomWhenEmpty);

    int32_t mVersion = 0;
    uint32_t mVessaUIN = 0;
    std::string mAuthKey;
    int32_t mFileType = 0;
    int64_t mFileLength = 0;
    std::string mFileFullPath;
    std::string mFrontip1, mFrontip2, mZoneip1, mZoneip2;
    std::vector<uint8_t> mAesKey;
    std::string mRsaVersion = "1";
    std::string mRSAValue;

    int64_t mPlainLength = 0;
    int64_t mCipherLength = 0;
    int32_t mBlockCount = 0;
    std::atomic<int32_t> mStatus{kQueued};
    std::atomic<int32_t> mErrCode{0};
    int32_t mProgressTotal = 0;
    int32_t mProgressFinished = 0;
    int32_t mProgressStatus = 1;
    int mMediaFile = -1;
    int mContextInfoFile = -1;
    std::string mContextInfoPath;
    // "" when the task writes no file of its own beside the resume file.
    std::string mWorkingFilePath;
    int32_t mPriority = 2;
    bool mPackByNetType = false;
    bool mUseLargePack = false;
    uint32_t mSubBytemaps[kMaxSubBytemaps] = {0, 0, 0, 0};
    int32_t mSubBytemapSize = 0;
    std::atomic<int32_t> mRtt{0};
    int32_t mNetType = 3;
    MediaReportInfo mReportInfo;
    pbc::cdn::CdnCallback* mCallback = nullptr;
    int32_t mUserValue = 0;
    int32_t mContextId;
    std::atomic<bool> mClosed{false};

    Mutex mReportLock;
    Mutex mBitmapLock;
    Mutex mSceneLock;
    Mutex mCallbackLock;
    Mutex mMediaFileLock;
    Mutex mContextInfoLock;

protected:
    // Held by initData for as long as it makes the task's files: a removal
    // on another thread (a stop) waits until they are all made, then takes
    // them. allowed() is false once they went with a stop: nothing is made.
    class TaskFilesMaking {
    public:
        explicit TaskFilesMaking(CMediaContextBase& context);
        TaskFilesMaking(const TaskFilesMaking&) = delete;
        TaskFilesMaking& operator=(const TaskFilesMaking&) = delete;
        bool allowed() const { return mAllowed; }

    private:
        ScopedLock mLock;
        bool mAllowed;
    };

    uint8_t mFileBitmap[kBitmapBytes] = {};
    std::list<CNetSceneBase*> mSceneList;

private:
    // Held while the task's files are made or removed; guards the two flags.
    Mutex mTaskFilesLock;
    // Made and not yet removed.
    bool mTaskFilesMade = false;
    // Removed at an end: never made again.
    bool mTaskFilesEnded = false;
};

class CMediaContextMgrBase {
public:
    CMediaContextMgrBase() = default;
    ~CMediaContextMgrBase();
    CMediaContextMgrBase(const CMediaContextMgrBase&) = delete;
    CMediaContextMgrBase& operator=(const CMediaContextMgrBase&) = delete;

    void addContext(CMediaContextBase* context);
    CMediaContextBase* findContextByClientId(const std::string& fileKey);
    void removeCleanableContexts();
    void onTimerRunningContexts();
    int32_t getRunningCount();
    int32_t getRunningLowPriorityCount();
    CMediaContextBase* getFirstContextNeedHandle();
    void dispatchSockRecvMessage(int32_t contextId, int64_t bytes);
    void getAllContexts(std::vector<CMediaContextBase*>& out);
    // stopContext of every context, under the lock (none is disposed meanwhile).
    void stopAllContexts();
    size_t size();

private:
    Mutex mLock;
    std::list<CMediaContextBase*> mContexts;
};
