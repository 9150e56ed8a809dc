/*
 * Each function builds a new string from its input and keeps no state; the server-text escape and
 * the hex dump draw on one digit table.
 */
#include "service/file/transfer/log_text.h"

namespace taliq::logic {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
constexpr std::size_t kServerTextLimit = 512;
}  // namespace

std::string QuotedPath(const std::filesystem::path& path) {
    std::string text = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '&') {
            text += '&';
        }
        text += c;
    }
    return text + "\"";
}

std::string ErrorText(const std::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

std::string ServerText(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, kServerTextLimit)) {
        // The backslash is escaped too, so every \x in the output stands for one escaped byte: a
        // newline comes out as \x0a, a backslash as \x5c.
        if (c < 0x20 || c > 0x7E || c == '\\') {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string HexText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

}  // namespace taliq::logic
