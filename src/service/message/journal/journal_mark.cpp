#include "service/message/journal/journal_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <string>

namespace taliq::logic {
namespace {

// More than a whole mark ever takes: a larger file is not one.
constexpr std::size_t kMaxMarkBytes = 256;

constexpr const char* kDrainedToTaliq = "drained to-taliq";
constexpr const char* kDrainedToKelto = "drained to-kelto";
constexpr const char* kLastReceivedId = "last-received-id ";
// The last line: a mark without it was cut short.
constexpr const char* kEnd = "end";

std::optional<std::uint64_t> ParseId(const std::string& text) {
    std::uint64_t id = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, id);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return id;
}

// The folder's entries as they stand are on the disk: a name removed or
// given stays so through a power loss. A filesystem that cannot sync a
// folder (EINVAL) orders its entries itself.
bool SyncFolderOf(const std::filesystem::path& path) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

}  // namespace

std::filesystem::path MarkFileOf(const std::filesystem::path& journal_file) {
    std::filesystem::path mark = journal_file;
    mark.replace_extension(".drained");
    return mark;
}

JournalMark ReadJournalMark(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string text;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= kMaxMarkBytes) {
        char buffer[kMaxMarkBytes + 1];
        ssize_t got;
        while (text.size() <= kMaxMarkBytes &&
               (got = ::read(fd, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (text.size() > kMaxMarkBytes) {
        return {};
    }
    JournalMark mark;
    bool whole = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (whole) {
            // Nothing follows the end.
            return {};
        }
        if (line == kDrainedToTaliq) {
            mark.drained_to_taliq = true;
        } else if (line == kDrainedToKelto) {
            mark.drained_to_kelto = true;
        } else if (line.rfind(kLastReceivedId, 0) == 0) {
            mark.last_received_id = ParseId(line.substr(std::string(kLastReceivedId).size()));
            if (!mark.last_received_id) {
                return {};
            }
        } else if (line == kEnd) {
            whole = true;
        } else {
            return {};
        }
    }
    return whole ? mark : JournalMark{};
}

bool WriteJournalMark(const std::filesystem::path& path, const JournalMark& mark) {
    std::ostringstream text;
    if (mark.drained_to_taliq) {
        text << kDrainedToTaliq << "\n";
    }
    if (mark.drained_to_kelto) {
        text << kDrainedToKelto << "\n";
    }
    if (mark.last_received_id) {
        text << kLastReceivedId << *mark.last_received_id << "\n";
    }
    text << kEnd << "\n";
    const std::string content = text.str();
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // On the disk before its name: a mark is never found empty or torn.
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // With its name: a mark the disk may lose is none at all, never one a
    // power loss brings back.
    if (!SyncFolderOf(path)) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool RemoveJournalMark(const std::filesystem::path& path, int* error) {
    auto failed = [&] {
        if (error != nullptr) {
            *error = errno;
        }
        return false;
    };
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT || failed();
    }
    if (!S_ISREG(st.st_mode)) {
        // Not a mark (a folder, a link, ...): it says nothing, and is not ours
        // to remove.
        return true;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return failed();
    }
    // On the disk before the open writes anything: a power loss must not
    // bring back a mark that says the file holds nothing.
    return SyncFolderOf(path) || failed();
}

}  // namespace taliq::logic
