/*
 * Turns server text, paths and error codes into strings for log lines, each function working from
 * its argument alone.
 */
#include "service/util/log_text.h"

namespace taliq::logic {

std::string ServerTextForLog(std::string_view text) {
    constexpr std::size_t kMaxBytes = 512;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The cut comes before escaping, so 512 control bytes still grow to 2048 characters.
    const bool cut = text.size() > kMaxBytes;
    if (cut) {
        text = text.substr(0, kMaxBytes);
    }
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A signed char of 0x80 or more would be negative, and so pass the test for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    if (cut) {
        out += "...";
    }
    return out;
}

std::string QuotedPath(const std::filesystem::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '&') {
            out += '&';
        }
        out += c;
    }
    return out + "\"";
}

std::string ErrorText(const std::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

}  // namespace taliq::logic
