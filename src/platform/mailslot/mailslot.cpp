/*
 * Passes whole messages between processes over a Unix datagram socket whose path is derived from
 * the mailslot's name. The reader takes a file lock, clears away any old socket file and binds a
 * new one; a writer connects to the same path. Each message read is paired with the user and group
 * ids the kernel attaches. Reads return at once, while writes wait a limited time for a full
 * queue. The reader must exist before a writer opens, and a writer whose reader has gone must be
 * opened anew.
 */
#include "platform/mailslot/mailslot.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine_root/machine_root.h"
#include "platform/named_event/object_path.h"

namespace taliq::platform {

namespace {

std::error_code Errno(int value) {
    return std::error_code(value, std::generic_category());
}

// The path and its terminator must fit into sun_path, as the copy takes size() + 1 bytes.
sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A socket file without a bound reader (a reader that died) is no mailslot.
bool ReaderGone(int error) {
    // No socket file, a file nobody is bound to, and a lost peer all mean the same to a writer.
    return error == ENOENT || error == ECONNREFUSED || error == ENOTCONN;
}

}  // namespace

std::uint32_t CurrentUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

std::uint32_t RunFolderGroup() {
    std::error_code error;
    // This creates the folder if it is missing, so the call can change the file system.
    const auto folder = MachineFolder("run", error);
    struct stat info {};
    if (error || ::stat(folder.c_str(), &info) != 0) {
        return kUnknownUserId;
    }
    return static_cast<std::uint32_t>(info.st_gid);
}

// Compares the given group id first, which avoids the account lookup in the plain case. After that
// the account's full group list decides, and a failed lookup counts as not being a member.
bool IsGroupMember(std::uint32_t uid, std::uint32_t gid, std::uint32_t group) {
    if (gid == group) {
        return true;
    }
    std::vector<char> buffer(16384);
    passwd account{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &account, buffer.data(), buffer.size(), &found) !=
            0 ||
        found == nullptr) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small the call fails and puts the needed number in `count`. With 80
    // groups the first try fails at 64, the array grows to 80 and the second try succeeds.
    if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    // Drops the unused places; their zeros would otherwise read as membership of group 0.
    groups.resize(static_cast<std::size_t>(count));
    for (const gid_t member_of : groups) {
        if (member_of == static_cast<gid_t>(group)) {
            return true;
        }
    }
    return false;
}

MailslotReader::MailslotReader(int socket, int lock, std::string path)
    : socket_(socket), lock_(lock), path_(std::move(path)) {}

std::unique_ptr<MailslotReader> MailslotReader::Create(std::string_view name,
                                                       std::error_code& error) {
    auto path = RunObjectPath("ms.", name, error);
    if (error) {
        return nullptr;
    }
    // The lock file tells a live reader from a socket file left by one that
    // died: only the holder of the lock may (re)bind the name.
    const std::string lock_path = path.native() + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (lock < 0) {
        error = Errno(errno);
        return nullptr;
    }
    // The lock is tried without waiting, so a second reader fails at once. The kernel releases it
    // when its holder dies, which is why it tells more than the presence of a file.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        ::close(lock);
        error =
            (code == EWOULDBLOCK) ? std::make_error_code(std::errc::address_in_use) : Errno(code);
        return nullptr;
    }
    ::fchmod(lock, 0660);
    ::unlink(path.c_str());

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Errno(errno);
        ::close(lock);
        return nullptr;
    }
    const int on = 1;
    auto address = Address(path.native());
    // Credentials are switched on before the bind, so no message can be queued under this name
    // without them.
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = Errno(errno);
        ::close(fd);
        ::close(lock);
        return nullptr;
    }
    // Open to the service's account and group only, whatever the umask.
    ::chmod(path.c_str(), 0660);
    error.clear();
    // The reader now owns both descriptors; the lock must stay open as long as the socket is in
    // use.
    return std::unique_ptr<MailslotReader>(new MailslotReader(fd, lock, path.native()));
}

// The lock file itself is left in place. Removing it could let two readers hold locks on different
// files of the same name.
MailslotReader::~MailslotReader() {
    // Unlink while the lock is still held, so a new reader cannot lose its
    // freshly bound name to this clean-up.
    ::unlink(path_.c_str());
    ::close(socket_);
    ::close(lock_);
}

bool MailslotReader::Read(void* buffer, std::size_t capacity, std::size_t& size,
                          std::uint32_t& sender_uid, std::error_code& error) {
    // Starts with unknown ids, so a failed or empty read also sets sender_uid to kUnknownUserId.
    MailslotSender sender;
    const bool read = Read(buffer, capacity, size, sender, error);
    sender_uid = sender.uid;
    return read;
}

// On a false return `size` and `sender` are left as they were. An empty message is still a
// message: it returns true with a size of 0.
bool MailslotReader::Read(void* buffer, std::size_t capacity, std::size_t& size,
                          MailslotSender& sender, std::error_code& error) {
    iovec part{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        // Rebuilt for every attempt, because recvmsg changes the lengths in the header.
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_TRUNC: the full length of a longer message, whose rest is dropped.
        ssize_t n = ::recvmsg(socket_, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                error.clear();
            } else {
                error = Errno(errno);
            }
            return false;
        }
        // May exceed `capacity`: a 700-byte message read into 512 bytes gives 700 with only 512
        // stored, so callers must compare the two before using the buffer.
        size = static_cast<std::size_t>(n);
        // Cleared first, so a message without credentials does not keep the ids of an earlier
        // sender.
        sender = MailslotSender{};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
                header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                // Copied out instead of being read in place, as the control data need not be
                // aligned for ucred.
                std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
                sender.uid = credentials.uid;
                sender.gid = credentials.gid;
            }
        }
        error.clear();
        return true;
    }
}

std::unique_ptr<MailslotWriter> MailslotWriter::Open(std::string_view name,
                                                     std::error_code& error) {
    auto path = RunObjectPath("ms.", name, error);
    if (error) {
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Errno(errno);
        return nullptr;
    }
    auto address = Address(path.native());
    // Connecting a datagram socket fixes its destination, so Write needs no address, and shows at
    // once whether a reader is bound.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // Saved before close, which may overwrite errno.
        int code = errno;
        ::close(fd);
        error = ReaderGone(code) ? std::make_error_code(std::errc::no_such_file_or_directory)
                                 : Errno(code);
        return nullptr;
    }
    error.clear();
    return std::unique_ptr<MailslotWriter>(new MailslotWriter(fd));
}

MailslotWriter::~MailslotWriter() {
    ::close(socket_);
}

bool MailslotWriter::Write(const void* data, std::size_t size, std::error_code& error,
                           std::chrono::milliseconds full_queue_wait) {
    // Fixed once for the whole call, so repeated wake-ups do not extend the wait. With 2000 ms, a
    // wake-up after 1500 leaves at most 500 for the next poll.
    const auto deadline = std::chrono::steady_clock::now() + full_queue_wait;
    for (;;) {
        // The socket itself is blocking, so MSG_DONTWAIT is what brings a full queue back here as
        // EAGAIN. MSG_NOSIGNAL gives an error instead of a SIGPIPE.
        ssize_t n = ::send(socket_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            if (static_cast<std::size_t>(n) == size) {
                error.clear();
                return true;
            }
            error = std::make_error_code(std::errc::message_size);
            return false;
        }
        int code = errno;
        if (code == EINTR) {
            continue;
        }
        if (code == EAGAIN || code == EWOULDBLOCK) {
            // The reader's queue is full: wait for it to drain, within bounds,
            // rather than losing the message at once.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Less than a whole millisecond left rounds to 0 and ends the wait. A full_queue_wait
            // of zero thus gives up on the first full queue.
            if (left.count() <= 0) {
                error = Errno(code);
                return false;
            }
            // The result of the poll is not needed: after room, timeout or interruption alike, the
            // next send and the deadline decide.
            pollfd watch{socket_, POLLOUT, 0};
            ::poll(&watch, 1, static_cast<int>(left.count()));
            continue;
        }
        error = ReaderGone(code) ? std::make_error_code(std::errc::no_such_file_or_directory)
                                 : Errno(code);
        return false;
    }
}

}  // namespace taliq::platform
