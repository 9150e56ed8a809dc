#include "cdn/net/net_config.h"

#include <mutex>

namespace {

std::mutex& configMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

// Never destroyed: library threads may read it while the process exits.
std::shared_ptr<const CdnNetConfig>& current() {
    static auto* config =
        new std::shared_ptr<const CdnNetConfig>(std::make_shared<CdnNetConfig>());
    return *config;
}

}  // namespace

std::shared_ptr<const CdnNetConfig> cdnNetConfig() {
    std::lock_guard<std::mutex> lock(configMutex());
    return current();
}

void setCdnNetConfig(const CdnNetConfig& config) {
    auto copy = std::make_shared<CdnNetConfig>(config);
    if (copy->ports.empty())
        copy->ports = CdnNetConfig().ports;
    std::lock_guard<std::mutex> lock(configMutex());
    current() = copy;
}

int32_t cdnPortCount() {
    return static_cast<int32_t>(cdnNetConfig()->ports.size());
}

uint16_t cdnPortAt(int32_t index) {
    auto config = cdnNetConfig();
    int32_t count = static_cast<int32_t>(config->ports.size());
    int32_t i = index % count;
    if (i < 0)
        i += count;
    return config->ports[static_cast<size_t>(i)];
}
