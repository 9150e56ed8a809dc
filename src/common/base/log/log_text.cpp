/*
 * Builds pieces of log lines from received text, paths, error codes and raw bytes. The functions
 * don't call one another and keep no state, so they can run in any order and on any thread.
 */
#include "common/base/log/log_text.h"

namespace taliq::base {

namespace {
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";
}  // namespace

std::string ServerTextForLog(std::string_view text) {
    constexpr std::size_t kMaxBytes = 512;
    // Noted before the text is shortened, because its size no longer tells afterwards. Exactly 512
    // bytes is not a cut.
    const bool cut = text.size() > kMaxBytes;
    if (cut) {
        text = text.substr(0, kMaxBytes);
    }
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // As a signed char, bytes from 0x80 up would be negative and be escaped as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kUpperDigits[byte >> 4];
            out += kUpperDigits[byte & 0xF];
        } else if (c == '\\') {
            // Doubled so that a received "\x0A" stays distinct from an escaped line feed.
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

std::string HexText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out += kLowerDigits[c >> 4];
        out += kLowerDigits[c & 0x0F];
    }
    return out;
}

}  // namespace taliq::base
