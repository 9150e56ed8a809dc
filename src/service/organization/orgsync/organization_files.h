#pragma once

// The two organisation files the server imports: "Department.csv" and
// "User.csv", comma-separated, code page 936 (GBK), CRLF after every line, no
// byte-order mark. The server reads them byte for byte. They carry the users'
// passwords, so they are written 0600 through a temporary file, never logged,
// and removed by the uploader once the pass is over.
//
// Every KELTO department id is written as id + 1 (0, the parent of top-level
// departments, becomes 1). The functions keep no state and run on the
// caller's thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "service/managers/bridge_managers.h"

namespace taliq::logic {

inline constexpr const char* kDepartmentFileName = "Department.csv";
inline constexpr const char* kUserFileName = "User.csv";

// True when the file was written whole and renamed into place. A folder that
// is missing or cannot take the file is logged ("Open department info file
// failed") and leaves no file; any later write error gives false silently.
bool WriteDepartmentCsv(const KeltoDepartmentList& departments, const std::filesystem::path& path);
// Users whose `excluded` is set get no line. `departments` only decides which
// department ids of a user are written.
bool WriteUserCsv(const KeltoDepartmentList& departments, const KeltoUserList& users,
                  const std::filesystem::path& path);

// <folder>/Department.csv and <folder>/User.csv; the folder defaults to the
// config folder.
void GetOrganizationFilePaths(std::filesystem::path& department_path,
                              std::filesystem::path& user_path,
                              const std::filesystem::path& folder = {});

// The user's departments column: each id in order that is 0 or known, once,
// as id + 1, joined by ';'.
std::u16string FormatUserDepartments(const std::unordered_set<std::int32_t>& known_ids,
                                     const std::vector<std::int32_t>& department_ids);

// CR and LF become ' ', ',' becomes '_'; nothing else changes.
std::u16string SanitizeCsvField(std::u16string_view text);

// The file contents as written (for the writers and their benchmark).
std::string BuildDepartmentCsv(const KeltoDepartmentList& departments);
std::string BuildUserCsv(const KeltoDepartmentList& departments, const KeltoUserList& users);

}  // namespace taliq::logic
