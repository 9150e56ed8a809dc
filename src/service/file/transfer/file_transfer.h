#pragma once

// The bases every uploader and downloader of file transfer derives from, and
// the keys under which a finished transfer reports what it produced (those of
// the Result record: kResultFileId, kResultFileKey, kResultFileType,
// kResultFileSize, kResultFilePath). The file managers hold their transfers
// only through these bases.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "service/result/result.h"

namespace taliq::logic {

// Called exactly once per transfer, with the outcome, on the thread the
// transfer finished on. A failed transfer's Result carries no named value.
using FileTransferCallback = ResultCallback;

// Completes a transfer at most once: the first call hands the result to the
// callback and lets go of it, later calls do nothing.
class TransferCompletion {
public:
    void Set(FileTransferCallback callback) { callback_ = std::move(callback); }
    bool done() const { return done_; }
    void Complete(const std::shared_ptr<Result>& result);

private:
    FileTransferCallback callback_;
    bool done_ = false;
};

// An upload of one local file; held by shared pointer. The owner sets the
// path, the image flag and the callback, then calls Upload once.
class FileUploader {
public:
    virtual ~FileUploader() = default;

    // Starts the upload and returns at once.
    virtual void Upload() = 0;

    void SetIsImage(bool is_image) { is_image_ = is_image; }
    bool is_image() const { return is_image_; }
    void SetPath(std::filesystem::path path) { path_ = std::move(path); }
    const std::filesystem::path& path() const { return path_; }
    void SetCallback(FileTransferCallback callback) { completion_.Set(std::move(callback)); }

protected:
    void Complete(const std::shared_ptr<Result>& result) { completion_.Complete(result); }

private:
    bool is_image_ = false;
    std::filesystem::path path_;
    TransferCompletion completion_;
};

// A download into one local file; held by shared pointer. The owner sets the
// path and the callback, then calls Download once.
class FileDownloader {
public:
    virtual ~FileDownloader() = default;

    // Starts the download and returns at once.
    virtual void Download() = 0;

    void SetCallback(FileTransferCallback callback) { completion_.Set(std::move(callback)); }
    void SetPath(std::filesystem::path path) { path_ = std::move(path); }
    const std::filesystem::path& path() const { return path_; }

protected:
    void Complete(const std::shared_ptr<Result>& result) { completion_.Complete(result); }

private:
    std::filesystem::path path_;
    TransferCompletion completion_;
};

}  // namespace taliq::logic
