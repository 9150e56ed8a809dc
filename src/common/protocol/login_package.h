#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/cgi_response_package.h"

namespace taliq::protocol {

// "tq_login"
struct LoginResponsePackage : CgiResponsePackage {
    std::uint64_t vid = 0;
    std::string skey;
    std::string refresh_token;
};

// "tq_refresh_skey"
struct RefreshSessionKeyResponsePackage : CgiResponsePackage {
    std::string skey;
};

// "tq_get_tqlogin_num"; its request body is empty.
struct QueryActivatedUserResponsePackage : CgiResponsePackage {
    // The server's count, not checked against `keltoids`.
    std::uint32_t num = 0;
    std::vector<std::string> keltoids;
};

std::string EncodeLoginRequestPackage(const std::string& client_key);
// Carries the running program's version as well.
std::string EncodeRefreshSessionKeyRequestPackage(std::uint64_t vid,
                                                  const std::string& refresh_token);

// Each decoder returns false, leaving the package untouched, when the body does
// not parse as its wrapper; a wrapper without data gives the defaults.
bool DecodeLoginResponsePackage(const std::string& body,
                                const std::shared_ptr<LoginResponsePackage>& package);
bool DecodeRefreshSessionKeyResponsePackage(
    const std::string& body, const std::shared_ptr<RefreshSessionKeyResponsePackage>& package);
bool DecodeQueryActivatedUserResponsePackage(
    const std::string& body, const std::shared_ptr<QueryActivatedUserResponsePackage>& package);

}  // namespace taliq::protocol
