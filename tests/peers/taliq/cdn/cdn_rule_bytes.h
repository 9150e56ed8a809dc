#pragma once

// The rule buffer "tq_getcdnrule" carries, naming the CDN test server: front
// addresses 127.0.0.2 and 127.0.0.3, zone addresses 127.0.0.4 and 127.0.0.5
// (every loopback address reaches a server bound to it), one rule for every
// kind of file. Link taliq_cdn_rule_schema to use it.

#include <cstdint>
#include <string>

#include "cdn/rules/cdn_rule.pb.h"

namespace taliq::peer {

// An IPv4 address as the rules hold it (first octet lowest).
inline std::int32_t CdnRuleIp(int a, int b, int c, int d) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) |
                                     (static_cast<std::uint32_t>(b) << 8) |
                                     (static_cast<std::uint32_t>(c) << 16) |
                                     (static_cast<std::uint32_t>(d) << 24));
}

inline std::string MakeLoopbackCdnRuleBytes(const std::string& auth_key = "authkey-bytes") {
    Rimbo::CDNDnsRoute route;
    route.set_version(2);
    route.set_uin(42);
    auto* entry = route.add_ipinfo();
    entry->set_seq(1);
    entry->set_spare2(0);
    entry->set_spare5(0);
    entry->add_frontip(CdnRuleIp(127, 0, 0, 2));
    entry->add_frontip(CdnRuleIp(127, 0, 0, 3));
    entry->add_zoneip(CdnRuleIp(127, 0, 0, 4));
    entry->add_zoneip(CdnRuleIp(127, 0, 0, 5));
    entry->set_authkey(auth_key);
    auto* rule = route.add_ruleinfo();
    rule->set_sortkey(1);
    rule->set_biz(0);
    rule->set_seq(1);
    return route.SerializePartialAsString();
}

}  // namespace taliq::peer
