/*
 * Runs DatabaseReader against KELTO databases filled by the tests and checks the department and
 * user lists it builds, the versions it reports and the lines it logs. Typically a test writes
 * rows, creates a reader, calls a load and then reads departments() or users(). GetDataVersions
 * loads both lists itself, so it fails when either cannot be read. The side tables differ in
 * weight: without the level table users still load with level 0, while a missing detail or
 * membership table fails the user list.
 */
#include "service/organization/database/database_reader.h"

#include "common/base/system/text.h"
#include "service/organization/organization_fixture.h"

namespace taliq::storage {
namespace {

using peer::kelto::PeerDepartment;
using test::InstallationFixture;

class DatabaseReaderTest : public InstallationFixture {
protected:
    // Keeps the order of the reader's list, so a caller that compares without sorting checks that
    // order too.
    std::vector<std::int32_t> DepartmentIds(DatabaseReader& reader) {
        std::vector<std::int32_t> ids;
        for (const auto& department : reader.departments()) {
            ids.push_back(department->id);
        }
        return ids;
    }
    std::vector<std::int32_t> UserIds(DatabaseReader& reader) {
        std::vector<std::int32_t> ids;
        for (const auto& user : reader.users()) {
            ids.push_back(user->id);
        }
        return ids;
    }
    // The reference leads to an object held by the reader's list, so do not use it once the reader
    // is gone or has loaded again. An unknown id throws, which GoogleTest reports as a failure of
    // the running test.
    const model::KeltoUser& UserOf(DatabaseReader& reader, std::int32_t id) {
        for (const auto& user : reader.users()) {
            if (user->id == id) {
                return *user;
            }
        }
        throw std::runtime_error("no user " + std::to_string(id));
    }
};

TEST_F(DatabaseReaderTest, BrokenParentChainsAreRemovedWhateverTheRowOrder) {
    // A is a top department because its parent is 0, and B hangs from it. C names parent 4, which
    // has no row, and E hangs from C, so E has to go once C goes.
    const PeerDepartment a{1, 0, "A"}, b{2, 1, "B"}, c{3, 4, "C"}, e{5, 3, "E"};
    // In the last two orders E comes before C, so one pass that checks each row against those
    // still present would keep E. Both also put B before A, and B must not be dropped because its
    // parent's row comes later.
    const std::vector<std::vector<PeerDepartment>> orders = {
        {a, b, c, e}, {e, c, b, a}, {b, e, a, c}};
    for (const auto& order : orders) {
        // The first ids 1, 5 and 2 differ, so each order gets a directory of its own.
        peer::kelto::KeltoInstallation kelto(dir_ / ("order" + std::to_string(order[0].id)));
        kelto.AddDepartments(order);
        auto options = ReaderOptions();
        options.location.install_dir = kelto.root();
        test::LogCapture log;
        DatabaseReader reader(options);
        ASSERT_TRUE(reader.LoadDepartments());
        auto ids = DepartmentIds(reader);
        // Sorted because this test settles which departments stay, not their order.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2}));
        const auto lines = log.Texts();
        EXPECT_EQ(CountLines(lines, "[DatabaseReader] Remove no parent department. Name: C, Id: 3, "
                                    "ParentId: 4."),
                  1u);
        EXPECT_EQ(CountLines(lines, "[DatabaseReader] Remove no parent department. Name: E, Id: 5, "
                                    "ParentId: 3."),
                  1u);
        EXPECT_EQ(lines.size(), 2u);
    }
}

TEST_F(DatabaseReaderTest, ASelfParentedDepartmentIsSkippedAndItsChildrenRemoved) {
    // Department 7 is its own parent, so its chain never reaches 0; once it is left out, 8 has no
    // parent. The fourth value is the sort order, which may be negative.
    kelto_.AddDepartments({{1, 0, "Top", 3}, {7, 7, "Self"}, {8, 7, "Child"}, {9, 1, "Kept", -2}});
    DatabaseReader reader(ReaderOptions());
    ASSERT_TRUE(reader.LoadDepartments());
    ASSERT_EQ(DepartmentIds(reader), (std::vector<std::int32_t>{1, 9}));
    EXPECT_EQ(reader.departments()[0]->name, u"Top");
    EXPECT_EQ(reader.departments()[0]->sortOrder, 3);
    EXPECT_EQ(reader.departments()[1]->parentId, 1);
    EXPECT_EQ(reader.departments()[1]->sortOrder, -2);
}

TEST_F(DatabaseReaderTest, UsersAreJoinedWithDetailsMembershipsAndLevels) {
    auto first = User(12, "zhang,san");
    first.password = "pw";
    first.password_type = 2;
    first.gender = 1;
    first.mobile = "139";
    first.email = "z@k";
    first.phone = "010";
    first.auth_type = 3;
    // The repeated 5 stays in the user's list, and so does 99 although no such department is
    // added: memberships are neither reduced to distinct ids nor checked against departments.
    kelto_.AddUser(first, {5, 5, 99});
    auto duplicate = User(12, "other");
    // The first row with id 12 wins; nothing of this second one reaches the list.
    kelto_.AddUser(duplicate);
    auto excluded = User(3, "li");
    excluded.disabled = 1;
    kelto_.AddUser(excluded);
    auto disabled_two = User(4, "wang");
    // Only the value 1 among those used here excludes a user. Testing for non-zero would wrongly
    // exclude user 4.
    disabled_two.disabled = 2;
    kelto_.AddUser(disabled_two);
    kelto_.AddMembership(6, 12);
    kelto_.AddMembership(6, 1000);  // no such user
    // Only a sign and digits make an id.
    kelto_.AddDetail(" 12", "spaced");
    kelto_.AddDetail("12a", "lettered");
    // Parses to 12, so Manager becomes that user's position, which the spaced and lettered ids
    // must not set.
    kelto_.AddDetail("+12", "Manager");
    kelto_.AddDetail("3", "Clerk");
    kelto_.AddDetail("99999999999", "too large");
    // The account holds ';' where the database has ','.
    kelto_.SetLevel("zhang;san", 7);
    kelto_.SetLevel("li", 4);
    // The trailing comma keeps this from matching account wang, so user 4 stays at level 0.
    kelto_.SetLevel("wang,", 9);

    DatabaseReader reader(ReaderOptions());
    ASSERT_TRUE(reader.LoadUsers());
    // Users come back in ascending id order, although they were added as 12, 3, 4.
    ASSERT_EQ(UserIds(reader), (std::vector<std::int32_t>{3, 4, 12}));
    const auto& zhang = UserOf(reader, 12);
    EXPECT_EQ(zhang.account, u"zhang;san");
    EXPECT_EQ(zhang.name, u"Name zhang,san");
    EXPECT_EQ(zhang.password, u"pw");
    EXPECT_EQ(zhang.passwordType, 2);
    EXPECT_EQ(zhang.gender, 1);
    EXPECT_EQ(zhang.mobile, u"139");
    EXPECT_EQ(zhang.email, u"z@k");
    EXPECT_EQ(zhang.phone, u"010");
    EXPECT_EQ(zhang.authType, 3);
    EXPECT_EQ(zhang.position, u"Manager");
    EXPECT_EQ(zhang.level, 7);
    EXPECT_EQ(zhang.departmentIds, (std::vector<std::int32_t>{5, 5, 99, 6}));
    EXPECT_FALSE(zhang.excluded);
    EXPECT_TRUE(UserOf(reader, 3).excluded);
    EXPECT_EQ(UserOf(reader, 3).position, u"Clerk");
    EXPECT_EQ(UserOf(reader, 3).level, 4);
    EXPECT_FALSE(UserOf(reader, 4).excluded);
    EXPECT_EQ(UserOf(reader, 4).level, 0);
    EXPECT_EQ(UserOf(reader, 4).position, u"");
}

TEST_F(DatabaseReaderTest, TextsAreCutWhereTheRecordBuffersEnd) {
    // 64 units fit an account; a character outside the BMP takes two.
    const std::string long_account = std::string(64, 'a') + "-one";
    const std::string colliding = std::string(64, 'a') + "-two";
    // Id 2 goes in before id 1, so giving the level to the first inserted row would pick the wrong
    // user.
    kelto_.AddUser(User(2, long_account));
    kelto_.AddUser(User(1, colliding));
    // 63 letters and a surrogate pair make 65 units, one too many. The cut keeps the high half
    // D83D and drops the low half.
    auto user = User(3, std::string(63, 'b') + "\xF0\x9F\x98\x80");
    user.password = std::string(200, 'p');
    kelto_.AddUser(user);
    kelto_.SetLevel(std::string(64, 'a'), 5);
    kelto_.AddDepartment({1, 0, std::string(1100, 'd')});

    DatabaseReader reader(ReaderOptions());
    ASSERT_TRUE(reader.LoadUsers());
    ASSERT_TRUE(reader.LoadDepartments());
    EXPECT_EQ(UserOf(reader, 1).account, std::u16string(64, u'a'));
    EXPECT_EQ(UserOf(reader, 2).account, std::u16string(64, u'a'));
    // Both collide after the cut; the lower id is the one the level finds.
    EXPECT_EQ(UserOf(reader, 1).level, 5);
    EXPECT_EQ(UserOf(reader, 2).level, 0);
    EXPECT_EQ(UserOf(reader, 3).account, std::u16string(63, u'b') + u'\xD83D');
    // The limits differ by field: 64 units for an account, 128 for a password, 1023 for a
    // department name.
    EXPECT_EQ(UserOf(reader, 3).password, std::u16string(128, u'p'));
    EXPECT_EQ(reader.departments()[0]->name, std::u16string(1023, u'd'));
}

TEST_F(DatabaseReaderTest, VersionsAreTheHighestRowVersionsAfterTheParentCheck) {
    {
        DatabaseReader reader(ReaderOptions());
        // Starting at -1 shows that the call itself writes the 0 expected for empty tables.
        std::int32_t departments = -1, users = -1;
        ASSERT_TRUE(reader.GetDataVersions(departments, users));
        EXPECT_EQ(departments, 0);
        EXPECT_EQ(users, 0);
    }
    kelto_.AddDepartment({1, 0, "A"});    // version 1
    kelto_.AddUser(User(1, "u1"));         // 2
    kelto_.AddDepartment({2, 9, "gone"});  // 3: removed, does not count
    auto excluded = User(2, "u2");
    excluded.disabled = 1;
    kelto_.AddUser(excluded);  // 4: excluded users count
    DatabaseReader reader(ReaderOptions());
    std::int32_t departments = -1, users = -1;
    ASSERT_TRUE(reader.GetDataVersions(departments, users));
    // Both tables draw on one version counter. Department 2 held version 3 but was dropped for its
    // absent parent 9, which leaves A's version 1 as the highest.
    EXPECT_EQ(departments, 1);
    EXPECT_EQ(users, 4);
}

TEST_F(DatabaseReaderTest, AMissingLevelTableIsNoFailure) {
    kelto_.AddUser(User(1, "u1"));
    kelto_.SetLevel("u1", 3);
    // The level 3 set above is lost with the table, yet both lists load and the user falls back to
    // 0.
    kelto_.Execute("DROP TABLE KELTO_UserLevel");
    test::LogCapture log;
    DatabaseReader reader(ReaderOptions());
    std::int32_t departments = -1, users = -1;
    ASSERT_TRUE(reader.GetDataVersions(departments, users));
    ASSERT_EQ(reader.users().size(), 1u);
    EXPECT_EQ(reader.users()[0]->level, 0);
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"[DatabaseReader] Open user level table failed. Error: 1."});
}

TEST_F(DatabaseReaderTest, ADetailTableWithoutItsColumnsLeavesPositionsEmpty) {
    kelto_.AddUser(User(1, "u1"));
    // Two rows for user 1, but no column called ID or Position. The single message shows that the
    // columns are looked up once for the table, not for each row.
    kelto_.Execute("DROP TABLE KELTO_UserDetail; CREATE TABLE KELTO_UserDetail(UserID TEXT, Title TEXT);"
                   "INSERT INTO KELTO_UserDetail VALUES('1', 'x'), ('1', 'y')");
    test::LogCapture log;
    DatabaseReader reader(ReaderOptions());
    ASSERT_TRUE(reader.LoadUsers());
    EXPECT_EQ(reader.users()[0]->position, u"");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{
                               "[DatabaseReader] User detail table has no ID or Position column."});
}

// One way to break the database: the SQL to run, the log line it must cause, and which of the two
// lists still loads.
struct MissingTableCase {
    const char* statement;
    const char* log_line;
    bool departments_load;
    bool users_load;
};

TEST_F(DatabaseReaderTest, ATableThatCannotBeOpenedFailsItsList) {
    const std::vector<MissingTableCase> cases = {
        {"DROP TABLE KELTO_Dept", "[DatabaseReader] Open department table failed. Error: 1.", false,
         true},
        {"DROP TABLE SYS_User", "[DatabaseReader] Open basic user table faield. Error: 1.", true,
         false},
        {"DROP TABLE KELTO_UserDetail", "[DatabaseReader] Open user detail table failed. Error: 1.",
         true, false},
        {"DROP TABLE KELTO_DeptUser",
         "[DatabaseReader] Open user department table failed. Error: 1.", true, false},
        // Fewer columns than the reader binds.
        {"DROP TABLE SYS_User; CREATE TABLE SYS_User(ID INTEGER, Account TEXT)",
         "[DatabaseReader] Open basic user table faield. Error: 19.", true, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.statement);
        peer::kelto::KeltoInstallation kelto(dir_ / "case");
        kelto.AddUser(User(1, "u1"));
        kelto.Execute(item.statement);
        auto options = ReaderOptions();
        options.location.install_dir = kelto.root();
        test::LogCapture log;
        DatabaseReader reader(options);
        EXPECT_EQ(reader.LoadDepartments(), item.departments_load);
        EXPECT_EQ(reader.LoadUsers(), item.users_load);
        // A failed user load must leave the list empty, not half filled.
        EXPECT_TRUE(reader.users().empty() || item.users_load);
        std::int32_t departments = 0, users = 0;
        EXPECT_FALSE(reader.GetDataVersions(departments, users));
        // A failed load is not remembered: the direct call logs the line once, then
        // GetDataVersions tries again and logs it a second time.
        EXPECT_EQ(CountLines(log.Texts(), item.log_line), 2u);
    }
}

TEST_F(DatabaseReaderTest, ADatabaseLockedLongerThanTheBusyTimeFailsTheWholeLoad) {
    kelto_.AddDepartment({1, 0, "A"});
    kelto_.AddUser(User(1, "u1"));
    auto options = ReaderOptions();
    options.busy_timeout = std::chrono::milliseconds(50);
    test::LogCapture log;
    {
        // Held until this block ends, so both loads inside it run out their 50 ms busy time.
        const auto lock = kelto_.HoldWriteLock();
        DatabaseReader reader(options);
        EXPECT_FALSE(reader.LoadDepartments());
        EXPECT_FALSE(reader.LoadUsers());
        EXPECT_TRUE(reader.departments().empty());
        EXPECT_TRUE(reader.users().empty());
    }
    // The lock gone, the same reader reads again from the start.
    DatabaseReader reader(options);
    EXPECT_TRUE(reader.LoadUsers());
    EXPECT_EQ(reader.users().size(), 1u);
    // One line for each load under the lock; the load after its release adds none.
    EXPECT_EQ(CountLines(log.Texts(), "ATL::CSession::Open failed. Error: 5."), 2u);
}

TEST_F(DatabaseReaderTest, ATableWhoseReadBreaksOffFailsTheWholeLoad) {
    std::vector<peer::kelto::PeerUser> users;
    std::vector<PeerDepartment> departments;
    for (std::int32_t id = 1; id <= 3000; ++id) {
        users.push_back(User(id, "user" + std::to_string(id)));
        // Every department has parent 0, so an empty list later comes from the broken read, not
        // from the parent check.
        departments.push_back({id, 0, "department " + std::to_string(id)});
    }
    kelto_.AddUsers(users);
    kelto_.AddDepartments(departments);
    ASSERT_TRUE(kelto_.CorruptTable("SYS_User"));
    ASSERT_TRUE(kelto_.CorruptTable("KELTO_Dept"));
    test::LogCapture log;
    DatabaseReader reader(ReaderOptions());
    EXPECT_FALSE(reader.LoadUsers());
    EXPECT_TRUE(reader.users().empty());
    EXPECT_FALSE(reader.LoadDepartments());
    EXPECT_TRUE(reader.departments().empty());
    const auto lines = log.Texts();
    // This is the read message, not the open one: the table opens and then fails while rows are
    // fetched. Rows fetched before that must not stay in the list.
    EXPECT_TRUE(HasLineStarting(lines, "[DatabaseReader] Read basic user table failed. Error: b"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(HasLineStarting(lines, "[DatabaseReader] Read department table failed. Error: b"))
        << ::testing::PrintToString(lines);
}

TEST_F(DatabaseReaderTest, NoConnectionStringFailsEveryLoad) {
    kelto_.WriteConfig("<KeltoServer></KeltoServer>");
    // One reader serves both configurations; a new one for the last load would hide a remembered
    // empty path.
    DatabaseReader reader(ReaderOptions());
    EXPECT_EQ(reader.GetDatabaseFilePath(), "");
    EXPECT_FALSE(reader.LoadDepartments());
    EXPECT_FALSE(reader.LoadUsers());
    // An empty string is not kept: the configuration is read again.
    kelto_.WriteConfig(peer::kelto::KeltoInstallation::ConfigXml(
        "DBConnString", peer::kelto::KeltoInstallation::DefaultConnectionString(), ""));
    EXPECT_TRUE(reader.LoadUsers());
}

}  // namespace
}  // namespace taliq::storage
