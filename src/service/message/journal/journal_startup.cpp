#include "service/message/journal/journal_startup.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "common/base/log/log.h"

namespace taliq::logic {
namespace {

namespace fs = std::filesystem;

class Cleaner {
public:
    explicit Cleaner(const std::vector<fs::path>& held) {
        for (const auto& path : held) {
            if (!path.empty()) {
                held_.insert(path.lexically_normal());
            }
        }
    }

    // Cleans below `folder`; true when `folder` must stay (something held is
    // in it).
    bool Clean(const fs::path& folder) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) {
            if (error != std::errc::no_such_file_or_directory) {
                base::LogRecord() << "Cannot read " << folder.string() << " to remove leftovers: "
                                  << error.message() << ".";
            }
            return true;
        }
        bool keep = false;
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const fs::path path = it->path().lexically_normal();
            if (Held(path)) {
                keep = true;
                continue;
            }
            const auto status = fs::symlink_status(path, error);
            if (error) {
                keep = true;
                break;
            }
            if (fs::is_directory(status) && Clean(path)) {
                keep = true;
                continue;
            }
            Remove(path, keep);
        }
        if (error) {
            base::LogRecord() << "Cannot read " << folder.string() << " to remove leftovers: "
                              << error.message() << ".";
            keep = true;
        }
        return keep;
    }

    std::size_t removed() const { return removed_; }

private:
    // Held itself or a folder held in whole; a folder above a held file is
    // walked, not kept whole.
    bool Held(const fs::path& path) const {
        for (fs::path at = path; !at.empty(); at = at.parent_path()) {
            if (held_.count(at)) {
                return true;
            }
            if (at == at.parent_path()) {
                break;
            }
        }
        return false;
    }

    void Remove(const fs::path& path, bool& keep) {
        std::error_code error;
        // A link is removed as a link; a folder is empty by now.
        if (fs::remove(path, error)) {
            ++removed_;
            base::LogRecord() << "Removed leftover " << path.string() << ".";
        } else if (error) {
            keep = true;
            base::LogRecord() << "Cannot remove leftover " << path.string() << ": "
                              << error.message() << ".";
        }
    }

    std::set<fs::path> held_;
    std::size_t removed_ = 0;
};

}  // namespace

std::size_t RemoveUnheldFiles(const std::vector<fs::path>& folders,
                              const std::vector<fs::path>& held) {
    Cleaner cleaner(held);
    for (const auto& folder : folders) {
        std::error_code error;
        // The folder itself must be a folder; a link in its place is not walked.
        if (fs::is_directory(fs::symlink_status(folder, error))) {
            cleaner.Clean(folder.lexically_normal());
        }
    }
    return cleaner.removed();
}

}  // namespace taliq::logic
