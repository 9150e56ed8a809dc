#include "cdn/media/task_files.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "cdn/comm/xlogger.h"
#include "cdn/core/cdn_state.h"
#include "cdn/media/upload_context.h"

namespace pbc::cdn {
namespace {

namespace fs = std::filesystem;

const char kTaskFilesTag[] = "CdnTaskFiles";

bool endsWith(const std::string& text, const char* suffix) {
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

const char* kindText(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::symlink:
            return "a link";
        default:
            return "not a regular file";
    }
}

// Every look is at the entry itself (symlink_status): a link is seen as a
// link, never as what it points to.
class Sweeper {
public:
    TaskFileSweep result;

    void sweepResumeFolder(const fs::path& folder) {
        if (!isRealFolder(folder))
            return;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            if (isResumeFileName(it->path().filename().string()))
                take(it->path());
        }
        if (error)
            XLOG_PRINTF(kLevelError, kTaskFilesTag, "cannot read %s: %s", folder.c_str(),
                        error.message().c_str());
    }

    void sweepWorkingFiles(const fs::path& top) {
        if (!isRealFolder(top))
            return;
        std::vector<fs::path> folders{top};
        while (!folders.empty()) {
            fs::path folder = std::move(folders.back());
            folders.pop_back();
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end;
                 it.increment(error)) {
                std::error_code statusError;
                fs::file_status status = it->symlink_status(statusError);
                bool named = isWorkingFileName(it->path().filename().string());
                if (fs::is_directory(status)) {
                    // A real folder of the tree: walked, and kept even when so named.
                    folders.push_back(it->path());
                    if (named)
                        leaveAlone(it->path(), status);
                } else if (named) {
                    take(it->path());
                }
            }
            // One folder that cannot be read does not end the walk.
            if (error)
                XLOG_PRINTF(kLevelError, kTaskFilesTag, "cannot read %s: %s", folder.c_str(),
                            error.message().c_str());
        }
    }

    // A folder to walk must be one itself; a link in its place is not followed.
    bool isRealFolder(const fs::path& folder) {
        std::error_code error;
        fs::file_status status = fs::symlink_status(folder, error);
        if (fs::is_directory(status))
            return true;
        if (fs::exists(status))
            leaveAlone(folder, status);
        return false;
    }

private:
    void take(const fs::path& path) {
        std::error_code error;
        fs::file_status status = fs::symlink_status(path, error);
        if (!fs::exists(status))
            return;
        if (!fs::is_regular_file(status)) {
            leaveAlone(path, status);
            return;
        }
        // remove() unlinks the name: were it a link by now, the link would go, not its target.
        if (fs::remove(path, error)) {
            ++result.removed;
        } else if (error) {
            ++result.failed;
            XLOG_PRINTF(kLevelError, kTaskFilesTag, "removing %s failed: %s", path.c_str(),
                        error.message().c_str());
        }
    }

    void leaveAlone(const fs::path& path, const fs::file_status& status) {
        XLOG_PRINTF(kLevelWarn, kTaskFilesTag, "left alone: %s is %s", path.c_str(),
                    kindText(status));
        result.leftAlone.push_back(path.string());
    }
};

}  // namespace

std::string resumeFilePath(const std::string& root, const char* folder,
                           const std::string& fileKey) {
    return root.substr(0, kMaxRootLength) + folder + "/" +
           cdnMd5Hex(fileKey.data(), fileKey.size()) + kResumeFileSuffix;
}

bool isWorkingFileName(const std::string& name) {
    return name.size() > std::strlen(kWorkingFileSuffix) && endsWith(name, kWorkingFileSuffix);
}

bool isResumeFileName(const std::string& name) {
    constexpr size_t kDigits = 32;
    if (name.size() != kDigits + std::strlen(kResumeFileSuffix) ||
        !endsWith(name, kResumeFileSuffix))
        return false;
    for (size_t i = 0; i < kDigits; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

TaskFileSweep sweepTaskFiles(const std::string& root, const std::string& workingFolder) {
    Sweeper sweeper;
    if (isInited()) {
        // Tasks may be running: their files are their own.
        XLOG_PRINTF(kLevelError, kTaskFilesTag, "task files not swept: the library is inited");
        return sweeper.result;
    }
    if (!root.empty()) {
        std::string base = root.substr(0, kMaxRootLength);
        // The library's own folder above both kinds' must not lead elsewhere either.
        if (sweeper.isRealFolder(base + "cdn")) {
            sweeper.sweepResumeFolder(base + kDownloadResumeFolder);
            sweeper.sweepResumeFolder(base + kUploadResumeFolder);
        }
    }
    if (!workingFolder.empty())
        sweeper.sweepWorkingFiles(workingFolder);
    return sweeper.result;
}

}  // namespace pbc::cdn
