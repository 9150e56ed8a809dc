/*
 * Fetches a file in two steps: a cgi call trades the mail id for an address and cookie, then an
 * HTTP transfer streams the body into the target. Download opens the target and starts the first
 * step, OnFetchUrl starts the second, OnData writes the chunks and OnDownloadResponse settles the
 * outcome. Each path ends in one Complete call, after the target was closed if it had been opened.
 * The callbacks hold the downloader through shared_from_this, so it must be owned by a shared_ptr
 * and lives until the sessions drop them.
 */
#include "service/file/brel/brel_downloader.h"

#include <algorithm>
#include <limits>

#include "common/base/log/log.h"
#include "common/network/cgi_session.h"
#include "common/network/request.h"
#include "common/network/response.h"
#include "common/network/session.h"
#include "common/protocol/brel_package.h"
#include "service/file/transfer/cgi_result.h"
#include "common/base/log/log_text.h"
#include "service/util/secret_text.h"
#include "service/result/result.h"

namespace taliq::logic {

BrelDownloader::BrelDownloader(std::shared_ptr<network::CgiSession> cgi_session,
                               std::shared_ptr<network::Session> session, std::string mail_id,
                               std::uint64_t size, BrelDownloaderOptions options)
    : cgi_session_(std::move(cgi_session)),
      session_(std::move(session)),
      mail_id_(std::move(mail_id)),
      size_(size),
      options_(options) {}

BrelDownloader::~BrelDownloader() = default;

// "a=1" becomes "a=1;", while "a=1;b=2" already holds a ';' and is passed on unchanged.
std::string BrelDownloader::CookieHeaderValue(const std::string& auth_cookie) {
    if (auth_cookie.empty()) {
        return {};
    }
    return auth_cookie.find(';') == std::string::npos ? auth_cookie + ";" : auth_cookie;
}

// With the default options 1048576 bytes at 5120 a second give 204 s, so 204000 ms; 1000 bytes
// give 0 s, which the minimum raises to 60000 ms.
std::int32_t BrelDownloader::TotalTimeoutMs(std::uint64_t size,
                                            const BrelDownloaderOptions& options) {
    if (size == 0) {
        return 0;
    }
    // A configured rate of 0 counts as 1, which avoids a division by zero.
    std::uint64_t seconds = size / std::max<std::uint64_t>(options.bytes_per_second, 1);
    seconds = std::max<std::uint64_t>(
        seconds, static_cast<std::uint64_t>(std::max(options.min_total_timeout_seconds, 1)));
    // Capped in seconds before the multiplication, so the result fits 32 bits: 20000000000 bytes
    // would need 3906250 s and get 2147483000 ms.
    constexpr std::uint64_t kMaxMs = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::min(seconds, kMaxMs / 1000) * 1000);
}

void BrelDownloader::Download() {
    base::LogRecord() << "[BrelDownloader] " << this << " Begin downloading brel file. "
                      << "FileId: " << base::ServerTextForLog(mail_id_) << ", "
                      << "Path: " << base::QuotedPath(path()) << ".";
    std::error_code error;
    // Opened before anything is asked of the server, so a path that cannot be written costs no
    // request.
    if (!target_.Open(path(), error)) {
        base::LogRecord() << "[BrelDownloader] " << this << " Open file failed.";
        Complete(MakeUncalledErrorResult(kResultFileNotFound));
        return;
    }
    auto request = std::make_shared<protocol::FetchBrelDownloadUrlRequestPackage>();
    request->mailid = mail_id_;
    // Only the last part of the path is sent; the local folder stays on this machine.
    request->filename = path().filename().string();
    cgi_session_->FetchBrelDownloadUrl(
        request, [self = shared_from_this()](
                     const std::shared_ptr<network::Response>& response,
                     const std::shared_ptr<protocol::FetchBrelDownloadUrlResponsePackage>& package) {
            self->OnFetchUrl(response, package);
        });
}

void BrelDownloader::OnFetchUrl(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::FetchBrelDownloadUrlResponsePackage>& package) {
    // The null checks stand before the fields they guard. An HTTP 200 is not enough, as the
    // package can carry an error code of its own.
    if (!response || response->curl_code != 0 || response->http_status != 200 || !package ||
        package->error_code != 0) {
        base::LogRecord() << "[BrelDownloader] " << this << " Fetch url failed. "
                          << base::ServerTextForLog(network::FormatCgiResult(response, package)) << ".";
        // The target, created empty, stays.
        std::error_code ignored;
        // The close error is dropped because the failed fetch is the outcome to report.
        target_.Close(ignored);
        Complete(MakeCgiResult(response, package));
        return;
    }
    base::LogRecord() << "[BrelDownloader] " << this << " Fetch url succeeded. "
                      << "Url: " << base::ServerTextForLog(package->url) << ", "
                      << "Cookie: " << MaskSecret(package->auth_cookie) << ".";

    auto request = std::make_shared<network::Request>();
    request->url = package->url;
    std::string cookie = CookieHeaderValue(package->auth_cookie);
    if (!cookie.empty()) {
        request->headers.emplace("Cookie", cookie);
    }
    request->connect_timeout_ms = options_.connect_timeout_ms;
    request->low_speed_time = options_.low_speed_time;
    // For an unknown size this is 0, which leaves the connect and low-speed limits to end a dead
    // transfer.
    request->total_timeout_ms = TotalTimeoutMs(size_, options_);
    session_->SendWithDataCallback(
        request, [self = shared_from_this()](const std::string& chunk) { self->OnData(chunk); },
        [self = shared_from_this()](const std::shared_ptr<network::Response>& response) {
            self->OnDownloadResponse(response);
        });
}

void BrelDownloader::OnData(const std::string& chunk) {
    // After one lost chunk the file is useless, and later chunks would land in the wrong place.
    // The transfer itself runs on; OnDownloadResponse reports the failure at its end.
    if (write_failed_) {
        return;
    }
    std::error_code error;
    if (!target_.Write(chunk, error)) {
        write_failed_ = true;
        base::LogRecord() << "[BrelDownloader] " << this
                          << " Write file failed. Error: " << base::ErrorText(error) << ".";
    }
}

void BrelDownloader::OnDownloadResponse(const std::shared_ptr<network::Response>& response) {
    std::error_code error;
    // Close stands first in the condition so that it runs even after a failed write. A failure
    // that shows only at closing counts as a write failure, and an earlier one is not logged
    // twice.
    if (!target_.Close(error) && !write_failed_) {
        write_failed_ = true;
        base::LogRecord() << "[BrelDownloader] " << this
                          << " Write file failed. Error: " << base::ErrorText(error) << ".";
    }
    // Tested before write_failed_, so when both the transfer and the disk failed the network error
    // is reported.
    if (response->curl_code != 0 || response->http_status != 200) {
        base::LogRecord() << "[BrelDownloader] " << this << " Download file failed. "
                          << network::FormatResponseResult(response) << ".";
        // Comes after the close because some systems refuse to delete an open file.
        RemoveTarget();
        Complete(MakeNetworkErrorResult(response));
        return;
    }
    if (write_failed_) {
        RemoveTarget();
        Complete(MakeErrorResult(kResultFileNotFound));
        return;
    }
    base::LogRecord() << "[BrelDownloader] " << this << " Download file succeeded.";
    Complete(MakeResult());
}

void BrelDownloader::RemoveTarget() {
    std::error_code error;
    // remove also returns false for a file that is already gone, without setting an error; that
    // case is not logged.
    if (!std::filesystem::remove(path(), error) && error) {
        base::LogRecord() << "[BrelDownloader] " << this
                          << " Remove temp file failed. Path: " << base::QuotedPath(path())
                          << ", Error: " << base::ErrorText(error) << ".";
    }
}

}  // namespace taliq::logic
