/*
 * Holds the common ground of the media transfer tasks: the block bitmap that says what is still
 * missing, the network scenes working on it, the resume and working files, and the status that
 * leads a task from queued to disposed. Lengths must be set before the bitmap is counted or split,
 * because those walks stop at mBlockCount. The manager part owns the tasks in one list: it picks
 * the next queued one, passes on timer and socket events, and sweeps ended tasks away over
 * repeated calls. Scenes, bitmap, files, callback and report each have their own lock, while
 * mStatus changes atomically.
 */
#include "cdn/media/media_context.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <openssl/rand.h>

#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/media/storage_io.h"
#include "cdn/report/report_builder.h"
#include "cdn/transport/native_buffer.h"
#include "cdn/transport/rsa_crypt.h"

namespace {

const char kMediaContextTag[] = "CMediaContextBase";

std::atomic<uint32_t> gContextIds{0};

// Least significant byte first whatever the host's byte order, so 0x01020304 is stored as 04 03 02
// 01; getU32 must mirror this or saved resume records are refused.
void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// An empty path means the file was never named. A file that is already gone is not an error for
// std::filesystem::remove, so removing twice stays quiet.
void removeTaskFile(const std::string& path) {
    if (path.empty())
        return;
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error)
        XLOG_PRINTF(kLevelError, kMediaContextTag, "removing %s failed: %s", path.c_str(),
                    error.message().c_str());
}

}  // namespace

// Block padding adds 1 to 16 bytes, so the result is strictly longer than the input: 0 gives 16,
// 15 gives 16, and 16 gives 32.
int64_t cdnCipherLength(int64_t plainLength) {
    return (plainLength / 16 + 1) * 16;
}

// Lock-free, since contexts may be made on several threads. The first id is 1, and 0 is stepped
// over when the counter wraps; after 2^31 - 1 the ids turn negative, so callers must not take the
// sign as a validity test.
int32_t CMediaContextBase::nextContextId() {
    uint32_t previous = gContextIds.load();
    uint32_t next;
    do {
        next = previous + 1u;
        if (next == 0u)
            next = 1u;
    } while (!gContextIds.compare_exchange_weak(previous, next));
    return static_cast<int32_t>(next);
}

CMediaContextBase::CMediaContextBase() : mContextId(nextContextId()) {}

// Scenes go first, because they hold a pointer to this context and may use its files. The flag is
// copied out and the lock released before removeTaskFiles, which takes the same lock itself. Files
// that were never made, or were already removed, are left alone.
CMediaContextBase::~CMediaContextBase() {
    closeAllScene();
    closeMediaFile();
    closeContextInfoFile();
    bool made;
    {
        ScopedLock lock(mTaskFilesLock);
        made = mTaskFilesMade;
    }
    if (made)
        removeTaskFiles();
    XLOG_PRINTF(kLevelVerbose, kMediaContextTag, "delete CMediaContextBase...over ");
}

// On refusal the earlier lengths stay as they were. Blocks are counted over the padded length,
// rounded up: with 8192-byte blocks, 8191 plain bytes pad to 8192 and make one block, while 8192
// pad to 8208 and make two.
bool CMediaContextBase::setPlainLength(int64_t plainLength) {
    if (plainLength < 0)
        return false;
    int64_t cipher = cdnCipherLength(plainLength);
    if (cipher > kMaxCipherLength)
        return false;
    mPlainLength = plainLength;
    mCipherLength = cipher;
    mBlockCount = static_cast<int32_t>((cipher + kBlockSize - 1) / kBlockSize);
    return true;
}

// Counts the missing blocks (clear bits) from first to last, both included, with last cut to the
// file's final block. For 5 to 20, bits 5 to 7 are tested singly, 8 to 15 as a byte, and 16 to 20
// singly again.
int32_t CMediaContextBase::getBit0Count(int32_t first, int32_t last) {
    if (last < first || first >= mBlockCount || first < 0)
        return 0;
    int32_t end = std::min(last, mBlockCount - 1);
    int32_t count = 0;
    ScopedLock lock(mBitmapLock);
    int32_t i = first;
    // Bit by bit up to a byte boundary, then whole bytes, then the rest.
    for (; i <= end && i % 8 != 0; ++i) {
        if (!(mFileBitmap[i / 8] & (1u << (i % 8))))
            ++count;
    }
    for (; i + 63 <= end; i += 64) {
        // Copied with memcpy because the bitmap position need not be aligned for a 64-bit read;
        // the byte order does not matter to a bit count.
        uint64_t word;
        std::memcpy(&word, mFileBitmap + i / 8, sizeof(word));
        count += 64 - std::popcount(word);
    }
    for (; i + 7 <= end; i += 8)
        count += 8 - std::popcount(static_cast<uint8_t>(mFileBitmap[i / 8]));
    for (; i <= end; ++i) {
        if (!(mFileBitmap[i / 8] & (1u << (i % 8))))
            ++count;
    }
    return count;
}

// Finds the first run of missing blocks in the inclusive range, cut to what one pack can carry. A
// count of 0 means nothing is missing, and start is then meaningless. The run is not reserved:
// until setBit1Group marks it, a second call returns the same one.
void CMediaContextBase::getFirstBit0Group(int32_t first, int32_t last, int32_t& start,
                                          int32_t& count) {
    start = 0;
    count = 0;
    if (last < first || first >= mBlockCount || first < 0)
        return;
    int32_t end = std::min(last, mBlockCount - 1);
    int32_t limit = getPackSize() / kBlockSize;
    ScopedLock lock(mBitmapLock);
    for (int32_t i = first; i <= end; ++i) {
        // Whole bytes of set blocks before a run are stepped over at once.
        if (count == 0 && i % 8 == 0 && i + 7 <= end && mFileBitmap[i / 8] == 0xFF) {
            // The loop's own increment adds the eighth step.
            i += 7;
            continue;
        }
        bool set = mFileBitmap[i / 8] & (1u << (i % 8));
        if (!set) {
            if (count == 0)
                start = i;
            if (++count >= limit)
                return;
        } else if (count > 0) {
            return;
        }
    }
}

// Marks blocks as present; call it only once their data is really stored, since a marked block is
// not asked for again.
void CMediaContextBase::setBit1Group(int32_t start, int32_t count) {
    if (start < 0 || start >= mBlockCount || count <= 0)
        return;
    // The sum is made in 64 bits so a large count cannot overflow, and is cut to mBlockCount so
    // bits past the file's end stay untouched.
    int32_t end = std::min<int64_t>(static_cast<int64_t>(start) + count, mBlockCount);
    ScopedLock lock(mBitmapLock);
    for (int32_t i = start; i < end; ++i)
        mFileBitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

// The index is checked against kMaxBlocks, not mBlockCount, so an index past the file's last block
// is answered from the bitmap instead of being refused.
bool CMediaContextBase::isBlockSet(int32_t block) {
    if (block < 0 || block >= kMaxBlocks)
        return false;
    ScopedLock lock(mBitmapLock);
    return mFileBitmap[block / 8] & (1u << (block % 8));
}

void CMediaContextBase::copyFileBitmap(uint8_t* destination) {
    if (destination == nullptr)
        return;
    ScopedLock lock(mBitmapLock);
    std::memcpy(destination, mFileBitmap, kBitmapBytes);
}

// Replaces the whole bitmap instead of merging, so blocks marked before the call are forgotten
// unless the source has them too. The source must hold kBitmapBytes bytes.
void CMediaContextBase::setFileBitmap(const uint8_t* source) {
    if (source == nullptr)
        return;
    ScopedLock lock(mBitmapLock);
    std::memcpy(mFileBitmap, source, kBitmapBytes);
}

// The large pack needs both flags; either one alone still gives the small pack.
int32_t CMediaContextBase::getPackSize() const {
    return (mPackByNetType && mUseLargePack) ? kLargePack : kSmallPack;
}

// Splits the missing blocks into pieces that scenes can fetch side by side, more of them the
// shorter the round trip: 500 ms allows 4 and 1000 ms allows 2, capped at kMaxSubBytemaps. A round
// trip that is unknown or above 1000 is taken as 1000. If one pack covers everything missing, or
// large packs are in use, there is a single piece.
void CMediaContextBase::initSubBitmap() {
    int32_t unset = getBit0Count(0, mBlockCount - 1);
    int32_t rtt = mRtt.load();
    if (rtt <= 0 || rtt > 1000) {
        rtt = 1000;
        mRtt.store(rtt);
    }
    int32_t count = std::max(1, std::min(kMaxSubBytemaps, 2000 / rtt));
    if (static_cast<int64_t>(unset) * kBlockSize <= getPackSize() || mUseLargePack)
        count = 1;
    // Each piece closes at per + 1 missing blocks, so the rounded-down division can never yield
    // more than count pieces. Ten missing blocks in 4 pieces give per = 2 and pieces of 3, 3, 3
    // and 1; twelve give per = 3 and only three pieces of 4.
    int32_t per = unset / count;
    mSubBytemapSize = 0;
    {
        ScopedLock lock(mBitmapLock);
        int32_t pieceStart = 0;
        int32_t pieceUnset = 0;
        for (int32_t i = 0; i < mBlockCount; ++i) {
            if (!(mFileBitmap[i / 8] & (1u << (i % 8))))
                ++pieceUnset;
            // The last block closes a piece that is not yet full. Present blocks at the tail with
            // nothing missing among them get no piece, so a complete file ends with none.
            bool cut = pieceUnset == per + 1 || (i == mBlockCount - 1 && pieceUnset > 0);
            if (cut && mSubBytemapSize < kMaxSubBytemaps) {
                // The first block sits in the upper 16 bits and the last, included, in the lower:
                // blocks 3 to 9 become 0x00030009. Block indexes must therefore stay below 65536.
                mSubBytemaps[mSubBytemapSize++] =
                    (static_cast<uint32_t>(pieceStart) << 16) | static_cast<uint32_t>(i);
                pieceStart = i + 1;
                pieceUnset = 0;
            }
        }
    }
    XLOG_PRINTF(kLevelDebug, kMediaContextTag, "initSubBytemap, mSubBytemapSize = %d", mSubBytemapSize);
}

// The list takes ownership: closeAllScene deletes the scene, so it must be heap-allocated and
// added only once.
void CMediaContextBase::addScene(CNetSceneBase* scene) {
    ScopedLock lock(mSceneLock);
    mSceneList.push_back(scene);
}

// Cancelled scenes stay in the list, because an answer may still be on its way to them; they are
// deleted only by closeAllScene.
void CMediaContextBase::cancelAllScene() {
    ScopedLock lock(mSceneLock);
    for (CNetSceneBase* scene : mSceneList) {
        if (!scene->isFinished())
            scene->cancel();
    }
}

// True for an empty list as well, so a task stopped before it started a scene can still be
// disposed of.
bool CMediaContextBase::isAllSceneFinished() {
    ScopedLock lock(mSceneLock);
    for (CNetSceneBase* scene : mSceneList) {
        if (!scene->isFinished())
            return false;
    }
    return true;
}

void CMediaContextBase::closeAllScene() {
    XLOG_PRINTF(kLevelDebug, kMediaContextTag, "clear all scene ");
    std::list<CNetSceneBase*> scenes;
    {
        ScopedLock lock(mSceneLock);
        // The list is emptied under the lock but the scenes are deleted outside it, so their
        // destructors do not run while mSceneLock is held.
        scenes.swap(mSceneList);
    }
    for (CNetSceneBase* scene : scenes)
        delete scene;
}

size_t CMediaContextBase::sceneCount() {
    ScopedLock lock(mSceneLock);
    return mSceneList.size();
}

int CMediaContextBase::closeMediaFile() {
    XLOG_PRINTF(kLevelDebug, kMediaContextTag, "closeMediaFile ");
    ScopedLock lock(mMediaFileLock);
    CStorageIO::closeFile(mMediaFile);
    return 0;
}

int CMediaContextBase::closeContextInfoFile() {
    XLOG_PRINTF(kLevelDebug, kMediaContextTag, "closeContextInfoFile ");
    ScopedLock lock(mContextInfoLock);
    CStorageIO::closeFile(mContextInfoFile);
    return 0;
}

// Whoever makes the task's files does so through this object and must make none when mAllowed is
// false. The made flag is set before any file exists, so a start that fails halfway is still
// cleaned up by the destructor.
CMediaContextBase::TaskFilesMaking::TaskFilesMaking(CMediaContextBase& context)
    : mLock(context.mTaskFilesLock), mAllowed(!context.mTaskFilesEnded) {
    if (mAllowed)
        context.mTaskFilesMade = true;
}

// Final for the task: once mTaskFilesEnded is set, TaskFilesMaking refuses new files. The resume
// file is closed before its removal. mContextInfoLock is taken inside mTaskFilesLock, so no code
// may take the two in the opposite order.
void CMediaContextBase::removeTaskFiles() {
    ScopedLock lock(mTaskFilesLock);
    closeContextInfoFile();
    removeTaskFile(mContextInfoPath);
    removeTaskFile(mWorkingFilePath);
    mTaskFilesMade = false;
    mTaskFilesEnded = true;
}

// Returns 0 with the buffer filled, -1 when the file is not open or cannot be read, and
// kInvalidContextInfo when the content is not a record of this kind. The buffer is written only on
// success.
int CMediaContextBase::readContextInfoFile(uint8_t* buffer, int32_t length) {
    if (buffer == nullptr || length < 0)
        return -1;
    ScopedLock lock(mContextInfoLock);
    if (mContextInfoFile < 0)
        return -1;
    // The record starts with 8 bytes, magic then version, followed by the payload; got goes in as
    // the size wanted and comes back as the size read.
    std::vector<uint8_t> bytes(static_cast<size_t>(length) + 8);
    int64_t got = static_cast<int64_t>(bytes.size());
    if (CStorageIO::readFile(mContextInfoFile, 0, bytes.data(), got) != 0) {
        XLOG_PRINTF(kLevelError, kMediaContextTag, "read contextinfo failed");
        return -1;
    }
    if (got != static_cast<int64_t>(bytes.size())) {
        // A short file is not a record of this kind.
        XLOG_PRINTF(kLevelError, kMediaContextTag, "invalid context magic or version %d,%d",
                    got >= 4 ? static_cast<int>(getU32(bytes.data())) : 0,
                    got >= 8 ? static_cast<int>(getU32(bytes.data() + 4)) : 0);
        return kInvalidContextInfo;
    }
    uint32_t magic = getU32(bytes.data());
    uint32_t version = getU32(bytes.data() + 4);
    if (magic != kContextMagic || version != kContextVersion) {
        XLOG_PRINTF(kLevelError, kMediaContextTag, "invalid context magic or version %d,%d",
                    static_cast<int>(magic), static_cast<int>(version));
        return kInvalidContextInfo;
    }
    std::memcpy(buffer, bytes.data() + 8, static_cast<size_t>(length));
    return 0;
}

// length goes in as the payload size and comes back as the payload bytes written, without the
// 8-byte header. A failure after 5 bytes therefore reports 0, not -3. The early refusals leave it
// unchanged.
int CMediaContextBase::writeContextInfoFile(const uint8_t* buffer, int32_t& length) {
    if (buffer == nullptr || length < 0)
        return -1;
    ScopedLock lock(mContextInfoLock);
    if (mContextInfoFile < 0)
        return -1;
    std::vector<uint8_t> bytes(static_cast<size_t>(length) + 8);
    putU32(bytes.data(), kContextMagic);
    putU32(bytes.data() + 4, kContextVersion);
    std::memcpy(bytes.data() + 8, buffer, static_cast<size_t>(length));
    int64_t written = static_cast<int64_t>(bytes.size());
    if (CStorageIO::writeFile(mContextInfoFile, 0, bytes.data(), written) != 0) {
        length = static_cast<int32_t>(std::max<int64_t>(written - 8, 0));
        return -1;
    }
    length = static_cast<int32_t>(written - 8);
    return 0;
}

// Each call moves an ended task one step on, so it has side effects and must be called once per
// sweep. The call that first sees success or failure only starts the countdown, and true comes on
// a later call, once kDisposeLast is reached. Nothing advances while a scene is unfinished, since
// disposal deletes the scenes.
bool CMediaContextBase::needToClean() {
    if (!isAllSceneFinished())
        return false;
    int32_t status = mStatus.load();
    if (status == kSucceeded || status == kFailed) {
        XLOG_PRINTF(kLevelVerbose, kMediaContextTag, "prepare to dispose context... ");
        mStatus.store(kDisposeFirst);
        return false;
    }
    if (status >= kDisposeLast) {
        XLOG_PRINTF(kLevelVerbose, kMediaContextTag, "begin to dispose context... ");
        return true;
    }
    if (status >= kDisposeFirst) {
        // Steps on only if the status is still the one read above; if another thread changed it,
        // the next sweep decides afresh.
        mStatus.compare_exchange_strong(status, status + 1);
        return false;
    }
    return false;
}

// Returns 0 when the task was running or already finishing, otherwise kStopNotRunning. The
// callback is dropped in every case, so the caller must not wait for a completion call afterwards.
int CMediaContextBase::stopContext() {
    int result = 0;
    bool stopped = false;
    // One step, never a plain store: the timer may move a queued task to
    // running meanwhile, and a running task stopped as a queued one would
    // make its files after the stop.
    int32_t status = mStatus.load();
    for (;;) {
        // A failed exchange reloads status, so each round judges the current state: a task seen as
        // queued that starts meanwhile is met here as running on the next round.
        if (status == kRunningStatus) {
            if (mStatus.compare_exchange_weak(status, kStopRequested)) {
                stopped = true;
                break;
            }
        } else if (status == kFinishing) {
            // The completion under way keeps its state.
            break;
        } else if (mStatus.compare_exchange_weak(status, kFailed)) {
            result = kStopNotRunning;
            break;
        }
    }
    // A completion under way removes the files itself; an ended task already
    // has; a start that is making them is waited for.
    if (stopped) {
        // Scenes are told to stop before the files go. They are not deleted here, as they may
        // still be running on other threads.
        cancelAllScene();
        removeTaskFiles();
    }
    // After the removal: the start it waited for may have opened it.
    closeMediaFile();
    {
        ScopedLock lock(mCallbackLock);
        mCallback = nullptr;
    }
    // From here findContextByClientId passes this context over, so a new task with the same client
    // id is not mistaken for it.
    mClosed.store(true);
    return result;
}

void CMediaContextBase::recordConnector(const CCdnConnectorInfo& info) {
    ScopedLock lock(mReportLock);
    recordConnectorInfo(mReportInfo.slots, info);
}

// Builds the comma-separated line and also submits a task report on each call, so calling it twice
// reports the task twice.
std::string CMediaContextBase::getReportInfo() {
    ScopedLock reportLock(mReportLock);
    const MediaReportInfo& info = mReportInfo;
    // A set lists each host once, in sorted order, even when several connections used it.
    std::set<std::string> hosts;
    int64_t connectMs = 0;
    int64_t attempts = 0;
    for (const CdnConnectionSlot& slot : info.slots) {
        if (slot.handlerId == 0)
            continue;
        hosts.insert(slot.hosts.begin(), slot.hosts.end());
        connectMs += std::max(slot.connectMsLast, 0);
        attempts += std::max(slot.attemptsLast, 0);
    }
    std::string joined;
    for (const std::string& host : hosts) {
        if (!joined.empty())
            joined += "|";
        joined += host;
    }
    int64_t bytes = std::max<int64_t>(info.bytesAtEnd - info.bytesAtStart, 0);
    char line[256];
    // Longer text is cut to 255 characters and still terminated. The 64-bit sums are capped at
    // INT32_MAX before the cast so they cannot turn negative.
    std::snprintf(line, sizeof(line), "%d,%u,%s,%d,%s,%d,%d,%d,%d,%lld,%lld,%d", info.errCode,
                  static_cast<unsigned>(info.kind), joined.c_str(),
                  static_cast<int>(hosts.size()), info.fileKey.c_str(), info.subBytemapCount,
                  static_cast<int>(std::min<int64_t>(bytes, INT32_MAX)),
                  static_cast<int>(std::min<int64_t>(connectMs, INT32_MAX)),
                  static_cast<int>(std::min<int64_t>(attempts, INT32_MAX)),
                  static_cast<long long>(info.startTime), static_cast<long long>(info.endTime),
                  info.existSource);

    pbc::cdn::CdnTaskReport report;
    report.errCode = info.errCode;
    report.opType = info.kind;
    report.fileType = info.reportFlag != 0 ? 6 : info.fileType;
    report.startTime = info.startTime;
    report.endTime = info.endTime;
    report.existSource = info.existSource;
    // For example, -5103015 falls in class 1, -15000 in class 0, and -21037 in class 2, which also
    // takes success with code 0.
    if (info.errCode <= -5000000)
        report.errorClass = 1;
    else if (info.errCode >= -19999 && info.errCode <= -10000)
        report.errorClass = 0;
    else
        report.errorClass = 2;
    pbc::cdn::ReportBuilder::report(report);
    return line;
}

// The manager owns its contexts; they are deleted after the list is detached, outside the lock.
CMediaContextMgrBase::~CMediaContextMgrBase() {
    std::list<CMediaContextBase*> contexts;
    {
        ScopedLock lock(mLock);
        contexts.swap(mContexts);
    }
    for (CMediaContextBase* context : contexts)
        delete context;
}

void CMediaContextMgrBase::addContext(CMediaContextBase* context) {
    ScopedLock lock(mLock);
    mContexts.push_back(context);
}

// The pointer is used after the lock is released, so it stays good only until the timer thread
// disposes of the context.
CMediaContextBase* CMediaContextMgrBase::findContextByClientId(const std::string& fileKey) {
    ScopedLock lock(mLock);
    for (CMediaContextBase* context : mContexts) {
        if (!context->mClosed.load() && context->getClientId() == fileKey)
            return context;
    }
    return nullptr;
}

void CMediaContextMgrBase::removeCleanableContexts() {
    std::vector<CMediaContextBase*> removed;
    {
        ScopedLock lock(mLock);
        for (auto it = mContexts.begin(); it != mContexts.end();) {
            // Every sweep advances each ended context by one step, so the rate of these calls sets
            // how long it lingers.
            if ((*it)->needToClean()) {
                removed.push_back(*it);
                it = mContexts.erase(it);
            } else {
                ++it;
            }
        }
        // Deleted under the lock, so no walk of the list meets a freed context.
        for (CMediaContextBase* context : removed)
            delete context;
    }
}

void CMediaContextMgrBase::onTimerRunningContexts() {
    std::vector<CMediaContextBase*> running;
    {
        ScopedLock lock(mLock);
        for (CMediaContextBase* context : mContexts) {
            if (context->mStatus.load() == CMediaContextBase::kRunningStatus)
                running.push_back(context);
        }
    }
    // Contexts are disposed of only on this (the timer) thread, so the
    // snapshot stays valid.
    for (CMediaContextBase* context : running)
        context->onTimerProgress();
}

// A task asked to stop, or one finishing, no longer counts, even if its scenes are still at work.
int32_t CMediaContextMgrBase::getRunningCount() {
    ScopedLock lock(mLock);
    int32_t count = 0;
    for (CMediaContextBase* context : mContexts)
        count += context->mStatus.load() == CMediaContextBase::kRunningStatus;
    return count;
}

int32_t CMediaContextMgrBase::getRunningLowPriorityCount() {
    ScopedLock lock(mLock);
    int32_t count = 0;
    for (CMediaContextBase* context : mContexts) {
        count += context->mStatus.load() == CMediaContextBase::kRunningStatus &&
                 context->mPriority == 1;
    }
    return count;
}

// Picks the highest priority first and the earliest added within it: with 2, 3, 3 queued, the
// first 3 is chosen, and a 1 waits while a 2 or 3 is queued. The task is not claimed here; the
// caller must move it from queued to running atomically, because a stop can come in between.
CMediaContextBase* CMediaContextMgrBase::getFirstContextNeedHandle() {
    ScopedLock lock(mLock);
    int counts[4] = {0, 0, 0, 0};
    for (CMediaContextBase* context : mContexts) {
        if (context->mStatus.load() != CMediaContextBase::kQueued)
            continue;
        if (context->mPriority < 1 || context->mPriority > 3) {
            XLOG_PRINTF(kLevelError, "CMediaContextMgrBase",
                        "invalid mPriority, clientid = %s, mPriority = %d",
                        context->getClientId().c_str(), context->mPriority);
            XLOG_PRINTF(kLevelError, "CMediaContextMgrBase", "reset mPriority as ECDNComPriority_MIDDLE");
            // The repair must come before the count below, which uses the priority as an index
            // into four slots.
            context->mPriority = 2;
        }
        ++counts[context->mPriority];
    }
    for (int priority = 3; priority >= 1; --priority) {
        if (counts[priority] == 0)
            continue;
        for (CMediaContextBase* context : mContexts) {
            // The status is read again because a task counted above may have been stopped since;
            // the search then goes on to the next one.
            if (context->mStatus.load() == CMediaContextBase::kQueued &&
                context->mPriority == priority) {
                return context;
            }
        }
    }
    return nullptr;
}

void CMediaContextMgrBase::dispatchSockRecvMessage(int32_t contextId, int64_t bytes) {
    // The notice is handled under the lock: the timer thread may otherwise
    // dispose of the context between the look-up and the call.
    ScopedLock lock(mLock);
    for (CMediaContextBase* context : mContexts) {
        if (context->mContextId == contextId) {
            context->onSockRecvMessage(contextId, bytes);
            return;
        }
    }
}

// Appends without clearing the vector. The contexts stay owned by the manager and may be disposed
// of later.
void CMediaContextMgrBase::getAllContexts(std::vector<CMediaContextBase*>& out) {
    ScopedLock lock(mLock);
    out.insert(out.end(), mContexts.begin(), mContexts.end());
}

// Stopped contexts stay in the list until later sweeps remove them. Each context's own locks are
// taken inside the list lock, so no code holding one of those may call into the manager.
void CMediaContextMgrBase::stopAllContexts() {
    ScopedLock lock(mLock);
    for (CMediaContextBase* context : mContexts)
        context->stopContext();
}

size_t CMediaContextMgrBase::size() {
    ScopedLock lock(mLock);
    return mContexts.size();
}

// A missing field and a real zero both return 0; pass present to tell them apart. strtoll reads
// leading digits only, so "12ab" gives 12, and values out of range are clamped.
int64_t cdnReadNumber(CBaseResponse* response, const char* name, bool* present) {
    CField* field = response ? response->findField(name) : nullptr;
    if (present)
        *present = field && field->hasValue();
    if (!field || !field->hasValue())
        return 0;
    return std::strtoll(field->valueString().c_str(), nullptr, 10);
}

std::string cdnReadText(CBaseResponse* response, const char* name) {
    CField* field = response ? response->findField(name) : nullptr;
    return field && field->hasValue() ? field->valueString() : std::string();
}

// Copies the identity into the task, so a later change of the shared settings does not reach a
// transfer under way.
void CMediaContextBase::takeCdnIdentity(int32_t fileType) {
    pbc::cdn::CdnInfo info = pbc::cdn::getCdnInfo(pbc::cdn::cdnInfoSlotForFileType(fileType));
    mVersion = info.version;
    mVessaUIN = info.uin;
    // The key is binary, so its length is passed explicitly; a zero byte inside would otherwise
    // cut it short.
    mAuthKey.assign(reinterpret_cast<const char*>(info.authkey.bytes()), info.authkey.length());
    mFrontip1 = info.frontip1;
    mFrontip2 = info.frontip2;
    mZoneip1 = info.zoneip1;
    mZoneip2 = info.zoneip2;
    mFileType = fileType;
}

// Without randomWhenEmpty an empty hex string leaves the key empty, and callers must check for
// that. If the RSA step fails, mRSAValue keeps its earlier value.
void CMediaContextBase::takeAesKey(const std::string& hex, bool randomWhenEmpty) {
    CNativeBuffer key = CNativeBuffer::fromHex(hex);
    mAesKey.assign(key.data(), key.data() + key.length());
    if (mAesKey.empty() && randomWhenEmpty) {
        // A key of our own is random, never derived from names or the clock.
        mAesKey.resize(16);
        // If the generator fails the key is emptied again, so the unfilled 16 bytes are not used
        // as a key.
        if (RAND_bytes(mAesKey.data(), 16) != 1)
            mAesKey.clear();
    }
    if (auto rsa = rsaPublicEncrypt(mAesKey.data(), mAesKey.size()))
        mRSAValue = rsa->toString();
}
