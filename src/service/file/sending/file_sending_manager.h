#pragma once

// Uploads the attachments of messages written in KELTO before the message
// bridge sends them: copies the file out of the KELTO file store into
// temp/UploadFiles and uploads it through the CDN (images) or Brel (any other
// file). The callback gets "FileId" and "FileKey" (CDN) or "FileId" and
// "FileSize" (Brel), and "FileType" 1 or 3.
//
// Send may be called from any thread; everything else runs on the send-file
// thread, where every completion is posted before it is handled (CDN
// completions come from the library's threads), so the in-flight map needs no
// lock and the callback always runs on that thread.
//
// Files: temp/UploadFiles/<id> is the store copy, kept after a failed upload
// so a later attempt reuses it (when it still matches the store), removed
// after a success. Each upload reads its own link or copy of it in a folder of
// its own, temp/UploadFiles/<random>/<id>, beside its thumbnail; that folder
// goes when the upload ends, so one item never removes another's files.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>

#include "service/file/brel/brel_uploader.h"
#include "service/file/cdn/thumbnail.h"
#include "service/managers/bridge_managers.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

class FileUploader;

struct FileSendingManagerOptions {
    // Empty: the program's temp folder and the KELTO install folder.
    std::filesystem::path temp_dir;
    std::filesystem::path install_dir;
    // Null: the thread manager's send-file thread.
    std::shared_ptr<base::Thread> thread;
    BrelUploaderOptions brel;
    ThumbnailOptions thumbnail;
};

class FileSendingManager : public FileSendingManagerInterface,
                           public std::enable_shared_from_this<FileSendingManager> {
public:
    explicit FileSendingManager(FileSendingManagerOptions options = {});
    ~FileSendingManager() override;

    FileSendingManager(const FileSendingManager&) = delete;
    FileSendingManager& operator=(const FileSendingManager&) = delete;

    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<network::Session>& session,
                    const std::shared_ptr<CdnManagerInterface>& cdn_manager) override;
    void Start() override;
    void Stop() override;
    void Send(const std::shared_ptr<model::KeltoFile>& file, ResultCallback callback) override;

    bool IsRunning() const { return running_.load(); }
    // Uploads started and not yet finished (any thread).
    std::size_t in_flight() const { return in_flight_count_.load(); }
    std::filesystem::path upload_dir() const;

private:
    struct SendItem;

    void FetchFile(const std::shared_ptr<SendItem>& item);
    // The item's own folder with its link (or copy) of the store copy, held.
    bool PrepareUploadFile(SendItem& item);
    void StartUpload(const std::shared_ptr<SendItem>& item);
    void OnUploadFinished(const std::shared_ptr<SendItem>& item,
                          const std::shared_ptr<Result>& result);

    FileSendingManagerOptions options_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<network::Session> session_;
    std::shared_ptr<CdnManagerInterface> cdn_manager_;
    std::shared_ptr<base::Thread> thread_;
    std::atomic<bool> running_{false};
    // Send-file thread only.
    std::map<std::shared_ptr<SendItem>, std::shared_ptr<FileUploader>> in_flight_;
    std::atomic<std::size_t> in_flight_count_{0};
};

}  // namespace taliq::logic
