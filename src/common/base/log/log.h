#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/base/thread/thread.h"

namespace taliq::base {

// The process-wide log manager. Components never call it directly: they write
// through LogRecord.
class LogManager {
public:
    virtual ~LogManager() = default;
    // Starts the log's thread; when the system refuses it, says why.
    virtual std::optional<ThreadRefusal> Init(const std::filesystem::path& folder,
                                              const std::string& name, bool remove_old_files) = 0;
    virtual void Shutdown() = 0;
    // `text` is one line, written byte for byte.
    virtual void Write(const std::string& category, std::string text) = 0;
    // Waits until every line written before the call is in its file, at most
    // `bound`; true when it is. Not from the log's own thread.
    virtual bool Flush(std::chrono::milliseconds bound) = 0;
};

// Limits of the log files. The defaults are the programs'; tests make them small.
struct LogOptions {
    std::uintmax_t rotation_size = 0x1400000;       // 20 MiB
    std::uintmax_t collector_max_size = 0x6400000;  // 100 MiB of closed files per category
    std::chrono::seconds max_file_age{604800};      // 7 days, removed at shut-down
    // Seconds since the epoch, read by the shut-down clean-up.
    std::function<std::time_t()> clock;
};

// Starts a new manager and installs it (releasing any earlier one unshut).
// Any thread may log while these run. When the system refuses the log its
// thread, nothing changes (no log is up) and the refusal comes back.
std::optional<ThreadRefusal> InitializeLogging(const std::filesystem::path& folder,
                                               const std::string& name, bool remove_old_files,
                                               const LogOptions& options = {});
// Writes every line posted so far, removes old files, and uninstalls the manager.
void ShutdownLogging();

// For a process about to end without unwinding (`_exit`): waits until every
// line posted so far is in its file, at most `bound` (a disk that hangs must
// not keep the process from ending). True when it is, or nothing is installed.
bool FlushLogging(std::chrono::milliseconds bound = std::chrono::seconds(5));

LogManager* InstalledLogManager();

// One log statement: stream the text into it; the line is written when the
// statement ends. Without an installed manager the text is dropped unformatted.
//
//   LogRecord() << "Waiting " << name << ".";
//   LogRecord("SystemInfo") << ...;
class LogRecord {
public:
    explicit LogRecord(const char* category = "");
    ~LogRecord();

    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    template <typename T>
    LogRecord& operator<<(const T& value) {
        if (stream_) {
            *stream_ << value;
        }
        return *this;
    }
    LogRecord& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        if (stream_) {
            *stream_ << manipulator;
        }
        return *this;
    }
    LogRecord& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        if (stream_) {
            *stream_ << manipulator;
        }
        return *this;
    }

private:
    std::shared_ptr<LogManager> manager_;
    std::string category_;
    // The calling thread's stream, or own_ for a statement made while another
    // is open on the same thread.
    std::ostringstream* stream_ = nullptr;
    std::unique_ptr<std::ostringstream> own_;
};

}  // namespace taliq::base
