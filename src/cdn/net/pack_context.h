#pragma once

// Packs in flight: one CPackContext per pack, queued in its net handler's
// CPackQueue, sent by CPackSender and answered through CPackReceiver (both run
// on the handler's thread, one step per pass). Every pack ends in exactly one
// report to its scene: onPackSuccess, or onPackError with a PackResult code.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cdn/comm/mutex.h"
#include "cdn/transport/cdn_request.h"
#include "cdn/transport/cdn_response.h"
#include "cdn/transport/http_parser.h"

class LongConnector;
class CPackContext;

// Statistics of one long connection; every PackResult and CRespPack of the
// connection carries it.
struct CCdnConnectorInfo {
    int32_t handlerId = 0;
    int32_t connectAttempts = 0;
    int32_t connectTimeMs = 0;
    int32_t successfulConnects = 0;
    int32_t failedConnects = 0;
    int32_t socketErrors = 0;
    std::vector<std::string> hosts;
};

enum PackResultCode {
    kPackEncodeFailed = 1,
    kPackParseFailed = 2,
    kPackNoRetriesLeft = 3,
    kPackTotalTimeout = 5,
    kPackCancelled = 8,
};

struct PackResult {
    int32_t code = 0;
    CCdnConnectorInfo connectorInfo;
};

enum PackState {
    kPackWaiting = 0,
    kPackPrepared = 1,
    kPackSending = 2,
    kPackSent = 3,
    kPackAnswered = 4,
    kPackSucceeded = 5,
    kPackFailed = 6,
};

// Implemented by scenes. Called on the net handler's thread, outside every
// queue lock; a scene may send its next pack from inside.
class IPackCompleted {
public:
    virtual void onPackSuccess(CBaseRequest* request, CBaseResponse* response) = 0;
    virtual void onPackError(CBaseRequest* request, PackResult* result) = 0;
    virtual ~IPackCompleted() {}
};

// Implemented by the pack service.
class IContextCompleted {
public:
    virtual ~IContextCompleted() {}
    virtual void onContextSuccess(CPackContext* context, IPackCompleted* userData) = 0;
    virtual void onContextError(CPackContext* context, PackResult* result,
                                IPackCompleted* userData) = 0;
};

// The process-wide seq: never 0 or -1; wraps from 2147483647 through the
// negative numbers back to 1. Computed unsigned, so the wrap is defined.
int32_t nextPackSeq();
// Sets the value the next seq follows (tests).
void setPackSeqCounter(int32_t previous);

class CPackContext {
public:
    static constexpr int32_t kInitialRetries = 3;

    CPackContext(std::unique_ptr<CBaseRequest> request, std::unique_ptr<CBaseResponse> response,
                 IPackCompleted* userData, IContextCompleted* owner);
    ~CPackContext();
    CPackContext(const CPackContext&) = delete;
    CPackContext& operator=(const CPackContext&) = delete;

    // Any thread. The pack ends with code 8 on its handler's next pass unless
    // its outcome was reported already.
    void cancel();
    bool isCancelled() const { return mCancelled.load(); }

    // Makes the request pack: "seq" first, then the request's fields.
    bool encode();
    // Report once; later calls do nothing.
    void onSuccess();
    void onError(PackResult& result);
    // Reports code 5 and fails the pack when its total deadline has passed.
    bool checkPackTimeout(int64_t now, const CCdnConnectorInfo& info);
    bool isReported() const { return mReported; }

    int32_t mSeq;
    std::atomic<int32_t> mState{kPackWaiting};
    int32_t mRetriesLeft = kInitialRetries;
    std::unique_ptr<CReqPack> mReqPack;
    std::shared_ptr<CRespPack> mRespPack;
    std::unique_ptr<CBaseRequest> mRequest;
    std::unique_ptr<CBaseResponse> mResponse;
    // Library clock (steady); 0 when none.
    int64_t mSendDeadline = 0;
    int64_t mTotalDeadline;
    int64_t mSendTimeout;
    int64_t mTotalTimeout;
    IPackCompleted* mUserData;
    IContextCompleted* mOwner;

private:
    std::atomic<bool> mCancelled{false};
    bool mReported = false;
};

// A net handler's packs in arrival order. Callers of sendPack push from any
// thread; everything else runs on the handler's thread, the only one that
// removes packs, so a pack it found stays valid for the rest of its pass.
class CPackQueue {
public:
    CPackQueue(LongConnector* connector, int32_t handlerId);
    ~CPackQueue();
    CPackQueue(const CPackQueue&) = delete;
    CPackQueue& operator=(const CPackQueue&) = delete;

    void push(CPackContext* context);
    bool isEmpty();
    size_t size();
    // The first pack in state 0 that is not cancelled, or none.
    CPackContext* firstPending();
    CPackContext* findBySeq(int32_t seq);
    // The per-pass check; true when a cancelled pack was reported.
    bool checkQueue(bool upload);
    bool clearCompletedOrCancel();
    bool checkSendTimeout();
    bool checkRecvIdleTimeout(int64_t limitMs);
    bool idleLongerThan(int64_t ms);
    int64_t idleSince() const { return mIdleSince.load(); }
    // Clears every send deadline and sets packs in state 0 to 3 back to 0.
    void resetForNewConnection();
    // Drops every pack without a report (the handler is being destroyed).
    void dropAll();

private:
    // Clears deadlines, resets packs, closes the connection and marks the host failed.
    void dropConnection();

    Mutex mLock;
    std::list<CPackContext*> mPacks;
    std::atomic<int64_t> mIdleSince{0};
    LongConnector* mConnector;
    int32_t mHandlerId;
};

// What the long connector calls before each connect attempt.
class ILongConnector {
public:
    virtual ~ILongConnector() {}
    virtual void resetPacksForNewConnection() = 0;
};

class CPackSender : public ILongConnector {
public:
    CPackSender(CPackQueue* queue, LongConnector* connector);
    // One send step; false when no pack was waiting. `sent` (when given)
    // tells whether a pack went out whole.
    bool handler(bool* sent = nullptr);
    void resetPacksForNewConnection() override;

private:
    // False when the pack may not go out now.
    bool preProcessPack(CPackContext* context);

    CPackQueue* mQueue;
    LongConnector* mConnector;
};

class CPackReceiver {
public:
    CPackReceiver(CPackQueue* queue, LongConnector* connector);
    void receive();
    void onReceivedResponsePack(const std::shared_ptr<CRespPack>& pack);

private:
    CPackQueue* mQueue;
    LongConnector* mConnector;
};

// One of the two connection slots of a task's report record.
struct CdnConnectionSlot {
    int32_t handlerId = 0;
    int32_t attemptsFirst = 0;
    int32_t attemptsLast = 0;
    int32_t connectMsFirst = 0;
    int32_t connectMsLast = 0;
    int32_t successfulConnects = 0;
    int32_t failedConnects = 0;
    int32_t socketErrors = 0;
    std::vector<std::string> hosts;  // sorted, no repeats
};

// Records a pack's connection statistics into the slot of its handler (or
// the first free one); ignored for handler id 0 or when both slots are taken.
void recordConnectorInfo(CdnConnectionSlot (&slots)[2], const CCdnConnectorInfo& info);
