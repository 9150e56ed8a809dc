/*
 * Uploads the pictures whose archives changed since they were last dealt with, one user at a time.
 * Begin compares each archive's write time with the time table and fills pending_; UploadNext
 * takes items from it until a request goes out. The response leads to SyncAvatars, whose response
 * records the time and calls UploadNext again. Once pending_ is drained, the table is saved and
 * the finished callback called. Begin must not be called again before that, as the queues and the
 * table belong to the run under way.
 */
#include "service/organization/avatar/avatar_uploader.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/base/hash/md5.h"
#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "common/base/system/text.h"
#include "common/network/cgi_session.h"
#include "platform/temp_file/temp_file.h"
#include "service/organization/avatar/avatar_archive.h"
#include "service/result/cgi_result.h"
#include "service/organization/model/kelto_records.h"

namespace taliq::logic {

namespace {

namespace fs = std::filesystem;

std::int64_t SystemSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds since 1970 UTC of the archive's last write; false when unknown.
bool LastWriteSeconds(const fs::path& path, std::int64_t& seconds) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (error) {
        return false;
    }
    // The file clock may have another epoch than the system clock, so the time is converted before
    // it can be compared with stored seconds.
    seconds = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(time).time_since_epoch())
                  .count();
    return true;
}

fs::path DefaultWorkFolder() {
    return base::GetTempDir() / "Avatars";
}

}  // namespace

std::string AvatarAccount(const std::u16string& account) {
    std::u16string taliq_form = account;
    // The service's form of an account has ';' where KELTO's has ',': "a,b" becomes "a;b". Upload
    // and sync both use this form, so they name the same account.
    std::replace(taliq_form.begin(), taliq_form.end(), u',', u';');
    return base::WideToUtf8(taliq_form);
}

AvatarUploader::AvatarUploader(std::shared_ptr<DatabaseMonitorInterface> database_monitor,
                               std::shared_ptr<network::CgiSession> cgi_session, Paths paths,
                               std::function<std::int64_t()> clock)
    : database_monitor_(std::move(database_monitor)),
      cgi_session_(std::move(cgi_session)),
      paths_(std::move(paths)),
      clock_(clock ? std::move(clock) : std::function<std::int64_t()>(SystemSeconds)) {
    if (paths_.times_file.empty()) {
        paths_.times_file = base::GetConfigDir() / kAvatarUploadTimesFileName;
    }
    if (paths_.work_folder.empty()) {
        paths_.work_folder = DefaultWorkFolder();
    }
    // The result is not checked here; if the folder is missing, ExtractAvatar later reports
    // kCannotWrite for each picture.
    std::error_code error;
    platform::CreatePrivateFolders(paths_.work_folder, error);
}

void AvatarUploader::Begin() {
    base::LogRecord() << "[AvatarUploader] Begin uploading avatars.";
    // The file is read while the table in memory is empty; after that the memory copy is the one
    // used, so a change made to the file meanwhile is not seen and is overwritten at the end of
    // the run.
    if (times_.empty()) {
        times_ = AvatarUploadTimeStorage::Load(paths_.times_file);
    }
    // Looked up on each run, so a KELTO install folder that becomes known later is picked up.
    // While it is unknown, the run still goes through UploadNext and finishes, which lets the next
    // run be scheduled.
    const fs::path folder = paths_.photo_folder.empty() ? GetUserPhotoFolder() : paths_.photo_folder;
    if (!folder.empty()) {
        for (const auto& user : database_monitor_->GetAccounts()) {
            auto item = std::make_shared<UploadItem>();
            item->id = user->id;
            item->account = user->account;
            auto known = times_.find(user->id);
            // A user without an entry counts as uploaded at 0, so an archive with a write time
            // after 1970 qualifies.
            item->last_upload = known == times_.end() ? 0 : known->second;
            const fs::path archive = GetAvatarArchivePath(folder, user->id);
            std::int64_t written = 0;
            // A missing archive has no readable write time and is skipped. The comparison is
            // strict: with a last upload at 1000, an archive written at 1000 is left alone and one
            // written at 1001 is queued.
            if (LastWriteSeconds(archive, written) && written > item->last_upload) {
                item->photo_path = archive;
                pending_.push_back(std::move(item));
            }
        }
    }
    UploadNext();
}

void AvatarUploader::UploadNext() {
    while (!pending_.empty()) {
        Item item = std::move(pending_.back());
        pending_.pop_back();
        // False means no request was sent, so no response will come to continue the run, and the
        // loop must try the next item itself.
        if (UploadOne(item)) {
            break;
        }
    }
    // The response to the request in flight calls back into this method later; the run ends when
    // nothing is pending or in flight.
    if (!in_flight_.empty()) {
        return;
    }
    base::LogRecord() << "[AvatarUploader] Uploading avatars finished.";
    AvatarUploadTimeStorage::Save(paths_.times_file, times_);
    if (finished_) {
        finished_();
    }
}

bool AvatarUploader::UploadOne(const Item& item) {
    bool is_default = false;
    std::string picture = LoadAvatar(item->photo_path, is_default);
    if (picture.empty()) {
        // The default picture is not uploaded, but its time is recorded so that it is not unpacked
        // again until the archive changes. Failed or empty pictures get no time and are tried
        // again on the next run.
        if (is_default) {
            times_[item->id] = clock_();
        }
        return false;
    }
    const std::string account = AvatarAccount(item->account);
    base::LogRecord() << "[AvatarUploader] Upload avatar for " << item->id << ", " << account
                      << ", " << item->last_upload << ".";
    // Entered before the request goes out, because the response handler erases it and takes an
    // empty set as the sign to go on.
    in_flight_.insert(item);
    // The callback holds this reference, so the uploader outlives the request even if its owner
    // lets go.
    auto self = shared_from_this();
    cgi_session_->UploadAvatar(
        account, std::to_string(item->id), picture,
        [self, item](const CgiResponse& response,
                     const std::shared_ptr<protocol::UploadAvatarResponsePackage>& package) {
            self->OnUploadAvatarResponse(item, response, package);
        });
    return true;
}

std::string AvatarUploader::LoadAvatar(const fs::path& archive, bool& is_default) {
    is_default = false;
    // The archive's number carries over to the picture: "1042.zip" is unpacked to "1042.jpg" in
    // the work folder.
    fs::path destination = paths_.work_folder / archive.filename();
    destination.replace_extension(".jpg");
    const ExtractResult extracted = ExtractAvatar(archive, destination);
    if (extracted != ExtractResult::kOk) {
        base::LogRecord() << "[AvatarUploader] Unzip failed. Result: " << static_cast<int>(extracted)
                          << ", SourcePath: " << base::QuotedPath(archive)
                          << ", DestinationPath: " << base::QuotedPath(destination) << ".";
        return {};
    }
    std::string bytes;
    std::error_code error;
    const bool read = platform::ReadSmallFile(destination, kMaxAvatarBytes, bytes, error);
    // Removed whether or not the read succeeded; from here on the picture exists in memory alone.
    base::RemoveFile(destination);
    if (!read) {
        base::LogRecord() << "[AvatarUploader] Open avatar file failed. Path: "
                          << base::QuotedPath(destination) << ".";
        return {};
    }
    // Recognised by content, since the archive's name and time do not tell a default picture from
    // a user's own.
    if (base::MD5(bytes).HexDigest() == kDefaultAvatarMd5) {
        is_default = true;
        return {};
    }
    return bytes;
}

void AvatarUploader::OnUploadAvatarResponse(
    const Item& item, const CgiResponse& response,
    const std::shared_ptr<protocol::UploadAvatarResponsePackage>& package) {
    // A failed upload records no time, so the archive still counts as changed on the next run.
    if (!network::CgiSucceeded(response, package)) {
        base::LogRecord() << "[AvatarUploader] Upload avatar failed. KeltoAccount: "
                          << AvatarAccount(item->account) << ", KeltoId: " << item->id
                          << ", Error: " << network::FormatCgiResult(response, package) << ".";
    } else {
        item->url = package->url;
        to_sync_.push_back(item);
    }
    in_flight_.erase(item);
    if (!in_flight_.empty()) {
        return;
    }
    // After a failure there is nothing to sync, so the next item is taken directly; otherwise that
    // waits for the sync response.
    if (to_sync_.empty()) {
        UploadNext();
    } else {
        SyncAvatars();
    }
}

void AvatarUploader::SyncAvatars() {
    std::vector<std::pair<std::string, std::string>> avatars;
    avatars.reserve(to_sync_.size());
    // As UploadNext sends one upload at a time, the list normally holds a single avatar.
    for (const Item& item : to_sync_) {
        avatars.emplace_back(AvatarAccount(item->account), item->url);
    }
    auto self = shared_from_this();
    cgi_session_->SyncAvatar(avatars,
                             [self](const CgiResponse& response,
                                    const std::shared_ptr<protocol::CgiResponsePackage>& package) {
                                 self->OnSyncAvatarsResponse(response, package);
                             });
}

void AvatarUploader::OnSyncAvatarsResponse(
    const CgiResponse& response, const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    if (!network::CgiSucceeded(response, package)) {
        base::LogRecord() << "[AvatarUploader] Sync avatars failed. Error: "
                          << network::FormatCgiResult(response, package) << ".";
    } else {
        // Times are recorded here rather than after the upload, so a picture whose sync failed is
        // uploaded again on the next run.
        const std::int64_t now = clock_();
        for (const Item& item : to_sync_) {
            times_[item->id] = now;
        }
    }
    // Cleared after a failure too, or the next sync would send these items again along with its
    // own.
    to_sync_.clear();
    UploadNext();
}

}  // namespace taliq::logic
