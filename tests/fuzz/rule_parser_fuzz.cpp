/*
 * Parses one input as CDN rules and aborts when a failed parse leaves results behind or a parsed
 * entry breaks its limits, then runs the choice for keys 1 to 4 over the results.
 */
#include <cstdlib>
#include <vector>

#include "cdn/rules/cdn_rules.h"
#include "fuzz_entries.h"

namespace cdnfuzz {

int ruleParserOne(const uint8_t* data, size_t size) {
    std::vector<pbc::cdn::IPRule> rules;
    std::vector<pbc::cdn::CdnInfo> infos;
    bool parsed = pbc::cdn::ParseCdnRuleInfo(data, static_cast<uint32_t>(size), rules, infos);
    if (!parsed && (!rules.empty() || !infos.empty()))
        std::abort();
    for (const auto& info : infos) {
        if (info.ports.size() > pbc::cdn::CdnInfo::kMaxPorts || info.authkey.empty())
            std::abort();
    }
    for (int key = 1; key <= 4; ++key)
        (void)pbc::cdn::chooseCdnInfo(rules, infos, key);
    return 0;
}

}  // namespace cdnfuzz
