#include "cdn/net/pack_service.h"

#include <algorithm>
#include <atomic>

#include "cdn/comm/xlogger.h"
#include "cdn/net/net_config.h"
#include "cdn/net/net_handler.h"

namespace {

const char kPackServiceTag[] = "CPackService";

std::atomic<CPackService*> gInstance{nullptr};

}  // namespace

CPackService* CPackService::instance() {
    static CPackService* service = [] {
        startTimerThread();
        auto* created = new CPackService();
        gInstance.store(created);
        return created;
    }();
    return service;
}

CPackService* CPackService::existing() {
    return gInstance.load();
}

CPackService::CPackService() {
    registerTimerSlot(kDispatchTimerSlot, cdnNetConfig()->dispatchIntervalMs, this, 0);
}

CPackService::~CPackService() {}

CPackContext* CPackService::sendPack(std::unique_ptr<CUploadRequest> request,
                                     IPackCompleted* scene) {
    return sendPackWith(std::move(request), std::make_unique<CUploadResponse>(), scene);
}

CPackContext* CPackService::sendPack(std::unique_ptr<CUploadCheckFileidRequest> request,
                                     IPackCompleted* scene) {
    return sendPackWith(std::move(request), std::make_unique<CUploadCheckFileidResponse>(), scene);
}

CPackContext* CPackService::sendPack(std::unique_ptr<CUploadCheckMd5Request> request,
                                     IPackCompleted* scene) {
    return sendPackWith(std::move(request), std::make_unique<CUploadCheckMd5Response>(), scene);
}

CPackContext* CPackService::sendPack(std::unique_ptr<CDownloadRequest> request,
                                     IPackCompleted* scene) {
    if (!request || !request->isValidBaseRequest()) {
        XLOG_PRINTF(kLevelError, kPackServiceTag, "request is not valid,ignored.");
        return nullptr;
    }
    return sendPackWith(std::move(request), std::make_unique<CDownloadResponse>(), scene);
}

CPackContext* CPackService::sendPackWith(std::unique_ptr<CBaseRequest> request,
                                         std::unique_ptr<CBaseResponse> response,
                                         IPackCompleted* scene) {
    if (!request || !request->isValidBaseRequest()) {
        XLOG_PRINTF(kLevelError, kPackServiceTag, "request is not valid, ignored.");
        return nullptr;
    }
    auto* context = new CPackContext(std::move(request), std::move(response), scene, this);
    // Choosing the handler and queuing the pack is one step for the dispatch
    // timer: a chosen handler is not stopped before the pack is in its queue.
    {
        ScopedLock lock(mLock);
        CNetHandler* handler = getHandlerByRequest(context);
        handler->addTask(context);
        startDispatchTimer();
    }
    return context;
}

CNetHandler* CPackService::getHandlerByRequest(CPackContext* context) {
    for (CNetHandler* handler : mHandlers) {
        if (handler->canHandleForRequest(context)) {
            XLOG_PRINTF(kLevelDebug, kPackServiceTag, "found match net handler for pack seq %d",
                        context->mSeq);
            return handler;
        }
    }
    XLOG_PRINTF(kLevelDebug, kPackServiceTag, "not found match net handler for pack seq %d", context->mSeq);
    auto* handler = new CNetHandler(*context->mRequest);
    mHandlers.push_back(handler);
    return handler;
}

void CPackService::onNetworkChanged() {
    ScopedLock lock(mLock);
    for (CNetHandler* handler : mHandlers)
        handler->onNetworkChanged();
}

void CPackService::startDispatchTimer() {
    // Switching the slot on puts its next tick off by a whole interval: done
    // on every pack, packs sent more often than that would hold every idle
    // handler until the traffic stops.
    if (isTimerSlotActive(kDispatchTimerSlot))
        return;
    XLOG_PRINTF(kLevelDebug, kPackServiceTag, "start dispatch timer for net handler ...");
    setTimerSlotActive(kDispatchTimerSlot, true);
}

void CPackService::stopDispatchTimer() {
    if (isTimerSlotActive(kDispatchTimerSlot)) {
        XLOG_PRINTF(kLevelDebug, kPackServiceTag, "stop dispatch timer for net handler.");
        setTimerSlotActive(kDispatchTimerSlot, false);
    }
}

void CPackService::onContextSuccess(CPackContext* context, IPackCompleted* userData) {
    if (context == nullptr || userData == nullptr)
        return;
    userData->onPackSuccess(context->mRequest.get(), context->mResponse.get());
}

void CPackService::onContextError(CPackContext* context, PackResult* result,
                                  IPackCompleted* userData) {
    if (context == nullptr || userData == nullptr)
        return;
    userData->onPackError(context->mRequest.get(), result);
}

void CPackService::onTimer(int32_t) {
    auto config = cdnNetConfig();
    ScopedLock lock(mLock);
    if (mHandlers.empty()) {
        stopDispatchTimer();
        return;
    }
    // Packs are given to handlers under this lock, so none reaches a handler
    // between the look at its queue and its stop.
    std::vector<CNetHandler*> spare[2];
    for (CNetHandler* handler : mHandlers) {
        if (handler->isOutOfBand() || handler->state() != CNetHandler::kRunning)
            continue;
        CPackQueue& queue = handler->queue();
        int64_t limit =
            handler->cancelSeen() ? config->reapIdleAfterCancelMs : config->reapIdleMs;
        if (queue.idleLongerThan(limit)) {
            handler->askStop();
        } else if (!handler->cancelSeen() && !handler->isIdle() &&
                   queue.idleLongerThan(config->reuseQuietMinMs)) {
            // Its task has let go of it (one that saw a cancel, or went idle
            // and closed its connection, keeps its own limit above). A spare
            // is kept for its connection: one without (its connects failed,
            // or the server closed it) would hand its next task only a
            // reconnect back-off and the host marks of before.
            if (handler->canServeAnotherTask() && handler->isConnected()) {
                spare[handler->isUpload() ? 1 : 0].push_back(handler);
            } else {
                XLOG_PRINTF(kLevelDebug, kPackServiceTag,
                            "[%d]net handler quiet and of no use to another task, stop it.",
                            handler->id());
                handler->askStop();
            }
        }
    }
    for (std::vector<CNetHandler*>& kind : spare) {
        if (kind.size() <= kMaxSpareHandlers)
            continue;
        // The most recently used are kept: their connections are the likeliest alive.
        std::sort(kind.begin(), kind.end(), [](CNetHandler* a, CNetHandler* b) {
            return a->queue().idleSince() > b->queue().idleSince();
        });
        for (size_t i = kMaxSpareHandlers; i < kind.size(); ++i) {
            XLOG_PRINTF(kLevelDebug, kPackServiceTag,
                        "[%d]net handler beyond the spare ones of its kind, stop it.",
                        kind[i]->id());
            kind[i]->askStop();
        }
    }
    for (auto it = mHandlers.begin(); it != mHandlers.end();) {
        CNetHandler* handler = *it;
        if (handler->state() == CNetHandler::kEnded) {
            // The loop has ended, so the thread calls no scene any more and
            // waiting for it under the lock cannot deadlock.
            handler->stopThread();
            delete handler;
            it = mHandlers.erase(it);
            continue;
        }
        ++it;
    }
}

size_t CPackService::handlerCount() {
    ScopedLock lock(mLock);
    return mHandlers.size();
}

std::vector<int32_t> CPackService::handlerIds() {
    ScopedLock lock(mLock);
    std::vector<int32_t> ids;
    for (CNetHandler* handler : mHandlers)
        ids.push_back(handler->id());
    return ids;
}

void CPackService::stopAllHandlers() {
    std::list<CNetHandler*> handlers;
    {
        ScopedLock lock(mLock);
        handlers.swap(mHandlers);
    }
    // Outside the lock: a handler may be inside a scene callback that sends.
    for (CNetHandler* handler : handlers) {
        handler->askStop();
        handler->stopThread();
        delete handler;
    }
}
