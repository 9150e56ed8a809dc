#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/managers/bridge_managers.h"
#include "service/organization/avatar/avatar_upload_times.h"

namespace taliq::network {
class CgiSession;
struct Response;
}  // namespace taliq::network
namespace taliq::protocol {
struct CgiResponsePackage;
struct UploadAvatarResponsePackage;
}  // namespace taliq::protocol

namespace taliq::logic {

// MD5 of res/default_avatar.jpg: an archive holding it is recorded without an
// upload (the Taliq side shows its own default).
inline constexpr const char* kDefaultAvatarMd5 = "69f328f79c144ead1da35f01a9bc088b";

// Copies changed KELTO user pictures to Taliq. A run looks at every KELTO user
// whose photo-store archive is newer than the time recorded for the user,
// from the last user to the first; each picture is unpacked into the work
// folder, read and removed, uploaded ("tq_upload_img") and reported for the
// user's account ("tq_syn_img"); then the time is recorded. One request is out
// at a time. The run ends by saving the times and calling `finished`.
//
// Begin and every completion run on the LogicThread; no lock. The owner calls
// Begin again only after `finished`.
class AvatarUploader : public std::enable_shared_from_this<AvatarUploader> {
public:
    struct Paths {
        // Empty: the store of the KELTO installation, found at each run.
        std::filesystem::path photo_folder;
        // Empty: <config folder>/AvatarUploadTimes.
        std::filesystem::path times_file;
        // Empty: <temp folder>/Avatars. Made by the constructor.
        std::filesystem::path work_folder;
    };

    struct UploadItem {
        std::int32_t id = 0;
        std::u16string account;
        std::int64_t last_upload = 0;
        std::filesystem::path photo_path;
        std::string url;
    };

    // `clock` gives seconds since 1970 UTC; empty: the system clock.
    AvatarUploader(std::shared_ptr<DatabaseMonitorInterface> database_monitor,
                   std::shared_ptr<network::CgiSession> cgi_session, Paths paths = {},
                   std::function<std::int64_t()> clock = {});

    AvatarUploader(const AvatarUploader&) = delete;
    AvatarUploader& operator=(const AvatarUploader&) = delete;

    void SetFinished(std::function<void()> finished) { finished_ = std::move(finished); }
    void Begin();

    const AvatarUploadTimes& times() const { return times_; }
    const std::filesystem::path& work_folder() const { return paths_.work_folder; }

private:
    using Item = std::shared_ptr<UploadItem>;
    using CgiResponse = std::shared_ptr<network::Response>;

    void UploadNext();
    bool UploadOne(const Item& item);
    // The picture's bytes, empty when there is none to send; `is_default` when
    // the archive holds the shipped default picture.
    std::string LoadAvatar(const std::filesystem::path& archive, bool& is_default);
    void OnUploadAvatarResponse(const Item& item, const CgiResponse& response,
                                const std::shared_ptr<protocol::UploadAvatarResponsePackage>& package);
    void SyncAvatars();
    void OnSyncAvatarsResponse(const CgiResponse& response,
                               const std::shared_ptr<protocol::CgiResponsePackage>& package);

    const std::shared_ptr<DatabaseMonitorInterface> database_monitor_;
    const std::shared_ptr<network::CgiSession> cgi_session_;
    Paths paths_;
    const std::function<std::int64_t()> clock_;
    std::vector<Item> pending_;
    std::set<Item> in_flight_;
    std::vector<Item> to_sync_;
    AvatarUploadTimes times_;
    std::function<void()> finished_;
};

// The account as Taliq names it: ';' wherever KELTO has ','.
std::string AvatarAccount(const std::u16string& account);

}  // namespace taliq::logic
