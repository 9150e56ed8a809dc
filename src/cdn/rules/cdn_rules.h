#pragma once

// The CDN rules: the rule buffer parsed into access records and rules, one
// record chosen for each of the four rule keys, and the dump lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "cdn/core/cdn_info.h"

namespace pbc::cdn {

struct IPRule {
    int32_t sortkey = 0;
    int32_t seq = 0;
    int32_t biz = 0;
    int32_t app = 0;
    int32_t file = 0;
    int32_t op = 0;
};

// Appends to both lists; true when the buffer parsed.
bool ParseCdnRuleInfo(const uint8_t* bytes, uint32_t length, std::vector<IPRule>& rules,
                      std::vector<CdnInfo>& infos);

// The record for rule key 1 to 4: the first rule serving the key (or every
// key) names it by seq; otherwise the empty record.
CdnInfo chooseCdnInfo(const std::vector<IPRule>& rules, const std::vector<CdnInfo>& infos,
                      int32_t ruleKey);

// Parses the buffer, fills the four CDN information slots (empty ones when the
// buffer does not parse), hands the lists to the stream task manager, resets
// host selection (port index 0, fastest-host cache cleared), tells an existing
// pack service that the network changed, then tells the rule observers.
void installCdnRules(const uint8_t* bytes, uint32_t length);

// Called after every installation, in the order added.
void addCdnRulesObserver(std::function<void()> observer);

void DumpRuleTable(const std::vector<IPRule>& rules);
void DumpCdnIpTable(const std::vector<CdnInfo>& infos);
void DumpCdnInfo(const CdnInfo& info);

// Dotted text of an address held as the four bytes of the IPv4 address in
// network order read as a little-endian integer.
std::string cdnIpToText(int32_t address);

}  // namespace pbc::cdn
