/*
 * Uploads crash dumps one at a time in an endless chain on the logic thread. Start posts the first
 * pass; a pass picks a dump, hands it to a fresh DumpUploader, and the uploader's callback deletes
 * the dump or queues it as failed, then arms the timer for the next pass. A pass without a dump
 * arms the timer directly. Initialize must run before Start, and the manager must be owned by a
 * shared_ptr. The list of failures lives in memory only, so a restart treats the remaining dumps
 * as new.
 */
#include "service/crash/crash_report_manager.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/log/log.h"
#include "common/base/system/folders.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/base/zip/zip_helpers.h"
#include "common/network/session.h"
#include "service/config/config_manager.h"
#include "common/base/log/log_text.h"

namespace taliq::logic {

// Not owning the loop: a wait pending when the thread stops is dropped with
// the loop, and what its handler held goes with it.
struct CrashReportManager::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

DumpUploader::DumpUploader(std::shared_ptr<network::Session> session)
    : LogCollectionUploader(std::move(session), "[DumpUploder] ", "&channelid=10007") {}

// The owner sets sourcePath, the ids and the callback first, as UploadNextDump does. Each early
// return goes through Finish, since the owner schedules its next pass only when it hears of a
// result.
void DumpUploader::Upload() {
    base::LogRecord() << "[DumpUploader] " << this << " Begin uploading dump.";
    std::error_code error;
    // The error_code form does not throw; a path that cannot be examined is treated like a missing
    // file.
    if (!std::filesystem::exists(sourcePath, error) || error) {
        base::LogRecord() << "[DumpUploader] " << this
                          << " Dump file not found. Path: " << base::QuotedPath(sourcePath) << ".";
        Finish(MakeErrorResult(kResultFileNotFound));
        return;
    }
    // The suffix is appended to the name, so "a.dmp" becomes "a.dmp.zip". Its extension is then
    // ".zip", which keeps GetNextDumpFile from taking the archive for a dump.
    archivePath = sourcePath;
    archivePath += ".zip";
    if (!base::CompressFile(sourcePath, archivePath)) {
        // A partly written archive must not stay beside the dumps.
        std::filesystem::remove(archivePath, error);
        base::LogRecord() << "[DumpUploader] " << this << " Zip dump file failed.";
        Finish(MakeErrorResult(kResultProcessFailed));
        return;
    }
    Post();
}

CrashReportManager::CrashReportManager(
    std::shared_ptr<base::InterprocessMessageSource> message_source, CrashReportOptions options)
    : message_source_(std::move(message_source)), options_(std::move(options)) {}

CrashReportManager::~CrashReportManager() = default;

void CrashReportManager::Initialize(const std::shared_ptr<ConfigManager>& config_manager) {
    config_manager_ = config_manager;
    auto threads = base::ThreadManager::Instance();
    logic_thread_ = threads->logic_thread;
    session_ = std::make_shared<network::Session>(threads->network_thread, message_source_);
    // Without a loop there is no timer, and ScheduleNextUpload then ends the chain after one pass.
    if (auto io_service = logic_thread_->GetIoService()) {
        timer_ = std::make_unique<Timer>(*io_service);
    }
}

void CrashReportManager::Start() {
    // The posted task holds the manager, so it is still alive when the first pass runs.
    auto self = shared_from_this();
    logic_thread_->Post([self] { self->UploadNextDump(); });
}

// Also prunes failed_dumps_, so it belongs on the logic thread like the rest of the pass. With a,
// b and c in the folder and b failed before, it gives a or c, whichever the folder lists first.
std::filesystem::path CrashReportManager::GetNextDumpFile() {
    const auto folder = options_.dump_dir.empty() ? base::GetDumpDir() : options_.dump_dir;
    std::vector<std::filesystem::path> dumps;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto& path = it->path();
        std::error_code status_error;
        // Only a regular file (not through a link) is a dump.
        if (path.extension() == ".dmp" && it->is_regular_file(status_error) &&
            !it->is_symlink(status_error)) {
            dumps.push_back(path);
        }
    }
    // Must come before the pruning: a listing cut short would make failed dumps look deleted, and
    // their place in the queue would be lost.
    if (error) {
        base::LogRecord() << "[CrashReportManager] Get next dump file failed. Error: "
                          << base::ErrorText(error) << ".";
        return {};
    }
    // Failed dumps that are gone are forgotten.
    std::erase_if(failed_dumps_, [&](const std::filesystem::path& failed) {
        return std::find(dumps.begin(), dumps.end(), failed) == dumps.end();
    });
    for (const auto& dump : dumps) {
        if (std::find(failed_dumps_.begin(), failed_dumps_.end(), dump) == failed_dumps_.end()) {
            return dump;
        }
    }
    // Every dump has failed before, so the one that failed longest ago gets the next try.
    return failed_dumps_.empty() ? std::filesystem::path() : failed_dumps_.front();
}

void CrashReportManager::UploadNextDump() {
    current_dump_path_ = GetNextDumpFile();
    if (current_dump_path_.empty()) {
        base::LogRecord() << "[CrashReportManager] No dump file. Schedule next uploading.";
        ScheduleNextUpload();
        return;
    }
    base::LogRecord() << "[CrashReportManager] Found dump file, start uploading.";
    uploader_ = std::make_shared<DumpUploader>(session_);
    // Both ids are read anew for each dump, so a login or a client key that arrived since the last
    // pass is used.
    uploader_->vid = config_manager_->GetVid();
    uploader_->deviceId = config_manager_->GetClientKey();
    uploader_->sourcePath = current_dump_path_;
    auto self = shared_from_this();
    uploader_->callback = [self](const std::shared_ptr<Result>& result) {
        self->OnUploadFinished(result);
    };
    uploader_->Upload();
}

void CrashReportManager::OnUploadFinished(const std::shared_ptr<Result>& result) {
    base::LogRecord() << "[CrashReportManager] Upload dump file finished. Schedule next uploading.";
    // Removed first and added again on failure, so a path is listed once and moves to the back:
    // when a of {a, b} fails again the list becomes {b, a}, and b is tried next.
    std::erase(failed_dumps_, current_dump_path_);
    if (result->Succeeded()) {
        std::error_code error;
        std::filesystem::remove(current_dump_path_, error);
    } else {
        failed_dumps_.push_back(current_dump_path_);
    }
    ScheduleNextUpload();
}

void CrashReportManager::ScheduleNextUpload() {
    // Counted before the timer check, so a pass is counted even when no further one can follow.
    passes_.fetch_add(1);
    if (!timer_) {
        return;
    }
    // The period runs from the end of a pass, so a slow upload delays the next pass instead of
    // overlapping it.
    timer_->timer.expires_after(options_.period);
    // A weak hold: a wait dropped with its stopped thread must not keep the
    // manager (and through it the thread) alive. The owner holds it meanwhile.
    std::weak_ptr<CrashReportManager> weak = shared_from_this();
    timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->OnTimer(error);
        }
    });
}

void CrashReportManager::OnTimer(const boost::system::error_code& error) {
    // A cancelled wait must not start a pass. Setting a new expiry cancels a pending wait too, and
    // running both would give two chains of passes.
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    UploadNextDump();
}

}  // namespace taliq::logic
