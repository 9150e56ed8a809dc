#pragma once

// Host selection of one net handler: its candidate CDN hosts with a failure
// mark each, the order they are tried in (the host that served an upload last;
// otherwise the fastest front IP by a speed test, the other front IPs, then
// the zone IPs), and the process-wide port rotation and fastest-host cache.
// A host service is used by its handler's thread only; the process-wide parts
// may be touched by every handler thread and by rule installation.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CBaseRequest;

struct CDNComHostInfo {
    std::string host;
    int32_t port = 0;
    // 1 when added or when it served; 0 marks the host unavailable.
    int32_t chances = 1;
};

// One connection attempt of a speed test.
struct TConnectItems {
    int socket = -1;
    int32_t hostIndex = -1;
    int32_t portIndex = 0;
    bool taken = false;
};

class CHostService {
public:
    static constexpr size_t kMaxCandidates = 4;
    static constexpr size_t kMaxCacheGroups = 10;

    explicit CHostService(int32_t handlerId = 0);
    ~CHostService();
    CHostService(const CHostService&) = delete;
    CHostService& operator=(const CHostService&) = delete;

    bool setRequestHosts(const CBaseRequest& request);
    void setLastIp(const std::string& ip);
    bool canHandleRequest(const CBaseRequest& request) const;
    static bool isSameHostList(const std::vector<std::string>& a,
                               const std::vector<std::string>& b);
    std::vector<std::string> copyHostList() const;
    void resetAll();

    // The current host, choosing one when there is none; none while the
    // library stops or when there is no candidate.
    CDNComHostInfo* getAvailableHostEx();
    // getAvailableHostEx, then gives host and service the current rotation port.
    CDNComHostInfo* takeCurrentHost();
    void onCurrentPortFailed();
    void onCurrentHostFailed();
    // 1 when the candidate list shrank to the served upload host, else 0.
    int onCurrentHostSuccess();
    // The speed test's winner socket for the front IPs, or -1.
    int getBestSocketEx();

    void addHost(const std::string& host);
    void prepareSelectHost();
    int selectFastestHost(const std::vector<std::string>& hosts);
    int selectFastestHostEx(const std::vector<std::string>& hosts, int& socket);
    static int makeConnect(const std::string& host, uint16_t port, int& socket);
    static int makeSelect(std::vector<TConnectItems>& attempts);

    const std::vector<std::string>& frontIps() const { return mFrontIps; }
    const std::vector<std::string>& zoneIps() const { return mZoneIps; }
    // These three may be read from other threads (handler choice).
    std::string lastIp() const;
    bool isLastIpUsable() const { return mLastIpUsable.load(); }
    bool isUpload() const { return mUpload.load(); }
    bool isPrepared() const { return mPrepared; }
    int32_t currentPort() const { return mCurrentPort; }
    const CDNComHostInfo* currentHost() const { return mCurrentHost; }
    size_t candidateCount() const { return mCandidates.size(); }

    // Process-wide port rotation.
    static int32_t portIndex();
    static void setPortIndex(int32_t index);
    // Port index 0 and the fastest-host cache cleared (new rules, uninit).
    static void resetHostSelection();

    // Process-wide fastest-host cache.
    static void addFastestHostToCacheGroup(int32_t index, int socket,
                                           const std::vector<std::string>& hosts);
    static int32_t getFastestHostFromCacheGroup(const std::vector<std::string>& hosts);
    static int getBestSocketFromCacheGroup(const std::vector<std::string>& hosts);
    static void cleanFastestHostCacheEx();
    static size_t cacheGroupCount();

private:
    int32_t mHandlerId;
    std::vector<CDNComHostInfo*> mCandidates;
    std::vector<std::string> mFrontIps;
    std::vector<std::string> mZoneIps;
    bool mPrepared = false;
    mutable std::mutex mLastIpMutex;
    std::string mLastIp;
    std::atomic<bool> mUpload{false};
    std::atomic<bool> mLastIpUsable{false};
    CDNComHostInfo* mCurrentHost = nullptr;
    int32_t mCurrentPort;
};

// A host text is usable when it is not empty and not "0.0.0.0".
bool isUsableHost(const std::string& host);
