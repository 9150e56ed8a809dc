#include "common/base/log/log.h"

#include <locale>
#include <mutex>

#include "common/base/log/log_manager_impl.h"

namespace taliq::base {

namespace {

// A statement holds the manager it began with, so a manager uninstalled
// meanwhile lives until the last such statement has ended.
std::mutex g_mutex;
std::shared_ptr<LogManager> g_manager;

std::shared_ptr<LogManager> Exchange(std::shared_ptr<LogManager> manager) {
    std::lock_guard lock(g_mutex);
    g_manager.swap(manager);
    return manager;
}

std::shared_ptr<LogManager> Installed() {
    std::lock_guard lock(g_mutex);
    return g_manager;
}

// A manager still installed at process exit is released then.
struct ExitGuard {
    ~ExitGuard() { Exchange(nullptr); }
} g_exit_guard;

}  // namespace

std::optional<ThreadRefusal> InitializeLogging(const std::filesystem::path& folder,
                                               const std::string& name, bool remove_old_files,
                                               const LogOptions& options) {
    auto manager = std::make_shared<internal::LogManagerImpl>(options);
    // Started before it is installed: a statement never finds it half made.
    if (auto refused = manager->Init(folder, name, remove_old_files)) {
        return refused;
    }
    Exchange(std::move(manager));
    return std::nullopt;
}

void ShutdownLogging() {
    // Uninstalled first: a thread that logs from now on finds no manager,
    // instead of one whose thread is going away.
    auto manager = Exchange(nullptr);
    if (manager) {
        manager->Shutdown();
    }
}

bool FlushLogging(std::chrono::milliseconds bound) {
    auto manager = Installed();
    return manager == nullptr || manager->Flush(bound);
}

LogManager* InstalledLogManager() {
    return Installed().get();
}

namespace {

// One stream per thread, set up once and reset after each statement, so a
// statement costs no stream or locale set-up of its own.
struct ThreadStream {
    ThreadStream() {
        // Numbers read the same whatever locale the program set globally.
        stream.imbue(std::locale::classic());
        flags = stream.flags();
        precision = stream.precision();
        fill = stream.fill();
    }
    ~ThreadStream();

    // What a statement's manipulators changed goes back to the start.
    void Reset() {
        stream.clear();
        stream.flags(flags);
        stream.precision(precision);
        stream.fill(fill);
        stream.width(0);
    }

    std::ostringstream stream;
    std::ios_base::fmtflags flags;
    std::streamsize precision;
    char fill;
    bool in_use = false;
};

// A statement in another thread-local object's destructor may come after
// this thread's stream is gone; it then gets a stream of its own.
thread_local bool t_stream_gone = false;
thread_local ThreadStream t_stream;

ThreadStream::~ThreadStream() {
    t_stream_gone = true;
}

}  // namespace

LogRecord::LogRecord(const char* category) : manager_(Installed()) {
    if (manager_ == nullptr) {
        return;
    }
    category_ = category;
    if (!t_stream_gone && !t_stream.in_use) {
        t_stream.in_use = true;
        stream_ = &t_stream.stream;
    } else {
        own_ = std::make_unique<std::ostringstream>();
        own_->imbue(std::locale::classic());
        stream_ = own_.get();
    }
}

LogRecord::~LogRecord() {
    if (stream_ == nullptr) {
        return;
    }
    // Taking the text leaves the stream empty.
    std::string text = std::move(*stream_).str();
    if (own_ == nullptr) {
        t_stream.Reset();
        t_stream.in_use = false;
    }
    manager_->Write(category_, std::move(text));
}

}  // namespace taliq::base
