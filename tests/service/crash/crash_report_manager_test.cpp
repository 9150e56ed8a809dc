/*
 * Runs the crash dump manager against a scripted log server and checks what is posted, what stays
 * in the dump folder and what is logged. `StartManager` sets the time between passes, and the
 * tests poll `passes()` through `WaitFor`: with an hour between passes they look at the first one
 * alone, with a millisecond at several in a row. The last two tests leave the manager out and run
 * a `DumpUploader` on the logic thread to see its result codes.
 */
#include "service/crash/crash_report_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/config/config_manager.h"
#include "service/logupload/upload_fixture.h"

namespace taliq::logic {
namespace {

using test::AnyLineContains;
using test::Contains;

class CrashReportTest : public test::UploadFixture {
protected:
    void SetUp() override {
        UploadFixture::SetUp();
        std::filesystem::create_directories(dump_dir());
        std::filesystem::create_directories(config_dir());
        // This key and the vid below are looked for again in the posted form; the key must also
        // stay out of the log.
        test::WriteFile(config_dir() / kClientKeyFileName, "client_key:the-client-key\n");
        config_ = std::make_shared<ConfigManager>(config_dir());
        config_->SetVid(321);
    }

    // The config is handed over by `Initialize` before `Start` sets the passes going. The caller
    // holds the manager through the returned pointer, and tests that need the passes to end reset
    // it and then drain the logic thread.
    std::shared_ptr<CrashReportManager> StartManager(std::chrono::milliseconds period) {
        CrashReportOptions options;
        options.period = period;
        options.dump_dir = dump_dir();
        auto manager = std::make_shared<CrashReportManager>(nullptr, options);
        manager->Initialize(config_);
        manager->Start();
        return manager;
    }

    // Polls on the test's thread and looks at the condition before the clock, so one that already
    // holds succeeds even past the deadline. Gives false on time-out, which callers must assert.
    static bool WaitFor(const std::function<bool()>& condition) {
        const auto give_up = std::chrono::steady_clock::now() + test::kUploadGiveUpAfter;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::vector<std::string> DumpFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dump_dir())) {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified; sorting makes the list comparable. It holds names of
        // every kind, so an archive left behind would show up.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path dump_dir() const { return dir_.path() / "dump"; }
    std::filesystem::path config_dir() const { return dir_.path() / "config"; }
    std::shared_ptr<ConfigManager> config_;
};

TEST_F(CrashReportTest, UploadedDumpAndItsArchiveAreRemoved) {
    test::WriteFile(dump_dir() / "a.dmp", "dump text");
    auto manager = StartManager(std::chrono::hours(1));
    // A pass is counted after its dump has been dealt with, so the folder can be checked without a
    // further wait.
    ASSERT_TRUE(WaitFor([&] { return manager->passes() >= 1; }));

    const auto uploads = logs_.Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_TRUE(upload.request.tls);
    EXPECT_EQ(upload.request.Header("Host"), kDefaultLogCollectionHost);
    EXPECT_EQ(upload.request.query, "inputc=utf-8&outputc=utf-8&func=LogUpload&channelid=10007");
    ASSERT_TRUE(upload.parsed);
    EXPECT_EQ(upload.file_field, "UploadFile");
    EXPECT_EQ(upload.file_name, "a.dmp.zip");
    // Zip files begin with these two letters: the dump is sent packed, not as its plain text.
    EXPECT_EQ(upload.file_content.rfind("PK", 0), 0u);
    EXPECT_EQ(upload.fields.at("vid"), "321");
    EXPECT_EQ(upload.fields.at("deviceid"), "the-client-key");
    EXPECT_EQ(upload.field_order.size(), 12u);
    EXPECT_EQ(upload.request.HeaderCount("Content-Length"), 1u);
    EXPECT_EQ(upload.request.Header("Content-Length"), std::to_string(upload.request.body.size()));
    // Neither `a.dmp` nor the `a.dmp.zip` made for the upload is left.
    EXPECT_TRUE(DumpFolder().empty());

    const auto log = log_.Texts();
    EXPECT_TRUE(Contains(log, "[CrashReportManager] Found dump file, start uploading."));
    EXPECT_TRUE(AnyLineContains(log, " Begin uploading dump."));
    EXPECT_TRUE(AnyLineContains(log, " Upload succeeded. Response: ok."));
    EXPECT_TRUE(Contains(log, "[CrashReportManager] Upload dump file finished. Schedule next uploading."));
    // The key goes to the server in the form but may not appear in any log line.
    for (const auto& line : log) {
        EXPECT_EQ(line.find("the-client-key"), std::string::npos) << line;
    }
}

TEST_F(CrashReportTest, FailedUploadKeepsTheDumpButNotTheArchive) {
    test::WriteFile(dump_dir() / "a.dmp", "dump text");
    logs_.Script(peer::Answer::Status(404));
    auto manager = StartManager(std::chrono::hours(1));
    ASSERT_TRUE(WaitFor([&] { return manager->passes() >= 1; }));
    EXPECT_EQ(logs_.Uploads().size(), 1u);
    // The dump stays for a later pass, while the archive is removed although the upload failed.
    EXPECT_EQ(DumpFolder(), std::vector<std::string>{"a.dmp"});
    EXPECT_TRUE(AnyLineContains(log_.Texts(),
                                " Upload failed. [ CurlError: 0, HttpStatus: 404, SSLResult:0 ]."));
}

// Four entries that must be passed over: the ending is case-sensitive, so `crash.DMP` does not
// count, and a folder or a link called `.dmp` is no dump. Following the link would send a file
// from outside the dump folder.
TEST_F(CrashReportTest, OnlyRegularFilesNamedDotDmpAreDumps) {
    test::WriteFile(dump_dir() / "crash.DMP", "x");
    test::WriteFile(dump_dir() / "notes.txt", "x");
    std::filesystem::create_directories(dump_dir() / "old.dmp");
    test::WriteFile(dir_.path() / "elsewhere.txt", "secret");
    std::filesystem::create_symlink(dir_.path() / "elsewhere.txt", dump_dir() / "link.dmp");
    auto manager = StartManager(std::chrono::hours(1));
    ASSERT_TRUE(WaitFor([&] { return manager->passes() >= 1; }));
    EXPECT_TRUE(logs_.Uploads().empty());
    EXPECT_TRUE(Contains(log_.Texts(), "[CrashReportManager] No dump file. Schedule next uploading."));
}

TEST_F(CrashReportTest, MissingDumpFolderIsLoggedAndPassesGoOn) {
    std::filesystem::remove_all(dump_dir());
    auto manager = StartManager(std::chrono::milliseconds(1));
    // Three passes show that a failed folder listing does not end the schedule.
    ASSERT_TRUE(WaitFor([&] { return manager->passes() >= 3; }));
    // No pass may be logging while the log is read.
    manager.reset();
    DrainLogic();
    EXPECT_TRUE(AnyLineContains(log_.Texts(),
                                "[CrashReportManager] Get next dump file failed. Error: "));
}

TEST_F(CrashReportTest, OneDumpPerPassAndAFailedOneGoesBehind) {
    test::WriteFile(dump_dir() / "a.dmp", "first");
    test::WriteFile(dump_dir() / "b.dmp", "second");
    // Only the first upload is refused. With one dump per pass the order is then X refused, Y
    // sent, X sent: three uploads for two dumps. The names are compared with each other because
    // either dump may come first.
    logs_.Script(peer::Answer::Status(500));
    auto manager = StartManager(std::chrono::milliseconds(1));
    // The third pass counts itself only after it has removed the dump: the
    // count is waited for too, not read as the folder empties.
    ASSERT_TRUE(WaitFor([&] { return DumpFolder().empty() && manager->passes() >= 3; }));
    const auto uploads = logs_.Uploads();
    ASSERT_EQ(uploads.size(), 3u);
    // The one that failed first went behind the other.
    EXPECT_NE(uploads[0].file_name, uploads[1].file_name);
    EXPECT_EQ(uploads[0].file_name, uploads[2].file_name);
    manager.reset();
    DrainLogic();
}

TEST_F(CrashReportTest, UploaderResults) {
    struct Case {
        const char* name;
        std::optional<peer::Answer> answer;
        bool dump_exists;
        std::int32_t code, server_status;
    };
    // `code` tells of local failures and `server_status` of refusals by the server. A 404
    // therefore leaves the code at 0, a success reports status 0 rather than 200, and a missing
    // dump gives code 3 with no status.
    const Case cases[] = {
        {"200", std::nullopt, true, 0, 0},
        {"404", peer::Answer::Status(404), true, 0, 404},
        {"dump gone", std::nullopt, false, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dump = dump_dir() / "x.dmp";
        if (c.dump_exists) {
            test::WriteFile(dump, "x");
        } else {
            // Does nothing when the file is already absent, so the row does not depend on the ones
            // before it.
            std::filesystem::remove(dump);
        }
        if (c.answer) {
            logs_.Script(*c.answer);
        }
        auto session = session_;
        auto result = OnLogicThread([session, dump](ResultCallback done) {
            // This pointer ends with the lambda, so an upload still under way has to be kept alive
            // by something else until `done` is called.
            auto uploader = std::make_shared<DumpUploader>(session);
            uploader->sourcePath = dump;
            uploader->callback = done;
            uploader->Upload();
        });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.code);
        EXPECT_EQ(result->serverStatus, c.server_status);
        // Holds for each row: the archive goes whether the upload worked or not.
        EXPECT_FALSE(std::filesystem::exists(dump_dir() / "x.dmp.zip"));
    }
    // vid 0 and an empty client key are posted as they are.
    EXPECT_EQ(logs_.Uploads().front().fields.at("vid"), "0");
    EXPECT_EQ(logs_.Uploads().front().fields.at("deviceid"), "");
    EXPECT_TRUE(AnyLineContains(log_.Texts(), " Dump file not found. Path: \""));
}

TEST_F(CrashReportTest, TransportFailureIsANetworkResult) {
    test::WriteFile(dump_dir() / "x.dmp", "x");
    // The server hangs up without answering, so there is no HTTP status to report and the failure
    // has to show in `transportError`.
    logs_.Script(peer::Answer::Close());
    auto session = session_;
    const auto dump = dump_dir() / "x.dmp";
    auto result = OnLogicThread([session, dump](ResultCallback done) {
        auto uploader = std::make_shared<DumpUploader>(session);
        uploader->sourcePath = dump;
        uploader->callback = done;
        uploader->Upload();
    });
    ASSERT_TRUE(result);
    EXPECT_NE(result->transportError, 0);
    EXPECT_FALSE(result->Succeeded());
    // Never retried by the session.
    EXPECT_EQ(logs_.Uploads().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dump_dir() / "x.dmp.zip"));
}

}  // namespace
}  // namespace taliq::logic
