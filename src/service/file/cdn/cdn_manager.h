#pragma once

// The service's owner of the CDN transfer library: starts it on <root>/cdn,
// routes its log lines into the service log (category "Cdn"), fetches the CDN
// rules with "tq_getcdnrule" after a login (again only once the query interval
// has passed) and holds back every CDN transfer asked for before usable rules
// have arrived.
//
// Login notices, queries, answers and the retry timer run on the LogicThread.
// RunWhenConfigured may be called from any thread: the configured flag is
// tested and a task parked under the same lock under which the flag is set and
// the parked tasks taken, so no task is parked after they were taken. Parked
// tasks run on the LogicThread, outside the lock, in the order they came.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdn/comm/xlogger.h"
#include "cdn/net/net_config.h"
#include "cdn/transport/rsa_crypt.h"
#include "service/managers/bridge_managers.h"

namespace taliq::base {
class Thread;
}
namespace taliq::network {
struct Response;
}
namespace taliq::protocol {
struct QueryCdnConfigResponsePackage;
}

namespace taliq::logic {

// Static configuration: the CDN's ports, a list ("443 80 8080" by default),
// and its RSA public key (modulus in hexadecimal; exponent "010001" by default).
inline constexpr const char* kCdnPortsKey = "CdnPorts";
inline constexpr const char* kCdnRsaModulusKey = "CdnRsaModulus";
inline constexpr const char* kCdnRsaExponentKey = "CdnRsaExponent";

struct CdnManagerOptions {
    // Empty: <root>/cdn. Handed to the library as text without a trailing
    // separator; the library appends its own folder names to it.
    std::filesystem::path root;
    // Where the service's downloads land, with their working files beside
    // them; empty: temp/DownloadFiles.
    std::filesystem::path download_dir;
    // Rules are fetched again after a login only when this much time passed.
    std::chrono::seconds query_interval{2592000};
    std::chrono::milliseconds retry_delay{10000};
    // Empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Null: the thread manager's LogicThread.
    std::shared_ptr<base::Thread> logic_thread;
    // Empty: the defaults with the ports of the static configuration.
    std::optional<CdnNetConfig> net_config;
    // Empty: the key of the static configuration.
    std::optional<pbc::cdn::CdnRsaPublicKey> rsa_key;
    int library_log_level = 2;
};

// The library's ports and public key as the static configuration gives them
// (ports that are not numbers from 1 to 65535 are skipped; none left keeps
// the defaults).
std::vector<std::uint16_t> CdnPortsFromStaticConfig();
pbc::cdn::CdnRsaPublicKey CdnRsaKeyFromStaticConfig();

class CdnManager : public CdnManagerInterface, public std::enable_shared_from_this<CdnManager> {
public:
    using Task = std::function<void()>;

    explicit CdnManager(CdnManagerOptions options = {});
    ~CdnManager() override;

    CdnManager(const CdnManager&) = delete;
    CdnManager& operator=(const CdnManager&) = delete;

    // Hands the library its ports and key, installs the log hook, removes
    // the task files an earlier run left (no task runs yet), starts the
    // library; adds the login listener. True when the library started.
    bool Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                    const std::shared_ptr<network::CgiSession>& cgi_session) override;
    void RunWhenConfigured(const void* owner, Task task) override;

    // The library's shut-down; needs no manager (the service calls it also
    // when start-up ended before one was made).
    static void Uninitialize();

    bool configured() const;
    // Rule queries sent so far (tests and diagnostics).
    int queries() const;
    std::size_t parked_tasks() const;

    // The library's output hook: one line of category "Cdn" per text.
    static int OnLibraryLog(const XLogRecord* record, const char* text);

private:
    // Before the library starts: no task can own a file yet. One line says
    // how many went; each entry left alone has a line of its own.
    void RemoveLeftTaskFiles(const std::string& root_text) const;
    void OnLoginFinished();
    void QueryCdnConfig();
    void OnQueryCdnConfigResponse(
        const std::shared_ptr<network::Response>& response,
        const std::shared_ptr<protocol::QueryCdnConfigResponsePackage>& package);
    void RetryLater();
    std::chrono::steady_clock::time_point Now() const;

    struct RetryTimer;

    const CdnManagerOptions options_;
    std::shared_ptr<TaliqLoginSession> login_session_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<base::Thread> logic_thread_;
    // LogicThread only.
    std::optional<std::chrono::steady_clock::time_point> last_query_;
    std::unique_ptr<RetryTimer> retry_timer_;
    std::atomic<int> queries_{0};

    mutable std::mutex mutex_;
    bool configured_ = false;
    std::vector<std::pair<const void*, Task>> parked_;
};

}  // namespace taliq::logic
