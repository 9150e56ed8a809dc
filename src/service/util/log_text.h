#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>

namespace taliq::logic {

// Text a server sent, made safe for one log line: control characters and
// bytes 0x7F written as "\xNN" (a backslash doubled), cut at 512 bytes of the
// original text with "..." appended when cut.
std::string ServerTextForLog(std::string_view text);

// A path as log lines quote it: in double quotes, '"' and '&' escaped by '&'.
std::string QuotedPath(const std::filesystem::path& path);

// "<category name>:<value>".
std::string ErrorText(const std::error_code& error);

}  // namespace taliq::logic
