#pragma once

// Downloads the attachments of messages written in Taliq before the message
// bridge delivers them: queues them first in, first out, runs a bounded number
// at once, and picks the downloader by the file's type (CDN image or file,
// Brel file, or a plain address). The callback gets "FilePath" on success.
//
// Receive may be called from any thread; everything else runs on the
// receive-file thread, where every completion is posted before it is handled
// (CDN completions come from the library's threads). So the queue and the
// in-flight map need no lock, the next download never starts on a library
// thread, and the callback always runs on the receive-file thread.
//
// Each download writes temp/DownloadFiles/<new folder>/<safe name>; the folder
// of a failed download is removed, a delivered one is the caller's.

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>

#include "service/file/brel/brel_downloader.h"
#include "service/file/url/url_downloader.h"
#include "service/managers/bridge_managers.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

class FileDownloader;

struct FileReceivingManagerOptions {
    // Empty: the program's temp folder.
    std::filesystem::path temp_dir;
    // Null: the thread manager's receive-file thread.
    std::shared_ptr<base::Thread> thread;
    // A download starts while no more than this many run, so one more than
    // this may run at once.
    std::size_t in_flight_limit = 100;
    BrelDownloaderOptions brel;
    UrlDownloaderOptions url;
};

class FileReceivingManager : public FileReceivingManagerInterface,
                             public std::enable_shared_from_this<FileReceivingManager> {
public:
    explicit FileReceivingManager(FileReceivingManagerOptions options = {});
    ~FileReceivingManager() override;

    FileReceivingManager(const FileReceivingManager&) = delete;
    FileReceivingManager& operator=(const FileReceivingManager&) = delete;

    bool Initialize(const std::shared_ptr<network::CgiSession>& cgi_session,
                    const std::shared_ptr<network::Session>& session,
                    const std::shared_ptr<CdnManagerInterface>& cdn_manager) override;
    void Receive(const std::shared_ptr<model::TaliqFile>& file, ResultCallback callback) override;
    std::size_t concurrent_limit() const override { return options_.in_flight_limit + 1; }

    std::filesystem::path download_dir() const;
    // Any thread.
    std::size_t in_flight() const { return in_flight_count_.load(); }
    std::size_t waiting() const { return waiting_count_.load(); }

private:
    struct ReceiveItem;

    void Enqueue(const std::shared_ptr<ReceiveItem>& item);
    void StartNextDownload();
    std::shared_ptr<FileDownloader> CreateDownloader(const ReceiveItem& item);
    void OnDownloadFinished(const std::shared_ptr<ReceiveItem>& item,
                            const std::shared_ptr<Result>& result);
    void UpdateCounts();

    FileReceivingManagerOptions options_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<network::Session> session_;
    std::shared_ptr<CdnManagerInterface> cdn_manager_;
    std::shared_ptr<base::Thread> thread_;
    // Receive-file thread only.
    std::deque<std::shared_ptr<ReceiveItem>> waiting_;
    std::map<std::shared_ptr<ReceiveItem>, std::shared_ptr<FileDownloader>> in_flight_;
    std::atomic<std::size_t> in_flight_count_{0};
    std::atomic<std::size_t> waiting_count_{0};
};

}  // namespace taliq::logic
