#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service/result/result.h"

namespace taliq::network {
class Session;
struct Response;
}  // namespace taliq::network

namespace taliq::logic {

// The multipart boundary of the log-collection form (64 upper-case hex digits).
inline constexpr const char* kLogUploadBoundary =
    "5D0C94E1B7A2463F8E1D2C7B90A4F6E3A1C85B7D92E4F0617B3C5A8D2E9F4B01";

// Static configuration key of the log-collection host, and its default.
inline constexpr const char* kLogCollectionHostKey = "LogCollectionHost";
inline constexpr const char* kDefaultLogCollectionHost = "logcollect.taliq.com";
std::string GetLogCollectionHost();

// "%I64d".
std::string Int64ToString(std::int64_t value);

// The identity fields and the archive of one upload.
struct LogUploadFields {
    std::uint64_t vid = 0;
    std::string device_id;
    std::filesystem::path archive_path;
    std::string app_version;
    std::string os_version;
    std::int64_t client_time = 0;  // seconds since 1970-01-01 UTC
};

// The form with the archive as its file part, then the identity fields.
// Nothing when the archive cannot be read whole.
std::optional<std::string> BuildLogUploadForm(const LogUploadFields& fields);
// The same with the archive's bytes given.
std::string BuildLogUploadForm(const LogUploadFields& fields, const std::string& archive);

// What the dump and the log uploaders share: their fields, the post of the
// archive to the log-collection endpoint and the handling of the answer. Made,
// started and completed on the owner's thread; the session hands the answer
// back there. Keeps itself alive until the answer came.
class LogCollectionUploader : public std::enable_shared_from_this<LogCollectionUploader> {
public:
    virtual ~LogCollectionUploader();

    LogCollectionUploader(const LogCollectionUploader&) = delete;
    LogCollectionUploader& operator=(const LogCollectionUploader&) = delete;

    // Set by the owner before the upload.
    std::uint64_t vid = 0;
    std::string deviceId;
    std::filesystem::path sourcePath;
    ResultCallback callback;
    // Filled by the upload.
    std::filesystem::path archivePath;

protected:
    // `tag` opens the two answer sentences; `query_suffix` ends the URL.
    LogCollectionUploader(std::shared_ptr<network::Session> session, std::string tag,
                          std::string query_suffix);

    void Post();
    void OnUploadResponse(const std::shared_ptr<network::Response>& response);
    // Calls the callback once.
    void Finish(const std::shared_ptr<Result>& result);

private:
    std::shared_ptr<network::Session> session_;
    const std::string tag_;
    const std::string query_suffix_;
};

// The log-collection URL with its query.
std::string LogUploadUrl(const std::string& query_suffix);

}  // namespace taliq::logic
