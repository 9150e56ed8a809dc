#include "service/organization/monitor/database_file_watcher.h"

#include <chrono>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/thread/thread.h"
#include "platform/folder_watch/folder_watch.h"

namespace taliq::logic {

DatabaseFileWatcher::DatabaseFileWatcher(std::filesystem::path path,
                                         std::shared_ptr<base::Thread> thread)
    : path_(std::move(path)), thread_(std::move(thread)) {}

DatabaseFileWatcher::~DatabaseFileWatcher() = default;

std::optional<std::int64_t> DatabaseFileWatcher::ReadLastWriteTime(
    const std::filesystem::path& path) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    const auto system_time = std::chrono::file_clock::to_sys(time);
    return std::chrono::floor<std::chrono::seconds>(system_time).time_since_epoch().count();
}

void DatabaseFileWatcher::Start() {
    last_write_time_.store(ReadLastWriteTime(path_).value_or(-1));
    std::error_code error;
    auto watch = platform::FolderWatch::Open(path_.parent_path(), thread_->GetIoService(), error);
    if (!watch) {
        base::LogRecord() << "[DatabaseFileWatcher] Create watch handle failed. Error: "
                          << static_cast<std::uint32_t>(error.value())
                          << ", Path: " << base::QuotedPath(path_) << ".";
        ReportError();
        return;
    }
    // The replaced watch's pending wait completes as cancelled.
    watch_ = std::move(watch);
    Wait();
}

void DatabaseFileWatcher::Stop() {
    if (watch_) {
        watch_->Close();
        watch_.reset();
    }
}

void DatabaseFileWatcher::Wait() {
    if (!watch_) {
        return;
    }
    auto self = shared_from_this();
    watch_->AsyncWait([self, watch = watch_.get()](const std::error_code& error) {
        // A completion of a watch that was replaced or stopped is its cancel.
        if (error == std::errc::operation_canceled || watch != self->watch_.get()) {
            return;
        }
        self->OnNotified(error);
    });
}

void DatabaseFileWatcher::OnNotified(const std::error_code& error) {
    if (error && error != std::errc::no_such_file_or_directory) {
        base::LogRecord() << "[DatabaseFileWatcher] Watch database file error. "
                          << base::ErrorText(error) << ".";
        Stop();
        ReportError();
        return;
    }
    CheckLastWriteTime();
    notifications_.fetch_add(1);
    if (error) {
        // The folder went away: nothing more can be watched there.
        base::LogRecord() << "[DatabaseFileWatcher] Continue watching database file failed. "
                             "Error: "
                          << static_cast<std::uint32_t>(error.value()) << ".";
        Stop();
        ReportError();
        return;
    }
    Wait();
}

void DatabaseFileWatcher::CheckLastWriteTime() {
    const auto time = ReadLastWriteTime(path_);
    if (!time) {
        return;
    }
    if (*time != last_write_time_.load()) {
        base::LogRecord() << "[DatabaseFileWatcher] Last write time of database file changed.";
        if (change_handler_) {
            change_handler_();
        }
    }
    last_write_time_.store(*time);
}

void DatabaseFileWatcher::ReportError() {
    if (error_handler_) {
        error_handler_();
    }
}

}  // namespace taliq::logic
