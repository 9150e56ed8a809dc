#pragma once

// Texts of the file-transfer log lines: paths in double quotes with '&' as the
// escape character, error codes as "<category>:<number>", and text that came
// from a server made safe for one log line. Secrets go through MaskSecret
// (service/util/secret_text.h).

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace taliq::logic {

// "\"C:/a &\"b&\"\"" style: '"' and '&' inside are preceded by '&'.
std::string QuotedPath(const std::filesystem::path& path);
// "<category name>:<value>".
std::string ErrorText(const std::error_code& error);
// Control characters and bytes above 0x7E escaped as "\xNN", cut at 512 bytes
// of input.
std::string ServerText(std::string_view text);
// 2 * bytes lower-case hexadecimal digits.
std::string HexText(std::string_view bytes);

}  // namespace taliq::logic
