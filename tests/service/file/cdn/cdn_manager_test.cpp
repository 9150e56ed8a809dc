#include "service/file/cdn/cdn_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "cdn/net/net_config.h"
#include "cdn/transport/rsa_crypt.h"
#include "common/base/config/static_config.h"
#include "common/base/log/log_text.h"
#include "common/protocol/cgi/pb/cdn.pb.h"
#include "service/file/cdn_fixture.h"
#include "support/log_capture.h"

namespace taliq {
namespace {

using logic::CdnManager;
using peer::CgiAnswer;

constexpr auto kThirtyDays = std::chrono::seconds(2592000);

// Parked tasks record the order they ran in and the thread they ran on.
class TaskLog {
public:
    std::function<void()> Task(int id) {
        return [this, id] {
            std::lock_guard<std::mutex> lock(mutex_);
            ran_.push_back(id);
            threads_.push_back(platform::CurrentThreadId());
        };
    }
    std::vector<int> ran() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ran_;
    }
    std::vector<platform::ThreadId> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<int> ran_;
    std::vector<platform::ThreadId> threads_;
};

std::size_t CountLines(const std::vector<std::string>& texts, const std::string& line) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), line));
}

class CdnManagerTest : public test::CdnFixture {
protected:
    // Another login notice: a refresh of the session key, which the login
    // session announces like a login. Returns once the manager has seen it and
    // anything it posted has run.
    void RefreshAndSettle() {
        auto seen = std::make_shared<std::promise<void>>();
        auto fired = std::make_shared<std::atomic<bool>>(false);
        login_->AddListener([seen, fired] {
            if (!fired->exchange(true)) {
                seen->set_value();
            }
        });
        login_->RefreshSessionKey();
        ASSERT_EQ(seen->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        test::Drain(LogicThread());
        ASSERT_TRUE(test::WaitUntil([&] { return cgi_peer_->cgi().RecordsFor("tq_getcdnrule").size() ==
                                                  static_cast<std::size_t>(cdn_->queries()); }));
    }
};

TEST_F(CdnManagerTest, AFailureThenASuccessLogsOneFailureAndRunsParkedTasksOnceInOrder) {
    test::LogCapture log;
    MakeCdnManager(CdnOptions());
    cgi_peer_->cgi().Script("tq_getcdnrule", CgiAnswer::Status(500));

    TaskLog tasks;
    int owners[3] = {};
    cdn_->RunWhenConfigured(&owners[2], tasks.Task(1));
    cdn_->RunWhenConfigured(&owners[0], tasks.Task(2));
    cdn_->RunWhenConfigured(&owners[2], tasks.Task(99));  // a second one for the same owner
    cdn_->RunWhenConfigured(&owners[1], tasks.Task(3));
    EXPECT_EQ(cdn_->parked_tasks(), 3u);
    EXPECT_TRUE(tasks.ran().empty());

    Configure();
    test::Drain(LogicThread());
    EXPECT_EQ(tasks.ran(), (std::vector<int>{1, 2, 3}));
    for (platform::ThreadId id : tasks.threads()) {
        EXPECT_EQ(id, LogicThread()->id());
    }
    EXPECT_EQ(cdn_->queries(), 2);
    EXPECT_EQ(cdn_->parked_tasks(), 0u);

    // Configured: a task runs at once, on the asking thread.
    cdn_->RunWhenConfigured(&owners[0], tasks.Task(4));
    EXPECT_EQ(tasks.ran().back(), 4);
    EXPECT_EQ(tasks.threads().back(), platform::CurrentThreadId());

    std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(CountLines(texts, "[CdnManager] Query cdn config failed. Retry after a period time."),
              1u);
    EXPECT_EQ(CountLines(texts, "[CdnManager] Query cdn config succeeded."), 1u);
    EXPECT_EQ(CountLines(texts, "[CdnManager] Begin querying cdn config."), 2u);
}

TEST_F(CdnManagerTest, AnExpiredSessionAsksForOneRefreshAndTheQueryIsRetried) {
    test::LogCapture log;
    MakeCdnManager(CdnOptions());
    cgi_peer_->cgi().Script("tq_getcdnrule", CgiAnswer::Code(-2));
    Configure();
    // The refresh may still be under way when a retry with the old key
    // happened to pass before it reached the peer.
    ASSERT_TRUE(test::WaitUntil([&] { return !login_->IsRunning(); }));
    test::Drain(LogicThread());

    // Two layers answer a -2. A retry may still carry the old key when the
    // refresh ends just before it arrives: the peer answers -2 again. If the
    // new key is in place by the time that answer comes back, the cgi session
    // sends the request again with it and the manager never sees that -2;
    // otherwise the manager does and retries on its own timer. So the peer
    // counts at least as many -2 as the manager saw failures.
    const std::size_t failures =
        CountLines(log.Texts(), "[CdnManager] Query cdn config failed. Retry after a period time.");
    const std::vector<peer::CgiRecord> records = cgi_peer_->cgi().RecordsFor("tq_getcdnrule");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().error_code, 0);
    std::size_t expired = 0;
    for (const auto& record : records) {
        expired += record.error_code == -2 ? 1 : 0;
    }
    EXPECT_EQ(expired, records.size() - 1);
    EXPECT_GE(expired, failures);
    EXPECT_GE(failures, 1u);

    // Every failure the manager saw asks for one refresh (unless one is under
    // way) and is retried once; the refresh's own login notice comes within
    // the interval and adds no query.
    const std::size_t refreshes = cgi_peer_->cgi().RecordsFor("tq_refresh_skey").size();
    EXPECT_GE(refreshes, 1u);
    EXPECT_LE(refreshes, failures);
    EXPECT_EQ(static_cast<std::size_t>(cdn_->queries()), failures + 1);
}

TEST_F(CdnManagerTest, ALaterLoginQueriesAgainOnlyAfterThirtyDays) {
    MakeCdnManager(CdnOptions());
    Configure();
    EXPECT_EQ(cdn_->queries(), 1);

    AdvanceClock(kThirtyDays - std::chrono::seconds(1));
    RefreshAndSettle();
    EXPECT_EQ(cdn_->queries(), 1);

    AdvanceClock(std::chrono::seconds(1));
    RefreshAndSettle();
    EXPECT_EQ(cdn_->queries(), 2);
}

TEST_F(CdnManagerTest, RulesTheLibraryCannotUseAreQueriedAgain) {
    test::LogCapture log;
    MakeCdnManager(CdnOptions());
    cdn::tq_GetCdnRuleRsp garbage;
    garbage.set_cdndnsrulefuf("\xff\xff not a rule buffer");
    cgi_peer_->cgi().Script("tq_getcdnrule", CgiAnswer::Data(garbage));
    TaskLog tasks;
    int owner = 0;
    cdn_->RunWhenConfigured(&owner, tasks.Task(1));

    Configure();
    test::Drain(LogicThread());
    EXPECT_EQ(cdn_->queries(), 2);
    EXPECT_EQ(tasks.ran(), std::vector<int>{1});
    std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(CountLines(texts, "[CdnManager] Query cdn config failed. Retry after a period time."),
              1u);
}

TEST_F(CdnManagerTest, TheLibraryLogsIntoTheServiceLogUnderItsOwnCategory) {
    test::TempDir logs{"ktq-cdnlog"};
    base::InitializeLogging(logs.path(), "", false);
    MakeCdnManager(CdnOptions());
    base::ShutdownLogging();
    bool found = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "Cdn" &&
            test::ReadFile(entry.path()).find("init cdn component..") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(std::filesystem::is_directory(files_ / "cdncdn" / "upload"));
}

// What tasks of a killed run left goes before the library starts, with one
// line that says how many; what only bears such a name stays, with its own.
TEST_F(CdnManagerTest, TheStartRemovesTheTaskFilesAnEarlierRunLeftAndSaysHowMany) {
    const std::string resume = "0123456789abcdef0123456789abcdef.info";
    const std::vector<std::filesystem::path> left = {
        files_ / "cdncdn" / "download" / resume,
        files_ / "cdncdn" / "upload" / resume,
        files_ / "temp" / "DownloadFiles" / "k1" / "photo.jpg.cdncomtdl",
    };
    for (const auto& file : left) {
        std::filesystem::create_directories(file.parent_path());
        test::WriteFile(file, "left by a killed task");
    }
    const auto link = files_ / "cdncdn" / "download" / "fedcba9876543210fedcba9876543210.info";
    test::WriteFile(files_ / "elsewhere", "not a task's");
    std::filesystem::create_symlink(files_ / "elsewhere", link);
    const auto target = files_ / "temp" / "DownloadFiles" / "k1" / "photo.jpg";
    test::WriteFile(target, "a delivered file");

    test::LogCapture log;
    MakeCdnManager(CdnOptions());
    for (const auto& file : left) {
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::ReadFile(files_ / "elsewhere"), "not a task's");
    EXPECT_EQ(test::ReadFile(target), "a delivered file");
    const std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(CountLines(texts, "[CdnManager] Removed 3 transfer task files no task owns."), 1u);
    const std::string left_alone = "[CdnManager] Left alone " + base::QuotedPath(link) +
                                   " among transfer task files: not a regular file, not followed.";
    EXPECT_EQ(CountLines(texts, left_alone), 1u);
}

TEST(CdnStaticConfigTest, PortsAndKeyComeFromTheStaticConfiguration) {
    struct Case {
        const char* text;
        std::vector<std::uint16_t> ports;
    };
    const std::vector<Case> cases = {
        {"", {443, 80, 8080}},
        {"CdnPorts 9443,9080,9081\n", {9443, 9080, 9081}},
        {"CdnPorts 0,70000,x,81\n", {81}},
        {"CdnPorts nothing\n", {443, 80, 8080}},
    };
    test::TempDir dir{"ktq-static"};
    for (const Case& c : cases) {
        test::WriteFile(dir / "StaticConfig",
                        std::string(c.text) + "CdnRsaModulus c0ffee\n");
        base::ResetStaticConfig();
        base::LoadStaticConfig(dir / "StaticConfig");
        EXPECT_EQ(logic::CdnPortsFromStaticConfig(), c.ports) << c.text;
        EXPECT_EQ(logic::CdnRsaKeyFromStaticConfig().modulusHex, "c0ffee");
        EXPECT_EQ(logic::CdnRsaKeyFromStaticConfig().exponentHex, "010001");
    }
    base::ResetStaticConfig();
}

}  // namespace
}  // namespace taliq
