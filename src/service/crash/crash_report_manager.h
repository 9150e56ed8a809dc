#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "service/logupload/log_upload_form.h"

namespace boost::system {
class error_code;
}
namespace taliq::base {
class InterprocessMessageSource;
class Thread;
}  // namespace taliq::base
namespace taliq::network {
class Session;
}

namespace taliq::logic {

class ConfigManager;

// Zips one crash dump and posts it to the log-collection endpoint (with the
// dump channel id). Made, run and completed on the owner's thread.
class DumpUploader : public LogCollectionUploader {
public:
    explicit DumpUploader(std::shared_ptr<network::Session> session);

    // Archive beside the dump ("<dump>.zip"), post, then callback once:
    // code 3 when the dump is gone, 1 when the zip failed, the network result,
    // or success.
    void Upload();
};

struct CrashReportOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(3600);
    // Empty: the installation's dump folder.
    std::filesystem::path dump_dir;
};

// Sends the crash dumps of the dump folder to the log-collection endpoint: one
// dump per pass, a pass at Start and then one every period (3600 s). A dump
// that uploaded is deleted; one that failed stays and waits behind the others.
// All work runs on the LogicThread; the manager is never stopped, its timer
// ends with the thread.
class CrashReportManager : public std::enable_shared_from_this<CrashReportManager> {
public:
    explicit CrashReportManager(std::shared_ptr<base::InterprocessMessageSource> message_source,
                                CrashReportOptions options = {});
    ~CrashReportManager();

    CrashReportManager(const CrashReportManager&) = delete;
    CrashReportManager& operator=(const CrashReportManager&) = delete;

    // Keeps the configuration manager, makes its own HTTP session and the timer.
    void Initialize(const std::shared_ptr<ConfigManager>& config_manager);
    // The first pass as soon as the LogicThread is free.
    void Start();

    // Passes finished so far (for tests and diagnostics).
    int passes() const { return passes_.load(); }

    // The next dump: a regular file named "*.dmp" (exact case), in folder
    // order, those that failed before behind the others. Empty when none.
    std::filesystem::path GetNextDumpFile();

private:
    void UploadNextDump();
    void ScheduleNextUpload();
    void OnTimer(const boost::system::error_code& error);
    void OnUploadFinished(const std::shared_ptr<Result>& result);

    struct Timer;

    std::shared_ptr<ConfigManager> config_manager_;
    std::shared_ptr<network::Session> session_;
    std::shared_ptr<base::Thread> logic_thread_;
    std::filesystem::path current_dump_path_;
    std::shared_ptr<DumpUploader> uploader_;
    std::unique_ptr<Timer> timer_;
    std::shared_ptr<base::InterprocessMessageSource> message_source_;
    const CrashReportOptions options_;
    // Dumps whose upload failed, oldest failure first. LogicThread only.
    std::vector<std::filesystem::path> failed_dumps_;
    std::atomic<int> passes_{0};
};

}  // namespace taliq::logic
