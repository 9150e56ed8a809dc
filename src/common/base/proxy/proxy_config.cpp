/*
 * Keeps one process-wide record of proxy settings and hands it out by shared pointer. Reads give
 * the values last set or, before that, defaults worked out afresh on each call from the static
 * configuration over the built-in ones. One mutex guards which record is current, another inside
 * the record guards its values. The two lower-casing helpers at the end are independent of it.
 */
#include "common/base/proxy/proxy_config.h"

#include "common/base/config/static_config.h"

namespace taliq::base {
namespace {

// A function-local static is built on first use, so it is ready whichever static initialiser asks
// first. The reference is unprotected: hold GlobalMutex() while using it.
std::shared_ptr<ProxyConfig>& GlobalProxyConfig() {
    static std::shared_ptr<ProxyConfig> instance;
    return instance;
}

std::mutex& GlobalMutex() {
    static std::mutex mutex;
    return mutex;
}

// The record exists before main runs.
const bool kCreated = (ProxyConfig::CreateInstance(), true);

}  // namespace

std::shared_ptr<ProxyConfig> ProxyConfig::Instance() {
    std::lock_guard lock(GlobalMutex());
    // Still empty when another file's static initialiser gets here before kCreated has run.
    if (!GlobalProxyConfig()) {
        GlobalProxyConfig() = std::make_shared<ProxyConfig>();
    }
    return GlobalProxyConfig();
}

void ProxyConfig::CreateInstance() {
    auto instance = std::make_shared<ProxyConfig>();
    std::lock_guard lock(GlobalMutex());
    // Earlier holders of a pointer keep the old record alive, but their Set calls no longer reach
    // what Instance() returns.
    GlobalProxyConfig() = std::move(instance);
}

ProxyConfig::Values ProxyConfig::BuiltInDefaults() {
    // The account comes from the shipped static configuration.
    return Values{"proxy.taliq.com", 443, "", ""};
}

ProxyConfig::Values ProxyConfig::Defaults() {
    Values built_in = BuiltInDefaults();
    return Values{GetStaticConfigString(kHostKey, built_in.host),
                  GetStaticConfigInt(kPortKey, built_in.port),
                  GetStaticConfigString(kUserNameKey, built_in.user_name),
                  GetStaticConfigString(kPasswordKey, built_in.password)};
}

ProxyConfig::ProxyConfig() = default;

void ProxyConfig::Set(const std::string& host, std::int32_t port, const std::string& user_name,
                      const std::string& password) {
    std::lock_guard lock(mutex_);
    values_ = Values{host, port, user_name, password};
    set_ = true;
}

bool ProxyConfig::Get(std::string& host, std::int32_t& port, std::string& user_name,
                      std::string& password) {
    std::lock_guard lock(mutex_);
    // The static configuration is read at start-up, after this record was made,
    // so the defaults are taken from it when asked for.
    const Values values = set_ ? values_ : Defaults();
    host = values.host;
    port = values.port;
    user_name = values.user_name;
    password = values.password;
    return true;
}

std::string ToLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) {
        // A plain range test does not depend on the locale, and bytes of multi-byte UTF-8
        // characters, all 0x80 or above, fall outside it.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::u16string ToLowerWide(const std::u16string& text) {
    std::u16string lower(text);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return lower;
}

}  // namespace taliq::base
