/*
 * Drives FileReceivingManager against the fixture's CDN, Brel and cgi peers, then checks the
 * naming of download targets on its own. ReceiveAll queues a batch and returns a shared block that
 * the callbacks fill under its mutex; WaitForAll blocks until the batch has reported, and the
 * tests read the results only after it. CDN downloads stand still until Configure is called, so a
 * test can look at a full queue first. Brel and address files run without that call.
 */
#include "service/file/receiving/file_receiving_manager.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include <set>

#include "common/protocol/model/taliq_file.h"
#include "service/file/cdn_fixture.h"
#include "service/file/receiving/download_target.h"
#include "service/message/retry/taliq_failure.h"

namespace taliq {
namespace {

using logic::FileReceivingManager;
using model::TaliqFile;
using test::Codes;
using test::CodesOf;

constexpr char kAesKey[] = "00112233445566778899aabbccddeeff";

// What `id` holds depends on the type: a CDN file id, a Brel mail id or, for kUrlImage, the whole
// address. The size stays 0 where the test does not announce one.
std::shared_ptr<TaliqFile> MakeTaliqFile(TaliqFile::Type type, const std::string& id,
                                         const std::string& name, std::uint64_t size = 0) {
    auto file = std::make_shared<TaliqFile>();
    file->type = type;
    file->id = id;
    file->name = name;
    file->size = size;
    file->aesKey = kAesKey;
    return file;
}

class FileReceivingManagerTest : public test::CdnFixture {
protected:
    void SetUp() override {
        test::CdnFixture::SetUp();
        // The base SetUp has to run first, and the CDN manager has to exist before Initialize is
        // handed cdn_. Configure is left to the tests, so CDN downloads start out parked.
        MakeCdnManager(CdnOptions());
        logic::FileReceivingManagerOptions options;
        options.temp_dir = files_ / "temp";
        manager_ = std::make_shared<FileReceivingManager>(options);
        ASSERT_TRUE(manager_->Initialize(cgi_session_, session_, cdn_));
    }

    void TearDown() override {
        // The manager was initialized with the fixture's sessions and cdn_, so this reference goes
        // before the base class tears down.
        manager_.reset();
        test::CdnFixture::TearDown();
    }

    // Written on the receive-file thread and read by the test, hence the mutex. `results` and
    // `calls` are indexed by the file's place in the batch, while `done` counts callbacks: two for
    // one file would raise it by two, which is why `calls` is kept as well.
    struct Outcomes {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::shared_ptr<logic::Result>> results;
        std::vector<int> calls;
        std::size_t done = 0;
        // Downloads running when each callback came (the finished one included).
        std::size_t most_in_flight = 0;
    };

    // Returns at once, without waiting. The callbacks hold the outcomes, the thread and the
    // manager by shared_ptr and not through `this`, so one that comes late still finds them alive.
    std::shared_ptr<Outcomes> ReceiveAll(const std::vector<std::shared_ptr<TaliqFile>>& files) {
        auto outcomes = std::make_shared<Outcomes>();
        // Sized before the first Receive: a callback may run while the loop is still queueing, and
        // the vectors must not move under it.
        outcomes->results.resize(files.size());
        outcomes->calls.resize(files.size());
        auto thread = ReceiveFileThread();
        auto manager = manager_;
        for (std::size_t i = 0; i < files.size(); ++i) {
            manager_->Receive(files[i], [outcomes, i, thread,
                                         manager](const std::shared_ptr<logic::Result>& r) {
                EXPECT_EQ(platform::CurrentThreadId(), thread->id());
                std::lock_guard<std::mutex> lock(outcomes->mutex);
                outcomes->results[i] = r;
                ++outcomes->calls[i];
                ++outcomes->done;
                // A maximum over samples taken at the callbacks only; a peak between two of them
                // is not seen.
                outcomes->most_in_flight =
                    std::max(outcomes->most_in_flight, manager->in_flight());
                outcomes->changed.notify_all();
            });
        }
        return outcomes;
    }

    void WaitForAll(const std::shared_ptr<Outcomes>& outcomes) {
        std::unique_lock<std::mutex> lock(outcomes->mutex);
        // A failed ASSERT leaves this helper but not the test that called it, so the tests check
        // that a result is there before they read it.
        ASSERT_TRUE(outcomes->changed.wait_for(lock, std::chrono::seconds(90), [&] {
            return outcomes->done >= outcomes->calls.size();
        }));
        // A surplus callback would need this mutex on the receive-file thread. The lock is
        // therefore released while that thread drains, and the counts are read only afterwards,
        // when such a callback has had its chance to show.
        lock.unlock();
        test::Drain(ReceiveFileThread());
        lock.lock();
        for (int calls : outcomes->calls) {
            EXPECT_EQ(calls, 1);
        }
    }

    // The value is held as a boost path and has to be asked for as one; it is turned into a std
    // path by way of its string. A result without a path, as a failed download gives, becomes
    // nullopt.
    static std::optional<std::filesystem::path> PathOf(const logic::Result& result) {
        auto path = result.GetValue<boost::filesystem::path>(logic::kResultFilePath);
        if (!path) {
            return std::nullopt;
        }
        return std::filesystem::path(path->string());
    }

    // Finished files lie two levels below this: a folder of their own, then the file name. That is
    // why the tests compare it with parent_path() taken twice.
    std::filesystem::path download_dir() { return files_ / "temp" / "DownloadFiles"; }

    std::shared_ptr<FileReceivingManager> manager_;
};

TEST_F(FileReceivingManagerTest, ManyFilesRunUpToTheBoundAndEachEndStartsTheNext) {
    constexpr std::size_t kFiles = 150;
    std::vector<std::shared_ptr<TaliqFile>> files;
    std::vector<std::string> contents(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string id = "fid-" + std::to_string(i);
        // The seed and the length both change with i, so two downloads that swapped or overwrote
        // their content would be noticed although they share one name.
        contents[i] = test::RandomBytes(1000 + i, static_cast<unsigned>(i));
        // Every tenth file is unknown to the CDN: it fails, the queue goes on.
        if (i % 10 != 7) {
            cdn_server_->storeFile(id, contents[i]);
        }
        // Images and plain files alternate and count against the same bound. The unknown ids end
        // in 7, an odd digit, so those failures are of type kCdnFile.
        files.push_back(MakeTaliqFile(i % 2 ? TaliqFile::kCdnFile : TaliqFile::kCdnImage, id,
                                      "same.bin", contents[i].size()));
    }
    // Without CDN rules every started download waits: the bound shows.
    auto outcomes = ReceiveAll(files);
    ASSERT_TRUE(test::WaitUntil([&] { return cdn_->parked_tasks() == 101; }));
    // The wait above ends as soon as 101 tasks are parked. Draining the thread and counting again
    // shows that no 102nd follows; the other 150 - 101 = 49 files are still waiting.
    test::Drain(ReceiveFileThread());
    EXPECT_EQ(manager_->in_flight(), 101u);
    EXPECT_EQ(manager_->waiting(), 49u);
    EXPECT_EQ(cdn_->parked_tasks(), 101u);

    // Frees the parked downloads. From here on a waiting file can start only when a running one
    // ends, whether it succeeded or failed.
    Configure();
    WaitForAll(outcomes);
    EXPECT_LE(outcomes->most_in_flight, 101u);
    std::set<std::filesystem::path> targets;
    for (std::size_t i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(i);
        const auto& result = outcomes->results[i];
        ASSERT_TRUE(result);
        if (i % 10 == 7) {
            EXPECT_NE(result->transferError, 0);
            EXPECT_FALSE(PathOf(*result));
            continue;
        }
        EXPECT_EQ(CodesOf(*result), Codes{});
        auto path = PathOf(*result);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->filename(), "same.bin");
        EXPECT_EQ(path->parent_path().parent_path(), download_dir());
        EXPECT_EQ(test::ReadFile(*path), contents[i]);
        targets.insert(*path);
    }
    // Indices 7, 17 and so on up to 147 are 15 failures, which leaves 135 paths. A set drops
    // repeats, so this count proves that no two files were given the same target.
    EXPECT_EQ(targets.size(), kFiles - kFiles / 10);
    EXPECT_EQ(manager_->in_flight(), 0u);
    EXPECT_EQ(manager_->waiting(), 0u);
    // Failed downloads leave nothing behind.
    std::size_t folders = 0;
    // Counts the direct children of the download folder, empty ones included: a folder left by a
    // failed download would push the number above 135.
    for (const auto& entry : std::filesystem::directory_iterator(download_dir())) {
        (void)entry;
        ++folders;
    }
    EXPECT_EQ(folders, targets.size());
}

// The receiving side keeps a file whose download found the CDN out of reach
// and replaces one the CDN refused: the two must end with different codes.
TEST_F(FileReceivingManagerTest, ACdnOutOfReachEndsWithItsOwnCodeAndAnUnknownFileWithAnother) {
    // A pack gives up after two seconds, not the shipped three minutes.
    CdnNetConfig net = *cdnNetConfig();
    net.totalTimeoutMs = 2000;
    setCdnNetConfig(net);
    Configure();
    const std::string content = test::RandomBytes(5000, 3);
    // Stored before the first attempt, so that attempt can fail only because of the connection,
    // and the later success needs no change to the file.
    cdn_server_->storeFile("fid-kept", content);
    cdn_server_->setResponder([](const peer::CdnPackRecord&) {
        peer::CdnAnswerPlan plan;
        plan.closeInsteadOfAnswer = true;
        return plan;
    });
    auto outcomes = ReceiveAll({MakeTaliqFile(TaliqFile::kCdnFile, "fid-kept", "a.bin",
                                              content.size())});
    WaitForAll(outcomes);
    ASSERT_TRUE(outcomes->results[0]);
    const std::int32_t away = outcomes->results[0]->transferError;
    // Either limit may be hit first, the pack's retries or the two seconds, so both codes count as
    // out of reach.
    EXPECT_TRUE(away == logic::kCdnPackNoRetriesLeft || away == logic::kCdnPackTotalTimeout)
        << away;
    EXPECT_FALSE(PathOf(*outcomes->results[0]));

    cdn_server_->setResponder(nullptr);
    // Both files go to the same reachable server in one batch: one is refused while the other
    // arrives, so the refusal cannot be put down to the connection.
    outcomes = ReceiveAll({MakeTaliqFile(TaliqFile::kCdnFile, "fid-unknown", "b.bin", 100),
                           MakeTaliqFile(TaliqFile::kCdnFile, "fid-kept", "a.bin",
                                         content.size())});
    WaitForAll(outcomes);
    ASSERT_TRUE(outcomes->results[0]);
    const std::int32_t refused = outcomes->results[0]->transferError;
    EXPECT_NE(refused, 0);
    EXPECT_NE(refused, logic::kCdnPackNoRetriesLeft);
    EXPECT_NE(refused, logic::kCdnPackTotalTimeout);
    EXPECT_NE(refused, logic::kCdnPackCancelled);
    // The CDN back: the same file arrives whole.
    ASSERT_TRUE(outcomes->results[1]);
    auto path = PathOf(*outcomes->results[1]);
    ASSERT_TRUE(path);
    EXPECT_EQ(test::ReadFile(*path), content);
}

TEST_F(FileReceivingManagerTest, BrelAndAddressFilesOfOneNameGetTargetsOfTheirOwn) {
    const std::string first = test::RandomBytes(700000, 1);
    const std::string second = test::RandomBytes(1234, 2);
    std::string first_id = brel_->AddFile("report.pdf", first);
    std::string second_id = brel_->AddFile("report.pdf", second);
    // The third file fetches the second one's content by address, with no size given and a name
    // that climbs out of the folder. It must still end as "report.pdf" below the download folder.
    // The fourth has no mail behind it and is checked apart from `expected`.
    auto outcomes = ReceiveAll({
        MakeTaliqFile(TaliqFile::kBrelFile, first_id, "report.pdf", first.size()),
        MakeTaliqFile(TaliqFile::kBrelFile, second_id, "report.pdf", second.size()),
        MakeTaliqFile(TaliqFile::kUrlImage, brel_->PlainUrl(second_id), "../../report.pdf"),
        MakeTaliqFile(TaliqFile::kBrelFile, "no-such-mail", "lost.pdf", 10),
    });
    WaitForAll(outcomes);
    std::set<std::filesystem::path> targets;
    const std::vector<std::string> expected = {first, second, second};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(outcomes->results[i]);
        EXPECT_EQ(CodesOf(*outcomes->results[i]), Codes{});
        auto path = PathOf(*outcomes->results[i]);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->filename(), "report.pdf");
        EXPECT_EQ(path->parent_path().parent_path(), download_dir());
        EXPECT_EQ(test::ReadFile(*path), expected[i]);
        targets.insert(*path);
    }
    EXPECT_EQ(targets.size(), 3u);
    ASSERT_TRUE(outcomes->results[3]);
    EXPECT_FALSE(outcomes->results[3]->Succeeded());
    EXPECT_FALSE(PathOf(*outcomes->results[3]));
}

// A download that fails before its first request says its server was never
// asked (an outage's try it held goes to the next waiting); one its server
// answered says nothing of the kind.
TEST_F(FileReceivingManagerTest, OnlyAFailureBeforeTheFirstRequestSaysItsServerWasNeverAsked) {
    auto outcomes = ReceiveAll({MakeTaliqFile(TaliqFile::kBrelFile, "no-such-mail", "a.pdf", 10)});
    WaitForAll(outcomes);
    ASSERT_TRUE(outcomes->results[0]);
    EXPECT_FALSE(outcomes->results[0]->Succeeded());
    // GetValue returns an optional, so this holds when the value is absent as well as when it is
    // true. The check further down is stricter: there the value must be present and false.
    EXPECT_NE(outcomes->results[0]->GetValue<bool>(logic::kResultServerCalled), false);
    const auto asked = cgi_peer_->cgi().RecordsFor("tq_brel_down_url").size();

    // A plain file where the download folder should be.
    std::filesystem::remove_all(download_dir());
    test::WriteFile(download_dir(), "x");
    const std::string mail_id = brel_->AddFile("b.pdf", "b");
    outcomes = ReceiveAll({MakeTaliqFile(TaliqFile::kBrelFile, mail_id, "b.pdf", 1)});
    WaitForAll(outcomes);
    ASSERT_TRUE(outcomes->results[0]);
    EXPECT_EQ(CodesOf(*outcomes->results[0]), (Codes{3, 0, 0, 0}));
    EXPECT_EQ(outcomes->results[0]->GetValue<bool>(logic::kResultServerCalled), false);
    // The count taken before has not moved: the failure came ahead of the cgi call that asks for
    // the address.
    EXPECT_EQ(cgi_peer_->cgi().RecordsFor("tq_brel_down_url").size(), asked);
}

TEST(DownloadTargetTest, OnlyTheLastComponentOfASafeNameIsUsed) {
    struct Case {
        std::string name;
        std::string safe;
    };
    // Both slashes and backslashes end a component, and a name with a control or
    // direction-changing character is replaced as a whole, not trimmed. The explicit length 3
    // keeps the zero byte in its string. The limit is 200 bytes: 199 letters and a three-byte
    // character make 202, so the cut falls at 199 and the character is not split.
    const std::vector<Case> cases = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\evil.exe", "evil.exe"},
        {"/abs/path.txt", "path.txt"},
        {"", "file"},
        {".", "file"},
        {"..", "file"},
        {"dir/", "file"},
        {"a\nb.txt", "file"},
        {std::string("a\0b", 3), "file"},
        {"del\x7f.txt", "file"},
        // A right-to-left override would show "HOSTILE-\u202Enib.exe" as "...exe.bin".
        {"HOSTILE-\xe2\x80\xaenib.exe", "file"},
        {"isolate\xe2\x81\xa7.txt", "file"},
        {"\xe6\x8a\xa5\xe5\x91\x8a.docx", "\xe6\x8a\xa5\xe5\x91\x8a.docx"},
        {std::string(300, 'n'), std::string(200, 'n')},
        // Cut before a character that would not fit whole.
        {std::string(199, 'n') + "\xe6\x8a\xa5", std::string(199, 'n')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logic::SafeDownloadName(c.name), c.safe) << c.name;
    }

    test::TempDir dir{"ktq-target"};
    std::error_code error;
    auto one = logic::MakeDownloadTarget(dir.path(), "same.txt", error);
    ASSERT_FALSE(error);
    auto two = logic::MakeDownloadTarget(dir.path(), "same.txt", error);
    ASSERT_FALSE(error);
    // The same name asked for twice gives two paths, since each call makes a new parent folder.
    // That folder already exists when the call returns.
    EXPECT_NE(one, two);
    EXPECT_EQ(one.filename(), "same.txt");
    EXPECT_TRUE(std::filesystem::is_directory(one.parent_path()));
    // A download folder that cannot be made is an error, not a path elsewhere.
    test::WriteFile(dir / "plain", "x");
    EXPECT_TRUE(logic::MakeDownloadTarget(dir / "plain", "a.txt", error).empty());
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace taliq
