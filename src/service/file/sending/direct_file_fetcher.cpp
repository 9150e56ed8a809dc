/*
 * Copies one stored file to a target path in steps that share one error code: a step runs only
 * when those before it set no error, and the first failure falls through to a single log entry at
 * the end. Fetch checks the id, resolves the source and compares it with the store folder, then
 * either reuses a matching target or builds a partial file and renames it into place. SourcePath
 * does no checking itself, so an id has to pass IsValidFileId before it is used there.
 */
#include "service/file/sending/direct_file_fetcher.h"

#include <algorithm>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/text.h"
#include "platform/temp_file/temp_file.h"
#include "service/file/transfer/unique_name.h"
#include "service/message/model/kelto_message.h"

namespace taliq::logic {

namespace {

// The store's subfolder is named by the first two characters of the id, so a shorter id could not
// name one in full.
constexpr std::size_t kMinFileIdLength = 2;
constexpr std::size_t kMaxFileIdLength = 64;

// An error while looking counts as absent. The answer only feeds the failure log.
bool Exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// True when `path` is `folder` or lies below it (both resolved).
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Whole path components are compared, not characters: /a/Common2 is not within /a/Common,
    // because the last components differ. A path shorter than the folder also stops before the
    // folder's end and gives false.
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
           folder.end();
}

}  // namespace

DirectFileFetcher::DirectFileFetcher(std::filesystem::path install_dir)
    : install_dir_(std::move(install_dir)) {}

bool DirectFileFetcher::IsValidFileId(std::u16string_view file_id) {
    if (file_id.size() < kMinFileIdLength || file_id.size() > kMaxFileIdLength) {
        return false;
    }
    // No dot or slash passes, so an id cannot name another folder when it is joined to a path.
    // Accepted ids are plain ASCII, so cutting the UTF-8 form after two bytes cuts after two
    // characters.
    return std::all_of(file_id.begin(), file_id.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'-' || c == u'_';
    });
}

std::filesystem::path DirectFileFetcher::SourcePath(const std::string& file_id) const {
    return install_dir_ / "Files" / "Common" / file_id.substr(0, 2) / (file_id + ".dat");
}

bool DirectFileFetcher::Fetch(const model::KeltoFile& file, const std::filesystem::path& target) {
    const std::string file_id = base::WideToUtf8(file.fileId);
    base::LogRecord() << "[DirectFileFetcher] " << this
                      << " Begin fetching kelto file. FileId: " << base::ServerTextForLog(file_id)
                      << ".";
    if (!IsValidFileId(file.fileId)) {
        base::LogRecord() << "[DirectFileFetcher] " << this << " Invalid kelto file id.";
        return false;
    }
    if (install_dir_.empty()) {
        base::LogRecord() << "[DirectFileFetcher] " << this << " No kelto install folder.";
        return false;
    }
    const std::filesystem::path source = SourcePath(file_id);

    // A link inside the store may lead anywhere: the resolved file must still
    // be in the store.
    std::error_code error;
    // The store folder is resolved as well, because the install folder may itself be reached
    // through a link; a resolved source would then never match the unresolved folder.
    const std::filesystem::path store =
        std::filesystem::weakly_canonical(install_dir_ / "Files" / "Common", error);
    std::filesystem::path resolved;
    if (!error) {
        resolved = std::filesystem::canonical(source, error);
    }
    std::filesystem::file_status status;
    if (!error) {
        if (!IsWithin(resolved, store)) {
            base::LogRecord() << "[DirectFileFetcher] " << this
                              << " Kelto file outside the store. SourceFilePath: "
                              << base::QuotedPath(source) << ".";
            return false;
        }
        // From here on the resolved path is used, so the size, the time and the copy are taken
        // from the path that was compared with the store.
        status = std::filesystem::status(resolved, error);
        if (!error && !std::filesystem::is_regular_file(status)) {
            // A folder or a device gives no error of its own, so one is set here to stop the later
            // steps.
            error = std::make_error_code(std::errc::invalid_argument);
        }
    }
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    if (!error) {
        size = std::filesystem::file_size(resolved, error);
    }
    if (!error) {
        modified = std::filesystem::last_write_time(resolved, error);
    }

    if (!error) {
        // A copy left by an earlier attempt of the same file is reused.
        std::error_code ignored;
        // symlink_status looks at the link itself, so a link at the target is not taken for a
        // copy. Each error check directly follows its call, because a later call that succeeds
        // clears the code.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ignored)) &&
            std::filesystem::file_size(target, ignored) == size && !ignored &&
            std::filesystem::last_write_time(target, ignored) == modified && !ignored) {
            base::LogRecord() << "[DirectFileFetcher] " << this
                              << " Fetch kelto file finished. Reused: 1.";
            return true;
        }
        platform::CreatePrivateFolders(target.parent_path(), ignored);
        // The partial file lies in the target's own folder, so the rename stays within one folder,
        // and the unique part keeps two attempts at one id from writing to the same file. If the
        // folder could not be made, copy_file reports it.
        const std::filesystem::path part =
            target.parent_path() / (file_id + "." + MakeUuidText() + ".part");
        std::filesystem::copy_file(resolved, part, std::filesystem::copy_options::none, error);
        // The copy takes the store file's mode; an attachment is the owner's.
        if (!error) {
            std::filesystem::permissions(
                part, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                std::filesystem::perm_options::replace, error);
        }
        if (!error) {
            // The reuse check compares modification times, so the copy has to carry the source's
            // time; with the time of copying it would not match on the next attempt.
            std::filesystem::last_write_time(part, modified, error);
        }
        if (!error) {
            std::filesystem::rename(part, target, error);
        }
        if (error) {
            // Cleaning up uses the other error code, so the log below still shows what stopped the
            // copy.
            std::filesystem::remove(part, ignored);
        }
    }

    if (error) {
        const auto parent_of_source = source.parent_path();
        base::LogRecord() << "[DirectFileFetcher] " << this << " Fetch kelto file failed. "
                          << "Error: " << base::ErrorText(error) << ", "
                          << "SourceFilePath: " << base::QuotedPath(source) << ", "
                          << "IsSourceFileExists: " << Exists(source) << ", "
                          << "IsSourceDirectoryExists: " << Exists(parent_of_source) << ", "
                          << "DestinationFilePath: " << base::QuotedPath(target) << ", "
                          << "IsDestinationFileExists: " << Exists(target) << ", "
                          << "IsDestinationDirectoryExists: " << Exists(target.parent_path())
                          << ".";
        return false;
    }
    base::LogRecord() << "[DirectFileFetcher] " << this << " Fetch kelto file finished.";
    return true;
}

}  // namespace taliq::logic
