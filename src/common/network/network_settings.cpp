/*
 * Hands out what HTTP sessions are configured with: a mutex-guarded, process-wide override once
 * one has been set, otherwise values read from the static configuration on each call, while host
 * names and the stall time bypass the override.
 */
#include "common/network/network_settings.h"

#include <algorithm>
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

NetworkSettings GetNetworkSettings() {
    {
        std::lock_guard lock(SettingsMutex());
        if (Settings()) {
            return *Settings();
        }
    }
    // Not stored, so a later call reads the configuration again; ca_file stays empty here.
    NetworkSettings settings;
    settings.connect_to = base::SplitStaticConfigList(base::GetStaticConfigString(kConnectToKey));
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

std::int32_t GetCgiStallSeconds(std::int32_t fallback) {
    const std::int32_t ms = base::GetStaticConfigInt(kCgiStallTimeKey, 0);
    // Rounds up to whole seconds: 1500 ms gives 2 and 1 ms gives 1, while zero or less gives the
    // fallback.
    return ms > 0 ? std::max<std::int32_t>(1, (ms + 999) / 1000) : fallback;
}

}  // namespace taliq::network
