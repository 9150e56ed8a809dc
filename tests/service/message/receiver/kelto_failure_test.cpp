/*
 * Checks the function that sorts KELTO error codes into two kinds: KELTO could not be reached, or
 * it answered and refused the call. The table fixes the kind for each listed code, so moving a
 * code to the other group needs a change here too.
 */
#include "service/message/retry/kelto_failure.h"

#include <gtest/gtest.h>

#include "common/kelto_sdk/kelto_sdk.h"
#include "service/managers/bridge_managers.h"
#include "service/message/sdk/kelto_sdk_objects.h"

namespace taliq::logic {
namespace {

namespace sdk = platform::kelto;

// Codes above 0x7FFFFFFF do not fit a signed 32-bit integer, and using them directly in the braces
// below would be a narrowing error. The cast keeps the bits: 0x800706BB becomes -2147023173.
constexpr std::int32_t Code(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// The sign does not tell the kinds apart, since negative codes stand in both groups: a null
// pointer error counts as unreachable, an invalid argument as refused.
TEST(KeltoFailureTest, AnOutageIsTellableFromARefusal) {
    struct Case {
        const char* name;
        std::int32_t code;
        FailureKind kind;
    };
    const Case cases[] = {
        // KELTO not there, or the way to it gone: the message is not at fault.
        {"session not ready, nothing called", kKeltoSessionNotReady, FailureKind::kUnreachable},
        {"server unavailable / connection lost", sdk::kServerUnavailable, FailureKind::kUnreachable},
        {"server too busy", Code(0x800706BB), FailureKind::kUnreachable},
        {"remote call failed", Code(0x800706BE), FailureKind::kUnreachable},
        {"remote call failed, did not run", Code(0x800706BF), FailureKind::kUnreachable},
        {"server died", Code(0x80010007), FailureKind::kUnreachable},
        {"server died before the call", Code(0x80010012), FailureKind::kUnreachable},
        {"object disconnected", Code(0x80010108), FailureKind::kUnreachable},
        {"no answer within the time-out", sdk::kCallTimedOut, FailureKind::kUnreachable},
        {"objects released by a failed start", sdk::kEPointer, FailureKind::kUnreachable},
        // KELTO answered and refused this call.
        {"counted delivery failure A", kSdkCallFailureCodeA, FailureKind::kRefused},
        {"counted delivery failure B", kSdkCallFailureCodeB, FailureKind::kRefused},
        {"registration refused", kSdkStartFailureCode, FailureKind::kRefused},
        {"unspecified failure", sdk::kEFail, FailureKind::kRefused},
        {"invalid argument", sdk::kEInvalidArg, FailureKind::kRefused},
        {"answer that does not fit", sdk::kInvalidData, FailureKind::kRefused},
        {"group member call", Code(0xFFFFBB0E), FailureKind::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyKeltoFailure(c.code), c.kind);
    }
}

}  // namespace
}  // namespace taliq::logic
