#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace taliq::network {

// The result of a transfer whose collected answer passed the request's
// max_response_bytes. libcurl's own results are never negative, so no caller
// mistakes it for one of them.
inline constexpr std::int32_t kResponseBodyTooLarge = -99101;

struct Response {
    // libcurl's result, 0 on success, or kResponseBodyTooLarge.
    std::int32_t curl_code = 0;
    // 0 when the peer verified.
    std::int32_t ssl_verify_result = 0;
    // 0 when no answer arrived.
    std::int32_t http_status = 0;
    std::multimap<std::string, std::string> headers;
    // Empty when the request had a data callback.
    std::string body;
};

}  // namespace taliq::network
