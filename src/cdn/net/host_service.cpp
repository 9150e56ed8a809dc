/*
 * Chooses the server address and port a request handler connects to, and moves on when one fails.
 * setRequestHosts collects addresses, the first takeCurrentHost ranks them into mCandidates, and
 * the success and failure calls then report how the connection went. Ranking may race connects to
 * the front IPs; the winning socket goes into a cache, from which getBestSocketEx can take it. The
 * port index and that cache are shared by every instance in the process, while the candidates
 * belong to one instance.
 */
#include "cdn/net/host_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>

#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/net/native_socket.h"
#include "cdn/net/net_config.h"
#include "cdn/transport/cdn_request.h"

namespace {

const char kHostServiceTag[] = "CHostService";

// The result of one speed test: the list that was raced, the winner's position in it and the
// winner's open socket. The group owns the socket until it is handed out; after that socket is -1
// and time is 0, but the index still holds for the list.
struct CCacheFastestHostGroup {
    int32_t fastestIndex = -1;
    uint64_t time = 0;
    int socket = -1;
    std::vector<std::string> hosts;

    // Order matters because fastestIndex is a position in the list: {A, B} and {B, A} hold the
    // same hosts but do not match.
    bool isMatchHost(const std::vector<std::string>& list) const {
        if (list.size() != hosts.size())
            return false;
        for (size_t i = 0; i < list.size(); ++i) {
            XLOG_PRINTF(kLevelInfo, kHostServiceTag, "src[%d]=%s,mlist[%d]=%s", static_cast<int>(i),
                        XLogServerText(hosts[i]).c_str(), static_cast<int>(i),
                        XLogServerText(list[i]).c_str());
            if (hosts[i] != list[i])
                return false;
        }
        return true;
    }
};

struct ProcessWide {
    std::atomic<int32_t> portIndex{0};
    std::atomic<int32_t> speedTestCounter{0};
    // Start of the current cache period in milliseconds, for the cache as a whole; 0 means that no
    // lookup has begun one yet.
    std::atomic<int64_t> cacheCreated{0};
    std::mutex cacheMutex;
    std::list<CCacheFastestHostGroup> cache;
};

// Never destroyed: handler threads may still use it while the process exits.
ProcessWide& shared() {
    static ProcessWide* instance = new ProcessWide();
    return *instance;
}

bool stopping() {
    return pbc::cdn::isStopping();
}

}  // namespace

bool isUsableHost(const std::string& host) {
    return !host.empty() && host != "0.0.0.0";
}

CHostService::CHostService(int32_t handlerId)
    : mHandlerId(handlerId), mCurrentPort(cdnPortAt(portIndex())) {}

CHostService::~CHostService() {
    for (CDNComHostInfo* host : mCandidates)
        delete host;
}

int32_t CHostService::portIndex() {
    return shared().portIndex.load();
}

void CHostService::setPortIndex(int32_t index) {
    shared().portIndex.store(index);
}

void CHostService::resetHostSelection() {
    setPortIndex(0);
    cleanFastestHostCacheEx();
}

// Appends to the lists already held, so without resetAll the addresses of an earlier request stay
// in. The direction comes from the start of the command: "uploadX" counts as an upload, "reupload"
// does not.
bool CHostService::setRequestHosts(const CBaseRequest& request) {
    for (const std::string& ip : request.mFrontIps)
        mFrontIps.push_back(ip);
    for (const std::string& ip : request.mZoneIps)
        mZoneIps.push_back(ip);
    setLastIp(request.mLastIp);
    mUpload = request.command().rfind("upload", 0) == 0;
    return true;
}

std::string CHostService::lastIp() const {
    std::lock_guard<std::mutex> lock(mLastIpMutex);
    return mLastIp;
}

void CHostService::setLastIp(const std::string& ip) {
    {
        std::lock_guard<std::mutex> lock(mLastIpMutex);
        mLastIp = ip;
    }
    // An unusable address is stored all the same, but leaves the flag as it was.
    if (isUsableHost(ip))
        mLastIpUsable = true;
}

// Downloads fit a download handler whatever their hosts are. An upload must also name the last IP
// this handler is bound to, so its data keeps going to the same server.
bool CHostService::canHandleRequest(const CBaseRequest& request) const {
    bool upload = request.command().rfind("upload", 0) == 0;
    if (upload != mUpload)
        return false;
    if (!upload)
        return true;
    return mLastIpUsable && request.mLastIp == lastIp();
}

bool CHostService::isSameHostList(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
    return a == b;
}

std::vector<std::string> CHostService::copyHostList() const {
    std::vector<std::string> hosts;
    for (const CDNComHostInfo* host : mCandidates)
        hosts.push_back(host->host);
    return hosts;
}

void CHostService::resetAll() {
    XLOG_PRINTF(kLevelDebug, kHostServiceTag, "reset all info. ");
    // mCurrentHost points into mCandidates and owns nothing, so it has to be cleared along with
    // the objects deleted below.
    mCurrentHost = nullptr;
    for (CDNComHostInfo* host : mCandidates)
        delete host;
    mCandidates.clear();
    mPrepared = false;
    mUpload = false;
    mLastIpUsable = false;
    mFrontIps.clear();
    mZoneIps.clear();
    std::lock_guard<std::mutex> lock(mLastIpMutex);
    mLastIp.clear();
}

// The order of calls is the order of preference. Once kMaxCandidates is reached, later hosts are
// dropped; a host added twice takes two places.
void CHostService::addHost(const std::string& host) {
    if (!isUsableHost(host))
        return;
    if (mCandidates.size() >= kMaxCandidates) {
        XLOG_PRINTF(kLevelError, kHostServiceTag, "add host too much , ignored host %s ",
                    XLogServerText(host).c_str());
        return;
    }
    auto* info = new CDNComHostInfo();
    info->host = host;
    info->port = cdnPortAt(portIndex());
    info->chances = 1;
    mCandidates.push_back(info);
}

// Builds the list once; later calls return at once until resetAll clears mPrepared. It can block
// for the length of a speed test when the cache has no answer.
void CHostService::prepareSelectHost() {
    if (mPrepared)
        return;
    XLOG_PRINTF(kLevelDebug, kHostServiceTag, "prepare to select the match ip...");
    mPrepared = true;
    mCurrentHost = nullptr;
    for (CDNComHostInfo* host : mCandidates)
        delete host;
    mCandidates.clear();
    std::string last = lastIp();
    // An upload with a usable last IP gets that host as its single candidate, with no speed test.
    if (mUpload && isUsableHost(last)) {
        XLOG_PRINTF(kLevelDebug, kHostServiceTag, "comeleted with lastip %s .", XLogServerText(last).c_str());
        addHost(last);
        return;
    }
    int index = selectFastestHost(mFrontIps);
    if (index < 0) {
        XLOG_PRINTF(kLevelDebug, kHostServiceTag, "frontip is not available, zoneip first.");
        for (const std::string& ip : mZoneIps)
            addHost(ip);
        for (const std::string& ip : mFrontIps)
            addHost(ip);
        return;
    }
    XLOG_PRINTF(kLevelDebug, kHostServiceTag, "frontip is available, frontip first.");
    // With front {A, B, C}, zone {Z} and index 1 the order becomes B, A, C, Z. With index -1 the
    // branch above gives Z, A, B, C.
    addHost(mFrontIps[static_cast<size_t>(index)]);
    for (size_t i = 0; i < mFrontIps.size(); ++i) {
        if (static_cast<int>(i) != index)
            addHost(mFrontIps[i]);
    }
    for (const std::string& ip : mZoneIps)
        addHost(ip);
}

// The speed test runs without cacheMutex held, so other handlers can use the cache while it waits.
// On success the open socket passes to the cache and the caller gets just the index.
int CHostService::selectFastestHost(const std::vector<std::string>& hosts) {
    int index = getFastestHostFromCacheGroup(hosts);
    if (index >= 0) {
        XLOG_PRINTF(kLevelDebug, kHostServiceTag, "get fastest host from cache, index = %d.", index);
        return index;
    }
    int socket = -1;
    index = selectFastestHostEx(hosts, socket);
    if (index >= 0 && index < static_cast<int>(hosts.size())) {
        addFastestHostToCacheGroup(index, socket, hosts);
        return index;
    }
    if (socket >= 0)
        ::close(socket);
    return -1;
}

// Returns 0 when connected, 1 while the connect is still under way and -1 on failure. With 0 or 1
// the caller owns the socket. The host must be a dotted IPv4 address, as names are not resolved.
int CHostService::makeConnect(const std::string& host, uint16_t port, int& socket) {
    XLOG_PRINTF(kLevelInfo, kHostServiceTag, "test ip: %s, port: %d", XLogServerText(host).c_str(), port);
    socket = -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        XLOG_PRINTF(kLevelDebug, kHostServiceTag, "sock_socket error, ret = %d", errno);
        return -1;
    }
    // Non-blocking mode must be set before connect, which could otherwise hold the thread on one
    // host and spoil the race.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    setSocketOptions(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        XLOG_PRINTF(kLevelDebug, kHostServiceTag, "tc_sock_connect error, ret = %d", EINVAL);
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        socket = fd;
        return 0;
    }
    if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
        socket = fd;
        return 1;
    }
    // errno is logged before close, which may overwrite it.
    XLOG_PRINTF(kLevelDebug, kHostServiceTag, "tc_sock_connect error, ret = %d", errno);
    ::close(fd);
    return -1;
}

// Returns the position in attempts of the first connect to succeed, not its host index, or -1 when
// all have failed or the time is up. The sockets stay open; closing them is left to the caller.
int CHostService::makeSelect(std::vector<TConnectItems>& attempts) {
    XLOG_PRINTF(kLevelDebug, kHostServiceTag, "wait connect response....");
    int64_t waitMs = cdnNetConfig()->speedTestWaitMs;
    int64_t deadline = nowMilliseconds() + waitMs;
    std::vector<bool> failed(attempts.size(), false);
    // A refused attempt drops out; the wait goes on for the others, so one
    // closed port does not hide a front IP that answers a moment later.
    for (;;) {
        std::vector<pollfd> entries;
        // Leads from a poll entry back to its attempt. If attempt 1 of 0, 1, 2 has failed,
        // positions is {0, 2} and entry 1 stands for attempt 2.
        std::vector<size_t> positions;
        for (size_t i = 0; i < attempts.size(); ++i) {
            if (!failed[i]) {
                entries.push_back({attempts[i].socket, POLLOUT, 0});
                positions.push_back(i);
            }
        }
        if (entries.empty())
            return -1;
        // Worked out anew on each pass, so refused attempts and interrupted polls do not lengthen
        // the total wait.
        int64_t left = deadline - nowMilliseconds();
        if (left <= 0) {
            XLOG_PRINTF(kLevelError, kHostServiceTag, "sock_select timeout.");
            return -1;
        }
        int ret = ::poll(entries.data(), entries.size(), static_cast<int>(std::min<int64_t>(left, waitMs)));
        if (ret < 0) {
            if (errno == EINTR)
                continue;
            XLOG_PRINTF(kLevelError, kHostServiceTag, "sock_select failed, ret = %d ", errno);
            return -1;
        }
        if (ret == 0) {
            XLOG_PRINTF(kLevelError, kHostServiceTag, "sock_select timeout.");
            return -1;
        }
        for (size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].revents == 0)
                continue;
            size_t i = positions[k];
            int error = 0;
            socklen_t length = sizeof(error);
            // A failed connect can also be reported as writable, so the attempt counts as
            // connected only if SO_ERROR is 0 as well.
            if ((entries[k].revents & POLLOUT) &&
                ::getsockopt(attempts[i].socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0) {
                XLOG_PRINTF(kLevelInfo, kHostServiceTag, "got the fastest IP index %d ",
                            attempts[i].hostIndex);
                return static_cast<int>(i);
            }
            failed[i] = true;
        }
    }
}

// Starts up to two connects per usable host, takes the first that succeeds and closes the rest.
// The winner's open socket passes to the caller through the socket argument, which stays -1 when
// the result is -1.
int CHostService::selectFastestHostEx(const std::vector<std::string>& hosts, int& socket) {
    XLOG_PRINTF(kLevelInfo, kHostServiceTag, "startup to check speed for all hosts...");
    socket = -1;
    std::vector<TConnectItems> attempts;
    int winner = -1;
    bool direct = false;
    for (size_t h = 0; h < hosts.size() && !direct; ++h) {
        if (!isUsableHost(hosts[h]))
            continue;
        int32_t n = shared().speedTestCounter.fetch_add(1);
        // Each host is tried on port index 0 and, in turn, on 1 or 2. With the counter at 4, the
        // first host gets 0 and 1 and the second, at 5, gets 0 and 2.
        int32_t portIndexes[2] = {0, 1 + (n & 1)};
        for (int32_t rotation : portIndexes) {
            int fd = -1;
            int ret = makeConnect(hosts[h], cdnPortAt(rotation), fd);
            if ((ret == 0 || ret == 1) && fd >= 0) {
                attempts.push_back({fd, static_cast<int32_t>(h), rotation, false});
                if (ret == 0) {
                    winner = static_cast<int>(attempts.size()) - 1;
                    direct = true;
                    XLOG_PRINTF(kLevelInfo, kHostServiceTag,
                                "send dummy packet on fastest socket via direct, sock:%d", fd);
                    break;
                }
            }
        }
    }
    if (!direct && attempts.empty()) {
        XLOG_PRINTF(kLevelInfo, kHostServiceTag, "failed to check speed, no connect avaible.");
        return -1;
    }
    if (!direct) {
        winner = makeSelect(attempts);
        if (winner >= 0) {
            XLOG_PRINTF(kLevelInfo, kHostServiceTag, "send dummy packet on fastest socket via select. sock:%d",
                        attempts[static_cast<size_t>(winner)].socket);
        } else {
            XLOG_PRINTF(kLevelInfo, kHostServiceTag, "not found the fastest ip. ");
        }
    }
    int hostIndex = -1;
    if (winner >= 0) {
        TConnectItems& item = attempts[static_cast<size_t>(winner)];
        item.taken = true;
        socket = item.socket;
        hostIndex = item.hostIndex;
        // The winner's port becomes the port for the whole process, so other handlers pick it up
        // at their next takeCurrentHost.
        setPortIndex(item.portIndex);
    }
    for (TConnectItems& item : attempts) {
        if (!item.taken)
            ::close(item.socket);
    }
    XLOG_PRINTF(kLevelInfo, kHostServiceTag,
                direct ? "direct connect success! fastestindex = %d,port = %d"
                       : "completed to test speed! fastestindex = %d,port = %d",
                hostIndex, cdnPortAt(portIndex()));
    return hostIndex;
}

// Stays with the current host until a failure or a reset clears it, then takes the first candidate
// that has chances left. Gives null when the library is stopping or there are no candidates.
CDNComHostInfo* CHostService::getAvailableHostEx() {
    if (stopping())
        return nullptr;
    prepareSelectHost();
    if (mCurrentHost != nullptr)
        return mCurrentHost;
    for (int round = 0; round < 2; ++round) {
        for (CDNComHostInfo* host : mCandidates) {
            if (host->chances > 0) {
                mCurrentHost = host;
                return mCurrentHost;
            }
        }
        // All candidates are used up, so each gets a new chance and the second round starts from
        // the front. With A and B both failed, A is returned again.
        for (CDNComHostInfo* host : mCandidates)
            host->chances = 1;
    }
    XLOG_PRINTF(kLevelError, kHostServiceTag, "not found available host to connect...");
    return nullptr;
}

// Sets the process-wide port on the chosen host and remembers it in mCurrentPort, which
// onCurrentPortFailed compares later. The service still owns the returned object.
CDNComHostInfo* CHostService::takeCurrentHost() {
    CDNComHostInfo* host = getAvailableHostEx();
    if (host == nullptr)
        return nullptr;
    uint16_t port = cdnPortAt(portIndex());
    host->port = port;
    mCurrentPort = port;
    return host;
}

void CHostService::onCurrentPortFailed() {
    XLOG_PRINTF(kLevelError, kHostServiceTag, "set port %d not available. ", mCurrentPort);
    int32_t index = portIndex();
    // Moves the shared index on only if it still leads to the port that failed here. When two
    // handlers fail on index 0, the first makes it 1; the second then sees another port, or its
    // exchange fails, so the index is not moved twice for one bad port.
    if (mCurrentPort == cdnPortAt(index))
        shared().portIndex.compare_exchange_strong(index, index + 1);
}

void CHostService::onCurrentHostFailed() {
    onCurrentPortFailed();
    if (mCurrentHost == nullptr)
        return;
    mCurrentHost->chances -= 1;
    if (mCurrentHost->chances > 0)
        return;
    XLOG_PRINTF(kLevelError, kHostServiceTag, "set current host %s not available",
                XLogServerText(mCurrentHost->host).c_str());
    mCurrentHost->chances = 0;
    // Without this, getAvailableHostEx would return the failed host again instead of looking for
    // the next one.
    mCurrentHost = nullptr;
    takeCurrentHost();
}

// Returns 1 when the candidate list was cut down to the host that just served an upload, else 0.
// After a 1, host pointers obtained earlier are no longer valid.
int CHostService::onCurrentHostSuccess() {
    if (mCurrentHost == nullptr)
        return 0;
    mCurrentHost->chances = 1;
    if (!mUpload || mLastIpUsable)
        return 0;
    // Copied because the host object is deleted before its address is added again.
    std::string served = mCurrentHost->host;
    setLastIp(served);
    if (mCandidates.size() == 1)
        return 0;
    XLOG_PRINTF(kLevelDebug, kHostServiceTag, " %s is available, set only one for upload",
                XLogServerText(served).c_str());
    mCurrentHost = nullptr;
    for (CDNComHostInfo* host : mCandidates)
        delete host;
    mCandidates.clear();
    addHost(served);
    return 1;
}

// Hands over the socket left from the speed test of the front IPs, at most once per test; the
// caller then owns it. Gives -1 if there is none, it is too old or the library is stopping.
int CHostService::getBestSocketEx() {
    if (stopping())
        return -1;
    int socket = getBestSocketFromCacheGroup(mFrontIps);
    XLOG_PRINTF(kLevelInfo, kHostServiceTag, "getBestSocketEx return sock:%d", socket);
    return socket;
}

void CHostService::addFastestHostToCacheGroup(int32_t index, int socket,
                                              const std::vector<std::string>& hosts) {
    XLOG_PRINTF(kLevelInfo, kHostServiceTag, "addFastestHostToCacheGroup");
    uint64_t now = static_cast<uint64_t>(nowMilliseconds());
    std::lock_guard<std::mutex> lock(shared().cacheMutex);
    auto& cache = shared().cache;
    // New groups go to the back, so the front one is the oldest. Its socket must be closed here,
    // as the group is its owner.
    if (cache.size() > kMaxCacheGroups) {
        if (cache.front().socket >= 0)
            ::close(cache.front().socket);
        cache.pop_front();
    }
    CCacheFastestHostGroup group;
    group.fastestIndex = index;
    group.time = now;
    group.socket = socket;
    group.hosts = hosts;
    cache.push_back(std::move(group));
    XLOG_PRINTF(kLevelInfo, kHostServiceTag, "addFastestHostToCacheGroup,socket: %d, time:%llu", socket,
                static_cast<unsigned long long>(now));
}

// Returns a position in hosts, or -1 when no test of exactly this list is cached. A match
// guarantees that the index is in range.
int32_t CHostService::getFastestHostFromCacheGroup(const std::vector<std::string>& hosts) {
    XLOG_PRINTF(kLevelInfo, kHostServiceTag, "getFastestHostFromCacheGroup");
    int64_t now = nowMilliseconds();
    int64_t created = shared().cacheCreated.load();
    // The age is that of the whole cache, not of one group. With a limit of 60000 and a start at
    // 1000, a lookup at 61000 still uses the cache and one at 61001 empties it. A clock reading
    // before the start empties it too.
    if (created != 0 && now - created <= cdnNetConfig()->fastestCacheMs && now >= created) {
        std::lock_guard<std::mutex> lock(shared().cacheMutex);
        for (const CCacheFastestHostGroup& group : shared().cache) {
            if (group.isMatchHost(hosts))
                return group.fastestIndex;
        }
        return -1;
    }
    // Takes cacheMutex itself, so it must be called without that lock held.
    cleanFastestHostCacheEx();
    shared().cacheCreated.store(now);
    return -1;
}

int CHostService::getBestSocketFromCacheGroup(const std::vector<std::string>& hosts) {
    int64_t now = nowMilliseconds();
    int64_t limit = cdnNetConfig()->bestSocketMs;
    std::lock_guard<std::mutex> lock(shared().cacheMutex);
    for (CCacheFastestHostGroup& group : shared().cache) {
        if (!group.isMatchHost(hosts))
            continue;
        XLOG_PRINTF(kLevelInfo, kHostServiceTag, "getbestsocketfromcache, sock:%d,timestamp:%llu,index:%d",
                    group.socket, static_cast<unsigned long long>(group.time),
                    group.fastestIndex);
        // A time of 0 marks a group whose socket has already been taken. A socket older than the
        // limit is closed instead of being handed out, and the caller gets -1.
        if ((group.time == 0 || now - static_cast<int64_t>(group.time) > limit) &&
            group.socket >= 0) {
            XLOG_PRINTF(kLevelInfo, kHostServiceTag, "bestsocket timeouted. close it.");
            ::close(group.socket);
            group.socket = -1;
        }
        int socket = group.socket;
        XLOG_PRINTF(kLevelInfo, kHostServiceTag, "reset socket:%d", socket);
        // Forgetting the socket passes ownership to the caller, so later cache cleaning cannot
        // close it while it is in use. The group itself stays, to go on answering fastest-host
        // lookups.
        group.socket = -1;
        group.time = 0;
        XLOG_PRINTF(kLevelInfo, kHostServiceTag, "no timeout. return sock:%d", socket);
        return socket;
    }
    return -1;
}

// Closes just the sockets nobody has taken, since those handed out are already -1 in their group.
void CHostService::cleanFastestHostCacheEx() {
    XLOG_PRINTF(kLevelInfo, kHostServiceTag, "cleanFastestHostCacheEx");
    std::lock_guard<std::mutex> lock(shared().cacheMutex);
    for (CCacheFastestHostGroup& group : shared().cache) {
        if (group.socket >= 0)
            ::close(group.socket);
    }
    shared().cache.clear();
}

size_t CHostService::cacheGroupCount() {
    std::lock_guard<std::mutex> lock(shared().cacheMutex);
    return shared().cache.size();
}
