/*
 * Runs the network exchanges of one upload: file packs, the thumbnail pack, and the two questions
 * that may make sending needless, a check by MD5 and a check by file id. A scene builds a request
 * from the upload context, hands it to the pack service with itself as the receiver, and gets the
 * outcome in onPackSuccess or onPackError. A range scene then loops: the answer marks blocks in
 * the context's shared bitmap, and the next unset run goes out until the range has none left.
 * Results reach the context before onFinishedDoScene reports the end of the scene.
 */
#include <algorithm>
#include <cstdlib>

#include "cdn/comm/xlogger.h"
#include "cdn/media/upload_context.h"
#include "cdn/net/pack_service.h"

namespace {

const char kUploadScenesTag[] = "CNetSceneUpload";

// dynamic_cast turns a null pointer into null, so a missing request or response is refused here
// too. The code after this check in onPackSuccess relies on that when it dereferences both.
bool isUploadKind(CBaseRequest* request, CBaseResponse* response) {
    return dynamic_cast<CUploadRequest*>(request) != nullptr &&
           dynamic_cast<CUploadResponse*>(response) != nullptr;
}

}  // namespace

// The context is kept as a raw pointer, so it must outlive the scene and any pack still in flight.
CNetSceneUpload::CNetSceneUpload(CUploadMediaContext* context, bool sendMd5)
    : CNetSceneBase(context), mUpload(context), mSendMd5(sendMd5) {}

// The state is stored first, so whatever the context does inside the call finds this scene already
// finished. Callers return right after it and touch no more scene state.
void CNetSceneUpload::finish(int32_t code) {
    mState.store(kFinished);
    mUpload->onFinishedDoScene(code);
}

// Sends one fixed run of blocks as a single pack, with no follow-up from this scene. mEnd is
// inclusive: first 0 and count 4 give blocks 0 to 3.
void CNetSceneUpload::doSceneWithBlock(CMediaContextBase*, int32_t first, int32_t count,
                                       int32_t subMapId) {
    // Without a file MD5 the server has nothing to match. Clearing the flag also keeps
    // onPackSuccess from reading existflag as the result of an MD5 check.
    if (mUpload->mFileMD5.empty())
        mSendMd5 = false;
    mBegin = first;
    mEnd = count > 0 ? first + count - 1 : first;
    mOffset = first;
    mLength = count;
    mBlockScene = true;
    mSubMapId = subMapId;
    XLOG_PRINTF(kLevelVerbose, kUploadScenesTag,
                "upload media:doSceneWithBlock in.mBegin=%d mEnd=%d mOffset = %d  mLength = %d "
                "mSubMapId = %d",
                mBegin, mEnd, mOffset, mLength, mSubMapId);
    int ret = fillPacketData();
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag, "upload media:fillPacketData failed");
        finish(ret);
    }
}

// Takes a range packed into one number: the first block in the high 16 bits, the last, inclusive,
// in the low 16. For example, 0x0010001F means blocks 16 to 31.
void CNetSceneUpload::doSceneWithSubByteMap(CMediaContextBase*, uint32_t descriptor,
                                            int32_t subMapId) {
    if (mUpload->mFileMD5.empty())
        mSendMd5 = false;
    XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:doSceneWithSubByteMap in.");
    mBegin = static_cast<int32_t>(descriptor >> 16);
    mEnd = static_cast<int32_t>(descriptor & 0xFFFF);
    mBlockScene = false;
    mSubMapId = subMapId;
    continueDoSceneWithSubByteMap();
}

// One turn of the range loop, entered at the start and again after each good answer. It either
// ends the scene or sends exactly one pack for the first unset run in [mBegin, mEnd].
void CNetSceneUpload::continueDoSceneWithSubByteMap() {
    // The task has already had its completion, so the scene only closes itself and does not report
    // to the context again.
    if (CMediaContextBase::isFinishedStatus(mUpload->mStatus.load())) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag,
                    "ERROR: prepare to continue do scene, but task finished already!");
        mState.store(kFinished);
        return;
    }
    if (mState.load() == kCancelled) {
        finish(-10008);
        return;
    }
    // Bits may also have been set from the server's bitmap, so a range can be complete without
    // this scene having sent all of its blocks.
    if (mUpload->getBit0Count(mBegin, mEnd) == 0) {
        XLOG_PRINTF(kLevelInfo, kUploadScenesTag, "upload media:isSubByteMapComplete filekey = %s, mBegin=%d mEnd=%d",
                    mUpload->mFileKey.c_str(), mBegin, mEnd);
        finish(0);
        return;
    }
    mUpload->getFirstBit0Group(mBegin, mEnd, mOffset, mLength);
    if (mLength < 1) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag, "getFirstBit0Group failed");
        finish(kUploadNoRun);
        return;
    }
    // A run that begins at or past the end of the file has nothing to read and counts as done:
    // block 10 of a file exactly 10 blocks long starts at its end. The cast comes before the
    // multiplication so the product is computed in 64 bits.
    int64_t fileLength = mUpload->mFileLength;
    if (static_cast<int64_t>(mOffset) * CMediaContextBase::kBlockSize >= fileLength ||
        static_cast<int64_t>(mBegin) * CMediaContextBase::kBlockSize >= fileLength) {
        finish(0);
        return;
    }
    XLOG_PRINTF(kLevelVerbose, kUploadScenesTag,
                "upload media:continueDoSceneWithSubByteMap in. mBegin=%d mEnd=%d mOffset = %d  "
                "mLength = %d mSubMapId = %d mContinueTimes = %d",
                mBegin, mEnd, mOffset, mLength, mSubMapId, mContinueTimes);
    // Counted before the check, so the first pack is tested as number 1.
    ++mContinueTimes;
    if (isReachMaxContinues(fileLength, mUpload->mSubBytemapSize, mUpload->getPackSize())) {
        finish(kUploadTooManyPacks);
        return;
    }
    int ret = fillPacketData();
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag, "fillPacketData failed");
        finish(ret);
        return;
    }
    // Reports progress of the scene rather than its end: mState is not set to finished here,
    // unlike in finish(), and the range goes on when the answer arrives.
    mUpload->onFinishedDoScene(0);
}

// Caps the packs of one range, so that blocks which stay unset after their answers cannot keep the
// loop going forever. With a file length of 1000000 and a product of 100000 the limit is 10 + 10 =
// 20, and the 21st turn is refused.
bool CNetSceneUpload::isReachMaxContinues(int64_t fileLength, int32_t subBytemapSize,
                                          int32_t packSize) {
    // Counting a zero as "limit reached" ends the scene and also keeps the division below from
    // dividing by zero.
    if (fileLength == 0 || subBytemapSize == 0 || packSize == 0) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag,
                    "isReachMaxContinues, invalid para fileLength = %lld,subBytemapSize=%d,packSize=%d",
                    static_cast<long long>(fileLength), subBytemapSize, packSize);
        return true;
    }
    if (mContinueTimes > fileLength / (static_cast<int64_t>(subBytemapSize) * packSize) + 10) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag, "isReachMaxContinues = %d", mContinueTimes);
        return true;
    }
    return false;
}

// mThumbScene makes fillPacketData read the thumbnail instead of file blocks, and makes
// onPackSuccess leave the file bitmap alone.
void CNetSceneUpload::doSceneWithThumbBlock(CMediaContextBase*) {
    if (mUpload->mFileMD5.empty())
        mSendMd5 = false;
    XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:doSceneWithThumbBlock in.");
    if (CMediaContextBase::isFinishedStatus(mUpload->mStatus.load())) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag,
                    "ERROR: prepare to continue do scene, but task finished already!");
        mState.store(kFinished);
        return;
    }
    mThumbScene = true;
    mSubMapId = 0;
    int ret = fillPacketData();
    if (ret != 0) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag, "upload media:fillPacketData failed");
        finish(ret);
    }
}

// Returns 0 once the pack is handed over, which does not mean it was delivered. On any other value
// nothing was sent, and the caller must end the scene with that code.
int CNetSceneUpload::fillPacketData() {
    int32_t error = 0;
    std::string md5;
    // Only a range scene has further runs, so only it uses packs made ahead. With mOffset 16,
    // mLength 4 and mEnd 31, the next one is prepared from block 20; a run that reaches mEnd
    // prepares nothing.
    bool rangeScene = !mThumbScene && !mBlockScene;
    std::vector<uint8_t> data =
        mThumbScene  ? mUpload->getThumbBufToSend(error, md5)
        : rangeScene ? mUpload->takeBufToSend(mSubMapId, mOffset, mLength, error, md5)
                     : mUpload->getBufToSend(mOffset, mLength, error, md5);
    // An empty buffer must never return 0, or the caller would wait for the answer to a pack that
    // was not sent.
    if (data.empty())
        return error != 0 ? error : kUploadNoData;
    // The range's next run is made while this pack is in flight; its answer
    // may come on another thread as soon as the pack is handed over.
    if (rangeScene && mOffset + mLength <= mEnd)
        mUpload->makeAhead(mSubMapId, mOffset + mLength, mEnd);
    auto request = std::make_unique<CUploadRequest>();
    mUpload->routeRequest(*request, mSubMapId);
    UploadRequestSource source = mUpload->requestSource();
    UploadPackContent content;
    content.thumbnailPack = mThumbScene;
    content.firstBlockIndex = mOffset;
    content.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    content.dataMd5 = std::move(md5);
    content.carriesFileMd5 = mSendMd5;
    // "isneedbitmap": the probe pack, any block pack once the probe is past,
    // and any pack with the MD5.
    content.subBytemapScene = !mBlockScene;
    content.firstStep = mUpload->mIsFirstStep.load();
    request->fill(source, content);
    if (mUpload->mRSAValue.size() != 128) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "mContext->mRSAValue.length() == 128");
    }
    XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:mRsaVersion = %s ", mUpload->mRsaVersion.c_str());
    // The lambda moves the request into the pack service, so it must not be used after this call.
    // The scene passes itself as the receiver and has to stay alive until the outcome arrives.
    sendTracked([&] { return CPackService::instance()->sendPack(std::move(request), this); });
    return 0;
}

// The order of the checks matters: a finished task, cancellation, wrong types and a server error
// all leave before any block is marked, so only an accepted pack changes the bitmap.
void CNetSceneUpload::onPackSuccess(CBaseRequest* request, CBaseResponse* response) {
    forgetPack();
    XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:onPackSuccess in.");
    std::shared_ptr<CRespPack> pack = response ? response->mRespPack : nullptr;
    if (pack)
        XLOG_PRINTF(kLevelDebug, kUploadScenesTag, "upload responsed by %s, tcp rtt = %d", XLogServerText(pack->mHost).c_str(),
                    pack->mRtt);
    // Ranges run in parallel, so another one may have finished the task while this pack was in
    // flight.
    if (CMediaContextBase::isFinishedStatus(mUpload->mStatus.load())) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag, "ERROR: upload scene respone, but task finished already!");
        mState.store(kFinished);
        return;
    }
    if (pack && pack->mConnectorInfo)
        mUpload->recordConnector(*pack->mConnectorInfo);
    // Taken from the block scene alone; ranges, whose answers come on several threads at once, do
    // not write these values here.
    if (mBlockScene && pack) {
        mUpload->mRtt = pack->mRtt;
        mUpload->setLastIp(pack->mHost);
    }
    if (mState.load() == kCancelled) {
        XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "onPackSuccess cancel.mBegin=%d mEnd=%d mOffset = %d  mLength = %d",
                    mBegin, mEnd, mOffset, mLength);
        finish(-10008);
        return;
    }
    if (!isUploadKind(request, response)) {
        finish(-1);
        return;
    }
    // The server's own code is passed on unchanged, while onPackError shifts its codes below
    // -10000.
    int64_t retcode = cdnReadNumber(response, "retcode");
    if (retcode != 0) {
        XLOG_PRINTF(kLevelError, kUploadScenesTag,
                    "upload media:onPackSuccess errcode =%d .mBegin=%d mEnd=%d mOffset = %d  mLength = %d",
                    static_cast<int>(retcode), mBegin, mEnd, mOffset, mLength);
        finish(static_cast<int32_t>(retcode));
        return;
    }
    if (mSendMd5) {
        int64_t exist = cdnReadNumber(response, "existflag");
        XLOG_PRINTF(kLevelInfo, kUploadScenesTag, "checkmd5 result:%d", static_cast<int>(exist));
        // A hit is accepted only if the answer's key can be decrypted; otherwise the scene fails
        // with -1 and does not fall back to sending blocks.
        if (exist == 1) {
            CField* keyField = response->findField("aeskey");
            std::vector<uint8_t> key;
            if (keyField == nullptr ||
                !mUpload->getAESEcbDecryptBuf(keyField->value(), keyField->length(), key)) {
                XLOG_PRINTF(kLevelError, kUploadScenesTag, "getAESEcbDecryptBuf fail");
                finish(-1);
                return;
            }
            bool answerPresent = false;
            int64_t answered = cdnReadNumber(response, "thumbtotalsize", &answerPresent);
            CField* requestThumb = request->findField("thumbtotalsize");
            bool sentPresent = requestThumb && requestThumb->hasValue();
            int64_t asked =
                sentPresent ? std::strtoll(requestThumb->valueString().c_str(), nullptr, 10) : 0;
            // Sizes are compared only when both sides gave one. Sent 5120 and answered 4096 fails;
            // sent 5120 with no size in the answer passes.
            if (sentPresent && answerPresent && answered != asked) {
                XLOG_PRINTF(kLevelError, kUploadScenesTag, "uploadv3 check md5 hit, but thumb size not equel, fail");
                finish(-1);
                return;
            }
            mUpload->onMd5Hit(3, key, cdnReadText(response, "fileid"),
                              static_cast<int32_t>(cdnReadNumber(response, "midimglen")));
            finish(0);
            return;
        }
    }
    {
        // The block ends before the scene does, because the context's end-of-scene check takes
        // this lock too and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> answer(mUpload->mAnswerLock);
        if (!mThumbScene) {
            // The pack's own blocks are marked first, so the range advances even when the answer
            // carries no bitmap.
            mUpload->setBit1Group(mOffset, mLength);
            CField* bitmap = response->findField("filebitmap");
            if (bitmap && bitmap->hasValue() && bitmap->length() > 0) {
                XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:update mFileBitmap by server");
                mUpload->updateBitmap(bitmap->value(), bitmap->length());
            }
        }
        std::string fileId = cdnReadText(response, "fileid");
        // An answer without an id must not wipe out one that another pack already brought.
        if (!fileId.empty()) {
            mUpload->setFileId(fileId);
            XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:update mFileID by server mFileID = %s clientid = %s",
                        XLogServerText(fileId).c_str(), mUpload->mFileKey.c_str());
        }
    }
    std::string videoFileId = cdnReadText(response, "videofileid");
    if (!videoFileId.empty())
        mUpload->setVideoFileId(videoFileId);
    // Presence is tested on the text, so an answer without the field leaves the stored length as
    // it was.
    if (!cdnReadText(response, "midimglen").empty())
        mUpload->setMidimgLength(static_cast<int32_t>(cdnReadNumber(response, "midimglen")));
    if (mThumbScene) {
        XLOG_PRINTF(kLevelInfo, kUploadScenesTag, "upload media:send thumb completed");
        // Set before finish(), so the context already sees the thumbnail as sent when it handles
        // the end of the scene.
        mUpload->mIsThumbSent = true;
        finish(0);
        return;
    }
    // Saved once the scene's own blocks are all in, not after every pack. A failed save is only
    // logged, and the upload goes on.
    if (mUpload->getBit0Count(mBegin, mEnd) == 0) {
        int ret = mUpload->saveContextInfo();
        if (ret != 0)
            XLOG_PRINTF(kLevelError, kUploadScenesTag, "upload media:saveContextInfo failed. ret = %d", ret);
    }
    // finish() is not used because OnFinishedBlock has to run between the state change and the
    // end-of-scene call.
    if (mBlockScene) {
        XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:OnFinishedBlock");
        mState.store(kFinished);
        mUpload->OnFinishedBlock();
        mUpload->onFinishedDoScene(0);
        return;
    }
    continueDoSceneWithSubByteMap();
}

void CNetSceneUpload::onPackError(CBaseRequest*, PackResult* result) {
    forgetPack();
    XLOG_PRINTF(kLevelVerbose, kUploadScenesTag, "upload media:onPackError in.");
    if (CMediaContextBase::isFinishedStatus(mUpload->mStatus.load())) {
        XLOG_PRINTF(kLevelInfo, kUploadScenesTag, "ERROR: upload scene respone, but task finished already!");
        mState.store(kFinished);
        return;
    }
    // The sign is flipped and 10000 taken off: code 8 becomes -10008, the same number a cancelled
    // scene reports, and a missing result becomes -10000.
    int32_t code = result ? result->code : 0;
    if (result && result->connectorInfo.handlerId != 0)
        mUpload->recordConnector(result->connectorInfo);
    finish(-code - 10000);
}

// The state changes before the pack is cancelled, so an answer that still slips through finds
// kCancelled and ends the scene with -10008. Nothing is reported to the context from here.
void CNetSceneUpload::cancel() {
    mState.store(kCancelled);
    cancelPack();
}

CNetSceneUploadCheckMd5::CNetSceneUploadCheckMd5(CUploadMediaContext* context)
    : CNetSceneBase(context), mUpload(context) {}

// Sends a single question and no file blocks.
void CNetSceneUploadCheckMd5::doScene(CMediaContextBase*) {
    XLOG_PRINTF(kLevelVerbose, "CNetSceneUploadCheckMd5", "CNetSceneUploadCheckMd5::doScene path:%s",
                mUpload->mFileFullPath.c_str());
    auto request = std::make_unique<CUploadCheckMd5Request>();
    mUpload->routeRequest(*request, 0);
    request->fill(mUpload->requestSource());
    sendTracked([&] { return CPackService::instance()->sendPack(std::move(request), this); });
}

void CNetSceneUploadCheckMd5::onPackSuccess(CBaseRequest* request, CBaseResponse* response) {
    forgetPack();
    XLOG_PRINTF(kLevelInfo, "CNetSceneUploadCheckMd5", "CNetSceneUploadCheckMd5::onPackSuccess");
    if (mState.load() == kCancelled) {
        mState.store(kFinished);
        mUpload->onFinishedDoScene(-10008);
        return;
    }
    if (dynamic_cast<CUploadCheckMd5Request*>(request) == nullptr ||
        dynamic_cast<CUploadCheckMd5Response*>(response) == nullptr) {
        mState.store(kFinished);
        mUpload->onFinishedDoScene(-1);
        return;
    }
    // The scene is closed before the context handles the answer, and its end is reported only
    // after that. The return code is not examined here; the handler gets the whole response.
    mState.store(kFinished);
    CField* thumb = request->findField("thumbtotalsize");
    // The size is read back from the request, so the context can compare what was really asked; 0
    // stands for a request without a thumbnail size.
    int64_t sent = thumb && thumb->hasValue() ? std::strtoll(thumb->valueString().c_str(), nullptr, 10) : 0;
    mUpload->handleUploadCheckMd5Resp(response, sent);
    mUpload->onFinishedDoScene(0);
}

// A network failure ends the scene with an error code and does not go through
// handleUploadCheckMd5Resp as a miss.
void CNetSceneUploadCheckMd5::onPackError(CBaseRequest*, PackResult* result) {
    forgetPack();
    XLOG_PRINTF(kLevelInfo, "CNetSceneUploadCheckMd5", "onPackError");
    mState.store(kFinished);
    mUpload->onFinishedDoScene(-(result ? result->code : 0) - 10000);
}

void CNetSceneUploadCheckMd5::cancel() {
    mState.store(kCancelled);
    cancelPack();
}

CNetSceneUploadCheckFileid::CNetSceneUploadCheckFileid(CUploadMediaContext* context)
    : CNetSceneBase(context), mUpload(context) {}

void CNetSceneUploadCheckFileid::doScene(CMediaContextBase*) {
    XLOG_PRINTF(kLevelVerbose, "CNetSceneUploadCheckFileid", "CNetSceneUploadCheckFileid::doScene fileid:%s",
                XLogServerText(mUpload->mCheckFileID).c_str());
    auto request = std::make_unique<CUploadCheckFileidRequest>();
    mUpload->routeRequest(*request, 0);
    request->fill(mUpload->requestSource());
    sendTracked([&] { return CPackService::instance()->sendPack(std::move(request), this); });
}

// A server error or a thumbnail size that differs is handed on as exist flag 0, and the scene
// still ends with 0: a refused id is an answer, not a failed upload.
void CNetSceneUploadCheckFileid::onPackSuccess(CBaseRequest* request, CBaseResponse* response) {
    forgetPack();
    XLOG_PRINTF(kLevelInfo, "CNetSceneUploadCheckFileid", "CNetSceneUploadCheckFileid::onPackSuccess");
    if (mState.load() == kCancelled) {
        mState.store(kFinished);
        mUpload->onFinishedDoScene(-10008);
        return;
    }
    if (dynamic_cast<CUploadCheckFileidRequest*>(request) == nullptr ||
        dynamic_cast<CUploadCheckFileidResponse*>(response) == nullptr) {
        mState.store(kFinished);
        mUpload->onFinishedDoScene(-1);
        return;
    }
    mState.store(kFinished);
    int64_t retcode = cdnReadNumber(response, "retcode");
    bool answerPresent = false;
    int64_t answerThumb = cdnReadNumber(response, "thumbtotalsize", &answerPresent);
    CField* thumb = request->findField("thumbtotalsize");
    bool sentPresent = thumb && thumb->hasValue();
    int64_t sentThumb = sentPresent ? std::strtoll(thumb->valueString().c_str(), nullptr, 10) : 0;
    if (retcode != 0) {
        XLOG_PRINTF(kLevelError, "CNetSceneUploadCheckFileid", "onPackSuccess errcode =%d",
                    static_cast<int>(retcode));
        mUpload->handleUploadCheckFileIdResp(0);
    } else if (sentPresent && answerPresent && sentThumb != answerThumb) {
        XLOG_PRINTF(kLevelError, "CNetSceneUploadCheckFileid",
                    "uploadcheckfileid thumb size not equel, req:%d, resp:%d",
                    static_cast<int>(sentThumb), static_cast<int>(answerThumb));
        mUpload->handleUploadCheckFileIdResp(0);
    } else {
        // Reached also when either side gave no thumbnail size; then the server's flag alone
        // decides.
        mUpload->handleUploadCheckFileIdResp(static_cast<int32_t>(cdnReadNumber(response, "existflag")));
    }
    mUpload->onFinishedDoScene(0);
}

// Unlike a refused id, a pack that failed never reaches handleUploadCheckFileIdResp; the context
// gets just the shifted code, such as -10008 for 8.
void CNetSceneUploadCheckFileid::onPackError(CBaseRequest*, PackResult* result) {
    forgetPack();
    XLOG_PRINTF(kLevelInfo, "CNetSceneUploadCheckFileid", "onPackError");
    mState.store(kFinished);
    mUpload->onFinishedDoScene(-(result ? result->code : 0) - 10000);
}

// As in the other scenes, the state is set first so that a late answer is reported as cancelled
// and its flag is not used.
void CNetSceneUploadCheckFileid::cancel() {
    mState.store(kCancelled);
    cancelPack();
}
