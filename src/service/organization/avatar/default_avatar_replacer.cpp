/*
 * Fills gaps in the KELTO photo store with the default picture. `Run` narrows the accounts in
 * three steps: activated ones not yet handled, then those the database knows by id, then those
 * whose archive is absent. `handled_` is the state carried between runs; an account enters it once
 * its archive is seen or written, so a failed write or an unknown account comes up again at the
 * next run.
 */
#include "service/organization/avatar/default_avatar_replacer.h"

#include <cstdint>
#include <map>
#include <system_error>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/statistic/statistic_event.h"
#include "common/base/system/text.h"
#include "service/organization/avatar/avatar_archive.h"
#include "service/organization/model/kelto_records.h"
#include "service/organization/orgsync/presence_components.h"
#include "service/statistic/statistic_manager.h"

namespace taliq::logic {

namespace fs = std::filesystem;

DefaultAvatarReplacer::DefaultAvatarReplacer(
    std::shared_ptr<ActivatedAccountMonitorInterface> activated_accounts,
    std::shared_ptr<DatabaseMonitorInterface> database_monitor,
    std::shared_ptr<StatisticManager> statistic_manager, Paths paths)
    : activated_accounts_(std::move(activated_accounts)),
      database_monitor_(std::move(database_monitor)),
      statistic_manager_(std::move(statistic_manager)),
      paths_(std::move(paths)) {}

void DefaultAvatarReplacer::Run() {
    base::LogRecord() << "[DefaultAvatarReplacer] Begin replacing default avatars.";
    // Account -> KELTO user id; 0 until the database names the account.
    std::map<std::string, std::int32_t> work;
    // Lower case is the key on both sides of the match, so "Anna" and "anna" in the activated list
    // become one entry and match a user spelled either way.
    for (const std::string& account : activated_accounts_->GetActivatedAccounts()) {
        std::string lower = base::ToLower(account);
        if (handled_.count(lower) == 0) {
            work.emplace(std::move(lower), 0);
        }
    }
    std::map<std::string, std::int32_t> found;
    if (!work.empty()) {
        for (const auto& user : database_monitor_->GetAccounts()) {
            auto entry = work.find(base::ToLower(base::WideToUtf8(user->account)));
            // The first user of an account wins. Ids go to `found` while `work` keeps the whole
            // key set, so equal sizes mean that no wanted account is left and the scan can stop.
            if (entry != work.end() && found.count(entry->first) == 0) {
                found.emplace(entry->first, user->id);
                if (found.size() == work.size()) {
                    break;
                }
            }
        }
    }
    const fs::path folder = paths_.photo_folder.empty() ? GetUserPhotoFolder() : paths_.photo_folder;
    if (!found.empty() && folder.empty()) {
        base::LogRecord() << "[DefaultAvatarReplacer] KELTO install folder unknown.";
    } else if (!found.empty()) {
        // Tested before the creation, so that a folder already seen there keeps the mode it has.
        std::error_code error;
        const bool made = !fs::exists(folder, error);
        fs::create_directories(folder, error);
        // The KELTO server reads its photo store under its own account,
        // whatever this process's umask left.
        if (made && !error) {
            // Mode 0755: 0700 for the owner, 0050 for the group, 0005 for others. An error here
            // does not stop the run.
            fs::permissions(folder,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::replace, error);
            error.clear();
        }
        // Accounts the database does not name have no archive of their own:
        // they wait for a later run instead of writing "0.zip".
        for (const auto& [account, id] : found) {
            const fs::path archive = GetAvatarArchivePath(folder, id);
            error.clear();
            // Looks at the entry itself and not at a link's target, so a dangling link counts as
            // an archive and is left alone. A status that cannot be read is treated like an absent
            // archive.
            const fs::file_status status = fs::symlink_status(archive, error);
            if (!error && fs::exists(status)) {
                handled_.insert(account);
                continue;
            }
            if (!GenerateDefaultAvatar(archive)) {
                continue;
            }
            base::LogRecord() << "[DefaultAvatarReplacer] Replaced default avatar for " << account
                              << ", " << id << ".";
            handled_.insert(account);
            if (statistic_manager_) {
                statistic_manager_->AddSimpleItem(statistic_event::kKeltoAvatarReplace, 0);
            }
        }
    }
    base::LogRecord() << "[DefaultAvatarReplacer] End replacing default avatars.";
}

// The result decides whether `Run` marks the account as handled.
bool DefaultAvatarReplacer::GenerateDefaultAvatar(const fs::path& archive) {
    const fs::path picture =
        paths_.default_picture.empty() ? GetDefaultAvatarPath() : paths_.default_picture;
    if (!ZipAvatar(picture, archive)) {
        base::LogRecord() << "[DefaultAvatarReplacer] Generate avatar failed. Error: " << 1
                          << ", Source: " << base::QuotedPath(picture)
                          << ", Destination: " << base::QuotedPath(archive) << ".";
        return false;
    }
    return true;
}

}  // namespace taliq::logic
