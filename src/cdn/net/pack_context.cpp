#include "cdn/net/pack_context.h"

#include <algorithm>

#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/net/net_config.h"
#include "cdn/net/net_handler.h"

namespace {

const char kPackContextTag[] = "CPackContext";

std::atomic<uint32_t> gSeq{0};

}  // namespace

int32_t nextPackSeq() {
    uint32_t previous = gSeq.load();
    uint32_t next;
    do {
        next = previous + 1u;
        if (next == 0u || next == 0xFFFFFFFFu)
            next = 1u;
    } while (!gSeq.compare_exchange_weak(previous, next));
    return static_cast<int32_t>(next);
}

void setPackSeqCounter(int32_t previous) {
    gSeq.store(static_cast<uint32_t>(previous));
}

CPackContext::CPackContext(std::unique_ptr<CBaseRequest> request,
                           std::unique_ptr<CBaseResponse> response, IPackCompleted* userData,
                           IContextCompleted* owner)
    : mSeq(nextPackSeq()),
      mRequest(std::move(request)),
      mResponse(std::move(response)),
      mUserData(userData),
      mOwner(owner) {
    auto config = cdnNetConfig();
    mSendTimeout = config->sendTimeoutMs;
    mTotalTimeout = config->totalTimeoutMs;
    mTotalDeadline = nowMilliseconds() + mTotalTimeout;
}

CPackContext::~CPackContext() {}

void CPackContext::cancel() {
    mCancelled.store(true);
    XLOG_PRINTF(kLevelDebug, kPackContextTag, "cancel pack had been called.");
}

bool CPackContext::encode() {
    mReqPack.reset();
    if (!mRequest)
        return false;
    auto pack = std::make_unique<CReqPack>();
    if (!pack->encode(mSeq, *mRequest))
        return false;
    mReqPack = std::move(pack);
    return true;
}

void CPackContext::onSuccess() {
    if (mReported)
        return;
    mReported = true;
    XLOG_PRINTF(kLevelDebug, kPackContextTag, "pack.success, seq = %d", mSeq);
    if (mOwner != nullptr && mUserData != nullptr)
        mOwner->onContextSuccess(this, mUserData);
}

void CPackContext::onError(PackResult& result) {
    if (mReported)
        return;
    mReported = true;
    XLOG_PRINTF(kLevelError, kPackContextTag, "pack.error, seq = %d, ret = %d ", mSeq, result.code);
    if (mOwner != nullptr && mUserData != nullptr)
        mOwner->onContextError(this, &result, mUserData);
}

bool CPackContext::checkPackTimeout(int64_t now, const CCdnConnectorInfo& info) {
    int32_t state = mState.load();
    if (state > kPackSent || now < mTotalDeadline)
        return false;
    XLOG_PRINTF(kLevelError, kPackContextTag, "pack timeout..seq = %d", mSeq);
    PackResult result;
    result.code = kPackTotalTimeout;
    result.connectorInfo = info;
    onError(result);
    mState.store(kPackFailed);
    return true;
}

CPackQueue::CPackQueue(LongConnector* connector, int32_t handlerId)
    : mConnector(connector), mHandlerId(handlerId) {}

CPackQueue::~CPackQueue() {
    dropAll();
    XLOG_PRINTF(kLevelDebug, "CPackQueue", "delete CPackQueue... over");
}

void CPackQueue::dropAll() {
    std::list<CPackContext*> packs;
    {
        ScopedLock lock(mLock);
        packs.swap(mPacks);
    }
    for (CPackContext* context : packs)
        delete context;
}

void CPackQueue::push(CPackContext* context) {
    ScopedLock lock(mLock);
    mPacks.push_back(context);
    mIdleSince.store(0);
}

bool CPackQueue::isEmpty() {
    ScopedLock lock(mLock);
    return mPacks.empty();
}

size_t CPackQueue::size() {
    ScopedLock lock(mLock);
    return mPacks.size();
}

CPackContext* CPackQueue::firstPending() {
    ScopedLock lock(mLock);
    for (CPackContext* context : mPacks) {
        if (context->mState.load() == kPackWaiting && !context->isCancelled())
            return context;
    }
    return nullptr;
}

CPackContext* CPackQueue::findBySeq(int32_t seq) {
    ScopedLock lock(mLock);
    for (CPackContext* context : mPacks) {
        if (context->mSeq == seq)
            return context;
    }
    return nullptr;
}

bool CPackQueue::checkQueue(bool upload) {
    if (isEmpty())
        return false;
    auto config = cdnNetConfig();
    // 1. Total deadlines. Reports run outside the lock; only this thread
    // removes packs, so the snapshot stays valid.
    std::vector<CPackContext*> snapshot;
    {
        ScopedLock lock(mLock);
        snapshot.assign(mPacks.begin(), mPacks.end());
    }
    int64_t now = nowMilliseconds();
    for (CPackContext* context : snapshot)
        context->checkPackTimeout(now, mConnector->connectorInfo());

    // 2. Clean-up.
    bool cancelled = clearCompletedOrCancel();

    // 3. An empty queue has no activity to watch.
    if (isEmpty()) {
        if (CNativeSocket* socket = mConnector->socket())
            socket->clearActivityTime();
    }
    // 4. Downloads only: the receive-idle limit.
    if (!upload)
        checkRecvIdleTimeout(config->recvIdleTimeoutMs);
    // 5. Send time-outs.
    checkSendTimeout();
    return cancelled;
}

bool CPackQueue::clearCompletedOrCancel() {
    std::vector<CPackContext*> finished;
    std::vector<CPackContext*> cancelled;
    {
        ScopedLock lock(mLock);
        for (auto it = mPacks.begin(); it != mPacks.end();) {
            CPackContext* context = *it;
            int32_t state = context->mState.load();
            if (state == kPackSucceeded || state == kPackFailed) {
                XLOG_PRINTF(kLevelDebug, "CPackQueue", "remove successed pack: seq %d",
                            context->mSeq);
                finished.push_back(context);
                it = mPacks.erase(it);
            } else if (context->isCancelled()) {
                XLOG_PRINTF(kLevelDebug, "CPackQueue", "remove cancelled pack: seq %d",
                            context->mSeq);
                cancelled.push_back(context);
                it = mPacks.erase(it);
            } else {
                ++it;
            }
        }
        if (!finished.empty() || !cancelled.empty()) {
            XLOG_PRINTF(kLevelDebug, "CPackQueue", "remain packs number: %d",
                        static_cast<int>(mPacks.size()));
            if (mPacks.empty())
                mIdleSince.store(nowMilliseconds());
        }
    }
    for (CPackContext* context : finished)
        delete context;
    bool reported = false;
    for (CPackContext* context : cancelled) {
        if (!context->isReported()) {
            PackResult result;
            result.code = kPackCancelled;
            result.connectorInfo = mConnector->connectorInfo();
            context->onError(result);
            reported = true;
        }
        delete context;
    }
    return reported;
}

void CPackQueue::resetForNewConnection() {
    ScopedLock lock(mLock);
    for (CPackContext* context : mPacks) {
        context->mSendDeadline = 0;
        int32_t state = context->mState.load();
        if (state >= kPackWaiting && state <= kPackSent)
            context->mState.store(kPackWaiting);
    }
}

void CPackQueue::dropConnection() {
    resetForNewConnection();
    mConnector->onConnectionFailed();
}

bool CPackQueue::checkRecvIdleTimeout(int64_t limitMs) {
    CNativeSocket* socket = mConnector->socket();
    if (socket == nullptr || socket->activityTime() == 0)
        return false;
    int64_t idle = nowMilliseconds() - socket->activityTime();
    if (idle <= limitMs)
        return false;
    XLOG_PRINTF(kLevelError, "CPackQueue", "sock recv idle timeout, idletime = %d",
                static_cast<int>(std::min<int64_t>(idle, INT32_MAX)));
    dropConnection();
    return true;
}

bool CPackQueue::checkSendTimeout() {
    int64_t now = nowMilliseconds();
    int32_t seq = 0;
    bool found = false;
    {
        ScopedLock lock(mLock);
        for (CPackContext* context : mPacks) {
            if (context->mSendDeadline != 0 && now >= context->mSendDeadline) {
                seq = context->mSeq;
                found = true;
                break;
            }
        }
    }
    if (!found)
        return false;
    XLOG_PRINTF(kLevelError, "CPackQueue", "pack send timeout, seq %d", seq);
    dropConnection();
    return true;
}

bool CPackQueue::idleLongerThan(int64_t ms) {
    int64_t since = mIdleSince.load();
    return since != 0 && nowMilliseconds() - since > ms;
}

CPackSender::CPackSender(CPackQueue* queue, LongConnector* connector)
    : mQueue(queue), mConnector(connector) {}

void CPackSender::resetPacksForNewConnection() {
    mQueue->resetForNewConnection();
}

bool CPackSender::preProcessPack(CPackContext* context) {
    if (context->mRetriesLeft <= 0) {
        XLOG_PRINTF(kLevelError, "CPackSender", "sender: retry left 0, seq %d", context->mSeq);
        context->mState.store(kPackFailed);
        PackResult result;
        result.code = kPackNoRetriesLeft;
        result.connectorInfo = mConnector->connectorInfo();
        context->onError(result);
        return false;
    }
    if (context->isCancelled()) {
        XLOG_PRINTF(kLevelError, "CPackSender", "not send packet been cancelled.");
        return false;
    }
    if (context->mRetriesLeft != CPackContext::kInitialRetries) {
        int32_t seq = nextPackSeq();
        XLOG_PRINTF(kLevelInfo, "CPackSender", "resend pack, change seq %d to new seq %d",
                    context->mSeq, seq);
        context->mSeq = seq;
        if (!context->encode()) {
            XLOG_PRINTF(kLevelError, "CPackSender", "encode pack failed, seq = %d", seq);
            context->mState.store(kPackFailed);
            PackResult result;
            result.code = kPackEncodeFailed;
            result.connectorInfo = mConnector->connectorInfo();
            context->onError(result);
            return false;
        }
    }
    --context->mRetriesLeft;
    context->mState.store(kPackPrepared);
    XLOG_PRINTF(kLevelDebug, "CPackSender", "prepare send pack, retry left %d, seq %d",
                context->mRetriesLeft, context->mSeq);
    return true;
}

bool CPackSender::handler(bool* sent) {
    if (sent != nullptr)
        *sent = false;
    CPackContext* context = mQueue->firstPending();
    if (context == nullptr)
        return false;
    if (!context->mReqPack && !context->encode()) {
        XLOG_PRINTF(kLevelError, "CPackSender", "encode pack failed, seq = %d", context->mSeq);
        context->mState.store(kPackFailed);
        PackResult result;
        result.code = kPackEncodeFailed;
        result.connectorInfo = mConnector->connectorInfo();
        context->onError(result);
        return true;
    }
    if (!mConnector->isOpen())
        return true;
    if (!preProcessPack(context))
        return true;
    context->mState.store(kPackSending);
    if (!mConnector->sendPack(*context->mReqPack)) {
        context->mState.store(kPackWaiting);
        return true;
    }
    context->mSendDeadline = nowMilliseconds() + context->mSendTimeout;
    context->mState.store(kPackSent);
    // Written once the send deadline stands, so a watcher knows it is armed.
    XLOG_PRINTF(kLevelDebug, "CPackSender", "pack sent, seq %d", context->mSeq);
    if (sent != nullptr)
        *sent = true;
    return true;
}

CPackReceiver::CPackReceiver(CPackQueue* queue, LongConnector* connector)
    : mQueue(queue), mConnector(connector) {}

void CPackReceiver::receive() {
    auto config = cdnNetConfig();
    int waitMs =
        mQueue->firstPending() != nullptr ? config->receiveWaitPendingMs : config->receiveWaitMs;
    std::list<std::shared_ptr<CRespPack>> packs;
    mConnector->receivePack(packs, waitMs);
    for (const auto& pack : packs)
        onReceivedResponsePack(pack);
}

void CPackReceiver::onReceivedResponsePack(const std::shared_ptr<CRespPack>& pack) {
    XLOG_PRINTF(kLevelInfo, "CPackReceiver", "receive a packet , seq = %d, len = %d", pack->mSeq,
                static_cast<int>(pack->mBody.length()));
    CPackContext* context = mQueue->findBySeq(pack->mSeq);
    if (context == nullptr) {
        XLOG_PRINTF(kLevelError, "CPackReceiver", "not found request by seq, ignored!");
        return;
    }
    int32_t state = context->mState.load();
    if (state == kPackSucceeded || state == kPackFailed || context->isReported()) {
        // A pack whose outcome is known keeps it; a late copy changes nothing.
        XLOG_PRINTF(kLevelError, "CPackReceiver", "receive a dup packet, ignored!");
        return;
    }
    context->mSendDeadline = 0;
    context->mState.store(kPackAnswered);
    if (context->isCancelled()) {
        XLOG_PRINTF(kLevelError, "CPackReceiver", "receive a packet been cancelled.");
        return;
    }
    if (context->mRespPack) {
        context->mState.store(kPackFailed);
        XLOG_PRINTF(kLevelError, "CPackReceiver", "receive a dup packet, ignored!");
        return;
    }
    context->mRespPack = pack;
    if (context->mReqPack)
        pack->mRtt = static_cast<int32_t>(pack->mRecvTime - context->mReqPack->mSendTime);
    if (context->mResponse)
        context->mResponse->mRespPack = pack;
    bool parsed = context->mResponse &&
                  context->mResponse->parseFrom(pack->mBody.data(), pack->mBody.length());
    if (parsed) {
        XLOG_PRINTF(kLevelInfo, "CPackReceiver", "unpack success. seq = %d ,rtt = %d",
                    context->mSeq, pack->mRtt);
        context->mState.store(kPackSucceeded);
        context->onSuccess();
    } else {
        XLOG_PRINTF(kLevelError, "CPackReceiver", "unpack error! seq = %d ", context->mSeq);
        context->mState.store(kPackFailed);
        PackResult result;
        result.code = kPackParseFailed;
        result.connectorInfo = mConnector->connectorInfo();
        context->onError(result);
    }
}

void recordConnectorInfo(CdnConnectionSlot (&slots)[2], const CCdnConnectorInfo& info) {
    if (info.handlerId == 0)
        return;
    CdnConnectionSlot* slot = nullptr;
    for (CdnConnectionSlot& candidate : slots) {
        if (candidate.handlerId == info.handlerId) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        for (CdnConnectionSlot& candidate : slots) {
            if (candidate.handlerId == 0) {
                slot = &candidate;
                slot->handlerId = info.handlerId;
                slot->attemptsFirst = info.connectAttempts;
                slot->connectMsFirst = info.connectTimeMs;
                break;
            }
        }
    }
    if (slot == nullptr)
        return;
    for (const std::string& host : info.hosts) {
        auto at = std::lower_bound(slot->hosts.begin(), slot->hosts.end(), host);
        if (at == slot->hosts.end() || *at != host)
            slot->hosts.insert(at, host);
    }
    slot->attemptsLast = info.connectAttempts;
    slot->connectMsLast = info.connectTimeMs;
    slot->successfulConnects = info.successfulConnects;
    slot->failedConnects = info.failedConnects;
    slot->socketErrors = info.socketErrors;
}
