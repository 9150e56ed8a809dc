/*
 * Unpacks one picture from a user's zip archive and packs a picture into such an archive.
 * ExtractAvatar walks the entries in order and hands the first regular one to CopyCurrentEntry,
 * which streams it through Destination into a file; the outcome travels back as an ExtractResult.
 * Two owning types clean up on early returns: Archive closes the zip handle, and Destination
 * removes a file that was not kept. ZipAvatar goes the other way, through a temporary file and a
 * rename.
 */
#include "service/organization/avatar/avatar_archive.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/system/folders.h"
#include "common/base/zip/zip_helpers.h"
#include "platform/temp_file/temp_file.h"

namespace taliq::logic {

namespace {

namespace fs = std::filesystem;

// Lets unique_ptr own minizip's untyped handle, so the early returns in ExtractAvatar need no
// unzClose of their own.
struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};
using Archive = std::unique_ptr<void, ArchiveCloser>;

// The archive's external attributes hold the Unix mode in their high half when
// it was made on a Unix host; a folder, a link or a device there is no picture.
// Some tools write the permission bits alone (0600): no type is a plain file.
bool IsRegularEntry(const unz_file_info64& info, const std::string& name) {
    // Zip marks a folder by a trailing slash in its name, whichever host made the archive; a
    // backslash is treated alike.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
        return false;
    }
    const unsigned host = static_cast<unsigned>(info.version >> 8);
    if (host == 3) {  // Unix
        // For example, external_fa 0x81A40000 gives mode 0x81A4, octal 100644, whose type bits
        // equal S_IFREG, so the entry passes; 0x41ED0000 gives octal 40755, a folder, and is
        // refused. For other hosts these bits are not consulted and the name alone decides.
        const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
        const unsigned type = mode & S_IFMT;
        if (type != 0 && type != S_IFREG) {
            return false;
        }
    }
    return true;
}

// No archive a KELTO server writes names an entry "../x" or "/x": such an
// archive was made to attack an unpacker, so none of it is taken.
bool IsUnsafeName(const std::string& name) {
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) {
        return true;
    }
    // Compares whole segments, split at either kind of slash: "a/../b" is caught at its second
    // segment, while "a..b" passes. After the last segment, start becomes size() + 1, which ends
    // the loop.
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Owns the output file while it is being written. Unless Keep succeeded, the destructor removes
// the path, so a copy that stops halfway leaves no partial picture behind.
class Destination {
public:
    explicit Destination(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    ~Destination() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!kept_) {
            base::RemoveFile(path_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    bool Write(const char* data, std::size_t size) {
        while (size > 0) {
            // write may take fewer bytes than asked, so the loop advances by what was taken and
            // repeats an interrupted call. A return of zero counts as failure, or the loop could
            // spin without progress.
            ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }
    bool Keep() {
        // close can report a write error that write did not, so its result decides whether the
        // file is kept. fd_ is cleared either way; otherwise the destructor would close the same
        // descriptor number again.
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        kept_ = closed;
        return closed;
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

ExtractResult CopyCurrentEntry(void* archive, const unz_file_info64& info,
                               const fs::path& destination, std::uint64_t max_bytes) {
    if ((info.flag & 1u) != 0) {
        return ExtractResult::kBadEntry;  // encrypted
    }
    // Refuses on the declared size before anything is inflated or created. An entry of exactly
    // max_bytes passes.
    if (info.uncompressed_size > max_bytes) {
        return ExtractResult::kTooLarge;
    }
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        return ExtractResult::kBadEntry;
    }
    Destination out(destination);
    if (!out.ok()) {
        unzCloseCurrentFile(archive);
        return ExtractResult::kCannotWrite;
    }
    std::vector<char> block(64 * 1024);
    std::uint64_t total = 0;
    ExtractResult result = ExtractResult::kOk;
    for (;;) {
        const int got = unzReadCurrentFile(archive, block.data(), static_cast<unsigned>(block.size()));
        if (got < 0) {
            result = ExtractResult::kBadEntry;
            break;
        }
        if (got == 0) {
            break;
        }
        // Counted before the write, so no more than max_bytes reach the disk. With a bound of
        // 100000, the first full block (65536) is written; a second one brings the total to 131072
        // and ends the copy unwritten.
        total += static_cast<std::uint64_t>(got);
        // The declared size may lie; the bytes that come out decide.
        if (total > max_bytes) {
            result = ExtractResult::kTooLarge;
            break;
        }
        if (!out.Write(block.data(), static_cast<std::size_t>(got))) {
            result = ExtractResult::kCannotWrite;
            break;
        }
    }
    // Also checks the entry's CRC once the data was read whole.
    const int closed = unzCloseCurrentFile(archive);
    // An earlier failure keeps its own code. Keep comes after this check, so data with a wrong CRC
    // is still removed by the destructor of `out`.
    if (result == ExtractResult::kOk && closed != UNZ_OK) {
        result = ExtractResult::kBadEntry;
    }
    if (result == ExtractResult::kOk && !out.Keep()) {
        result = ExtractResult::kCannotWrite;
    }
    return result;
}

}  // namespace

fs::path GetUserPhotoFolder() {
    const fs::path install = base::GetInstallDir();
    // Appending to an empty path would give a relative folder, resolved against the working
    // directory; callers test for the empty result instead.
    if (install.empty()) {
        return {};
    }
    return install / "Files" / "InfoServer" / "UserPhotoFiles";
}

fs::path GetAvatarArchivePath(const fs::path& folder, std::int32_t id) {
    return folder / (std::to_string(id) + ".zip");
}

fs::path GetDefaultAvatarPath() {
    return base::GetModuleDir() / "res" / "default_avatar.jpg";
}

ExtractResult ExtractAvatar(const fs::path& archive_path, const fs::path& destination,
                            std::uint64_t max_bytes, std::uint64_t max_entries) {
    std::error_code error;
    if (!fs::is_regular_file(archive_path, error)) {
        return ExtractResult::kCannotOpen;
    }
    Archive archive(unzOpen64(archive_path.c_str()));
    if (!archive) {
        return ExtractResult::kCannotOpen;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK) {
        return ExtractResult::kBadEntry;
    }
    // The count the archive states is checked before any entry is visited.
    if (global.number_entry > max_entries) {
        return ExtractResult::kTooManyEntries;
    }
    int status = unzGoToFirstFile(archive.get());
    // The index bound limits the walk independently of that stated count. Folders and other
    // non-regular entries are stepped over, and the first regular one ends the search whether or
    // not its copy succeeds.
    for (std::uint64_t index = 0; status == UNZ_OK && index < max_entries; ++index) {
        unz_file_info64 info{};
        char name[512] = {};
        if (unzGetCurrentFileInfo64(archive.get(), &info, name, sizeof(name), nullptr, 0, nullptr,
                                    0) != UNZ_OK) {
            return ExtractResult::kBadEntry;
        }
        if (IsUnsafeName(name)) {
            return ExtractResult::kUnsafeName;
        }
        if (IsRegularEntry(info, name)) {
            return CopyCurrentEntry(archive.get(), info, destination, max_bytes);
        }
        status = unzGoToNextFile(archive.get());
    }
    // UNZ_OK here means the index bound ended the walk, and the end-of-list code that the entries
    // ran out; other codes mean the directory could not be read.
    return status == UNZ_OK || status == UNZ_END_OF_LIST_OF_FILE ? ExtractResult::kNoRegularEntry
                                                                 : ExtractResult::kBadEntry;
}

bool ZipAvatar(const fs::path& picture, const fs::path& archive) {
    std::error_code error;
    // The temporary file is made in the archive's own folder, because a rename cannot cross file
    // systems.
    const fs::path temp =
        platform::CreateUniqueFile(archive.parent_path(), "." + archive.filename().string(), error);
    if (temp.empty()) {
        return false;
    }
    if (!base::CompressFile(picture, temp)) {
        base::RemoveFile(temp);
        return false;
    }
    // The KELTO server reads its store under its own account; a default
    // picture is no secret.
    fs::permissions(temp,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    fs::perm_options::replace, error);
    // Comes after the permissions are set, since otherwise a reader could meet the archive under
    // its final name with the temporary file's mode.
    fs::rename(temp, archive, error);
    if (error) {
        base::RemoveFile(temp);
        return false;
    }
    return true;
}

}  // namespace taliq::logic
