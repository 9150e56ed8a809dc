#include "service/message/journal/message_journal.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "on_small_disk.h"
#include "run_and_kill.h"
#include "service/message/journal/journal_mark.h"
#include "service/message/journal/journal_reserve.h"
#include "support/journal_holder.h"
#include "support/descriptor_shortage.h"
#include "common/base/log/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

namespace fs = std::filesystem;
using Direction = JournalDirection;
constexpr Direction kToTaliq = JournalDirection::kToTaliq;
constexpr Direction kToKelto = JournalDirection::kToKelto;

JournalEntry Entry(const std::string& payload, std::vector<fs::path> files = {}) {
    JournalEntry entry;
    entry.conversation = "conv-" + payload.substr(0, 1);
    entry.payload = payload;
    entry.held_files = std::move(files);
    return entry;
}

// An item as the tables below write it: payload, then [progress] and
// {held files} when it has them.
std::string Describe(const JournalItem& item) {
    std::string text = item.entry.payload;
    if (!item.entry.progress.empty()) {
        text += "[" + item.entry.progress + "]";
    }
    for (const auto& file : item.entry.held_files) {
        text += "{" + file.string() + "}";
    }
    return text;
}

std::vector<std::string> Describe(const std::vector<JournalItem>& items) {
    std::vector<std::string> texts;
    for (const auto& item : items) {
        texts.push_back(Describe(item));
    }
    return texts;
}

std::vector<JournalKey> KeysOf(const std::vector<JournalItem>& items) {
    std::vector<JournalKey> keys;
    for (const auto& item : items) {
        keys.push_back(item.key);
    }
    return keys;
}

// A fetched list recorded; its keys (none when the write failed).
std::vector<JournalKey> Fetched(MessageJournal& journal, const std::vector<JournalEntry>& entries,
                                std::uint64_t last_received_id,
                                std::vector<JournalItem>* discarded = nullptr) {
    return journal.RecordFetched(entries, last_received_id, discarded).value_or(std::vector<JournalKey>{});
}

std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `write` in a child process with the journal open; `write` calls
// `ready` once it is well under way and never returns. The child is killed
// with SIGKILL a moment after `ready`, later for each `round`.
void KillWhileWriting(int round, const std::function<std::shared_ptr<MessageJournal>()>& open,
                      const std::function<void(MessageJournal&, const std::function<void()>&)>& write) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto journal = open();
        if (!journal) {
            ::_exit(2);
        }
        write(*journal, [&] {
            const char one = 1;
            (void)!::write(ready[1], &one, 1);
        });
        ::_exit(3);
    }
    ::close(ready[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 1700 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
}

class MessageJournalTest : public ::testing::Test {
protected:
    MessageJournalOptions Options(std::uint64_t max_items = 1'000'000) const {
        MessageJournalOptions options;
        options.file = dir_ / "journal" / "MessageJournal.db";
        options.max_items = max_items;
        return options;
    }
    std::shared_ptr<MessageJournal> Open(std::uint64_t max_items = 1'000'000) {
        return MessageJournal::Open(Options(max_items));
    }

    test::TempDir dir_{"ktq-journal"};
};

// ---- Recovery: what was in the file at a kill -> what Pending gives back ----

struct RecoveryCase {
    const char* name;
    // Run against a fresh journal in a process that is then killed.
    std::function<void(MessageJournal&)> before_kill;
    std::vector<std::string> to_taliq;
    std::vector<std::string> to_kelto;
    std::vector<std::string> held_files;
    std::optional<std::uint64_t> last_received_id;
};

TEST_F(MessageJournalTest, RecoveryGivesBackEveryItemNotHandedOnInTheOrderOfItsDirection) {
    const std::vector<RecoveryCase> cases = {
        {"nothing recorded", [](MessageJournal&) {}, {}, {}, {}, std::nullopt},
        {"each direction keeps its own order over interleaved records",
         [](MessageJournal& j) {
             j.Record(kToTaliq, {Entry("a")});
             j.Record(kToKelto, {Entry("x")});
             j.Record(kToTaliq, {Entry("b"), Entry("c")});
             j.Record(kToKelto, {Entry("y")});
         },
         {"a", "b", "c"}, {"x", "y"}, {}, std::nullopt},
        {"delivered and dropped items leave, from the head, middle and tail",
         [](MessageJournal& j) {
             auto keys = j.Record(kToTaliq, {Entry("a"), Entry("b"), Entry("c"), Entry("d"), Entry("e")});
             j.Delivered(keys[0]);
             j.Dropped(keys[2]);
             j.Delivered(keys[4]);
         },
         {"b", "d"}, {}, {}, std::nullopt},
        {"a replaced item keeps its place, its new payload and only its new files",
         [](MessageJournal& j) {
             auto keys = j.Record(kToTaliq, {Entry("a"), Entry("b", {"/t/b.part"}), Entry("c")});
             j.Replace(keys[1], Entry("b-notice"));
         },
         {"a", "b-notice", "c"}, {}, {}, std::nullopt},
        {"progress of a long text survives, the last write wins",
         [](MessageJournal& j) {
             auto keys = Fetched(j, {Entry("x"), Entry("y")}, 41);
             j.UpdateProgress(keys[0], "1");
             j.UpdateProgress(keys[0], "2");
         },
         {}, {"x[2]", "y"}, {}, 41},
        {"held files come back with their items, and leave with them",
         [](MessageJournal& j) {
             auto keys = j.Record(kToTaliq, {Entry("a", {"/t/a.part"}), Entry("b", {"/t/b1", "/t/b2"})});
             j.RecordFetched({Entry("x", {"/d/x"})}, 9);
             j.Delivered(keys[0]);
         },
         {"b{/t/b1}{/t/b2}"}, {"x{/d/x}"}, {"/d/x", "/t/b1", "/t/b2"}, 9},
        {"the last received id is the last list's, also when the list was empty",
         [](MessageJournal& j) {
             j.RecordFetched({Entry("x")}, 5);
             j.RecordFetched({}, 12);
         },
         {}, {"x"}, {}, 12},
        {"a batch not committed at the kill is not there, records and removals alike",
         [](MessageJournal& j) {
             auto keys = j.Record(kToTaliq, {Entry("a"), Entry("b")});
             j.Record(kToTaliq, {Entry("c")}, nullptr, JournalCommit::kWithBatch);
             j.Delivered(keys[0], JournalCommit::kWithBatch);
             j.Dropped(keys[1], JournalCommit::kWithBatch);
         },
         {"a", "b"}, {}, {}, std::nullopt},
        {"a delivery committed with its batch is gone; the one after it comes back once",
         [](MessageJournal& j) {
             auto keys = j.Record(kToTaliq, {Entry("a"), Entry("b"), Entry("c")});
             j.Delivered(keys[0], JournalCommit::kWithBatch);
             j.Commit();
             j.Delivered(keys[1], JournalCommit::kWithBatch);
             j.Delivered(keys[1], JournalCommit::kWithBatch);
         },
         {"b", "c"}, {}, {}, std::nullopt},
        {"a write committed now takes the open batch along",
         [](MessageJournal& j) {
             auto keys = j.Record(kToTaliq, {Entry("a", {"/t/a"}), Entry("b")});
             j.Record(kToTaliq, {Entry("c")}, nullptr, JournalCommit::kWithBatch);
             j.Delivered(keys[0], JournalCommit::kWithBatch);
             j.RecordFetched({Entry("x")}, 7);
         },
         {"b", "c"}, {"x"}, {}, 7},
        {"Flush commits the open batch",
         [](MessageJournal& j) {
             auto keys = j.Record(kToKelto, {Entry("x"), Entry("y")}, nullptr, JournalCommit::kWithBatch);
             j.Dropped(keys[0], JournalCommit::kWithBatch);
             j.Flush();
         },
         {}, {"y"}, {}, std::nullopt},
        {"everything handed on leaves an empty journal with the id",
         [](MessageJournal& j) {
             auto t = j.Record(kToTaliq, {Entry("a")});
             auto k = Fetched(j, {Entry("x")}, 3);
             j.Delivered(t[0]);
             j.Delivered(k[0]);
         },
         {}, {}, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir_ / "journal", ignored);
        RunAndKill([&] {
            auto journal = Open();
            if (!journal) {
                ::_exit(2);
            }
            c.before_kill(*journal);
            // Killed with the journal open: its close would commit a batch.
            ::raise(SIGKILL);
        });
        auto journal = Open();
        ASSERT_TRUE(journal);
        EXPECT_EQ(Describe(journal->Pending(kToTaliq)), c.to_taliq);
        EXPECT_EQ(Describe(journal->Pending(kToKelto)), c.to_kelto);
        EXPECT_EQ(journal->Count(kToTaliq), c.to_taliq.size());
        EXPECT_EQ(journal->Count(kToKelto), c.to_kelto.size());
        std::vector<std::string> held;
        for (const auto& file : journal->HeldFiles()) {
            held.push_back(file.string());
        }
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, c.held_files);
        EXPECT_EQ(journal->LastReceivedId(), c.last_received_id);
    }
}

TEST_F(MessageJournalTest, KeysKeepGrowingOverBothDirectionsAndAcrossARestart) {
    JournalKey highest = 0;
    {
        auto journal = Open();
        ASSERT_TRUE(journal);
        auto a = journal->Record(kToTaliq, {Entry("a")});
        auto x = Fetched(*journal, {Entry("x")}, 1);
        auto b = journal->Record(kToTaliq, {Entry("b")});
        EXPECT_LT(a[0], x[0]);
        EXPECT_LT(x[0], b[0]);
        // The newest leaves: its key is still never given again.
        journal->Delivered(b[0]);
        highest = b[0];
    }
    auto journal = Open();
    ASSERT_TRUE(journal);
    auto c = journal->Record(kToTaliq, {Entry("c")});
    EXPECT_GT(c[0], highest);
    EXPECT_EQ(Describe(journal->Pending(kToTaliq)), (std::vector<std::string>{"a", "c"}));
}

// The fetch position a write takes never goes back, whoever writes it (a
// list, a late open's adoption): what KELTO has taken is not fetched again.
TEST_F(MessageJournalTest, TheLastReceivedIdOnlyMovesOn) {
    auto journal = Open();
    ASSERT_TRUE(journal->RecordFetched({Entry("a")}, 10));
    ASSERT_TRUE(journal->RecordFetched({Entry("b")}, 7));
    EXPECT_EQ(journal->LastReceivedId(), 10u);
    ASSERT_TRUE(journal->RecordFetched({}, 12));
    EXPECT_EQ(journal->LastReceivedId(), 12u);
    journal.reset();
    journal = Open();
    EXPECT_EQ(journal->LastReceivedId(), 12u);
    EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MessageJournalTest, PendingPagesFromAKeyWithALimit) {
    auto journal = Open();
    ASSERT_TRUE(journal);
    auto keys = journal->Record(kToTaliq, {Entry("a"), Entry("b"), Entry("c"), Entry("d")});
    journal->Record(kToKelto, {Entry("x")});
    EXPECT_EQ(Describe(journal->Pending(kToTaliq, 0, 2)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Describe(journal->Pending(kToTaliq, keys[1], 10)),
              (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(journal->Pending(kToTaliq, keys[3]).empty());
    EXPECT_TRUE(journal->Pending(kToTaliq, 0, 0).empty());
}

TEST_F(MessageJournalTest, KeyZeroAndUnknownKeysChangeNothing) {
    auto journal = Open();
    ASSERT_TRUE(journal);
    auto keys = journal->Record(kToTaliq, {Entry("a")});
    EXPECT_TRUE(journal->Delivered(0));
    EXPECT_TRUE(journal->Dropped(keys[0] + 100));
    EXPECT_FALSE(journal->Replace(keys[0] + 100, Entry("z", {"/t/z"})));
    EXPECT_TRUE(journal->HeldFiles().empty());
    EXPECT_EQ(journal->Count(kToTaliq), 1u);
}

// A removal finds its item in either direction and counts it out of that one.
TEST_F(MessageJournalTest, RemovalsOfEitherDirectionLeaveTheCountsOfTheFile) {
    auto journal = Open();
    ASSERT_TRUE(journal);
    auto t = journal->Record(kToTaliq, {Entry("a"), Entry("b"), Entry("c")});
    auto k = Fetched(*journal, {Entry("x"), Entry("y")}, 1);
    EXPECT_TRUE(journal->Delivered(k[0]));
    EXPECT_TRUE(journal->Dropped(t[1], JournalCommit::kWithBatch));
    EXPECT_TRUE(journal->Dropped(k[1], JournalCommit::kWithBatch));
    // Gone already: nothing more is counted out.
    EXPECT_TRUE(journal->Delivered(k[0], JournalCommit::kWithBatch));
    EXPECT_TRUE(journal->Commit());
    EXPECT_EQ(journal->Count(kToTaliq), 2u);
    EXPECT_EQ(journal->Count(kToKelto), 0u);
    journal.reset();
    journal = Open();
    ASSERT_TRUE(journal);
    EXPECT_EQ(Describe(journal->Pending(kToTaliq)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(journal->Count(kToTaliq), 2u);
    EXPECT_EQ(journal->Count(kToKelto), 0u);
}

// ---- The bound ----

TEST_F(MessageJournalTest, PastTheBoundTheOldestOfEitherDirectionAreDiscardedAndNamed) {
    test::LogCapture log;
    auto journal = Open(5);
    ASSERT_TRUE(journal);
    auto t = journal->Record(kToTaliq, {Entry("a", {"/t/a"}), Entry("b")});
    auto k = Fetched(*journal, {Entry("x"), Entry("y")}, 2);
    auto c = journal->Record(kToTaliq, {Entry("c")});
    std::vector<JournalItem> discarded;
    auto d = journal->Record(kToTaliq, {Entry("d"), Entry("e")}, &discarded);
    EXPECT_EQ(KeysOf(discarded), (std::vector<JournalKey>{t[0], t[1]}));
    EXPECT_EQ(Describe(discarded), (std::vector<std::string>{"a", "b"})) << "with what they held";
    EXPECT_NE(d[0], 0);
    EXPECT_EQ(Describe(journal->Pending(kToTaliq)), (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(journal->Count(kToTaliq), 3u);
    EXPECT_EQ(journal->Count(kToKelto), 2u);
    EXPECT_TRUE(journal->HeldFiles().empty()) << "a's file left with it";

    // A Taliq item is now the oldest: a fetched list pushes it out.
    discarded.clear();
    journal->RecordFetched({Entry("z")}, 3, &discarded);
    EXPECT_EQ(KeysOf(discarded), (std::vector<JournalKey>{k[0]}));
    EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"y", "z"}));
    (void)c;
    EXPECT_TRUE(test::HasLineStartingWith(log.Texts(), "Message journal holds 5 items; the 2 oldest discarded."));
}

TEST_F(MessageJournalTest, AListLargerThanTheBoundKeepsItsNewestAndTheIdMoves) {
    auto journal = Open(3);
    ASSERT_TRUE(journal);
    std::vector<JournalItem> discarded;
    auto keys = Fetched(*journal, {Entry("1"), Entry("2"), Entry("3"), Entry("4"), Entry("5")}, 50,
                        &discarded);
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(KeysOf(discarded), (std::vector<JournalKey>{keys[0], keys[1]}));
    EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_EQ(journal->LastReceivedId(), 50u);
    // The counts match the file after a restart.
    journal.reset();
    journal = Open(3);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->Count(kToKelto), 3u);
}

TEST_F(MessageJournalTest, WritersOnSeveralThreadsLoseNothing) {
    auto journal = Open();
    ASSERT_TRUE(journal);
    std::vector<std::thread> threads;
    std::vector<std::vector<JournalKey>> keys(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto k = journal->Record(kToTaliq, {Entry(std::to_string(t) + "-" + std::to_string(i))});
                keys[t].push_back(k[0]);
                if (i % 2 == 0) {
                    journal->Delivered(k[0]);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<JournalKey> all;
    for (const auto& list : keys) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), 800u);
    EXPECT_EQ(all.count(0), 0u);
    EXPECT_EQ(journal->Count(kToTaliq), 400u);
    EXPECT_EQ(journal->Pending(kToTaliq).size(), 400u);
}

// ---- A kill in the middle of the work ----

// A child records fetched lists (two items, then the id they end at) and
// delivers older ones as fast as it can; it is killed at a moment it does not
// choose. After the restart the id and the items agree: every list up to the
// id is there (less what was delivered), nothing after it, no half list.
TEST_F(MessageJournalTest, AKillNeverSeparatesAListFromItsLastReceivedId) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::error_code ignored;
        fs::remove_all(dir_ / "journal", ignored);
        KillWhileWriting(round, [&] { return Open(); }, [](MessageJournal& journal, const auto& ready) {
            std::map<std::uint64_t, std::vector<JournalKey>> lists;
            for (std::uint64_t list = 1;; ++list) {
                auto keys = Fetched(journal,
                    {Entry(std::to_string(list) + "a"), Entry(std::to_string(list) + "b")}, list);
                lists[list] = keys;
                if (list > 3) {
                    // The list three back is handed on.
                    for (JournalKey key : lists[list - 3]) {
                        journal.Delivered(key);
                    }
                    lists.erase(list - 3);
                }
                if (list == 200) {
                    ready();
                }
            }
        });
        if (HasFatalFailure()) {
            return;
        }

        auto journal = Open();
        ASSERT_TRUE(journal);
        const auto last = journal->LastReceivedId();
        ASSERT_TRUE(last);
        ASSERT_GE(*last, 200u);
        // Lists last-2 .. last are held whole. The list before may still be
        // there, whole or with only its second item: the kill fell before or
        // between its two deliveries.
        std::vector<std::string> expected;
        const auto items = Describe(journal->Pending(kToKelto));
        ASSERT_GE(items.size(), 6u);
        ASSERT_LE(items.size(), 8u);
        for (std::uint64_t list = *last - 2; list <= *last; ++list) {
            expected.push_back(std::to_string(list) + "a");
            expected.push_back(std::to_string(list) + "b");
        }
        const std::vector<std::string> tail(items.end() - 6, items.end());
        EXPECT_EQ(tail, expected);
        if (items.size() > 6) {
            // The list before, part-way through its delivery.
            const std::string before = std::to_string(*last - 3);
            EXPECT_EQ(items.front(), items.size() == 8 ? before + "a" : before + "b");
        }
    }
}

TEST_F(MessageJournalTest, AKillLeavesEveryBatchWholeOrNotThere) {
    // Batch b records three items and removes the three of batch b - 3, so
    // after any kill the file holds exactly the last three committed batches.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::error_code ignored;
        fs::remove_all(dir_ / "journal", ignored);
        KillWhileWriting(round, [&] { return Open(); }, [](MessageJournal& journal, const auto& ready) {
            std::map<int, std::vector<JournalKey>> batches;
            for (int batch = 1;; ++batch) {
                const std::string name = std::to_string(batch);
                for (const char* part : {"a", "b", "c"}) {
                    // One by one, as events come.
                    batches[batch].push_back(journal.Record(kToTaliq, {Entry(name + part)}, nullptr,
                                                            JournalCommit::kWithBatch)[0]);
                }
                for (JournalKey key : batches[batch - 3]) {
                    journal.Delivered(key, JournalCommit::kWithBatch);
                }
                batches.erase(batch - 3);
                journal.Commit();
                if (batch == 200) {
                    ready();
                }
            }
        });
        if (HasFatalFailure()) {
            return;
        }

        auto journal = Open();
        ASSERT_TRUE(journal);
        const auto items = Describe(journal->Pending(kToTaliq));
        ASSERT_EQ(items.size(), 9u) << ::testing::PrintToString(items);
        const int first = std::stoi(items.front());
        ASSERT_GE(first, 198);
        std::vector<std::string> expected;
        for (int batch = first; batch < first + 3; ++batch) {
            for (const char* part : {"a", "b", "c"}) {
                expected.push_back(std::to_string(batch) + part);
            }
        }
        EXPECT_EQ(items, expected);
        EXPECT_EQ(journal->Count(kToTaliq), 9u);
    }
}

// ---- Files that cannot be used ----

void WriteSqlite(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

struct UnusableCase {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* reason;
    // What the new file holds of it: the items to Taliq, and the last
    // received id.
    std::vector<std::string> kept;
    std::optional<std::uint64_t> last_received_id;
};

// The items of a journal of this version written as an earlier run left them.
constexpr const char* kTwoItemsAndAnId =
    "INSERT INTO items (key, direction, conversation, payload, progress, retries) "
    "VALUES (4, 1, 'c', 'a', '', 2), (9, 1, 'c', 'b', 'p', 0), (12, 2, 'k', 'x', '', 0);"
    "INSERT INTO held_files (item, path) VALUES (9, '/t/b');"
    "INSERT INTO state (name, value) VALUES (CAST('last_received_id' AS BLOB), 41);";

TEST_F(MessageJournalTest, AFileThatCannotBeUsedIsSetAsideAndANewOneMadeWithWhatItStillYields) {
    // A journal of this version, with the tables as the schema's steps made them.
    const auto make_journal = [this](const fs::path& file, const std::string& then) {
        {
            auto journal = Open();
            ASSERT_TRUE(journal && journal->IsOpen());
        }
        WriteSqlite(file, std::string(kTwoItemsAndAnId) + then);
    };
    const std::vector<UnusableCase> cases = {
        {"not a database",
         [](const fs::path& file) { test::WriteFile(file, std::string(8192, 'x')); },
         "version, error 1a",
         {}},
        {"a schema of a newer version, whose items are still read",
         [&](const fs::path& file) {
             make_journal(file, "ALTER TABLE items ADD COLUMN later BLOB; PRAGMA user_version=3;");
         },
         "schema version 3, this program knows up to 2",
         {"a", "b[p]{/t/b}"},
         41},
        {"a database that is not a journal",
         [](const fs::path& file) { WriteSqlite(file, "CREATE TABLE items (a);"); },
         "schema step 1, error 1",
         {}},
        {"a journal with damaged pages: what they spared is read",
         [this](const fs::path& file) {
             {
                 auto journal = Open();
                 ASSERT_TRUE(journal);
                 for (int i = 0; i < 200; ++i) {
                     journal->Record(kToTaliq, {Entry(std::string(500, 'a' + i % 26))});
                 }
             }
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(64 * 1024 + 100);
             const std::string junk(3 * 1024, '\x5a');
             out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         },
         nullptr,
         {}},
        {"a folder in its place",
         [](const fs::path& file) { fs::create_directories(file / "inside"); },
         "open: Is a directory",
         {}},
        {"a link in its place",
         [this](const fs::path& file) {
             test::WriteFile(dir_ / "target", "keep me");
             fs::create_symlink(dir_ / "target", file);
         },
         "open: Too many levels of symbolic links",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir_ / "journal", ignored);
        fs::create_directories(dir_ / "journal");
        const fs::path file = Options().file;
        c.make(file);
        if (HasFatalFailure()) {
            return;
        }
        test::LogCapture log;
        auto journal = Open();
        ASSERT_TRUE(journal && journal->IsOpen());
        const auto kept = Describe(journal->Pending(kToTaliq));
        if (std::string(c.name).find("damaged") != std::string::npos) {
            // The items the damage spared, each whole, in order, under its key.
            const auto items = journal->Pending(kToTaliq);
            EXPECT_GT(items.size(), 10u);
            EXPECT_LT(items.size(), 200u);
            for (const auto& item : items) {
                EXPECT_TRUE(item.entry.payload ==
                            std::string(500, static_cast<char>('a' + (item.key - 1) % 26)))
                    << "item " << item.key;
            }
        } else {
            EXPECT_EQ(kept, c.kept);
            EXPECT_EQ(journal->LastReceivedId(), c.last_received_id);
        }
        const auto keys = journal->Record(kToTaliq, {Entry("new")});
        EXPECT_NE(keys[0], 0);
        if (!c.kept.empty()) {
            // Under the keys they had: what comes later is behind them.
            EXPECT_EQ(journal->Pending(kToTaliq).front().key, 4);
            EXPECT_EQ(journal->Pending(kToTaliq).front().attempts.retries, 2u);
            EXPECT_GT(keys[0], 12);
            EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"x"}));
        }
        const auto names = FilesIn(dir_ / "journal");
        const auto aside = std::find_if(names.begin(), names.end(), [](const std::string& name) {
            return name.rfind("MessageJournal.db.unusable-20", 0) == 0;
        });
        ASSERT_NE(aside, names.end()) << ::testing::PrintToString(names);
        journal.reset();
        const auto lines = log.Texts();
        const std::string line_start = "Message journal " + file.string() + " cannot be used (" +
                                       (c.reason ? c.reason : "");
        EXPECT_TRUE(test::HasLineStartingWith(lines, line_start)) << ::testing::PrintToString(lines);
        EXPECT_TRUE(test::AnyLineContains(lines, "set aside as " + (dir_ / "journal" / *aside).string()));
    }
    // The link was moved, its target never touched.
    EXPECT_EQ(test::ReadFile(dir_ / "target"), "keep me");
}

// A failure of the moment at opening (here no descriptor left) keeps the file
// as it is: nothing is set aside, writes fail until it opens, and once it does
// each direction's writes wait for its owner to have read back what it held.
TEST_F(MessageJournalTest, AFileThatCannotBeOpenedForNowIsKeptAndOpensLaterWithItsItems) {
    if (!test::kDescriptorShortageTestable) {
        GTEST_SKIP() << test::kDescriptorShortageUntestable;
    }
    {
        auto journal = Open();
        ASSERT_TRUE(journal);
        journal->Record(kToTaliq, {Entry("a"), Entry("b")});
        journal->RecordFetched({Entry("x")}, 7);
    }
    MessageJournalOptions options = Options();
    options.retry_period = std::chrono::milliseconds(0);
    test::LogCapture log;
    // This thread's log stream made before the shortage.
    base::LogRecord() << "before the shortage";
    std::shared_ptr<MessageJournal> journal;
    {
        // Every descriptor but the lowest free one taken: the journal's folder
        // opens, its file does not.
        test::DescriptorShortage shortage(1);
        journal = MessageJournal::Open(options);
    }
    ASSERT_TRUE(journal);
    EXPECT_FALSE(journal->IsOpen());
    EXPECT_EQ(journal->Record(kToTaliq, {Entry("c")}), (std::vector<JournalKey>{0}));
    EXPECT_TRUE(journal->Pending(kToTaliq).empty());
    EXPECT_FALSE(journal->LastReceivedId());
    for (const auto& name : FilesIn(dir_ / "journal")) {
        EXPECT_EQ(name.find("unusable"), std::string::npos) << name;
    }
    EXPECT_TRUE(test::AnyLineContains(log.Texts(), "cannot be opened (")) << ::testing::PrintToString(log.Texts());

    int told = 0;
    journal->AddOpenedListener([&] { ++told; });
    ASSERT_TRUE(journal->TryReopen());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(Describe(journal->Pending(kToTaliq)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(journal->LastReceivedId(), 7u);
    // Not adopted yet: a record would land among items its owner has not read.
    EXPECT_EQ(journal->Record(kToTaliq, {Entry("c")}), (std::vector<JournalKey>{0}));
    journal->Adopt(kToTaliq);
    EXPECT_NE(journal->Record(kToTaliq, {Entry("c")})[0], 0);
    EXPECT_FALSE(journal->RecordFetched({Entry("y")}, 8));
    journal->Adopt(kToKelto);
    EXPECT_NE(Fetched(*journal, {Entry("y")}, 8).at(0), 0);
    EXPECT_EQ(Describe(journal->Pending(kToTaliq)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(told, 1);
}

TEST_F(MessageJournalTest, TheFileIsPrivateInAPrivateFolderAndALinkedFolderIsRefused) {
    const mode_t old_mask = ::umask(0);
    fs::create_directories(dir_ / "journal");
    ::chmod((dir_ / "journal").c_str(), 0777);
    auto journal = Open();
    ::umask(old_mask);
    ASSERT_TRUE(journal);
    journal->Record(kToTaliq, {Entry("a")});
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* name : {"MessageJournal.db", "MessageJournal.db-wal"}) {
        ASSERT_EQ(::stat((dir_ / "journal" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    // The WAL's index is in the process's memory: no file of it to guard.
    EXPECT_FALSE(fs::exists(dir_ / "journal" / "MessageJournal.db-shm"));
    journal.reset();

    fs::create_directories(dir_ / "elsewhere");
    ::chmod((dir_ / "elsewhere").c_str(), 0755);
    MessageJournalOptions linked;
    linked.file = dir_ / "linked" / "MessageJournal.db";
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
    EXPECT_FALSE(MessageJournal::Open(linked));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    ASSERT_EQ(::stat((dir_ / "elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The writer holds the file from Open to its end: a reader, a second writer
// or any other connection beside it is refused (never set aside, never shown
// a view of its own), and reads it once it is closed, writing nothing.
TEST_F(MessageJournalTest, AReaderOrASecondWriterIsRefusedWhileTheWriterHoldsTheFile) {
    test::LogCapture log;
    MessageJournalOptions reading = Options();
    reading.read_only = true;
    EXPECT_FALSE(MessageJournal::Open(reading));
    EXPECT_FALSE(fs::exists(dir_ / "journal"));

    auto journal = Open();
    ASSERT_TRUE(journal);
    auto keys = journal->Record(kToTaliq, {Entry("a"), Entry("b")});
    journal->Delivered(keys[0]);
    EXPECT_FALSE(MessageJournal::Open(reading));
    EXPECT_FALSE(Open()->IsOpen()) << "a second writer";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(Options().file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM items", nullptr, nullptr, nullptr) & 0xff,
              SQLITE_BUSY);
    sqlite3_close(db);
    // Refused with a reason, the file left where it is, and the writer goes on.
    EXPECT_TRUE(test::AnyLineContains(log.Texts(), "cannot be read ("));
    EXPECT_TRUE(test::AnyLineContains(log.Texts(), "cannot be opened ("));
    for (const auto& name : FilesIn(dir_ / "journal")) {
        EXPECT_EQ(name.find("unusable"), std::string::npos) << name;
    }
    EXPECT_EQ(journal->Record(kToTaliq, {Entry("c")}).size(), 1u);
    journal.reset();

    auto reader = MessageJournal::Open(reading);
    ASSERT_TRUE(reader);
    EXPECT_EQ(Describe(reader->Pending(kToTaliq)), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(reader->Record(kToTaliq, {Entry("d")}), (std::vector<JournalKey>{0}));
    EXPECT_FALSE(reader->Dropped(keys[1]));
    reader.reset();
    journal = Open();
    ASSERT_TRUE(journal);
    EXPECT_EQ(Describe(journal->Pending(kToTaliq)), (std::vector<std::string>{"b", "c"}));
    journal.reset();

    // A file of another version is left as it is.
    WriteSqlite(Options().file, "PRAGMA user_version=3;");
    EXPECT_FALSE(MessageJournal::Open(reading));
    for (const auto& name : FilesIn(dir_ / "journal")) {
        EXPECT_EQ(name.find("unusable"), std::string::npos) << name;
    }
    EXPECT_FALSE(MessageJournal::Open(reading)) << "still the other version";
}

// What a killed run of a version that shared the WAL's index through a file
// leaves: the WAL with committed items and that index file. The items come
// back from the WAL, the index file goes, and such a version reads the file
// again once this one has closed it.
TEST_F(MessageJournalTest, AWalAndIndexFileAKilledOlderRunLeftAreTakenOver) {
    {
        auto journal = Open();
        ASSERT_TRUE(journal);
        journal->Record(kToTaliq, {Entry("a")});
    }
    const fs::path file = Options().file;
    RunAndKill([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db,
                         "PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO items (direction, conversation, payload, progress) "
                         "VALUES (1, 'c', 'b', ''), (2, 'c', 'x', '');",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            ::_exit(2);
        }
    });
    ASSERT_TRUE(fs::exists(file.native() + "-wal"));
    ASSERT_TRUE(fs::exists(file.native() + "-shm"));
    {
        auto journal = Open();
        ASSERT_TRUE(journal);
        EXPECT_FALSE(fs::exists(file.native() + "-shm"));
        EXPECT_EQ(Describe(journal->Pending(kToTaliq)), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"x"}));
        journal->Record(kToKelto, {Entry("y")});
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(payload, ',') FROM items", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "a,b,x,y");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// ---- The schema's steps ----

int UserVersionOf(const fs::path& file) {
    sqlite3* db = nullptr;
    int version = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        version = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return version;
}

// The steps turn an empty file (version 0) into the schema the journal's
// statements use. A file an earlier build left at version 1 keeps its items
// and gets their attempt counts, none yet.
TEST_F(MessageJournalTest, TheSchemaStepsMakeTheTablesAndMoveAFileOfVersion1On) {
    fs::create_directories(dir_ / "journal");
    const fs::path file = Options().file;
    test::WriteFile(file, "");
    {
        auto journal = Open();
        ASSERT_TRUE(journal);
        journal->RecordFetched({Entry("x", {"/d/x"})}, 7);
    }
    EXPECT_EQ(UserVersionOf(file), 2);

    // A file as version 1 made it, written by an earlier run.
    fs::remove(file);
    WriteSqlite(file,
                "CREATE TABLE items (key INTEGER PRIMARY KEY AUTOINCREMENT, direction INTEGER NOT NULL,"
                "  conversation BLOB NOT NULL, payload BLOB NOT NULL, progress BLOB NOT NULL);"
                "CREATE INDEX items_by_direction ON items (direction, key);"
                "CREATE TABLE held_files (item INTEGER NOT NULL, path BLOB NOT NULL);"
                "CREATE INDEX held_files_by_item ON held_files (item);"
                "CREATE TABLE state (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                "INSERT INTO items (direction, conversation, payload, progress) VALUES (1, 'c', 'a', 'p');"
                "INSERT INTO held_files (item, path) VALUES (last_insert_rowid(), '/t/a');"
                "INSERT INTO items (direction, conversation, payload, progress) VALUES (2, 'k', 'x', '');"
                "INSERT INTO state (name, value) VALUES (CAST('last_received_id' AS BLOB), 7);"
                "PRAGMA user_version=1;");
    JournalKey key = 0;
    {
        auto journal = Open();
        ASSERT_TRUE(journal && journal->IsOpen());
        const auto items = journal->Pending(kToTaliq);
        ASSERT_EQ(Describe(items), (std::vector<std::string>{"a[p]{/t/a}"}));
        EXPECT_EQ(items[0].attempts, JournalAttempts{});
        EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"x"}));
        EXPECT_EQ(journal->LastReceivedId(), 7u);
        key = items[0].key;
        EXPECT_TRUE(journal->UpdateAttempts(key, {1, 2, 3000, 4, 1}));
        EXPECT_FALSE(journal->UpdateAttempts(0, {1, 0, 0, 0, 0}));
    }
    EXPECT_EQ(UserVersionOf(file), 2);
    auto journal = Open();
    ASSERT_TRUE(journal);
    const auto items = journal->Pending(kToTaliq);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attempts, (JournalAttempts{1, 2, 3000, 4, 1}));
    for (const auto& name : FilesIn(dir_ / "journal")) {
        EXPECT_EQ(name.find("unusable"), std::string::npos) << name;
    }
}

// ---- Page size and the WAL's growth ----

int PageSizeOf(const fs::path& file) {
    sqlite3* db = nullptr;
    int size = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        size = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return size;
}

// A new file takes small pages; a file an earlier build made with 4 KiB pages
// keeps them and its items. Either way items far larger than a page (spread
// over overflow pages) come back whole after a kill, and a long run of writes
// keeps the WAL near its limit: checkpoints still come.
TEST_F(MessageJournalTest, SmallPagesForANewFileLargePagesKeptAndTheWalStaysBounded) {
    struct Case {
        const char* name;
        bool earlier_file;
        int page_size;
    };
    const Case cases[] = {{"a new file", false, 1024}, {"a file of 4 KiB pages", true, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "journal");
        const fs::path file = Options().file;
        std::vector<std::string> expected;
        if (c.earlier_file) {
            fs::create_directories(dir_ / "journal");
            ::chmod((dir_ / "journal").c_str(), 0700);
            WriteSqlite(file,
                        "PRAGMA page_size=4096; PRAGMA journal_mode=WAL;"
                        "CREATE TABLE items (key INTEGER PRIMARY KEY AUTOINCREMENT,"
                        " direction INTEGER NOT NULL, conversation BLOB NOT NULL,"
                        " payload BLOB NOT NULL, progress BLOB NOT NULL);"
                        "CREATE INDEX items_by_direction ON items (direction, key);"
                        "CREATE TABLE held_files (item INTEGER NOT NULL, path BLOB NOT NULL);"
                        "CREATE INDEX held_files_by_item ON held_files (item);"
                        "CREATE TABLE state (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                        "INSERT INTO items (direction, conversation, payload, progress)"
                        " VALUES (1, 'c', 'earlier', '');"
                        "PRAGMA user_version=1;");
            ::chmod(file.c_str(), 0600);
            expected.push_back("earlier");
        }
        // A payload of every byte value, longer than many pages.
        std::string large(300'000, '\0');
        for (std::size_t i = 0; i < large.size(); ++i) {
            large[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
        }
        expected.push_back("1" + large);
        expected.push_back("2 small");
        expected.push_back("3" + large.substr(0, 5000));
        RunAndKill([&] {
            auto journal = Open();
            if (!journal) {
                ::_exit(4);
            }
            // About 24 MiB through the WAL, each item removed again.
            const std::string filler(60'000, 'f');
            for (int i = 0; i < 400; ++i) {
                const auto keys = journal->Record(kToTaliq, {Entry("x" + filler)});
                journal->Delivered(keys.front());
            }
            journal->Record(kToTaliq, {Entry(expected[expected.size() - 3])});
            journal->Record(kToTaliq, {Entry(expected[expected.size() - 2]), Entry(expected.back())});
            // Killed with the journal open: its WAL stays as a crash leaves it.
            ::raise(SIGKILL);
        });
        std::error_code no_wal;
        const auto wal_size = fs::file_size(file.native() + "-wal", no_wal);
        EXPECT_FALSE(no_wal) << "a kill leaves the WAL";
        EXPECT_LT(wal_size, 6u * 1024 * 1024);
        auto journal = Open();
        ASSERT_TRUE(journal);
        EXPECT_EQ(PageSizeOf(file), c.page_size);
        const auto items = journal->Pending(kToTaliq);
        ASSERT_EQ(items.size(), expected.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_TRUE(items[i].entry.payload == expected[i]) << "item " << i;
        }
    }
}

// ---- What a run leaves beside the file ----

// What a run that finds the file held by another program knows of it without
// reading it, by what the runs before left: a run that closes the file marks
// the directions it holds nothing of (and the last received id); a run that
// opens it takes the mark away before it writes, so a kill leaves none; a run
// that never opened it leaves the mark as it found it. Anything else (a mark
// cut short, a link in its place) says nothing: the file may hold anything.
TEST_F(MessageJournalTest, WhatTheRunsBeforeLeftTellsWhatAHeldFileMayHold) {
    using Run = std::function<void(const MessageJournalOptions&)>;
    auto record = [](Direction direction, const std::string& payload) {
        return [direction, payload](const MessageJournalOptions& options) {
            auto journal = MessageJournal::Open(options);
            if (direction == kToKelto) {
                ASSERT_TRUE(journal->RecordFetched({Entry(payload)}, 40));
            } else {
                ASSERT_NE(journal->Record(direction, {Entry(payload)})[0], 0);
            }
        };
    };
    const Run handed_on = [](const MessageJournalOptions& options) {
        auto journal = MessageJournal::Open(options);
        const auto key = journal->Record(kToTaliq, {Entry("sent")})[0];
        const auto fetched = journal->RecordFetched({Entry("delivered")}, 42);
        ASSERT_TRUE(fetched);
        journal->Delivered(key);
        journal->Delivered(fetched->front());
    };
    const Run killed_holding_one = [](const MessageJournalOptions& options) {
        RunAndKill([&] {
            auto journal = MessageJournal::Open(options);
            journal->Record(kToTaliq, {Entry("left")});
            // Killed with the file open.
            ::raise(SIGKILL);
        });
    };
    const Run never_opened = [](const MessageJournalOptions& options) {
        test::JournalFileHolder holder(options.file);
        auto late = options;
        late.open_wait = std::chrono::milliseconds(0);
        EXPECT_FALSE(MessageJournal::Open(late)->IsOpen());
    };
    const Run mark_cut_short = [](const MessageJournalOptions& options) {
        std::ofstream(MarkFileOf(options.file), std::ios::trunc) << "drained to-taliq\ndrained to-k";
    };
    const Run mark_a_link = [](const MessageJournalOptions& options) {
        const auto mark = MarkFileOf(options.file);
        const auto elsewhere = options.file.parent_path() / "elsewhere";
        fs::rename(mark, elsewhere);
        fs::create_symlink(elsewhere, mark);
    };
    const Run mark_a_folder = [](const MessageJournalOptions& options) {
        const auto mark = MarkFileOf(options.file);
        fs::remove(mark);
        fs::create_directory(mark);
    };
    struct Case {
        const char* name;
        std::vector<Run> runs;
        bool may_hold_to_taliq;
        bool may_hold_to_kelto;
        std::optional<std::uint64_t> last_received_id;
    };
    const Case cases[] = {
        {"closed holding nothing", {handed_on}, false, false, 42},
        {"closed holding a message to Taliq", {handed_on, record(kToTaliq, "t")}, true, false, 42},
        {"closed holding a message to KELTO", {record(kToKelto, "k")}, false, true, 40},
        {"killed after a run that closed holding nothing", {handed_on, killed_holding_one}, true,
         true, std::nullopt},
        {"a run that never opened it after one that closed holding nothing",
         {handed_on, never_opened}, false, false, 42},
        {"the mark cut short", {handed_on, mark_cut_short}, true, true, std::nullopt},
        {"a link in the mark's place", {handed_on, mark_a_link}, true, true, std::nullopt},
        {"a folder in the mark's place", {handed_on, mark_a_folder}, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir{"ktq-mark"};
        MessageJournalOptions options;
        options.file = dir.path() / "journal" / "MessageJournal.db";
        for (const Run& run : c.runs) {
            run(options);
        }
        std::optional<test::JournalFileHolder> holder(std::in_place, options.file);
        ASSERT_TRUE(holder->holding());
        auto late = options;
        late.open_wait = std::chrono::milliseconds(0);
        late.retry_period = std::chrono::milliseconds(0);
        auto journal = MessageJournal::Open(late);
        ASSERT_FALSE(journal->IsOpen());
        EXPECT_EQ(journal->MayHoldUnread(kToTaliq), c.may_hold_to_taliq);
        EXPECT_EQ(journal->MayHoldUnread(kToKelto), c.may_hold_to_kelto);
        EXPECT_EQ(journal->LastReceivedIdLeft(), c.last_received_id);
        // Open, but not read back yet: what the mark said still holds; the
        // mark itself is gone before anything is written. What is no mark
        // (a link, a folder) is left where it is, and keeps nothing shut.
        const auto mark = MarkFileOf(options.file);
        const bool had_mark = fs::is_regular_file(fs::symlink_status(mark));
        const auto other_kind = fs::symlink_status(mark).type();
        holder.reset();
        ASSERT_TRUE(journal->TryReopen());
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(mark)));
        if (!had_mark) {
            EXPECT_EQ(fs::symlink_status(mark).type(), other_kind);
        }
        EXPECT_EQ(journal->MayHoldUnread(kToTaliq), c.may_hold_to_taliq);
        journal->Adopt(kToTaliq);
        journal->Adopt(kToKelto);
        EXPECT_FALSE(journal->MayHoldUnread(kToTaliq));
        EXPECT_FALSE(journal->MayHoldUnread(kToKelto));
        EXPECT_NE(journal->Record(kToKelto, {Entry("adopted")})[0], 0);
    }
}

// A file opened at the start needs no mark: it is read. The mark is taken
// away as it opens, and the run's close leaves one only for what the file
// then holds nothing of.
TEST_F(MessageJournalTest, AnOpenTakesTheMarkAwayAndACloseLeavesOneForWhatItHoldsNothingOf) {
    const auto mark = MarkFileOf(Options().file);
    Open().reset();
    EXPECT_EQ(ReadJournalMark(mark), (JournalMark{true, true, std::nullopt}));
    {
        auto journal = Open();
        EXPECT_FALSE(fs::exists(mark));
        EXPECT_FALSE(journal->MayHoldUnread(kToTaliq));
        EXPECT_FALSE(journal->MayHoldUnread(kToKelto));
        ASSERT_NE(journal->Record(kToTaliq, {Entry("kept")})[0], 0);
        ASSERT_TRUE(journal->RecordFetched({}, 7));
    }
    EXPECT_EQ(ReadJournalMark(mark), (JournalMark{false, true, 7}));
    {
        auto journal = Open();
        journal->Delivered(journal->Pending(kToTaliq).front().key);
    }
    EXPECT_EQ(ReadJournalMark(mark), (JournalMark{true, true, 7}));
}

// ---- A full disk ----

MessageJournalOptions OptionsOnDisk(const fs::path& disk, std::uint64_t reserve_bytes) {
    MessageJournalOptions options;
    options.file = disk / "journal" / "MessageJournal.db";
    options.reserve_bytes = reserve_bytes;
    options.retry_period = std::chrono::milliseconds(0);
    return options;
}

// A journal whose log keeps no room of its own, and no reserve: a full disk
// refuses its removals too, as on a disk that cannot allocate ahead. What
// the disk refuses is written again later.
MessageJournalOptions OptionsRefusingEveryWrite(const fs::path& disk) {
    MessageJournalOptions options = OptionsOnDisk(disk, 0);
    options.log_room = 0;
    return options;
}

// Fills the disk with the journal's log written back and cut to nothing, so
// the log holds no room a write could still take.
void FillBeside(MessageJournal& journal, const fs::path& disk) {
    journal.Flush();
    FillDisk(disk);
}

// Without a reserve a full disk fails writes, logged once, and they go again
// once there is room.
TEST_F(MessageJournalTest, AFullDiskFailsWritesWithoutACrashLogsOnceAndWritesAgainWhenFreed) {
    const auto seen = OnSmallDisk(dir_.path(), "512k", [](const fs::path& disk, const Say& say) {
        // Most of the disk taken by something else.
        test::WriteFile(disk / "filler", std::string(300 * 1024, 'f'));
        const auto options = OptionsOnDisk(disk, 0);
        auto journal = MessageJournal::Open(options);
        say("opened", journal ? 1 : 0);
        if (!journal) {
            return;
        }
        long long written = 0;
        long long failed = 0;
        for (int i = 0; i < 400; ++i) {
            const auto keys = journal->Record(kToTaliq, {Entry(std::string(2000, 'a' + i % 26))});
            ++(keys[0] != 0 ? written : failed);
        }
        say("written", written);
        say("failed", failed);
        say("count", static_cast<long long>(journal->Count(kToTaliq)));
        FreeDisk(disk);
        const auto after = journal->Record(kToTaliq, {Entry("after")});
        say("after", after[0] != 0 ? 1 : 0);
        say("count-after", static_cast<long long>(journal->Count(kToTaliq)));
        journal.reset();
        journal = MessageJournal::Open(options);
        say("reopened-count", journal ? static_cast<long long>(journal->Count(kToTaliq)) : -1);
        say("expected-count", written + 1);
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    auto at = [&](const char* name) { return seen->count(name) ? seen->at(name) : -1; };
    EXPECT_EQ(at("opened"), 1);
    EXPECT_GT(at("written"), 0);
    EXPECT_GT(at("failed"), 0) << "the disk never filled";
    EXPECT_EQ(at("count"), at("written"));
    EXPECT_EQ(at("after"), 1);
    EXPECT_EQ(at("reopened-count"), at("expected-count"));
    EXPECT_EQ(at("count-after"), at("expected-count"));
    const auto lines = test::ReadLogTexts(dir_.path() / "logs");
    const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Message journal record failed. Error: d.", 0) == 0 ||
               line.rfind("Message journal removal failed.", 0) == 0;
    });
    EXPECT_EQ(failures, 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Message journal writes again."), 1)
        << ::testing::PrintToString(lines);
}

// With a reserve, the write that finds the disk full still goes through: the
// reserve is given up for it, the journal says it is short, and it keeps its
// reserve again once the disk has room.
TEST_F(MessageJournalTest, AFullDiskTakesTheReserveSoWhatComesInIsStillKept) {
    const auto seen = OnSmallDisk(dir_.path(), "1m", [](const fs::path& disk, const Say& say) {
        auto journal = MessageJournal::Open(OptionsOnDisk(disk, 128 * 1024));
        say("reserve", fs::exists(disk / "journal" / "MessageJournal.reserve") ? 1 : 0);
        say("short-at-start", journal->IsShort() ? 1 : 0);
        FillDisk(disk);
        long long kept = 0;
        // A burst of what cannot be refused: each of these is in the file.
        for (int i = 0; i < 20; ++i) {
            kept += journal->Record(kToTaliq, {Entry(std::string(1500, 'a' + i % 26))})[0] != 0;
        }
        say("kept", kept);
        say("short", journal->IsShort() ? 1 : 0);
        say("reserve-after", fs::exists(disk / "journal" / "MessageJournal.reserve") ? 1 : 0);
        FreeDisk(disk);
        journal->Record(kToTaliq, {Entry("room")});
        say("short-when-room", journal->IsShort() ? 1 : 0);
        say("reserve-again", fs::exists(disk / "journal" / "MessageJournal.reserve") ? 1 : 0);
        journal.reset();
        journal = MessageJournal::Open(OptionsOnDisk(disk, 128 * 1024));
        say("count", static_cast<long long>(journal->Count(kToTaliq)));
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*seen, (Report{{"reserve", 1}, {"short-at-start", 0}, {"kept", 20}, {"short", 1},
                             {"reserve-after", 0}, {"short-when-room", 0}, {"reserve-again", 1},
                             {"count", 21}}));
    const auto lines = test::ReadLogTexts(dir_.path() / "logs");
    EXPECT_TRUE(test::HasLineStartingWith(lines, "Message journal finds its disk full: the 128 KiB"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(test::AnyLineContains(lines, "Message journal has room again"));
}

// Leaves `bytes` free on the disk, the rest taken by a file of its own.
void LeaveFree(const fs::path& disk, std::uint64_t bytes) {
    const auto space = fs::space(disk);
    if (space.available > bytes) {
        test::WriteFile(disk / "filler", std::string(space.available - bytes, 'f'));
    }
}

// A file that opens on a disk without room for the reserve twice over keeps
// none and is short, and says so, whether it opens at once or late (the
// timer's open); it keeps its reserve once the disk has room.
TEST_F(MessageJournalTest, AFileOpenedWithoutRoomForTheReserveIsShortAndSaysSoAtOnceOrLate) {
    if (!test::kDescriptorShortageTestable) {
        GTEST_SKIP() << test::kDescriptorShortageUntestable;
    }
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "opened late" : "opened at once");
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            const auto options = OptionsOnDisk(disk, 128 * 1024);
            MessageJournal::Open(options).reset();
            fs::remove(disk / "journal" / "MessageJournal.reserve");
            // Room to open and write, not for the reserve twice over.
            LeaveFree(disk, 160 * 1024);
            std::shared_ptr<MessageJournal> journal;
            if (late) {
                // This thread's log stream made before the shortage.
                base::LogRecord() << "before the shortage";
                {
                    test::DescriptorShortage shortage(1);
                    journal = MessageJournal::Open(options);
                }
                say("open-at-first", journal->IsOpen() ? 1 : 0);
                say("reopened", journal->TryReopen() ? 1 : 0);
            } else {
                journal = MessageJournal::Open(options);
            }
            say("open", journal->IsOpen() ? 1 : 0);
            say("short", journal->IsShort() ? 1 : 0);
            say("reserve", fs::exists(disk / "journal" / "MessageJournal.reserve") ? 1 : 0);
            FreeDisk(disk);
            journal->TryReopen();
            say("short-with-room", journal->IsShort() ? 1 : 0);
            say("reserve-with-room",
                fs::exists(disk / "journal" / "MessageJournal.reserve") ? 1 : 0);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        Report expected{{"open", 1},
                        {"short", 1},
                        {"reserve", 0},
                        {"short-with-room", 0},
                        {"reserve-with-room", 1}};
        if (late) {
            expected["open-at-first"] = 0;
            expected["reopened"] = 1;
        }
        EXPECT_EQ(*seen, expected);
        const auto lines = test::ReadLogTexts(dir.path() / "logs");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind(
                                               "Message journal keeps no reserve: its disk "
                                               "has less than twice 128 KiB free.",
                                               0) == 0;
                                }),
                  1)
            << ::testing::PrintToString(lines);
    }
}

// With a reserve or without, a write the full disk refuses leaves the journal
// short until there is room: the next write that finds room, or TryReopen
// finding it while nothing writes. The room listener is told once per
// shortage, after the journal's lock is let go: it may call the journal.
TEST_F(MessageJournalTest, AWriteRefusedForRoomLeavesItShortUntilRoomWithOrWithoutAReserve) {
    struct Case {
        const char* name;
        std::uint64_t reserve_bytes;
        // Room found by a record, or by TryReopen with nothing written.
        bool found_by_write;
    };
    const Case cases[] = {
        {"no reserve, room found by a write", 0, true},
        {"no reserve, room found by the timer", 0, false},
        {"a reserve, room found by a write", 128 * 1024, true},
        {"a reserve, room found by the timer", 128 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            auto journal = MessageJournal::Open(OptionsOnDisk(disk, c.reserve_bytes));
            std::atomic<int> told{0};
            std::atomic<int> told_inside_the_lock{0};
            journal->AddRoomListener([&] {
                ++told;
                // The journal's lock still held by this thread would keep
                // another thread's call waiting until the listener returns.
                auto counted = std::make_shared<std::promise<void>>();
                auto done = counted->get_future();
                std::thread([journal = journal, counted] {
                    journal->Count(kToTaliq);
                    counted->set_value();
                }).detach();
                if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                    // It goes on once the listener has returned.
                    ++told_inside_the_lock;
                }
            });
            say("short-at-start", journal->IsShort() ? 1 : 0);
            FillDisk(disk);
            long long refused = 0;
            for (int i = 0; i < 40 && !journal->IsShort(); ++i) {
                refused +=
                    journal->Record(kToTaliq, {Entry(std::string(1500, 'a' + i % 26))})[0] == 0;
            }
            say("short-when-full", journal->IsShort() ? 1 : 0);
            say("refused-before-short", refused);
            // Still full: neither a write nor the timer finds room.
            journal->Record(kToTaliq, {Entry("full")});
            journal->TryReopen();
            say("short-still", journal->IsShort() ? 1 : 0);
            FreeDisk(disk);
            if (c.found_by_write) {
                say("written-with-room",
                    journal->Record(kToTaliq, {Entry("room")})[0] != 0 ? 1 : 0);
            } else {
                journal->TryReopen();
            }
            say("short-with-room", journal->IsShort() ? 1 : 0);
            journal->Record(kToTaliq, {Entry("more")});
            journal->TryReopen();
            say("told", told.load());
            say("told-inside-the-lock", told_inside_the_lock.load());
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        auto at = [&](const char* name) { return seen->count(name) ? seen->at(name) : -1; };
        EXPECT_EQ(at("short-at-start"), 0);
        EXPECT_EQ(at("short-when-full"), 1);
        // The reserve takes the first refusals; without one the first
        // refused write is the last before the shortage.
        EXPECT_EQ(at("refused-before-short"), c.reserve_bytes == 0 ? 1 : 0);
        EXPECT_EQ(at("short-still"), 1);
        if (c.found_by_write) {
            EXPECT_EQ(at("written-with-room"), 1);
        }
        EXPECT_EQ(at("short-with-room"), 0);
        EXPECT_EQ(at("told"), 1);
        EXPECT_EQ(at("told-inside-the-lock"), 0);
        const auto lines = test::ReadLogTexts(dir.path() / "logs");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("Message journal finds its disk full", 0) ==
                                           0;
                                }),
                  1)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("Message journal has room again", 0) == 0;
                                }),
                  1)
            << ::testing::PrintToString(lines);
    }
}

// A disk that only the journal's own files fill: its log, between two
// checkpoints, stays within the room it keeps for itself (an eighth of the
// disk), with a reserve kept or none: the journal is never refused and never
// short for it. When something else fills the disk, the pages the handed-on
// items left free inside the file and the log's own room take the next write.
TEST_F(MessageJournalTest, ADiskThatOnlyItsOwnLogFillsHasRoomAgainAtOnce) {
    for (const std::uint64_t reserve_bytes : {std::uint64_t{0}, std::uint64_t{256 * 1024}}) {
        SCOPED_TRACE(reserve_bytes == 0 ? "no reserve" : "a reserve");
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "2m", [&](const fs::path& disk, const Say& say) {
            auto journal = MessageJournal::Open(OptionsOnDisk(disk, reserve_bytes));
            const auto log = disk / "journal" / "MessageJournal.db-wal";
            // Traffic through the file, each item handed on after the next
            // is taken: several times the disk passes through the log.
            long long refused = 0;
            long long short_seen = 0;
            std::uintmax_t largest_log = 0;
            JournalKey last = 0;
            auto pass = [&](int items) {
                for (int i = 0; i < items; ++i) {
                    const auto key =
                        journal->Record(kToTaliq, {Entry(std::string(2000, 'a' + i % 26))})[0];
                    refused += key == 0;
                    short_seen += journal->IsShort();
                    if (last != 0) {
                        journal->Delivered(last);
                    }
                    last = key;
                    std::error_code error;
                    largest_log = std::max(largest_log, fs::file_size(log, error));
                }
            };
            pass(3000);
            say("refused", refused);
            say("short-seen", short_seen);
            say("largest-log-kib", static_cast<long long>(largest_log / 1024));
            say("reserve-kept", fs::exists(disk / "journal" / "MessageJournal.reserve") ? 1 : 0);
            // Something else takes the rest of the disk while the log holds
            // a little: the next write goes into the room the log gives back.
            pass(20);
            FillDisk(disk);
            refused = short_seen = 0;
            pass(1);
            say("refused-when-filled", refused);
            say("short-when-filled", short_seen);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        auto at = [&](const char* name) { return seen->count(name) ? seen->at(name) : -1; };
        EXPECT_EQ(at("refused"), 0) << ::testing::PrintToString(*seen);
        EXPECT_EQ(at("short-seen"), 0);
        // Its own room, an eighth of the disk, not the usual 4 MiB.
        EXPECT_LE(at("largest-log-kib"), 256);
        EXPECT_EQ(at("reserve-kept"), reserve_bytes == 0 ? 0 : 1);
        EXPECT_EQ(at("refused-when-filled"), 0);
        EXPECT_EQ(at("short-when-filled"), 0);
        // Nothing said makes no log at all.
        const auto logs = dir.path() / "logs";
        const auto lines = fs::exists(logs) ? test::ReadLogTexts(logs) : std::vector<std::string>{};
        EXPECT_FALSE(test::HasLineStartingWith(lines, "Message journal finds its disk full"))
            << ::testing::PrintToString(lines);
    }
}

// The owners' timers look for room at every turn (TryReopen), however soon
// after the refusal that made the journal short: with a timer whose turn
// came just before the refusal, room back at once is found at its next turn,
// not one later. Writes look at most once a retry period.
TEST_F(MessageJournalTest, TheTimersNextTurnFindsRoomHoweverSoonAfterTheRefusal) {
    for (const std::uint64_t reserve_bytes : {std::uint64_t{0}, std::uint64_t{128 * 1024}}) {
        SCOPED_TRACE(reserve_bytes == 0 ? "no reserve" : "a reserve");
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            auto options = OptionsOnDisk(disk, reserve_bytes);
            options.retry_period = std::chrono::hours(1);
            auto journal = MessageJournal::Open(options);
            std::atomic<int> told{0};
            journal->AddRoomListener([&] { ++told; });
            // A write finds room once (its first look), then not within the
            // period.
            FillDisk(disk);
            for (int i = 0; i < 40 && !journal->IsShort(); ++i) {
                journal->Record(kToTaliq, {Entry(std::string(1500, 'a' + i % 26))});
            }
            say("short", journal->IsShort() ? 1 : 0);
            journal->TryReopen();
            say("short-after-a-turn-while-full", journal->IsShort() ? 1 : 0);
            // Refused again right after that turn; room comes back at once.
            journal->Record(kToTaliq, {Entry(std::string(64 * 1024, 'r'))});
            FreeDisk(disk);
            journal->Record(kToTaliq, {Entry("small")});
            say("short-after-a-write-with-room", journal->IsShort() ? 1 : 0);
            journal->TryReopen();
            say("short-after-the-next-turn", journal->IsShort() ? 1 : 0);
            say("told", told.load());
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        EXPECT_EQ(*seen, (Report{{"short", 1},
                                 {"short-after-a-turn-while-full", 1},
                                 {"short-after-a-write-with-room", 1},
                                 {"short-after-the-next-turn", 0},
                                 {"told", 1}}));
    }
}

// What the journal keeps in reserve by its setting: 0 keeps none and removes
// the file an earlier run kept; a reserve more than half the disk can never
// be kept twice over, so it is not kept at all (one line naming the setting)
// and the journal is short only while the disk really is full; one that fits
// is kept as ever.
TEST_F(MessageJournalTest, TheReserveIsKeptOnlyWhereTheDiskCanHoldIt) {
    struct Case {
        const char* name;
        std::uint64_t earlier_reserve_bytes;
        std::uint64_t reserve_bytes;
        bool kept;
        const char* line;
    };
    const Case cases[] = {
        {"none, after a run that kept one", 128 * 1024, 0, false, nullptr},
        {"the largest value", 0, std::uint64_t{2147483647} * 1024, false,
         "Message journal keeps no reserve: MessageJournalReserveKiB 2147483647 is more than "
         "half of its disk. It runs as with none."},
        {"just over half the disk, after a run that kept one", 128 * 1024, 513 * 1024, false,
         "Message journal keeps no reserve: MessageJournalReserveKiB 513 is more than half of "
         "its disk. It runs as with none."},
        {"a quarter of the disk", 0, 256 * 1024, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            const fs::path reserve_file = disk / "journal" / "MessageJournal.reserve";
            if (c.earlier_reserve_bytes != 0) {
                MessageJournal::Open(OptionsOnDisk(disk, c.earlier_reserve_bytes));
                say("earlier-kept", fs::exists(reserve_file) ? 1 : 0);
            }
            auto journal = MessageJournal::Open(OptionsOnDisk(disk, c.reserve_bytes));
            say("kept", fs::exists(reserve_file) ? 1 : 0);
            say("short-at-open", journal->IsShort() ? 1 : 0);
            say("written", journal->Record(kToTaliq, {Entry("a")})[0] != 0 ? 1 : 0);
            journal->TryReopen();
            say("short-after-a-turn", journal->IsShort() ? 1 : 0);
            // Full for real: short until there is room, as with none.
            FillDisk(disk);
            for (int i = 0; i < 40 && !journal->IsShort(); ++i) {
                journal->Record(kToTaliq, {Entry(std::string(1500, 'b'))});
            }
            say("short-when-full", journal->IsShort() ? 1 : 0);
            FreeDisk(disk);
            journal->TryReopen();
            say("short-with-room", journal->IsShort() ? 1 : 0);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        Report expected{{"kept", c.kept ? 1 : 0}, {"short-at-open", 0}, {"written", 1},
                        {"short-after-a-turn", 0}, {"short-when-full", 1}, {"short-with-room", 0}};
        if (c.earlier_reserve_bytes != 0) {
            expected["earlier-kept"] = 1;
        }
        EXPECT_EQ(*seen, expected);
        const auto lines = test::ReadLogTexts(dir.path() / "logs");
        const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Message journal keeps no reserve", 0) == 0;
        });
        EXPECT_EQ(said, c.line ? 1 : 0) << ::testing::PrintToString(lines);
        if (c.line) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.line)), 1)
                << ::testing::PrintToString(lines);
        }
    }
}

// The most a disk keeps in reserve beside what the journal holds: twice it,
// the journal's content and a quarter of the disk fit the disk, counted in
// whole 4 KiB blocks.
TEST(JournalReserveTest, TheMostADiskKeepsLeavesTwiceItTheJournalAndAQuarterOfTheDisk) {
    constexpr std::uint64_t kKiB = 1024;
    struct Case {
        const char* name;
        std::uint64_t disk;
        std::uint64_t content;
        std::uint64_t most;
    };
    const Case cases[] = {
        {"1 MiB, a new journal", 1024 * kKiB, 16 * kKiB, 376 * kKiB},
        {"2 MiB, a new journal", 2048 * kKiB, 16 * kKiB, 760 * kKiB},
        {"3 MiB, a new journal: more than the shipped 1 MiB", 3072 * kKiB, 16 * kKiB, 1144 * kKiB},
        {"4 MiB, empty", 4096 * kKiB, 0, 1536 * kKiB},
        {"down to a whole block", 1024 * kKiB, 1 * kKiB, 380 * kKiB},
        {"a journal holding most of the disk", 2048 * kKiB, 1400 * kKiB, 68 * kKiB},
        {"the journal and a quarter fill it", 2048 * kKiB, 1536 * kKiB, 0},
        {"a journal larger than the disk", 1024 * kKiB, 4096 * kKiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JournalReserve::MostKeptBeside(c.disk, c.content), c.most);
    }
}

// The size of the reserve file, in KiB; 0 when there is none.
long long ReserveKib(const fs::path& disk) {
    std::error_code error;
    const auto size = fs::file_size(disk / "journal" / "MessageJournal.reserve", error);
    return error ? 0 : static_cast<long long>(size / 1024);
}

// The lines about the reserve said as the journal opens.
std::vector<std::string> ReserveLines(const std::vector<std::string>& lines) {
    std::vector<std::string> said;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(said), [](const std::string& line) {
        return line.rfind("Message journal keeps no reserve", 0) == 0 ||
               line.rfind("Message journal keeps a smaller reserve", 0) == 0 ||
               line.rfind("Message journal keeps its reserve of ", 0) == 0;
    });
    return said;
}

// The shipped reserve (1 MiB) on journal disks from 1 MiB up: none where it
// is more than half the disk, a smaller one where the disk cannot keep it
// twice over beside the log's own room and a quarter of the disk, each said
// once as it opens; whole, unsaid, where it fits. On each the journal is not short at its open and takes
// Taliq's lists as they come and go; a disk another program fills still
// leaves it short, until that room is freed and its next look finds it.
TEST_F(MessageJournalTest, OnEveryDiskFrom1MiBTheShippedReserveLeavesTheJournalShortNeverForGood) {
    struct Case {
        const char* size;
        // The line about the reserve, by its start; none for the reserve
        // kept whole.
        const char* line;
        long long least_kib;
        long long most_kib;
    };
    const char* const none =
        "Message journal keeps no reserve: MessageJournalReserveKiB 1024 is more than half of its "
        "disk. It runs as with none.";
    const Case cases[] = {
        {"1m", none, 0, 0},
        {"1536k", none, 0, 0},
        {"2m",
         "Message journal keeps a smaller reserve: MessageJournalReserveKiB 1024 is more than its "
         "disk of 2048 KiB can keep twice over beside the ",
         64, 1023},
        {"3m",
         "Message journal keeps a smaller reserve: MessageJournalReserveKiB 1024 is more than its "
         "disk of 3072 KiB can keep twice over beside the ",
         64, 1023},
        {"4m", nullptr, 1024, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        test::TempDir dir;
        const auto seen =
            OnSmallDisk(dir.path(), c.size, [&](const fs::path& disk, const Say& say) {
                auto journal = MessageJournal::Open(
                    OptionsOnDisk(disk, MessageJournalOptions{}.reserve_bytes));
                say("reserve-kib", ReserveKib(disk));
                say("short-at-open", journal->IsShort() ? 1 : 0);
                // Taliq's lists, each handed into KELTO before the next comes;
                // the timer looks for room between them.
                long long lists = 0;
                long long short_seen = 0;
                std::uint64_t id = 0;
                for (int list = 0; list < 40; ++list) {
                    std::vector<JournalEntry> entries;
                    for (int i = 0; i < 5; ++i) {
                        entries.push_back(Entry(std::string(800, 'a' + (list + i) % 26)));
                    }
                    id += entries.size();
                    const auto keys = Fetched(*journal, entries, id);
                    lists += keys.size() == entries.size() ? 1 : 0;
                    for (const JournalKey key : keys) {
                        journal->Delivered(key);
                    }
                    journal->TryReopen();
                    short_seen += journal->IsShort() ? 1 : 0;
                }
                say("lists", lists);
                say("short-seen", short_seen);
                // Another program takes the rest of the disk: what the journal's
                // log held beyond its content and the pages the lists left free
                // inside its file take writes first.
                FillDisk(disk);
                for (int i = 0; i < 2000 && !journal->IsShort(); ++i) {
                    journal->Record(kToTaliq, {Entry(std::string(1500, 'k'))});
                }
                say("short-when-full", journal->IsShort() ? 1 : 0);
                journal->TryReopen();
                say("short-while-full", journal->IsShort() ? 1 : 0);
                FreeDisk(disk);
                journal->TryReopen();
                say("short-when-freed", journal->IsShort() ? 1 : 0);
                say("list-after", Fetched(*journal, {Entry("after")}, id + 1).size() == 1 ? 1 : 0);
            });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        auto at = [&](const char* name) { return seen->count(name) ? seen->at(name) : -1; };
        EXPECT_GE(at("reserve-kib"), c.least_kib);
        EXPECT_LE(at("reserve-kib"), c.most_kib);
        EXPECT_EQ(at("short-at-open"), 0);
        EXPECT_EQ(at("lists"), 40);
        EXPECT_EQ(at("short-seen"), 0);
        EXPECT_EQ(at("short-when-full"), 1);
        EXPECT_EQ(at("short-while-full"), 1);
        EXPECT_EQ(at("short-when-freed"), 0);
        EXPECT_EQ(at("list-after"), 1);
        const auto lines = test::ReadLogTexts(dir.path() / "logs");
        const auto said = ReserveLines(lines);
        ASSERT_EQ(said.size(), c.line ? 1u : 0u) << ::testing::PrintToString(lines);
        if (c.line) {
            EXPECT_EQ(said[0].rfind(c.line, 0), 0u) << said[0];
        }
        if (c.least_kib != c.most_kib) {
            // What it says it keeps is what it keeps.
            const std::string kept =
                " KiB its log keeps for itself and a quarter of the disk to grow "
                "into. It keeps " +
                std::to_string(at("reserve-kib")) + " KiB.";
            EXPECT_NE(said[0].find(kept), std::string::npos) << said[0];
        }
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("Message journal has room again", 0) == 0;
                                }),
                  1)
            << ::testing::PrintToString(lines);
    }
}

// A reserve its disk cannot keep twice over beside the log's own room and a
// quarter of the disk is cut to what the disk can keep, said once; one that
// only the journal's own backlog keeps out is not waited for: it is kept once
// that has gone, said once. Either way the journal is not short at its open.
TEST_F(MessageJournalTest, AReserveTheDiskCannotKeepIsCutAndOneItsOwnBacklogKeepsOutIsNotWaitedFor) {
    struct Case {
        const char* name;
        // Bytes of items the run before left in the file.
        std::size_t left_bytes;
        std::uint64_t reserve_bytes;
        const char* line;
        bool kept;
    };
    const Case cases[] = {
        {"less than half the disk, more than it keeps beside a new journal", 0, 448 * 1024,
         "Message journal keeps a smaller reserve: MessageJournalReserveKiB 448 is more than its "
         "disk of 1024 KiB can keep twice over beside the ",
         true},
        {"a quarter of the disk beside a journal holding most of it", 640 * 1024, 256 * 1024,
         "Message journal keeps its reserve of 256 KiB once what it holds has gone: its disk has ",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            if (c.left_bytes != 0) {
                auto before = MessageJournal::Open(OptionsOnDisk(disk, 0));
                for (std::size_t written = 0; written < c.left_bytes; written += 1500) {
                    before->Record(kToTaliq, {Entry(std::string(1500, 'l'))});
                }
            }
            auto journal = MessageJournal::Open(OptionsOnDisk(disk, c.reserve_bytes));
            say("reserve-kib", ReserveKib(disk));
            say("short-at-open", journal->IsShort() ? 1 : 0);
            say("written", journal->Record(kToTaliq, {Entry("a")})[0] != 0 ? 1 : 0);
            journal->TryReopen();
            say("short-after-a-turn", journal->IsShort() ? 1 : 0);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        auto at = [&](const char* name) { return seen->count(name) ? seen->at(name) : -1; };
        EXPECT_EQ(at("short-at-open"), 0);
        EXPECT_EQ(at("written"), 1);
        EXPECT_EQ(at("short-after-a-turn"), 0);
        const auto lines = test::ReadLogTexts(dir.path() / "logs");
        const auto said = ReserveLines(lines);
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(said[0].rfind(c.line, 0), 0u) << said[0];
        if (c.kept) {
            EXPECT_GE(at("reserve-kib"), 64);
            EXPECT_LT(at("reserve-kib"), static_cast<long long>(c.reserve_bytes / 1024));
            EXPECT_NE(said[0].find("It keeps " + std::to_string(at("reserve-kib")) + " KiB."),
                      std::string::npos)
                << said[0];
        } else {
            EXPECT_EQ(at("reserve-kib"), 0);
        }
    }
}

// The journal's own items written to Taliq until its file (the log left
// aside) holds `bytes`, or until it is short; their keys.
std::vector<JournalKey> GrowTo(MessageJournal& journal, const fs::path& disk,
                               std::uintmax_t bytes) {
    auto size_of = [&](const char* name) -> std::uintmax_t {
        std::error_code error;
        const auto size = fs::file_size(disk / "journal" / name, error);
        return error ? 0 : size;
    };
    std::vector<JournalKey> keys;
    for (int i = 0; i < 5000 && !journal.IsShort() && size_of("MessageJournal.db") < bytes; ++i) {
        const JournalKey key =
            journal.Record(kToTaliq, {Entry(std::string(1500, 'a' + i % 26))})[0];
        if (key != 0) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Pages the journal's texts left free inside its file are room the journal's
// writes take before the file grows, though the disk never has them back. A
// run without a reserve grew the file to more than half a 4 MiB disk and
// drained it: the next run, with the shipped reserve, finds the disk alone
// with less than twice the reserve free, with those pages more, and keeps it
// whole at its open, not short, and says nothing of it.
TEST_F(MessageJournalTest, PagesFreeInsideAGrownFileCountTowardsKeepingTheReserve) {
    const auto seen = OnSmallDisk(dir_.path(), "4m", [](const fs::path& disk, const Say& say) {
        {
            auto before = MessageJournal::Open(OptionsOnDisk(disk, 0));
            const auto keys = GrowTo(*before, disk, 2300 * 1024);
            say("short-while-growing", before->IsShort() ? 1 : 0);
            for (const JournalKey key : keys) {
                before->Delivered(key);
            }
        }
        say("disk-alone-holds-it-twice", fs::space(disk).available >= 2 * 1024 * 1024 ? 1 : 0);
        auto journal = MessageJournal::Open(OptionsOnDisk(disk, 1024 * 1024));
        say("short-at-open", journal->IsShort() ? 1 : 0);
        say("reserve-kib", ReserveKib(disk));
        say("list", Fetched(*journal, {Entry("t1"), Entry("t2")}, 2).size() == 2 ? 1 : 0);
        say("short-after-the-list", journal->IsShort() ? 1 : 0);
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*seen, (Report{{"short-while-growing", 0},
                             {"disk-alone-holds-it-twice", 0},
                             {"short-at-open", 0},
                             {"reserve-kib", 1024},
                             {"list", 1},
                             {"short-after-the-list", 0}}));
    // Nothing said makes no log at all.
    const auto logs = dir_.path() / "logs";
    const auto lines = fs::exists(logs) ? test::ReadLogTexts(logs) : std::vector<std::string>{};
    EXPECT_TRUE(ReserveLines(lines).empty()) << ::testing::PrintToString(lines);
}

std::vector<std::string> FileAsAKillLeavesIt(const MessageJournalOptions& options,
                                             const fs::path& copy_folder, Direction direction);

// Items of both directions written until the disk refuses 200 in a row, as
// KELTO's texts keep coming while neither side answers: what is on its way in
// after the disk filled is still tried, and takes the disk's last page. The
// keys written, and what was refused.
struct Backlog {
    std::vector<JournalKey> keys;
    long long refused = 0;
};

Backlog FillWithItsOwnBacklog(MessageJournal& journal) {
    Backlog backlog;
    int in_a_row = 0;
    for (int i = 0; in_a_row < 200 && i < 200000; ++i) {
        const Direction direction = i % 3 == 0 ? kToKelto : kToTaliq;
        const JournalKey key =
            journal.Record(direction, {Entry(std::string(300 + i % 400, 'a' + i % 26))})[0];
        if (key != 0) {
            backlog.keys.push_back(key);
            in_a_row = 0;
        } else {
            ++backlog.refused;
            ++in_a_row;
        }
    }
    return backlog;
}

// A journal whose own backlog filled its disk to the last page (both sides
// away), with the shipped reserve (none on 1 MiB, cut on 2 MiB, whole on
// 4 MiB) or none, in the same run or the next one's open: every removal goes
// in, the file drains to nothing, the next look for room ends the shortage,
// and a fetched list goes in. Where there is a reserve it is kept again,
// whole: the file gives the pages it no longer needs back to the disk.
TEST_F(MessageJournalTest, AJournalWhoseOwnBacklogFilledItsDiskDrainsAndHasRoomAgain) {
    struct Case {
        const char* size;
        std::uint64_t reserve_bytes;
        bool next_run;
        long long reserve_kib;
    };
    const std::uint64_t shipped = MessageJournalOptions{}.reserve_bytes;
    const Case cases[] = {
        {"1m", shipped, false, 0},
        {"2m", shipped, true, 640},
        {"4m", shipped, false, 1024},
        {"4m", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + (c.reserve_bytes ? " with the shipped reserve" : " no reserve") +
                     (c.next_run ? ", drained by the next run" : ", drained by the same run"));
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), c.size, [&](const fs::path& disk, const Say& say) {
            const auto options = OptionsOnDisk(disk, c.reserve_bytes);
            auto journal = MessageJournal::Open(options);
            const Backlog backlog = FillWithItsOwnBacklog(*journal);
            say("refused", backlog.refused > 0 ? 1 : 0);
            say("short-when-full", journal->IsShort() ? 1 : 0);
            // Less than a page of a file beside it, the log's room aside.
            say("full", fs::space(disk).available < 64 * 1024 ? 1 : 0);
            if (c.next_run) {
                journal.reset();
                journal = MessageJournal::Open(options);
                say("short-at-open", journal->IsShort() ? 1 : 0);
            }
            std::atomic<int> told{0};
            journal->AddRoomListener([&] { ++told; });
            long long removed = 0;
            for (const JournalKey key : backlog.keys) {
                removed += journal->Delivered(key) ? 1 : 0;
            }
            say("all-removed", removed == static_cast<long long>(backlog.keys.size()) ? 1 : 0);
            say("count", static_cast<long long>(journal->Count(kToTaliq) + journal->Count(kToKelto)));
            journal->TryReopen();
            say("short-after-a-look", journal->IsShort() ? 1 : 0);
            say("told", told.load());
            std::vector<JournalEntry> list;
            for (int i = 0; i < 20; ++i) {
                list.push_back(Entry(std::string(500, 'l')));
            }
            say("list", Fetched(*journal, list, 20).size() == list.size() ? 1 : 0);
            say("reserve-kib", ReserveKib(disk));
            journal.reset();
            journal = MessageJournal::Open(options);
            say("count-next-run", static_cast<long long>(journal->Count(kToKelto) + journal->Count(kToTaliq)));
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        Report expected{{"refused", 1},      {"short-when-full", 1}, {"full", 1},
                        {"all-removed", 1},  {"count", 0},           {"short-after-a-look", 0},
                        {"told", 1},         {"list", 1},            {"reserve-kib", c.reserve_kib},
                        {"count-next-run", 20}};
        // Without a reserve to keep, only a write refused tells the next run
        // its disk is full, and its removals and its list find room.
        const bool never_short = c.next_run && c.reserve_bytes == 0;
        if (c.next_run) {
            expected["short-at-open"] = never_short ? 0 : 1;
        }
        expected["told"] = never_short ? 0 : 1;
        EXPECT_EQ(*seen, expected);
        const auto lines = test::ReadLogTexts(dir.path() / "logs");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("Message journal has room again", 0) == 0;
                                }),
                  never_short ? 0 : 1)
            << ::testing::PrintToString(lines);
        EXPECT_FALSE(test::AnyLineContains(lines, "removal failed")) << ::testing::PrintToString(lines);
        if (c.reserve_kib != 0) {
            EXPECT_TRUE(test::AnyLineContains(lines, "Message journal gives back the ") ||
                        test::AnyLineContains(lines, "its reserve is kept again."))
                << ::testing::PrintToString(lines);
        }
    }
}

// A batch the full disk refuses (a record that needs more room than its
// removals free) has its removals written on their own, a few to a
// transaction, at once: a kill then leaves none of those items. Its record is
// read in its place meanwhile, and goes into the file once there is room,
// with what was written of it meanwhile (its attempt counts); handed on
// before that, it never reaches the file.
TEST_F(MessageJournalTest, ABatchTheFullDiskRefusesHasItsRemovalsWrittenAloneAndItsRecordLater) {
    for (const bool handed_on_first : {false, true}) {
        SCOPED_TRACE(handed_on_first ? "its record handed on while it waits" : "its record kept");
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            const auto options = OptionsOnDisk(disk, 0);
            auto journal = MessageJournal::Open(options);
            const Backlog backlog = FillWithItsOwnBacklog(*journal);
            const std::size_t handed_on = 50;
            for (std::size_t i = 0; i < handed_on; ++i) {
                journal->Delivered(backlog.keys[i], JournalCommit::kWithBatch);
            }
            const JournalKey large =
                journal->Record(kToKelto, {Entry(std::string(64 * 1024, 'L'))}, nullptr,
                                JournalCommit::kWithBatch)[0];
            say("large-keyed", large != 0 ? 1 : 0);
            say("commit", journal->Commit() ? 1 : 0);
            say("short", journal->IsShort() ? 1 : 0);
            const fs::path copy = disk.parent_path() / "copy";
            auto in_file = [&] {
                return FileAsAKillLeavesIt(options, copy, kToTaliq).size() +
                       FileAsAKillLeavesIt(options, copy, kToKelto).size();
            };
            say("left-in-file", static_cast<long long>(backlog.keys.size() - in_file()));
            const auto read = journal->Pending(kToKelto);
            say("large-read", !read.empty() && read.back().key == large ? 1 : 0);
            // Written while its record waits: into the record, not at a row
            // the file does not have yet.
            JournalAttempts attempts;
            attempts.retries = 2;
            say("attempts-written", journal->UpdateAttempts(large, attempts) ? 1 : 0);
            if (handed_on_first) {
                say("handed-on", journal->Delivered(large) ? 1 : 0);
            }
            // The rest handed on: room inside the file, found at the next
            // look; the record goes in with the catch-up after it.
            for (std::size_t i = handed_on; i < backlog.keys.size(); ++i) {
                journal->Delivered(backlog.keys[i]);
            }
            journal->TryReopen();
            say("short-after-the-rest", journal->IsShort() ? 1 : 0);
            journal->TryReopen();
            journal.reset();
            journal = MessageJournal::Open(options);
            const auto file = journal->Pending(kToKelto);
            say("in-file", static_cast<long long>(file.size()));
            say("large-whole", file.size() == 1 && file[0].entry.payload.size() == 64 * 1024 &&
                                       file[0].attempts.retries == 2
                                   ? 1
                                   : 0);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        Report expected{{"large-keyed", 1},  {"commit", 0},          {"short", 1},
                        {"left-in-file", 50}, {"large-read", 1},      {"attempts-written", 1},
                        {"short-after-the-rest", 0},
                        {"in-file", handed_on_first ? 0 : 1}, {"large-whole", handed_on_first ? 0 : 1}};
        if (handed_on_first) {
            expected["handed-on"] = 1;
        }
        EXPECT_EQ(*seen, expected);
    }
}

// A kill at any moment while a journal whose own backlog filled its disk
// drains, looks for room and gives its free pages back: the next run opens
// the file and reads what it holds, in order, each item whole.
TEST_F(MessageJournalTest, AKillWhileAFullFileDrainsLeavesAFileThatOpens) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            const auto options = OptionsOnDisk(disk, 256 * 1024);
            KillWhileWriting(
                round, [&] { return MessageJournal::Open(options); },
                [](MessageJournal& journal, const std::function<void()>& ready) {
                    for (bool first = true;; first = false) {
                        const Backlog backlog = FillWithItsOwnBacklog(journal);
                        if (first) {
                            ready();
                        }
                        for (const JournalKey key : backlog.keys) {
                            journal.Delivered(key);
                            if (key % 97 == 0) {
                                journal.TryReopen();
                            }
                        }
                        journal.TryReopen();
                    }
                });
            auto journal = MessageJournal::Open(options);
            say("opened", journal && journal->IsOpen() ? 1 : 0);
            if (!journal) {
                return;
            }
            bool whole = true;
            JournalKey last = 0;
            for (const Direction direction : {kToTaliq, kToKelto}) {
                last = 0;
                for (const JournalItem& item : journal->Pending(direction)) {
                    const std::size_t length = item.entry.payload.size();
                    whole = whole && length >= 300 && length < 700 && item.key > last &&
                            item.entry.payload == std::string(length, item.entry.payload[0]);
                    last = item.key;
                }
            }
            say("whole", whole ? 1 : 0);
            say("written-after",
                journal->Record(kToTaliq, {Entry("after")})[0] != 0 || journal->IsShort() ? 1 : 0);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        EXPECT_EQ(*seen, (Report{{"opened", 1}, {"whole", 1}, {"written-after", 1}}));
    }
}

// Pages free inside the file end a shortage where its log keeps room of its
// own, also on a disk another program filled to its last byte: the items
// handed on left them, and a record goes there. A log without room of its
// own needs room on the disk too, which another program that fills the disk
// leaves it without.
TEST_F(MessageJournalTest, PagesFreeInsideEndAShortageWhereTheLogHasItsRoom) {
    struct Case {
        const char* name;
        bool full;
        bool log_room;
        int short_after_a_turn;
    };
    const Case cases[] = {
        {"48 KiB free", false, true, 0},
        {"the disk full", true, true, 0},
        {"the disk full, the log with no room of its own", true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "1m", [&](const fs::path& disk, const Say& say) {
            auto options = OptionsOnDisk(disk, 0);
            if (!c.log_room) {
                options.log_room = 0;
            }
            auto journal = MessageJournal::Open(options);
            const auto keys = GrowTo(*journal, disk, 600 * 1024);
            for (const JournalKey key : keys) {
                journal->Delivered(key);
            }
            journal->Flush();
            if (c.full) {
                FillDisk(disk);
            } else {
                LeaveFree(disk, 48 * 1024);
            }
            say("refused",
                journal->Record(kToTaliq, {Entry(std::string(800 * 1024, 'r'))})[0] == 0 ? 1 : 0);
            say("short", journal->IsShort() ? 1 : 0);
            journal->TryReopen();
            say("short-after-a-turn", journal->IsShort() ? 1 : 0);
            if (c.full) {
                FreeDisk(disk);
                journal->TryReopen();
                say("short-when-freed", journal->IsShort() ? 1 : 0);
            }
            say("written",
                journal->Record(kToTaliq, {Entry(std::string(1500, 'w'))})[0] != 0 ? 1 : 0);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        Report expected{{"refused", 1},
                        {"short", 1},
                        {"short-after-a-turn", c.short_after_a_turn},
                        {"written", 1}};
        if (c.full) {
            expected["short-when-freed"] = 0;
        }
        EXPECT_EQ(*seen, expected);
    }
}

// With no reserve to keep (0, or more than half the disk), the reserve's path
// is cleared only of what an earlier run leaves there, a regular file: a link,
// even one to a file, a folder or a pipe someone put there is not the
// journal's to remove, and a link's target is never touched.
TEST(JournalReserveTest, WithNoneToKeepOnlyARegularFileIsRemoved) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
        bool removed;
    };
    const Case cases[] = {
        {"a regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; },
         true},
        {"a link to a file",
         [](const fs::path& at, const fs::path& elsewhere) {
             std::ofstream(elsewhere) << "someone's";
             fs::create_symlink(elsewhere, at);
         },
         false},
        {"a dangling link",
         [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); },
         false},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false},
        {"a pipe", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }, false},
    };
    for (const Case& c : cases) {
        for (const bool over_half : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (over_half ? ", more than half the disk" : ", 0"));
            test::TempDir dir;
            const fs::path at = dir.path() / "MessageJournal.reserve";
            const fs::path elsewhere = dir.path() / "someone.else";
            c.make(at, elsewhere);
            JournalReserve reserve(at, over_half ? std::uint64_t{1} << 20 : 0);
            if (over_half) {
                reserve.KeepNone();
            }
            EXPECT_FALSE(reserve.Keep());
            std::error_code error;
            EXPECT_EQ(fs::symlink_status(at, error).type() == fs::file_type::not_found, c.removed);
            if (fs::is_regular_file(elsewhere)) {
                std::ifstream in(elsewhere);
                std::string kept;
                std::getline(in, kept);
                EXPECT_EQ(kept, "someone's");
            }
        }
    }
}

// A filesystem that gives its size as 0 (some FUSE mounts; /proc here) says
// nothing of how much it holds: the reserve is not taken for more than half
// of it.
TEST(JournalReserveTest, ADiskThatGivesNoSizeFits) {
    struct statvfs proc;
    if (::statvfs("/proc", &proc) != 0 || proc.f_blocks != 0) {
        GTEST_SKIP() << "/proc gives a size here";
    }
    EXPECT_TRUE(JournalReserve("/proc/MessageJournal.reserve", std::uint64_t{1} << 40).FitsItsDisk());
}

// A disk that gives no size (an unbounded tmpfs: f_blocks and f_bavail 0)
// gives no free room either: the journal judges it by what it allocates and
// writes. At the open the reserve is kept and the journal is not short; after
// a write refused for room (the disk bounded for that while), the timer's
// next turn finds room on the unbounded disk again, with a reserve or without.
TEST_F(MessageJournalTest, ADiskThatGivesNoSizeIsJudgedByWhatItAllocates) {
    for (const std::uint64_t reserve_bytes : {std::uint64_t{0}, std::uint64_t{128 * 1024}}) {
        SCOPED_TRACE(reserve_bytes == 0 ? "no reserve" : "a reserve");
        test::TempDir dir;
        const auto seen = OnSmallDisk(dir.path(), "0", [&](const fs::path& disk, const Say& say) {
            struct statvfs figures;
            say("no-size", ::statvfs(disk.c_str(), &figures) == 0 && figures.f_blocks == 0 ? 1 : 0);
            const fs::path reserve_file = disk / "journal" / "MessageJournal.reserve";
            auto journal = MessageJournal::Open(OptionsOnDisk(disk, reserve_bytes));
            say("reserve", fs::exists(reserve_file) ? 1 : 0);
            say("reserve-size", fs::exists(reserve_file) ? static_cast<long long>(fs::file_size(reserve_file)) : 0);
            say("short-at-open", journal->IsShort() ? 1 : 0);
            say("written", journal->Record(kToTaliq, {Entry("a")})[0] != 0 ? 1 : 0);
            journal->TryReopen();
            say("short-after-a-turn", journal->IsShort() ? 1 : 0);
            // Bounded at what it holds now (a tmpfs can be bounded only once
            // it was mounted with a bound: mounted anew from here on).
            journal.reset();
            ::umount2(disk.c_str(), MNT_DETACH);
            if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
                say("no-remount", errno);
                return;
            }
            journal = MessageJournal::Open(OptionsOnDisk(disk, reserve_bytes));
            FillDisk(disk);
            for (int i = 0; i < 40 && !journal->IsShort(); ++i) {
                journal->Record(kToTaliq, {Entry(std::string(1500, 'b'))});
            }
            say("short-when-full", journal->IsShort() ? 1 : 0);
            // Unbounded again, still full of what it holds: its figures say
            // nothing any more.
            if (::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=0") != 0) {
                say("no-remount", errno);
                return;
            }
            say("no-size-again", ::statvfs(disk.c_str(), &figures) == 0 && figures.f_blocks == 0 ? 1 : 0);
            journal->TryReopen();
            say("short-after-the-next-turn", journal->IsShort() ? 1 : 0);
            say("reserve-again", fs::exists(reserve_file) ? 1 : 0);
            say("written-again", journal->Record(kToTaliq, {Entry("c")})[0] != 0 ? 1 : 0);
        });
        if (!seen) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        const bool reserve = reserve_bytes != 0;
        EXPECT_EQ(*seen, (Report{{"no-size", 1},
                                 {"reserve", reserve ? 1 : 0},
                                 {"reserve-size", static_cast<long long>(reserve_bytes)},
                                 {"short-at-open", 0},
                                 {"written", 1},
                                 {"short-after-a-turn", 0},
                                 {"short-when-full", 1},
                                 {"no-size-again", 1},
                                 {"short-after-the-next-turn", 0},
                                 {"reserve-again", reserve ? 1 : 0},
                                 {"written-again", 1}}));
        const auto lines = test::ReadLogTexts(dir.path() / "logs");
        EXPECT_FALSE(test::AnyLineContains(lines, "keeps no reserve")) << ::testing::PrintToString(lines);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("Message journal has room again", 0) == 0;
                                }),
                  1)
            << ::testing::PrintToString(lines);
    }
}

// A batch whose commit the full disk refused is not lost: its records, under
// their keys, and its removals go in with the next write that finds room; a
// removal whose own write failed too. What the close still cannot write it
// says.
TEST_F(MessageJournalTest, WritesAFullDiskRefusedGoInWithTheNextWriteThatFindsRoom) {
    const auto seen = OnSmallDisk(dir_.path(), "512k", [](const fs::path& disk, const Say& say) {
        const auto options = OptionsRefusingEveryWrite(disk);
        auto journal = MessageJournal::Open(options);
        const auto keys = journal->Record(kToTaliq, {Entry("a"), Entry("b"), Entry("c")});
        FillBeside(*journal, disk);
        journal->Delivered(keys[0], JournalCommit::kWithBatch);
        const auto batched = journal->Record(kToTaliq, {Entry(std::string(3000, 'd'))}, nullptr,
                                             JournalCommit::kWithBatch);
        say("batched-key", batched[0] != 0 ? 1 : 0);
        say("commit", journal->Commit() ? 1 : 0);
        say("removal", journal->Dropped(keys[1]) ? 1 : 0);
        FreeDisk(disk);
        say("next", journal->Record(kToTaliq, {Entry("e")})[0] != 0 ? 1 : 0);
        journal.reset();
        journal = MessageJournal::Open(options);
        std::string left;
        for (const auto& item : journal->Pending(kToTaliq)) {
            left += item.entry.payload.substr(0, 1);
        }
        say("left-" + left, 1);
        say("d-under-its-key", journal->Pending(kToTaliq, batched[0] - 1, 1).at(0).key == batched[0]);

        // Still no room at the close: what it could not write it says.
        const auto more = journal->Record(kToTaliq, {Entry("f")});
        FillBeside(*journal, disk);
        journal->Delivered(more[0], JournalCommit::kWithBatch);
        journal->Commit();
        journal.reset();
        FreeDisk(disk);
        journal = MessageJournal::Open(options);
        say("f-still-there", journal->Count(kToTaliq) == 4);
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*seen, (Report{{"batched-key", 1}, {"commit", 0}, {"removal", 0}, {"next", 1},
                             {"left-cde", 1}, {"d-under-its-key", 1},
                             {"f-still-there", 1}}));
    const auto lines = test::ReadLogTexts(dir_.path() / "logs");
    EXPECT_TRUE(test::AnyLineContains(lines, "Message journal closed without 0 recorded items and 1 removals it could not write."))
        << ::testing::PrintToString(lines);
}

// The journal's file as a kill -9 would leave it now: a copy of the database
// and its WAL, read as the next run would.
std::vector<std::string> FileAsAKillLeavesIt(const MessageJournalOptions& options,
                                             const fs::path& copy_folder, Direction direction) {
    fs::remove_all(copy_folder);
    fs::create_directories(copy_folder);
    fs::permissions(copy_folder, fs::perms::owner_all);
    for (const char* suffix : {"", "-wal"}) {
        const fs::path from = options.file.string() + suffix;
        if (fs::exists(from)) {
            fs::copy_file(from, copy_folder / (options.file.filename().string() + suffix));
        }
    }
    MessageJournalOptions reading;
    reading.file = copy_folder / options.file.filename();
    reading.read_only = true;
    auto copy = MessageJournal::Open(reading);
    return copy ? Describe(copy->Pending(direction)) : std::vector<std::string>{"unreadable"};
}

std::string Letters(const std::vector<std::string>& payloads) {
    std::string letters;
    for (const auto& payload : payloads) {
        letters += payload.substr(0, 1);
    }
    return letters;
}

// What the full disk refused is read as it will be written: a removal,
// batched or alone, keeps its item out of every read and count, so nothing
// delivered is loaded again, and a record of a batch whose commit failed is
// read in its place, so an owner that left it to the journal finds it. A page
// still holds as many items as asked for.
TEST_F(MessageJournalTest, WhatTheDiskRefusedIsReadAsItWillBeWritten) {
    const auto seen = OnSmallDisk(dir_.path(), "512k", [](const fs::path& disk, const Say& say) {
        auto options = OptionsRefusingEveryWrite(disk);
        options.retry_period = std::chrono::hours(1);
        auto journal = MessageJournal::Open(options);
        const auto keys =
            journal->Record(kToTaliq, {Entry("a"), Entry("b"), Entry("c"), Entry("d")});
        FillBeside(*journal, disk);
        bool taken = true;
        journal->Delivered(keys[0], JournalCommit::kWithBatch, &taken);
        // What the batch adds does not fit: its commit is refused whole.
        journal->Record(kToTaliq, {Entry(std::string(3000, 'x'))}, nullptr, JournalCommit::kWithBatch);
        say("commit", journal->Commit() ? 1 : 0);
        say("removal", journal->Dropped(keys[2]) ? 1 : 0);
        say("taken-by-bound", taken ? 1 : 0);
        say("read-" + Letters(Describe(journal->Pending(kToTaliq))), 1);
        say("page-" + Letters(Describe(journal->Pending(kToTaliq, 0, 2))), 1);
        say("from-b-" + Letters(Describe(journal->Pending(kToTaliq, keys[1], 5))), 1);
        say("none-" + Letters(Describe(journal->Pending(kToTaliq, 0, 0))), 1);
        say("count", static_cast<long long>(journal->Count(kToTaliq)));
        // Still in the file until written: the next write that finds room takes them in.
        say("file-" + Letters(FileAsAKillLeavesIt(options, disk.parent_path() / "copy", kToTaliq)), 1);
        FreeDisk(disk);
        // The next look finds room; the first write after it takes them in.
        journal->TryReopen(true);
        journal->Record(kToTaliq, {Entry("e")});
        say("after-" + Letters(FileAsAKillLeavesIt(options, disk.parent_path() / "copy", kToTaliq)), 1);
        say("count-after", static_cast<long long>(journal->Count(kToTaliq)));
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*seen, (Report{{"commit", 0}, {"removal", 0}, {"taken-by-bound", 0}, {"read-bdx", 1},
                             {"page-bd", 1}, {"from-b-dx", 1}, {"none-", 1}, {"count", 3}, {"file-abcd", 1}, {"after-bdxe", 1},
                             {"count-after", 4}}));
}

// With nothing else written, the journal writes what failed by itself once
// the disk has room (from the owners' timers, through TryReopen), at most once
// a retry period, and says once that it caught up: a kill while idle then
// leaves nothing delivered in the file.
TEST_F(MessageJournalTest, AnIdleJournalWritesWhatFailedOnceTheDiskHasRoom) {
    const auto seen = OnSmallDisk(dir_.path(), "512k", [](const fs::path& disk, const Say& say) {
        auto options = OptionsRefusingEveryWrite(disk);
        // Long enough for a copy of the file between two tries on a slow
        // machine (a sanitizer's build beside a loaded suite took 300 ms).
        options.retry_period = std::chrono::seconds(1);
        auto journal = MessageJournal::Open(options);
        const fs::path copy = disk.parent_path() / "copy";
        const auto keys = journal->Record(kToKelto, {Entry("a"), Entry("b"), Entry("c")});
        FillBeside(*journal, disk);
        journal->Delivered(keys[0], JournalCommit::kWithBatch);
        journal->Record(kToKelto, {Entry(std::string(3000, 'x'))}, nullptr, JournalCommit::kWithBatch);
        journal->Commit();
        journal->Dropped(keys[1]);
        // No room yet: tried, nothing lost, nothing written.
        std::this_thread::sleep_for(options.retry_period);
        journal->TryReopen();
        say("full-" + Letters(FileAsAKillLeavesIt(options, copy, kToKelto)), 1);
        FreeDisk(disk);
        // Within the period of the last try: not yet.
        journal->TryReopen();
        say("within-" + Letters(FileAsAKillLeavesIt(options, copy, kToKelto)), 1);
        std::this_thread::sleep_for(options.retry_period);
        journal->TryReopen();
        say("idle-" + Letters(FileAsAKillLeavesIt(options, copy, kToKelto)), 1);
        std::this_thread::sleep_for(options.retry_period);
        journal->TryReopen();
        say("count", static_cast<long long>(journal->Count(kToKelto)));
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*seen,
              (Report{{"full-abc", 1}, {"within-abc", 1}, {"idle-cx", 1}, {"count", 2}}));
    const auto lines = test::ReadLogTexts(dir_.path() / "logs");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Message journal has caught up") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);
}

// A discard line is said only once its item's removal is in the file: at once
// for a removal committed now and for key 0 (no row); with the commit of a
// batch; after a full disk, once the removal is written again (for a removal
// of an item the bound took, as for any other); never when the journal
// closes first, whose item the next run finds with no line said. A record a
// full disk never let into the file has no row to wait for.
TEST_F(MessageJournalTest, ADiscardLineIsSaidOnceItsRemovalIsInTheFile) {
    const auto seen = OnSmallDisk(dir_.path(), "512k", [](const fs::path& disk, const Say& say) {
        auto options = OptionsRefusingEveryWrite(disk);
        options.max_items = 6;
        const fs::path copy = disk.parent_path() / "copy";
        std::string said;
        const auto line = [&said](char name) { return [&said, name] { said += name; }; };
        // Says what has been said so far, and what a kill would leave.
        const auto now = [&](const std::string& step) {
            say(step + "-said-" + (said.empty() ? "-" : said) + "-file-" +
                    Letters(FileAsAKillLeavesIt(options, copy, kToKelto)),
                1);
        };
        {
            auto journal = MessageJournal::Open(options);
            std::vector<JournalItem> told;
            journal->SetDiscardListener(
                kToKelto,
                [&](const std::vector<JournalItem>& items) {
                    told.insert(told.end(), items.begin(), items.end());
                },
                true);
            const auto keys = journal->Record(
                kToKelto, {Entry("a"), Entry("b"), Entry("c"), Entry("d"), Entry("e")});
            journal->Dropped(keys[0], JournalCommit::kNow, nullptr, line('a'));
            now("committed");
            journal->Dropped(keys[1], JournalCommit::kWithBatch, nullptr, line('b'));
            now("batched");
            journal->Commit();
            now("batch-committed");
            // The other direction passes the bound: it takes c and d for
            // their owner, whose word follows on a full disk.
            journal->Record(kToTaliq, {Entry("v"), Entry("w"), Entry("x"), Entry("y"), Entry("z")});
            // An empty WAL: every write needs room it cannot have.
            journal->Flush();
            FillBeside(*journal, disk);
            journal->DropTaken({{told.at(0).key, line('c')}, {told.at(1).key, line('d')}});
            journal->Dropped(0, JournalCommit::kNow, nullptr, line('0'));
            now("full");
            journal->TryReopen();
            now("full-again");
            FreeDisk(disk);
            journal->TryReopen();
            now("room");
            journal->Flush();
            FillBeside(*journal, disk);
            journal->Dropped(keys[4], JournalCommit::kNow, nullptr, line('e'));
            now("full-at-close");
        }
        FreeDisk(disk);
        now("closed");
        auto journal = MessageJournal::Open(options);
        // A batch whose commit the full disk refused: its record never
        // reached the file, so its drop waits for nothing.
        journal->Flush();
        const auto keys =
            journal->Record(kToKelto, {Entry("f")}, nullptr, JournalCommit::kWithBatch);
        FillDisk(disk);
        journal->Commit();
        journal->Dropped(keys[0], JournalCommit::kNow, nullptr, line('f'));
        now("never-written");
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*seen, (Report{{"committed-said-a-file-bcde", 1},
                             {"batched-said-a-file-bcde", 1},
                             {"batch-committed-said-ab-file-cde", 1},
                             {"full-said-ab0-file-cde", 1},
                             {"full-again-said-ab0-file-cde", 1},
                             {"room-said-ab0cd-file-e", 1},
                             {"full-at-close-said-ab0cd-file-e", 1},
                             {"closed-said-ab0cd-file-e", 1},
                             {"never-written-said-ab0cdf-file-e", 1}}));
}

// ---- The exits ----

// An exit commits what the batch holds and nothing more: the database file is
// as it was (no checkpoint copied the WAL into it); an item KELTO took whose
// owner had not yet removed it goes, and after failed deliveries the item
// whose delivery was under way is behind every other one, one failed exit
// counted, its held files with it.
TEST_F(MessageJournalTest, AnExitCommitsWithoutACheckpointAndMovesTheFailingDeliveryBehind) {
    const fs::path file = Options().file;
    RunAndKill([&] {
        auto journal = Open();
        const auto keys = journal->Record(kToKelto, {Entry("a", {"/d/a"}), Entry("b"), Entry("c")});
        journal->Record(kToTaliq, {Entry("t")});
        journal->Flush();
        journal->Record(kToKelto, {Entry("d")}, nullptr, JournalCommit::kWithBatch);
        test::WriteFile(dir_ / "db-before-exit", test::ReadFile(file));
        journal->SetDeliveryUnderWay(keys[0]);
        journal->SetTakenByKelto(keys[1]);
        MessageJournal::EndForExit(true);
        test::WriteFile(dir_ / "db-after-exit", test::ReadFile(file));
    });
    EXPECT_TRUE(test::ReadFile(dir_ / "db-before-exit") == test::ReadFile(dir_ / "db-after-exit"))
        << "the exit wrote the database file itself";
    auto journal = Open();
    ASSERT_TRUE(journal);
    const auto items = journal->Pending(kToKelto);
    EXPECT_EQ(Describe(items), (std::vector<std::string>{"c", "d", "a{/d/a}"}));
    EXPECT_EQ(items.back().attempts.failed_exits, 1u);
    EXPECT_GT(items.back().key, journal->Pending(kToTaliq).back().key);
    EXPECT_EQ(journal->HeldFiles(), (std::vector<fs::path>{"/d/a"}));
}

// ---- The other direction's discards ----

// The bound passes over an item whose delivery is under way and takes the
// next oldest, so a crash during the delivery cannot take it with no line;
// once the delivery ends it is the oldest again. What it takes for another
// direction's owner stays in the file, read but not counted, until that owner
// has given its word on it.
// An owner removing an item the bound already took learns so: the discard it
// hears of gets no line.
TEST_F(MessageJournalTest, TheBoundPassesOverItemsUnderWayAndSaysWhatItTookBeforeARemoval) {
    auto journal = Open(3);
    std::vector<JournalItem> told;
    journal->SetDiscardListener(
        kToKelto,
        [&](const std::vector<JournalItem>& items) { told.insert(told.end(), items.begin(), items.end()); },
        true);
    const auto keys = journal->Record(kToKelto, {Entry("a"), Entry("b"), Entry("c")});
    journal->SetUnderWay(keys[0], true);
    journal->Record(kToTaliq, {Entry("x")});
    ASSERT_EQ(Describe(told), (std::vector<std::string>{"b"}));
    // Out of the count, but read and in the file until its owner has given
    // its word: a crash before that leaves it to be delivered, and an owner
    // reading on before the notice comes keeps it in its place.
    EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(journal->Count(kToKelto), 2u);
    EXPECT_EQ(FileAsAKillLeavesIt(Options(), dir_ / "copy", kToKelto),
              (std::vector<std::string>{"a", "b", "c"}));
    journal->DropTaken({{told[0].key, nullptr}});
    EXPECT_EQ(FileAsAKillLeavesIt(Options(), dir_ / "copy", kToKelto),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(journal->Count(kToKelto), 2u);

    // Both left under way: the next oldest is the writer's own.
    journal->SetUnderWay(keys[2], true);
    std::vector<JournalItem> own;
    journal->Record(kToTaliq, {Entry("y")}, &own);
    EXPECT_EQ(Describe(own), (std::vector<std::string>{"x"}));
    EXPECT_EQ(Describe(told), (std::vector<std::string>{"b"}));
    journal->SetUnderWay(keys[2], false);
    journal->Record(kToTaliq, {Entry("z")});
    EXPECT_EQ(Describe(told), (std::vector<std::string>{"b", "c"}));
    // Its owner keeps c for an attempt under way: out of every read (no
    // second load of it) until that attempt ends.
    journal->DropTaken({}, {keys[2]});
    EXPECT_EQ(Describe(journal->Pending(kToKelto)), (std::vector<std::string>{"a"}));

    bool taken = false;
    EXPECT_TRUE(journal->Delivered(keys[2], JournalCommit::kNow, &taken));
    EXPECT_TRUE(taken) << "c was taken by the bound before its removal";
    EXPECT_TRUE(journal->Delivered(keys[0], JournalCommit::kWithBatch, &taken));
    EXPECT_FALSE(taken) << "a was under way, so still there";
    EXPECT_TRUE(journal->Commit());
    EXPECT_EQ(journal->Count(kToKelto), 0u);
}

// Memory's items written late (a journal that opened late, a full disk) may
// include one whose delivery began before it had a key: the same write's
// bound passes over it, or a crash before the delivery ends loses it.
TEST_F(MessageJournalTest, AnEntryUnderWayIsPassedOverByTheBoundOfTheWriteThatKeysIt) {
    auto journal = Open(2);
    ASSERT_TRUE(journal);
    journal->Record(kToKelto, {Entry("a")});
    JournalEntry started = Entry("b");
    started.under_way = true;
    std::vector<JournalItem> own;
    const auto keys = journal->Record(kToKelto, {started, Entry("c"), Entry("d")}, &own);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(Describe(own), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(FileAsAKillLeavesIt(Options(), dir_ / "copy", kToKelto),
              (std::vector<std::string>{"b", "d"}));
    // Once its delivery ends it is an item like any other.
    journal->SetUnderWay(keys[0], false);
    journal->Record(kToKelto, {Entry("e")}, &own);
    EXPECT_EQ(Describe(own), (std::vector<std::string>{"a", "c", "b"}));
}

TEST_F(MessageJournalTest, TheBoundTellsTheOtherDirectionsOwnerWhatItDiscardedWithWhatItHeld) {
    auto journal = Open(3);
    ASSERT_TRUE(journal);
    std::vector<JournalItem> told_kelto;
    journal->SetDiscardListener(kToKelto, [&](const std::vector<JournalItem>& items) {
        told_kelto.insert(told_kelto.end(), items.begin(), items.end());
    });
    journal->SetDiscardListener(kToTaliq, [](const std::vector<JournalItem>&) {
        ADD_FAILURE() << "the writer's own discards come back to it";
    });
    const auto kelto = Fetched(*journal, {Entry("x"), Entry("y")}, 5);
    std::vector<JournalItem> discarded;
    const auto taliq =
        journal->Record(kToTaliq, {Entry("a"), Entry("b"), Entry("c"), Entry("d")}, &discarded);
    EXPECT_EQ(KeysOf(discarded), (std::vector<JournalKey>{taliq[0]}));
    ASSERT_EQ(told_kelto.size(), 2u);
    EXPECT_EQ(told_kelto[0].key, kelto[0]);
    EXPECT_EQ(told_kelto[0].entry.payload, "x");
    EXPECT_EQ(told_kelto[1].entry.payload, "y");
    EXPECT_EQ(told_kelto[1].direction, kToKelto);
}

}  // namespace
}  // namespace taliq::logic

