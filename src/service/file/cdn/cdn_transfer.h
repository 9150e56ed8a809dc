#pragma once

// One file through the CDN transfer library each: CdnUploader (images of the
// file sending manager, with a JPEG thumbnail) and CdnDownloader (CDN images
// and files of the file receiving manager). Both wait for the CDN rules
// through the CDN manager; the transfer starts on the thread that asked for
// it, at once when the rules are loaded, else when they arrive.
//
// The library calls the completion interface once per accepted task, on one
// of its own threads; the completion callback runs there (the managers post it
// on to their own thread). Each object holds itself from the start of its task
// until that call has returned: the library keeps only a plain pointer.

#include <cstdint>
#include <memory>
#include <string>

#include "cdn/core/cdn_records.h"
#include "service/file/cdn/thumbnail.h"
#include "service/file/transfer/file_transfer.h"

namespace taliq::logic {

class CdnManagerInterface;

// A Result made by MakeResult whose fourth code is the library's error code.
std::shared_ptr<Result> MakeCdnErrorResult(std::int32_t code);

class CdnUploader : public FileUploader,
                    public pbc::cdn::CdnCallback,
                    public std::enable_shared_from_this<CdnUploader> {
public:
    explicit CdnUploader(std::shared_ptr<CdnManagerInterface> cdn_manager,
                         ThumbnailOptions thumbnail_options = {});
    ~CdnUploader() override;

    void Upload() override;
    void onUploadCompleted(const std::string& file_key,
                           const pbc::cdn::CdnUploadResult& result) override;

    // The thumbnail's name: the upload path's own name with "_thumb", beside it.
    static std::filesystem::path ThumbnailPathFor(const std::filesystem::path& upload_path);

    // The request the upload starts (tests read it back).
    const pbc::cdn::C2CUploadRequest& request() const { return request_; }

private:
    void StartUpload();
    // The thumbnail's path, or the upload path itself when none could be made.
    std::string MakeThumbnail();
    void RemoveThumbnail();

    std::shared_ptr<CdnManagerInterface> cdn_manager_;
    const ThumbnailOptions thumbnail_options_;
    std::filesystem::path thumbnail_path_;
    pbc::cdn::C2CUploadRequest request_;
    // Set while the library holds the task.
    std::shared_ptr<CdnUploader> self_;
};

class CdnDownloader : public FileDownloader,
                      public pbc::cdn::CdnCallback,
                      public std::enable_shared_from_this<CdnDownloader> {
public:
    CdnDownloader(std::shared_ptr<CdnManagerInterface> cdn_manager, std::string file_id,
                  std::string aes_key, std::uint64_t size, bool is_image, bool is_hd);
    ~CdnDownloader() override;

    void Download() override;
    void onDownloadCompleted(const std::string& file_key,
                             const pbc::cdn::CdnDownloadResult& result) override;

    // 1 for an image with the high-definition flag, 2 for one without, 5 for
    // any other file.
    static std::int32_t FileTypeFor(bool is_image, bool is_hd);

    const pbc::cdn::C2CDownloadRequest& request() const { return request_; }

private:
    void StartDownload();

    std::shared_ptr<CdnManagerInterface> cdn_manager_;
    const std::string file_id_;
    const std::string aes_key_;
    std::string file_key_;
    const std::uint64_t size_;
    const bool is_image_;
    const bool is_hd_;
    pbc::cdn::C2CDownloadRequest request_;
    std::shared_ptr<CdnDownloader> self_;
};

}  // namespace taliq::logic
