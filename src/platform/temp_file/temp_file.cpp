/*
 * Wraps the POSIX calls for temporary files, private folders and atomic replacement, and reports
 * failures through a std::error_code that each function clears on entry. Unique names come from
 * the C library's template functions, and renames that must not overwrite leave that check to the
 * kernel. WritePrivateFile is WriteFileAtomically with mode 0600, which fills a temporary file,
 * flushes it and only then renames it over the target. The functions share no state.
 */
#include "platform/temp_file/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace taliq::platform {

namespace {

// Reads errno, so it must run straight after the failed call, before another call such as close
// can overwrite it.
std::error_code ErrnoCode() {
    return std::error_code(errno, std::generic_category());
}

}  // namespace

std::filesystem::path CreateUniqueFile(const std::filesystem::path& folder, std::string_view suffix,
                                       std::error_code& error) {
    error.clear();
    std::string pattern = (folder / "XXXXXX").string();
    pattern.append(suffix);
    // mkstemps writes the chosen characters over the X's, so it needs a writable, NUL-terminated
    // copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // The suffix length tells mkstemps where the X's end: with ".tmp" it skips 4 characters and
    // replaces the six before them.
    const int fd = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        error = ErrnoCode();
        return {};
    }
    ::close(fd);
    return std::filesystem::path(buffer.data());
}

std::filesystem::path CreateUniqueFolder(const std::filesystem::path& folder,
                                         std::string_view prefix, std::error_code& error) {
    error.clear();
    // An empty prefix still works: joining it leaves a trailing slash, so "/run/x" becomes
    // "/run/x/XXXXXX".
    std::string pattern = (folder / prefix).string();
    pattern.append("XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error = ErrnoCode();
        return {};
    }
    return std::filesystem::path(buffer.data());
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& error) {
    error.clear();
    // The kernel checks for the target and renames in one step; a separate existence test would
    // let another process create the target in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        error = ErrnoCode();
        return false;
    }
    return true;
}

bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    if (folder.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Walk down from the first missing component so that every folder made
    // here gets 0700 whatever the umask.
    std::vector<std::filesystem::path> missing;
    // Collects missing folders from the deepest up. For "/a/b/c" where only "/a" exists, the list
    // is "/a/b/c", "/a/b". A relative path ends the loop when its parent becomes empty.
    for (auto current = folder; !current.empty(); current = current.parent_path()) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                error = std::make_error_code(std::errc::not_a_directory);
                return false;
            }
            break;
        }
        if (errno != ENOENT) {
            error = ErrnoCode();
            return false;
        }
        missing.push_back(current);
        // The root is its own parent, so without this check the loop would never end there.
        if (current == current.parent_path()) {
            break;
        }
    }
    // Reverse order makes parents before children. A path ending in a slash lists its last folder
    // twice, as "a/b/" and "a/b"; the second mkdir then gets EEXIST and is accepted below.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                struct stat info {};
                if (::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                    continue;  // made by someone else meanwhile
                }
            }
            error = ErrnoCode();
            return false;
        }
        ::chmod(it->c_str(), 0700);
    }
    return true;
}

bool WritePrivateFile(const std::filesystem::path& target, const std::filesystem::path& temp,
                      std::string_view content, std::error_code& error) {
    return WriteFileAtomically(target, temp, content, 0600, error);
}

bool WriteFileAtomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view content, unsigned mode, std::error_code& error) {
    error.clear();
    // O_NOFOLLOW makes the open fail when the last component of the temporary path is a symbolic
    // link.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = ErrnoCode();
        return false;
    }
    // A left-over temporary file keeps its old mode through O_TRUNC.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    const char* data = content.data();
    std::size_t left = content.size();
    // write may take fewer bytes than asked, so the loop advances by what was taken. A signal
    // before any byte was written just repeats the call.
    while (ok && left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Flushed before the rename, so that after a crash the target's name does not lead to data
    // that never reached the disk.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
    }
    // Saved before close, which may change errno; a close failure is reported only when nothing
    // failed earlier.
    if (!ok) {
        error = ErrnoCode();
    }
    if (::close(fd) != 0 && ok) {
        error = ErrnoCode();
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = ErrnoCode();
        ok = false;
    }
    return ok;
}

bool ReadSmallFile(const std::filesystem::path& file, std::uintmax_t max_size, std::string& content,
                   std::error_code& error) {
    error.clear();
    content.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
    // rejects it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = ErrnoCode();
        return false;
    }
    struct stat info {};
    // Checks the open descriptor rather than the path, so the file examined is the file read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        error = ErrnoCode();
    } else if (S_ISDIR(info.st_mode)) {
        error = std::make_error_code(std::errc::is_a_directory);
    } else if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
    } else if (static_cast<std::uintmax_t>(info.st_size) > max_size) {
        error = std::make_error_code(std::errc::file_too_large);
    }
    if (error) {
        ::close(fd);
        return false;
    }
    // The size may change while we read: never take more than the bound.
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = ErrnoCode();
            break;
        }
        if (got == 0) {
            break;
        }
        // Exactly max_size bytes are accepted: with a limit of 10000, a first read of 8192 leaves
        // room for 1808 more, and 1809 fails.
        if (content.size() + static_cast<std::size_t>(got) > max_size) {
            error = std::make_error_code(std::errc::file_too_large);
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Callers never get partial content together with an error.
    if (error) {
        content.clear();
        return false;
    }
    return true;
}

std::filesystem::path MoveAside(const std::filesystem::path& file, std::string_view suffix,
                                std::error_code& error) {
    error.clear();
    // With suffix ".bak" the names tried are "f.bak", "f.bak.1" and so on up to "f.bak.999"; after
    // that the call fails with file_exists.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = file.native();
        name.append(suffix);
        if (attempt > 0) {
            name += "." + std::to_string(attempt);
        }
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            return name;
        }
        // Only a taken name leads to another attempt; other errors would just repeat.
        if (errno != EEXIST) {
            error = ErrnoCode();
            return {};
        }
    }
    error = std::make_error_code(std::errc::file_exists);
    return {};
}

}  // namespace taliq::platform
