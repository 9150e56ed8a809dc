#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace taliq::base {

// The proxy that HTTP requests asking for one go through. Holds built-in
// defaults until the first Set; reading always succeeds.
class ProxyConfig {
public:
    struct Values {
        std::string host;
        std::int32_t port = 443;
        std::string user_name;
        std::string password;
    };

    // The static configuration keys whose values replace the built-in defaults.
    // The proxy's user name and password have no built-in value: the install
    // ships them in its static configuration file.
    static constexpr const char* kHostKey = "ProxyHost";
    static constexpr const char* kPortKey = "ProxyPort";
    static constexpr const char* kUserNameKey = "ProxyUserName";
    static constexpr const char* kPasswordKey = "ProxyPassword";

    // The values the settings have when the static configuration leaves them out.
    static Values BuiltInDefaults();

    static std::shared_ptr<ProxyConfig> Instance();
    // Makes the process-wide instance with its defaults (run during static
    // initialisation; calling it again replaces the instance).
    static void CreateInstance();

    ProxyConfig();

    void Set(const std::string& host, std::int32_t port, const std::string& user_name,
             const std::string& password);
    // Always true; the defaults until the first Set.
    bool Get(std::string& host, std::int32_t& port, std::string& user_name, std::string& password);

    // The defaults: the static configuration's values where it has them, the
    // built-in ones otherwise.
    static Values Defaults();

private:
    std::recursive_mutex mutex_;
    Values values_;
    bool set_ = false;
};

// Lower-cases the ASCII capitals A to Z only; every other byte (UTF-8 text
// included) stays as it is.
std::string ToLower(const std::string& text);
// The same for UTF-16 units: only A to Z change.
std::u16string ToLowerWide(const std::u16string& text);

}  // namespace taliq::base
