#include "common/base/log/log_manager_impl.h"

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>
#include <system_error>
#include <vector>

#include "common/base/thread/task_thread.h"
#include "platform/service_control/service_control.h"
#include "platform/system_info/system_info.h"

namespace taliq::base::internal {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

// Each category's file backend is driven straight from the log thread, its
// only user: Boost.Log's core, records and sink front-end cost more per line
// than the write itself, and a line's text is formatted already.
struct LogManagerImpl::Category {
    boost::shared_ptr<sinks::text_file_backend> backend;
    // The open file's stream, between the backend's open and close handlers;
    // the backend itself says nothing of a failed write.
    std::ostream* file = nullptr;
    // What the backend threw (a file or folder it could not make).
    std::string error;
};

namespace {

// The local date and time of one second, "2017-05-11 09:05:03". Lines come
// many to a second, and localtime_r takes a lock and a walk of the zone's
// rules each time; the zone's offset is part of the key, so a changed zone
// is seen at its next line.
class SecondText {
public:
    const char* For(std::time_t whole) {
        if (whole != second_ || ::timezone != zone_ || ::daylight != daylight_) {
            std::tm local{};
            ::localtime_r(&whole, &local);
            std::snprintf(text_, sizeof(text_), "%04d-%02d-%02d %02d:%02d:%02d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
            second_ = whole;
            zone_ = ::timezone;
            daylight_ = ::daylight;
        }
        return text_;
    }

private:
    std::time_t second_ = -1;
    long zone_ = 0;
    int daylight_ = 0;
    char text_[64] = {};
};

// Writes `value` in decimal, at least `width` digits, zeros before.
char* PutPadded(char* out, unsigned long long value, int width) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = count; pad < width; ++pad) {
        *out++ = '0';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

}  // namespace

std::string FormatLogLine(LogClock::time_point time, ThreadId thread_id, const std::string& text) {
    const auto since_epoch = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    thread_local SecondText second_text;
    const char* date_time = second_text.For(static_cast<std::time_t>(seconds.count()));

    char head[64];
    char* out = head;
    for (const char* in = date_time; *in != '\0'; ++in) {
        *out++ = *in;
    }
    *out++ = '.';
    out = PutPadded(out, static_cast<unsigned long long>(micros), 6);
    *out++ = ' ';
    *out++ = '[';
    out = PutPadded(out, static_cast<unsigned long long>(thread_id), 5);
    *out++ = ']';
    *out++ = ' ';
    *out++ = ' ';
    const auto length = static_cast<std::size_t>(out - head);
    std::string line;
    line.reserve(length + text.size() + 2);
    line.append(head, length);
    line.append(text);
    line.append("\r\n");
    return line;
}

void RemoveOldFiles(const std::filesystem::path& folder, std::time_t now,
                    std::chrono::seconds max_age) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> marked;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || entry_error) {
            continue;
        }
        const auto written = fs::last_write_time(it->path(), entry_error);
        if (entry_error) {
            continue;
        }
        const auto written_system = std::chrono::file_clock::to_sys(written);
        const auto age = now - std::chrono::system_clock::to_time_t(written_system);
        if (age > 0 && age > max_age.count()) {
            marked.push_back(it->path());
        }
    }
    for (const auto& path : marked) {
        std::error_code remove_error;
        fs::remove(path, remove_error);
    }
}

LogManagerImpl::LogManagerImpl(LogOptions options) : options_(std::move(options)) {
    if (!options_.clock) {
        options_.clock = [] { return std::time(nullptr); };
    }
}

LogManagerImpl::~LogManagerImpl() {
    // Only reached unshut at process exit or on a second InitializeLogging.
    std::shared_ptr<TaskThread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (thread) {
        thread->Stop();
        thread->Join();
    }
}

std::optional<ThreadRefusal> LogManagerImpl::Init(const std::filesystem::path& folder,
                                                  const std::string& name, bool remove_old_files) {
    TaskThreadOptions thread_options;
    // Lines need not reach the file within the millisecond: those logged
    // close together go in one wake-up of the log thread and one write.
    thread_options.gather = kGatherLines;
    thread_options.after_batch = [this] { FlushFiles(); };
    auto thread = std::make_shared<TaskThread>("LogThread", std::move(thread_options));
    if (auto refused = thread->TryStart()) {
        return refused;
    }
    thread->Post([this, folder, name, remove_old_files] {
        folder_ = folder;
        remove_old_files_ = remove_old_files;
        name_ = name;
    });
    std::lock_guard lock(thread_mutex_);
    thread_ = std::move(thread);
    return std::nullopt;
}

void LogManagerImpl::Write(const std::string& category, std::string text) {
    const auto now = LogClock::now();
    const ThreadId thread_id = platform::CurrentThreadId();
    std::shared_ptr<TaskThread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread = thread_;
    }
    if (!thread) {
        return;  // shut down: nothing is written any more
    }
    thread->Post([this, category, text = std::move(text), now, thread_id] {
        WriteLine(category, FormatLogLine(now, thread_id, text));
    });
}

bool LogManagerImpl::Flush(std::chrono::milliseconds bound) {
    std::shared_ptr<TaskThread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread = thread_;
    }
    if (!thread) {
        return true;  // shut down: everything was written then
    }
    // Tasks run in posting order: when this one runs, every line posted
    // before it has been pushed to its file.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> flushed = done->get_future();
    thread->PostUrgent([this, done] {
        FlushFiles();
        done->set_value();
    });
    return flushed.wait_for(bound) == std::future_status::ready;
}

void LogManagerImpl::WriteLine(const std::string& category, const std::string& line) {
    if (finished_) {
        return;
    }
    Category& entry = FindCategory(category);
    if (!entry.backend) {
        return;
    }
    errno = 0;
    // The backend reads nothing of the record: its file names take only the
    // time and the counter.
    Guarded(entry, [&] { entry.backend->consume(logging::record_view(), line); });
    CheckWritten(category, entry, errno);
}

void LogManagerImpl::FlushFiles() {
    for (auto& [name, entry] : categories_) {
        if (!entry->backend) {
            continue;
        }
        errno = 0;
        // Named in the capture: clang before 16 cannot capture a structured binding.
        Guarded(*entry, [&backend = entry->backend] { backend->flush(); });
        CheckWritten(name, *entry, errno);
    }
}

template <typename Step>
void LogManagerImpl::Guarded(Category& entry, Step&& step) {
    // A file or folder the backend cannot make must not end the log thread.
    try {
        step();
    } catch (const std::exception& error) {
        entry.error = error.what();
    } catch (...) {
        entry.error = "unknown error";
    }
}

void LogManagerImpl::CheckWritten(const std::string& category, Category& entry, int write_error) {
    if (!entry.error.empty()) {
        ReportWriteFailure(category, std::exchange(entry.error, std::string()));
    } else if (entry.file != nullptr && entry.file->fail()) {
        ReportWriteFailure(category, write_error != 0 ? std::strerror(write_error)
                                                      : std::string("write failed"));
    }
}

void LogManagerImpl::ReportWriteFailure(const std::string& category, const std::string& reason) {
    if (write_failure_reported_) {
        return;
    }
    write_failure_reported_ = true;
    const auto folder = category.empty() ? folder_ : folder_ / category;
    const std::string text =
        "The log cannot be written in " + folder.string() + ": " + reason + ". Going on without it.";
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // Under the program's own name, as the service's other system log entries.
    platform::WriteEventLogEntry(platform::ExecutablePath().filename().string(), text);
}

LogManagerImpl::Category& LogManagerImpl::FindCategory(const std::string& category) {
    auto found = categories_.find(category);
    if (found != categories_.end()) {
        return *found->second;
    }
    auto entry = std::make_unique<Category>();

    const boost::filesystem::path target =
        category.empty() ? boost::filesystem::path(folder_.native())
                         : boost::filesystem::path(folder_.native()) / category;
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = target / "%Y-%m-%d_%H-%M-%S_%N.log",
        keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::rotation_size = options_.rotation_size,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        // Flushed once per batch of lines (FlushFiles), not per line.
        keywords::auto_flush = false);
    // Lines carry their own CR LF.
    backend->set_auto_newline_mode(sinks::disabled_auto_newline);
    Category* raw = entry.get();
    backend->set_open_handler([raw](std::ostream& file) { raw->file = &file; });
    backend->set_close_handler([raw](std::ostream&) { raw->file = nullptr; });
    try {
        if (remove_old_files_) {
            backend->set_file_collector(sinks::file::make_collector(
                keywords::target = target, keywords::max_size = options_.collector_max_size,
                keywords::min_free_space = 0));
        } else {
            backend->set_file_collector(sinks::file::make_collector(keywords::target = target));
        }
        backend->scan_for_files();
    } catch (const std::exception& error) {
        raw->error = error.what();
    }

    entry->backend = std::move(backend);

    auto& stored = *entry;
    categories_.emplace(category, std::move(entry));
    return stored;
}

void LogManagerImpl::Shutdown() {
    std::shared_ptr<TaskThread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (!thread) {
        return;
    }
    // Lines posted before this are written; later ones find no thread.
    thread->Post([this] { Finalize(); });
    thread->Finish();
    thread->Join();
}

void LogManagerImpl::Finalize() {
    for (auto& [name, entry] : categories_) {
        if (entry->backend) {
            Guarded(*entry, [&backend = entry->backend] { backend->flush(); });
        }
    }
    categories_.clear();
    finished_ = true;

    if (remove_old_files_ && !folder_.empty()) {
        const std::time_t now = options_.clock();
        RemoveOldFiles(folder_, now, options_.max_file_age);
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code entry_error;
            if (it->is_directory(entry_error) && !entry_error) {
                RemoveOldFiles(it->path(), now, options_.max_file_age);
            }
        }
    }
}

}  // namespace taliq::base::internal
