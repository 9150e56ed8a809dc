#include "cdn/rules/cdn_rules.h"

#include <limits>
#include <mutex>

#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/net/host_service.h"
#include "cdn/net/pack_service.h"
#include "cdn/rules/cdn_rule.pb.h"
#include "cdn/stream/task_manager.h"

namespace pbc::cdn {
namespace {

const char kCdnRulesTag[] = "CdnRule";

std::mutex gObserversMutex;
std::vector<std::function<void()>>& observers() {
    static auto* list = new std::vector<std::function<void()>>();
    return *list;
}

// Key material never reaches the log, only its length.
std::string maskedKey(const Autobuffer& key) {
    return "***(" + std::to_string(key.length()) + " bytes)";
}

}  // namespace

std::string cdnIpToText(int32_t address) {
    uint32_t value = static_cast<uint32_t>(address);
    return std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
           std::to_string((value >> 16) & 0xFF) + "." + std::to_string((value >> 24) & 0xFF);
}

bool ParseCdnRuleInfo(const uint8_t* bytes, uint32_t length, std::vector<IPRule>& rules,
                      std::vector<CdnInfo>& infos) {
    XLOG_TS(kLevelInfo, kCdnRulesTag, "cdnrule buffersize:%_", length);
    if (bytes == nullptr || length == 0)
        return false;
    Rimbo::CDNDnsRoute route;
    if (length > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
        !route.ParseFromArray(bytes, static_cast<int>(length))) {
        XLOG_PRINTF(kLevelError, kCdnRulesTag, "parse cdnrule failed.");
        return false;
    }
    size_t kept = 0;
    for (int i = 0; i < route.ipinfo_size(); ++i) {
        const Rimbo::CDNIpInfo& entry = route.ipinfo(i);
        if (entry.authkey().empty()) {
            XLOG_TS(kLevelError, kCdnRulesTag, "empty authkey. ingore %_,seq:%_", i, entry.seq());
            continue;
        }
        if (entry.frontip_size() < 2 || entry.zoneip_size() < 2) {
            XLOG_TS(kLevelError, kCdnRulesTag, "invalid frontip or zoneip. size: %_,%_",
                    entry.frontip_size(), entry.zoneip_size());
            continue;
        }
        CdnInfo info;
        info.seq = entry.seq();
        info.version = route.version();
        info.uin = static_cast<uint32_t>(route.uin());
        info.frontip1 = cdnIpToText(entry.frontip(0));
        info.frontip2 = cdnIpToText(entry.frontip(1));
        info.zoneip1 = cdnIpToText(entry.zoneip(0));
        info.zoneip2 = cdnIpToText(entry.zoneip(1));
        info.authkey.write(entry.authkey().data(), entry.authkey().size());
        for (int p = 0; p < entry.port_size() && info.ports.size() < CdnInfo::kMaxPorts; ++p) {
            uint16_t port = static_cast<uint16_t>(static_cast<uint32_t>(entry.port(p)) & 0xFFFF);
            if (port != 0)
                info.ports.push_back(port);
        }
        infos.push_back(std::move(info));
        ++kept;
    }
    for (const Rimbo::CDNRuleInfo& entry : route.ruleinfo()) {
        IPRule rule;
        rule.sortkey = entry.sortkey();
        rule.seq = entry.seq();
        rule.biz = entry.biz();
        rule.app = entry.app();
        rule.file = entry.file();
        rule.op = entry.op();
        rules.push_back(rule);
    }
    XLOG_TS(kLevelInfo, kCdnRulesTag, "ip count:%_, rule count:%_", static_cast<uint64_t>(kept),
            static_cast<uint64_t>(route.ruleinfo_size()));
    return true;
}

CdnInfo chooseCdnInfo(const std::vector<IPRule>& rules, const std::vector<CdnInfo>& infos,
                      int32_t ruleKey) {
    for (const IPRule& rule : rules) {
        if (rule.biz != ruleKey && rule.biz != 0)
            continue;
        if (rule.seq == -1)
            return CdnInfo();
        for (const CdnInfo& info : infos) {
            if (info.seq == rule.seq)
                return info;
        }
        return CdnInfo();
    }
    return CdnInfo();
}

void installCdnRules(const uint8_t* bytes, uint32_t length) {
    std::vector<IPRule> rules;
    std::vector<CdnInfo> infos;
    ParseCdnRuleInfo(bytes, length, rules, infos);
    DumpRuleTable(rules);
    DumpCdnIpTable(infos);
    for (int key = 1; key <= kCdnInfoSlots; ++key) {
        setCdnInfo(key, chooseCdnInfo(rules, infos, key));
    }
    XLOG_PRINTF(kLevelInfo, kCdnRulesTag, "cdn info from rulebuffer:");
    for (int key = 1; key <= kCdnInfoSlots; ++key)
        DumpCdnInfo(getCdnInfo(key));
    TaskManager::Instance()->SetCdnInfo(rules, infos);
    CHostService::resetHostSelection();
    if (CPackService* packs = CPackService::existing())
        packs->onNetworkChanged();

    std::vector<std::function<void()>> toCall;
    {
        std::lock_guard<std::mutex> lock(gObserversMutex);
        toCall = observers();
    }
    for (auto& observer : toCall)
        observer();
}

void addCdnRulesObserver(std::function<void()> observer) {
    if (!observer)
        return;
    std::lock_guard<std::mutex> lock(gObserversMutex);
    observers().push_back(std::move(observer));
}

void DumpRuleTable(const std::vector<IPRule>& rules) {
    if (!XLogIsEnabledFor(kLevelInfo))
        return;
    XLogger log(kLevelInfo, kCdnRulesTag, __FILE__, __PRETTY_FUNCTION__, __LINE__);
    for (const IPRule& rule : rules) {
        log("\r\nseq:%_, biz:%_, app:%_, file:%_, op:%_", rule.seq, rule.biz, rule.app, rule.file,
            rule.op);
    }
}

void DumpCdnIpTable(const std::vector<CdnInfo>& infos) {
    for (const CdnInfo& info : infos)
        DumpCdnInfo(info);
}

void DumpCdnInfo(const CdnInfo& info) {
    XLOG_TS(kLevelInfo, kCdnRulesTag, "\r\nseq:%_, ip: %_,%_,%_,%_, authkey:%_, portnum:%_", info.seq,
            info.frontip1, info.frontip2, info.zoneip1, info.zoneip2, maskedKey(info.authkey),
            static_cast<uint64_t>(info.ports.size()));
}

}  // namespace pbc::cdn
