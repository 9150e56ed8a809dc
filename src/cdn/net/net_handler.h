#pragma once

// A net handler: one thread, one long-lived connection (LongConnector) and one
// queue of packs. The pack service makes handlers and picks one per pack with
// canHandleForRequest (on the sender's thread, under the service's handler-list
// lock); everything else runs on the handler's own thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "cdn/comm/socket_select.h"
#include "cdn/net/host_service.h"
#include "cdn/net/native_socket.h"
#include "cdn/net/native_thread.h"
#include "cdn/net/pack_context.h"

class LongConnector {
public:
    static constexpr int32_t kChancesAfterReset = 9;
    static constexpr int32_t kChancesAfterConnect = 8;
    static constexpr int32_t kMaxConsecutiveFailures = 8;

    LongConnector(CHostService* hostService, ILongConnector* sender, int32_t handlerId,
                  bool upload, SocketBreaker* breaker);
    ~LongConnector();

    bool checkReady();
    bool retryConnect();
    void close();
    void reset();
    void setAvailable(bool available);
    bool sendPack(CReqPack& pack);
    void receivePack(std::list<std::shared_ptr<CRespPack>>& packs, int waitMs);

    // The connection failed under a pack (time-out, broken stream): close it
    // and tell the host service.
    void onConnectionFailed();
    // Any thread: reconnect on the next pass.
    void onNetworkChanged() { mNetworkChanged.store(true); }
    // Any thread: make the connector available again (applied by the
    // handler's thread on its next readiness check).
    void requestAvailable() { mAvailableRequested.store(true); }

    bool isOpen() const { return mSocket && mSocket->isOpen(); }
    bool hasSendRoom() const { return isOpen() && mSocket->hasSendRoom(); }
    CNativeSocket* socket() { return mSocket.get(); }
    int32_t chances() const { return mChances.load(); }
    bool isAvailable() const { return mAvailable; }
    const CCdnConnectorInfo& connectorInfo() const { return mConnectorInfo; }
    void setContextId(int32_t id);
    void setLastAttemptTime(int64_t time) { mLastAttemptTime = time; }

private:
    void applyAvailableRequest();

    CHostService* mHostService;
    std::unique_ptr<CNativeSocket> mSocket;
    std::atomic<int32_t> mChances{kChancesAfterReset};
    int64_t mLastAttemptTime = 0;
    int64_t mConnectedTime = 0;
    int32_t mConsecutiveFailures = 0;
    bool mAvailable = true;
    int64_t mUnavailableSince = 0;
    ILongConnector* mSender;
    int32_t mAttempts = 0;
    int32_t mConnectMs = 0;
    std::atomic<int32_t> mContextId{0};
    CCdnConnectorInfo mConnectorInfo;
    bool mUpload;
    std::atomic<bool> mNetworkChanged{false};
    std::atomic<bool> mAvailableRequested{false};
    SocketBreaker* mBreaker;
};

class CNetHandler : public IThreadEntry {
public:
    enum State { kNotStarted = 0, kRunning = 1, kStopping = 2, kEnded = 3 };

    explicit CNetHandler(const CBaseRequest& request);
    ~CNetHandler() override;
    CNetHandler(const CNetHandler&) = delete;
    CNetHandler& operator=(const CNetHandler&) = delete;

    bool canHandleForRequest(CPackContext* context);
    // Whether a pack of another task could still be given to this handler:
    // the conditions of canHandleForRequest that do not depend on the pack
    // (running, connection chances left, no cancel seen, not in idle mode, and
    // for uploads a host it served: a later upload's packs name the host that
    // answered its first one, or its resume record's). Any thread.
    bool canServeAnotherTask() const;
    void addTask(CPackContext* context);
    void onThreadRun() override;
    void checkIdleMode();
    void checkOOBMode();
    void checkSlowMode();

    // Running -> stopping; wakes the thread's waits.
    bool askStop();
    // Clears the thread's running flag and waits for it.
    void stopThread();
    // Any thread.
    void onNetworkChanged() { mConnector.onNetworkChanged(); }

    int32_t state() const { return mState.load(); }
    int32_t id() const { return mId; }
    bool isOutOfBand() const { return mOutOfBand != 0; }
    bool isUpload() const { return mUpload; }
    bool isIdle() const { return mIdle.load(); }
    // Whether the connection was open at the start of the handler's last
    // pass; any thread (the connector itself is the handler thread's).
    bool isConnected() const { return mConnected.load(); }
    bool cancelSeen() const { return mCancelSeen.load(); }
    CPackQueue& queue() { return mQueue; }
    LongConnector& connector() { return mConnector; }
    CHostService& hostService() { return mHostService; }

    // True while an out-of-band handler has packs (process-wide).
    static bool isOutOfBandRunning();

private:
    // Sleeps, woken early by askStop.
    void pause(int milliseconds);

    std::atomic<int32_t> mState{kNotStarted};
    CNativeThread mThread;
    int32_t mId;
    CHostService mHostService;
    SocketBreaker mBreaker;
    CPackQueue mQueue;
    CPackSender mSender;
    LongConnector mConnector;
    CPackReceiver mReceiver;
    bool mUpload;
    std::atomic<int32_t> mSubBytemapId{0};
    std::atomic<int32_t> mContextId{0};
    int32_t mOutOfBand;
    std::atomic<bool> mIdle{false};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mNewPack{false};
    std::atomic<bool> mCancelSeen{false};
    bool mFirstPass = true;
};
