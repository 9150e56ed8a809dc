/*
 * Decides by a file lock whether this process is the first instance, and lets a later one ask the
 * first to show itself over a Unix socket. The lock alone settles who is first; the socket only
 * carries the request. Acquire comes first and either binds the socket or sends the request, and
 * Listen then hooks the bound socket into the GLib loop. Both files sit in a per-user folder that
 * is checked before either is opened.
 */
#include "plugin/startup/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/machine_root/machine_root.h"

namespace taliq::ui {
namespace {

constexpr const char* kSocketName = "activate.sock";
constexpr const char* kLockName = "instance.lock";

// Fails when the path leaves no room for its ending zero, which the memset supplies. With Linux's
// 108-byte sun_path, 107 characters fit and 108 are refused.
bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size());
    return true;
}

}  // namespace

// The real user id names the folder, the same id CheckFolder compares the owner with: user 0 gets
// "wizard-0".
std::filesystem::path SingleInstanceFolder() {
    std::error_code error;
    const auto run = platform::MachineFolder("run", error);
    const auto base = run.empty() ? platform::MachineRoot() / "run" : run;
    return base / ("wizard-" + std::to_string(getuid()));
}

SingleInstance::SingleInstance(std::filesystem::path folder, std::chrono::milliseconds connect_patience)
    : folder_(std::move(folder)), connect_patience_(connect_patience) {}

// The order matters. The watch goes first so GLib never polls a closed descriptor. The socket file
// is removed only by the instance that bound it, and while the lock is still held; after the
// lock's release it could be a successor's new socket.
SingleInstance::~SingleInstance() {
    if (watch_ != 0) {
        g_source_remove(watch_);
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        std::error_code ignored;
        std::filesystem::remove(folder_ / kSocketName, ignored);
    }
    if (lock_fd_ >= 0) {
        close(lock_fd_);
    }
}

bool SingleInstance::CheckFolder() {
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        error_ = folder_.string() + ": " + std::strerror(errno);
        return false;
    }
    // Only a real folder of ours that nobody else may enter is trusted.
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test. The mask
    // refuses any group or other permission: 0700 leaves 0, while 0755 leaves 055.
    if (lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        error_ = folder_.string() + ": not a private folder of this user";
        return false;
    }
    return true;
}

// A failure after the lock was taken keeps the lock, so a later instance still finds it held
// although nobody listens.
SingleInstance::Outcome SingleInstance::Acquire() {
    if (!CheckFolder()) {
        return Outcome::kUnavailable;
    }
    const auto lock_path = folder_ / kLockName;
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        error_ = lock_path.string() + ": " + std::strerror(errno);
        return Outcome::kUnavailable;
    }
    // LOCK_NB returns at once when another instance holds the lock. The kernel drops the lock when
    // its holder ends, even by a crash, so a lock file left on disk blocks nobody.
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        close(lock_fd_);
        lock_fd_ = -1;
        if (errno != EWOULDBLOCK) {
            error_ = std::string("lock: ") + std::strerror(errno);
            return Outcome::kUnavailable;
        }
        return AskOtherToActivate() ? Outcome::kActivatedOther : Outcome::kOtherUnreachable;
    }
    // The lock is ours: any socket left is from an instance that ended.
    const auto socket_path = folder_ / kSocketName;
    sockaddr_un address{};
    if (!FillAddress(socket_path, address)) {
        error_ = "socket path too long";
        return Outcome::kUnavailable;
    }
    // bind fails on a path that already exists, so the old file has to go first.
    unlink(socket_path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // From listen on, the kernel queues up to the backlog's connections, so a request that arrives
    // before Listen adds its watch waits there and is read later.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_, 4) != 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        if (listen_fd_ >= 0) {
            close(listen_fd_);
            listen_fd_ = -1;
        }
        return Outcome::kUnavailable;
    }
    return Outcome::kFirst;
}

// Tries at least once, then about every 50 ms until the patience is used up: roughly 100 tries for
// the default 5000 ms. Each try takes a new socket.
bool SingleInstance::AskOtherToActivate() {
    sockaddr_un address{};
    if (!FillAddress(folder_ / kSocketName, address)) {
        error_ = "socket path too long";
        return false;
    }
    // The first instance may hold the lock a moment before it listens.
    const auto deadline = std::chrono::steady_clock::now() + connect_patience_;
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_ = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const std::string message = std::string(kActivateMessage) + "\n";
            // MSG_NOSIGNAL turns a closed peer into a failed send; without it SIGPIPE could end
            // the process.
            const bool sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(message.size());
            close(fd);
            if (!sent) error_ = "send failed";
            return sent;
        }
        // Saved first because close may change errno.
        const int failure = errno;
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = std::string("connect: ") + std::strerror(failure);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::Listen(std::function<void()> on_activate) {
    // Does nothing unless Acquire bound the socket, and a second call keeps the first callback.
    if (listen_fd_ < 0 || watch_ != 0) {
        return;
    }
    on_activate_ = std::move(on_activate);
    watch_ = g_unix_fd_add(
        listen_fd_, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<SingleInstance*>(data);
            // The listening socket is non-blocking, so a client that has already gone gives an
            // error here instead of stalling the loop. The accepted socket does block, which is
            // why it gets a receive timeout.
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return G_SOURCE_CONTINUE;
            }
            // Only our own user can reach the folder; the request is still
            // read with a bound and checked before anything happens.
            timeval wait{1, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            char buffer[128];
            std::string text;
            // Stops at a newline, the peer's end, an error or timeout, or 128 bytes. Another read
            // happens only below 128, so the text never exceeds 127 + 128 = 255 bytes.
            for (;;) {
                const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0) break;
                text.append(buffer, static_cast<std::size_t>(got));
                if (text.size() >= sizeof(buffer) || text.find('\n') != std::string::npos) break;
            }
            close(client);
            // The whole text must match, newline included; a cut-off message or one with extra
            // bytes is dropped.
            if (text == std::string(kActivateMessage) + "\n" && self->on_activate_) {
                self->on_activate_();
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

}  // namespace taliq::ui
