/*
 * Runs LogUploader against the local peer and inspects the zip that arrives there. Each fixture
 * test lays out log, config and install folders under one temporary directory, starts the upload
 * on the logic thread, waits for its Result, then unpacks the latest posted archive into a map of
 * names to contents. The checks cover which files are taken, which values are masked, which codes
 * are reported and that the temp folder ends up empty. The last test calls the redaction functions
 * directly, with no upload.
 */
#include "service/logupload/log_uploader.h"

#include <minizip/unzip.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <map>

#include "platform/registry/registry.h"
#include "service/config/config_manager.h"
#include "service/logupload/upload_fixture.h"

namespace taliq::logic {
namespace {

namespace fs = std::filesystem;
using test::AnyLineContains;

// Every entry of a zip archive held in memory, by name.
std::map<std::string, std::string> Unzip(const std::string& archive_bytes,
                                         const fs::path& scratch) {
    // The archive is opened by path, so the bytes go to disk first; scratch is left behind for the
    // fixture's temporary directory to hold.
    test::WriteFile(scratch, archive_bytes);
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen64(scratch.c_str());
    EXPECT_NE(zip, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and an empty map goes back.
    if (zip == nullptr) {
        return entries;
    }
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
        std::string content(info.uncompressed_size, '\0');
        unzOpenCurrentFile(zip);
        // Folder entries and empty files have nothing to read but are still recorded, so a test
        // can check that an empty folder is in the archive.
        if (!content.empty()) {
            unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size()));
        }
        unzCloseCurrentFile(zip);
        entries[name] = content;
    }
    unzClose(zip);
    return entries;
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper, not the test
// that called it.
void SetLogMtime(const fs::path& path, std::time_t when) {
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class LogUploaderTest : public test::UploadFixture {
protected:
    // The base SetUp comes first because it creates the session. The install folder is
    // deliberately not created here, so by default a test runs without an installation.
    void SetUp() override {
        UploadFixture::SetUp();
        fs::create_directories(logs_dir() / "Service" / "SystemInfo");
        fs::create_directories(logs_dir() / "Plugin");
        fs::create_directories(config_dir());
        fs::create_directories(temp_dir());
    }

    // Fills each empty folder option with the fixture's own. An empty install_dir therefore never
    // reaches the uploader through this helper, and a test that needs it empty must build the
    // uploader itself.
    std::shared_ptr<Result> Upload(const fs::path& source, LogUploaderOptions options = {}) {
        if (options.temp_dir.empty()) options.temp_dir = temp_dir();
        if (options.config_dir.empty()) options.config_dir = config_dir();
        if (options.install_dir.empty()) options.install_dir = install_dir();
        // The lambda runs on another thread, so it captures a copy of the shared pointer instead
        // of the fixture.
        auto session = session_;
        return OnLogicThread([session, source, options](ResultCallback done) {
            auto uploader = std::make_shared<LogUploader>(session, options);
            uploader->vid = 7;
            uploader->deviceId = "device";
            uploader->sourcePath = source;
            uploader->callback = done;
            uploader->Upload();
        });
    }

    // Looks at the last upload only, so call it after the upload under test has reported. With no
    // upload it records a failure and returns an empty map, which makes a later at() throw.
    std::map<std::string, std::string> PostedBundle() {
        const auto uploads = logs_.Uploads();
        EXPECT_FALSE(uploads.empty());
        if (uploads.empty()) {
            return {};
        }
        EXPECT_EQ(uploads.back().request.query, "inputc=utf-8&outputc=utf-8&func=LogUpload");
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(uploads.back().file_name.rfind("KeltoFeedbackLogs_", 0), 0u);
        return Unzip(uploads.back().file_content, dir_.path() / "posted.zip");
    }

    void ExpectTempFolderEmpty() {
        // The streamed message is evaluated only when the check fails, that is, when there is an
        // entry to name; dereferencing the iterator of an empty folder would be invalid.
        EXPECT_TRUE(fs::is_empty(temp_dir())) << fs::directory_iterator(temp_dir())->path();
    }

    fs::path logs_dir() const { return dir_.path() / "Logs"; }
    fs::path config_dir() const { return dir_.path() / "config"; }
    fs::path temp_dir() const { return dir_.path() / "temp"; }
    fs::path install_dir() const { return dir_.path() / "kelto"; }
};

TEST_F(LogUploaderTest, BundleHoldsTheRecentLogsAndRedactedSettings) {
    const std::time_t day = 86400;
    const std::time_t now = std::time(nullptr);
    // Service: newest ten days ago; its window reaches four days further back.
    auto service = logs_dir() / "Service";
    test::WriteFile(service / "newest.log", "n");
    // With the newest file at ten days, the window ends at fourteen. inside.log is a minute
    // younger than that limit and outside.log a minute older. A four-day window counted from now
    // would drop all three.
    SetLogMtime(service / "newest.log", now - 10 * day);
    test::WriteFile(service / "inside.log", "i");
    SetLogMtime(service / "inside.log", now - 14 * day + 60);
    test::WriteFile(service / "outside.log", "o");
    SetLogMtime(service / "outside.log", now - 14 * day - 60);
    // Written with the current time. If it counted towards the Service window, newest.log at ten
    // days would fall outside, so this also shows that a subfolder has a window of its own.
    test::WriteFile(service / "SystemInfo" / "info.log", "s");
    // A stale file elsewhere does not pull another folder's window back.
    test::WriteFile(logs_dir() / "Plugin" / "today.log", "t");
    test::WriteFile(logs_dir() / "Plugin" / "old.log", "old");
    SetLogMtime(logs_dir() / "Plugin" / "old.log", now - 30 * day);
    test::WriteFile(logs_dir() / "top.log", "top");
    // Nothing through a link.
    test::WriteFile(dir_.path() / "private.txt", "not for the bundle");
    fs::create_symlink(dir_.path() / "private.txt", logs_dir() / "Plugin" / "link.log");
    // If the link were followed, the settings would appear a second time as
    // linked-folder/Config.cfg, which is checked for below.
    fs::create_directory_symlink(config_dir(), logs_dir() / "linked-folder");

    // ConfigManager itself writes the settings, so masking is tried on its real format. The vid of
    // 99 differs from the 7 that Upload() sets, which shows that the value found in the bundle
    // comes from the settings.
    ConfigManager config(config_dir());
    config.SetLoginCredentials(99, "the-session-key", "the-refresh-token");
    test::WriteFile(config_dir() / kClientKeyFileName, "client_key:the-client-key\n");
    // This file must be left out altogether, whereas StaticConfig is taken with only its key value
    // masked.
    test::WriteFile(config_dir() / "GapToken", "12345");
    test::WriteFile(config_dir() / "StaticConfig", "ConnectTo a:1:b:2\nCdnAesKey 0011\n");

    const auto result = Upload(logs_dir());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->Succeeded());
    const auto bundle = PostedBundle();
    std::vector<std::string> names;
    for (const auto& [name, content] : bundle) {
        names.push_back(name);
        // Each secret is looked for in every entry, so a copy in an unexpected file is caught too.
        EXPECT_EQ(content.find("not for the bundle"), std::string::npos) << name;
        EXPECT_EQ(content.find("the-session-key"), std::string::npos) << name;
        EXPECT_EQ(content.find("the-refresh-token"), std::string::npos) << name;
        EXPECT_EQ(content.find("the-client-key"), std::string::npos) << name;
    }
    for (const char* name : {"Service/newest.log", "Service/inside.log",
                             "Service/SystemInfo/info.log", "Plugin/today.log", "top.log",
                             "Config/Config.cfg", "Config/StaticConfig"}) {
        EXPECT_TRUE(bundle.count(name)) << name;
    }
    for (const char* name : {"Service/outside.log", "Plugin/old.log", "Plugin/link.log",
                             "Config/keltoclient.ini", "Config/GapToken",
                             "linked-folder/Config.cfg"}) {
        EXPECT_FALSE(bundle.count(name)) << name;
    }
    const std::string settings = bundle.at("Config/Config.cfg");
    EXPECT_NE(settings.find("\"SessionKey\": \"***\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"RefreshToken\": \"***\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"Vid\": \"99\""), std::string::npos) << settings;
    EXPECT_EQ(bundle.at("Config/StaticConfig"), "ConnectTo a:1:b:2\nCdnAesKey ***\n");
    // No KELTO installation: the folder is there, empty.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
        // A prefix match, because the name of a folder entry in a zip may end in a slash.
        return name.rfind("KELTOServerConfig", 0) == 0;
    })) << ::testing::PrintToString(names);
    ExpectTempFolderEmpty();
}

TEST_F(LogUploaderTest, KeltoConfigurationFromTheRegisteredInstallFolder) {
    const fs::path kelto = dir_.path() / "registered-kelto";
    fs::create_directories(kelto / "AppConfig" / "deeper");
    // The five passwords sit in different syntax: a double-quoted attribute, element text, an INI
    // line, a connection string and a single-quoted lower-case attribute. Each has its own value,
    // so a failure tells which form got through.
    test::WriteFile(kelto / "keltoserver.xml",
                    "<server><db Password=\"pw1\" user=\"sa\"/><Pwd>pw2</Pwd></server>");
    test::WriteFile(kelto / "keltoserver.ini", "Server=db\nPassword=pw3\nUid=sa;Pwd=pw4;\n");
    test::WriteFile(kelto / "AppConfig" / "app.xml", "<a password='pw5'/>");
    // Only files directly in AppConfig are taken, not those a level deeper. In the install folder
    // itself the .xml extension is not enough, as unlisted.xml shows.
    test::WriteFile(kelto / "AppConfig" / "deeper" / "skip.xml", "x");
    test::WriteFile(kelto / "unlisted.xml", "x");
    std::error_code error;
    ASSERT_TRUE(platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KELTOServer",
                                              "INSTALLDIR", kelto.string(), error));
    LogUploaderOptions options;
    options.install_dir = "";  // from the registry
    options.temp_dir = temp_dir();
    options.config_dir = config_dir();
    auto session = session_;
    auto source = logs_dir();
    // Upload() would replace the empty install_dir, so the uploader is set up by hand, with vid
    // and deviceId left at their defaults.
    auto result = OnLogicThread([session, source, options](ResultCallback done) {
        auto uploader = std::make_shared<LogUploader>(session, options);
        uploader->sourcePath = source;
        uploader->callback = done;
        uploader->Upload();
    });
    ASSERT_TRUE(result && result->Succeeded());
    const auto bundle = PostedBundle();
    ASSERT_TRUE(bundle.count("KELTOServerConfig/keltoserver.xml"));
    ASSERT_TRUE(bundle.count("KELTOServerConfig/keltoserver.ini"));
    ASSERT_TRUE(bundle.count("KELTOServerConfig/AppConfig/app.xml"));
    EXPECT_FALSE(bundle.count("KELTOServerConfig/AppConfig/deeper/skip.xml"));
    EXPECT_FALSE(bundle.count("KELTOServerConfig/unlisted.xml"));
    for (const auto& [name, content] : bundle) {
        for (const char* secret : {"pw1", "pw2", "pw3", "pw4", "pw5"}) {
            EXPECT_EQ(content.find(secret), std::string::npos) << name << ": " << content;
        }
    }
    // Masking replaces the password alone; the attribute next to it in the same element survives.
    EXPECT_NE(bundle.at("KELTOServerConfig/keltoserver.xml").find("user=\"sa\""),
              std::string::npos);
    ExpectTempFolderEmpty();
}

TEST_F(LogUploaderTest, OutcomesLeaveNoBundleBehind) {
    // An empty answer leaves the peer to its default reply. code is the uploader's own outcome,
    // while server_status carries what the server said.
    struct Case {
        const char* name;
        std::optional<peer::Answer> answer;
        bool logs_exist;
        bool config_exists;
        std::int32_t code, server_status;
        bool posted;
    };
    // A 404 still gives code 0, since the upload ran to an answer, and the status is reported
    // apart. A successful upload reports status 0, not 200. The two missing folders give different
    // codes, 3 and 1, and nothing is posted.
    const Case cases[] = {
        {"404", peer::Answer::Status(404), true, true, 0, 404, true},
        {"200", std::nullopt, true, true, 0, 0, true},
        {"no logs folder", std::nullopt, false, true, 3, 0, false},
        {"no config folder", std::nullopt, true, false, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer keeps its uploads across the cases, so each case is judged by the growth: one
        // more if it posts, none otherwise.
        const std::size_t before = logs_.Uploads().size();
        if (c.answer) {
            // The 404 is scripted for one request; the next case scripts nothing and expects
            // success, so it depends on the answer having been used up.
            logs_.Script(*c.answer);
        }
        LogUploaderOptions options;
        options.config_dir = c.config_exists ? config_dir() : dir_.path() / "missing-config";
        const auto result = Upload(c.logs_exist ? logs_dir() : dir_.path() / "no-logs", options);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.code);
        EXPECT_EQ(result->serverStatus, c.server_status);
        EXPECT_EQ(logs_.Uploads().size(), before + (c.posted ? 1 : 0));
        ExpectTempFolderEmpty();
    }
    // The capture spans all four cases, so these lines come from different ones.
    const auto log = log_.Texts();
    EXPECT_TRUE(AnyLineContains(log, " Log directory not found. Path: \""));
    EXPECT_TRUE(AnyLineContains(log, " Zip log file failed."));
    EXPECT_TRUE(AnyLineContains(log, " Begin uploading log."));
    EXPECT_TRUE(AnyLineContains(log, "[LogUploader] "));
}

// A KELTO configuration file with a secret in every form a file may hold one
// (XML elements and attributes, JSON, YAML, INI, connection strings, a PEM
// key): in the posted bundle no secret marker "LEAK" is left, every "KEEP"
// value is, and the JSON numbers and objects under secret names are gone.
TEST_F(LogUploaderTest, KeltoConfigurationSecretsInEveryFormAreRedacted) {
    std::string original;
    {
        std::ifstream in(fs::path(LOGUPLOAD_TEST_DATA_DIR) / "secrets_in_every_form.config");
        std::ostringstream content;
        content << in.rdbuf();
        original = content.str();
    }
    // Stops the test if the data file is missing or has lost its markers; otherwise the searches
    // below would pass on empty text.
    ASSERT_NE(original.find("LEAK"), std::string::npos);
    test::WriteFile(install_dir() / "keltoserver.config", original);
    const auto result = Upload(logs_dir());
    ASSERT_TRUE(result && result->Succeeded());
    const auto bundle = PostedBundle();
    ASSERT_TRUE(bundle.count("KELTOServerConfig/keltoserver.config"));
    const std::string redacted = bundle.at("KELTOServerConfig/keltoserver.config");
    std::istringstream lines(redacted);
    // Going line by line keeps a failure message to the offending line.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("LEAK"), std::string::npos) << line;
    }
    for (std::size_t at = original.find("KEEP"); at != std::string::npos;
         at = original.find("KEEP", at + 1)) {
        // A marker runs up to the next quote, semicolon or line end, so kind="KEEP-kind" yields
        // KEEP-kind. At the end of the text find_first_of returns npos and substr takes the rest.
        const std::string marker = original.substr(at, original.find_first_of("\"';\n", at) - at);
        EXPECT_NE(redacted.find(marker), std::string::npos) << marker;
    }
    // The mask replaces the value but keeps its surroundings: tags, other attributes, quotes,
    // braces and the settings that follow. Port shows that a number under an ordinary name is
    // untouched.
    for (const char* kept : {"<Password>***</Password>", "<AdminPwd value='***'/>",
                             "kind=\"KEEP-kind\">***</cfg:ApiToken>", "\"PinPwd\": ***,",
                             "\"Credentials\": \"***\",", "PWD={***};Timeout=30",
                             "\"Port\": 8006"}) {
        EXPECT_NE(redacted.find(kept), std::string::npos) << kept << "\n" << redacted;
    }
}

TEST(LogRedactionTest, SecretNamesAndPasswordValues) {
    for (const char* name : {"SessionKey", "RefreshToken", "ProxyPassword", "db_pwd", "AuthCookie",
                             "CdnAesKey"}) {
        EXPECT_TRUE(IsSecretName(name)) << name;
    }
    // HasUpgradedToTaliqKey ends in "Key" just as SessionKey does, so that ending alone must not
    // make a name secret.
    for (const char* name : {"Vid", "LastUserVersion", "HasUpgradedToTaliqKey", "ConnectTo"}) {
        EXPECT_FALSE(IsSecretName(name)) << name;
    }
    // Text that does not parse yields no result instead of coming back unmasked.
    EXPECT_FALSE(RedactJsonSettings("{ not json"));
    // These cases fix where a value ends: at the line end, the closing quote (so "a b" goes
    // whole), the semicolon or the closing tag. The word password with no value after it is left
    // alone.
    EXPECT_EQ(RedactPasswords("Password=abc\nuser=x"), "Password=***\nuser=x");
    EXPECT_EQ(RedactPasswords("<x dbPassword = \"a b\" />"), "<x dbPassword = \"***\" />");
    EXPECT_EQ(RedactPasswords("Uid=sa;Pwd=p4;Server=x"), "Uid=sa;Pwd=***;Server=x");
    EXPECT_EQ(RedactPasswords("<DbPassword attr=\"1\">p5</DbPassword>"),
              "<DbPassword attr=\"1\">***</DbPassword>");
    EXPECT_EQ(RedactPasswords("<a pwd='p6'/> no password here"), "<a pwd='***'/> no password here");
    // The largest file taken, as one long line.
    std::string big(1024 * 1024 - 16, 'a');
    // Brings the text to 1,048,575 bytes, one short of 1 MiB. The letters run straight into
    // "Password", so the name itself is over a million characters long, a hard case for a matcher
    // that recurses or backtracks.
    big += "Password=secret";
    const std::string redacted = RedactPasswords(big);
    EXPECT_EQ(redacted.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace taliq::logic
