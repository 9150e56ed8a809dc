#pragma once

#include <string>
#include <string_view>

namespace taliq::logic {

// A secret as log lines show it: its first 4 characters and its length,
// "abcd***(32)". Secrets shorter than 8 characters show none of their text,
// "***(5)"; the empty text is "***(0)".
std::string MaskSecret(std::string_view secret);

}  // namespace taliq::logic
