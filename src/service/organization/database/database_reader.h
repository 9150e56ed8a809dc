#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/organization/database/database_connection.h"
#include "service/organization/database/kelto_server_config.h"
#include "service/organization/model/kelto_records.h"

namespace taliq::storage {

struct DatabaseReaderOptions {
    KeltoServerLocation location;
    std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout;
};

// Reads the KELTO organisation out of the KELTO server's database: the
// departments, and the users with their details, memberships and levels. A
// short-lived value on one thread: make a fresh reader for a fresh read. Each
// list loads at most once; a failed load leaves it unloaded and empty, so a
// later call reads again from the start.
//
// A load succeeds only when every table it needs was read to its end: a read
// error or a busy database fails the whole load (logged), never a part of
// a table taken as the whole organisation.
class DatabaseReader {
public:
    using UserList = std::vector<std::shared_ptr<const model::KeltoUser>>;
    using DepartmentList = std::vector<std::shared_ptr<const model::KeltoDepartment>>;

    explicit DatabaseReader(DatabaseReaderOptions options = {});

    // True once the "DBServer" connection string is known; an empty result is
    // not kept, so the next call reads the configuration again.
    bool EnsureConnectionString();
    std::shared_ptr<DatabaseConnection> OpenConnection();
    // The database file the connection string names; empty when unknown.
    std::string GetDatabaseFilePath();

    bool LoadDepartments();
    bool LoadUsers();
    // The highest row version of each list (0 for an empty list); false when
    // either list cannot be loaded.
    bool GetDataVersions(std::int32_t& department_version, std::int32_t& user_version);
    bool GetUserDataVersion(std::int32_t& user_version);

    // Departments in table order, without those whose parent chain is broken;
    // users ascending by id. Empty until loaded.
    const DepartmentList& departments() const { return departments_; }
    const UserList& users() const { return users_; }

private:
    using UserMap = std::map<std::int32_t, std::shared_ptr<model::KeltoUser>>;

    bool LoadBasicUsers(const DatabaseConnection& connection, UserMap& users);
    bool LoadUserDetails(const DatabaseConnection& connection, UserMap& users);
    bool LoadUserDepartments(const DatabaseConnection& connection, UserMap& users);
    enum class LevelRead { kDone, kOpenFailed, kReadFailed };
    LevelRead LoadUserLevels(const DatabaseConnection& connection, UserMap& users);

    DatabaseReaderOptions options_;
    std::string connection_string_;
    DepartmentList departments_;
    bool departments_loaded_ = false;
    UserList users_;
    bool users_loaded_ = false;
};

}  // namespace taliq::storage
