/*
 * Runs one upload from queue to result: it hashes the file, asks the server whether it already has
 * the content, sends the unset blocks encrypted, and reports the outcome. startDoScene calls
 * initData and picks a first scene; the answers come back through the handle... methods and
 * OnFinishedBlock, and onFinishedDoScene decides whether the upload has succeeded, failed or goes
 * on. A 4468-byte record mirrors the state that a later run needs to resume, and the block bitmap
 * tells what is still to be sent. mStateLock guards the file ID, AES key and last IP, mRecordLock
 * guards the record. Where both are held, mRecordLock is taken first.
 */
#include "cdn/media/upload_context.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <system_error>

#include "cdn/comm/aes_crypt.h"
#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/media/storage_io.h"
#include "cdn/media/task_files.h"
#include "cdn/net/host_service.h"
#include "cdn/net/native_socket.h"
#include "cdn/net/pack_service.h"
#include "cdn/transport/rsa_crypt.h"

namespace {

const char kUploadContextTag[] = "CUploadMediaContext";

// Offsets inside the 4468-byte resume record (the file adds an 8-byte header).
constexpr size_t kRecVersion = 0;
// Numbers are stored as four little-endian bytes. A text field takes 36 bytes, 32 of text and 4 of
// length, which is why kRecFront1 at 4244 is followed by kRecFront2 at 4280. The bitmap fills 148
// up to 4244, that is 4096 bytes. Moving an offset makes resume files already on disk unreadable.
constexpr size_t kRecUin = 4;
constexpr size_t kRecFileLength = 8;  // the format's zero field holds the file length
constexpr size_t kRecAuthKey = 16;
constexpr size_t kRecAuthKeyLength = 144;
constexpr size_t kRecBitmap = 148;
constexpr size_t kRecFront1 = 4244;
constexpr size_t kRecFront2 = 4280;
constexpr size_t kRecZone1 = 4316;
constexpr size_t kRecZone2 = 4352;
constexpr size_t kRecAesKey = 4388;
constexpr size_t kRecMidimg = 4424;
constexpr size_t kRecLastIp = 4428;
constexpr size_t kRecRetry = 4464;
constexpr size_t kTextField = 32;

// Guards recentList(), which contexts on different threads share.
std::mutex gRecentMutex;
// Allocated once and not destroyed, so a thread still finishing an upload while the process exits
// does not touch a dead list.
std::deque<std::string>& recentList() {
    static auto* list = new std::deque<std::string>();
    return *list;
}

// For logs: a 16-byte key is shown as its first four hex digits, then "****(32)", so lines can be
// matched without printing the key.
std::string maskedHex(const std::vector<uint8_t>& key) {
    std::string hex = CNativeBuffer::toHex(key.data(), key.size());
    return hex.substr(0, 4) + "****(" + std::to_string(hex.size()) + ")";
}

}  // namespace

// Gives 32 lower-case hex digits, or an empty string when the digest fails. The resume file's name
// is built from this result too, and isResumeFileName accepts lower-case digits alone, so the
// letter case matters.
std::string cdnMd5Hex(const void* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int used = 0;
    if (EVP_Digest(data, length, digest, &used, EVP_md5(), nullptr) != 1)
        return std::string();
    return CNativeBuffer::toHex(digest, used);
}

bool isRecentUploadMd5(const std::string& md5) {
    std::lock_guard<std::mutex> lock(gRecentMutex);
    auto& list = recentList();
    return std::find(list.begin(), list.end(), md5) != list.end();
}

// Newest first, at most 100 entries; adding the 101st drops the oldest. An MD5 that is already
// listed keeps its place, so age counts from the first time it was added.
void addRecentUploadMd5(const std::string& md5) {
    std::lock_guard<std::mutex> lock(gRecentMutex);
    auto& list = recentList();
    if (std::find(list.begin(), list.end(), md5) != list.end())
        return;
    list.push_front(md5);
    while (list.size() > 100)
        list.pop_back();
}

namespace pbc::cdn {

CDNUploadPara toUploadPara(const C2CUploadRequest& request) {
    CDNUploadPara para;
    para.clientMediaID = request.fileKey;
    para.fileFullPath = request.filePath;
    para.thumbfileFullPath = request.thumbPath;
    // Derived from the path, so an empty thumb path is what switches the thumb off.
    para.hasThumb = !request.thumbPath.empty();
    para.fileType = request.fileType;
    para.toUser = request.toUser;
    para.userValue = request.userValue;
    para.checkFileId = request.checkFileId;
    para.aesKey = request.aesKey;
    para.midimgLength = request.midimgLength;
    para.timeLimitA = request.timeLimitA;
    para.timeLimitB = request.timeLimitB;
    return para;
}

}  // namespace pbc::cdn

CUploadMediaContext::CUploadMediaContext(const pbc::cdn::CDNUploadPara& para,
                                         pbc::cdn::CdnCallback* callback)
    : mAhead(
          [this](int32_t first, int32_t count) {
              // Runs getBufToSend for a pack wanted later and keeps its error and MD5 beside the
              // bytes, so takeBufToSend can hand all three on as if it had made them itself. It
              // uses this context, so mAhead must be stopped before the context goes.
              MadePack made;
              made.data = getBufToSend(first, count, made.error, made.md5);
              return made;
          },
          kMaxSubBytemaps) {
    // For type 3 the thumb is the main file: its path becomes mFileFullPath, no separate thumb
    // scene is set up, and the results report its size as thumbLength with fileLength 0.
    bool thumbOnly = para.fileType == 3;
    std::string toSend = thumbOnly ? para.thumbfileFullPath : para.fileFullPath;
    takeCdnIdentity(para.fileType);
    mFileKey = para.clientMediaID;
    // An empty path or an unreadable file gives 0 here without failing; initData turns that into
    // an error code once the task starts.
    mFileLength = toSend.empty() ? 0 : CStorageIO::getFileLength(toSend);
    mFileFullPath = toSend;
    // The caller's length is kept just for types 1 and 2 that also bring a file ID to check.
    if (!para.checkFileId.empty() && (mFileType == 1 || mFileType == 2) && para.midimgLength != 0)
        mMidimgLength = para.midimgLength;
    takeAesKey(para.aesKey, true);
    mToUser = para.toUser;
    if (!thumbOnly && para.hasThumb) {
        mHasThumb = true;
        mThumbPath = para.thumbfileFullPath;
        mThumbLength = CStorageIO::getFileLength(mThumbPath);
    }
    // Built from mFileKey, so the key must be set before this line. The same key gives the same
    // path in a later run, which is how a resume finds its record.
    mContextInfoPath =
        pbc::cdn::resumeFilePath(pbc::cdn::rootFolder(), pbc::cdn::kUploadResumeFolder, mFileKey);
    mPriority = para.priority;
    mUserValue = para.userValue;
    mCheckFileID = para.checkFileId;
    mCallback = callback;
    mPackByNetType = true;
    mUseLargePack = mFileType == 7;
    mReportInfo.netType = mNetType;
    mReportInfo.kind = 1;
    mReportInfo.fileKey = mFileKey;
    mReportInfo.fileType = mFileType;
    mReportInfo.fileLength = mFileLength;
    // A starting estimate of 3 to 8 percent, since the remainder is 0 to 5: for 1,000,000 bytes,
    // 30,000 to 80,000. With it onTimerProgress can move before any block is confirmed.
    mEstimatedBytes = mFileLength * (3 + nowMilliseconds() % 6) / 100;
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "upload media:mFileKey=%s mFileLength=%lld mAesKey=%s",
                mFileKey.c_str(), static_cast<long long>(mFileLength), maskedHex(mAesKey).c_str());
    XLOG_PRINTF(kLevelVerbose, kUploadContextTag, "upload media:CUploadMediaContext in");
}

// The order matters. The early MD5 task reads mEarlyMd5Stop through this object, so it is told to
// stop and waited for; then mAhead, whose maker calls getBufToSend, is stopped before members go
// away.
CUploadMediaContext::~CUploadMediaContext() {
    mEarlyMd5Stop.store(true);
    if (mEarlyMd5.valid())
        mEarlyMd5.wait();
    mAhead.stop();
    // Scenes call back into this context: they go first.
    closeAllScene();
}

// Neither locks nor checks bounds: callers hold mRecordLock and keep offset + length inside the
// record.
void CUploadMediaContext::recordPut(size_t offset, const void* data, size_t length) {
    std::memcpy(mContextData + offset, data, length);
}

// Written byte by byte, so the file does not depend on the machine's byte order: 16 becomes 10 00
// 00 00 in hex.
void CUploadMediaContext::recordPutU32(size_t offset, uint32_t value) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    recordPut(offset, bytes, 4);
}

uint32_t CUploadMediaContext::recordU32(size_t offset) const {
    const uint8_t* p = mContextData + offset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Stores at most 31 bytes and stops at the first NUL, so a 40-byte text is cut to 31. The field is
// cleared first so that nothing of a longer earlier text remains, and the stored length goes right
// behind the field.
void CUploadMediaContext::recordPutText(size_t offset, const std::string& text) {
    size_t length = std::min<size_t>(text.size(), kTextField - 1);
    length = std::min(length, std::strlen(text.c_str()));
    std::memset(mContextData + offset, 0, kTextField);
    std::memcpy(mContextData + offset, text.data(), length);
    recordPutU32(offset + kTextField, static_cast<uint32_t>(length));
}

std::string CUploadMediaContext::recordText(size_t offset) const {
    // The length comes from a file and could be any number, so it is capped at 31 before it is
    // used to read the field.
    uint32_t length = std::min<uint32_t>(recordU32(offset + kTextField), kTextField - 1);
    const char* text = reinterpret_cast<const char*>(mContextData + offset);
    return std::string(text, strnlen(text, length));
}

void CUploadMediaContext::setFileId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mStateLock);
    mFileID = id;
}
void CUploadMediaContext::setVideoFileId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mStateLock);
    mVideoFileID = id;
}
// The two locks are taken one after the other, not nested. initData takes mStateLock while it
// holds mRecordLock, so holding them the other way round here could deadlock.
void CUploadMediaContext::setLastIp(const std::string& ip) {
    {
        std::lock_guard<std::mutex> lock(mStateLock);
        mLastIP = ip;
    }
    std::lock_guard<std::mutex> lock(mRecordLock);
    recordPutText(kRecLastIp, ip);
}
// Kept both in the member and in the record, so that the next saveContextInfo writes the current
// value.
void CUploadMediaContext::setMidimgLength(int32_t length) {
    mMidimgLength = length;
    std::lock_guard<std::mutex> lock(mRecordLock);
    recordPutU32(kRecMidimg, static_cast<uint32_t>(length));
}
// Source, key and file ID change under one lock, because the ID is useful just with the key of
// that stored file. doFinishedSuccess reads ID and key under the same lock and so gets a matching
// pair.
void CUploadMediaContext::onMd5Hit(int32_t existSource, const std::vector<uint8_t>& key,
                                   const std::string& fileId, int32_t midimgLength) {
    std::lock_guard<std::mutex> lock(mStateLock);
    mExistSource = existSource;
    mAesKey = key;
    mFileID = fileId;
    mMidimgLength = midimgLength;
}
// The getters return copies made under the lock, because another thread may replace the value as
// soon as the lock is released.
std::string CUploadMediaContext::fileId() {
    std::lock_guard<std::mutex> lock(mStateLock);
    return mFileID;
}
std::string CUploadMediaContext::lastIp() {
    std::lock_guard<std::mutex> lock(mStateLock);
    return mLastIP;
}
std::vector<uint8_t> CUploadMediaContext::aesKey() {
    std::lock_guard<std::mutex> lock(mStateLock);
    return mAesKey;
}
bool CUploadMediaContext::hasFileId() {
    std::lock_guard<std::mutex> lock(mStateLock);
    return !mFileID.empty();
}
bool CUploadMediaContext::isFinishedState() const {
    return CMediaContextBase::isFinishedStatus(mStatus.load());
}

UploadRequestSource CUploadMediaContext::requestSource() {
    UploadRequestSource source;
    source.credentials.version = mVersion;
    source.credentials.uin = mVessaUIN;
    source.credentials.authKey = mAuthKey;
    source.fileType = mFileType;
    source.fileKey = mFileKey;
    source.toUser = mToUser;
    source.fileLength = mFileLength;
    // Without a thumb the length is reported as 0, whatever mThumbLength holds.
    source.thumbLength = mHasThumb ? mThumbLength : 0;
    source.rsaVersion = mRsaVersion;
    source.rsaValue = mRSAValue;
    source.hasThumb = mHasThumb;
    source.fileMd5 = mFileMD5;
    source.checkFileId = mCheckFileID;
    return source;
}

// Gives a request the addresses this task may use. The last IP is read through lastIp(), as a
// running scene may be changing it.
void CUploadMediaContext::routeRequest(CBaseRequest& request, int32_t subMapId) {
    request.mSubBytemapId = subMapId;
    request.mContextId = mContextId;
    request.mNetType = mNetType;
    request.addFrontIp(mFrontip1);
    request.addFrontIp(mFrontip2);
    request.addZoneIp(mZoneip1);
    request.addZoneIp(mZoneip2);
    request.setLastIp(lastIp());
}

// Opens the task's files and fills the record, either from a resume file that passes the checks or
// from scratch. Returns 0 or an error code. On an error it leaves what it has opened to the
// finishing code that startDoScene calls next.
int CUploadMediaContext::initData() {
    TaskFilesMaking making(*this);
    // The file making is refused when the task has already been stopped, so that a stopped task
    // does not create files again.
    if (!making.allowed())
        return kStoppedAtStart;
    mContextInfoFile = -1;
    bool resumed = false;
    int fd = CStorageIO::openOrCreateFile(mContextInfoPath);
    if (fd < 0 && CStorageIO::lastError() == ENOENT) {
        // The folder is missing: made by createFile below.
    }
    {
        ScopedLock lock(mContextInfoLock);
        mContextInfoFile = fd;
    }
    // openOrCreateFile makes an empty file when there was none, so a length of 0 means there is
    // nothing to resume from.
    if (fd >= 0 && CStorageIO::getFileLength(mContextInfoPath) > 0) {
        std::vector<uint8_t> record(kRecordLength);
        if (readContextInfoFile(record.data(), kRecordLength) == 0) {
            std::lock_guard<std::mutex> lock(mRecordLock);
            // Copied before it is checked, because the record helpers read from mContextData. If
            // the checks fail, the memset further down wipes it.
            std::memcpy(mContextData, record.data(), kRecordLength);
            std::string last = recordText(kRecLastIp);
            uint32_t keyCount = recordU32(kRecAesKey + kTextField);
            // The length is split into two 32-bit halves, low half first: 4294967301 is stored as
            // 5 and then 1.
            int64_t savedLength = static_cast<int64_t>(recordU32(kRecFileLength)) |
                                  (static_cast<int64_t>(recordU32(kRecFileLength + 4)) << 32);
            // Trusted only for the same file length and a host of the current rules.
            bool knownHost = !last.empty() && (last == mFrontip1 || last == mFrontip2 ||
                                               last == mZoneip1 || last == mZoneip2);
            // All four conditions must hold. The key count must be exactly 16 because 16 bytes are
            // copied out below, and another file length would give the saved bitmap a different
            // meaning.
            if (last.size() > 6 && keyCount == 16 && savedLength == mFileLength && knownHost) {
                resumed = true;
                mVersion = static_cast<int32_t>(recordU32(kRecVersion));
                mVessaUIN = recordU32(kRecUin);
                {
                    std::lock_guard<std::mutex> stateLock(mStateLock);
                    // The saved key replaces the new one: blocks marked as done were encrypted
                    // with it, and the rest must use the same key for the whole to decrypt.
                    mAesKey.assign(mContextData + kRecAesKey, mContextData + kRecAesKey + 16);
                    mLastIP = last;
                }
                // The RSA value goes out with the requests and wraps the AES key, so it has to be
                // made again from the restored key.
                if (auto rsa = rsaPublicEncrypt(mContextData + kRecAesKey, 16))
                    mRSAValue = rsa->toString();
                mRetryTimes = static_cast<int32_t>(recordU32(kRecRetry));
            }
        }
    }
    // No usable record: the old file is closed and deleted before a new one is made, so no stale
    // bytes stay behind. createFile also makes the missing parent folders, which openOrCreateFile
    // does not.
    if (!resumed) {
        closeContextInfoFile();
        CStorageIO::deleteFile(mContextInfoPath);
        int created = CStorageIO::createFile(mContextInfoPath);
        ScopedLock lock(mContextInfoLock);
        mContextInfoFile = created;
    }
    int media = CStorageIO::openForRead(mFileFullPath);
    if (media < 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:openMediaFile failed ret = %d oldpath = %s ",
                    kUploadOpenFailed, mFileFullPath.c_str());
        return kUploadOpenFailed;
    }
    {
        ScopedLock lock(mMediaFileLock);
        mMediaFile = media;
    }
    // The length was measured in the constructor, so this also covers a file that could not be
    // read at that time.
    if (mFileLength <= 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:init data failed, mFileLength = 0");
        return kUploadNoLength;
    }
    if (mFileLength > kMaxFileLength || !setPlainLength(mFileLength)) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "file too big, mFileLength = %lld",
                    static_cast<long long>(mFileLength));
        return kUploadTooBig;
    }
    {
        std::lock_guard<std::mutex> lock(mRecordLock);
        if (resumed) {
            // Blocks the saved bitmap marks as done are not sent again.
            setFileBitmap(mContextData + kRecBitmap);
        } else {
            uint8_t zero[kBitmapBytes] = {};
            setFileBitmap(zero);
            std::memset(mContextData, 0, kRecordLength);
            recordPutU32(kRecVersion, static_cast<uint32_t>(mVersion));
            recordPutU32(kRecUin, mVessaUIN);
            recordPutU32(kRecFileLength, static_cast<uint32_t>(mFileLength));
            recordPutU32(kRecFileLength + 4, static_cast<uint32_t>(mFileLength >> 32));
            // 128 bytes is exactly the room between kRecAuthKey at 16 and kRecAuthKeyLength at
            // 144; a longer key would overwrite its own length.
            size_t authLength = std::min<size_t>(mAuthKey.size(), 128);
            recordPut(kRecAuthKey, mAuthKey.data(), authLength);
            recordPutU32(kRecAuthKeyLength, static_cast<uint32_t>(authLength));
            recordPutText(kRecFront1, mFrontip1);
            recordPutText(kRecFront2, mFrontip2);
            recordPutText(kRecZone1, mZoneip1);
            recordPutText(kRecZone2, mZoneip2);
            // The key is stored by hand and not with recordPutText, which would cut it at the
            // first zero byte; a binary key may well contain one.
            std::vector<uint8_t> key = aesKey();
            size_t keyLength = std::min<size_t>(key.size(), kTextField - 1);
            std::memset(mContextData + kRecAesKey, 0, kTextField);
            recordPut(kRecAesKey, key.data(), keyLength);
            recordPutU32(kRecAesKey + kTextField, static_cast<uint32_t>(keyLength));
            recordPutText(kRecLastIp, lastIp());
            recordPutU32(kRecRetry, static_cast<uint32_t>(mRetryTimes));
        }
    }
    // A thumb that was announced but has no length, or could not be read, ends the task before
    // anything is sent.
    if (mHasThumb && mThumbLength == 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "invalid mThumbimgLength = %d", 0);
        return kUploadNoThumbLength;
    }
    mReportInfo.kind = resumed ? 3 : 1;
    mReportInfo.startTime = nowMilliseconds();
    mReportInfo.endTime = 0;
    // Counts the set blocks, in whole blocks: with 10 blocks of which 4 are unset it is 6 *
    // kBlockSize. The transfer rate logged at the end leaves these bytes out.
    mReportInfo.bytesAtStart =
        static_cast<int64_t>(mBlockCount - getBit0Count(0, mBlockCount - 1)) * kBlockSize;
    mReportInfo.bytesAtEnd = 0;
    mReportInfo.errCode = 0;
    return 0;
}

// Starts the task and picks the shortest way to a result: an ID already known, a check by file ID,
// a check by MD5, and last a real upload. A return of 0 may just mean that a scene is now running;
// the outcome then arrives through onFinishedDoScene.
int CUploadMediaContext::startDoScene() {
    int32_t queued = kQueued;
    // The exchange lets a single caller move the task from queued to running; a second start, or
    // one after a stop, gets kUploadStartedTwice.
    if (!mStatus.compare_exchange_strong(queued, kRunningStatus))
        return kUploadStartedTwice;
    int ret = initData();
    // Looked at before ret, because a stop during initData can also make it fail, and such a task
    // must end as stopped and not with that error.
    if (mStatus.load() == kStopRequested) {
        // Stopped while it made its files, which went with the stop: no
        // pack goes out.
        XLOG_PRINTF(kLevelInfo, kUploadContextTag, "upload media:stopped at its start");
        onFinishedDoScene(kStoppedAtStart);
        return kStoppedAtStart;
    }
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "initData failed");
        onFinishedDoScene(ret);
        return ret;
    }
    if (hasFileId()) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "media already completed ");
        onFinishedDoScene(0);
        return 0;
    }
    // Asked before any hashing: if the server still has this file ID, the file need not be read at
    // all. Otherwise handleUploadCheckFileIdResp makes the MD5.
    if (!mCheckFileID.empty()) {
        doUploadCheckFieldId();
        return 0;
    }
    if (mFileMD5.empty()) {
        int64_t start = nowMilliseconds();
        // The early result is used if the file is unchanged; else the whole file is hashed here,
        // on the calling thread.
        mFileMD5 = takeEarlyFileMd5();
        if (mFileMD5.empty())
            mFileMD5 = calFileMd5();
        XLOG_PRINTF(kLevelInfo, kUploadContextTag, "calFileMd5 cost time ms:%lld, md5:%s",
                    static_cast<long long>(nowMilliseconds() - start), mFileMD5.c_str());
    }
    // The extra round trip is made for files above kMd5CheckAbove and for content this process has
    // recently uploaded. Other files go straight to the upload, which still carries the MD5.
    if (!mFileMD5.empty() && (isRecentUploadMd5(mFileMD5) || mFileLength > kMd5CheckAbove)) {
        doUploadCheckMd5();
        return 0;
    }
    return startUploadStep(!mFileMD5.empty());
}

namespace {

// Uploads whose MD5 is being made before they start, in the whole process.
std::atomic<int> gEarlyMd5Count{0};
// The limit is for the whole process; an upload that finds both places taken hashes at its start
// instead.
constexpr int kEarlyMd5Limit = 2;

// One number to compare: 2 s and 5 ns become 2000000005.
int64_t modifiedNs(const struct stat& status) {
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

}  // namespace

// Hashes the file on a thread of its own while the task still waits. It is skipped when a file ID
// check may make the MD5 needless, for small or oversized files, and when an early hash was
// already begun.
void CUploadMediaContext::beginFileMd5() {
    if (!mCheckFileID.empty() || mFileLength <= kMd5CheckAbove || mFileLength > kMaxFileLength ||
        mEarlyMd5.valid()) {
        return;
    }
    // fetch_add returns the count before adding: 0 and 1 get a place, 2 is refused and takes its
    // own increment back.
    if (gEarlyMd5Count.fetch_add(1) >= kEarlyMd5Limit) {
        gEarlyMd5Count.fetch_sub(1);
        return;
    }
    // Path and length are copied into the task, which uses this object just for the stop flag; the
    // destructor waits for the task, so the flag outlives it.
    std::string path = mFileFullPath;
    int64_t length = mFileLength;
    try {
        mEarlyMd5 = std::async(std::launch::async, [this, path, length] {
            EarlyMd5 early;
            int fd = CStorageIO::openForRead(path);
            struct stat status{};
            // The status is taken from the open descriptor, so it describes the very file that is
            // read, even if the path is replaced meanwhile.
            if (fd >= 0 && ::fstat(fd, &status) == 0 && status.st_size == length) {
                EVP_MD_CTX* md = EVP_MD_CTX_new();
                bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1;
                std::vector<uint8_t> piece(1 << 20);
                for (int64_t offset = 0; ok && offset < length;) {
                    int64_t part = std::min<int64_t>(piece.size(), length - offset);
                    // readFile changes part to the count it read. A count of 0 counts as a
                    // failure, or the loop would not end. The stop flag is checked before each 1
                    // MiB piece, so the destructor waits for about one piece at most.
                    ok = !mEarlyMd5Stop.load() &&
                         CStorageIO::readFile(fd, offset, piece.data(), part) == 0 && part > 0 &&
                         EVP_DigestUpdate(md, piece.data(), static_cast<size_t>(part)) == 1;
                    offset += part;
                }
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int used = 0;
                // After a stop or a failed read early.md5 stays empty, which takeEarlyFileMd5
                // treats as no result.
                if (ok && EVP_DigestFinal_ex(md, digest, &used) == 1) {
                    early.md5 = CNativeBuffer::toHex(digest, used);
                    early.device = status.st_dev;
                    early.inode = status.st_ino;
                    early.size = status.st_size;
                    early.modifiedNs = modifiedNs(status);
                }
                EVP_MD_CTX_free(md);
            }
            if (fd >= 0)
                CStorageIO::closeFile(fd);
            XLOG_PRINTF(kLevelInfo, kUploadContextTag, "calFileMd5 ahead of the start, md5:%s", early.md5.c_str());
            gEarlyMd5Count.fetch_sub(1);
            return early;
        });
    } catch (const std::system_error&) {
        // No thread: the MD5 is made at the start, as without this.
        gEarlyMd5Count.fetch_sub(1);
    }
}

// Returns the early MD5 or an empty string. It needs mMediaFile open, so it comes after initData.
// get() waits for the thread if it is still hashing, and leaves the future invalid, so a second
// call gives an empty string.
std::string CUploadMediaContext::takeEarlyFileMd5() {
    if (!mEarlyMd5.valid())
        return std::string();
    EarlyMd5 early = mEarlyMd5.get();
    // The file read early must be the one opened for sending, unchanged since.
    struct stat now{};
    {
        ScopedLock lock(mMediaFileLock);
        if (early.md5.empty() || mMediaFile < 0 || ::fstat(mMediaFile, &now) != 0)
            return std::string();
    }
    // Device and inode show that it is the same file, size and time that it was not written since.
    // A new file moved onto the path has another inode, so the early hash is dropped.
    bool same = now.st_dev == early.device && now.st_ino == early.inode &&
                now.st_size == early.size && modifiedNs(now) == early.modifiedNs;
    return same ? early.md5 : std::string();
}

// Hashes the opened media file up to mFileLength; empty on any read failure, which callers take as
// "upload without MD5".
std::string CUploadMediaContext::calFileMd5() {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return std::string();
    }
    // Larger pieces than the original 256 bytes: the result is the same.
    std::vector<uint8_t> piece(65536);
    int64_t offset = 0;
    bool ok = true;
    while (offset < mFileLength) {
        // The last piece is shorter: 150,000 bytes are read as 65,536, 65,536 and 18,928.
        int64_t length = std::min<int64_t>(piece.size(), mFileLength - offset);
        int ret;
        {
            // Locked for one piece at a time, so other users of the descriptor are not held up for
            // the whole file.
            ScopedLock lock(mMediaFileLock);
            ret = CStorageIO::readFile(mMediaFile, offset, piece.data(), length);
        }
        if (ret != 0) {
            XLOG_PRINTF(kLevelError, kUploadContextTag, "calFileMd5:readMediaFile failed");
            ok = false;
            break;
        }
        // The file is now shorter than when it was measured. Without this exit offset would stand
        // still and the loop would not end.
        if (length == 0) {
            XLOG_PRINTF(kLevelError, kUploadContextTag, "calFileMd5:readMediaFile failed readLen = 0");
            ok = false;
            break;
        }
        EVP_DigestUpdate(md, piece.data(), static_cast<size_t>(length));
        offset += length;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int used = 0;
    EVP_DigestFinal_ex(md, digest, &used);
    EVP_MD_CTX_free(md);
    // The digest is finished even after a failed read, but a hash of part of the file is not
    // handed out.
    return ok ? CNativeBuffer::toHex(digest, used) : std::string();
}

void CUploadMediaContext::doUploadCheckFieldId() {
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "doUploadCheckFieldId fileid:%s", XLogServerText(mCheckFileID).c_str());
    auto* scene = new CNetSceneUploadCheckFileid(this);
    // Registered before it starts, so that an answer arriving at once finds the scene already
    // among those of this context.
    addScene(scene);
    scene->doScene(this);
}

// On a hit it just stores the ID; the task is ended by onFinishedDoScene, which sees that there is
// one. Otherwise the upload starts directly, without a further check by MD5.
void CUploadMediaContext::handleUploadCheckFileIdResp(int32_t existFlag) {
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "handleUploadCheckFileIdResp:%d", existFlag);
    if (existFlag == 1) {
        mExistSource = 1;
        setFileId(mCheckFileID);
        return;
    }
    if (mFileMD5.empty())
        mFileMD5 = calFileMd5();
    startUploadStep(!mFileMD5.empty());
}

void CUploadMediaContext::doUploadCheckMd5() {
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "doUploadCheckMd5 md5:%s", mFileMD5.c_str());
    auto* scene = new CNetSceneUploadCheckMd5(this);
    addScene(scene);
    scene->doScene(this);
}

// Takes over a file the server already has. An error code, no match, a key that does not decrypt
// or a different thumb size all fall back to a normal upload, so a doubtful answer costs time but
// not the task.
void CUploadMediaContext::handleUploadCheckMd5Resp(CBaseResponse* response, int64_t thumbSizeSent) {
    int64_t existFlag = cdnReadNumber(response, "existflag");
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "handleUploadCheckMd5Resp:%d", static_cast<int>(existFlag));
    bool hasRetcode = false;
    int64_t retcode = cdnReadNumber(response, "retcode", &hasRetcode);
    if (hasRetcode && retcode != 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "handleUploadCheckMd5Resp retcode errcode =%d",
                    static_cast<int>(retcode));
        startUploadStep(true);
        return;
    }
    if (existFlag != 1) {
        startUploadStep(true);
        return;
    }
    CField* keyField = response->findField("aeskey");
    std::vector<uint8_t> key;
    // The answer's key is encrypted with this task's own AES key, so it must be decrypted before
    // onMd5Hit replaces that key.
    if (keyField == nullptr || !getAESEcbDecryptBuf(keyField->value(), keyField->length(), key)) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "getAESEcbDecryptBuf fail, key:%s",
                    maskedHex(aesKey()).c_str());
        startUploadStep(true);
        return;
    }
    bool thumbPresent = false;
    int64_t thumbSize = cdnReadNumber(response, "thumbtotalsize", &thumbPresent);
    // Sizes are compared just when both are known: a request that sent 0, or an answer without the
    // field, passes.
    if (thumbSizeSent != 0 && thumbPresent && thumbSize != thumbSizeSent) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "uploadcheckmd5 thumb size not equel, fail, req:%d, resp:%d",
                    static_cast<int>(thumbSizeSent), static_cast<int>(thumbSize));
        startUploadStep(true);
        return;
    }
    // Source 2 marks a hit by MD5, where a hit by file ID sets 1.
    onMd5Hit(2, key, cdnReadText(response, "fileid"),
             static_cast<int32_t>(cdnReadNumber(response, "midimglen")));
}

int CUploadMediaContext::startUploadStep(bool sendMd5) {
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "startUploadStep:%d", sendMd5 ? 1 : 0);
    // With little left, at most two packs, the trial step with one scene is skipped. If a pack
    // held 4 blocks, 8 unset blocks would go to the parallel phase at once, and 9 would first send
    // one group.
    int64_t unset = getBit0Count(0, mBlockCount - 1);
    if (unset * kBlockSize <= 2 * static_cast<int64_t>(getPackSize())) {
        mIsFirstStep = false;
        startParallelPhase(sendMd5);
        return 0;
    }
    startSceneWithBlock(sendMd5);
    return 0;
}

void CUploadMediaContext::startSceneWithBlock(bool sendMd5) {
    XLOG_PRINTF(kLevelVerbose, kUploadContextTag, "upload media:startSceneWithBlock clientid = %s",
                mFileKey.c_str());
    int32_t start = 0;
    int32_t count = 0;
    getFirstBit0Group(0, mBlockCount - 1, start, count);
    // With no block unset, block 0 is sent again, so the request is not empty.
    if (count == 0) {
        start = 0;
        count = 1;
    }
    auto* scene = new CNetSceneUpload(this, sendMd5);
    addScene(scene);
    scene->doSceneWithBlock(this, start, count, 0);
}

// The first scene's answer may already have brought the file ID, and then nothing more is sent.
// The MD5 is left out from here on, as that first scene was given it.
void CUploadMediaContext::OnFinishedBlock() {
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "upload media: OnFinishedBlock clientid = %s", mFileKey.c_str());
    if (hasFileId()) {
        XLOG_PRINTF(kLevelDebug, kUploadContextTag, "context is already complete");
        return;
    }
    startParallelPhase(false);
}

// Splits the unset blocks into ranges, with one scene for each and one more for a thumb not yet
// sent.
void CUploadMediaContext::startParallelPhase(bool sendMd5) {
    initSubBitmap();
    XLOG_PRINTF(kLevelVerbose, kUploadContextTag, "upload media:addSceneWithSubByteMap mSubBytemapSize = %d",
                mSubBytemapSize);
    std::vector<CNetSceneUpload*> ranges;
    // All scenes are registered before the first one starts. If they were added and started one by
    // one, a quick end of the first could find all known scenes finished and fail the task with
    // kUploadScenesEndedNoFileId.
    for (int32_t i = 0; i < mSubBytemapSize; ++i) {
        auto* scene = new CNetSceneUpload(this, sendMd5);
        addScene(scene);
        ranges.push_back(scene);
    }
    CNetSceneUpload* thumb = nullptr;
    if (mHasThumb && !mIsThumbSent.load()) {
        XLOG_PRINTF(kLevelInfo, kUploadContextTag, "send thumb img");
        thumb = new CNetSceneUpload(this, sendMd5);
        addScene(thumb);
    }
    if (ranges.empty() && thumb == nullptr) {
        // Nothing left to send: end now instead of waiting for a scene that
        // will never report.
        onFinishedDoScene(0);
        return;
    }
    // A copy of the split as it stands now, so that scenes already running cannot change the range
    // a later one is given.
    uint32_t pieces[kMaxSubBytemaps];
    std::memcpy(pieces, mSubBytemaps, sizeof(pieces));
    for (size_t i = 0; i < ranges.size(); ++i)
        ranges[i]->doSceneWithSubByteMap(this, pieces[i], static_cast<int32_t>(i));
    if (thumb != nullptr)
        thumb->doSceneWithThumbBlock(this);
}

// Reads count blocks from block first, encrypts them and gives the MD5 of the encrypted bytes. On
// failure it returns an empty buffer and sets error. It may run for several packs at once, so file
// and key are reached under their locks.
std::vector<uint8_t> CUploadMediaContext::getBufToSend(int32_t first, int32_t count,
                                                       int32_t& error, std::string& md5) {
    error = 0;
    // Cut at the end of the file: with 10 blocks, first 8 and count 4 leave 2. A first past the
    // end gives an empty buffer, which ends below as a read of 0 bytes.
    count = std::min(count, mBlockCount - first);
    int64_t offset = static_cast<int64_t>(first) * kBlockSize;
    std::vector<uint8_t> plain(static_cast<size_t>(std::max(count, 0)) * kBlockSize);
    int64_t length = static_cast<int64_t>(plain.size());
    int ret;
    {
        ScopedLock lock(mMediaFileLock);
        ret = CStorageIO::readFile(mMediaFile, offset, plain.data(), length);
    }
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:readMediaFile failed");
        error = kUploadReadFailed;
        return {};
    }
    if (length == 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:readMediaFile failed readLen = 0");
        error = kUploadReadFailed;
        return {};
    }
    // A file that has grown since it was measured is still sent with the length announced in the
    // requests.
    int64_t plainPart = std::min<int64_t>(length, mFileLength - offset);
    // ECB handles its 16-byte blocks independently, so packs can be encrypted apart and in any
    // order; aesEcbEncrypt is told which pack closes the file.
    bool last = offset + plainPart >= mFileLength;
    if (last)
        XLOG_PRINTF(kLevelVerbose, kUploadContextTag, "is last block, mFileType = %d", mFileType);
    std::vector<uint8_t> key = aesKey();
    std::vector<uint8_t> encrypted;
    if (plainPart <= 0 || pbc::cdn::aesEcbEncrypt(key.data(), key.size(), plain.data(),
                                                  static_cast<size_t>(plainPart), last,
                                                  &encrypted) != pbc::cdn::kAesOk) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:ECBEncrypt failed");
        error = kUploadEncryptFailed;
        return {};
    }
    md5 = cdnMd5Hex(encrypted.data(), encrypted.size());
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "upload offset:%d, length:%d, encrybuf md5:%s", first,
                static_cast<int>(encrypted.size()), md5.c_str());
    return encrypted;
}

// Uses the pack made ahead if it was for this slot and these blocks, and otherwise makes it now,
// so a wrong guess costs time and not correctness.
std::vector<uint8_t> CUploadMediaContext::takeBufToSend(int32_t slot, int32_t first, int32_t count,
                                                        int32_t& error, std::string& md5) {
    MadePack made;
    if (!mAhead.take(slot, first, count, made))
        return getBufToSend(first, count, error, md5);
    error = made.error;
    md5 = std::move(made.md5);
    // A member of a local object is not moved by a plain return; without std::move the whole pack
    // would be copied.
    return std::move(made.data);
}

// Guesses the next pack of a slot: the first group of unset blocks between first and last. Nothing
// is started when none is left or the group begins past the end of the file.
void CUploadMediaContext::makeAhead(int32_t slot, int32_t first, int32_t last) {
    int32_t start = 0;
    int32_t count = 0;
    getFirstBit0Group(first, last, start, count);
    if (count > 0 && static_cast<int64_t>(start) * kBlockSize < mFileLength)
        mAhead.start(slot, start, count);
}

// Opens, reads and encrypts the thumb as a whole, with its own descriptor, so mMediaFileLock is
// not needed. It uses the length measured in the constructor.
std::vector<uint8_t> CUploadMediaContext::getThumbBufToSend(int32_t& error, std::string& md5) {
    error = 0;
    int fd = CStorageIO::openForRead(mThumbPath);
    if (fd < 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:open thumb File failed,err:%d,%s",
                    CStorageIO::lastError(), mThumbPath.c_str());
        error = kUploadThumbOpenFailed;
        return {};
    }
    std::vector<uint8_t> plain(static_cast<size_t>(std::max<int64_t>(mThumbLength, 0)));
    int64_t length = static_cast<int64_t>(plain.size());
    int ret = CStorageIO::readFile(fd, 0, plain.data(), length);
    CStorageIO::closeFile(fd);
    if (ret != 0 || length == 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, ret != 0 ? "upload media:read thumb File failed"
                                                : "upload media:read thumb File readLen = 0");
        error = kUploadThumbReadFailed;
        return {};
    }
    std::vector<uint8_t> key = aesKey();
    std::vector<uint8_t> encrypted;
    // The thumb is one single piece, so it is marked as the last.
    if (pbc::cdn::aesEcbEncrypt(key.data(), key.size(), plain.data(), static_cast<size_t>(length),
                                true, &encrypted) != pbc::cdn::kAesOk) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:ECBEncrypt thumb failed");
        error = kUploadEncryptFailed;
        return {};
    }
    md5 = cdnMd5Hex(encrypted.data(), encrypted.size());
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "upload length:%d, encrybuf md5:%s",
                static_cast<int>(encrypted.size()), md5.c_str());
    return encrypted;
}

bool CUploadMediaContext::getAESEcbDecryptBuf(const uint8_t* bytes, size_t length,
                                              std::vector<uint8_t>& out) {
    std::vector<uint8_t> key = aesKey();
    if (bytes == nullptr || length == 0 ||
        pbc::cdn::aesEcbDecrypt(key.data(), key.size(), bytes, length, true, &out) !=
            pbc::cdn::kAesOk) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "getAESEcbDecryptBuf failed");
        return false;
    }
    return true;
}

// Takes over the server's view of which blocks it has. A bitmap that is too long is cut; one that
// is too short changes the first bytes and leaves the rest of the record's bitmap as it was.
void CUploadMediaContext::updateBitmap(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0)
        return;
    XLOG_PRINTF(kLevelVerbose, kUploadContextTag, "response bitmap:");
    size_t used = std::min<size_t>(length, kBitmapBytes);
    CNativeBuffer::debugBuffer(bytes, used);
    std::lock_guard<std::mutex> lock(mRecordLock);
    recordPut(kRecBitmap, bytes, used);
    // Blocks past the file stay unset whatever the server sent.
    uint8_t bitmap[kBitmapBytes];
    std::memcpy(bitmap, mContextData + kRecBitmap, kBitmapBytes);
    // Example with 13 blocks: firstByte is 1 and the mask is 0x1f, which keeps blocks 8 to 12 in
    // that byte; the bytes from 2 on are cleared. When the count divides by 8 there is no partly
    // used byte to mask.
    int32_t firstByte = std::max(mBlockCount, 0) / 8;
    if (firstByte < kBitmapBytes && mBlockCount % 8 != 0) {
        bitmap[firstByte] &= static_cast<uint8_t>((1u << (mBlockCount % 8)) - 1);
        ++firstByte;
    }
    if (firstByte < kBitmapBytes)
        std::memset(bitmap + firstByte, 0, static_cast<size_t>(kBitmapBytes - firstByte));
    setFileBitmap(bitmap);
}

int CUploadMediaContext::saveContextInfo() {
    std::lock_guard<std::mutex> lock(mRecordLock);
    // A record without AES key, uin, auth key or first front address could not be resumed from, so
    // it is not written, and the file keeps what it had.
    if (recordU32(kRecAesKey + kTextField) == 0 || recordU32(kRecUin) == 0 ||
        recordU32(kRecAuthKeyLength) == 0 || recordU32(kRecFront1 + kTextField) == 0) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:saveContextInfo,invalid mContextData");
        return kUploadSaveInvalid;
    }
    // The live bitmap, already cut to the file's blocks, replaces the raw server bytes that
    // updateBitmap put into the record.
    copyFileBitmap(mContextData + kRecBitmap);
    int32_t length = kRecordLength;
    return writeContextInfoFile(mContextData, length);
}

// The one place where the task's end is decided, called when a scene ends and from the start. The
// order is: stop, error, file ID present, all sent without an ID, no scene left. If none applies
// it returns 0 and the task goes on.
int CUploadMediaContext::onFinishedDoScene(int32_t code) {
    int32_t status = mStatus.load();
    if (status == kStopRequested) {
        // Of several scenes ending after a stop, one makes the change and logs it. This path does
        // not call onUploadCompleted.
        if (mStatus.compare_exchange_strong(status, kFailed))
            XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media:onFinishedDoScene by user cancel");
        return 0;
    }
    if (code != 0 && status == kRunningStatus) {
        doFinishedError(code);
        return -1;
    }
    // Counted in whole blocks, so it can exceed the file's length by part of the last block; the
    // comparison below therefore uses >=.
    int64_t done = static_cast<int64_t>(mBlockCount - getBit0Count(0, mBlockCount - 1)) * kBlockSize;
    if (done > mEstimatedBytes.load())
        mEstimatedBytes = done;
    if (done >= mFileLength && mReportedBytes.load() < mFileLength) {
        mReportedBytes = mFileLength;
        onProgressCallback();
    }
    bool named = false;
    bool allIn = false;
    {
        // ID and bitmap are read together under mAnswerLock. Read apart, they could show the last
        // block set but its file ID not yet stored, and a good upload would be failed.
        std::lock_guard<std::mutex> answer(mAnswerLock);
        named = hasFileId();
        allIn = getBit0Count(0, mBlockCount - 1) == 0;
    }
    if (named && mStatus.load() == kRunningStatus) {
        doFinishedSuccess();
        return 0;
    }
    // While the thumb is still to be confirmed, a full bitmap without an ID is not yet a failure.
    bool thumbOwed = mHasThumb && !mIsThumbSent.load();
    if (allIn && !thumbOwed && mStatus.load() == kRunningStatus) {
        XLOG_PRINTF(kLevelError, kUploadContextTag, "upload media failed , all bitmap set ,but no fileid return");
        doFinishedError(kUploadAllSentNoFileId);
        return -1;
    }
    if (isAllSceneFinished() && mStatus.load() == kRunningStatus) {
        XLOG_PRINTF(kLevelError, kUploadContextTag,
                    "upload media failed , all scene completed ,but no fileid return");
        doFinishedError(kUploadScenesEndedNoFileId);
        return -1;
    }
    return 0;
}

// Lets the reported progress glide towards the estimate, at most once in 600 ms.
void CUploadMediaContext::onTimerProgress() {
    int64_t now = nowMilliseconds();
    if (now < mLastProgressTime + 600)
        return;
    mLastProgressTime = now;
    int64_t estimated = mEstimatedBytes.load();
    int64_t reported = mReportedBytes.load();
    if (estimated >= mFileLength) {
        mEstimatedBytes = mFileLength;
        mReportedBytes = mFileLength;
        onProgressCallback();
        return;
    }
    // Steps under 1024 bytes or under 1 percent of the file are not reported.
    int64_t gap = estimated - reported;
    if (gap <= 0 || gap < 1024 || gap * 100 < mFileLength)
        return;
    // Closes a fifth of the gap: reported 100,000 and estimated 200,000 give 120,000, and the next
    // step 136,000. It slows down near the estimate and does not overtake it.
    mReportedBytes = std::min(estimated, reported + gap * 20 / 100);
    onProgressCallback();
}

void CUploadMediaContext::onProgressCallback() {
    // Answers and the timer both report: the copies are kept under the lock.
    ScopedLock lock(mCallbackLock);
    // The callback takes 32-bit counts, so a file of 3,000,000,000 bytes is shown as 2147483647.
    mProgressTotal = static_cast<int32_t>(std::min<int64_t>(mFileLength, INT32_MAX));
    mProgressFinished = static_cast<int32_t>(std::min<int64_t>(mReportedBytes.load(), INT32_MAX));
    mProgressStatus = mStatus.load();
    XLOG_PRINTF(kLevelVerbose, kUploadContextTag, "upload media:onProgress %d,finished  %d, total  %d",
                mProgressFinished, static_cast<int>(mEstimatedBytes.load()), mProgressTotal);
    if (mCallback != nullptr)
        mCallback->onProgress(mFileKey, mProgressFinished, mProgressTotal);
}

void CUploadMediaContext::doFinishedSuccess() {
    int32_t running = kRunningStatus;
    // Scenes can end at the same moment; the exchange lets one of them finish the task, and the
    // others return here.
    if (!mStatus.compare_exchange_strong(running, kFinishing))
        return;
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "upload media:end context is complete");
    // Remembered so that a later upload of the same content asks the server by MD5 first, even for
    // a small file.
    if (!mFileMD5.empty())
        addRecentUploadMd5(mFileMD5);
    removeTaskFiles();
    // Before the media file is closed, since a pack being made ahead still reads from it.
    mAhead.stop();
    closeMediaFile();
    // The task may end before any split, as after an MD5 hit; counting that as one piece avoids a
    // division by 0 below.
    int32_t pieces = mSubBytemapSize == 0 ? 1 : mSubBytemapSize;
    mReportInfo.errCode = 0;
    mReportInfo.endTime = nowMilliseconds();
    mReportInfo.bytesAtEnd = mFileLength;
    mReportInfo.subBytemapCount = pieces;
    mReportInfo.bytesPerSubBytemap = mFileLength / pieces;
    mReportInfo.existSource = mExistSource.load();

    pbc::cdn::CdnUploadResult result;
    result.errCode = 0;
    result.fileKey = mFileKey;
    result.userValue = mUserValue;
    result.toUser = mToUser;
    {
        std::lock_guard<std::mutex> lock(mStateLock);
        result.fileId = mFileID;
        result.aesKey = CNativeBuffer::toHex(mAesKey.data(), mAesKey.size());
    }
    result.fileMd5 = mFileMD5;
    // Made after the report fields above are filled in, as the line is built from them.
    result.reportLine = getReportInfo();
    int32_t length = static_cast<int32_t>(std::min<int64_t>(mFileLength, INT32_MAX));
    result.fileLength = mFileType == 3 ? 0 : length;
    result.midimgLength = mMidimgLength.load();
    result.thumbLength = mFileType == 3 ? length : static_cast<int32_t>(mThumbLength);
    result.existSource = mExistSource.load();
    int64_t cost = mReportInfo.endTime - mReportInfo.startTime;
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "cdntaskend [UP]: %s", result.reportLine.c_str());
    // Bytes per millisecond are roughly KB/s. The + 1 avoids a division by 0: 3,000,000 bytes in
    // 1,499 ms give 2000.
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "cdntaskend [UP]: success !!!! cost = %d, rate = %d KB/s ,block = %d\n",
                static_cast<int>(cost),
                static_cast<int>((mReportInfo.bytesAtEnd - mReportInfo.bytesAtStart) / (cost + 1)),
                pieces);
    {
        // Called and cleared under mCallbackLock, which onProgressCallback takes too, so the owner
        // gets one completion and no progress after it. The callback runs with this lock held.
        ScopedLock lock(mCallbackLock);
        if (mCallback != nullptr) {
            mCallback->onUploadCompleted(mFileKey, result);
            mCallback = nullptr;
        }
    }
    // Set last, so whoever sees kSucceeded knows that the completion callback has returned.
    mStatus.store(kSucceeded);
}

// The failing counterpart of doFinishedSuccess, with the same single entry through kFinishing. The
// MD5 is not added to the recent list, and the result carries neither it nor the exist source.
void CUploadMediaContext::doFinishedError(int32_t code) {
    int32_t running = kRunningStatus;
    if (!mStatus.compare_exchange_strong(running, kFinishing))
        return;
    mErrCode = code;
    XLOG_PRINTF(kLevelDebug, kUploadContextTag, "upload media:scene err,errcode = %d", code);
    // The other scenes are cancelled before mAhead and the media file go, because they still take
    // packs from both.
    cancelAllScene();
    mAhead.stop();
    closeMediaFile();
    removeTaskFiles();
    int32_t pieces = mSubBytemapSize == 0 ? 1 : mSubBytemapSize;
    mReportInfo.endTime = nowMilliseconds();
    mReportInfo.errCode = code;
    // The blocks confirmed so far, where success reports the full length.
    mReportInfo.bytesAtEnd =
        static_cast<int64_t>(mBlockCount - getBit0Count(0, mBlockCount - 1)) * kBlockSize;
    mReportInfo.subBytemapCount = pieces;
    mReportInfo.bytesPerSubBytemap = mFileLength / pieces;

    pbc::cdn::CdnUploadResult result;
    result.errCode = code;
    result.fileKey = mFileKey;
    result.userValue = mUserValue;
    result.toUser = mToUser;
    {
        std::lock_guard<std::mutex> lock(mStateLock);
        result.fileId = mFileID;
        // Hex here as on success: the raw key bytes are not text.
        result.aesKey = CNativeBuffer::toHex(mAesKey.data(), mAesKey.size());
    }
    result.reportLine = getReportInfo();
    int32_t length = static_cast<int32_t>(std::min<int64_t>(mFileLength, INT32_MAX));
    result.fileLength = mFileType == 3 ? 0 : length;
    result.midimgLength = mMidimgLength.load();
    result.thumbLength = mFileType == 3 ? length : static_cast<int32_t>(mThumbLength);
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "cdntaskend [UP]:reportInfo: %s", result.reportLine.c_str());
    XLOG_PRINTF(kLevelInfo, kUploadContextTag, "cdntaskend [UP]:failed!!!, errcode = %d \n", code);
    {
        ScopedLock lock(mCallbackLock);
        if (mCallback != nullptr) {
            mCallback->onUploadCompleted(mFileKey, result);
            mCallback = nullptr;
        }
    }
    // As on success, the final status follows the callback.
    mStatus.store(kFailed);
}
