#pragma once

// Downloads a file that a Taliq message names by its address, writing the body
// chunk by chunk into the target path. Only http and https addresses are
// fetched, with connect and total time-outs and a size cap.
//
// Download is called on the receive-file thread; the HTTP session answers on
// that thread. The target is closed before the outcome is reported.

#include <cstdint>
#include <memory>
#include <string>

#include "service/file/transfer/file_transfer.h"
#include "service/file/transfer/target_file.h"

namespace taliq::network {
class Session;
struct Response;
}  // namespace taliq::network

namespace taliq::logic {

struct UrlDownloaderOptions {
    std::int32_t connect_timeout_ms = 10000;
    std::int32_t total_timeout_ms = 600000;
    std::int32_t low_speed_time = 30;
    std::uint64_t max_size = 256ull * 1024 * 1024;
};

class UrlDownloader : public FileDownloader, public std::enable_shared_from_this<UrlDownloader> {
public:
    UrlDownloader(std::shared_ptr<network::Session> session, std::string url,
                  UrlDownloaderOptions options = {});
    ~UrlDownloader() override;

    void Download() override;

    // True for "http://" and "https://" addresses (scheme in any case).
    static bool IsAllowedUrl(const std::string& url);

private:
    void OnData(const std::string& chunk);
    void OnDownloadResponse(const std::shared_ptr<network::Response>& response);
    void RemoveTarget();

    std::shared_ptr<network::Session> session_;
    const std::string url_;
    const UrlDownloaderOptions options_;
    TargetFile target_;
    std::uint64_t received_ = 0;
    bool write_failed_ = false;
    bool too_large_ = false;
};

}  // namespace taliq::logic
