#include "common/base/log/log.h"

#include <atomic>

#include "common/base/log/log_manager_impl.h"

namespace taliq::base {

namespace {

std::atomic<LogManager*> g_manager{nullptr};

// A manager still installed at process exit is deleted then.
struct ExitGuard {
    ~ExitGuard() { delete g_manager.exchange(nullptr); }
} g_exit_guard;

}  // namespace

void InitializeLogging(const std::filesystem::path& folder, const std::string& name,
                       bool remove_old_files, const LogOptions& options) {
    auto* manager = new internal::LogManagerImpl(options);
    delete g_manager.exchange(manager);
    manager->Init(folder, name, remove_old_files);
}

void ShutdownLogging() {
    LogManager* manager = g_manager.load();
    if (manager == nullptr) {
        return;
    }
    manager->Shutdown();
    g_manager = nullptr;
    delete manager;
}

LogManager* InstalledLogManager() {
    return g_manager.load();
}

LogRecord::LogRecord(const char* category) : manager_(g_manager.load()) {
    if (manager_ != nullptr) {
        category_ = category;
        stream_ = std::make_unique<std::ostringstream>();
    }
}

LogRecord::~LogRecord() {
    if (manager_ != nullptr && stream_) {
        manager_->Write(category_, stream_->str());
    }
}

}  // namespace taliq::base
