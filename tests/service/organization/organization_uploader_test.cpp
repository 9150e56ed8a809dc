/*
 * Tests single upload passes against a scripted peer. RunPass starts the uploader on the
 * LogicThread and blocks the test until the callback brings the Result; the test then looks at
 * requests, stored versions, statistic events and leftover files. A pass writes both CSV files,
 * sends the department file, then the user file, and then asks for the sync. The first failure
 * ends it, and the versions are stored once the sync has succeeded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/base/statistic/statistic_event.h"
#include "service/organization/organization_fixture.h"
#include "service/organization/orgsync/organization_uploader.h"
#include "service/statistic/statistic_manager.h"

namespace taliq {
namespace {

namespace fs = std::filesystem;
namespace event = logic::statistic_event;
using test::Department;
using test::User;

// Gives the session its key directly, without the login session the manager tests need, because
// the uploader takes just a configuration, a cgi session, a database and a folder.
class OrganizationUploaderTest : public test::LoginFixture {
protected:
    void SetUp() override {
        LoginFixture::SetUp();
        cgi_session_->SetVidAndSessionKey(peer_.cgi().account().vid,
                                          peer_.cgi().IssueSessionKey());
        // Held in a variable so that the password can be set. Carol is third in the list, which
        // puts her at index 3 in User.csv, after the header row.
        auto secret_user = User(3, u"carol", u"王五", {1});
        secret_user->password = u"s3cr3t-pass";
        database_->Set({Department(1, 0, u"总部"), Department(2, 1, u"Dev")},
                       {User(1, u"alice", u"Alice", {2}), User(2, u"bob", u"Bob"), secret_user}, 3,
                       4);
        // The counts are reached through a static call and outlive a test. Taking them also
        // empties them, so events from earlier tests do not add to this one's.
        logic::StatisticManager::TakeCounts();
    }

    std::shared_ptr<logic::OrganizationUploader> MakeUploader() {
        return std::make_shared<logic::OrganizationUploader>(config_, cgi_session_, database_,
                                                             config_dir());
    }

    // One pass on the LogicThread; its Result.
    std::shared_ptr<logic::Result> RunPass(const std::shared_ptr<logic::OrganizationUploader>& uploader) {
        // Shared, because the callback that fulfils the promise is kept by the uploader and may
        // outlive this function. It can be fulfilled once: a second Result for the same pass would
        // make set_value throw.
        auto done = std::make_shared<std::promise<std::shared_ptr<logic::Result>>>();
        Threads()->logic_thread->Post([uploader, done] {
            // The callback is set before Upload in the same task, so it is in place however early
            // the pass ends.
            uploader->SetCallback(
                [done](const std::shared_ptr<logic::Result>& result) { done->set_value(result); });
            uploader->Upload();
        });
        // Taking the future after the post loses nothing: the promise has its shared state from
        // the start and keeps a Result that came first.
        auto future = done->get_future();
        EXPECT_EQ(future.wait_for(test::kGiveUpAfter), std::future_status::ready);
        return future.get();
    }

    std::vector<std::string> CgiNames() {
        std::vector<std::string> names;
        for (const auto& record : peer_.cgi().Records()) {
            // Both files go to the same cgi, so the type is added to tell them apart: \":1\" is
            // the department file and \":2\" the user file.
            names.push_back(record.cgi + (record.cgi == peer::kUploadCgi
                                              ? ":" + record.query_values.at("type")
                                              : ""));
        }
        return names;
    }

    bool FilesGone() {
        return !fs::exists(config_dir() / "Department.csv") && !fs::exists(config_dir() / "User.csv");
    }

    std::shared_ptr<test::FakeDatabaseMonitor> database_ =
        std::make_shared<test::FakeDatabaseMonitor>();
};

// Puts the four error fields in a fixed order, which the expected vectors follow. For example {0,
// 0, 500, 0} is an HTTP status and {0, 0, -2, 0} a code in the cgi answer, both held in
// serverStatus; index 1 is the transport error.
std::vector<std::int32_t> Codes(const logic::Result& result) {
    return {result.code, result.transportError, result.serverStatus, result.transferError};
}

TEST_F(OrganizationUploaderTest, APassUploadsBothFilesThenSyncsAndStoresTheVersions) {
    auto result = RunPass(MakeUploader());
    EXPECT_TRUE(result->Succeeded());
    EXPECT_EQ(CgiNames(), (std::vector<std::string>{std::string(peer::kUploadCgi) + ":1",
                                                     std::string(peer::kUploadCgi) + ":2",
                                                     "tq_sync_contacts"}));
    const auto uploads = peer_.cgi().Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].file_name, "Department.csv");
    // Ids are written one higher than in the database: department 1 with parent 0 becomes 2 with
    // parent 1, and department 2 with parent 1 becomes 3 with parent 2.
    EXPECT_EQ(uploads[0].rows, (std::vector<std::vector<std::string>>{
                                   {"部门名称", "部门ID", "父部门ID", "排序"},
                                   {"总部", "2", "1", "0"},
                                   {"Dev", "3", "2", "0"}}));
    EXPECT_EQ(uploads[1].file_name, "User.csv");
    // A header and three users. Carol's department 1 appears as 2 in her row, shifted like the ids
    // in the department file.
    ASSERT_EQ(uploads[1].rows.size(), 4u);
    EXPECT_EQ(uploads[1].rows[3], (std::vector<std::string>{"王五", "carol", "", "", "2", "", "男",
                                                            "s3cr3t-pass", "0", "0", "", "0"}));
    EXPECT_EQ(config_->GetLastDepartmentVersion(), 3);
    EXPECT_EQ(config_->GetLastUserVersion(), 4);
    EXPECT_EQ(config_->GetLastDepartmentCount(), 2u);
    EXPECT_EQ(config_->GetLastUserCount(), 3u);
    EXPECT_TRUE(FilesGone());
    // The upload event counts once for the pass, not once for each of the two files.
    EXPECT_EQ(logic::StatisticManager::TakeCounts(),
              (std::map<std::int32_t, std::int32_t>{{event::kCreateCsvSucceeded, 1},
                                                    {event::kUploadCsvSucceeded, 1},
                                                    {event::kRequestOrganizationSucceeded, 1}}));

    const auto lines = log_.Texts();
    // Each pair holds the stored value first and the database's value second; the stored ones are
    // 0 because nothing was uploaded before.
    EXPECT_TRUE(test::Contains(lines, "[OrganizationUploader] Department versions: (0,3), user "
                                      "versions: (0,4), department counts: (0,2), user counts: "
                                      "(0,3)."));
    EXPECT_TRUE(test::Contains(lines, "[OrganizationUploader] DepartmentCount: 2, UserCount: 3."));
    EXPECT_TRUE(test::Contains(lines, "[OrganizationUploader] Require sync organization succeeded."));
    // Neither the client key nor a password reaches the log.
    EXPECT_FALSE(test::ContainsText(lines, peer_.cgi().account().client_key));
    // The password does stand in the uploaded row checked above, so this covers the log alone.
    EXPECT_FALSE(test::ContainsText(lines, "s3cr3t-pass"));
}

TEST_F(OrganizationUploaderTest, PassesThatNeedNoUploadEndBeforeAnyRequest) {
    struct Case {
        std::string name;
        std::int32_t department_version, user_version;
        std::int32_t stored_department, stored_user;
        std::vector<std::int32_t> codes;
        std::size_t requests;
        std::map<std::int32_t, std::int32_t> counts;
    };
    // In the first case the stored versions are 0 as well, yet the pass fails, so two zeros are
    // not taken for unchanged data. In the third, the user version alone moved from 4 to 5, and
    // still both files and the sync are sent, which makes three requests.
    const std::vector<Case> cases = {
        {"both versions 0", 0, 0, 0, 0, {logic::kResultDataVersionFailed, 0, 0, 0}, 0,
         {{event::kCreateCsvFailed, 1}}},
        {"versions unchanged", 3, 4, 3, 4, {0, 0, 0, 0}, 0, {}},
        {"one version 0 is no failure", 0, 5, 0, 4, {0, 0, 0, 0}, 3,
         {{event::kCreateCsvSucceeded, 1},
          {event::kUploadCsvSucceeded, 1},
          {event::kRequestOrganizationSucceeded, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one peer and one set of counts, so both are emptied before the next
        // pass.
        peer_.cgi().ClearRecords();
        logic::StatisticManager::TakeCounts();
        database_->SetVersions(c.department_version, c.user_version);
        // The counts stored are those of the lists: only the versions differ.
        config_->SetLastUploadedLists(c.stored_department, 2, c.stored_user, 3);
        auto result = RunPass(MakeUploader());
        EXPECT_EQ(Codes(*result), c.codes);
        EXPECT_EQ(peer_.cgi().Records().size(), c.requests);
        EXPECT_EQ(logic::StatisticManager::TakeCounts(), c.counts);
        EXPECT_TRUE(FilesGone());
    }
}

TEST_F(OrganizationUploaderTest, ADeletedUserReachesTaliqInTheNextPassThoughNoVersionRose) {
    ASSERT_TRUE(RunPass(MakeUploader())->Succeeded());
    ASSERT_EQ(peer_.cgi().Uploads().size(), 2u);
    // Bob is deleted from the database: carol's row keeps the highest version.
    auto carol = User(3, u"carol", u"王五", {1});
    // Versions stay at 3 and 4 while the user count drops from 3 to 2. The uploader compares
    // counts besides versions, and the count is what starts this upload.
    database_->Set({Department(1, 0, u"总部"), Department(2, 1, u"Dev")},
                   {User(1, u"alice", u"Alice", {2}), carol}, 3, 4);
    peer_.cgi().ClearRecords();
    ASSERT_TRUE(RunPass(MakeUploader())->Succeeded());
    const auto uploads = peer_.cgi().Uploads();
    // ClearRecords leaves the uploads in place: two files from the first pass and two from the
    // second, so the last one is the new User.csv.
    ASSERT_EQ(uploads.size(), 4u);
    const auto& user_file = uploads.back();
    EXPECT_EQ(user_file.file_name, "User.csv");
    std::vector<std::string> accounts;
    // Starts at 1 to skip the header; column 1 holds the account.
    for (std::size_t row = 1; row < user_file.rows.size(); ++row) {
        accounts.push_back(user_file.rows[row].at(1));
    }
    EXPECT_EQ(accounts, (std::vector<std::string>{"alice", "carol"}));
    EXPECT_EQ(CgiNames().back(), "tq_sync_contacts");
    // The new count has to be stored, or the third pass would again compare 2 with 3 and upload
    // once more.
    EXPECT_EQ(config_->GetLastUserCount(), 2u);
    // Nothing changed since: the third pass sends nothing.
    peer_.cgi().ClearRecords();
    ASSERT_TRUE(RunPass(MakeUploader())->Succeeded());
    EXPECT_TRUE(peer_.cgi().Records().empty());
}

TEST_F(OrganizationUploaderTest, AFailedRequestEndsThePassAndKeepsTheStoredVersions) {
    const std::string upload = peer::kUploadCgi;
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, peer::CgiAnswer>> script;
        // The last scripted answer stands for every later request.
        bool standing;
        std::vector<std::string> requests;
        std::vector<std::int32_t> codes;  // a transport error is only checked for not being 0
        std::map<std::int32_t, std::int32_t> counts;
    };
    // Answers for one cgi are used in order, so a first Code(0) lets the department file through
    // and the second answer meets the user file. The files are written before any request, so each
    // case counts a created CSV even though the pass fails later.
    const std::vector<Case> cases = {
        {"department file answered 500",
         {{upload, peer::CgiAnswer::Status(500)}},
         false,
         {upload + ":1"},
         {0, 0, 500, 0},
         {{event::kCreateCsvSucceeded, 1}, {event::kUploadCsvFailed, 1}}},
        {"user file refused",
         {{upload, peer::CgiAnswer::Code(0)}, {upload, peer::CgiAnswer::Code(-1)}},
         false,
         {upload + ":1", upload + ":2"},
         {0, 0, -1, 0},
         {{event::kCreateCsvSucceeded, 1}, {event::kUploadCsvFailed, 1}}},
        // The HTTP session's own transport retries come first.
        {"department file connection closed every time",
         {{upload, peer::CgiAnswer::Close()}},
         true,
         {upload + ":1"},
         {0, -1, 0, 0},
         {{event::kCreateCsvSucceeded, 1}, {event::kUploadCsvFailed, 1}}},
        {"sync answered 500",
         {{"tq_sync_contacts", peer::CgiAnswer::Status(500)}},
         false,
         {upload + ":1", upload + ":2", "tq_sync_contacts"},
         {0, 0, 500, 0},
         {{event::kCreateCsvSucceeded, 1},
          {event::kUploadCsvSucceeded, 1},
          {event::kRequestOrganizationFailed, 1}}},
        {"sync session expired: no failure event",
         {{"tq_sync_contacts", peer::CgiAnswer::Code(-2)}},
         false,
         {upload + ":1", upload + ":2", "tq_sync_contacts"},
         {0, 0, -2, 0},
         {{event::kCreateCsvSucceeded, 1}, {event::kUploadCsvSucceeded, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.cgi().ClearRecords();
        // Also removes a standing answer, which would otherwise go on failing the uploads of the
        // cases after it.
        peer_.cgi().ClearScripts();
        logic::StatisticManager::TakeCounts();
        // Stored versions of 1 differ from the database's 3 and 4, so the pass uploads, and differ
        // from 0, so the checks at the end can tell kept versions from reset ones.
        config_->SetLastDepartmentVersion(1);
        config_->SetLastUserVersion(1);
        if (c.standing) {
            peer_.cgi().ScriptAlways(c.script.back().first, c.script.back().second);
        } else {
            for (const auto& [cgi, answer] : c.script) {
                peer_.cgi().Script(cgi, answer);
            }
        }
        auto result = RunPass(MakeUploader());
        std::vector<std::int32_t> codes = Codes(*result);
        // A non-zero entry only means that some transport error is expected. The actual value is
        // checked for not being 0 and then replaced, so that the whole vector can be compared
        // below.
        if (c.codes[1] != 0) {
            EXPECT_NE(codes[1], 0);
            codes[1] = c.codes[1];
        }
        EXPECT_EQ(codes, c.codes);
        std::vector<std::string> requests = CgiNames();
        if (c.standing) {
            // However often the transport retried, nothing went further.
            requests.erase(std::unique(requests.begin(), requests.end()), requests.end());
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(logic::StatisticManager::TakeCounts(), c.counts);
        EXPECT_EQ(config_->GetLastDepartmentVersion(), 1);
        EXPECT_EQ(config_->GetLastUserVersion(), 1);
        EXPECT_TRUE(FilesGone());
    }
}

TEST_F(OrganizationUploaderTest, FolderThatCannotTakeTheFilesGivesCode9) {
    // Nothing creates this folder, so the department file, the first to be written, already fails.
    // The pass ends there: no request is sent and a single failed CSV event is counted.
    auto uploader = std::make_shared<logic::OrganizationUploader>(config_, cgi_session_, database_,
                                                                  dir_.path() / "missing");
    auto result = RunPass(uploader);
    EXPECT_EQ(Codes(*result),
              (std::vector<std::int32_t>{logic::kResultDepartmentFileFailed, 0, 0, 0}));
    EXPECT_TRUE(peer_.cgi().Records().empty());
    EXPECT_EQ(logic::StatisticManager::TakeCounts(),
              (std::map<std::int32_t, std::int32_t>{{event::kCreateCsvFailed, 1}}));
    EXPECT_TRUE(test::Contains(log_.Texts(),
                               "[OrganizationUploader] Generate department file failed."));
}

}  // namespace
}  // namespace taliq
