#pragma once

// Downloads one file of Brel, Taliq's large-file service: asks
// "tq_brel_down_url" for an address and an authentication cookie, then fetches
// the address and writes the body, chunk by chunk, into the target path.
//
// Download is called on the receive-file thread; the cgi and HTTP sessions
// answer on that thread. The target is closed before the outcome is reported;
// a download that fails after the target was filled removes it, so a half file
// is never left as if it were whole.

#include <cstdint>
#include <memory>
#include <string>

#include "service/file/transfer/file_transfer.h"
#include "service/file/transfer/target_file.h"

namespace taliq::network {
class CgiSession;
class Session;
struct Response;
}  // namespace taliq::network

namespace taliq::protocol {
struct FetchBrelDownloadUrlResponsePackage;
}

namespace taliq::logic {

struct BrelDownloaderOptions {
    std::int32_t connect_timeout_ms = 10000;
    std::int32_t low_speed_time = 30;
    // The total time-out grows with the announced size at this many bytes per
    // second, and is never below the minimum (connect and TLS need time too).
    std::uint64_t bytes_per_second = 5120;
    std::int32_t min_total_timeout_seconds = 60;
};

class BrelDownloader : public FileDownloader, public std::enable_shared_from_this<BrelDownloader> {
public:
    // `size` is what the message announces; 0 means unknown (no total time-out).
    BrelDownloader(std::shared_ptr<network::CgiSession> cgi_session,
                   std::shared_ptr<network::Session> session, std::string mail_id,
                   std::uint64_t size, BrelDownloaderOptions options = {});
    ~BrelDownloader() override;

    void Download() override;

    // The "Cookie" header's value for the auth cookie: "" (no header) for an
    // empty cookie, a ';' appended when the cookie has none.
    static std::string CookieHeaderValue(const std::string& auth_cookie);
    // Milliseconds; 0 (none) for size 0.
    static std::int32_t TotalTimeoutMs(std::uint64_t size, const BrelDownloaderOptions& options);

private:
    void OnFetchUrl(const std::shared_ptr<network::Response>& response,
                    const std::shared_ptr<protocol::FetchBrelDownloadUrlResponsePackage>& package);
    void OnData(const std::string& chunk);
    void OnDownloadResponse(const std::shared_ptr<network::Response>& response);
    void RemoveTarget();

    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<network::Session> session_;
    const std::string mail_id_;
    const std::uint64_t size_;
    const BrelDownloaderOptions options_;
    TargetFile target_;
    bool write_failed_ = false;
};

}  // namespace taliq::logic
