#pragma once

#include <memory>
#include <string>

#include "common/protocol/cgi_response_package.h"

namespace taliq::protocol {

// "tq_getcdnrule"; its request body is empty.
struct QueryCdnConfigResponsePackage : CgiResponsePackage {
    // Opaque rule bytes for the CDN library; may hold zero bytes.
    std::string cdn_rule;
};

bool DecodeQueryCdnConfigResponsePackage(
    const std::string& body, const std::shared_ptr<QueryCdnConfigResponsePackage>& package);

}  // namespace taliq::protocol
