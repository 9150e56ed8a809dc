/*
 * Builds the log form of a secret with at least half of it hidden: 8 characters show 4, 7 show
 * none.
 */
#include "service/util/secret_text.h"

namespace taliq::logic {

std::string MaskSecret(std::string_view secret) {
    constexpr std::size_t kShown = 4;
    constexpr std::size_t kMinLengthToShow = 8;
    std::string text;
    if (secret.size() >= kMinLengthToShow) {
        text.assign(secret.substr(0, kShown));
    }
    return text + "***(" + std::to_string(secret.size()) + ")";
}

}  // namespace taliq::logic
