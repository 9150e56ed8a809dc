#include "cdn/net/net_handler.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/net/net_config.h"

namespace {

const char kNetHandlerTag[] = "CNetHandler";

std::atomic<int32_t> gHandlerIds{0};
// Bounds the packs sent in one pass, so that answers and time-outs are still
// looked at often.
constexpr int kMaxPacksPerPass = 8;
std::atomic<bool> gOutOfBandRunning{false};

bool isUploadCommand(const std::string& command) {
    return command.rfind("upload", 0) == 0;
}

}  // namespace

LongConnector::LongConnector(CHostService* hostService, ILongConnector* sender, int32_t handlerId,
                             bool upload, SocketBreaker* breaker)
    : mHostService(hostService), mSender(sender), mUpload(upload), mBreaker(breaker) {
    mConnectorInfo.handlerId = handlerId;
}

LongConnector::~LongConnector() {
    close();
}

void LongConnector::setContextId(int32_t id) {
    mContextId.store(id);
}

void LongConnector::applyAvailableRequest() {
    if (mAvailableRequested.exchange(false) && !mAvailable) {
        mAvailable = true;
        mChances.store(kChancesAfterReset);
        mConsecutiveFailures = 0;
    }
}

bool LongConnector::checkReady() {
    applyAvailableRequest();
    if (isOpen() && !mNetworkChanged.load())
        return true;
    if (isOpen() && mNetworkChanged.load()) {
        mNetworkChanged.store(false);
        XLOG_PRINTF(kLevelInfo, kNetHandlerTag, "onNetworkChanged, longconn retry....");
        close();
        mLastAttemptTime = nowMilliseconds() - cdnNetConfig()->networkChangedBackdateMs;
    }
    mNetworkChanged.store(false);
    if (!mAvailable) {
        if (nowMilliseconds() - mUnavailableSince < cdnNetConfig()->unavailableMs)
            return false;
        XLOG_PRINTF(kLevelError, kNetHandlerTag,
                    "longconn is not available, try longconn per 5 mintues...");
        setAvailable(true);
    }
    return retryConnect();
}

bool LongConnector::retryConnect() {
    int32_t chances = mChances.load();
    if (chances == 0) {
        XLOG_PRINTF(kLevelError, kNetHandlerTag, "no chance to try connect.");
        mChances.store(-1);
        return false;
    }
    if (chances < 0)
        return false;
    auto config = cdnNetConfig();
    int64_t now = nowMilliseconds();
    if (mLastAttemptTime > now)
        mLastAttemptTime = now;
    int64_t wait = 0;
    if (chances >= kChancesAfterReset)
        wait = 0;
    else if (chances >= 7)
        wait = config->retryWaitMs;
    else
        wait = config->retryWaitLongMs;
    if (now - mLastAttemptTime < wait)
        return false;

    mLastAttemptTime = now;
    mChances.store(chances - 1);
    if (mSender != nullptr)
        mSender->resetPacksForNewConnection();
    close();
    ++mAttempts;

    CDNComHostInfo* host = pbc::cdn::isStopping() ? nullptr : mHostService->takeCurrentHost();
    if (host == nullptr) {
        XLOG_PRINTF(kLevelError, kNetHandlerTag, "ERROR:not found valid host!");
        return false;
    }
    uint16_t port = cdnPortAt(CHostService::portIndex());
    host->port = port;
    std::string ip = host->host;

    mSocket = std::make_unique<CNativeSocket>(mContextId.load(), mUpload, mBreaker);
    XLOG_PRINTF(kLevelInfo, kNetHandlerTag, "[%p]try connect to: %s, port: %d, retry left = %d",
                static_cast<void*>(this), XLogServerText(ip).c_str(), port, mChances.load());
    int reused = -1;
    if (!mNetworkChanged.load()) {
        reused = mHostService->getBestSocketEx();
        if (reused >= 0) {
            // Only a connection to this very host and port is taken over.
            uint16_t peerPort = 0;
            if (peerAddressText(reused, &peerPort) != ip || peerPort != port) {
                ::close(reused);
                reused = -1;
            } else {
                XLOG_PRINTF(kLevelInfo, kNetHandlerTag, "socket:%d reused. so release it from hostservice.cache",
                            reused);
            }
        }
    }
    int ret = mSocket->ConnectEx(ip, port, reused);
    int64_t elapsed = nowMilliseconds() - now;
    mConnectMs += static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(elapsed, 0), INT32_MAX));
    mConnectorInfo.connectAttempts = mAttempts;
    mConnectorInfo.connectTimeMs = mConnectMs;
    mConnectorInfo.hosts = mHostService->copyHostList();
    if (ret != 0) {
        ++mConnectorInfo.failedConnects;
        close();
        ++mConsecutiveFailures;
        if (mConsecutiveFailures > kMaxConsecutiveFailures) {
            XLOG_PRINTF(kLevelInfo, kNetHandlerTag, "longconnect is not available as connect failed(%d/%d).",
                        mConsecutiveFailures, kMaxConsecutiveFailures + 1);
            setAvailable(false);
            mConsecutiveFailures = 0;
        }
        mHostService->onCurrentHostFailed();
        return false;
    }
    XLOG_PRINTF(kLevelInfo, kNetHandlerTag, "connect success.");
    ++mConnectorInfo.successfulConnects;
    mConnectedTime = now;
    mChances.store(kChancesAfterConnect);
    mConsecutiveFailures = 0;
    return true;
}

void LongConnector::setAvailable(bool available) {
    if (available == mAvailable)
        return;
    mAvailable = available;
    mChances.store(kChancesAfterReset);
    mConsecutiveFailures = 0;
    if (!available)
        mUnavailableSince = nowMilliseconds();
}

void LongConnector::reset() {
    close();
    mChances.store(kChancesAfterReset);
    mLastAttemptTime = 0;
    mConnectedTime = 0;
    mConsecutiveFailures = 0;
    mAvailable = true;
    mUnavailableSince = 0;
    mAttempts = 0;
    mConnectMs = 0;
    mContextId.store(0);
}

void LongConnector::close() {
    if (mSocket) {
        XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "close socket for long-conn. ");
        mSocket->CloseSocket();
        mSocket.reset();
    }
}

void LongConnector::onConnectionFailed() {
    close();
    mHostService->onCurrentHostFailed();
}

bool LongConnector::sendPack(CReqPack& pack) {
    if (!isOpen()) {
        XLOG_PRINTF(kLevelInfo, kNetHandlerTag,
                    "before sendpack, this connect not valid. just do retryConnect().");
        mChances.store(kChancesAfterReset);
        if (!retryConnect())
            return false;
    }
    int ret = mSocket->SendPack(pack);
    if (ret != 0) {
        ++mConnectorInfo.socketErrors;
        XLOG_PRINTF(kLevelError, kNetHandlerTag, "Socket Send error, ret = %d ", ret);
        return false;
    }
    return true;
}

void LongConnector::receivePack(std::list<std::shared_ptr<CRespPack>>& packs, int waitMs) {
    if (!isOpen())
        return;
    int ret = mSocket->CheckReceive(waitMs);
    if (ret < 0)
        ++mConnectorInfo.socketErrors;
    bool first = true;
    while (mSocket) {
        std::shared_ptr<CRespPack> pack = mSocket->readRespPack();
        if (!pack)
            break;
        if (pack->mStatus < 0) {
            XLOG_PRINTF(kLevelError, kNetHandlerTag, "received a failed packet, ignored! ");
            continue;
        }
        if (pack->mSeq == -1) {
            XLOG_PRINTF(kLevelError, kNetHandlerTag, "received a packet without seq in body, ignored!");
            onConnectionFailed();
            mLastAttemptTime = nowMilliseconds() - cdnNetConfig()->noSeqBackdateMs;
            return;
        }
        if (first) {
            first = false;
            if (!mAvailable)
                setAvailable(true);
            if (mHostService->onCurrentHostSuccess() == 1) {
                XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "ip list changed, update mDefaultConnectorInfo");
                mConnectorInfo.hosts = mHostService->copyHostList();
            }
        }
        pack->mConnectorInfo = &mConnectorInfo;
        packs.push_back(pack);
    }
    // A broken stream (bad Content-Length) cannot be resynchronised: drop the
    // connection; the packs in flight go out again on the next one.
    if (mSocket && mSocket->hasProtocolError()) {
        ++mConnectorInfo.socketErrors;
        XLOG_PRINTF(kLevelError, kNetHandlerTag, "response stream broken, reconnect.");
        mSender->resetPacksForNewConnection();
        onConnectionFailed();
    }
}

CNetHandler::CNetHandler(const CBaseRequest& request)
    : mThread(this),
      mId(gHandlerIds.fetch_add(1) + 1),
      mHostService(mId),
      mQueue(&mConnector, mId),
      mSender(&mQueue, &mConnector),
      mConnector(&mHostService, &mSender, mId, isUploadCommand(request.command()), &mBreaker),
      mReceiver(&mQueue, &mConnector),
      mUpload(isUploadCommand(request.command())),
      mSubBytemapId(request.mSubBytemapId),
      mContextId(request.mContextId),
      mOutOfBand(request.mOutOfBand) {
    mHostService.setRequestHosts(request);
    mConnector.setContextId(request.mContextId);
    if (mOutOfBand != 0)
        XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]create a new oob net handler.", mId);
    else
        XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]create a new normal net handler.", mId);
}

CNetHandler::~CNetHandler() {
    stopThread();
    mQueue.dropAll();
    mConnector.close();
    XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]delete net handler... over", mId);
}

bool CNetHandler::isOutOfBandRunning() {
    return gOutOfBandRunning.load();
}

bool CNetHandler::askStop() {
    int32_t running = kRunning;
    bool changed = mState.compare_exchange_strong(running, kStopping);
    mBreaker.Break();
    return changed;
}

void CNetHandler::stopThread() {
    mState.store(mState.load() == kNotStarted ? kNotStarted : kEnded);
    mBreaker.Break();
    mThread.stop();
}

void CNetHandler::pause(int milliseconds) {
    if (milliseconds <= 0)
        return;
    pollfd entry{mBreaker.BreakerFD(), POLLIN, 0};
    if (entry.fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    ::poll(&entry, 1, milliseconds);
}

bool CNetHandler::canHandleForRequest(CPackContext* context) {
    if (context == nullptr || !context->mRequest)
        return false;
    int32_t state = mState.load();
    if (state == kStopping || state == kEnded || mConnector.chances() < 0)
        return false;
    const CBaseRequest& request = *context->mRequest;
    if (isUploadCommand(request.command()) != mUpload)
        return false;
    if ((request.mOutOfBand != 0) != (mOutOfBand != 0))
        return false;
    if (mOutOfBand != 0)
        return true;
    if (request.mContextId == mContextId.load()) {
        bool sameBit = ((request.mSubBytemapId / 2) & 1) == ((mSubBytemapId.load() / 2) & 1);
        if (!mUpload) {
            if (sameBit) {
                XLOG_PRINTF(kLevelVerbose, kNetHandlerTag, "[%d]download: same blockid, so reuse net handler...seq = %d",
                            mId, context->mSeq);
                return true;
            }
            XLOG_PRINTF(kLevelVerbose, kNetHandlerTag, "[%d]download: different blockid, try others...seq = %d",
                        mId, context->mSeq);
            return false;
        }
        if (sameBit) {
            XLOG_PRINTF(kLevelVerbose, kNetHandlerTag, "[%d_%d]upload: blockid %d, reuse socket...seq = %d", mId,
                        mSubBytemapId.load(), request.mSubBytemapId, context->mSeq);
            return true;
        }
        std::string lastIp = mHostService.lastIp();
        if (!lastIp.empty() && request.isSameLastIp(lastIp)) {
            XLOG_PRINTF(kLevelVerbose, kNetHandlerTag,
                        "[%d-%d]upload: blockid %d, same lastip, try other socket..seq = %d", mId,
                        mSubBytemapId.load(), request.mSubBytemapId, context->mSeq);
            return false;
        }
        XLOG_PRINTF(kLevelVerbose, kNetHandlerTag, "[%d-%d]upload: blockid %d, no lastip, reuse socket...seq = %d",
                    mId, mSubBytemapId.load(), request.mSubBytemapId, context->mSeq);
        return true;
    }
    auto config = cdnNetConfig();
    if (mCancelSeen.load() || !mQueue.isEmpty() || mIdle.load())
        return false;
    if (mQueue.idleSince() == 0 || !mQueue.idleLongerThan(config->reuseQuietMinMs) ||
        mQueue.idleLongerThan(config->reuseQuietMaxMs)) {
        return false;
    }
    if (!mHostService.canHandleRequest(request))
        return false;
    mSubBytemapId.store(request.mSubBytemapId);
    mContextId.store(request.mContextId);
    mConnector.setContextId(request.mContextId);
    return true;
}

bool CNetHandler::canServeAnotherTask() const {
    int32_t state = mState.load();
    if (state == kStopping || state == kEnded || mConnector.chances() < 0)
        return false;
    if (mCancelSeen.load() || mIdle.load())
        return false;
    return !mUpload || mHostService.isLastIpUsable();
}

void CNetHandler::addTask(CPackContext* context) {
    if (context == nullptr)
        return;
    XLOG_PRINTF(kLevelInfo, kNetHandlerTag, "[%d]cmd to network: urlkey = %s, seq = %d", mId,
                context->mRequest ? context->mRequest->command().c_str() : "", context->mSeq);
    mConnector.requestAvailable();
    mQueue.push(context);
    int32_t notStarted = kNotStarted;
    if (mState.compare_exchange_strong(notStarted, kRunning))
        mThread.start();
    mNewPack.store(true);
}

void CNetHandler::onThreadRun() {
    if (mState.load() == kEnded || !mThread.isRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    XLOG_PRINTF(kLevelInfo, kNetHandlerTag, "[%d]:net handler start running...", mId);
    while (mState.load() == kRunning) {
        mConnected.store(mConnector.isOpen());
        auto config = cdnNetConfig();
        checkIdleMode();
        if (mIdle.load()) {
            pause(config->idleSleepMs);
            continue;
        }
        checkOOBMode();
        checkSlowMode();
        if (mQueue.checkQueue(mUpload))
            mCancelSeen.store(true);
        if (mFirstPass) {
            mFirstPass = false;
            if (!mConnector.isOpen() && !mConnector.retryConnect()) {
                XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "nethandler[%p], ensureconnect failed.",
                            static_cast<void*>(this));
                continue;
            }
        } else if (!mConnector.checkReady()) {
            pause(config->notReadySleepMs);
            continue;
        }
        // Packs go out one after another, each whole and in queue order,
        // while the socket's send queue has room; answers are read between.
        for (int i = 0; i < kMaxPacksPerPass; ++i) {
            bool sent = false;
            if (!mSender.handler(&sent) || !sent || !mConnector.hasSendRoom())
                break;
        }
        mReceiver.receive();
    }
    mConnected.store(false);
    int32_t expected = kStopping;
    mState.compare_exchange_strong(expected, kEnded);
    if (mOutOfBand != 0)
        gOutOfBandRunning.store(false);
    XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]net handler... run over", mId);
}

void CNetHandler::checkIdleMode() {
    auto config = cdnNetConfig();
    int64_t limit = (mOutOfBand == 0 && mCancelSeen.load()) ? config->idleModeAfterCancelMs
                                                             : config->idleModeMs;
    if (mQueue.isEmpty() && mQueue.idleLongerThan(limit)) {
        if (!mIdle.load()) {
            XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]net handler... entry idle mode ", mId);
            mConnector.reset();
            mSubBytemapId.store(0);
            mContextId.store(0);
            mIdle.store(true);
        }
        return;
    }
    if (mIdle.load()) {
        XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]net handler... entry running mode ", mId);
        mIdle.store(false);
    }
}

void CNetHandler::checkOOBMode() {
    if (mOutOfBand == 0)
        return;
    if (mQueue.isEmpty()) {
        gOutOfBandRunning.store(false);
        return;
    }
    gOutOfBandRunning.store(true);
    if (!mNewPack.exchange(false))
        return;
    CPackContext* first = mQueue.firstPending();
    if (first == nullptr || !first->mRequest)
        return;
    const CBaseRequest& request = *first->mRequest;
    if (CHostService::isSameHostList(request.mFrontIps, mHostService.frontIps()) &&
        CHostService::isSameHostList(request.mZoneIps, mHostService.zoneIps())) {
        return;
    }
    XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]OOB mode:front ip changed by new request, update all hosts..",
                mId);
    mConnector.reset();
    mHostService.resetAll();
    mHostService.setRequestHosts(request);
}

void CNetHandler::checkSlowMode() {
    if (mOutOfBand == 0 && gOutOfBandRunning.load()) {
        XLOG_PRINTF(kLevelDebug, kNetHandlerTag, "[%d]entry slow mode when oob running..", mId);
        pause(cdnNetConfig()->slowSleepMs);
    }
}
