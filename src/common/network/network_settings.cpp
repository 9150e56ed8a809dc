#include "common/network/network_settings.h"

#include <mutex>
#include <optional>

#include "common/base/config/static_config.h"
#include "common/network/ca_bundle_digest.h"

namespace taliq::network {
namespace {

std::mutex& SettingsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<NetworkSettings>& Settings() {
    static std::optional<NetworkSettings> settings;
    return settings;
}

}  // namespace

const char* ShippedCaBundleMd5() {
    return kShippedCaBundleMd5;
}

std::vector<std::string> ParseConnectTo(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) {
                entries.push_back(current);
                current.clear();
            }
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        entries.push_back(current);
    }
    return entries;
}

NetworkSettings GetNetworkSettings() {
    {
        std::lock_guard lock(SettingsMutex());
        if (Settings()) {
            return *Settings();
        }
    }
    NetworkSettings settings;
    settings.connect_to = ParseConnectTo(base::GetStaticConfigString(kConnectToKey));
    settings.expected_ca_md5 = base::GetStaticConfigString(kCaBundleMd5Key);
    return settings;
}

void SetNetworkSettings(const NetworkSettings& settings) {
    std::lock_guard lock(SettingsMutex());
    Settings() = settings;
}

std::string GetCgiHost() {
    return base::GetStaticConfigString(kCgiHostKey, kDefaultCgiHost);
}

std::string GetProxyCgiHost() {
    return base::GetStaticConfigString(kProxyCgiHostKey, kDefaultProxyCgiHost);
}

}  // namespace taliq::network
