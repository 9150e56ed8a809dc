#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peers/taliq/organization_file.h"
#include "service/organization/orgsync/organization_files.h"
#include "service/organization/orgsync/code_page_936.h"
#include "service/organization/organization_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq {
namespace {

namespace fs = std::filesystem;
using logic::KeltoDepartmentList;
using logic::KeltoUserList;
using test::Department;
using test::User;

// The two header lines in code page 936, as the server expects them.
const std::string kDepartmentHeaderBytes =
    "\xb2\xbf\xc3\xc5\xc3\xfb\xb3\xc6,\xb2\xbf\xc3\xc5ID,\xb8\xb8\xb2\xbf\xc3\xc5ID,"
    "\xc5\xc5\xd0\xf2\r\n";
const std::string kUserHeaderBytes =
    "\xd0\xd5\xc3\xfb,\xd5\xca\xba\xc5,\xca\xd6\xbb\xfa\xba\xc5,\xd3\xca\xcf\xe4,"
    "\xcb\xf9\xd4\xda\xb2\xbf\xc3\xc5,\xd6\xb0\xce\xbb,\xd0\xd4\xb1\xf0,\xc3\xdc\xc2\xeb,"
    "\xc3\xdc\xc2\xeb\xc0\xe0\xd0\xcd,\xd1\xe9\xd6\xa4\xb7\xbd\xca\xbd,\xd7\xf9\xbb\xfa,"
    "\xc8\xa8\xd6\xb5\r\n";

std::string Decoded(const std::string& bytes) {
    std::string text;
    EXPECT_TRUE(peer::DecodeCodePage936(bytes, text));
    return text;
}

std::shared_ptr<model::KeltoUser> FullUser() {
    auto user = User(12, u"zhang;san", u"张三", {0, 5, 5, 9});
    user->mobile = u"13800000000";
    user->email = u"z@example.com";
    user->position = u"工程师";
    user->gender = 2;
    user->password = u"p,w\r\nd";
    user->passwordType = 1;
    user->authType = -3;
    user->phone = u"010-1";
    user->level = 7;
    return user;
}

struct FileCase {
    std::string name;
    KeltoDepartmentList departments;
    KeltoUserList users;
    // The lines after the header, in UTF-8, each without its CR LF.
    std::vector<std::string> department_lines;
    std::vector<std::string> user_lines;
};

TEST(OrganizationFilesTest, LinesAreWrittenInTheServersFormat) {
    auto excluded = User(13, u"gone", u"Gone");
    excluded->excluded = true;
    auto male = User(14, u"li", u"李四", {9, 5});
    auto none = User(15, u"wang");
    const std::vector<FileCase> cases = {
        {"empty lists give the headers only", {}, {}, {}, {}},
        {"ids shifted by one, parent 0 becomes 1, sort order signed",
         {Department(0, 0, u"Top", 3), Department(7, 0, u"研发部", -1), Department(5, 7, u"Sub")},
         {},
         {"Top,1,1,3", "研发部,8,1,-1", "Sub,6,8,0"},
         {}},
        {"comma and line breaks in fields",
         {Department(1, 0, u"A, B\r\nC\nD\rE")},
         {},
         {"A_ B  C D E,2,1,0"},
         {}},
        {"a user's columns: departments 0,5,5,9 with 5 known, gender 2",
         {Department(5, 0, u"Five")},
         {FullUser()},
         {"Five,6,1,0"},
         {"张三,zhang;san,13800000000,z@example.com,1;6,工程师,女,p_w  d,1,-3,010-1,7"}},
        {"unknown first id leaves no separator; excluded users have no line; no departments",
         {Department(5, 0, u"Five")},
         {excluded, male, none},
         {"Five,6,1,0"},
         {"李四,li,,,6,,男,,0,0,,0", ",wang,,,,,男,,0,0,,0"}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path department_path = dir / "Department.csv";
        const fs::path user_path = dir / "User.csv";
        ASSERT_TRUE(logic::WriteDepartmentCsv(c.departments, department_path));
        ASSERT_TRUE(logic::WriteUserCsv(c.departments, c.users, user_path));
        const std::string department_bytes = test::ReadFile(department_path);
        const std::string user_bytes = test::ReadFile(user_path);
        ASSERT_EQ(department_bytes.substr(0, kDepartmentHeaderBytes.size()), kDepartmentHeaderBytes);
        ASSERT_EQ(user_bytes.substr(0, kUserHeaderBytes.size()), kUserHeaderBytes);

        std::string department_text;
        for (const auto& line : c.department_lines) {
            department_text += line + "\r\n";
        }
        std::string user_text;
        for (const auto& line : c.user_lines) {
            user_text += line + "\r\n";
        }
        EXPECT_EQ(Decoded(department_bytes.substr(kDepartmentHeaderBytes.size())), department_text);
        EXPECT_EQ(Decoded(user_bytes.substr(kUserHeaderBytes.size())), user_text);
        // What the server reads back.
        EXPECT_TRUE(peer::ParseOrganizationFile(1, department_bytes).ok);
        EXPECT_TRUE(peer::ParseOrganizationFile(2, user_bytes).ok);
    }
}

TEST(OrganizationFilesTest, GenderIsOneCodePage936Character) {
    test::TempDir dir;
    auto woman = User(1, u"a");
    woman->gender = 2;
    auto man = User(2, u"b");
    ASSERT_TRUE(logic::WriteUserCsv({}, {woman, man}, dir / "User.csv"));
    const std::string body = test::ReadFile(dir / "User.csv").substr(kUserHeaderBytes.size());
    EXPECT_EQ(body, ",a,,,,,\xc5\xae,,0,0,,0\r\n,b,,,,,\xc4\xd0,,0,0,,0\r\n");
}

TEST(OrganizationFilesTest, CharacterOutsideTheCodePageBecomesAQuestionMarkAndTheIdIsLoggedOnce) {
    test::TempDir dir;
    std::vector<std::string> lines;
    {
        test::LogCapture log;
        auto user = User(42, u"smile", u"A\U0001F600B\U0001F600");
        user->position = u"\U0001F600";
        // A lone surrogate has no form in any code page either.
        auto broken = User(43, u"x", std::u16string(u"C") + char16_t(0xD800) + u"D");
        ASSERT_TRUE(logic::WriteUserCsv({}, {user, broken}, dir / "User.csv"));
        ASSERT_TRUE(
            logic::WriteDepartmentCsv({Department(9, 0, u"\U0001F600")}, dir / "Department.csv"));
        lines = log.Texts();
    }
    EXPECT_EQ(test::ReadFile(dir / "User.csv").substr(kUserHeaderBytes.size()),
              "A?B?,smile,,,,?,\xc4\xd0,,0,0,,0\r\nC?D,x,,,,,\xc4\xd0,,0,0,,0\r\n");
    EXPECT_EQ(test::ReadFile(dir / "Department.csv").substr(kDepartmentHeaderBytes.size()),
              "?,10,1,0\r\n");
    const std::string prefix =
        "[OrganizationUploader] Characters outside code page 936 written as '?'. ";
    EXPECT_EQ(test::CountLines(lines, prefix + "UserId: 42."), 1u);
    EXPECT_EQ(test::CountLines(lines, prefix + "UserId: 43."), 1u);
    EXPECT_EQ(test::CountLines(lines, prefix + "DepartmentId: 9."), 1u);
}

TEST(OrganizationFilesTest, FilesArePrivateAndReplaceAPlantedLinkWithoutWritingThroughIt) {
    test::TempDir dir;
    const fs::path victim = dir / "victim";
    test::WriteFile(victim, "keep");
    fs::create_symlink(victim, dir / "User.csv");
    ASSERT_TRUE(logic::WriteUserCsv({}, {User(1, u"a")}, dir / "User.csv"));
    EXPECT_EQ(test::ReadFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "User.csv"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "User.csv").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the file and the untouched victim.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

TEST(OrganizationFilesTest, MissingFolderOrAFolderInTheWayFailsWithTheOpenLine) {
    test::TempDir dir;
    std::vector<std::string> lines;
    {
        test::LogCapture log;
        EXPECT_FALSE(logic::WriteDepartmentCsv({}, dir / "missing" / "Department.csv"));
        fs::create_directory(dir / "User.csv");
        EXPECT_FALSE(logic::WriteUserCsv({}, {}, dir / "User.csv"));
        EXPECT_FALSE(logic::WriteUserCsv({}, {}, dir / "missing" / "User.csv"));
        lines = log.Texts();
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::is_directory(dir / "User.csv"));
    EXPECT_EQ(test::CountLines(lines, "[OrganizationUploader] Open department info file failed. "
                                      "Path: \"" + (dir / "missing" / "Department.csv").string() +
                                      "\"."),
              1u);
    EXPECT_EQ(test::CountLines(lines, "[OrganizationUploader] Open user info file failed. Path: \"" +
                                          (dir / "missing" / "User.csv").string() + "\"."),
              1u);
    // No temporary file is left beside the folder that was in the way.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(OrganizationFilesTest, EncoderTable) {
    struct Case {
        std::u16string text;
        std::string bytes;
        std::size_t replaced;
    };
    const std::vector<Case> cases = {
        {u"", "", 0},
        {u"plain ASCII", "plain ASCII", 0},
        {u"\u20AC", "\x80", 0},
        {u"男女", "\xc4\xd0\xc5\xae", 0},
        {u"A\U0001F600B", "A?B", 1},
        {std::u16string(u"x") + char16_t(0xDC00) + u"y", "x?y", 1},
        // A high surrogate with nothing after it.
        {std::u16string(u"z") + char16_t(0xD83D), "z?", 1},
        {u"\U0001F600\U0001F600", "??", 2},
    };
    logic::CodePage936Encoder encoder;
    ASSERT_TRUE(encoder.ok());
    for (const Case& c : cases) {
        std::string out = "<";
        EXPECT_EQ(encoder.Append(c.text, out), c.replaced) << c.bytes;
        EXPECT_EQ(out, "<" + c.bytes);
    }
}

TEST(OrganizationFilesTest, DepartmentIdsOfAUser) {
    struct Case {
        std::vector<std::int32_t> ids;
        std::u16string text;
    };
    const std::unordered_set<std::int32_t> known = {5, -1, INT32_MAX};
    const std::vector<Case> cases = {
        {{}, u""},
        {{0}, u"1"},
        {{0, 5, 5, 9}, u"1;6"},
        {{9, 5}, u"6"},
        {{9, 8}, u""},
        {{-1, 0, 0}, u"0;1"},
        // The id + 1 of the largest id wraps as the signed 32-bit value it is.
        {{INT32_MAX}, u"-2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logic::FormatUserDepartments(known, c.ids), c.text);
    }
}

TEST(OrganizationFilesTest, PathsLieInTheGivenFolder) {
    fs::path department, user;
    logic::GetOrganizationFilePaths(department, user, "/some/config");
    EXPECT_EQ(department, fs::path("/some/config/Department.csv"));
    EXPECT_EQ(user, fs::path("/some/config/User.csv"));
}

}  // namespace
}  // namespace taliq
