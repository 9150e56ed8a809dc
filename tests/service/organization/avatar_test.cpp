/*
 * Runs the default-picture replacer, the uploader and the manager that drives both against a
 * temporary photo folder and a fake server. A test fills the database and the archives, starts a
 * run, waits for it, then reads what happened from the recorded requests, the saved upload times,
 * the files on disk and the log. The uploader does its work on the logic thread, so tests wait for
 * its finished callback and drain the threads before they look at results. A fixed clock makes the
 * saved times exact.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "common/base/config/static_config.h"
#include "common/network/session.h"
#include "common/protocol/cgi/pb/organization.pb.h"
#include "service/organization/avatar/avatar_manager.h"
#include "service/organization/avatar/avatar_uploader.h"
#include "service/organization/avatar/default_avatar_replacer.h"
#include "service/organization/avatar_fixture.h"
#include "service/statistic/statistic_manager.h"

namespace taliq {
namespace {

namespace fs = std::filesystem;
using test::User;

// The uploader's clock returns this in the fixture, so a time recorded for a handled picture
// equals kNow exactly and can be told from the file times, which lie below it.
constexpr std::int64_t kNow = 1'800'000'000;

// Holds the fake collaborators and the paths shared by the tests. Replacer and uploader get the
// same photo folder, so an archive the replacer writes is one the uploader will find.
class AvatarTest : public test::LoginFixture {
protected:
    void SetUp() override {
        LoginFixture::SetUp();
        // The session takes the vid and a freshly issued key of the peer's account, so requests
        // can go out without a login in each test.
        cgi_session_->SetVidAndSessionKey(peer_.cgi().account().vid,
                                          peer_.cgi().IssueSessionKey());
        // WriteZip does not create folders, so the photo folder must exist before a test puts an
        // archive there.
        fs::create_directories(photos());
    }

    void TearDown() override {
        // The fixture's reference to the statistic manager goes first and the threads are drained
        // next, while the base fixture is still up; its TearDown therefore has to stay last.
        statistic_.reset();
        Drain();
        LoginFixture::TearDown();
    }

    fs::path photos() const { return dir_.path() / "photos"; }
    fs::path work() const { return dir_.path() / "temp" / "Avatars"; }
    fs::path times_file() const { return config_dir() / "AvatarUploadTimes"; }

    logic::AvatarUploader::Paths UploaderPaths() const {
        return {.photo_folder = photos(), .times_file = times_file(), .work_folder = work()};
    }
    logic::DefaultAvatarReplacer::Paths ReplacerPaths() const {
        return {.photo_folder = photos(), .default_picture = TALIQ_DEFAULT_AVATAR};
    }

    std::shared_ptr<logic::AvatarUploader> MakeUploader() {
        return std::make_shared<logic::AvatarUploader>(database_, cgi_session_, UploaderPaths(),
                                                       [] { return kNow; });
    }

    // One run on the LogicThread, until it calls finished.
    void RunUploader(const std::shared_ptr<logic::AvatarUploader>& uploader) {
        // The promise is shared with the posted task and the callback, so it stays valid if the
        // wait below times out and this method returns early.
        auto done = std::make_shared<std::promise<void>>();
        Threads()->logic_thread->Post([uploader, done] {
            // The callback is set before Begin, so even a run that ends at once, with nothing to
            // upload, is noticed.
            uploader->SetFinished([done] { done->set_value(); });
            uploader->Begin();
        });
        // A failed ASSERT here leaves this helper but not the calling test, which goes on to its
        // own checks.
        ASSERT_EQ(done->get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
        // Clearing the callback matters when an uploader is used again: a second set_value on the
        // same promise would throw. It is done on the logic thread, where the callback was set.
        Threads()->logic_thread->Post([uploader] { uploader->SetFinished({}); });
        Drain();
    }

    // An archive of `picture` for the user, written at `seconds`.
    void Archive(std::int32_t id, const std::string& picture, std::int64_t seconds = kNow - 100) {
        const fs::path path = logic::GetAvatarArchivePath(photos(), id);
        test::WriteZip(path, {{std::to_string(id) + ".jpg", picture}});
        // Set after writing, as writing the archive would stamp it with the real time. The default
        // is 100 seconds before kNow.
        fs::last_write_time(path, test::FileTime(seconds));
    }

    // (img_name, kelto_id) of every picture upload, in order.
    std::vector<std::pair<std::string, std::string>> Uploads() {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& record : peer_.cgi().RecordsFor("tq_upload_img")) {
            organization::tq_UploadHeadImgReq request;
            EXPECT_TRUE(request.ParseFromString(record.request.body));
            found.emplace_back(request.img_name(), request.kelto_id());
        }
        return found;
    }
    // The accounts of every sync request, one list per request.
    std::vector<std::vector<std::string>> Syncs() {
        std::vector<std::vector<std::string>> found;
        for (const auto& record : peer_.cgi().RecordsFor("tq_syn_img")) {
            organization::tq_SynImgListReq request;
            EXPECT_TRUE(request.ParseFromString(record.request.body));
            std::vector<std::string> accounts;
            for (const auto& item : request.syn_list()) {
                accounts.push_back(item.kelto_id());
                // A sync must name the picture's address, so an empty one fails in whichever test
                // calls this.
                EXPECT_FALSE(item.img_url().empty());
            }
            found.push_back(accounts);
        }
        return found;
    }

    std::shared_ptr<logic::StatisticManager> MakeStatisticManager() {
        logic::StatisticManagerOptions options;
        options.folder = dir_.path() / "Statistic";
        // An hour's delay keeps the first statistics upload out of the test's lifetime, so the
        // records can be counted in the local file.
        options.first_upload_delay = std::chrono::hours(1);
        network::NetworkSettings settings;
        settings.expected_ca_md5 = "-";
        statistic_ = std::make_shared<logic::StatisticManager>(
            "Service", std::make_shared<network::Session>(Threads()->network_thread,
                                                 std::shared_ptr<network::NetworkObserver>(), settings),
            options);
        return statistic_;
    }
    std::size_t ReplaceRecords() {
        // Draining lets queued work finish before the file is read; without it a record could be
        // missed.
        Drain();
        std::size_t count = 0;
        // Before the first record there may be no file, which counts as zero. This dereferences
        // statistic_, so MakeStatisticManager must have been called first.
        const std::string text =
            fs::exists(statistic_->statistic_file()) ? test::ReadFile(statistic_->statistic_file()) : "";
        // Each search starts one character past the last match, so this counts occurrences of the
        // name and not lines.
        for (std::size_t at = text.find("kelto_avatar_replace"); at != std::string::npos;
             at = text.find("kelto_avatar_replace", at + 1)) {
            ++count;
        }
        return count;
    }

    std::shared_ptr<test::FakeDatabaseMonitor> database_ =
        std::make_shared<test::FakeDatabaseMonitor>();
    std::shared_ptr<test::FakeActivatedAccounts> activated_ =
        std::make_shared<test::FakeActivatedAccounts>();
    std::shared_ptr<logic::StatisticManager> statistic_;
};

TEST_F(AvatarTest, ReplacerGivesActivatedAccountsWithoutAPictureTheDefaultOnce) {
    // The spellings differ in case on purpose: "Carol" here against "carol" in the activated list,
    // and "bob" against both "Bob" and "bob".
    database_->Set({}, {User(2, u"bob"), User(3, u"Carol"), User(4, u"dave;x")}, 1, 1);
    activated_->Set({"Bob", "bob", "carol", "dave;x", "ghost"});
    Archive(3, "carol's own picture");
    const std::string carol_before = test::ReadFile(photos() / "3.zip");
    logic::DefaultAvatarReplacer replacer(activated_, database_, MakeStatisticManager(),
                                          ReplacerPaths());
    replacer.Run();
    // One archive for the two spellings of bob; carol's own is left alone; the
    // account the database does not know gets nothing (no "0.zip").
    EXPECT_EQ(test::FilesBelow(photos()), (std::vector<std::string>{"2.zip", "3.zip", "4.zip"}));
    EXPECT_EQ(test::ReadFile(photos() / "3.zip"), carol_before);
    // Handled names are kept in lower case. Carol counts as handled although she needed nothing,
    // while "ghost" is left out because no user matched, which is why the next run can still serve
    // it.
    EXPECT_EQ(replacer.handled_accounts(), (std::set<std::string>{"bob", "carol", "dave;x"}));
    // One record for bob and one for dave;x; carol's picture was not replaced.
    EXPECT_EQ(ReplaceRecords(), 2u);
    ASSERT_EQ(logic::ExtractAvatar(photos() / "2.zip", dir_.path() / "2.jpg"),
              logic::ExtractResult::kOk);
    EXPECT_EQ(test::ReadFile(dir_.path() / "2.jpg"), test::ReadFile(TALIQ_DEFAULT_AVATAR));

    // Handled accounts are not looked at again in this service run, even when
    // their archive went away; a new account is.
    fs::remove(photos() / "2.zip");
    database_->Set({}, {User(2, u"bob"), User(3, u"Carol"), User(4, u"dave;x"), User(9, u"ghost")},
                   1, 2);
    replacer.Run();
    EXPECT_EQ(test::FilesBelow(photos()), (std::vector<std::string>{"3.zip", "4.zip", "9.zip"}));
    // The count runs over both replacer runs: two from the first and one for ghost. A second
    // archive for bob would make it four.
    EXPECT_EQ(ReplaceRecords(), 3u);

    const auto lines = log_.Texts();
    EXPECT_EQ(test::CountLines(lines, "[DefaultAvatarReplacer] Replaced default avatar for bob, 2."),
              1u);
    EXPECT_EQ(test::CountLines(lines, "[DefaultAvatarReplacer] Replaced default avatar for ghost, 9."),
              1u);
    EXPECT_FALSE(test::ContainsText(lines, "avatar for carol"));
    EXPECT_EQ(test::CountLines(lines, "[DefaultAvatarReplacer] End replacing default avatars."), 2u);
}

TEST_F(AvatarTest, ReplacerWithoutTheDefaultPictureLogsAndTriesAgainNextRun) {
    database_->Set({}, {User(2, u"bob")}, 1, 1);
    activated_->Set({"bob"});
    auto paths = ReplacerPaths();
    paths.default_picture = dir_.path() / "missing.jpg";
    logic::DefaultAvatarReplacer replacer(activated_, database_, nullptr, paths);
    replacer.Run();
    // A failed account must stay out of the handled set, as accounts in that set are skipped by
    // later runs.
    EXPECT_TRUE(replacer.handled_accounts().empty());
    EXPECT_TRUE(test::FilesBelow(photos()).empty());
    EXPECT_TRUE(test::ContainsText(
        log_.Texts(), "[DefaultAvatarReplacer] Generate avatar failed. Error: 1, Source: \"" +
                          (dir_.path() / "missing.jpg").string() + "\", Destination: \"" +
                          (photos() / "2.zip").string() + "\"."));
}

TEST_F(AvatarTest, OnlyArchivesNewerThanTheRecordedTimeAreQueued) {
    database_->Set({}, {User(1, u"same"), User(2, u"newer")}, 1, 1);
    Archive(1, "one", kNow - 50);
    Archive(2, "two", kNow - 50);
    // Both archives carry the time kNow - 50. User 1's recorded time is equal, so nothing is due;
    // user 2's is one second older, which is enough to queue the upload.
    logic::AvatarUploadTimeStorage::Save(times_file(), {{1, kNow - 50}, {2, kNow - 51}});
    RunUploader(MakeUploader());
    EXPECT_EQ(Uploads(), (std::vector<std::pair<std::string, std::string>>{{"2", "newer"}}));
    // User 2's entry becomes the clock's kNow rather than the archive's own kNow - 50, and the
    // entry of the skipped user 1 is carried over unchanged.
    EXPECT_EQ(logic::AvatarUploadTimeStorage::Load(times_file()),
              (logic::AvatarUploadTimes{{1, kNow - 50}, {2, kNow}}));
}

TEST_F(AvatarTest, ChangedPicturesGoUpFromTheLastUserEachFollowedByItsSync) {
    // The comma in "a,1" is there to be replaced: both the upload and the sync must carry "a;1".
    database_->Set({}, {User(1, u"a,1"), User(2, u"b"), User(3, u"c")}, 1, 1);
    for (std::int32_t id : {1, 2, 3}) {
        Archive(id, "picture " + std::to_string(id));
    }
    auto uploader = MakeUploader();
    RunUploader(uploader);
    EXPECT_EQ(Uploads(), (std::vector<std::pair<std::string, std::string>>{
                             {"3", "c"}, {"2", "b"}, {"1", "a;1"}}));
    EXPECT_EQ(Syncs(), (std::vector<std::vector<std::string>>{{"c"}, {"b"}, {"a;1"}}));
    // Upload, sync, upload, sync...: one request at a time.
    std::vector<std::string> order;
    for (const auto& record : peer_.cgi().Records()) {
        order.push_back(record.cgi);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"tq_upload_img", "tq_syn_img", "tq_upload_img",
                                               "tq_syn_img", "tq_upload_img", "tq_syn_img"}));
    // The file is ordered by id although the uploads went 3, 2, 1, and each line ends with a
    // carriage return and a line feed.
    EXPECT_EQ(test::ReadFile(times_file()), "1,1800000000\r\n2,1800000000\r\n3,1800000000\r\n");
    // The unpacked pictures are gone.
    EXPECT_TRUE(test::FilesBelow(work()).empty());

    // Nothing changed since: the next run sends nothing and still saves.
    peer_.cgi().ClearRecords();
    // With the file gone, its return proves that the second run saved. As that run also sends
    // nothing, the uploader must be holding the times in memory and not rereading them from disk.
    fs::remove(times_file());
    RunUploader(uploader);
    EXPECT_TRUE(peer_.cgi().Records().empty());
    EXPECT_TRUE(fs::exists(times_file()));
}

TEST_F(AvatarTest, DefaultPictureIsRecordedWithoutARequest) {
    database_->Set({}, {User(4, u"d")}, 1, 1);
    // Packs the shipped picture itself, so the unpacked bytes have the digest of the default. User
    // 4 has no recorded time, so the archive is due whatever its file time is.
    ASSERT_TRUE(logic::ZipAvatar(TALIQ_DEFAULT_AVATAR, photos() / "4.zip"));
    RunUploader(MakeUploader());
    EXPECT_TRUE(peer_.cgi().Records().empty());
    // The time is recorded as after a real upload, so the same archive is not unpacked again on
    // later runs until it changes.
    EXPECT_EQ(logic::AvatarUploadTimeStorage::Load(times_file()), (logic::AvatarUploadTimes{{4, kNow}}));
}

TEST_F(AvatarTest, FailedUploadSkipsTheSyncAndGoesOnWithTheNextUser) {
    database_->Set({}, {User(1, u"a"), User(2, u"b")}, 1, 1);
    Archive(1, "one");
    Archive(2, "two");
    // Uploads start from the last user, so the scripted 500 meets user 2, and user 1 gets the
    // peer's ordinary answer.
    peer_.cgi().Script("tq_upload_img", peer::CgiAnswer::Status(500));
    RunUploader(MakeUploader());
    EXPECT_EQ(Uploads(), (std::vector<std::pair<std::string, std::string>>{{"2", "b"}, {"1", "a"}}));
    EXPECT_EQ(Syncs(), (std::vector<std::vector<std::string>>{{"a"}}));
    // User 2 gets no entry, so its archive remains due for a later run.
    EXPECT_EQ(logic::AvatarUploadTimeStorage::Load(times_file()), (logic::AvatarUploadTimes{{1, kNow}}));
    EXPECT_TRUE(test::ContainsText(log_.Texts(),
                                   "[AvatarUploader] Upload avatar failed. KeltoAccount: b, KeltoId: 2"));
}

TEST_F(AvatarTest, HostileArchivesAreSkippedAndNothingIsWrittenOutsideTheWorkFolder) {
    database_->Set({}, {User(1, u"bomb"), User(2, u"escape"), User(3, u"fine")}, 1, 1);
    test::WriteZip(photos() / "1.zip", {{"1.jpg", std::string(logic::kMaxAvatarBytes + 1, '\0')}});
    // A good picture follows the escaping entry. The whole archive must still be refused, not
    // searched for a better entry.
    test::WriteZip(photos() / "2.zip", {{"../x", "escaped"}, {"2.jpg", "two"}});
    Archive(3, "three");
    // Taken after the archives are written, so that the run itself is all that can make a
    // difference between the two lists.
    const auto before = test::FilesBelow(dir_.path());
    RunUploader(MakeUploader());
    EXPECT_EQ(Uploads(), (std::vector<std::pair<std::string, std::string>>{{"3", "fine"}}));
    auto after = test::FilesBelow(dir_.path());
    // The saved times are the one file the run may add. User 3's unpacked picture must be gone
    // again for the lists to match.
    after.erase(std::remove(after.begin(), after.end(), "config/AvatarUploadTimes"), after.end());
    EXPECT_EQ(after, before);
    // The work folder is temp/Avatars, so "../x" resolved from there would be temp/x.
    EXPECT_FALSE(fs::exists(work().parent_path() / "x"));
    EXPECT_EQ(logic::AvatarUploadTimeStorage::Load(times_file()), (logic::AvatarUploadTimes{{3, kNow}}));
    const auto lines = log_.Texts();
    // The log gives the extraction result as a number: 4 for the oversized entry here and 7 for
    // the escaping name below. Renumbering the results would change these lines.
    EXPECT_TRUE(test::ContainsText(lines, "[AvatarUploader] Unzip failed. Result: 4, SourcePath: \"" +
                                              (photos() / "1.zip").string()));
    EXPECT_TRUE(test::ContainsText(lines, "[AvatarUploader] Unzip failed. Result: 7, SourcePath: \"" +
                                              (photos() / "2.zip").string()));
}

TEST(AvatarManagerOptionsTest, ShippedPeriodsAndTheStaticConfiguration) {
    struct Case {
        std::string name;
        std::string file;  // "" : no file
        std::chrono::seconds delay, interval;
    };
    // The last row writes one key in lower case to show that keys match regardless of case. The
    // middle row shows that 0 and -5 are both ignored in favour of 180 and 7200 seconds.
    const std::vector<Case> cases = {
        {"no static configuration", "", std::chrono::seconds(180), std::chrono::seconds(7200)},
        {"0 and a negative keep the defaults",
         "UploadAvatarDelaySeconds 0\nUploadAvatarIntervalSeconds -5\n", std::chrono::seconds(180),
         std::chrono::seconds(7200)},
        {"values above 0 replace them", "uploadavatardelayseconds 5\nUploadAvatarIntervalSeconds 60\n",
         std::chrono::seconds(5), std::chrono::seconds(60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (!c.file.empty()) {
            test::WriteFile(dir / "StaticConfig", c.file);
        }
        base::LoadStaticConfig(dir / "StaticConfig");
        // The options are built after the load, as they take their values from the configuration
        // in force at the time of the call.
        const auto options = logic::DefaultAvatarManagerOptions();
        EXPECT_EQ(options.first_run_delay, c.delay);
        EXPECT_EQ(options.run_interval, c.interval);
        // The loaded configuration outlives the temporary folder, so it is reset before the next
        // case. The checks above use EXPECT so that a failure still reaches this line.
        base::ResetStaticConfig();
    }
}

TEST_F(AvatarTest, ManagerRunsTheReplacerThenTheUploaderAgainAndAgain) {
    database_->Set({}, {User(1, u"a"), User(5, u"e")}, 1, 1);
    activated_->Set({"e"});
    Archive(1, "one");
    logic::AvatarManagerOptions options;
    // One millisecond for both periods lets several runs pass quickly; the shipped periods are
    // minutes and hours.
    options.first_run_delay = std::chrono::milliseconds(1);
    options.run_interval = std::chrono::milliseconds(1);
    options.replacer_paths = ReplacerPaths();
    options.uploader_paths = UploaderPaths();
    options.clock = [] { return kNow; };
    auto manager = std::make_shared<logic::AvatarManager>(options);
    // The manager is set up and started on the logic thread. The task captures locals by
    // reference, so they must outlive it, which the waits below see to.
    Threads()->logic_thread->Post([&] {
        manager->Initialize(activated_, database_, cgi_session_, nullptr);
        manager->Start();
    });
    // Three runs show that the manager starts itself again, and they make the single upload
    // expected below meaningful: a picture sent on each run would appear several times.
    ASSERT_TRUE(test::WaitUntil([&] { return manager->runs() >= 3; }));
    // Let the last run end before the manager goes.
    auto last = manager->runs();
    ASSERT_TRUE(test::WaitUntil([&] { return manager->runs() > last; }));
    Threads()->logic_thread->Post([manager] {});
    Drain();
    // The replacer gave "e" the default picture in the first run; the uploader
    // sent user 1's picture once and recorded e's default without a request.
    EXPECT_EQ(Uploads(), (std::vector<std::pair<std::string, std::string>>{{"1", "a"}}));
    EXPECT_EQ(test::FilesBelow(photos()), (std::vector<std::string>{"1.zip", "5.zip"}));
    // The test's reference is dropped and the threads are drained before the times file is read,
    // so the reading does not compete with further runs.
    manager.reset();
    Drain();
    EXPECT_EQ(logic::AvatarUploadTimeStorage::Load(times_file()),
              (logic::AvatarUploadTimes{{1, kNow}, {5, kNow}}));
}

}  // namespace
}  // namespace taliq
