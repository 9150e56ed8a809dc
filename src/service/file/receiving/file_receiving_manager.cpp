/*
 * Receive wraps a file and its callback in an item and posts it to the manager's thread, where it
 * waits until StartNextDownload gives it a folder and a downloader. The downloader's completion is
 * posted back to that thread, and OnDownloadFinished settles the folder, runs the callback, frees
 * the slot and tries the next waiting item. Initialize has to run before the first Receive, since
 * it sets the thread, the temp folder and the sessions that the later steps use.
 */
#include "service/file/receiving/file_receiving_manager.h"

#include <boost/filesystem/path.hpp>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/protocol/model/taliq_file.h"
#include "platform/temp_file/temp_file.h"
#include "service/file/cdn/cdn_transfer.h"
#include "service/file/receiving/download_target.h"

namespace taliq::logic {

// One request. Its pointer is the key of the in-flight map, so two requests for the same file stay
// separate entries. The target is empty until the download is about to start.
struct FileReceivingManager::ReceiveItem {
    std::shared_ptr<model::TaliqFile> file;
    ResultCallback callback;
    std::filesystem::path target;
};

FileReceivingManager::FileReceivingManager(FileReceivingManagerOptions options)
    : options_(std::move(options)) {}

FileReceivingManager::~FileReceivingManager() = default;

bool FileReceivingManager::Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                                      const std::shared_ptr<network::Session>& session,
                                      const std::shared_ptr<CdnManagerInterface>& cdn_manager) {
    cgi_session_ = cgi_session;
    session_ = session;
    cdn_manager_ = cdn_manager;
    thread_ =
        options_.thread ? options_.thread : base::ThreadManager::Instance()->receive_file_thread;
    if (options_.temp_dir.empty()) {
        options_.temp_dir = base::GetTempDir();
    }
    return true;
}

std::filesystem::path FileReceivingManager::download_dir() const {
    return options_.temp_dir / "DownloadFiles";
}

void FileReceivingManager::Receive(const std::shared_ptr<model::TaliqFile>& file,
                                   ResultCallback callback) {
    auto item = std::make_shared<ReceiveItem>();
    // A null file becomes a default one, so the later steps read its type, name and id without a
    // check.
    item->file = file ? file : std::make_shared<model::TaliqFile>();
    item->callback = std::move(callback);
    std::error_code ignored;
    platform::CreatePrivateFolders(download_dir(), ignored);
    thread_->Post([self = shared_from_this(), item] { self->Enqueue(item); });
}

void FileReceivingManager::Enqueue(const std::shared_ptr<ReceiveItem>& item) {
    waiting_.push_back(item);
    UpdateCounts();
    StartNextDownload();
}

// The containers belong to one thread; these atomic copies are what in_flight() and waiting() read
// from others. It has to run after each change to either container, or the counts go stale.
void FileReceivingManager::UpdateCounts() {
    in_flight_count_.store(in_flight_.size());
    waiting_count_.store(waiting_.size());
}

std::shared_ptr<FileDownloader> FileReceivingManager::CreateDownloader(const ReceiveItem& item) {
    const model::TaliqFile& file = *item.file;
    switch (file.type) {
        case model::TaliqFile::kCdnImage:
        case model::TaliqFile::kCdnFile:
            return std::make_shared<CdnDownloader>(cdn_manager_, file.id, file.aesKey, file.size,
                                                   file.type == model::TaliqFile::kCdnImage,
                                                   file.isHd);
        case model::TaliqFile::kBrelFile:
            return std::make_shared<BrelDownloader>(cgi_session_, session_, file.id, file.size,
                                                    options_.brel);
        default:
            return std::make_shared<UrlDownloader>(session_, file.id, options_.url);
    }
}

// With a limit of 100, a download is still started when 100 are in flight, which gives the 101
// that concurrent_limit() reports.
void FileReceivingManager::StartNextDownload() {
    // Several items may fail before they start (no target folder): those end at
    // once and the next one is tried, so each call still starts one download.
    while (!waiting_.empty() && in_flight_.size() <= options_.in_flight_limit) {
        std::shared_ptr<ReceiveItem> item = waiting_.front();
        waiting_.pop_front();
        UpdateCounts();
        std::error_code error;
        item->target = MakeDownloadTarget(download_dir(), item->file->name, error);
        if (error) {
            base::LogRecord() << "[FileReceivingManager] Create download folder failed. Path: "
                              << base::QuotedPath(download_dir())
                              << ", Error: " << base::ErrorText(error) << ".";
            if (item->callback) {
                item->callback(MakeUncalledErrorResult(kResultFileNotFound));
            }
            continue;
        }
        std::shared_ptr<FileDownloader> downloader = CreateDownloader(*item);
        downloader->SetPath(item->target);
        // The callback gets only a weak pointer, so a pending download does not keep the manager
        // alive. The thread is captured separately, so a completion can be posted without the
        // manager; if that is gone when the task runs, the result is dropped.
        std::weak_ptr<FileReceivingManager> weak = shared_from_this();
        auto thread = thread_;
        downloader->SetCallback([weak, thread, item](const std::shared_ptr<Result>& result) {
            thread->Post([weak, item, result] {
                if (auto self = weak.lock()) {
                    self->OnDownloadFinished(item, result);
                }
            });
        });
        // The map entry owns the downloader while it works; the local pointer ends with this call.
        in_flight_.emplace(item, downloader);
        UpdateCounts();
        downloader->Download();
        return;
    }
}

void FileReceivingManager::OnDownloadFinished(const std::shared_ptr<ReceiveItem>& item,
                                              const std::shared_ptr<Result>& result) {
    if (result && result->Succeeded()) {
        result->SetValue(kResultFilePath, boost::filesystem::path(item->target.string()));
    } else {
        // Nothing of a failed download is delivered: its folder goes.
        std::error_code ignored;
        // The parent is the folder made for this item alone, so no other download's file is
        // removed with it.
        std::filesystem::remove_all(item->target.parent_path(), ignored);
    }
    if (item->callback) {
        item->callback(result);
    }
    // The callback has already run, so the download still counted as in flight during it. The
    // erase has to come before StartNextDownload, which would otherwise see the slot as taken.
    in_flight_.erase(item);
    UpdateCounts();
    StartNextDownload();
}

}  // namespace taliq::logic
