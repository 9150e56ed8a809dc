/*
 * Keeps the latest CDN rules and infos, plus one list of infos for each network key with the clock
 * reading at which it was filed. TaskManager::SetCdnInfo moves its work to the manager's queue and
 * there calls CDNHostService::SetCdnInfo, which replaces the rules and infos and then files the
 * list under the current network's key. Both steps and the getters share one mutex, and the
 * getters return copies, so a result stays unchanged when a later filing replaces the data.
 */
#include "cdn/stream/task_manager.h"

#include <algorithm>
#include <atomic>

#include "cdn/comm/singleton.h"
#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"

namespace pbc::cdn {
namespace {

const char kTaskManagerTag[] = "TaskManager";

CdnNetworkInfo wiredNetwork() {
    return CdnNetworkInfo();
}

std::atomic<CdnNetworkQuery> gNetworkQuery{&wiredNetwork};

}  // namespace

void setCdnNetworkQuery(CdnNetworkQuery query) {
    // Null restores the default query, so the pointer is never null and currentCdnNetwork() can
    // call it unchecked.
    gNetworkQuery.store(query ? query : &wiredNetwork);
}

CdnNetworkInfo currentCdnNetwork() {
    return gNetworkQuery.load()();
}

// Only type -1 gives an empty key, which SetCdnInfo reads as no network. The fallback names keep a
// Wi-Fi or mobile network with an empty ssid or ispCode from looking like that case.
std::string cdnNetworkKey(const CdnNetworkInfo& network) {
    switch (network.type) {
        case -1:
            return std::string();
        case 1:
            return network.ssid.empty() ? "no_ssid_wifi" : network.ssid;
        case 2:
            return network.ispCode.empty() ? "no_ispCode_mobile" : network.ispCode;
        case 3:
            return "other";
        default:
            return "defalut";
    }
}

CDNHostService::~CDNHostService() {
    XLogScope scope(kLevelInfo, "", "CDNHostService::~CDNHostService", __FILE__,
                    __PRETTY_FUNCTION__, __LINE__, nullptr);
}

void CDNHostService::SetCdnInfo(const std::vector<IPRule>& rules,
                                const std::vector<CdnInfo>& infos) {
    std::vector<IPRule> sorted = rules;
    // The sort is stable, so rules with equal sortkey keep the order in which they were given. It
    // works on a copy outside the lock, so readers are not held up.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const IPRule& a, const IPRule& b) { return a.sortkey < b.sortkey; });
    std::map<int32_t, CdnInfo> bySeq;
    // When two infos share a seq, the later one replaces the earlier here; the per-network list
    // below keeps both.
    for (const CdnInfo& info : infos)
        bySeq[info.seq] = info;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRules = std::move(sorted);
        mInfosBySeq = std::move(bySeq);
    }
    // The query is called with the mutex released, because it is replaceable code and the mutex is
    // not recursive: a query that used one of the getters would otherwise deadlock.
    CdnNetworkInfo network = currentCdnNetwork();
    std::string key = cdnNetworkKey(network);
    // Without a network the rules and the seq map are already replaced; only the per-network
    // filing is skipped.
    if (key.empty()) {
        XLOG_TS(kLevelError, kTaskManagerTag, "current netinfo null, netid:%0, info:%1", network.type, key);
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mInfosByNetwork[key] = infos;
    mFilingTimes[key] = getTickCount64();
}

std::vector<IPRule> CDNHostService::rules() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRules;
}

std::map<int32_t, CdnInfo> CDNHostService::infosBySeq() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mInfosBySeq;
}

std::vector<CdnInfo> CDNHostService::infosForNetwork(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mInfosByNetwork.find(key);
    // An unknown key and a filed empty list both give an empty vector; filingTime() tells them
    // apart.
    return it == mInfosByNetwork.end() ? std::vector<CdnInfo>() : it->second;
}

uint64_t CDNHostService::filingTime(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFilingTimes.find(key);
    return it == mFilingTimes.end() ? 0 : it->second;
}

TaskManager* TaskManager::Instance() {
    // The lambda is written inside a member so that it may call the private constructor.
    return design_patterns::Singleton::Instance<TaskManager>([] { return new TaskManager(); });
}

TaskManager::TaskManager() {
    mQueue = MessageQueue::StartQueueThread();
    if (mQueue != 0)
        mHandler = MessageQueue::AddCallHandler(mQueue);
}

void TaskManager::SetCdnInfo(const std::vector<IPRule>& rules, const std::vector<CdnInfo>& infos) {
    // The posted call runs this method again on the queue's own thread, where the test fails and
    // the filing goes ahead, so it is posted only once. The lambda holds a bare this, which relies
    // on the manager living until the process ends.
    if (mQueue != 0 && MessageQueue::CurrentQueue() != mQueue) {
        MessageQueue::PostCall(mHandler, [this, rules, infos] { SetCdnInfo(rules, infos); });
        return;
    }
    // On the manager's thread (or inline when its queue could not start).
    mHostService.SetCdnInfo(rules, infos);
    XLOG_PRINTF(kLevelWarn, kTaskManagerTag, "cdnsvr maybe changed. check connect.");
    for (int32_t task : mTasks) {
        (void)task;  // no stream tasks exist to be told of the network change
    }
}

}  // namespace pbc::cdn
