/*
 * Keeps the table of upload times as text, one line per user. Save formats the map and replaces
 * the file by way of a temporary one; Load reads it back line by line through ParseLine, which
 * leaves the strict number check to ParseWhole. A malformed line costs just that entry, not the
 * table.
 */
#include "service/organization/avatar/avatar_upload_times.h"

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::logic {

namespace {

// Digits with one optional leading sign, the whole text, in range.
template <typename T>
bool ParseWhole(std::string_view text, T& value) {
    // from_chars accepts a leading '-' but not '+', so the plus is removed here. The second test
    // refuses "+-5", which would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return false;
        }
    }
    if (text.empty()) {
        return false;
    }
    const char* last = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), last, value);
    // Both tests are needed: "12x" converts without error but stops at the x, and a value too
    // large for T is reported in `error`.
    return error == std::errc() && stop == last;
}

}  // namespace

bool AvatarUploadTimeStorage::ParseLine(std::string_view line, std::int32_t& id,
                                        std::int64_t& time) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
        return false;
    }
    std::int32_t parsed_id = 0;
    std::int64_t parsed_time = 0;
    // The split is at the first comma, so "7,1000" gives id 7 and time 1000, while "7,1000,5"
    // fails on "1000,5". The outputs are assigned once both halves parsed.
    if (!ParseWhole(line.substr(0, comma), parsed_id) ||
        !ParseWhole(line.substr(comma + 1), parsed_time)) {
        return false;
    }
    id = parsed_id;
    time = parsed_time;
    return true;
}

AvatarUploadTimes AvatarUploadTimeStorage::Load(const std::filesystem::path& path) {
    AvatarUploadTimes times;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        base::LogRecord() << "[AvatarUploadTimeStorage] Open storage file for loading failed. Path: "
                          << base::QuotedPath(path) << ".";
        return times;
    }
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the '\n' alone; the '\r' that Save writes would make the time fail to
        // parse.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::int32_t id = 0;
        std::int64_t time = 0;
        if (ParseLine(line, id, time)) {
            times[id] = time;
        }
    }
    return times;
}

bool AvatarUploadTimeStorage::Save(const std::filesystem::path& path,
                                   const AvatarUploadTimes& times) {
    std::string content;
    for (const auto& [id, time] : times) {
        content += std::to_string(id);
        content += ',';
        content += std::to_string(time);
        content += "\r\n";
    }
    std::error_code error;
    const std::filesystem::path temp =
        platform::CreateUniqueFile(path.parent_path(), "." + path.filename().string() + ".tmp", error);
    if (temp.empty() || !platform::WritePrivateFile(path, temp, content, error)) {
        // An empty name means no temporary file was made, so there is nothing to remove; after a
        // failed write it must not be left in the folder.
        if (!temp.empty()) {
            base::RemoveFile(temp);
        }
        base::LogRecord() << "[AvatarUploadTimeStorage] Open storage file for saving failed. Path: "
                          << base::QuotedPath(path) << ", Error: " << base::ErrorText(error) << ".";
        return false;
    }
    return true;
}

}  // namespace taliq::logic
