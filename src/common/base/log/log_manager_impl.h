#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/log/log.h"
#include "common/base/thread/task_thread.h"

namespace taliq::base::internal {

using LogClock = std::chrono::system_clock;

// "2017-05-11 09:05:03.000042 [01234]  text" plus CR LF, in local time.
std::string FormatLogLine(LogClock::time_point time, ThreadId thread_id, const std::string& text);

// Deletes every regular file in `folder` whose last write is more than
// `max_age` before `now`. Errors are ignored file by file.
void RemoveOldFiles(const std::filesystem::path& folder, std::time_t now,
                    std::chrono::seconds max_age);

class LogManagerImpl : public LogManager {
public:
    explicit LogManagerImpl(LogOptions options = {});
    ~LogManagerImpl() override;

    std::optional<ThreadRefusal> Init(const std::filesystem::path& folder,
                                      const std::string& name, bool remove_old_files) override;
    void Shutdown() override;
    void Write(const std::string& category, std::string text) override;
    bool Flush(std::chrono::milliseconds bound) override;

private:
    struct Category;

    // How long the log thread lets lines gather once woken.
    static constexpr std::chrono::microseconds kGatherLines{4000};

    void WriteLine(const std::string& category, const std::string& line);
    // Pushes what the files' streams hold to the files.
    void FlushFiles();
    // After a push or flush: the first failure is reported.
    void CheckWritten(const std::string& category, Category& entry, int write_error);
    Category& FindCategory(const std::string& category);
    // Runs a step of the category's backend; what it throws is kept for CheckWritten.
    template <typename Step>
    void Guarded(Category& entry, Step&& step);
    void Finalize();
    // The first time a line cannot be written (full disk, no access): one line
    // on standard error and one to the system log. Logging goes on.
    void ReportWriteFailure(const std::string& category, const std::string& reason);

    LogOptions options_;
    // Touched only on the log thread once Init has run.
    std::filesystem::path folder_;
    bool remove_old_files_ = false;
    std::string name_;
    bool finished_ = false;
    bool write_failure_reported_ = false;
    std::map<std::string, std::unique_ptr<Category>> categories_;

    // Any thread reads it to post; Shutdown takes it away.
    std::mutex thread_mutex_;
    std::shared_ptr<TaskThread> thread_;
};

}  // namespace taliq::base::internal
