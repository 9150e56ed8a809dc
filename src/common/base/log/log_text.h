#pragma once

// Pieces of log lines that need care: text a server sent, paths, error codes
// and digests. Secrets have their own masking (service/util/secret_text.h).

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace taliq::base {

// Text a server sent, made safe for one log line: control characters and
// bytes 0x7F written as "\xNN" (a backslash doubled), cut at 512 bytes of the
// original text with "..." appended when cut.
std::string ServerTextForLog(std::string_view text);

// A path as log lines quote it: in double quotes, '"' and '&' escaped by '&'.
std::string QuotedPath(const std::filesystem::path& path);

// "<category name>:<value>".
std::string ErrorText(const std::error_code& error);

// Two lower-case hexadecimal digits a byte.
std::string HexText(std::string_view bytes);

}  // namespace taliq::base
