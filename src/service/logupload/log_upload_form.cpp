/*
 * Builds the multipart form around one archive, posts it to the log-collection host and turns the
 * answer into a Result for the owner's callback. Post gathers the fields, has the whole body built
 * in memory and hands the request to the session; OnUploadResponse picks up when the answer comes.
 * Both delete the archive before they call Finish, so archivePath must name a complete archive
 * before Post and is spent afterwards. The uploader has to be owned by a shared_ptr, because Post
 * calls shared_from_this.
 */
#include "service/logupload/log_upload_form.h"

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "common/base/system/version.h"
#include "common/network/cgi_session.h"
#include "common/network/request.h"
#include "common/network/response.h"
#include "common/network/session.h"
#include "common/base/log/log_text.h"

namespace taliq::logic {
namespace {

constexpr const char* kCrLf = "\r\n";
constexpr std::int32_t kConnectTimeoutMs = 10000;
constexpr std::int32_t kLowSpeedTime = 30;
// At the session's limit: the upload is never retried by the session.
constexpr std::uint32_t kNoTransportRetries = 3;
// The body's length goes into a 32-bit header.
constexpr std::uintmax_t kMaxArchiveSize = std::numeric_limits<std::uint32_t>::max() / 2;

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

std::string GetLogCollectionHost() {
    return base::GetStaticConfigString(kLogCollectionHostKey, kDefaultLogCollectionHost);
}

std::string Int64ToString(std::int64_t value) {
    return std::to_string(value);
}

// The suffix lands directly behind "func=LogUpload", so a non-empty one has to bring its own "&":
// "&a=1" ends the URL in "func=LogUpload&a=1".
std::string LogUploadUrl(const std::string& query_suffix) {
    return "https://" + GetLogCollectionHost() +
           "/cgi-bin/log_upload?inputc=utf-8&outputc=utf-8&func=LogUpload" + query_suffix;
}

std::string BuildLogUploadForm(const LogUploadFields& fields, const std::string& archive) {
    const std::string boundary = kLogUploadBoundary;
    std::string body;
    // The archive is the bulk of the body, so its room is taken before the first append; 1024 is a
    // starting allowance, and the string grows if the form's text needs more.
    body.reserve(archive.size() + 1024);
    body += "--" + boundary + kCrLf;
    body += "Content-Disposition: form-data; name=" + Quoted("UploadFile") +
            "; filename=" + Quoted(fields.archive_path.filename().string()) + kCrLf;
    body += std::string("Content-Type: application/octet-stream") + kCrLf + kCrLf;
    body += archive;
    const std::pair<const char*, std::string> parts[] = {
        {"appid", "19"},
        {"authtype", "1"},
        {"sid", ""},
        {"vid", std::to_string(fields.vid)},
        {"appversion", fields.app_version},
        {"platform", "5"},
        {"os", fields.os_version},
        {"device", "PC"},
        {"deviceid", fields.device_id},
        {"imei", ""},
        {"clitime", Int64ToString(fields.client_time)},
        {"nickname", ""},
    };
    // The line break in front of a delimiter belongs to the delimiter, not to the data before it,
    // so the archive's bytes arrive unchanged. An empty value still gets its part.
    for (const auto& [name, value] : parts) {
        body += std::string(kCrLf) + "--" + boundary + kCrLf;
        body += "Content-Disposition: form-data; name=" + Quoted(name) + kCrLf + kCrLf;
        body += value;
    }
    // The two trailing dashes close the form; without them a receiver would go on expecting parts.
    body += std::string(kCrLf) + "--" + boundary + "--" + kCrLf;
    return body;
}

std::optional<std::string> BuildLogUploadForm(const LogUploadFields& fields) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(fields.archive_path, error)) {
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(fields.archive_path, error);
    // The limit works out at 2147483647 bytes, which leaves room in the 32-bit length for the
    // form's text around the archive.
    if (error || size > kMaxArchiveSize) {
        return std::nullopt;
    }
    std::ifstream in(fields.archive_path, std::ios::binary);
    std::string archive(static_cast<std::size_t>(size), '\0');
    // A short read sets the fail bit, so a file that shrank after its size was taken gives nothing
    // instead of a form padded with zero bytes.
    if (!in || !in.read(archive.data(), static_cast<std::streamsize>(size))) {
        return std::nullopt;
    }
    return BuildLogUploadForm(fields, archive);
}

LogCollectionUploader::LogCollectionUploader(std::shared_ptr<network::Session> session,
                                             std::string tag, std::string query_suffix)
    : session_(std::move(session)), tag_(std::move(tag)), query_suffix_(std::move(query_suffix)) {}

LogCollectionUploader::~LogCollectionUploader() = default;

void LogCollectionUploader::Post() {
    LogUploadFields fields;
    fields.vid = vid;
    fields.device_id = deviceId;
    fields.archive_path = archivePath;
    fields.app_version = base::GetModuleVersion();
    fields.os_version = base::GetOsVersion();
    fields.client_time = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    auto body = BuildLogUploadForm(fields);
    if (!body) {
        // Posting an empty file part would lose the report for good.
        std::error_code error;
        std::filesystem::remove(archivePath, error);
        base::LogRecord() << tag_ << this << " Read archive failed. Path: "
                          << base::QuotedPath(archivePath) << ".";
        Finish(MakeErrorResult(kResultFileNotFound));
        return;
    }
    auto request = std::make_shared<network::Request>();
    request->url = LogUploadUrl(query_suffix_);
    request->headers.emplace("Content-Type",
                             std::string("multipart/form-data; boundary=") + kLogUploadBoundary);
    // Taken before the body is moved into the request; afterwards the size would no longer be the
    // form's.
    request->headers.emplace("Content-Length", std::to_string(body->size()));
    request->headers.emplace("Expect", "");
    request->body = std::move(*body);
    request->retry_count = kNoTransportRetries;
    request->connect_timeout_ms = kConnectTimeoutMs;
    request->low_speed_time = kLowSpeedTime;
    auto self = shared_from_this();
    // The captured pointer keeps the uploader alive until the session drops the completion.
    session_->Send(request, [self](const std::shared_ptr<network::Response>& response) {
        self->OnUploadResponse(response);
    });
}

void LogCollectionUploader::OnUploadResponse(const std::shared_ptr<network::Response>& response) {
    std::error_code error;
    std::filesystem::remove(archivePath, error);
    // A missing response, a transport error and any status but 200 count as failure, so a 204 or a
    // redirect fails too.
    if (!response || response->curl_code != 0 || response->http_status != 200) {
        base::LogRecord() << tag_ << this << " Upload failed. "
                          << (response ? network::FormatResponseResult(response) : std::string())
                          << ".";
        Finish(MakeNetworkErrorResult(response));
        return;
    }
    // The body is logged but not interpreted: status 200 alone decides success.
    base::LogRecord() << tag_ << this << " Upload succeeded. Response: "
                      << base::ServerTextForLog(response->body) << ".";
    Finish(MakeResult());
}

void LogCollectionUploader::Finish(const std::shared_ptr<Result>& result) {
    // Emptied before the call, so a callback that leads back here finds nothing to call. The
    // explicit reset is needed because a moved-from std::function is not guaranteed to be empty.
    auto finished = std::move(callback);
    callback = nullptr;
    if (finished) {
        finished(result);
    }
}

}  // namespace taliq::logic
