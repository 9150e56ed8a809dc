#include "service/organization/orgsync/organization_uploader.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/hash/md5.h"
#include "common/base/log/log.h"
#include "common/base/statistic/statistic_event.h"
#include "common/base/system/folders.h"
#include "common/base/system/text.h"
#include "common/network/cgi_session.h"
#include "service/config/config_manager.h"
#include "service/organization/orgsync/organization_files.h"
#include "service/result/cgi_result.h"
#include "service/statistic/statistic_manager.h"

namespace taliq::logic {

namespace {

namespace fs = std::filesystem;
namespace event = statistic_event;

// The size the file system reports and the MD5 of the bytes read; nothing when
// either cannot be had (an all-ones size would go to the server as a size).
struct FileFacts {
    std::uint64_t size = 0;
    std::string md5;
};

std::optional<FileFacts> ReadFileFacts(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    base::MD5 md5;
    std::vector<char> block(64 * 1024);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0) {
            md5.Update(block.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return FileFacts{static_cast<std::uint64_t>(size), md5.HexDigest()};
}

std::string Unsigned(std::int32_t value) {
    return std::to_string(static_cast<std::uint32_t>(value));
}

}  // namespace

OrganizationUploader::OrganizationUploader(std::shared_ptr<ConfigManager> config_manager,
                                           std::shared_ptr<network::CgiSession> cgi_session,
                                           std::shared_ptr<DatabaseMonitorInterface> database_monitor,
                                           std::filesystem::path folder)
    : config_manager_(std::move(config_manager)),
      cgi_session_(std::move(cgi_session)),
      database_monitor_(std::move(database_monitor)),
      folder_(std::move(folder)) {}

void OrganizationUploader::SetCallback(ResultCallback callback) {
    callback_ = std::move(callback);
}

void OrganizationUploader::Upload() {
    base::LogRecord() << "[OrganizationUploader] Start uploading organization.";
    department_version_ = database_monitor_->GetDepartmentVersion();
    user_version_ = database_monitor_->GetUserVersion();
    if (department_version_ == 0 && user_version_ == 0) {
        base::LogRecord() << "[OrganizationUploader] Get data version failed.";
        StatisticManager::IncreaseCount(event::kCreateCsvFailed);
        Finish(MakeErrorResult(kResultDataVersionFailed));
        return;
    }
    // Lists after versions: the monitor installs lists first, so these are at
    // least as new as the versions, and the counts are those of the files.
    const KeltoDepartmentList departments = database_monitor_->GetDepartments();
    const KeltoUserList users = database_monitor_->GetAccounts();
    department_count_ = static_cast<std::uint32_t>(departments.size());
    user_count_ = static_cast<std::uint32_t>(users.size());
    const std::int32_t last_department_version = config_manager_->GetLastDepartmentVersion();
    const std::int32_t last_user_version = config_manager_->GetLastUserVersion();
    const std::uint32_t last_department_count = config_manager_->GetLastDepartmentCount();
    const std::uint32_t last_user_count = config_manager_->GetLastUserCount();
    base::LogRecord() << "[OrganizationUploader] Department versions: ("
                      << Unsigned(last_department_version) << "," << Unsigned(department_version_)
                      << "), user versions: (" << Unsigned(last_user_version) << ","
                      << Unsigned(user_version_) << "), department counts: ("
                      << last_department_count << "," << department_count_ << "), user counts: ("
                      << last_user_count << "," << user_count_ << ").";
    // A deleted row lowers the count while the highest version may stay.
    if (last_department_version == department_version_ && last_user_version == user_version_ &&
        last_department_count == department_count_ && last_user_count == user_count_) {
        base::LogRecord() << "[OrganizationUploader] Versions are same, no need to upload.";
        FinishWithSuccess();
        return;
    }
    GetOrganizationFilePaths(department_path_, user_path_, folder_);
    if (!WriteDepartmentCsv(departments, department_path_)) {
        base::LogRecord() << "[OrganizationUploader] Generate department file failed.";
        StatisticManager::IncreaseCount(event::kCreateCsvFailed);
        Finish(MakeErrorResult(kResultDepartmentFileFailed));
        return;
    }
    if (!WriteUserCsv(departments, users, user_path_)) {
        base::LogRecord() << "[OrganizationUploader] Generate user file failed.";
        StatisticManager::IncreaseCount(event::kCreateCsvFailed);
        Finish(MakeErrorResult(kResultUserFileFailed));
        return;
    }
    StatisticManager::IncreaseCount(event::kCreateCsvSucceeded);
    base::LogRecord() << "[OrganizationUploader] DepartmentCount: " << departments.size()
                      << ", UserCount: " << users.size() << ".";
    UploadDepartmentFile();
}

void OrganizationUploader::UploadDepartmentFile() {
    SendFile(false);
}

void OrganizationUploader::UploadUserFile() {
    SendFile(true);
}

bool OrganizationUploader::SendFile(bool is_user_file) {
    const fs::path& path = is_user_file ? user_path_ : department_path_;
    const char* kind = is_user_file ? "user" : "department";
    const std::optional<FileFacts> facts = ReadFileFacts(path);
    if (!facts) {
        base::LogRecord() << "[OrganizationUploader] Read " << kind << " file failed.";
        StatisticManager::IncreaseCount(event::kCreateCsvFailed);
        Finish(MakeErrorResult(is_user_file ? kResultUserFileFailed : kResultDepartmentFileFailed));
        return false;
    }
    base::LogRecord() << "[OrganizationUploader] Begin uploading " << kind
                      << " file. Size: " << facts->size << ", Md5: " << facts->md5 << ".";
    auto self = shared_from_this();
    auto step = is_user_file ? &OrganizationUploader::OnUserFileUploaded
                             : &OrganizationUploader::OnDepartmentFileUploaded;
    cgi_session_->UploadClientKey(
        config_manager_->GetClientKey(), is_user_file, path.string(), facts->md5, facts->size,
        [self, step](const CgiResponse& response, const CgiPackage& package) {
            (self.get()->*step)(response, package);
        });
    return true;
}

void OrganizationUploader::OnDepartmentFileUploaded(const CgiResponse& response,
                                                    const CgiPackage& package) {
    if (!network::CgiSucceeded(response, package)) {
        base::LogRecord() << "[OrganizationUploader] Upload department file failed. "
                          << network::FormatCgiResult(response, package) << ".";
        StatisticManager::IncreaseCount(event::kUploadCsvFailed);
        Finish(MakeCgiResult(response, package));
        return;
    }
    base::LogRecord() << "[OrganizationUploader] Upload department file succeeded.";
    UploadUserFile();
}

void OrganizationUploader::OnUserFileUploaded(const CgiResponse& response,
                                              const CgiPackage& package) {
    if (!network::CgiSucceeded(response, package)) {
        base::LogRecord() << "[OrganizationUploader] Upload user file failed. "
                          << network::FormatCgiResult(response, package) << ".";
        StatisticManager::IncreaseCount(event::kUploadCsvFailed);
        Finish(MakeCgiResult(response, package));
        return;
    }
    base::LogRecord() << "[OrganizationUploader] Upload user file succeeded.";
    StatisticManager::IncreaseCount(event::kUploadCsvSucceeded);
    RequireSyncOrganization();
}

void OrganizationUploader::RequireSyncOrganization() {
    base::LogRecord() << "[OrganizationUploader] Begin requiring sync organization.";
    auto self = shared_from_this();
    cgi_session_->SyncContacts(config_manager_->GetClientKey(),
                               [self](const CgiResponse& response, const CgiPackage& package) {
                                   self->OnRequireSyncResponse(response, package);
                               });
}

void OrganizationUploader::OnRequireSyncResponse(const CgiResponse& response,
                                                 const CgiPackage& package) {
    if (!network::CgiSucceeded(response, package)) {
        base::LogRecord() << "[OrganizationUploader] Require sync oragnization failed. "
                          << network::FormatCgiResult(response, package) << ".";
        if (!(package && package->error_code == -2)) {
            StatisticManager::IncreaseCount(event::kRequestOrganizationFailed);
        }
        Finish(MakeCgiResult(response, package));
        return;
    }
    base::LogRecord() << "[OrganizationUploader] Require sync organization succeeded.";
    StatisticManager::IncreaseCount(event::kRequestOrganizationSucceeded);
    config_manager_->SetLastUploadedLists(department_version_, department_count_, user_version_,
                                          user_count_);
    FinishWithSuccess();
}

void OrganizationUploader::FinishWithSuccess() {
    Finish(MakeResult());
}

void OrganizationUploader::Finish(const std::shared_ptr<Result>& result) {
    if (!department_path_.empty()) {
        base::RemoveFile(department_path_);
    }
    if (!user_path_.empty()) {
        base::RemoveFile(user_path_);
    }
    // The owner may let this uploader go from the callback.
    auto self = shared_from_this();
    if (callback_) {
        callback_(result);
    }
}

}  // namespace taliq::logic
