#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace taliq::network {

// What the HTTP sessions are configured with. The defaults are the shipped
// ones; start-up replaces them from the static configuration, tests give their
// own (their CA, the peer's address).
struct NetworkSettings {
    // The CA bundle; empty means "cacert.pem" in the program folder.
    std::filesystem::path ca_file;
    // 32 lower-case hex digits; empty means the digest of the bundle shipped
    // with this build.
    std::string expected_ca_md5;
    // libcurl connect-to entries, "host:port:connect-host:connect-port": the
    // URL keeps its text while the connection goes elsewhere.
    std::vector<std::string> connect_to;
};

// The digest of the CA bundle that the build ships as "cacert.pem".
const char* ShippedCaBundleMd5();
// The name of the CA bundle in the program folder.
inline constexpr const char* kCaBundleName = "cacert.pem";


// Static configuration keys of the network settings.
inline constexpr const char* kConnectToKey = "ConnectTo";
inline constexpr const char* kCaBundleMd5Key = "CaBundleMd5";
inline constexpr const char* kCgiHostKey = "CgiHost";
inline constexpr const char* kProxyCgiHostKey = "ProxyCgiHost";
// How long a cgi answer may stall (below a byte a second) before its call
// fails, in milliseconds (whole seconds count; shortened for tests).
inline constexpr const char* kCgiStallTimeKey = "CgiStallTimeMs";

// The settings that sessions made without explicit settings use: those given to
// SetNetworkSettings, otherwise the static configuration's (ConnectTo,
// CaBundleMd5) over the built-in defaults.
NetworkSettings GetNetworkSettings();
void SetNetworkSettings(const NetworkSettings& settings);

// The Taliq host names (static configuration keys CgiHost and ProxyCgiHost);
// their test forms are built from them by the callers.
std::string GetCgiHost();
std::string GetProxyCgiHost();
// The static configuration's stall time in whole seconds (at least one), or
// `fallback` when it sets none.
std::int32_t GetCgiStallSeconds(std::int32_t fallback);
inline constexpr const char* kDefaultCgiHost = "cgi.taliq.com";
inline constexpr const char* kDefaultProxyCgiHost = "proxycgi.taliq.com";

}  // namespace taliq::network
