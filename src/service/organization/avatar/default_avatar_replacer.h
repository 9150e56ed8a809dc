#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "service/managers/bridge_managers.h"

namespace taliq::logic {

class ActivatedAccountMonitorInterface;
class StatisticManager;

// Gives every account activated on the Taliq side that has no archive in the
// KELTO photo store the shipped default picture, zipped into "<id>.zip", and
// records statistic event 14 for each archive written. An account is looked
// at once per service run, whether its archive was found or written.
//
// Run runs on the LogicThread (the avatar manager's timer), before each
// avatar upload run; the replacer is used from that thread only.
class DefaultAvatarReplacer {
public:
    struct Paths {
        // Empty: the store of the KELTO installation, found at each run.
        std::filesystem::path photo_folder;
        // Empty: <program folder>/res/default_avatar.jpg.
        std::filesystem::path default_picture;
    };

    // `statistic_manager` may be null (no records).
    DefaultAvatarReplacer(std::shared_ptr<ActivatedAccountMonitorInterface> activated_accounts,
                          std::shared_ptr<DatabaseMonitorInterface> database_monitor,
                          std::shared_ptr<StatisticManager> statistic_manager, Paths paths = {});

    void Run();

    // Writes the default picture into `archive`; logs a failure.
    bool GenerateDefaultAvatar(const std::filesystem::path& archive);

    const std::set<std::string>& handled_accounts() const { return handled_; }

private:
    const std::shared_ptr<ActivatedAccountMonitorInterface> activated_accounts_;
    const std::shared_ptr<DatabaseMonitorInterface> database_monitor_;
    const std::shared_ptr<StatisticManager> statistic_manager_;
    const Paths paths_;
    // Lower case, ';' for ','.
    std::set<std::string> handled_;
};

}  // namespace taliq::logic
