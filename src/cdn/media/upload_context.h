#pragma once

// One upload task from its parameters to its single completion call, and the
// scenes that carry its packs. The context prefers, in order: a file id the
// caller names and the server confirms; a file the server already holds with
// the same MD5; otherwise the encrypted file, block by block (a probe pack,
// then up to four ranges in parallel, with a thumbnail beside them).
//
// Made on the caller's thread; started and ticked on the timer thread; pack
// outcomes, finishing and the completion run on net handler threads. Only the
// thread that moves mStatus from running to finishing completes the task.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cdn/media/media_context.h"
#include "cdn/media/pack_ahead.h"
#include "cdn/transport/cdn_request.h"

namespace pbc::cdn {

struct CDNUploadPara {
    std::string clientMediaID;
    std::string fileFullPath;
    std::string thumbfileFullPath;
    bool hasThumb = false;
    int32_t fileType = 0;
    std::string toUser;
    int32_t priority = 0;
    int32_t userValue = 0;
    std::string checkFileId;
    std::string aesKey;  // hexadecimal
    int32_t midimgLength = 0;
    int32_t timeLimitA = 1800;
    int32_t timeLimitB = 600;
};

CDNUploadPara toUploadPara(const C2CUploadRequest& request);

}  // namespace pbc::cdn

// Error codes of an upload.
enum CdnUploadError {
    kUploadNoLength = -21000,
    kUploadOpenFailed = -21009,
    kUploadNoRun = -21012,
    kUploadEncryptFailed = -21013,
    kUploadSaveInvalid = -21015,
    kUploadNoData = -21016,
    kUploadStartedTwice = -21018,
    kUploadTooManyPacks = -21019,
    kUploadReadFailed = -21021,
    kUploadNoThumbLength = -21024,
    kUploadThumbOpenFailed = -21025,
    kUploadThumbReadFailed = -21026,
    kUploadAllSentNoFileId = -21027,
    kUploadScenesEndedNoFileId = -21028,
    kUploadTooBig = -21029,
};

class CUploadMediaContext;

class CNetSceneUpload : public CNetSceneBase {
public:
    CNetSceneUpload(CUploadMediaContext* context, bool sendMd5);
    void onPackSuccess(CBaseRequest* request, CBaseResponse* response) override;
    void onPackError(CBaseRequest* request, PackResult* result) override;
    void doSceneWithBlock(CMediaContextBase* context, int32_t first, int32_t count,
                          int32_t subMapId) override;
    void doSceneWithSubByteMap(CMediaContextBase* context, uint32_t descriptor,
                               int32_t subMapId) override;
    void doSceneWithThumbBlock(CMediaContextBase* context);
    void continueDoSceneWithSubByteMap();
    int fillPacketData();
    bool isReachMaxContinues(int64_t fileLength, int32_t subBytemapSize, int32_t packSize);
    void cancel() override;

private:
    void finish(int32_t code);

    CUploadMediaContext* mUpload;
    int32_t mBegin = 0;
    int32_t mEnd = 0;
    int32_t mOffset = 0;
    int32_t mLength = 0;
    bool mBlockScene = false;
    int32_t mSubMapId = 0;
    bool mThumbScene = false;
    bool mSendMd5;
    int32_t mContinueTimes = 0;
};

class CNetSceneUploadCheckMd5 : public CNetSceneBase {
public:
    explicit CNetSceneUploadCheckMd5(CUploadMediaContext* context);
    void doScene(CMediaContextBase* context) override;
    void onPackSuccess(CBaseRequest* request, CBaseResponse* response) override;
    void onPackError(CBaseRequest* request, PackResult* result) override;
    void cancel() override;

private:
    CUploadMediaContext* mUpload;
};

class CNetSceneUploadCheckFileid : public CNetSceneBase {
public:
    explicit CNetSceneUploadCheckFileid(CUploadMediaContext* context);
    void doScene(CMediaContextBase* context) override;
    void onPackSuccess(CBaseRequest* request, CBaseResponse* response) override;
    void onPackError(CBaseRequest* request, PackResult* result) override;
    void cancel() override;

private:
    CUploadMediaContext* mUpload;
};

class CUploadMediaContext : public CMediaContextBase {
public:
    static constexpr int32_t kRecordLength = 4468;
    static constexpr int64_t kMaxFileLength = 268435456;
    static constexpr int64_t kMd5CheckAbove = 1048576;

    CUploadMediaContext(const pbc::cdn::CDNUploadPara& para, pbc::cdn::CdnCallback* callback);
    ~CUploadMediaContext() override;

    int startDoScene() override;
    int onFinishedDoScene(int32_t code) override;
    std::string getClientId() const override { return mFileKey; }
    void onTimerProgress() override;

    int startUploadStep(bool sendMd5);
    void doUploadCheckFieldId();
    void handleUploadCheckFileIdResp(int32_t existFlag);
    std::string calFileMd5();
    // Begins the plain file's MD5 on a thread of its own while the task waits
    // for the timer to start it (files above kMd5CheckAbove, at most two at a
    // time in the process). Call once, before the context is queued.
    void beginFileMd5();
    void doUploadCheckMd5();
    void handleUploadCheckMd5Resp(CBaseResponse* response, int64_t thumbSizeSent);
    void startSceneWithBlock(bool sendMd5);
    void startParallelPhase(bool sendMd5);
    void OnFinishedBlock();
    // The encrypted bytes of one pack and their MD5; empty with `error` set on failure.
    std::vector<uint8_t> getBufToSend(int32_t first, int32_t count, int32_t& error,
                                      std::string& md5);
    // The same for a range scene's pack (`slot` = its sub-bytemap id): taken
    // from the packs made ahead when one holds exactly these blocks.
    std::vector<uint8_t> takeBufToSend(int32_t slot, int32_t first, int32_t count, int32_t& error,
                                       std::string& md5);
    // Starts making the first run of unset blocks in [first, last] for `slot`
    // while the scene's current pack is in flight.
    void makeAhead(int32_t slot, int32_t first, int32_t last);
    std::vector<uint8_t> getThumbBufToSend(int32_t& error, std::string& md5);
    bool getAESEcbDecryptBuf(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out);
    void updateBitmap(const uint8_t* bytes, size_t length);
    int saveContextInfo();
    int initData();
    void doFinishedSuccess();
    void doFinishedError(int32_t code);

    // Guarded by mStateLock.
    void setFileId(const std::string& id);
    void setVideoFileId(const std::string& id);
    void setLastIp(const std::string& ip);
    void setMidimgLength(int32_t length);
    void onMd5Hit(int32_t existSource, const std::vector<uint8_t>& key, const std::string& fileId,
                  int32_t midimgLength);
    std::string fileId();
    std::string lastIp();
    std::vector<uint8_t> aesKey();
    bool hasFileId();
    // The routing and field source of this task's requests.
    UploadRequestSource requestSource();
    void routeRequest(CBaseRequest& request, int32_t subMapId);
    bool isFinishedState() const;

    std::string mFileKey;
    std::string mToUser;
    int32_t mRetryTimes = 0;
    std::string mCheckFileID;
    std::string mFileMD5;
    std::atomic<int32_t> mExistSource{0};
    bool mHasThumb = false;
    std::atomic<bool> mIsThumbSent{false};
    std::string mThumbPath;
    std::atomic<int64_t> mEstimatedBytes{0};
    std::atomic<int64_t> mReportedBytes{0};
    int64_t mLastProgressTime = 0;
    int64_t mThumbLength = 0;
    std::atomic<bool> mIsFirstStep{true};
    // Held while an answer sets its blocks and names the file, and while the
    // end of a scene checks whether every block is in without a file id: the
    // ranges' answers come on several threads, and another range must not see
    // the last blocks set before the file id that came with them.
    std::mutex mAnswerLock;

private:
    void onProgressCallback();
    void recordPut(size_t offset, const void* data, size_t length);
    void recordPutText(size_t offset, const std::string& text);
    void recordPutU32(size_t offset, uint32_t value);
    uint32_t recordU32(size_t offset) const;
    std::string recordText(size_t offset) const;

    std::mutex mStateLock;
    std::string mFileID;
    std::string mVideoFileID;
    std::string mLastIP;
    std::atomic<int32_t> mMidimgLength{0};
    std::mutex mRecordLock;
    uint8_t mContextData[kRecordLength] = {};
    // The MD5 begun early, with the file's identity when it was read; used at
    // start only when the opened file is still that one.
    struct EarlyMd5 {
        std::string md5;
        dev_t device = 0;
        ino_t inode = 0;
        int64_t size = -1;
        int64_t modifiedNs = 0;
    };
    std::string takeEarlyFileMd5();
    std::atomic<bool> mEarlyMd5Stop{false};
    std::future<EarlyMd5> mEarlyMd5;
    // Last member: its workers read the file and the key, so it stops first.
    CPackAhead mAhead;
};

// The recent-MD5 list (newest first, at most 100).
bool isRecentUploadMd5(const std::string& md5);
void addRecentUploadMd5(const std::string& md5);

// RFC 1321 MD5 as 32 lower-case hexadecimal digits.
std::string cdnMd5Hex(const void* data, size_t length);
