/*
 * Builds the Result objects that operations hand on, starting from all-zero codes, which mean
 * success, and filling in those of the layer that failed.
 */
#include "service/result/result.h"

#include "common/network/response.h"

namespace taliq::logic {

std::shared_ptr<Result> MakeResult() {
    return std::make_shared<Result>();
}

std::shared_ptr<Result> MakeErrorResult(std::int32_t code) {
    auto result = std::make_shared<Result>();
    result->code = code;
    return result;
}

std::shared_ptr<Result> MakeUncalledErrorResult(std::int32_t code) {
    auto result = MakeErrorResult(code);
    // Stored as a bool, so only GetValue<bool> finds it.
    result->SetValue(kResultServerCalled, false);
    return result;
}

std::shared_ptr<Result> MakeNetworkErrorResult(
    const std::shared_ptr<taliq::network::Response>& response) {
    if (!response) {
        // Never all zeros: no response at all must not read as success.
        return MakeErrorResult(kResultProcessFailed);
    }
    auto result = std::make_shared<Result>();
    result->transportError = response->curl_code;
    // Any non-zero status, even 200, makes Succeeded() false.
    result->serverStatus = response->http_status;
    return result;
}

}  // namespace taliq::logic
