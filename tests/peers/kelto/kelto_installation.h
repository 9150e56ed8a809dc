#pragma once

// A KELTO server installation laid out in a folder, as the service finds one:
//
//   Config/keltoserver.xml            DBServer connection string, FileServer settings
//   Data/kelto.db                     the organisation (SQLite, journal_mode DELETE)
//   Files/Common/<2 chars>/<id>.dat   the file store
//   Files/InfoServer/UserPhotoFiles/<user id>.zip   the photo store
//
// The database has the KELTO tables the service reads (SYS_User, KELTO_Dept,
// KELTO_DeptUser, KELTO_UserDetail, KELTO_UserLevel) and the administrators'
// role tables (App_Right_Role, App_Right_UserRole); inserts and updates of
// users and departments take the next row version from triggers, as the KELTO
// server's rowversion columns do. Every change is one committed transaction
// of its own, so it moves the file's modification time.
//
// Not thread-safe: one test drives one installation.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace taliq::peer::kelto {

struct PeerUser {
    std::int32_t id = 0;
    std::string account;
    std::string password = "secret";
    std::int32_t password_type = 0;
    std::string name;
    std::int16_t gender = 0;
    std::string mobile;
    std::string email;
    std::string phone;
    std::int32_t auth_type = 0;
    // SYS_User column 17: 1 leaves the user out of the organisation.
    std::int32_t disabled = 0;
    // Only used while the row-version triggers are off.
    std::int32_t row_version = 0;
};

struct PeerDepartment {
    std::int32_t id = 0;
    std::int32_t parent_id = 0;
    std::string name;
    std::int16_t sort_order = 0;
    // Only used while the row-version triggers are off.
    std::int32_t row_version = 0;
};

struct ZipEntry {
    std::string name;  // a name ending in '/' is a folder entry
    std::string data;
};

// A FileServer element without extra settings.
inline constexpr const char* kPlainFileServer =
    "<FileServer Port=\"8009\" Root=\"../Files\">\n  <Log Level=\"2\"/>\n</FileServer>";

struct InstallationOptions {
    // The spelling of the connection-string attribute: "DBConnstring" or
    // "DBConnString".
    std::string attribute = "DBConnstring";
    // The FileServer element as written into the file; empty: none.
    std::string file_server = kPlainFileServer;
    // Line ends of the configuration file.
    bool crlf = true;
};

class KeltoInstallation {
public:
    // Lays the tree out under `root` (created when missing) with an empty
    // organisation.
    explicit KeltoInstallation(std::filesystem::path root, InstallationOptions options = {});
    // Ends the file-server stand-ins it started.
    ~KeltoInstallation();

    KeltoInstallation(const KeltoInstallation&) = delete;
    KeltoInstallation& operator=(const KeltoInstallation&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path ConfigFile() const;
    std::filesystem::path DatabaseFile() const;
    std::filesystem::path FileStore() const;
    std::filesystem::path PhotoStore() const;

    // Points the machine's registry (INSTALLDIR of the KELTO server's key,
    // under this process's machine root) at this installation.
    void RegisterInstallDir() const;

    // The configuration file. The connection string the service reads is
    // "Provider=KELTO.SQLite;DBQ=../Data/kelto.db;Mode=Read" (".." stands for
    // the install folder).
    static std::string ConfigXml(const std::string& attribute, const std::string& connection_string,
                                 const std::string& file_server, bool crlf = true);
    static std::string DefaultConnectionString();
    void WriteConfig(const std::string& content) const;

    // Organisation changes, each one transaction.
    void AddDepartment(const PeerDepartment& department);
    void AddDepartments(const std::vector<PeerDepartment>& departments);
    // Changes every column of the rows with that id.
    void ChangeDepartment(const PeerDepartment& department);
    void RemoveDepartment(std::int32_t id);
    void AddUser(const PeerUser& user, const std::vector<std::int32_t>& department_ids = {});
    void AddUsers(const std::vector<PeerUser>& users);
    void ChangeUser(const PeerUser& user);
    // Sets SYS_User column 17 (1: excluded, 0: back in).
    void ExcludeUser(std::int32_t id, bool excluded);
    // Removes the user's rows and memberships.
    void RemoveUser(std::int32_t id);
    void AddMembership(std::int32_t department_id, std::int32_t user_id);
    void AddMemberships(const std::vector<std::pair<std::int32_t, std::int32_t>>& memberships);
    // A KELTO_UserDetail row: its "ID" text and "Position".
    void AddDetail(const std::string& id_text, const std::string& position);
    void SetLevel(const std::string& account, std::int32_t level);
    // Any statements, in one transaction (tests that need a table of their own).
    void Execute(const std::string& sql);
    // Off: inserts and updates keep the row_version they are given.
    void SetRowVersionTriggers(bool enabled);
    // The single number the query yields.
    std::int64_t QueryNumber(const std::string& sql) const;

    // Holds the database's exclusive lock (as a writer in the middle of its
    // commit) until the object goes.
    class WriteLock {
    public:
        explicit WriteLock(const std::filesystem::path& database);
        ~WriteLock();
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

    private:
        sqlite3* db_ = nullptr;
    };
    std::unique_ptr<WriteLock> HoldWriteLock() const;

    // Damages one page in the middle of `table`'s rows, so that reading the
    // table breaks off after its first rows. False when the table fits in one
    // page (add more rows).
    bool CorruptTable(const std::string& table);

    // The file store.
    std::filesystem::path StoredFilePath(const std::string& id) const;
    std::filesystem::path AddStoredFile(const std::string& id, const std::string& content);
    // The photo store.
    std::filesystem::path PhotoPath(std::int32_t user_id) const;
    std::filesystem::path AddPhoto(std::int32_t user_id, const std::vector<ZipEntry>& entries);

    // Starts a stand-in process whose program is a copy of a sleeping program
    // at `program` (for example root()/"Server"/"Vaultkeep.exe"): its started
    // name is the file name of `program`. Returns its pid.
    pid_t StartProcess(const std::filesystem::path& program);
    // Waits until the process ended (true) or `timeout` passed (false).
    bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout);
    bool IsRunning(pid_t pid);

private:
    void CreateDatabase();

    std::filesystem::path root_;
    InstallationOptions options_;
    std::vector<pid_t> processes_;
};

}  // namespace taliq::peer::kelto
