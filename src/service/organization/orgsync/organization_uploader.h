#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "service/managers/bridge_managers.h"
#include "service/result/result.h"

namespace taliq::network {
class CgiSession;
struct Response;
}  // namespace taliq::network
namespace taliq::protocol {
struct CgiResponsePackage;
}

namespace taliq::logic {

class ConfigManager;

// One organisation upload: compares the database's data versions and row
// counts with the ones last uploaded, writes the department and user files,
// uploads both (type 1, then type 2) with their size and MD5, asks the server
// to sync its contacts from them, and stores the versions and counts only when
// that succeeded.
//
// Upload and every step run on the LogicThread; the cgi session answers there.
// The callback gets exactly one Result per Upload: synchronously when the pass
// ends before its first request. Upload may be called again from the callback
// (a retry starts afresh). The files are removed when the pass ends, whatever
// its outcome: they hold the users' passwords.
//
// Results: code 8 both data versions 0, 9 the department file, 10 the user
// file not written (or its size or digest unreadable); otherwise the cgi
// Result of the failed request, or success.
class OrganizationUploader : public std::enable_shared_from_this<OrganizationUploader> {
public:
    // `folder` holds the two files; empty: the config folder.
    OrganizationUploader(std::shared_ptr<ConfigManager> config_manager,
                         std::shared_ptr<network::CgiSession> cgi_session,
                         std::shared_ptr<DatabaseMonitorInterface> database_monitor,
                         std::filesystem::path folder = {});

    OrganizationUploader(const OrganizationUploader&) = delete;
    OrganizationUploader& operator=(const OrganizationUploader&) = delete;

    // Set before the first Upload.
    void SetCallback(ResultCallback callback);
    void Upload();

    const std::filesystem::path& department_path() const { return department_path_; }
    const std::filesystem::path& user_path() const { return user_path_; }

private:
    using CgiPackage = std::shared_ptr<protocol::CgiResponsePackage>;
    using CgiResponse = std::shared_ptr<network::Response>;

    void UploadDepartmentFile();
    void OnDepartmentFileUploaded(const CgiResponse& response, const CgiPackage& package);
    void UploadUserFile();
    void OnUserFileUploaded(const CgiResponse& response, const CgiPackage& package);
    void RequireSyncOrganization();
    void OnRequireSyncResponse(const CgiResponse& response, const CgiPackage& package);
    void FinishWithSuccess();
    // Removes the files and hands the Result to the callback.
    void Finish(const std::shared_ptr<Result>& result);
    // Sends one file; false (with its code given to the callback) when its
    // size or digest cannot be read.
    bool SendFile(bool is_user_file);

    const std::shared_ptr<ConfigManager> config_manager_;
    const std::shared_ptr<network::CgiSession> cgi_session_;
    const std::shared_ptr<DatabaseMonitorInterface> database_monitor_;
    const std::filesystem::path folder_;
    ResultCallback callback_;
    // Read at the start of each pass; stored on success. A change of either
    // list's (row count, highest version) makes a pass upload.
    std::int32_t department_version_ = 0;
    std::int32_t user_version_ = 0;
    std::uint32_t department_count_ = 0;
    std::uint32_t user_count_ = 0;
    std::filesystem::path department_path_;
    std::filesystem::path user_path_;
};

}  // namespace taliq::logic
