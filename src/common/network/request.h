#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace taliq::network {

// One HTTP transfer as the caller describes it. Fields left at their initial
// value mean: libcurl's own default, no headers, a GET without body, no proxy.
struct Request {
    using HeaderMap = std::multimap<std::string, std::string>;

    // Transport retries made so far; the session retries while it is below 3.
    std::uint32_t retry_count = 0;
    std::int32_t connect_timeout_ms = 0;
    std::int32_t total_timeout_ms = 0;
    // Seconds below 1 byte per second after which the transfer is dropped.
    std::int32_t low_speed_time = 0;
    std::string url;
    // Sent in the container's order.
    HeaderMap headers;
    // Not empty: a POST of this body.
    std::string body;
    // Not empty: a multipart POST of this file as the part "file".
    std::string upload_file;
    // The most body bytes a collected answer may have; 0: no bound. A longer
    // answer fails with kResponseBodyTooLarge. A streamed body is bounded by
    // the caller's data callback.
    std::uint64_t max_response_bytes = 0;
    bool retry_with_refreshed_proxy = false;
    bool use_proxy = false;
    // For a request the server must not act on twice (a message): once its
    // bytes may have reached the server, a transport failure is reported to
    // the caller instead of being retried. Failures before that (a refused
    // connection, a failed handshake, nothing written) are still retried.
    bool send_once = false;
};

}  // namespace taliq::network
