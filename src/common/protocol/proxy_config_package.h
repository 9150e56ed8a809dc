#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/protocol/cgi_response_package.h"

namespace taliq::protocol {

// The proxy settings the server hands out, as the rest of the service sees them.
struct ProxyConfigItem {
    std::string address;
    std::uint32_t port = 0;
    std::string username;
    std::string password;
};

// "tq_get_config"; its request body is empty.
struct GetProxyConfigResponsePackage : CgiResponsePackage {
    // Set only by a successful decoding; empty means the query failed.
    std::shared_ptr<ProxyConfigItem> proxy_item;
};

// Logs the received data as Base64, with the proxy password left out.
bool DecodeGetProxyConfigResponsePackage(
    const std::string& body, const std::shared_ptr<GetProxyConfigResponsePackage>& package);

}  // namespace taliq::protocol
