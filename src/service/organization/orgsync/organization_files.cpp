/*
 * Builds the department and user CSV texts in memory and writes each to disk in one piece. Records
 * pass through a LineWriter, which cleans the fields, encodes them as GBK and counts replaced
 * characters. Department ids are shifted by the same function in both files, so a user's
 * departments still match the department rows. The user file also needs the department list, to
 * leave out ids that have no row.
 */
#include "service/organization/orgsync/organization_files.h"

#include <system_error>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/folders.h"
#include "platform/temp_file/temp_file.h"
#include "service/organization/model/kelto_records.h"
#include "service/organization/orgsync/code_page_936.h"

namespace taliq::logic {

namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kDepartmentHeader = u"部门名称,部门ID,父部门ID,排序";
constexpr std::u16string_view kUserHeader =
    u"姓名,帐号,手机号,邮箱,所在部门,职位,性别,密码,密码类型,验证方式,座机,权值";
constexpr std::u16string_view kMale = u"男";
constexpr std::u16string_view kFemale = u"女";
constexpr const char* kLineEnd = "\r\n";

// The id as written: the addition wraps like the signed 32-bit value it is.
std::int32_t Shifted(std::int32_t id) {
    // The sum is done unsigned because signed overflow is undefined: 0 gives 1, -1 gives 0, and
    // 2147483647 gives -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1u);
}

void AppendNumber(std::int64_t value, std::string& out) {
    out += std::to_string(value);
}

// One record's line; counts the characters that became '?' so the record's id
// is logged once, whatever the number of fields it touched.
class LineWriter {
public:
    // Keeps references, so the encoder and the string must outlive the writer. A new writer for
    // each record starts the count at 0, while the encoder is shared by the whole file.
    LineWriter(CodePage936Encoder& encoder, std::string& out) : encoder_(encoder), out_(out) {}

    // Text is for values from the database, where a comma or line break would split the row. Raw
    // is for text built here: the header's own commas would become '_' in Text.
    void Text(std::u16string_view text) { replaced_ += encoder_.Append(SanitizeCsvField(text), out_); }
    void Raw(std::u16string_view text) { replaced_ += encoder_.Append(text, out_); }
    void Number(std::int64_t value) { AppendNumber(value, out_); }
    void Comma() { out_ += ','; }
    void End() { out_ += kLineEnd; }
    std::size_t replaced() const { return replaced_; }

private:
    CodePage936Encoder& encoder_;
    std::string& out_;
    std::size_t replaced_ = 0;
};

// Logs the record's kind and id, not the text of the field.
void LogReplaced(const char* kind, std::int32_t id) {
    base::LogRecord() << "[OrganizationUploader] Characters outside code page 936 written as '?'. "
                      << kind << ": " << id << ".";
}

// Through a 0600 temporary file beside the target, renamed over it: the
// target is never seen half written nor reached through a planted link.
bool WriteWhole(const fs::path& path, const std::string& content, const char* open_failed_text) {
    std::error_code error;
    // The temporary lies in the target's folder because a rename replaces a file in one step only
    // within one file system. For "User.csv" the name begins with ".User.csv.tmp".
    const fs::path temp =
        platform::CreateUniqueFile(path.parent_path(), "." + path.filename().string() + ".tmp", error);
    if (temp.empty()) {
        base::LogRecord() << open_failed_text << base::QuotedPath(path) << ".";
        return false;
    }
    // For the user file the temporary may already hold passwords, so a failed write must not leave
    // it behind.
    if (!platform::WritePrivateFile(path, temp, content, error)) {
        base::RemoveFile(temp);
        return false;
    }
    return true;
}

// These are the ids before the shift; FormatUserDepartments looks them up before it adds 1.
std::unordered_set<std::int32_t> KnownIds(const KeltoDepartmentList& departments) {
    std::unordered_set<std::int32_t> ids;
    ids.reserve(departments.size());
    for (const auto& department : departments) {
        ids.insert(department->id);
    }
    return ids;
}

}  // namespace

std::u16string SanitizeCsvField(std::u16string_view text) {
    std::u16string cleaned(text);
    // The fields are written without quotes, so separators have to be replaced. The length stays
    // the same: "a,b" becomes "a_b", and CR LF becomes two spaces.
    for (char16_t& c : cleaned) {
        if (c == u'\r' || c == u'\n') {
            c = u' ';
        } else if (c == u',') {
            c = u'_';
        }
    }
    return cleaned;
}

std::u16string FormatUserDepartments(const std::unordered_set<std::int32_t>& known_ids,
                                     const std::vector<std::int32_t>& department_ids) {
    std::u16string text;
    std::unordered_set<std::int32_t> written;
    for (std::int32_t id : department_ids) {
        // 0 is let through without a row of its own. With 5 and 9 known, the ids 0, 5, 7, 5, 9
        // give "1;6;10": 7 is unknown and the second 5 is a duplicate. If no id is left the column
        // is empty.
        if (id != 0 && known_ids.count(id) == 0) {
            continue;
        }
        if (!written.insert(id).second) {
            continue;
        }
        if (!text.empty()) {
            text += u';';
        }
        for (char c : std::to_string(Shifted(id))) {
            text += static_cast<char16_t>(c);
        }
    }
    return text;
}

std::string BuildDepartmentCsv(const KeltoDepartmentList& departments) {
    CodePage936Encoder encoder;
    std::string out;
    // A rough size that saves reallocations; longer content still fits, as the string grows.
    out.reserve(64 + departments.size() * 48);
    LineWriter header(encoder, out);
    header.Raw(kDepartmentHeader);
    header.End();
    for (const auto& department : departments) {
        LineWriter line(encoder, out);
        line.Text(department->name);
        line.Comma();
        line.Number(Shifted(department->id));
        line.Comma();
        // The parent is shifted like the id, or the tree would break: department 3 under 0 with
        // sort order 2 ends in ",4,1,2". The sort order is written unchanged.
        line.Number(Shifted(department->parentId));
        line.Comma();
        line.Number(department->sortOrder);
        line.End();
        if (line.replaced() != 0) {
            LogReplaced("DepartmentId", department->id);
        }
    }
    return out;
}

std::string BuildUserCsv(const KeltoDepartmentList& departments, const KeltoUserList& users) {
    const std::unordered_set<std::int32_t> known = KnownIds(departments);
    CodePage936Encoder encoder;
    std::string out;
    out.reserve(128 + users.size() * 128);
    LineWriter header(encoder, out);
    header.Raw(kUserHeader);
    header.End();
    for (const auto& user : users) {
        // Excluded users are skipped before a writer is made, so they leave neither an empty line
        // nor a log entry.
        if (user->excluded) {
            continue;
        }
        LineWriter line(encoder, out);
        // The fields must follow the order of kUserHeader, twelve columns with eleven commas. An
        // empty field keeps its comma, so later columns do not move.
        line.Text(user->name);
        line.Comma();
        line.Text(user->account);
        line.Comma();
        line.Text(user->mobile);
        line.Comma();
        line.Text(user->email);
        line.Comma();
        // Holds just digits, ';' and perhaps '-', so it needs no cleaning.
        line.Raw(FormatUserDepartments(known, user->departmentIds));
        line.Comma();
        line.Text(user->position);
        line.Comma();
        // Any value other than 0 is written as female.
        line.Raw(user->gender == 0 ? kMale : kFemale);
        line.Comma();
        line.Text(user->password);
        line.Comma();
        line.Number(user->passwordType);
        line.Comma();
        line.Number(user->authType);
        line.Comma();
        line.Text(user->phone);
        line.Comma();
        line.Number(user->level);
        line.End();
        if (line.replaced() != 0) {
            LogReplaced("UserId", user->id);
        }
    }
    return out;
}

bool WriteDepartmentCsv(const KeltoDepartmentList& departments, const fs::path& path) {
    return WriteWhole(path, BuildDepartmentCsv(departments),
                      "[OrganizationUploader] Open department info file failed. Path: ");
}

bool WriteUserCsv(const KeltoDepartmentList& departments, const KeltoUserList& users,
                  const fs::path& path) {
    return WriteWhole(path, BuildUserCsv(departments, users),
                      "[OrganizationUploader] Open user info file failed. Path: ");
}

void GetOrganizationFilePaths(fs::path& department_path, fs::path& user_path,
                              const fs::path& folder) {
    // The variable has the same name as the namespace, yet base::GetConfigDir still resolves,
    // because lookup before "::" ignores variables.
    const fs::path base = folder.empty() ? base::GetConfigDir() : folder;
    department_path = base / kDepartmentFileName;
    user_path = base / kUserFileName;
}

}  // namespace taliq::logic
