#pragma once

// The stream task manager keeps a copy of the CDN rules per network, filed on
// its own queue thread. No stream tasks exist in this system, so its task list
// stays empty.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cdn/comm/message_queue.h"
#include "cdn/core/cdn_info.h"
#include "cdn/rules/cdn_rules.h"

namespace pbc::cdn {

struct CdnNetworkInfo {
    // -1 none, 1 Wi-Fi, 2 mobile, 3 other.
    int32_t type = 3;
    std::string ssid;
    std::string ispCode;
};

// The network query; a server has a wired network, so the default answers 3.
typedef CdnNetworkInfo (*CdnNetworkQuery)();
void setCdnNetworkQuery(CdnNetworkQuery query);
CdnNetworkInfo currentCdnNetwork();

std::string cdnNetworkKey(const CdnNetworkInfo& network);

class CDNHostService {
public:
    CDNHostService() = default;
    ~CDNHostService();
    CDNHostService(const CDNHostService&) = delete;
    CDNHostService& operator=(const CDNHostService&) = delete;

    void SetCdnInfo(const std::vector<IPRule>& rules, const std::vector<CdnInfo>& infos);

    std::vector<IPRule> rules() const;
    std::map<int32_t, CdnInfo> infosBySeq() const;
    std::vector<CdnInfo> infosForNetwork(const std::string& key) const;
    // Milliseconds of the library clock; 0 when never filed.
    uint64_t filingTime(const std::string& key) const;

private:
    mutable std::mutex mMutex;
    std::vector<IPRule> mRules;
    std::map<int32_t, CdnInfo> mInfosBySeq;
    std::map<std::string, std::vector<CdnInfo>> mInfosByNetwork;
    std::map<std::string, uint64_t> mFilingTimes;
};

class TaskManager {
public:
    static TaskManager* Instance();

    // On any other thread: copies both lists and posts the filing to the
    // manager's queue, so the caller never waits.
    void SetCdnInfo(const std::vector<IPRule>& rules, const std::vector<CdnInfo>& infos);

    CDNHostService& hostService() { return mHostService; }
    MessageQueue::HandlerId handler() const { return mHandler; }

    // Kept until the process ends.
    ~TaskManager() = default;

private:
    TaskManager();

    CDNHostService mHostService;
    std::vector<int32_t> mTasks;
    MessageQueue::MessageQueueId mQueue = 0;
    MessageQueue::HandlerId mHandler;
};

}  // namespace pbc::cdn
