/*
 * Takes a KELTO file through fetching, preparation and upload on the sending thread. FetchFile
 * brings the stored file into the upload folder and gives the item a link or copy of it in a
 * folder of its own, StartUpload hands that to an uploader, and OnUploadFinished cleans up and
 * runs the callback. The fetched copy stays after a failed upload, so that another attempt at the
 * same id can reuse it, and is removed after a successful one. Initialize has to run before Send,
 * which needs the thread and the temp folder.
 */
#include "service/file/sending/file_sending_manager.h"

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/protocol/model/taliq_file.h"
#include "service/file/cdn/cdn_transfer.h"
#include "service/file/sending/direct_file_fetcher.h"
#include "service/file/transfer/file_hold.h"
#include "service/file/transfer/unique_name.h"
#include "service/message/model/kelto_message.h"

namespace taliq::logic {

// One attempt at sending. Its pointer is the key of the in-flight map, so two sends of the same
// file id are separate entries with separate folders, though they share the fetched copy.
struct FileSendingManager::SendItem {
    std::shared_ptr<model::KeltoFile> file;
    ResultCallback callback;
    // The store copy, shared by every attempt of the same file id.
    std::filesystem::path copy_path;
    // This item's own folder and the file it uploads.
    std::filesystem::path item_dir;
    std::filesystem::path upload_path;
    bool use_cdn = false;
    // Keeps the temporary-file cleaner off the copy while it is uploaded (the
    // copy may carry the store file's old modification time).
    FileHold hold;
};

FileSendingManager::FileSendingManager(FileSendingManagerOptions options)
    : options_(std::move(options)) {}

FileSendingManager::~FileSendingManager() = default;

bool FileSendingManager::Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                                    const std::shared_ptr<network::Session>& session,
                                    const std::shared_ptr<CdnManagerInterface>& cdn_manager) {
    cgi_session_ = cgi_session;
    session_ = session;
    cdn_manager_ = cdn_manager;
    thread_ = options_.thread ? options_.thread : base::ThreadManager::Instance()->send_file_thread;
    if (options_.temp_dir.empty()) {
        options_.temp_dir = base::GetTempDir();
    }
    return true;
}

void FileSendingManager::Start() {
    running_.store(true);
}

void FileSendingManager::Stop() {
    running_.store(false);
}

std::filesystem::path FileSendingManager::upload_dir() const {
    return options_.temp_dir / "UploadFiles";
}

void FileSendingManager::Send(const std::shared_ptr<model::KeltoFile>& file,
                              ResultCallback callback) {
    auto item = std::make_shared<SendItem>();
    // A null file becomes a default one, so the later steps can read its kind and id without a
    // check.
    item->file = file ? file : std::make_shared<model::KeltoFile>();
    item->callback = std::move(callback);
    // Images go through the CDN uploader, everything else through the Brel one.
    item->use_cdn = item->file->kind == model::KeltoFile::kImage;
    // Only an id the fetcher accepts ever becomes part of a path.
    if (DirectFileFetcher::IsValidFileId(item->file->fileId)) {
        item->copy_path = upload_dir() / base::WideToUtf8(item->file->fileId);
    }
    thread_->Post([self = shared_from_this(), item] { self->FetchFile(item); });
}

void FileSendingManager::FetchFile(const std::shared_ptr<SendItem>& item) {
    std::filesystem::path install_dir =
        options_.install_dir.empty() ? base::GetInstallDir() : options_.install_dir;
    DirectFileFetcher fetcher(install_dir);
    // An id the fetcher refuses has no copy path; it still logs the refusal.
    bool fetched = fetcher.Fetch(*item->file, item->copy_path) && !item->copy_path.empty() &&
                   PrepareUploadFile(*item);
    if (!fetched) {
        // This also covers a preparation that failed after taking the hold, since
        // PrepareUploadFile leaves the release to its caller. A copy already fetched stays on
        // disk.
        item->hold.Release();
        base::LogRecord() << "[FileSendingManager] Fetch file failed.";
        if (item->callback) {
            item->callback(MakeErrorResult(kResultFileNotFound));
        }
        return;
    }
    StartUpload(item);
}

// The hold is taken before anything else, so that the cleaner keeps off the copy while the link is
// made. On failure the item's own folder is removed again.
bool FileSendingManager::PrepareUploadFile(SendItem& item) {
    std::error_code error;
    if (!item.hold.Hold(item.copy_path, error)) {
        base::LogRecord() << "[FileSendingManager] Hold temp file failed. Path: "
                          << base::QuotedPath(item.copy_path)
                          << ", Error: " << base::ErrorText(error) << ".";
        return false;
    }
    item.item_dir = CreateUniqueFolder(upload_dir(), error);
    if (!error) {
        // The file keeps the name of the copy, which is the file id; the folder around it is what
        // makes the path unique to this item.
        item.upload_path = item.item_dir / item.copy_path.filename();
        // A link costs nothing; a file system without them gets a copy.
        std::filesystem::create_hard_link(item.copy_path, item.upload_path, error);
        if (error) {
            // A successful copy clears the error left by the failed link, so the fallback counts
            // as success. Only a copy needs its permissions set, as a link shares the mode of the
            // fetched file.
            std::filesystem::copy_file(item.copy_path, item.upload_path, error);
            if (!error) {
                std::filesystem::permissions(item.upload_path,
                                             std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write,
                                             std::filesystem::perm_options::replace, error);
            }
        }
    }
    if (error) {
        base::LogRecord() << "[FileSendingManager] Prepare upload file failed. Path: "
                          << base::QuotedPath(item.upload_path)
                          << ", Error: " << base::ErrorText(error) << ".";
        std::error_code ignored;
        if (!item.item_dir.empty()) {
            std::filesystem::remove_all(item.item_dir, ignored);
        }
        return false;
    }
    return true;
}

void FileSendingManager::StartUpload(const std::shared_ptr<SendItem>& item) {
    std::shared_ptr<FileUploader> uploader;
    if (item->use_cdn) {
        uploader = std::make_shared<CdnUploader>(cdn_manager_, options_.thumbnail);
    } else {
        uploader = std::make_shared<BrelUploader>(cgi_session_, session_, options_.brel);
    }
    // The map keeps the uploader alive after this function returns, until OnUploadFinished erases
    // the item. No limit applies here: each prepared item starts its upload at once.
    in_flight_.emplace(item, uploader);
    in_flight_count_.store(in_flight_.size());
    uploader->SetPath(item->upload_path);
    uploader->SetIsImage(item->file->kind == model::KeltoFile::kImage);
    // Completions may come from a library thread: handled on this thread only.
    std::weak_ptr<FileSendingManager> weak = shared_from_this();
    // The thread is captured on its own, so a completion can be posted without the manager. If the
    // manager is gone when the task runs, the result is dropped and the item's callback is not
    // called.
    auto thread = thread_;
    uploader->SetCallback([weak, thread, item](const std::shared_ptr<Result>& result) {
        thread->Post([weak, item, result] {
            if (auto self = weak.lock()) {
                self->OnUploadFinished(item, result);
            }
        });
    });
    // This comes last, so the path, the image flag and the callback are in place before any work
    // starts.
    uploader->Upload();
}

void FileSendingManager::OnUploadFinished(const std::shared_ptr<SendItem>& item,
                                          const std::shared_ptr<Result>& result) {
    std::error_code error;
    // The item's folder goes after success and failure alike. Where the upload file is a hard
    // link, this removes just one name, and the data stays under copy_path.
    std::filesystem::remove_all(item->item_dir, error);
    item->hold.Release();
    if (result && result->Succeeded()) {
        // The same test on the kind chose the uploader, so the type written here matches the route
        // the file took. A change to one has to be made to the other.
        result->SetValue(kResultFileType, item->file->kind == model::KeltoFile::kImage
                                              ? model::TaliqFile::kCdnImage
                                              : model::TaliqFile::kBrelFile);
        // Another item with the same id may still be uploading, but it reads its own link or copy.
        // Fetching and preparing run within one task on this thread, so no item is between the two
        // when the shared copy goes.
        std::filesystem::remove(item->copy_path, error);
        if (error) {
            // A copy that cannot be removed is only logged; the result stays a success.
            base::LogRecord() << "[FileSendingManager] Remove temp file failed. Path: "
                              << base::QuotedPath(item->copy_path)
                              << ", Error: " << base::ErrorText(error) << ".";
        }
    }
    // The entry goes before the callback runs, so the count no longer includes this item by then.
    // The posted task still holds the item, which keeps the callback valid.
    in_flight_.erase(item);
    in_flight_count_.store(in_flight_.size());
    if (item->callback) {
        item->callback(result);
    }
}

}  // namespace taliq::logic
