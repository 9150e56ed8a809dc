/*
 * Checks the database lookups against a KELTO installation in a temporary folder, and the process
 * lookup against a running child. The fixture's helpers replace the rows of the role tables, and a
 * reader made from Options() then turns those rows into a list of administrators. The RCA test
 * works on an SQLite file of its own below the same root.
 */
#include "plugin/database/wizard_lookups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "peers/kelto/kelto_installation.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq::storage {
namespace {

using peer::kelto::KeltoInstallation;
using peer::kelto::PeerUser;

// Runs `sql` on a database file of its own (the RCA database).
void ExecuteOn(const std::filesystem::path& file, const std::string& sql) {
    // sqlite3_open creates the file when it is absent, but not its folder. A failed ASSERT leaves
    // only this function, not the calling test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class WizardLookupsTest : public ::testing::Test {
protected:
    DatabaseReaderOptions Options() const {
        DatabaseReaderOptions options;
        options.location.install_dir = kelto_.root();
        options.location.temp_dir = dir_ / "temp";
        return options;
    }

    // Opens a new reader on each call, so the ids reflect the tables as they stand now, in the
    // order the lookup returns them.
    std::vector<std::int32_t> AdministratorIds() {
        DatabaseReader reader(Options());
        std::vector<std::int32_t> ids;
        for (const auto& user : LoadAdministrators(reader)) {
            ids.push_back(user->id);
        }
        return ids;
    }

    // Takes the rows as SQL text, such as "(1, 'Guest'), (2, 'x')". At least one row is needed, as
    // an empty VALUES is a syntax error.
    void Roles(const std::string& values) {
        kelto_.Execute("DELETE FROM App_Right_Role; INSERT INTO App_Right_Role VALUES " + values);
    }
    // Each row is (user id, role id): "(20, 2)" gives user 20 the role 2.
    void UserRoles(const std::string& values) {
        kelto_.Execute("DELETE FROM App_Right_UserRole; INSERT INTO App_Right_UserRole VALUES " +
                       values);
    }

    // Declared before kelto_, which is built from its path and destroyed before it.
    test::TempDir dir_{"wizdb"};
    KeltoInstallation kelto_{dir_ / "kelto"};
};

TEST_F(WizardLookupsTest, AdministratorsFollowTheFirstAdministratorRoleInUserOrder) {
    // Rows in this order: the list follows it, not the ids or the role table.
    for (int id : {30, 10, 20, 40}) {
        PeerUser user;
        user.id = id;
        user.account = "u" + std::to_string(id);
        user.name = "Name" + std::to_string(id);
        user.mobile = "m" + std::to_string(id);
        user.gender = 1;
        kelto_.AddUser(user);
    }
    struct Case {
        const char* name;
        std::string roles;
        std::string user_roles;
        std::vector<std::int32_t> ids;
    };
    // In the first case role 2 matches and users 20 and 30 hold it; the users were stored as 30,
    // 10, 20, 40, so the result is {30, 20}. In the second, role 5 is the first matching row, so
    // user 30 with role 2 is left out.
    const Case cases[] = {
        {"Chinese name", "(1, 'Guest'), (2, '管理员')", "(20, 2), (10, 1), (30, 2)", {30, 20}},
        {"first of two matching roles", "(5, 'ADMINISTRATOR'), (2, '管理员')",
         "(30, 2), (10, 5), (40, 5)", {10, 40}},
        {"administrator without a user row", "(2, 'Administrator')", "(99, 2), (20, 2)", {20}},
        // Nobody is an administrator when no role is; role 0 is nobody's.
        {"no administrator role", "(1, 'Guest')", "(10, 0), (20, 0)", {}},
        {"a longer name is another role", "(2, 'Administrators')", "(10, 2)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Roles(c.roles);
        UserRoles(c.user_roles);
        EXPECT_EQ(AdministratorIds(), c.ids);
    }

    Roles("(2, 'Administrator')");
    UserRoles("(10, 2)");
    DatabaseReader reader(Options());
    auto administrators = LoadAdministrators(reader);
    // ASSERT, because the lines below index the first element.
    ASSERT_EQ(administrators.size(), 1u);
    EXPECT_EQ(administrators[0]->account, u"u10");
    EXPECT_EQ(administrators[0]->name, u"Name10");
    EXPECT_EQ(administrators[0]->mobile, u"m10");
    EXPECT_EQ(administrators[0]->gender, 1);
    EXPECT_EQ(administrators[0]->password, u"");
}

TEST_F(WizardLookupsTest, AMissingRoleTableGivesNoAdministratorsAndALine) {
    kelto_.Execute("DROP TABLE App_Right_Role");
    // The capture has to exist before the lookup writes its line.
    test::LogCapture log;
    EXPECT_TRUE(AdministratorIds().empty());
    const auto lines = log.Texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Load role id failed. Error: ", 0), 0u) << lines.back();
}

TEST_F(WizardLookupsTest, RcaCorporationsAreFoundOnlyInAFilledTable) {
    const auto rca = kelto_.root() / "Data" / "rca.db";
    RcaDatabaseReader missing(Options().location);
    EXPECT_FALSE(missing.HasRcaCorps());

    ExecuteOn(rca, "CREATE TABLE RCA_FrdCorps(ID INTEGER)");
    RcaDatabaseReader empty(Options().location);
    EXPECT_FALSE(empty.HasRcaCorps());

    ExecuteOn(rca, "INSERT INTO RCA_FrdCorps VALUES (7)");
    // A new reader after each change of the file, so no answer rests on an earlier connection.
    RcaDatabaseReader filled(Options().location);
    EXPECT_TRUE(filled.HasRcaCorps());
}

}  // namespace
}  // namespace taliq::storage

namespace taliq {
namespace {

TEST(FindProcessIdByName, TheNameMustMatchWithItsCase) {
    // A running program with a name longer than the kernel's 15-character
    // command name: a copy of sleep under such a name.
    test::TempDir dir("ktq-lookup");
    // 26 characters; cut to 15 it would be "a-program-with-", so a match on the command name alone
    // would fail.
    const std::string own = "a-program-with-a-long-name";
    std::filesystem::copy_file("/bin/sleep", dir.path() / own);
    const std::string program = (dir.path() / own).string();
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // posix_spawn may return while the exec is still under way, before the
    // child's command line is readable.
    EXPECT_TRUE(test::WaitUntil([&] { return FindProcessIdByName(own) == child; }));
    std::string upper = own;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The child still runs here, so 0 comes from the case of the letters and not from a missing
    // process.
    EXPECT_EQ(FindProcessIdByName(upper), 0);
    EXPECT_EQ(FindProcessIdByName(""), 0);
    EXPECT_EQ(FindProcessIdByName("no-such-program"), 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace taliq
