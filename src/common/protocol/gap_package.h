#pragma once

#include <cstdint>
#include <string>

namespace taliq::protocol {

// "tq_bind_token": binds the push connection's token to the session. The
// answer carries nothing; its error code is the outcome.
std::string EncodeBindTokenRequestPackage(std::uint64_t token);

}  // namespace taliq::protocol
