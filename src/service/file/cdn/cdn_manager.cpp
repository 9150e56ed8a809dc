/*
 * Runs the process's use of the CDN library: it configures and starts the library, fetches the CDN
 * rules from the server, and holds transfers back until those rules are in place. Initialize hooks
 * the login session, so a finished login posts a query to the logic thread. A failed query or
 * unusable rules arm a timer that queries again; usable rules set configured_ and release the
 * parked tasks. The mutex guards configured_ and parked_, which RunWhenConfigured and the reply
 * handler share.
 */
#include "service/file/cdn/cdn_manager.h"

#include <boost/asio/steady_timer.hpp>

#include <charconv>

#include "cdn/core/cdn_core.h"
#include "cdn/media/task_files.h"
#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/response.h"
#include "common/protocol/cdn_package.h"
#include "service/login/taliq_login_session.h"

namespace taliq::logic {

struct CdnManager::RetryTimer {
    explicit RetryTimer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// An entry counts only if the whole of it parses as a number from 1 to 65535: of "80", "443x",
// "70000" and "0", only 80 is kept. Order and duplicates stay as configured. If nothing survives,
// the defaults of CdnNetConfig are used, so a bad setting cannot leave the list emptied.
std::vector<std::uint16_t> CdnPortsFromStaticConfig() {
    std::vector<std::uint16_t> ports;
    for (const std::string& entry :
         base::SplitStaticConfigList(base::GetStaticConfigString(kCdnPortsKey))) {
        unsigned value = 0;
        const char* end = entry.data() + entry.size();
        auto [stop, error] = std::from_chars(entry.data(), end, value);
        if (error == std::errc() && stop == end && value >= 1 && value <= 65535) {
            ports.push_back(static_cast<std::uint16_t>(value));
        }
    }
    if (ports.empty()) {
        ports = CdnNetConfig().ports;
    }
    return ports;
}

pbc::cdn::CdnRsaPublicKey CdnRsaKeyFromStaticConfig() {
    pbc::cdn::CdnRsaPublicKey key;
    key.modulusHex = base::GetStaticConfigString(kCdnRsaModulusKey);
    // The exponent falls back to the struct's own default, while the modulus has no fallback;
    // Initialize logs an empty one and goes on.
    key.exponentHex = base::GetStaticConfigString(kCdnRsaExponentKey, key.exponentHex);
    return key;
}

CdnManager::CdnManager(CdnManagerOptions options) : options_(std::move(options)) {}

// Defined after RetryTimer, since destroying the owned timer needs the complete type.
CdnManager::~CdnManager() = default;

// The manager must already be owned by a shared_ptr, because shared_from_this is used here. Ports
// and key are handed over before CdnCoreInit. A false return means that call failed; the login
// listener stays registered even then.
bool CdnManager::Initialize(const std::shared_ptr<TaliqLoginSession>& login_session,
                            const std::shared_ptr<network::CgiSession>& cgi_session) {
    cgi_session_ = cgi_session;
    logic_thread_ = options_.logic_thread ? options_.logic_thread
                                          : base::ThreadManager::Instance()->logic_thread;
    login_session_ = login_session;
    // Weak: the login session outlives nothing it would keep alive this way.
    std::weak_ptr<CdnManager> weak = shared_from_this();
    if (login_session_) {
        login_session_->AddListener([weak] {
            if (auto self = weak.lock()) {
                self->OnLoginFinished();
            }
        });
    }

    if (options_.net_config) {
        setCdnNetConfig(*options_.net_config);
    } else {
        CdnNetConfig config;
        config.ports = CdnPortsFromStaticConfig();
        setCdnNetConfig(config);
    }
    pbc::cdn::CdnRsaPublicKey key =
        options_.rsa_key ? *options_.rsa_key : CdnRsaKeyFromStaticConfig();
    if (key.modulusHex.empty()) {
        base::LogRecord() << "[CdnManager] No cdn public key configured.";
    }
    pbc::cdn::setCdnRsaPublicKey(key);

    std::filesystem::path root =
        options_.root.empty() ? base::GetRootDir() / "cdn" : options_.root;
    std::string root_text = root.string();
    // "/data/cdn//" becomes "/data/cdn", while a lone "/" is kept.
    while (root_text.size() > 1 && root_text.back() == '/') {
        root_text.pop_back();
    }
    // The hook first, so the library's own start-up lines reach the log.
    XLogSetLevel(options_.library_log_level);
    XLogSetOutputHook(&CdnManager::OnLibraryLog);
    // Swept before CdnCoreInit, so leftovers are cleared before the library starts on this root.
    RemoveLeftTaskFiles(root_text);
    std::int32_t code = pbc::cdn::CdnCoreInit(root_text.c_str());
    if (code != 0) {
        base::LogRecord() << "[CdnManager] Initialize cdn sdk failed. Path: "
                          << base::QuotedPath(root_text) << ", Error: " << code << ".";
    }
    return code == 0;
}

void CdnManager::RemoveLeftTaskFiles(const std::string& root_text) const {
    const std::filesystem::path download_dir = options_.download_dir.empty()
                                                   ? base::GetTempDir() / "DownloadFiles"
                                                   : options_.download_dir;
    const pbc::cdn::TaskFileSweep swept =
        pbc::cdn::sweepTaskFiles(root_text, download_dir.string());
    // Silent when there was nothing to do. With 3 removed and 1 failed, the line ends "Removed 3
    // transfer task files no task owns, 1 could not be."
    if (swept.removed > 0 || swept.failed > 0) {
        std::string failed;
        if (swept.failed > 0) {
            failed = ", " + std::to_string(swept.failed) + " could not be";
        }
        base::LogRecord() << "[CdnManager] Removed " << swept.removed
                          << " transfer task files no task owns" << failed << ".";
    }
    for (const std::string& path : swept.leftAlone) {
        base::LogRecord() << "[CdnManager] Left alone " << base::QuotedPath(path)
                          << " among transfer task files: not a regular file, not followed.";
    }
}

void CdnManager::Uninitialize() {
    pbc::cdn::CdnCoreUninit();
}

int CdnManager::OnLibraryLog(const XLogRecord*, const char* text) {
    base::LogRecord("Cdn") << (text ? text : "");
    return 0;
}

// Before the rules arrive, one task is parked per owner: the first stays, and later ones from the
// same owner are dropped. The owner is only compared as a pointer, never dereferenced. Once
// configured, the task runs at once on the caller's thread, after the lock is released, so it may
// call back into the manager without deadlocking.
void CdnManager::RunWhenConfigured(const void* owner, Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!configured_) {
            for (const auto& [parked_owner, parked_task] : parked_) {
                if (parked_owner == owner) {
                    return;
                }
            }
            parked_.emplace_back(owner, std::move(task));
            return;
        }
    }
    if (task) {
        task();
    }
}

bool CdnManager::configured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configured_;
}

// Counts attempts, retries included, not successes.
int CdnManager::queries() const {
    return queries_.load();
}

std::size_t CdnManager::parked_tasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
}

// An injected clock affects the login interval only; the retry timer runs on real steady time.
std::chrono::steady_clock::time_point CdnManager::Now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void CdnManager::OnLoginFinished() {
    const auto now = Now();
    // The interval runs from the last login that started a query, whatever its outcome. Retries
    // neither check nor move last_query_, so a failure is still retried while further logins are
    // ignored.
    if (last_query_ && now - *last_query_ < options_.query_interval) {
        return;
    }
    last_query_ = now;
    logic_thread_->Post([self = shared_from_this()] { self->QueryCdnConfig(); });
}

void CdnManager::QueryCdnConfig() {
    base::LogRecord() << "[CdnManager] Begin querying cdn config.";
    ++queries_;
    cgi_session_->QueryCdnConfig(
        [self = shared_from_this()](
            const std::shared_ptr<network::Response>& response,
            const std::shared_ptr<protocol::QueryCdnConfigResponsePackage>& package) {
            self->OnQueryCdnConfigResponse(response, package);
        });
}

void CdnManager::OnQueryCdnConfigResponse(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::QueryCdnConfigResponsePackage>& package) {
    // Separates a usable reply from a transport failure; package may be null unless this holds, so
    // both error_code checks test it first.
    const bool answered =
        response && response->curl_code == 0 && response->http_status == 200 && package;
    if (!answered || package->error_code != 0) {
        base::LogRecord() << "[CdnManager] Query cdn config failed. Retry after a period time.";
        // The key refresh does not replace the retry; the query is repeated after the usual delay
        // either way.
        if (answered && package->error_code == -2 && login_session_) {
            login_session_->RefreshSessionKey();
        }
        RetryLater();
        return;
    }
    pbc::cdn::CdnCoreSetDnsInfo(reinterpret_cast<const std::uint8_t*>(package->cdn_rule.data()),
                                static_cast<std::uint32_t>(package->cdn_rule.size()));
    // Rules the library cannot use would fail every transfer until the next
    // query, 30 days away: they count as a failed query.
    if (!pbc::cdn::CdnCore::instance()->isAvaible()) {
        base::LogRecord() << "[CdnManager] Cdn config unusable. Size: " << package->cdn_rule.size()
                          << ".";
        base::LogRecord() << "[CdnManager] Query cdn config failed. Retry after a period time.";
        RetryLater();
        return;
    }
    base::LogRecord() << "[CdnManager] Query cdn config succeeded.";
    std::vector<std::pair<const void*, Task>> tasks;
    {
        // Setting the flag and taking the list under one lock means no task can be parked after
        // the swap and be forgotten. The tasks then run unlocked, so a newly arriving one may run
        // before an older parked one. Nothing here clears the flag, so a later failed query does
        // not park tasks again.
        std::lock_guard<std::mutex> lock(mutex_);
        configured_ = true;
        tasks.swap(parked_);
    }
    for (auto& [owner, task] : tasks) {
        if (task) {
            task();
        }
    }
}

void CdnManager::RetryLater() {
    auto io_service = logic_thread_->GetIoService();
    // Without an io service no retry is armed.
    if (!io_service) {
        return;
    }
    // A new wait replaces the old one, whose handler gets an error and returns without querying.
    if (retry_timer_) {
        retry_timer_->timer.cancel();
    }
    retry_timer_ = std::make_unique<RetryTimer>(*io_service);
    retry_timer_->timer.expires_after(options_.retry_delay);
    // Weak: a wait dropped with its stopped thread must not keep the manager.
    std::weak_ptr<CdnManager> weak = shared_from_this();
    retry_timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        if (auto self = weak.lock()) {
            // Dropped before the query, so that a further failure arms a fresh timer.
            self->retry_timer_.reset();
            self->QueryCdnConfig();
        }
    });
}

}  // namespace taliq::logic
