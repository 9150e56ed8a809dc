// Opening the message journal: the file's checks, its schema's steps, and a
// file that cannot be used read for what it still yields and set aside.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/base/log/log.h"
#include "service/message/journal/journal_impl.h"
#include "service/message/journal/journal_mark.h"
#include "service/message/journal/journal_vfs.h"

namespace taliq::logic {
namespace {

using journal_sql::ErrorText;
using journal_sql::Statement;
using journal_sql::Use;

// A journal write waits this long for a lock at most: the file is ours alone,
// and a KELTO event handler must not stall behind it.
constexpr int kBusyTimeoutMs = 100;
// ---- Schema ---------------------------------------------------------------
//
// The version is the database's user_version. Each step moves the file from
// the version before it to its own number, in one transaction with the new
// version; steps are never edited once released, only added.

// 1: the items of both directions in one table, so the keys order them over
// both; their held files; and named values (the last received Taliq id).
int SchemaStep1(sqlite3* db) {
    return sqlite3_exec(db,
                        "CREATE TABLE items ("
                        "  key INTEGER PRIMARY KEY AUTOINCREMENT,"
                        "  direction INTEGER NOT NULL,"
                        "  conversation BLOB NOT NULL,"
                        "  payload BLOB NOT NULL,"
                        "  progress BLOB NOT NULL);"
                        "CREATE INDEX items_by_direction ON items (direction, key);"
                        "CREATE TABLE held_files ("
                        "  item INTEGER NOT NULL,"
                        "  path BLOB NOT NULL);"
                        "CREATE INDEX held_files_by_item ON held_files (item);"
                        "CREATE TABLE state ("
                        "  name TEXT PRIMARY KEY,"
                        "  value INTEGER NOT NULL);",
                        nullptr, nullptr, nullptr);
}

// 2: each item's attempt counts, so a restart neither resets nor repeats
// them. Items of version 1 start from none.
int SchemaStep2(sqlite3* db) {
    return sqlite3_exec(db,
                        "ALTER TABLE items ADD COLUMN retries INTEGER NOT NULL DEFAULT 0;"
                        "ALTER TABLE items ADD COLUMN negative_rounds INTEGER NOT NULL DEFAULT 0;"
                        "ALTER TABLE items ADD COLUMN negative_ms INTEGER NOT NULL DEFAULT 0;"
                        "ALTER TABLE items ADD COLUMN lone_unreachable INTEGER NOT NULL DEFAULT 0;"
                        "ALTER TABLE items ADD COLUMN failed_exits INTEGER NOT NULL DEFAULT 0;",
                        nullptr, nullptr, nullptr);
}

using SchemaStep = int (*)(sqlite3*);
constexpr std::array<SchemaStep, 2> kSchemaSteps = {SchemaStep1, SchemaStep2};
constexpr int kSchemaVersion = static_cast<int>(kSchemaSteps.size());

using OpenFailure = JournalOpenFailure;

// What a code at opening says of the file: damaged or not a journal of ours
// (set aside), or a failure of the moment (kept: descriptors, permissions,
// I/O, room, memory, another holder).
OpenFailure FailureOf(int code) {
    switch (code & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
        // A table or column of ours missing or different: another database.
        case SQLITE_ERROR:
            return OpenFailure::kUnusable;
        default:
            return OpenFailure::kFailed;
    }
}

std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Renames the file and its WAL and shared-memory files aside, with the time in
// the names; a WAL left beside a new file would be read into it. The aside
// name of the file.
std::string SetAside(const std::filesystem::path& file) {
    std::string suffix = ".unusable-" + UtcStamp();
    for (int n = 1; n < 100; ++n) {
        struct stat st;
        if (::lstat((file.native() + suffix).c_str(), &st) != 0) {
            break;
        }
        suffix = ".unusable-" + UtcStamp() + "-" + std::to_string(n);
    }
    for (const char* extra : {"", "-wal", "-shm"}) {
        const std::string from = file.native() + extra;
        const std::string to = file.native() + suffix + extra;
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            // Not renamed: remove, or the new file could not be made.
            ::unlink(from.c_str());
        }
    }
    return file.native() + suffix;
}

// What a file set aside still yields: the items a read gets to, their held
// files and the last received id.
struct Salvage {
    std::map<JournalKey, JournalItem> items;
    std::optional<std::uint64_t> last_received_id;
};

// Reads the items of `db` in key order from the first after `after`, or
// backwards when `backwards`; a damaged page ends the read where it lies.
void ReadItems(sqlite3* db, bool with_attempts, bool backwards, Salvage& salvage) {
    std::string sql = "SELECT key, direction, conversation, payload, progress";
    sql += with_attempts ? ", retries, negative_rounds, negative_ms, lone_unreachable, failed_exits"
                         : "";
    sql += backwards ? " FROM items ORDER BY key DESC" : " FROM items ORDER BY key";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return;
    }
    {
        Use use(stmt);
        while (use.Step() == SQLITE_ROW) {
            JournalItem item;
            item.key = use.Int(0);
            const auto direction = use.Int(1);
            if (item.key <= 0 || (direction != static_cast<std::int64_t>(JournalDirection::kToTaliq) &&
                                  direction != static_cast<std::int64_t>(JournalDirection::kToKelto))) {
                continue;
            }
            if (backwards && salvage.items.count(item.key) != 0) {
                // Met what the forward read got to.
                break;
            }
            item.direction = static_cast<JournalDirection>(direction);
            item.entry.conversation = use.Bytes(2);
            item.entry.payload = use.Bytes(3);
            item.entry.progress = use.Bytes(4);
            if (with_attempts) {
                item.attempts.retries = static_cast<std::uint32_t>(use.Int(5));
                item.attempts.negative_rounds = static_cast<std::uint32_t>(use.Int(6));
                item.attempts.negative_ms = use.Int(7);
                item.attempts.lone_unreachable = static_cast<std::uint32_t>(use.Int(8));
                item.attempts.failed_exits = static_cast<std::uint32_t>(use.Int(9));
            }
            salvage.items.emplace(item.key, std::move(item));
        }
    }
    sqlite3_finalize(stmt);
}

// Reads what a file that cannot be used still holds. Only a plain file is
// read, through a connection of its own that holds it alone; anything that
// fails just yields less.
Salvage ReadWhatIsLeft(const std::string& path) {
    Salvage salvage;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return salvage;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return salvage;
    }
    // The WAL's index in this process's memory: no file beside it is made.
    sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    for (bool backwards : {false, true}) {
        // A file of version 1 has no attempt counts.
        const std::size_t before = salvage.items.size();
        ReadItems(db, true, backwards, salvage);
        if (salvage.items.size() == before) {
            ReadItems(db, false, backwards, salvage);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT item, path FROM held_files", -1, &stmt, nullptr) == SQLITE_OK) {
        Use use(stmt);
        while (use.Step() == SQLITE_ROW) {
            auto item = salvage.items.find(use.Int(0));
            if (item != salvage.items.end()) {
                item->second.entry.held_files.emplace_back(use.Bytes(1));
            }
        }
    }
    sqlite3_finalize(stmt);
    stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM state WHERE CAST(name AS TEXT) = 'last_received_id'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        salvage.last_received_id = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return salvage;
}

}  // namespace

std::optional<OpenFailure> MessageJournal::Impl::OpenFile(std::string& reason,
                                                          std::chrono::milliseconds wait) {
    const auto& file = options.file;
    auto failed = [&](const std::string& what, int code) {
        reason = what + ", error " + ErrorText(code);
        Close();
        return FailureOf(code);
    };
    if (options.read_only) {
        const int code = sqlite3_open_v2(
            file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
            nullptr);
        if (code != SQLITE_OK) {
            return failed("open", db ? sqlite3_extended_errcode(db) : code);
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        auto failure = Prepare(reason);
        if (failure) {
            Close();
        }
        return failure;
    }
    // Made 0600 before SQLite sees it; an existing file must be a plain file
    // (a link is not followed, a pipe not waited on).
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        reason = std::string("open: ") + std::strerror(error);
        // A link or a folder in its place is no journal; anything else
        // (descriptors, permissions, room, I/O) passes.
        return error == ELOOP || error == EISDIR || error == ENXIO || error == ENOTDIR
                   ? OpenFailure::kUnusable
                   : OpenFailure::kFailed;
    }
    struct stat st;
    bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (plain && (st.st_mode & 07777) != 0600) {
        plain = ::fchmod(fd, 0600) == 0;
    }
    ::close(fd);
    if (!plain) {
        reason = "not a plain file of ours";
        return OpenFailure::kUnusable;
    }

    int code = sqlite3_open_v2(file.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                               JournalVfsName());
    if (code != SQLITE_OK) {
        return failed("open", db ? sqlite3_extended_errcode(db) : code);
    }
    sqlite3_extended_result_codes(db, 1);
    // Before the first read: the file stays locked to this connection from
    // then until it closes, and the WAL's index lives in this process's
    // memory, so no commit takes a file lock of the shared index. Another
    // opener gets "busy" rather than a view of its own.
    code = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        return failed("locking mode", sqlite3_extended_errcode(db));
    }
    // A run of this program that is still closing the file (writing its WAL
    // back) is waited for.
    sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
    const auto failure = Prepare(reason);
    if (failure) {
        Close();
        return failure;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    RemoveStaleIndex();
    // Before anything of this run is written here: a kill from now on must
    // leave no mark saying the file holds nothing.
    int mark_error = 0;
    if (!RemoveJournalMark(MarkFileOf(file), &mark_error)) {
        reason = std::string("its mark beside it cannot be removed: ") + std::strerror(mark_error);
        Close();
        return OpenFailure::kFailed;
    }
    // With the room the mark held: on a disk the run before left full, that
    // run's log gave back just this much.
    room.KeepLogRoom();
    return std::nullopt;
}

int MessageJournal::Impl::WalHook(void* impl, sqlite3* db, const char*, int frames) {
    static_cast<Impl*>(impl)->room.OnCommitted(db, frames);
    return SQLITE_OK;
}

void MessageJournal::Impl::Close() {
    statements.clear();
    insert = insert_file = delete_item = delete_files = oldest = update_progress = update_attempts =
        replace = rekey = rekey_files = set_state = get_state = pending = all_files = count = holders =
            last_key = begin = commit = savepoint = release = rollback_to = nullptr;
    // The last connection's close writes the WAL back and removes it.
    sqlite3_close_v2(db);
    db = nullptr;
    open_batch = false;
}

void MessageJournal::Impl::RemoveStaleIndex() const {
    const std::string index = options.file.native() + "-shm";
    struct stat st;
    if (::lstat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::unlink(index.c_str());
    }
}

std::optional<OpenFailure> MessageJournal::Impl::Prepare(std::string& reason) {
    auto failed = [&](const char* step, int code) {
        reason = std::string(step) + ", error " + ErrorText(code);
        return FailureOf(code);
    };
    // The first read of the header: a file that is no database fails here.
    int version = -1;
    {
        sqlite3_stmt* stmt = nullptr;
        int code = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
        if (code == SQLITE_OK) {
            code = sqlite3_step(stmt);
            if (code == SQLITE_ROW) {
                version = sqlite3_column_int(stmt, 0);
                code = SQLITE_OK;
            }
        }
        sqlite3_finalize(stmt);
        if (code != SQLITE_OK) {
            return failed("version", sqlite3_extended_errcode(db));
        }
    }
    if (options.read_only && version != kSchemaVersion) {
        reason = "schema version " + std::to_string(version);
        return OpenFailure::kFailed;
    }
    if (version > kSchemaVersion || version < 0) {
        reason = "schema version " + std::to_string(version) + ", this program knows up to " +
                 std::to_string(kSchemaVersion);
        return OpenFailure::kUnusable;
    }
    if (!options.read_only) {
        // Everything read once: a damaged page shows here, not under a manager.
        sqlite3_stmt* stmt = nullptr;
        int code = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
        std::string answer;
        if (code == SQLITE_OK) {
            code = sqlite3_step(stmt);
            if (code == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(stmt, 0);
                answer = text ? reinterpret_cast<const char*>(text) : "";
                code = SQLITE_OK;
            }
        }
        sqlite3_finalize(stmt);
        if (code != SQLITE_OK) {
            return failed("check", sqlite3_extended_errcode(db));
        }
        if (answer != "ok") {
            reason = "check: " + answer.substr(0, 200);
            return OpenFailure::kUnusable;
        }
    }
    if (!options.read_only && version == 0) {
        // Every commit writes each page it touched whole into the WAL, and an
        // item fits a small page: a record writes about a third of the bytes
        // it would with 4 KiB pages, a removal about half. Only a new file
        // takes it (before WAL mode is set); an older file keeps its size.
        if (int code = sqlite3_exec(db, "PRAGMA page_size=1024", nullptr, nullptr, nullptr);
            code != SQLITE_OK) {
            return failed("page size", sqlite3_extended_errcode(db));
        }
    }
    if (!options.read_only) {
        sqlite3_stmt* stmt = nullptr;
        int code = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
        std::string mode;
        if (code == SQLITE_OK && (code = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            mode = text ? reinterpret_cast<const char*>(text) : "";
            code = SQLITE_OK;
        }
        sqlite3_finalize(stmt);
        if (code != SQLITE_OK) {
            return failed("journal mode", sqlite3_extended_errcode(db));
        }
        if (mode != "wal") {
            reason = "journal mode " + mode;
            return OpenFailure::kFailed;
        }
    }
    // A checkpoint (two syncs) comes after the same amount of WAL whatever
    // the file's page size: small pages do not bring more of them.
    int page_size = 4096;
    if (!options.read_only) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) > 0) {
            page_size = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    if (!options.read_only) {
        // The log keeps room of its own, and is cut back to it; in place of
        // SQLite's own checkpoint after a commit, the room's, at the log's
        // bound (journal_room.h). The VACUUM that gives free pages back
        // copies the file in memory, not on the disk it gives room to.
        const std::string pragmas =
            "PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA journal_size_limit=" +
            std::to_string(room.SizeTheLog(page_size)) + ";";
        if (int code = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
            code != SQLITE_OK) {
            return failed("settings", sqlite3_extended_errcode(db));
        }
        sqlite3_wal_hook(db, WalHook, this);
    }
    for (int step = version; step < kSchemaVersion; ++step) {
        int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) {
            code = kSchemaSteps[static_cast<std::size_t>(step)](db);
        }
        if (code == SQLITE_OK) {
            const std::string set_version = "PRAGMA user_version=" + std::to_string(step + 1);
            code = sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, nullptr);
        }
        if (code == SQLITE_OK) {
            code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        if (code != SQLITE_OK) {
            code = sqlite3_extended_errcode(db);
            if (!sqlite3_get_autocommit(db)) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            reason = "schema step " + std::to_string(step + 1) + ", error " + ErrorText(code);
            return FailureOf(code);
        }
    }

    struct Sql {
        Statement** statement;
        const char* text;
    };
    const Sql sqls[] = {
        {&insert,
         "INSERT INTO items (key, direction, conversation, payload, progress, retries, "
         "negative_rounds, negative_ms, lone_unreachable, failed_exits) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {&insert_file, "INSERT INTO held_files (item, path) VALUES (?, ?)"},
        // The direction is asked for rather than read back: DELETE ...
        // RETURNING gathers its rows in a temporary table made and freed for
        // every removal, and a read before it is a second look-up.
        {&delete_item, "DELETE FROM items WHERE key = ? AND direction = ?"},
        {&delete_files, "DELETE FROM held_files WHERE item = ?"},
        {&direction_of, "SELECT direction FROM items WHERE key = ?"},
        {&oldest,
         "SELECT key, direction, conversation, payload, progress FROM items ORDER BY key LIMIT ?"},
        {&update_progress, "UPDATE items SET progress = ? WHERE key = ?"},
        {&update_attempts,
         "UPDATE items SET retries = ?, negative_rounds = ?, negative_ms = ?, "
         "lone_unreachable = ?, failed_exits = ? WHERE key = ?"},
        {&replace, "UPDATE items SET conversation = ?, payload = ?, progress = ? WHERE key = ?"},
        {&rekey, "UPDATE items SET key = ?, failed_exits = failed_exits + 1 WHERE key = ?"},
        {&rekey_files, "UPDATE held_files SET item = ? WHERE item = ?"},
        // The last received id only moves on: no write, late or not, takes
        // the fetches back to what KELTO has taken already.
        {&set_state,
         "INSERT INTO state (name, value) VALUES (?, ?) "
         "ON CONFLICT (name) DO UPDATE SET value = max(value, excluded.value)"},
        {&get_state, "SELECT value FROM state WHERE name = ?"},
        {&pending,
         "SELECT i.key, i.conversation, i.payload, i.progress, i.retries, i.negative_rounds, "
         "i.negative_ms, i.lone_unreachable, i.failed_exits, f.path FROM "
         "(SELECT key, conversation, payload, progress, retries, negative_rounds, negative_ms, "
         " lone_unreachable, failed_exits FROM items "
         " WHERE direction = ? AND key > ? ORDER BY key LIMIT ?) AS i "
         "LEFT JOIN held_files AS f ON f.item = i.key ORDER BY i.key, f.rowid"},
        {&all_files, "SELECT DISTINCT path FROM held_files"},
        {&count, "SELECT count(*) FROM items WHERE direction = ?"},
        {&holders, "SELECT DISTINCT item FROM held_files"},
        {&last_key,
         "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'items'), 0),"
         "           coalesce((SELECT max(key) FROM items), 0))"},
        {&begin, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&savepoint, "SAVEPOINT write"},
        {&release, "RELEASE write"},
        {&rollback_to, "ROLLBACK TO write"},
    };
    for (const auto& sql : sqls) {
        auto statement = std::make_unique<Statement>();
        if (int code = statement->Prepare(db, sql.text); code != SQLITE_OK) {
            // A table of ours missing or different: not a journal of this program.
            return failed("statements", sqlite3_extended_errcode(db));
        }
        *sql.statement = statement.get();
        statements.push_back(std::move(statement));
    }
    if (int code = Reload(); code != SQLITE_OK) {
        return failed("count", code);
    }
    Use use(*last_key);
    if (int code = use.Step(); code != SQLITE_ROW) {
        return failed("last key", code);
    }
    next_key = use.Int(0) + 1;
    return std::nullopt;
}

bool MessageJournal::Impl::OpenOrReplace(std::chrono::milliseconds wait) {
    const auto& file = options.file;
    std::string reason;
    auto failure = OpenFile(reason, wait);
    if (!failure) {
        return true;
    }
    if (*failure == OpenFailure::kUnusable && !options.read_only) {
        const std::string aside = SetAside(file);
        const Salvage salvage = ReadWhatIsLeft(aside);
        std::string new_reason;
        failure = OpenFile(new_reason, wait);
        std::string kept;
        if (!failure && (!salvage.items.empty() || salvage.last_received_id)) {
            // Under the keys they had, so the order holds; in one transaction.
            int code = Run(*begin);
            for (auto it = salvage.items.begin(); code == SQLITE_OK && it != salvage.items.end(); ++it) {
                const JournalItem& item = it->second;
                code = Insert(item.direction, item.entry, item.key, item.attempts);
                if (code == SQLITE_OK) {
                    ++CountOf(item.direction);
                    next_key = std::max(next_key, item.key + 1);
                }
            }
            if (code == SQLITE_OK && salvage.last_received_id) {
                Use use(*set_state);
                use.Bind(1, std::string(kLastReceivedIdName))
                    .Bind(2, static_cast<std::int64_t>(*salvage.last_received_id));
                code = use.Run();
            }
            if (code == SQLITE_OK) {
                code = Run(*commit);
            }
            if (code == SQLITE_OK) {
                kept = " with the " + std::to_string(salvage.items.size()) +
                       " items it still held" +
                       (salvage.last_received_id ? " and its last received id" : "");
            } else {
                code = sqlite3_extended_errcode(db);
                if (!sqlite3_get_autocommit(db)) {
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                }
                Reload();
                kept = "; what it still held could not be written into it (error " + ErrorText(code) + ")";
            }
        }
        base::LogRecord() << "Message journal " << file.string() << " cannot be used (" << reason
                          << "); set aside as " << aside << ", a new one made" << kept << ".";
        if (!failure) {
            return true;
        }
        reason = new_reason;
    }
    if (options.read_only) {
        base::LogRecord() << "Message journal " << file.string() << " cannot be read (" << reason
                          << ").";
    } else {
        base::LogRecord() << "Message journal " << file.string() << " cannot be opened (" << reason
                          << "); it is kept as it is, messages go on in memory only and it is "
                             "tried again.";
    }
    return false;
}

}  // namespace taliq::logic
