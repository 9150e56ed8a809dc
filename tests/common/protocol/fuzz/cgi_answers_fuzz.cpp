// The cgi answers' decoders: the first byte picks the decoder, the rest is the
// answer body (for a file message, the next byte picks the content type).
#include <memory>
#include <string>

#include "common/protocol/brel_package.h"
#include "common/protocol/cdn_package.h"
#include "common/protocol/login_package.h"
#include "common/protocol/message_package.h"
#include "common/protocol/organization_package.h"
#include "common/protocol/proxy_config_package.h"
#include "common/protocol/wizard_package.h"
#include "support/fuzz_entry.h"

namespace taliq::fuzz {

namespace {

using namespace taliq::protocol;

// Gives the decoder a fresh package whose error_code holds the marker -7, then checks that the
// marker survived. The decoder's result is ignored on purpose, since refusing a malformed body is
// as valid an outcome here as accepting it.
template <typename Package, typename Decoder>
void DecodeOne(const std::string& body, Decoder decoder) {
    auto package = std::make_shared<Package>();
    package->error_code = -7;
    decoder(body, package);
    // Decoders never touch the error code the cgi session filled in (one
    // takes its message from the answer).
    Require(package->error_code == -7, "a decoder changed the error code");
}

}  // namespace

// Runs one fuzz input. An empty input has no selector byte, so it returns before data[0] is read.
int cgiAnswersOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Skips the selector byte; a one-byte input therefore hands the decoder an empty body.
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder maps each possible byte to one of the cases 0 to 14, so 16 picks case 1.
    // Adding a decoder means raising the modulus along with the new case, and that also moves
    // existing inputs: byte 15 picks case 0 now but would pick case 15 under a modulus of 16.
    switch (data[0] % 15) {
    case 0:
        DecodeOne<LoginResponsePackage>(body, DecodeLoginResponsePackage);
        break;
    case 1:
        DecodeOne<RefreshSessionKeyResponsePackage>(body, DecodeRefreshSessionKeyResponsePackage);
        break;
    case 2:
        DecodeOne<QueryActivatedUserResponsePackage>(body, DecodeQueryActivatedUserResponsePackage);
        break;
    // Handled apart from DecodeOne because the message list has its own rules: a refused answer
    // must leave it empty, and an accepted one may not hold null pointers. The loop also runs
    // after a refusal, over an empty list.
    case 3: {
        auto package = std::make_shared<FetchMessagesResponsePackage>();
        if (!DecodeFetchMessagesResponsePackage(body, package)) {
            Require(package->messages.empty(), "a refused fetch answer left messages");
        }
        for (const auto& message : package->messages) {
            Require(message != nullptr, "a fetched message is null");
        }
        break;
    }
    case 4: {
        // The content type selector is read from body[0], so a body is needed. With exactly one
        // byte, substr(1) is still valid and passes an empty file message.
        if (body.empty()) {
            break;
        }
        // Four content types that carry files, and 1, which does not. A selector of 9 gives index
        // 4 and so type 1.
        static constexpr std::uint32_t kTypes[] = {7, 14, 15, 20, 1};
        const std::uint32_t type = kTypes[static_cast<uint8_t>(body[0]) % 5];
        const auto file = DecodeFileMessage(type, body.substr(1));
        // Type 1 must give null whatever the bytes are. For the other types both null and a file
        // are accepted, as the content may not parse.
        Require(type != 1 || file == nullptr, "a file from a content type without files");
        break;
    }
    case 5:
        DecodeOne<QueryBrelUploadConfigResponsePackage>(body,
                                                        DecodeQueryBrelUploadConfigResponsePackage);
        break;
    case 6:
        DecodeOne<FetchBrelDownloadUrlResponsePackage>(body,
                                                       DecodeFetchBrelDownloadUrlResponsePackage);
        break;
    case 7:
        DecodeOne<QueryCdnConfigResponsePackage>(body, DecodeQueryCdnConfigResponsePackage);
        break;
    case 8:
        DecodeOne<UploadAvatarResponsePackage>(body, DecodeUploadAvatarResponsePackage);
        break;
    case 9:
        DecodeOne<GetProxyConfigResponsePackage>(body, DecodeGetProxyConfigResponsePackage);
        break;
    case 10:
        DecodeOne<QuerySyncOrganizationResultResponsePackage>(
            body, DecodeQuerySyncOrganizationResultResponsePackage);
        break;
    case 11:
        DecodeOne<QueryInviteQrCodeUrlResponsePackage>(body,
                                                       DecodeQueryInviteQrCodeUrlResponsePackage);
        break;
    case 12:
        DecodeOne<CheckUpdateResponsePackage>(body, DecodeCheckUpdateResponsePackage);
        break;
    case 13:
        DecodeOne<QueryConflictPluginsResponsePackage>(body,
                                                       DecodeQueryConflictPluginsResponsePackage);
        break;
    case 14:
        DecodeOne<QueryInviteFlagResponsePackage>(body, DecodeQueryInviteFlagResponsePackage);
        break;
    }
    return 0;
}

}  // namespace taliq::fuzz
