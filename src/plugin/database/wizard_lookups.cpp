/*
 * Answers three separate questions for the wizard: who the administrators are, whether the RCA
 * table has a row, and which process has a given name. LoadAdministrators joins three tables by
 * hand over one connection, going from role name to role id, from role id to user ids, and from
 * user ids to user records. ReadAll carries each of these passes and hands every fetched row to a
 * callback. HasRcaCorps uses a connection of its own and needs no more than one fetch.
 */
#include "plugin/database/wizard_lookups.h"

#include <set>

#include "common/base/log/log.h"
#include "platform/process_list/process_list.h"
#include "service/organization/database/rowset.h"

namespace taliq::storage {
namespace {

constexpr TableName kRoleTable = "App_Right_Role";
constexpr TableName kUserRoleTable = "App_Right_UserRole";
constexpr TableName kUserTable = "SYS_User";
constexpr TableName kRcaCorpsTable = "RCA_FrdCorps";

// The record buffers, in UTF-16 units with their terminating zero.
constexpr std::size_t kRoleNameText = 129;
// Leaves room for 64 units of text.
constexpr std::size_t kShortText = 65;

// The Chinese name must match exactly; only the English one ignores case, and only for A to Z.
// Comparing lengths first keeps the index within both strings and rejects "Administrators", which
// has 14 letters against 13.
bool IsAdministratorRole(const std::u16string& name) {
    if (name == u"管理员") {
        return true;
    }
    const std::u16string administrator = u"administrator";
    if (name.size() != administrator.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        if (c >= u'A' && c <= u'Z') {
            // For 'D' this is 68 - 65 + 97 = 100, which is 'd'.
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        if (c != administrator[i]) {
            return false;
        }
    }
    return true;
}

// Reads every row of `table` into `row`; the failure logged with `line` and
// the result code in decimal. A read that fails half-way fails the lookup.
template <typename RowFunction>
bool ReadAll(const DatabaseConnection& connection, TableName table, int min_columns,
             const char* line, RowFunction&& row) {
    int error = 0;
    auto rowset = Rowset::Open(connection, table, min_columns, error);
    if (!rowset) {
        base::LogRecord() << line << error << ".";
        return false;
    }
    for (;;) {
        switch (rowset->Next()) {
            case Rowset::Fetch::kRow:
                // A callback returns false to stop early. That is a success, so ReadAll still
                // returns true and the caller must note for itself whether it found anything.
                if (!row(*rowset)) {
                    return true;
                }
                break;
            case Rowset::Fetch::kEnd:
                return true;
            case Rowset::Fetch::kError:
                base::LogRecord() << line << rowset->error() << ".";
                return false;
        }
    }
}

}  // namespace

// The column count passed to each ReadAll is the highest column its callback reads: 2, 2 and 12.
// Raise it when a callback starts to read a later column.
std::vector<std::shared_ptr<const model::KeltoUser>> LoadAdministrators(DatabaseReader& reader) {
    std::vector<std::shared_ptr<const model::KeltoUser>> administrators;
    auto connection = reader.OpenConnection();
    if (!connection) {
        return administrators;
    }
    bool found_role = false;
    std::int32_t role_id = 0;
    if (!ReadAll(*connection, kRoleTable, 2, "Load role id failed. Error: ", [&](Rowset& row) {
            if (IsAdministratorRole(row.Text(2, kRoleNameText))) {
                role_id = row.Int32(1);
                found_role = true;
                // Stops at the first match, so a second role with a matching name is not
                // considered.
                return false;
            }
            return true;
        })) {
        return administrators;
    }
    // Without an administrator role nobody is an administrator; role 0 would
    // name whoever has no role.
    if (!found_role) {
        return administrators;
    }
    // A set, so a user mapped to the role twice is held once, and the pass over the user table can
    // test each id quickly.
    std::set<std::int32_t> user_ids;
    if (!ReadAll(*connection, kUserRoleTable, 2, "Load user role map failed. Error: ",
                 [&](Rowset& row) {
                     if (row.Int32(2) == role_id) {
                         user_ids.insert(row.Int32(1));
                     }
                     return true;
                 })) {
        return administrators;
    }
    // Collected apart from administrators, which stays empty throughout. A read that breaks off
    // half-way therefore returns an empty list and not a partial one.
    std::vector<std::shared_ptr<const model::KeltoUser>> found;
    if (!ReadAll(*connection, kUserTable, 12, "Load administrator info failed. Error: ",
                 [&](Rowset& row) {
                     const std::int32_t id = row.Int32(1);
                     if (user_ids.count(id) != 0) {
                         auto user = std::make_shared<model::KeltoUser>();
                         user->id = id;
                         user->account = row.Text(2, kShortText);
                         user->name = row.Text(6, kShortText);
                         user->gender = row.Int16(8);
                         user->mobile = row.Text(10, kShortText);
                         user->email = row.Text(11, kShortText);
                         user->phone = row.Text(12, kShortText);
                         found.push_back(std::move(user));
                     }
                     return true;
                 })) {
        return administrators;
    }
    return found;
}

// False means either no row or a failure on the way; the caller cannot tell them apart. The
// connection string is looked up until one is found and then kept for later calls, while the
// connection is opened anew each time.
bool RcaDatabaseReader::HasRcaCorps() {
    if (connection_string_.empty()) {
        connection_string_ = GetKeltoServerConnectionString("RCAServer", location_);
        if (connection_string_.empty()) {
            return false;
        }
    }
    auto connection = DatabaseConnection::Open(connection_string_);
    if (!connection) {
        return false;
    }
    int error = 0;
    auto rowset = Rowset::Open(*connection, kRcaCorpsTable, 1, error);
    if (!rowset) {
        base::LogRecord() << "[RcaDatabaseReader] Open rca table failed. Error: "
                          << DatabaseErrorText(error) << ".";
        return false;
    }
    // One fetch decides: both the end of the table and a read error give false.
    return rowset->Next() == Rowset::Fetch::kRow;
}

}  // namespace taliq::storage

namespace taliq {

// With several processes of the same name, the first in the list's order wins. Entries without a
// name are skipped, so an empty name gives 0 and does not match one of them.
pid_t FindProcessIdByName(const std::string& name) {
    for (const platform::ProcessEntry& entry : platform::ListProcesses()) {
        if (!entry.name.empty() && entry.name == name) {
            return entry.pid;
        }
    }
    return 0;
}

}  // namespace taliq
