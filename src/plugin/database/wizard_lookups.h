#pragma once

// What the wizard asks of the KELTO server besides the user list: its
// administrators, whether its RCA database holds any corporation, and whether
// a program runs. UI thread; each opens what it needs and closes it again.

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "service/organization/database/database_reader.h"

namespace taliq::storage {

// The users holding the administrator role ("管理员" or "Administrator",
// compared without regard to case; the first such role in table order), in
// user table order, with id, account, name, gender, mobile, phone and e-mail
// set. Empty on any failure, and empty when the database has no such role.
std::vector<std::shared_ptr<const model::KeltoUser>> LoadAdministrators(DatabaseReader& reader);

class RcaDatabaseReader {
public:
    explicit RcaDatabaseReader(KeltoServerLocation location = {}) : location_(std::move(location)) {}
    // True when the RCA database opens and its table "RCA_FrdCorps" holds a row.
    bool HasRcaCorps();

private:
    KeltoServerLocation location_;
    std::string connection_string_;
};

}  // namespace taliq::storage

namespace taliq {

// The id of a running process whose program file name is exactly `name`
// (letter case counts), or 0.
pid_t FindProcessIdByName(const std::string& name);

}  // namespace taliq
