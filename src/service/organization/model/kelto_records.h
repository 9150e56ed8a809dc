#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace taliq::model {

// One user of the KELTO server as its database holds it. Made by the database
// reader and never changed afterwards: a reload makes new records, so a holder
// of an older list keeps a consistent snapshot. Text is UTF-16 as read.
struct KeltoUser {
    std::int32_t id = 0;
    // Every ',' of the database's account is stored as ';'.
    std::u16string account;
    std::u16string name;
    // 0 male, any other value female.
    std::int16_t gender = 0;
    std::u16string mobile;
    std::u16string phone;
    std::u16string email;
    // As the KELTO server stores it; goes only into the uploaded user file.
    std::u16string password;
    std::int32_t passwordType = 0;
    std::int32_t authType = 0;
    std::u16string position;
    std::int32_t level = 0;
    std::int32_t rowVersion = 0;
    // Left out of the uploaded user file and of the accounts messages may go to.
    bool excluded = false;
    // One entry per membership row, in row order; duplicates and unknown ids stay.
    std::vector<std::int32_t> departmentIds;
};

// One department of the KELTO server.
struct KeltoDepartment {
    std::int32_t id = 0;
    // 0 for a top-level department.
    std::int32_t parentId = 0;
    std::u16string name;
    std::int16_t sortOrder = 0;
    std::int32_t rowVersion = 0;
};

}  // namespace taliq::model
