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

void InitializeLogging(const std::filesystem::path& folder, const std::string& name,
                       bool remove_old_files, const LogOptions& options) {
    auto manager = std::make_shared<internal::LogManagerImpl>(options);
    // Started before it is installed: a statement never finds it half made.
    manager->Init(folder, name, remove_old_files);
    Exchange(std::move(manager));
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

LogRecord::LogRecord(const char* category) : manager_(Installed()) {
    if (manager_ != nullptr) {
        category_ = category;
        stream_ = std::make_unique<std::ostringstream>();
        // Numbers read the same whatever locale the program set globally.
        stream_->imbue(std::locale::classic());
    }
}

LogRecord::~LogRecord() {
    if (manager_ != nullptr && stream_) {
        manager_->Write(category_, stream_->str());
    }
}

}  // namespace taliq::base
