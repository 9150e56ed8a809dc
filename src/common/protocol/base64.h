#pragma once

#include <string>

namespace taliq::base {

// Base64 text of `bytes` for log lines: the standard alphabet, no '=' padding
// and no line breaks, so n bytes give exactly ceil(8n / 6) characters.
std::string Base64Encode(const std::string& bytes);

}  // namespace taliq::base
