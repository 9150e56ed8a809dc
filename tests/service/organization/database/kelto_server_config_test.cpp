#include <sqlite3.h>
#include <sys/stat.h>

#include "service/organization/database/database_connection.h"
#include "service/organization/database/kelto_server_config.h"
#include "service/organization/organization_fixture.h"

namespace taliq::storage {
namespace {

using test::InstallationFixture;

class KeltoServerConfigTest : public InstallationFixture {
protected:
    KeltoServerLocation Location() const { return ReaderOptions().location; }
};

struct ConfigCase {
    const char* name;
    std::string content;
    std::string expected;  // "<install>" stands for the install folder
    const char* log_line;  // nullptr: none
};

TEST_F(KeltoServerConfigTest, ConnectionStringFollowsTheAttributeRules) {
    const std::vector<ConfigCase> cases = {
        {"capital S only", "<DBServer DBConnString=\"DBQ=a.db\"></DBServer>", "DBQ=a.db", nullptr},
        {"lower-case s wins even when later",
         "<DBServer DBConnString=\"DBQ=upper.db\" DBConnstring=\"DBQ=lower.db\"></DBServer>",
         "DBQ=lower.db", nullptr},
        {"only the first .. is replaced", "<DBServer DBConnstring=\"DBQ=../a/../b.db\"/></DBServer>",
         "DBQ=<install>/a/../b.db", nullptr},
        {"an unclosed element runs to the end",
         "<Root>\r\n<DBServer DBConnstring=\"DBQ=open.db\">\r\n</Root>\r\n", "DBQ=open.db", nullptr},
        {"a longer element name is taken as the start",
         "<DBServerBackup DBConnstring=\"DBQ=backup.db\"/><DBServer DBConnstring=\"DBQ=main.db\">"
         "</DBServer>",
         "DBQ=backup.db", nullptr},
        {"an unclosed value runs to the end of the element",
         "<DBServer DBConnstring=\"DBQ=x.db;Mode=Read </DBServer>", "DBQ=x.db;Mode=Read ", nullptr},
        {"lines are joined by one space", "<DBServer DBConnstring=\"DBQ=a\r\nb.db\"></DBServer>\r\n",
         "DBQ=a b.db", nullptr},
        {"element names are case-sensitive", "<dbserver DBConnstring=\"DBQ=a.db\"></dbserver>", "",
         "DBServer tag not found in kelto config file."},
        {"a closing tag before the opening one",
         "</DBServer><DBServer DBConnstring=\"DBQ=a.db\">", "",
         "DBServer tag not found in kelto config file."},
        {"no attribute", "<DBServer Connection=\"DBQ=a.db\"></DBServer>", "",
         "DBConnstring attribute not found in kelto config file."},
        {"the attribute name without its quote", "<DBServer DBConnstring=DBQ=a.db></DBServer>", "",
         "DBConnstring attribute not found in kelto config file."},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::LogCapture log;
        kelto_.WriteConfig(item.content);
        auto expected = item.expected;
        if (const auto at = expected.find("<install>"); at != std::string::npos) {
            expected.replace(at, 9, kelto_.root().string());
        }
        EXPECT_EQ(GetKeltoServerConnectionString("DBServer", Location()), expected);
        const auto lines = log.Texts();
        if (item.log_line) {
            EXPECT_EQ(lines, std::vector<std::string>{item.log_line});
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

TEST_F(KeltoServerConfigTest, TheInstalledTreeGivesItsDatabaseAndTheCopyIsGone) {
    const auto connection_string = GetKeltoServerConnectionString("DBServer", Location());
    EXPECT_EQ(DatabaseFilePath(connection_string), kelto_.root().string() + "/Data/kelto.db");
    EXPECT_TRUE(std::filesystem::equivalent(DatabaseFilePath(connection_string), kelto_.DatabaseFile()));
    // The copy may name credentials: a private folder, and nothing left in it.
    struct stat info {};
    ASSERT_EQ(::stat(Location().temp_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(Location().temp_dir));
}

TEST_F(KeltoServerConfigTest, BothSpellingsOfTheInstalledTreeAreRead) {
    for (const char* attribute : {"DBConnstring", "DBConnString"}) {
        peer::kelto::InstallationOptions options;
        options.attribute = attribute;
        peer::kelto::KeltoInstallation other(dir_ / attribute, options);
        KeltoServerLocation location = Location();
        location.install_dir = other.root();
        EXPECT_TRUE(std::filesystem::equivalent(
            DatabaseFilePath(GetKeltoServerConnectionString("DBServer", location)),
            other.DatabaseFile()))
            << attribute;
    }
}

TEST_F(KeltoServerConfigTest, TheRegistryNamesTheInstallFolder) {
    kelto_.RegisterInstallDir();
    KeltoServerLocation location;
    location.temp_dir = dir_ / "temp";
    EXPECT_EQ(location.InstallDir(), kelto_.root());
    EXPECT_TRUE(std::filesystem::equivalent(
        DatabaseFilePath(GetKeltoServerConnectionString("DBServer", location)),
        kelto_.DatabaseFile()));
}

TEST_F(KeltoServerConfigTest, AMissingConfigurationIsLoggedAsAFailedCopy) {
    std::filesystem::remove(kelto_.ConfigFile());
    test::LogCapture log;
    EXPECT_EQ(GetKeltoServerConnectionString("DBServer", Location()), "");
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Copy kelto config file failed. Error: generic:2."});
}

TEST(DatabaseFilePathTest, TakesTheDbqItem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Provider=X;Mode=Read", ""},
        {"Provider=X;DBQ=/k/kelto.db", "/k/kelto.db"},
        {"Provider=X;DBQ=/k/kelto.db;Mode=Read", "/k/kelto.db"},
        {"DBQ=;Mode=Read", ""},
        {"dbq=/k/kelto.db", ""},
    };
    for (const auto& [connection_string, path] : cases) {
        EXPECT_EQ(DatabaseFilePath(connection_string), path) << connection_string;
    }
}

TEST_F(KeltoServerConfigTest, ConnectionsAreReadOnlyAndFailuresAreLogged) {
    const auto connection_string = GetKeltoServerConnectionString("DBServer", Location());
    {
        auto connection = DatabaseConnection::Open(connection_string);
        ASSERT_TRUE(connection);
        const int code = sqlite3_exec(connection->handle(), "DELETE FROM SYS_User", nullptr,
                                      nullptr, nullptr);
        EXPECT_EQ(code & 0xFF, SQLITE_READONLY);
    }
    test::WriteFile(dir_ / "not-a-database", std::string(4096, 'x'));
    test::LogCapture log;
    EXPECT_FALSE(DatabaseConnection::Open("Provider=X;Mode=Read"));
    EXPECT_FALSE(DatabaseConnection::Open("DBQ=" + (dir_ / "missing.db").string()));
    EXPECT_FALSE(DatabaseConnection::Open("DBQ=" + (dir_ / "not-a-database").string()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db")) << "a read-only open creates nothing";
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "ATL::CDataSource::OpenFromInitializationString failed. Error: e.",
                  "ATL::CDataSource::OpenFromInitializationString failed. Error: e.",
                  "ATL::CSession::Open failed. Error: 1a."}));
}

}  // namespace
}  // namespace taliq::storage
