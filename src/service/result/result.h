#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/any.hpp>

namespace taliq::network {
struct Response;
}

namespace taliq::logic {

// Names of the values a file transfer attaches to its Result.
inline constexpr char kResultFileId[] = "FileId";      // std::string
inline constexpr char kResultFileKey[] = "FileKey";    // std::string
inline constexpr char kResultFileSize[] = "FileSize";  // std::uint64_t
inline constexpr char kResultFileType[] = "FileType";  // taliq::model::TaliqFile::Type
inline constexpr char kResultFilePath[] = "FilePath";  // boost::filesystem::path
// bool: whether a failed transfer had called its server. Its codes cannot
// always tell: an unreadable file or target is code 3 before the first
// request and after the server answered alike, and an outage's try is spent
// only by a call. Absent where the transfer does not say.
inline constexpr char kResultServerCalled[] = "ServerCalled";

// Logic codes of Result::code, shared by every producer. 2, 6 and 7 are unused.
enum ResultCode : std::int32_t {
    kResultOk = 0,
    kResultProcessFailed = 1,
    kResultFileNotFound = 3,
    kResultMd5Failed = 4,
    kResultSha1Failed = 5,
    kResultDataVersionFailed = 8,
    kResultDepartmentFileFailed = 9,
    kResultUserFileFailed = 10,
    kResultAuthTypeUnsupported = 11,
    kResultNoReceivers = 12,
};

// The outcome of one asynchronous operation: one code per layer that can fail,
// plus the named values a successful file transfer attaches. Always held by
// shared_ptr; filled on one thread, then handed on, so it has no lock.
struct Result {
    std::int32_t code = 0;            // logic code (ResultCode)
    std::int32_t transportError = 0;  // libcurl result of the failed request
    // HTTP status of a request that failed or was not 200; the cgi Error-Code of
    // a cgi call answered with 200.
    std::int32_t serverStatus = 0;
    std::int32_t transferError = 0;   // CDN transfer library's error
    std::map<std::string, boost::any> values;

    // The one success rule: all four codes are 0.
    bool Succeeded() const {
        return code == 0 && transportError == 0 && serverStatus == 0 && transferError == 0;
    }

    // Keeps the value already stored under the key, if any.
    template <typename T>
    void SetValue(const std::string& key, T value) {
        values.emplace(key, boost::any(std::move(value)));
    }

    // Nothing when the key is absent or holds another type.
    template <typename T>
    std::optional<T> GetValue(const std::string& key) const {
        auto it = values.find(key);
        if (it == values.end()) {
            return std::nullopt;
        }
        const T* held = boost::any_cast<T>(&it->second);
        if (held == nullptr) {
            return std::nullopt;
        }
        return *held;
    }
};

using ResultCallback = std::function<void(const std::shared_ptr<Result>&)>;

std::shared_ptr<Result> MakeResult();
std::shared_ptr<Result> MakeErrorResult(std::int32_t code);
// A failure of this side's own before the transfer's first request went out.
std::shared_ptr<Result> MakeUncalledErrorResult(std::int32_t code);
// transportError = the libcurl result, serverStatus = the HTTP status; no
// response at all is a processing failure (code 1).
std::shared_ptr<Result> MakeNetworkErrorResult(
    const std::shared_ptr<taliq::network::Response>& response);

}  // namespace taliq::logic
