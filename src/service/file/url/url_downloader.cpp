/*
 * Fetches one http or https address into a local file and reports a single outcome through the
 * base class's Complete. Download checks the scheme, opens the target and starts the request;
 * OnData then appends each chunk, and OnDownloadResponse closes the file and decides the result. A
 * write error or an oversized body only sets a flag in OnData, and the final response turns that
 * flag into a failure. The request callbacks hold the object by shared pointer, so it must be
 * owned by one before Download is called.
 */
#include "service/file/url/url_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "common/base/log/log.h"
#include "common/network/cgi_session.h"
#include "common/network/request.h"
#include "common/network/response.h"
#include "common/network/session.h"
#include "common/base/log/log_text.h"
#include "service/result/result.h"

namespace taliq::logic {

namespace {

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    // The size test comes first, because std::equal reads prefix.size() characters of text without
    // a bound of its own.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

UrlDownloader::UrlDownloader(std::shared_ptr<network::Session> session, std::string url,
                             UrlDownloaderOptions options)
    : session_(std::move(session)), url_(std::move(url)), options_(options) {}

UrlDownloader::~UrlDownloader() = default;

bool UrlDownloader::IsAllowedUrl(const std::string& url) {
    return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

void UrlDownloader::Download() {
    base::LogRecord() << "[UrlDownloader] " << this
                      << " Begin download url file. Url: " << base::ServerTextForLog(url_) << ".";
    if (!IsAllowedUrl(url_)) {
        // What libcurl answers for a scheme it is not allowed to use; nothing
        // is created.
        base::LogRecord() << "[UrlDownloader] " << this << " Url refused.";
        auto response = std::make_shared<network::Response>();
        response->curl_code = CURLE_UNSUPPORTED_PROTOCOL;
        Complete(MakeNetworkErrorResult(response));
        return;
    }
    std::error_code error;
    // Opened before the request is sent, so a bad path costs no network traffic; opening also
    // empties a file already there.
    if (!target_.Open(path(), error)) {
        base::LogRecord() << "[UrlDownloader] " << this << " Open file failed.";
        Complete(MakeUncalledErrorResult(kResultFileNotFound));
        return;
    }
    auto request = std::make_shared<network::Request>();
    request->url = url_;
    request->connect_timeout_ms = options_.connect_timeout_ms;
    request->total_timeout_ms = options_.total_timeout_ms;
    request->low_speed_time = options_.low_speed_time;
    session_->SendWithDataCallback(
        request, [self = shared_from_this()](const std::string& chunk) { self->OnData(chunk); },
        [self = shared_from_this()](const std::shared_ptr<network::Response>& response) {
            self->OnDownloadResponse(response);
        });
}

void UrlDownloader::OnData(const std::string& chunk) {
    if (write_failed_ || too_large_) {
        return;
    }
    received_ += chunk.size();
    // Counted before the write, so the file never grows past the cap: with a cap of 1000 and 900
    // received, a chunk of 100 is written and one of 101 is dropped whole.
    if (received_ > options_.max_size) {
        too_large_ = true;
        base::LogRecord() << "[UrlDownloader] " << this
                          << " File too large. Limit: " << options_.max_size << ".";
        return;
    }
    std::error_code error;
    if (!target_.Write(chunk, error)) {
        write_failed_ = true;
        base::LogRecord() << "[UrlDownloader] " << this
                          << " Write file failed. Error: " << base::ErrorText(error) << ".";
    }
}

void UrlDownloader::OnDownloadResponse(const std::shared_ptr<network::Response>& response) {
    std::error_code error;
    // Closed before the response is judged, since a late write error must turn a finished transfer
    // into a failure. After a failed write the close error adds nothing and is not logged.
    if (!target_.Close(error) && !write_failed_) {
        write_failed_ = true;
        base::LogRecord() << "[UrlDownloader] " << this
                          << " Write file failed. Error: " << base::ErrorText(error) << ".";
    }
    // A network failure is tested first and so outranks a write or size failure.
    if (response->curl_code != 0 || response->http_status != 200) {
        base::LogRecord() << "[UrlDownloader] " << this << " Download failed. "
                          << network::FormatResponseResult(response) << ".";
        // The partial file stays; the receiving manager does not deliver it.
        Complete(MakeNetworkErrorResult(response));
        return;
    }
    if (write_failed_ || too_large_) {
        RemoveTarget();
        // If both flags are set, as when the close fails after an oversized body, the size failure
        // is reported.
        Complete(MakeErrorResult(too_large_ ? kResultProcessFailed
                                            : kResultFileNotFound));
        return;
    }
    base::LogRecord() << "[UrlDownloader] " << this << " Download succeeded.";
    Complete(MakeResult());
}

void UrlDownloader::RemoveTarget() {
    std::error_code error;
    // remove also returns false for a file that is already gone, without setting an error; that
    // case is not logged.
    if (!std::filesystem::remove(path(), error) && error) {
        base::LogRecord() << "[UrlDownloader] " << this
                          << " Remove temp file failed. Path: " << base::QuotedPath(path())
                          << ", Error: " << base::ErrorText(error) << ".";
    }
}

}  // namespace taliq::logic
