/*
 * Builds a recursive mutex that works between threads and between processes. Objects with the same
 * lock file path share one state through a process-wide table of weak references, holding a
 * recursive mutex, a file descriptor and a depth count. Lock takes the in-process mutex first and
 * the file lock second, and Unlock releases them in the opposite order.
 */
#include "platform/named_mutex/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/machine_root/machine_root.h"

namespace taliq::platform {

namespace {

constexpr std::string_view kLockSuffix = ".mutex";
constexpr std::size_t kMaxFileName = 255;

}  // namespace

struct NamedMutex::Shared {
    ~Shared() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::recursive_mutex in_process;
    int fd = -1;
    // Counts nested locks so that flock is called only on the first Lock and the last Unlock.
    int depth = 0;  // touched only by the owning thread
};

namespace {

// Never destroyed: a NamedMutex owned by a static object may be destroyed at
// exit after any function-local static made later than it.
std::mutex& TableMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& Table() {
    static auto* const table = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>;
    return *table;
}

int FlockRetrying(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

std::string NamedMutex::FileNameFor(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string file;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' ||
                           byte == '-';
        if (plain) {
            file.push_back(c);
        } else {
            file.push_back('%');
            // Writes the byte as two hex digits: a backslash, 0x5C, gives "%5C", so "Global\A"
            // becomes "Global%5CA.mutex". '%' is itself escaped, which keeps the mapping
            // unambiguous.
            file.push_back(kHex[byte >> 4]);
            file.push_back(kHex[byte & 0x0F]);
        }
    }
    // Leaves room for the six-character suffix, so the escaped name may have at most 249
    // characters.
    if (file.empty() || file.size() + kLockSuffix.size() > kMaxFileName) {
        return {};
    }
    file.append(kLockSuffix);
    return file;
}

NamedMutex::NamedMutex(std::string_view name) : name_(name) {
    const std::string file = FileNameFor(name);
    if (file.empty()) {
        error_ = std::make_error_code(std::errc::invalid_argument);
        return;
    }
    const auto folder = MachineFolder("run", error_);
    if (error_) {
        return;
    }
    const auto path = folder / file;
    // Held across lookup, open and insertion. Two threads that each opened the file would get
    // separate flock owners, and the two objects would no longer share one recursive lock.
    std::lock_guard table_lock(TableMutex());
    auto& slot = Table()[path.string()];
    shared_ = slot.lock();
    if (shared_) {
        return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        error_ = std::error_code(errno, std::generic_category());
        return;
    }
    struct stat info {};
    // Only the file's owner may normally change its mode, so others leave it as it is.
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0660) {
        ::fchmod(fd, 0660);  // the umask may have taken the group's bits
    }
    auto shared = std::make_shared<Shared>();
    shared->fd = fd;
    slot = shared;
    shared_ = std::move(shared);
}

NamedMutex::~NamedMutex() {
    std::lock_guard table_lock(TableMutex());
    shared_.reset();
    // The table holds weak references only, so entries whose last user has gone are swept out
    // here, including a slot left empty by a failed open.
    for (auto it = Table().begin(); it != Table().end();) {
        it = it->second.expired() ? Table().erase(it) : std::next(it);
    }
}

bool NamedMutex::Lock() {
    if (!shared_) {
        return false;
    }
    shared_->in_process.lock();
    if (shared_->depth == 0 && FlockRetrying(shared_->fd, LOCK_EX) != 0) {
        // Without this the thread would keep the in-process mutex after a failed Lock, and other
        // threads would block on it.
        shared_->in_process.unlock();
        return false;
    }
    ++shared_->depth;
    return true;
}

bool NamedMutex::TryLock() {
    if (!shared_ || !shared_->in_process.try_lock()) {
        return false;
    }
    if (shared_->depth == 0 && FlockRetrying(shared_->fd, LOCK_EX | LOCK_NB) != 0) {
        shared_->in_process.unlock();
        return false;
    }
    ++shared_->depth;
    return true;
}

void NamedMutex::Unlock() {
    if (!shared_) {
        return;
    }
    if (--shared_->depth == 0) {
        // The file lock goes while the in-process mutex is still held. In the other order, another
        // thread could lock through the same descriptor and then lose its file lock to this call.
        FlockRetrying(shared_->fd, LOCK_UN);
    }
    shared_->in_process.unlock();
}

}  // namespace taliq::platform
