#pragma once

// The process-wide pack service: accepts packs from scenes, gives each to a
// net handler that suits it (making one when none does), and runs the
// dispatch timer (timer slot 2) that stops and removes idle handlers.
//
// A handler's task lets go of it when its queue has been quiet for the reuse
// minimum; from then on only another task can use it. Such a handler is kept
// (with its thread, breaker and connection) only while another task could
// take it and its connection is open, and at most kMaxSpareHandlers of a
// kind: every transfer makes new handlers when none suits it, so without that
// bound a steady flow of transfers would hold one more thread and connection
// per transfer until the idle limit.
//
// sendPack and CPackContext::cancel may be called from any thread (the timer
// thread's media ticks and the handlers' pack callbacks). Pack outcomes reach
// the scene on the carrying handler's thread.

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "cdn/comm/mutex.h"
#include "cdn/net/native_thread.h"
#include "cdn/net/pack_context.h"

class CNetHandler;

class CPackService : public IContextCompleted, public ITimerEntry {
public:
    // Quiet handlers kept per kind (upload, download) for later tasks: what
    // one task takes over (one per sub-bytemap parity).
    static constexpr size_t kMaxSpareHandlers = 2;

    // Made on first use (starting the timer thread when needed); never destroyed.
    static CPackService* instance();
    // None until the first instance() call.
    static CPackService* existing();

    // The new pack, or none for a missing or invalid request. The scene keeps
    // the context only to cancel it, and only until its outcome arrives.
    CPackContext* sendPack(std::unique_ptr<CUploadRequest> request, IPackCompleted* scene);
    CPackContext* sendPack(std::unique_ptr<CUploadCheckFileidRequest> request,
                           IPackCompleted* scene);
    CPackContext* sendPack(std::unique_ptr<CUploadCheckMd5Request> request, IPackCompleted* scene);
    CPackContext* sendPack(std::unique_ptr<CDownloadRequest> request, IPackCompleted* scene);
    // Any request with the response object its answer is parsed into.
    CPackContext* sendPackWith(std::unique_ptr<CBaseRequest> request,
                               std::unique_ptr<CBaseResponse> response, IPackCompleted* scene);

    // Every handler's connection reconnects on its next pass.
    void onNetworkChanged();
    void startDispatchTimer();
    void stopDispatchTimer();
    // The caller holds the handler-list lock.
    CNetHandler* getHandlerByRequest(CPackContext* context);

    void onContextSuccess(CPackContext* context, IPackCompleted* userData) override;
    void onContextError(CPackContext* context, PackResult* result,
                        IPackCompleted* userData) override;
    // The dispatch tick.
    void onTimer(int32_t userValue) override;

    size_t handlerCount();
    std::vector<int32_t> handlerIds();
    // Runs fn(handler) for each handler under the handler-list lock (tests, statistics).
    template <typename Fn>
    void forEachHandler(Fn fn) {
        ScopedLock lock(mLock);
        for (CNetHandler* handler : mHandlers)
            fn(handler);
    }
    // Stops and deletes every handler; their packs are dropped without a
    // report (the library is shutting down).
    void stopAllHandlers();

private:
    CPackService();
    ~CPackService() override;

    Mutex mLock;
    std::list<CNetHandler*> mHandlers;
};
