#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cdn/comm/autobuffer.h"

namespace pbc::cdn {

// One CDN access record of the rules: where a task connects and with which key.
struct CdnInfo {
    static constexpr size_t kMaxPorts = 10;

    int32_t seq = 0;
    int32_t version = 0;
    uint32_t uin = 0;
    std::string frontip1;
    std::string frontip2;
    std::string zoneip1;
    std::string zoneip2;
    Autobuffer authkey;
    std::vector<uint16_t> ports;

    bool isEmpty() const { return authkey.empty() && frontip1.empty() && zoneip1.empty(); }
};

}  // namespace pbc::cdn
