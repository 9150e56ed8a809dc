#include "service/message/journal/journal_vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "on_small_disk.h"
#include "run_and_kill.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

namespace fs = std::filesystem;

// A connection, closed at the end of the scope.
struct Db {
    Db(const fs::path& file, const char* vfs) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
                  SQLITE_OK);
    }
    ~Db() { sqlite3_close_v2(db); }
    int Exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    // "rows/bytes" of the table as this connection sees it now.
    std::string Contents() {
        sqlite3_stmt* stmt = nullptr;
        std::string text = "none";
        if (sqlite3_prepare_v2(db, "SELECT count(*), coalesce(sum(length(v)), 0) FROM t", -1, &stmt,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            text = std::to_string(sqlite3_column_int64(stmt, 0)) + "/" +
                   std::to_string(sqlite3_column_int64(stmt, 1));
        }
        sqlite3_finalize(stmt);
        return text;
    }
    sqlite3* db = nullptr;
};

// A writer as the journal opens one: the VFS, small pages, WAL, synchronous
// NORMAL, checkpoints after `checkpoint_pages`.
void Prepare(Db& writer, int checkpoint_pages) {
    ASSERT_EQ(writer.Exec("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                          "PRAGMA journal_size_limit=65536; PRAGMA wal_autocheckpoint=" +
                          std::to_string(checkpoint_pages) + ";"
                          "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB);"),
              SQLITE_OK);
}

// One transaction of each shape the journal writes, and larger ones than it
// usually does: rows inserted (count x bytes), some taken out again.
struct Transaction {
    const char* name;
    int rows;
    int bytes;
    bool savepoint_rolled_back;
};

const Transaction kTransactions[] = {
    {"one small row", 1, 100, false},
    {"a row over what is gathered at once", 1, 100 * 1024, false},
    {"a row over what one write may carry", 1, 300 * 1024, false},
    {"many rows", 300, 2000, false},
    {"a savepoint rolled back inside", 20, 5000, true},
};

// Runs the transaction and returns the contents it leaves.
std::string Commit(Db& writer, const Transaction& t, int round) {
    EXPECT_EQ(writer.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    const std::string insert = "INSERT INTO t (v) VALUES (zeroblob(" + std::to_string(t.bytes) + "))";
    for (int i = 0; i < t.rows; ++i) {
        EXPECT_EQ(writer.Exec(insert), SQLITE_OK);
    }
    if (t.savepoint_rolled_back) {
        EXPECT_EQ(writer.Exec("SAVEPOINT s; DELETE FROM t; " + insert + "; ROLLBACK TO s; RELEASE s;"),
                  SQLITE_OK);
    }
    // Some of the previous rounds' rows leave again, as sent items do.
    EXPECT_EQ(writer.Exec("DELETE FROM t WHERE k % 7 = " + std::to_string(round % 7)), SQLITE_OK);
    EXPECT_EQ(writer.Exec("COMMIT"), SQLITE_OK);
    return writer.Contents();
}

// The open descriptors of this process.
int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// The page cache's dirty pages of a file, from cachestat (Linux 6.5 and
// later, which the system headers here predate); -1 where it is missing.
long DirtyPages(const fs::path& file) {
    struct Range {
        std::uint64_t offset;
        std::uint64_t length;  // 0: to the end
    } range{0, 0};
    struct Stat {
        std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } stat{};
    constexpr long kCachestat = 451;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const long result = ::syscall(kCachestat, fd, &range, &stat, 0);
    ::close(fd);
    return result == 0 ? static_cast<long>(stat.dirty) : -1;
}

class JournalVfsTest : public ::testing::Test {
protected:
    test::TempDir dir_{"journal-vfs"};
    fs::path file_ = dir_.path() / "j.db";
};

TEST_F(JournalVfsTest, EachCommitIsInTheFileForAReaderBesideWhenItReturns) {
    ASSERT_NE(JournalVfsName(), nullptr);
    Db writer(file_, JournalVfsName());
    // Checkpoints and WAL restarts come often.
    Prepare(writer, 64);
    Db reader(file_, nullptr);
    for (int round = 0; round < 40; ++round) {
        for (const Transaction& t : kTransactions) {
            SCOPED_TRACE(std::string(t.name) + ", round " + std::to_string(round));
            const std::string written = Commit(writer, t, round);
            EXPECT_EQ(reader.Contents(), written);
        }
    }
}

// A checkpoint syncs the WAL while the journal waits: its pages go to the disk
// as commits append them, not all at that sync. The descriptor this takes is
// given back with the connection.
TEST_F(JournalVfsTest, TheWalsPagesGoToTheDiskAsCommitsAppendThemAndNoDescriptorStays) {
    ASSERT_NE(JournalVfsName(), nullptr);
    const int before = OpenDescriptors();
    const fs::path wal = file_.native() + "-wal";
    {
        Db writer(file_, JournalVfsName());
        // No checkpoint comes: 2 MiB of commits stay in the WAL.
        Prepare(writer, 1000000);
        for (int round = 0; round < 700; ++round) {
            Commit(writer, kTransactions[0], round);
            ASSERT_EQ(writer.Exec("INSERT INTO t (v) VALUES (zeroblob(2000))"), SQLITE_OK);
        }
        ASSERT_GT(fs::file_size(wal), 2u * 1024 * 1024);
        // A file system in memory keeps every page dirty: there is no disk.
        struct statfs where {};
        constexpr long kTmpfs = 0x01021994;
        constexpr long kRamfs = 0x858458f6;
        const bool in_memory = ::statfs(wal.c_str(), &where) == 0 &&
                               (static_cast<long>(where.f_type) == kTmpfs ||
                                static_cast<long>(where.f_type) == kRamfs);
        const long dirty = in_memory ? -1 : DirtyPages(wal);
        if (dirty >= 0) {
            // What is left dirty: less than one chunk of 256 KiB and the
            // page the WAL ends in. Without the writeback: all 2 MiB.
            EXPECT_LE(dirty, 256 / 4 + 1) << "dirty pages of the WAL";
        } else {
            std::cout << "the WAL is in memory, or the kernel has no cachestat: its dirty pages were not counted\n";
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(JournalVfsTest, AKillRightAfterACommitKeepsItWhateverItsSize) {
    ASSERT_NE(JournalVfsName(), nullptr);
    const fs::path plain = dir_.path() / "plain.db";
    for (const Transaction& t : kTransactions) {
        SCOPED_TRACE(t.name);
        for (const fs::path& file : {file_, plain}) {
            for (const char* extra : {"", "-wal", "-shm"}) {
                fs::remove(file.native() + extra);
            }
        }
        // The same transactions through the default VFS, closed properly.
        std::string expected;
        {
            Db writer(plain, nullptr);
            Prepare(writer, 64);
            for (int round = 0; round < 12; ++round) {
                expected = Commit(writer, t, round);
            }
        }
        RunAndKill([&] {
            Db writer(file_, JournalVfsName());
            Prepare(writer, 64);
            for (int round = 0; round < 12; ++round) {
                Commit(writer, t, round);
            }
        });
        Db reopened(file_, nullptr);
        EXPECT_EQ(reopened.Contents(), expected);
    }
}

// On a disk its commits fill to the last page: a commit that grows the file
// is refused whole (SQLITE_FULL) once the disk has no room for that growth,
// one that grows nothing goes in, and the log's write-back never needs room,
// so the log can always be written back and used again.
TEST_F(JournalVfsTest, ACommitIsRefusedWholeWithoutRoomForItsGrowthAndAWriteBackNeedsNone) {
    ASSERT_NE(JournalVfsName(), nullptr);
    const auto seen = OnSmallDisk(dir_.path(), "1m", [](const fs::path& disk, const Say& say) {
        const fs::path file = disk / "j.db";
        std::string committed;
        {
            Db writer(file, JournalVfsName());
            // No write-back until asked: the log holds every commit's pages.
            Prepare(writer, 1000000);
            int refused = SQLITE_OK;
            for (int row = 0; row < 10000 && refused == SQLITE_OK; ++row) {
                refused = writer.Exec("INSERT INTO t (v) VALUES (zeroblob(2000))");
                if (refused == SQLITE_OK) {
                    committed = writer.Contents();
                }
            }
            say("refused-full", (refused & 0xff) == SQLITE_FULL ? 1 : 0);
            say("as-committed", writer.Contents() == committed ? 1 : 0);
            int in_log = -1;
            int written_back = -2;
            say("write-back", sqlite3_wal_checkpoint_v2(writer.db, nullptr,
                                                        SQLITE_CHECKPOINT_TRUNCATE, &in_log,
                                                        &written_back) == SQLITE_OK
                                  ? 1
                                  : 0);
            say("all-written-back", in_log == written_back ? 1 : 0);
            // Into the room the log gave back.
            say("removal", writer.Exec("DELETE FROM t WHERE k % 2 = 0") == SQLITE_OK ? 1 : 0);
            committed = writer.Contents();
        }
        Db reopened(file, nullptr);
        say("reopened-as-committed", reopened.Contents() == committed ? 1 : 0);
    });
    if (!seen) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(*seen, (Report{{"refused-full", 1},
                             {"as-committed", 1},
                             {"removal", 1},
                             {"write-back", 1},
                             {"all-written-back", 1},
                             {"reopened-as-committed", 1}}));
}

}  // namespace
}  // namespace taliq::logic
