#pragma once

// The organisation files as the Taliq server reads them: code page 936 (GBK)
// text, no byte-order mark, every line ended by CR LF, fields split at ','.

#include <string>
#include <vector>

namespace taliq::peer {

inline constexpr const char* kDepartmentFileHeader = "部门名称,部门ID,父部门ID,排序";
inline constexpr const char* kUserFileHeader =
    "姓名,帐号,手机号,邮箱,所在部门,职位,性别,密码,密码类型,验证方式,座机,权值";

struct OrganizationFile {
    // Every check passed; otherwise `problem` says why.
    bool ok = false;
    std::string problem;
    // Each line's fields in UTF-8, the header first.
    std::vector<std::vector<std::string>> rows;
};

// Code page 936 bytes to UTF-8; false on bytes the code page does not define.
bool DecodeCodePage936(const std::string& bytes, std::string& utf8);

// Checks and splits one uploaded file of `type` (1 departments, 2 users):
// encoding, line ends, header, and the column count of every row.
OrganizationFile ParseOrganizationFile(int type, const std::string& bytes);

}  // namespace taliq::peer
