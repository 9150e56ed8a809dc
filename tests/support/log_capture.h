#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/log/log.h"
#include "support/temp_dir.h"

namespace taliq::test {

// A log line without its time and thread id.
inline std::string LogLineText(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const auto start = line.find("]  ");
    return start == std::string::npos ? line : line.substr(start + 3);
}

// The wall-clock time at the head of a log line ("2017-05-11 09:05:03.123456",
// local time); none for a line without one.
inline std::optional<std::chrono::system_clock::time_point> LogLineTime(const std::string& line) {
    std::tm local{};
    long micros = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6ld", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &micros) != 7) {
        return std::nullopt;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const std::time_t whole = std::mktime(&local);
    if (whole == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(whole) + std::chrono::microseconds(micros);
}

// Every line (without time and thread id) of every log file below `folder`,
// files taken in name order.
inline std::vector<std::string> ReadLogTexts(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".log") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            texts.push_back(LogLineText(std::move(line)));
        }
    }
    return texts;
}

inline bool Contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline bool HasLineStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::string_view(line).substr(0, prefix.size()) == prefix;
    });
}

inline bool AnyLineContains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// Real logging into a temporary folder for the life of the object; Texts()
// shuts logging down first, so every posted line is on disk.
class LogCapture {
public:
    LogCapture() { base::InitializeLogging(dir_.path(), "", false); }
    ~LogCapture() { base::ShutdownLogging(); }
    std::vector<std::string> Texts() {
        base::ShutdownLogging();
        return ReadLogTexts(dir_.path());
    }
    // What is logged so far; logging goes on.
    std::vector<std::string> TextsSoFar() {
        base::FlushLogging();
        return ReadLogTexts(dir_.path());
    }

private:
    TempDir dir_{"ktq-log"};
};

}  // namespace taliq::test
