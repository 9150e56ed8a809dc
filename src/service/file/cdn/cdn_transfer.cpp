/*
 * Takes one upload or download from the caller's request to a Result handed to Complete. Upload
 * and Download only give the CDN manager a start step; that step fills a fresh request and passes
 * it to the transfer library with the object itself as callback. A start code other than zero ends
 * the transfer at once, otherwise the completion call ends it later. In between the object keeps
 * itself alive through self_, and both endings move that reference into a local before calling
 * Complete.
 */
#include "service/file/cdn/cdn_transfer.h"

#include <limits>

#include "cdn/core/cdn_core.h"
#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "platform/threads/threads.h"
#include "service/file/transfer/unique_name.h"
#include "service/managers/bridge_managers.h"

namespace taliq::logic {

namespace {

// Runs `step` on the thread that asked for the transfer: a task that waited
// for the CDN rules is handed back to it from the CDN manager's thread, which
// must not spend its time on thumbnails.
void RunWhenConfiguredHere(CdnManagerInterface& cdn_manager, const void* owner,
                           std::function<void()> step) {
    // Looked up now, on the asking thread; inside the closure below it would name the thread on
    // which the rules arrive.
    std::shared_ptr<base::Thread> thread = base::ThreadManager::Instance()->GetCurrentThread();
    // A thread the manager does not run has no queue: the step runs where the
    // rules arrive.
    if (thread && thread->id() != platform::CurrentThreadId()) {
        thread.reset();
    }
    // The closure owns the step, and through it the transfer, for as long as it is parked. If it
    // already runs on the asking thread, the step is called directly instead of being queued.
    cdn_manager.RunWhenConfigured(owner, [thread, step = std::move(step)] {
        if (thread && platform::CurrentThreadId() != thread->id()) {
            thread->Post(step);
        } else {
            step();
        }
    });
}

}  // namespace

std::shared_ptr<Result> MakeCdnErrorResult(std::int32_t code) {
    std::shared_ptr<Result> result = MakeResult();
    result->transferError = code;
    return result;
}

// A task refused before it started: nothing went to the CDN, so an outage's
// try it held goes to the next waiting.
std::shared_ptr<Result> MakeCdnStartRefused(std::int32_t code) {
    std::shared_ptr<Result> result = MakeCdnErrorResult(code);
    result->SetValue(kResultServerCalled, false);
    return result;
}

CdnUploader::CdnUploader(std::shared_ptr<CdnManagerInterface> cdn_manager,
                         ThumbnailOptions thumbnail_options)
    : cdn_manager_(std::move(cdn_manager)), thumbnail_options_(thumbnail_options) {}

CdnUploader::~CdnUploader() = default;

// The suffix goes after the extension: /a/b.png gives /a/b.png_thumb, so b.png and b.jpg in one
// folder do not share a thumbnail name.
std::filesystem::path CdnUploader::ThumbnailPathFor(const std::filesystem::path& upload_path) {
    return upload_path.parent_path() / (upload_path.filename().string() + "_thumb");
}

void CdnUploader::Upload() {
    RunWhenConfiguredHere(*cdn_manager_, this, [self = shared_from_this()] { self->StartUpload(); });
}

void CdnUploader::StartUpload() {
    base::LogRecord() << "[CdnUploader] " << this
                      << " Begin uploading cdn file. Path: " << base::QuotedPath(path()) << ".";
    request_ = pbc::cdn::C2CUploadRequest();
    request_.fileKey = MakeUuidText();
    request_.userValue = 0;
    request_.toUser = "Taliq";
    request_.timeLimitA = 600;
    request_.timeLimitB = 120;
    request_.fileType = is_image() ? 1 : 5;
    request_.filePath = path().string();
    if (is_image()) {
        // Made before the start call, since the file has to exist by the time the library is given
        // its path.
        request_.thumbPath = MakeThumbnail();
    }
    // Set before the start call because the library may complete the task on its own thread before
    // that call returns. For the same reason the members are left alone once the code is zero.
    self_ = shared_from_this();
    std::int32_t code = pbc::cdn::CdnCoreStartC2CUpload(request_, this);
    if (code != 0) {
        base::LogRecord() << "[CdnUploader] " << this
                          << " Start cdn uploading failed. Error: " << code << ".";
        // A refused task gets no completion call: nothing else holds the
        // thumbnail's name.
        RemoveThumbnail();
        // Emptying self_ ends the object's hold on itself; keep lets Complete finish even if the
        // last other reference is dropped meanwhile.
        std::shared_ptr<CdnUploader> keep = std::move(self_);
        Complete(MakeCdnStartRefused(code));
    }
}

std::string CdnUploader::MakeThumbnail() {
    std::filesystem::path thumbnail = ThumbnailPathFor(path());
    ThumbnailOutcome outcome = CreateThumbnail(path(), thumbnail, thumbnail_options_);
    if (outcome.ok) {
        // Recorded on success only: RemoveThumbnail deletes whatever this names, so it must never
        // hold the upload path that the fallback below returns.
        thumbnail_path_ = thumbnail;
        return thumbnail.string();
    }
    base::LogRecord() << "MakeThumbnail failed. Status: " << outcome.status
                      << ", thumbSize: " << outcome.width << ", " << outcome.height;
    // A half-written thumbnail must not stay behind.
    base::RemoveFile(thumbnail);
    base::LogRecord() << "[CdnUploader] " << this
                      << " Create thumb failed, using original file instead.";
    return path().string();
}

void CdnUploader::RemoveThumbnail() {
    if (!thumbnail_path_.empty()) {
        base::RemoveFile(thumbnail_path_);
        thumbnail_path_.clear();
    }
}

void CdnUploader::onUploadCompleted(const std::string&, const pbc::cdn::CdnUploadResult& result) {
    // Released when this call returns, not before: the library is still in it.
    std::shared_ptr<CdnUploader> keep = std::move(self_);
    // Stands before the error test, so the thumbnail goes after a failure as well as after a
    // success, and before Complete reports the end.
    RemoveThumbnail();
    if (result.errCode != 0) {
        base::LogRecord() << "[CdnUploader] " << this << " Upload failed. Error: " << result.errCode
                          << ".";
        Complete(MakeCdnErrorResult(result.errCode));
        return;
    }
    base::LogRecord() << "[CdnUploader] " << this << " Upload succeeded.";
    std::shared_ptr<Result> done = MakeResult();
    // These two values are what a CdnDownloader takes as its file_id and aes_key to fetch the same
    // file.
    done->SetValue(kResultFileId, result.fileId);
    done->SetValue(kResultFileKey, result.aesKey);
    Complete(done);
}

CdnDownloader::CdnDownloader(std::shared_ptr<CdnManagerInterface> cdn_manager, std::string file_id,
                             std::string aes_key, std::uint64_t size, bool is_image, bool is_hd)
    : cdn_manager_(std::move(cdn_manager)),
      file_id_(std::move(file_id)),
      aes_key_(std::move(aes_key)),
      size_(size),
      is_image_(is_image),
      is_hd_(is_hd) {}

CdnDownloader::~CdnDownloader() = default;

std::int32_t CdnDownloader::FileTypeFor(bool is_image, bool is_hd) {
    if (!is_image) {
        return 5;
    }
    return is_hd ? 1 : 2;
}

void CdnDownloader::Download() {
    RunWhenConfiguredHere(*cdn_manager_, this,
                          [self = shared_from_this()] { self->StartDownload(); });
}

void CdnDownloader::StartDownload() {
    file_key_ = MakeUuidText();
    // The library's length field holds 31 bits: a larger size is refused, never
    // handed on wrapped.
    if (size_ > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        base::LogRecord() << "[CdnDownloader] " << this << " File too large. Size: " << size_
                          << ".";
        // 2147483647 bytes still pass, 2147483648 end here. self_ is not set yet, so there is no
        // reference to give back.
        Complete(MakeCdnStartRefused(pbc::cdn::kCdnBadParameters));
        return;
    }
    request_ = pbc::cdn::C2CDownloadRequest();
    request_.fileKey = file_key_;
    request_.userValue = 0;
    request_.timeLimitA = 600;
    request_.timeLimitB = 120;
    request_.fileType = FileTypeFor(is_image_, is_hd_);
    request_.fileLength = static_cast<std::int32_t>(size_);
    request_.savePath = path().string();
    request_.aesKey = aes_key_;
    request_.fileId = file_id_;
    request_.storageMode = false;
    request_.statFlag = false;
    // As in StartUpload, the hold must exist before the library can call back.
    self_ = shared_from_this();
    std::int32_t code = pbc::cdn::CdnCoreStartC2CDownload(request_, this);
    if (code != 0) {
        std::shared_ptr<CdnDownloader> keep = std::move(self_);
        Complete(MakeCdnStartRefused(code));
    }
}

void CdnDownloader::onDownloadCompleted(const std::string&,
                                        const pbc::cdn::CdnDownloadResult& result) {
    std::shared_ptr<CdnDownloader> keep = std::move(self_);
    if (result.errCode != 0) {
        base::LogRecord() << "[CdnUploader] " << this << " Download failed. Error: "
                          << result.errCode << ".";
        Complete(MakeCdnErrorResult(result.errCode));
        return;
    }
    // No values are added on success: the data went to the save path named in the request.
    Complete(MakeResult());
}

}  // namespace taliq::logic
