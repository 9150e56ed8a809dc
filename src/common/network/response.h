#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace taliq::network {

struct Response {
    // libcurl's result, 0 on success.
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
