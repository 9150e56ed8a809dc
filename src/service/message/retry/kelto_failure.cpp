#include "service/message/retry/kelto_failure.h"

#include <algorithm>
#include <array>

#include "service/managers/bridge_managers.h"

namespace taliq::logic {

namespace {

constexpr std::int32_t Code(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// Codes that say nothing about the message: the server or the way to it.
constexpr std::array kUnreachableCodes = {
    kKeltoSessionNotReady,
    Code(0x800706BA),  // the RPC server is unavailable (no server, connection lost)
    Code(0x800706BB),  // the RPC server is too busy
    Code(0x800706BE),  // the remote call failed
    Code(0x800706BF),  // the remote call failed and did not run
    Code(0x80010007),  // the server died
    Code(0x80010012),  // the server died before the call ran
    Code(0x80010108),  // the object disconnected from its clients
    Code(0x8001011F),  // the call timed out: no answer
    Code(0x80004003),  // a call through an object the failed start released
};

}  // namespace

FailureKind ClassifyKeltoFailure(std::int32_t code) {
    return std::find(kUnreachableCodes.begin(), kUnreachableCodes.end(), code) !=
                   kUnreachableCodes.end()
               ? FailureKind::kUnreachable
               : FailureKind::kRefused;
}

}  // namespace taliq::logic
