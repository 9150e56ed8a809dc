/*
 * Loads KELTO departments and users into memory and derives a data version for each from the row
 * versions. Each load opens its own connection, builds its result in local containers and fills
 * the member list only after the needed tables were read, so a failed load leaves nothing half
 * done and can be tried again. A loaded flag then makes later calls return at once. Users are
 * joined from four tables: the basic table creates them, and the other three only add to users
 * already in the map.
 */
#include "service/organization/database/database_reader.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/base/log/log.h"
#include "common/base/system/text.h"
#include "service/message/conversion/message_conversion.h"
#include "service/organization/database/rowset.h"

namespace taliq::storage {

namespace {

constexpr TableName kDepartmentTable = "KELTO_Dept";
constexpr TableName kUserTable = "SYS_User";
constexpr TableName kUserDetailTable = "KELTO_UserDetail";
constexpr TableName kDepartmentUserTable = "KELTO_DeptUser";
constexpr TableName kUserLevelTable = "KELTO_UserLevel";

// The record buffers, in UTF-16 units with their terminating zero.
constexpr std::size_t kShortText = 65;
constexpr std::size_t kPasswordText = 129;
constexpr std::size_t kDepartmentNameText = 1024;

// Failing to open and failing part-way are kept apart because the level table treats them
// differently; the other loaders only ask for kDone.
enum class TableRead { kDone, kOpenFailed, kReadFailed };

// Opens `table`, logging `open_line` on failure, and reads every row with
// `row`, to the end of the rows or the first error (`read_line` logged).
template <typename RowFunction>
TableRead ReadTable(const DatabaseConnection& connection, TableName table, int min_columns,
               const char* open_line, const char* read_line, RowFunction&& row) {
    int error = 0;
    auto rowset = Rowset::Open(connection, table, min_columns, error);
    if (!rowset) {
        base::LogRecord() << open_line << DatabaseErrorText(error) << ".";
        return TableRead::kOpenFailed;
    }
    // Rows read before an error have already gone to `row`, so a caller that gets kReadFailed must
    // discard or hold back what its callback gathered.
    for (;;) {
        switch (rowset->Next()) {
            case Rowset::Fetch::kRow:
                row(*rowset);
                break;
            case Rowset::Fetch::kEnd:
                return TableRead::kDone;
            case Rowset::Fetch::kError:
                base::LogRecord() << read_line << DatabaseErrorText(rowset->error()) << ".";
                return TableRead::kReadFailed;
        }
    }
}

// An optional sign and decimal digits only, within the signed 32-bit range.
bool ParseStrictId(const std::string& text, std::int32_t& id) {
    // std::from_chars accepts '-' but not '+', so a plus is stepped over here. The digit check
    // keeps "+-3" from passing as -3 after that step. "+12" gives 12 and "-7" gives -7, while a
    // lone sign is refused.
    std::size_t start = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        start = text[0] == '+' ? 1 : 0;
        if (text.size() == 1 || text[1] < '0' || text[1] > '9') {
            return false;
        }
    }
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    if (first == last) {
        return false;
    }
    const auto [end, error] = std::from_chars(first, last, id);
    // Both tests are needed: "2147483648" fails on range, and "12a" parses as 12 but stops before
    // the end. `id` may have been written in that second case, so use it only when the result is
    // true.
    return error == std::errc() && end == last;
}

template <typename List>
std::int32_t HighestRowVersion(const List& list) {
    // An empty list gives 0. Otherwise the first element is the starting value rather than 0, so
    // versions -5 and -3 give -3.
    std::int32_t version = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        version = i == 0 ? list[i]->rowVersion : std::max(version, list[i]->rowVersion);
    }
    return version;
}

}  // namespace

DatabaseReader::DatabaseReader(DatabaseReaderOptions options) : options_(std::move(options)) {}

bool DatabaseReader::EnsureConnectionString() {
    // Only a non-empty string counts as cached; after a failed lookup the next call asks the
    // configuration again.
    if (!connection_string_.empty()) {
        return true;
    }
    connection_string_ = GetKeltoServerConnectionString("DBServer", options_.location);
    return !connection_string_.empty();
}

// Null covers both a missing connection string and a file that could not be opened; the loaders
// treat the two alike.
std::shared_ptr<DatabaseConnection> DatabaseReader::OpenConnection() {
    if (!EnsureConnectionString()) {
        return nullptr;
    }
    return DatabaseConnection::Open(connection_string_, options_.busy_timeout);
}

std::string DatabaseReader::GetDatabaseFilePath() {
    return EnsureConnectionString() ? DatabaseFilePath(connection_string_) : std::string();
}

bool DatabaseReader::LoadDepartments() {
    if (departments_loaded_) {
        return true;
    }
    const auto connection = OpenConnection();
    if (!connection) {
        return false;
    }
    std::vector<std::shared_ptr<model::KeltoDepartment>> departments;
    // The ids still in `departments`. The pruning below relies on this set, so a department that
    // is dropped has to leave both.
    std::set<std::int32_t> known;
    const bool read = TableRead::kDone == ReadTable(
        *connection, kDepartmentTable, 5, "[DatabaseReader] Open department table failed. Error: ",
        "[DatabaseReader] Read department table failed. Error: ", [&](const Rowset& row) {
            auto department = std::make_shared<model::KeltoDepartment>();
            department->id = row.Int32(1);
            department->parentId = row.Int32(2);
            // A department that is its own parent would pass the pruning, since its parent would
            // be known. Left out of `known` here, it also takes its descendants with it.
            if (department->id == department->parentId) {
                return;
            }
            department->name = row.Text(3, kDepartmentNameText);
            department->sortOrder = row.Int16(4);
            department->rowVersion = row.Int32(5);
            known.insert(department->id);
            departments.push_back(std::move(department));
        });
    if (!read) {
        return false;
    }
    // Passes until nothing more goes, so a whole subtree under a missing
    // parent goes whatever the row order.
    for (bool removed = true; removed;) {
        // With 5 under a missing 4, and 6 under 5, the row order decides the work: if 5 comes
        // first, both go in one pass; if 6 comes first, it still finds 5 and goes in the second
        // pass. Parent 0 marks a top department and needs no entry in `known`.
        removed = false;
        for (auto it = departments.begin(); it != departments.end();) {
            const auto& department = **it;
            if (department.parentId != 0 && !known.count(department.parentId)) {
                base::LogRecord() << "[DatabaseReader] Remove no parent department. Name: "
                                  << base::WideToUtf8(department.name) << ", Id: " << department.id
                                  << ", ParentId: " << department.parentId << ".";
                // The id is taken out before the vector erase, because `department` refers into
                // the element that the erase invalidates.
                known.erase(department.id);
                it = departments.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    departments_.assign(departments.begin(), departments.end());
    departments_loaded_ = true;
    return true;
}

bool DatabaseReader::LoadUsers() {
    if (users_loaded_) {
        return true;
    }
    const auto connection = OpenConnection();
    if (!connection) {
        return false;
    }
    UserMap users;
    // The basic users must come first, as the other loaders look their rows up in this map. The
    // chain stops at the first table that fails.
    if (!LoadBasicUsers(*connection, users) || !LoadUserDetails(*connection, users) ||
        !LoadUserDepartments(*connection, users)) {
        return false;
    }
    // Users without a level table are still the organisation; a level table
    // that breaks off part-way is a failed read like any other.
    if (LoadUserLevels(*connection, users) == LevelRead::kReadFailed) {
        return false;
    }
    users_.reserve(users.size());
    // Only the pointers move into the list; `users` is not used after this.
    for (auto& [id, user] : users) {
        users_.push_back(std::move(user));
    }
    users_loaded_ = true;
    return true;
}

bool DatabaseReader::LoadBasicUsers(const DatabaseConnection& connection, UserMap& users) {
    const bool read = TableRead::kDone == ReadTable(
        connection, kUserTable, 19, "[DatabaseReader] Open basic user table faield. Error: ",
        "[DatabaseReader] Read basic user table failed. Error: ", [&](const Rowset& row) {
            const auto id = row.Int32(1);
            if (users.count(id)) {
                return;  // the first row of an id stays
            }
            auto user = std::make_shared<model::KeltoUser>();
            user->id = id;
            user->account = logic::ReplaceCommaWithSemicolon(row.Text(2, kShortText));
            user->password = row.Text(3, kPasswordText);
            user->passwordType = row.Int32(4);
            user->name = row.Text(6, kShortText);
            user->gender = row.Int16(8);
            user->mobile = row.Text(10, kShortText);
            user->email = row.Text(11, kShortText);
            user->phone = row.Text(12, kShortText);
            user->authType = row.Int32(19);
            // Only the value 1 excludes a user; other non-zero values do not.
            user->excluded = row.Int32(17) == 1;
            user->rowVersion = row.Int32(18);
            users.emplace(id, std::move(user));
        });
    if (!read) {
        users.clear();
    }
    return read;
}

bool DatabaseReader::LoadUserDetails(const DatabaseConnection& connection, UserMap& users) {
    // Ordinals count from 1, so 0 stands for a column not found. This table is read by column
    // name, unlike the others, which use fixed positions.
    int id_column = 0;
    int position_column = 0;
    bool columns_known = false;
    bool columns_logged = false;
    return TableRead::kDone == ReadTable(
        connection, kUserDetailTable, 0, "[DatabaseReader] Open user detail table failed. Error: ",
        "[DatabaseReader] Read user detail table failed. Error: ", [&](const Rowset& row) {
            // The names are looked up at the first row and the ordinals reused for the rest. The
            // comparison is case-sensitive, and the first column of a name is taken.
            if (!columns_known) {
                columns_known = true;
                for (int ordinal = 1; ordinal <= row.ColumnCount(); ++ordinal) {
                    const auto name = row.ColumnName(ordinal);
                    if (name == "ID" && !id_column) {
                        id_column = ordinal;
                    } else if (name == "Position" && !position_column) {
                        position_column = ordinal;
                    }
                }
            }
            if (!id_column || !position_column) {
                // The rows cannot be used: users keep empty positions.
                if (!columns_logged) {
                    columns_logged = true;
                    base::LogRecord() << "[DatabaseReader] User detail table has no ID or "
                                         "Position column.";
                }
                return;
            }
            std::int32_t id = 0;
            // The id is parsed from text so that a row with "12a" is skipped instead of landing on
            // user 12.
            if (!ParseStrictId(row.Utf8Text(id_column), id)) {
                return;
            }
            const auto user = users.find(id);
            // Rows for unknown users are passed over. If a user has several rows, the last one
            // sets the position.
            if (user != users.end()) {
                user->second->position = base::Utf8ToWide(row.Utf8Text(position_column));
            }
        });
}

bool DatabaseReader::LoadUserDepartments(const DatabaseConnection& connection, UserMap& users) {
    return TableRead::kDone == ReadTable(connection, kDepartmentUserTable, 2,
                     "[DatabaseReader] Open user department table failed. Error: ",
                     "[DatabaseReader] Read user department table failed. Error: ",
                     [&](const Rowset& row) {
                         // Column 2 is the user and column 1 the department. A user in several
                         // departments gets one entry per row, in row order; the ids are not
                         // compared with `departments_`.
                         const auto user = users.find(row.Int32(2));
                         if (user != users.end()) {
                             user->second->departmentIds.push_back(row.Int32(1));
                         }
                     });
}

DatabaseReader::LevelRead DatabaseReader::LoadUserLevels(const DatabaseConnection& connection,
                                                         UserMap& users) {
    // Ascending ids: of two users with one account the lower id is found.
    std::map<std::u16string, model::KeltoUser*> by_account;
    for (const auto& [id, user] : users) {
        by_account.emplace(user->account, user.get());
    }
    // Levels are held back until the whole table is read, so a read that breaks off changes no
    // user. The raw pointers stay valid because `users` owns the objects throughout.
    std::vector<std::pair<model::KeltoUser*, std::int32_t>> levels;
    const auto read = ReadTable(connection, kUserLevelTable, 2,
                                "[DatabaseReader] Open user level table failed. Error: ",
                                "[DatabaseReader] Read user level table failed. Error: ",
                                [&](const Rowset& row) {
                                    const auto user = by_account.find(row.Text(1, kShortText));
                                    if (user != by_account.end()) {
                                        levels.emplace_back(user->second, row.Int32(2));
                                    }
                                });
    if (read != TableRead::kDone) {
        return read == TableRead::kOpenFailed ? LevelRead::kOpenFailed : LevelRead::kReadFailed;
    }
    // Applied in row order, so the last row of an account sets its level.
    for (const auto& [user, level] : levels) {
        user->level = level;
    }
    return LevelRead::kDone;
}

bool DatabaseReader::GetDataVersions(std::int32_t& department_version,
                                     std::int32_t& user_version) {
    if (!LoadDepartments()) {
        return false;
    }
    // Already written when the user part below fails, so a caller should use the two versions only
    // if the result is true.
    department_version = HighestRowVersion(departments_);
    return GetUserDataVersion(user_version);
}

// Loads the full user list if needed, not just a number. Once the list is held, the version
// describes that list and not later changes in the database.
bool DatabaseReader::GetUserDataVersion(std::int32_t& user_version) {
    if (!LoadUsers()) {
        return false;
    }
    user_version = HighestRowVersion(users_);
    return true;
}

}  // namespace taliq::storage
