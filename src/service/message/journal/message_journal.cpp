#include "service/message/journal/message_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "common/base/log/log.h"
#include "service/message/journal/journal_vfs.h"

namespace taliq::logic {
namespace {

// A journal write waits this long for a lock at most: the file is ours alone,
// and a KELTO event handler must not stall behind it.
constexpr int kBusyTimeoutMs = 100;
// Opening waits this long for the file to be let go by another connection.
constexpr int kOpenBusyTimeoutMs = 5000;
// The WAL is cut back to this after a checkpoint, so a burst does not keep a
// large file for ever; a checkpoint starts once it holds about this much.
constexpr int kJournalSizeLimit = 4 * 1024 * 1024;
constexpr const char* kLastReceivedIdName = "last_received_id";

std::string ErrorText(int code) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(code));
    return text;
}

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

using SchemaStep = int (*)(sqlite3*);
constexpr std::array<SchemaStep, 1> kSchemaSteps = {SchemaStep1};
constexpr int kSchemaVersion = static_cast<int>(kSchemaSteps.size());

// Why a file could not be opened: one to set aside and replace, or a failure
// of the moment (a full disk, no memory) that must not cost the items in it.
enum class OpenFailure { kUnusable, kFailed };

bool IsPassingFailure(int code) {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_NOMEM:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A statement prepared once and reset after each use. Not file-local: the
// journal's Impl holds statements as members.
namespace journal_sql {

class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int Prepare(sqlite3* db, const char* sql) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace journal_sql

using journal_sql::Statement;

namespace {

// Resets a statement and clears its bindings when a use ends, however it ends.
class Use {
public:
    explicit Use(const Statement& statement) : stmt_(statement.get()) {}
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Bind(int index, std::int64_t value) {
        if (code_ == SQLITE_OK) {
            code_ = sqlite3_bind_int64(stmt_, index, value);
        }
        return *this;
    }
    Use& Bind(int index, const std::string& bytes) {
        if (code_ == SQLITE_OK) {
            // Copied: a caller may bind a temporary.
            code_ = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(),
                                        SQLITE_TRANSIENT);
        }
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return code_ == SQLITE_OK ? sqlite3_step(stmt_) : code_; }
    // Runs a statement that returns no rows; SQLITE_OK when it ran.
    int Run() {
        const int code = Step();
        return code == SQLITE_DONE || code == SQLITE_ROW ? SQLITE_OK : code;
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Bytes(int column) const {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

private:
    sqlite3_stmt* stmt_;
    int code_ = SQLITE_OK;
};

std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Renames the file and its WAL and shared-memory files aside, with the time in
// the names; a WAL left beside a new file would be read into it.
void SetAside(const std::filesystem::path& file, const std::string& reason) {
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
    base::LogRecord() << "Message journal " << file.string() << " cannot be used (" << reason
                      << "); set aside as " << file.string() << suffix << ", a new one made.";
}

// Makes the journal's folder 0700, or takes the existing one if it is a real
// folder of ours; a link there is refused, never followed.
bool PrepareFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), error);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        base::LogRecord() << "Message journal folder " << folder.string()
                          << " cannot be made. Error: " << errno << ".";
        return false;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        base::LogRecord() << "Message journal folder " << folder.string()
                          << " is not a folder of ours (a link or a file). Error: " << errno
                          << ".";
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 07777) != 0700) {
        ok = ::fchmod(fd, 0700) == 0;
    }
    ::close(fd);
    if (!ok) {
        base::LogRecord() << "Message journal folder " << folder.string()
                          << " cannot be made private.";
    }
    return ok;
}

}  // namespace

struct MessageJournal::Impl {
    explicit Impl(MessageJournalOptions journal_options) : options(std::move(journal_options)) {}
    ~Impl() {
        if (open_batch) {
            Run(*commit);
        }
        statements.clear();
        // The last connection's close writes the WAL back and removes it.
        sqlite3_close_v2(db);
    }

    // One attempt at opening the file; on failure the reason is in `reason`.
    std::optional<OpenFailure> OpenFile(std::string& reason);
    // Removes the shared-memory index an earlier connection in the normal
    // locking mode left beside the file (a killed run of an older version,
    // or a reader): unused now, and rebuilt from the WAL by whoever next
    // opens the file in that mode. Only while this connection holds the
    // file's exclusive lock, so nobody else is using it.
    void RemoveStaleIndex() const;
    std::optional<OpenFailure> Prepare(std::string& reason);

    // Only for the schema steps, before the statements are prepared.
    int Begin() { return sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
    int Commit() { return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    void Rollback() {
        if (!sqlite3_get_autocommit(db)) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    static int Run(const Statement& statement) { return Use(statement).Run(); }
    // Ends a write: logs the first failure of an episode and the first
    // success after it. True when `code` is SQLITE_OK.
    bool Written(int code, const char* what);
    // Runs `body` as one write: inside the open batch under a savepoint (a
    // body that fails leaves the batch as it was), the batch begun first when
    // none is open; then commits the batch unless `when` is kWithBatch. A body
    // that returns SQLITE_NOTFOUND found nothing to change: false, no failure.
    bool Write(const char* what, JournalCommit when, const std::function<int()>& body);
    // Commits the open batch; on a failure rolls it back and reads the counts
    // again. SQLITE_OK also when nothing was open.
    int CommitBatch();
    // The counts and the items holding files, read from the file: after a
    // write was undone.
    int Reload();

    int Insert(JournalDirection direction, const JournalEntry& entry, JournalKey& key);
    int InsertFiles(JournalKey key, const JournalEntry& entry);
    // Removes the item and its files; `direction` is the removed item's, none
    // when there was no such item. The item is looked for in `likely`'s
    // direction first (where a miss costs a second look).
    int Remove(JournalKey key, std::optional<JournalDirection>& direction,
               JournalDirection likely = JournalDirection::kToTaliq);
    // Removes the oldest items while the counts are over the bound.
    int DiscardOverBound(std::vector<std::pair<JournalKey, JournalDirection>>& removed);
    std::vector<JournalKey> RecordLocked(JournalDirection direction,
                                         const std::vector<JournalEntry>& entries,
                                         const std::optional<std::uint64_t>& last_received_id,
                                         std::vector<JournalKey>* discarded, JournalCommit when);

    std::uint64_t& CountOf(JournalDirection direction) {
        return direction == JournalDirection::kToTaliq ? count_to_taliq : count_to_kelto;
    }

    const MessageJournalOptions options;
    sqlite3* db = nullptr;
    mutable std::mutex lock;
    bool failing = false;
    // A transaction holds writes not yet committed (JournalCommit::kWithBatch).
    bool open_batch = false;
    std::uint64_t count_to_taliq = 0;
    std::uint64_t count_to_kelto = 0;
    // The next item's key. Kept here rather than taken from the table, so a
    // key handed out in a batch that was then lost is never handed out again.
    JournalKey next_key = 1;
    // Items that hold files: a removal of any other needs no second statement.
    std::set<JournalKey> holding_files;

    std::vector<std::unique_ptr<Statement>> statements;
    Statement* insert = nullptr;
    Statement* insert_file = nullptr;
    Statement* delete_item = nullptr;
    Statement* delete_files = nullptr;
    Statement* oldest = nullptr;
    Statement* update_progress = nullptr;
    Statement* replace = nullptr;
    Statement* set_state = nullptr;
    Statement* get_state = nullptr;
    Statement* pending = nullptr;
    Statement* all_files = nullptr;
    Statement* count = nullptr;
    Statement* holders = nullptr;
    Statement* last_key = nullptr;
    Statement* begin = nullptr;
    Statement* commit = nullptr;
    Statement* savepoint = nullptr;
    Statement* release = nullptr;
    Statement* rollback_to = nullptr;
};

std::optional<OpenFailure> MessageJournal::Impl::OpenFile(std::string& reason) {
    const auto& file = options.file;
    if (options.read_only) {
        int code = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
        if (code == SQLITE_OK) {
            sqlite3_extended_result_codes(db, 1);
            sqlite3_busy_timeout(db, kBusyTimeoutMs);
            return Prepare(reason);
        }
        reason = "open, error " + ErrorText(db ? sqlite3_extended_errcode(db) : code);
        return OpenFailure::kFailed;
    }
    // Made 0600 before SQLite sees it; an existing file must be a plain file
    // (a link is not followed, a pipe not waited on).
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        reason = std::string("open: ") + std::strerror(error);
        return error == ENOSPC || error == EDQUOT || error == ENOMEM || error == EMFILE ||
                       error == ENFILE || error == EROFS
                   ? OpenFailure::kFailed
                   : OpenFailure::kUnusable;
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
    if (code == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        // Before the first read: the file stays locked to this connection
        // from then until it closes, and the WAL's index lives in this
        // process's memory, so no commit takes a file lock of the shared
        // index. Another opener gets "busy" rather than a view of its own.
        code = sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    }
    if (code == SQLITE_OK) {
        // A run of this program that is still closing the file (writing its
        // WAL back) is waited for.
        sqlite3_busy_timeout(db, kOpenBusyTimeoutMs);
        const auto failure = Prepare(reason);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        if (!failure) {
            RemoveStaleIndex();
        }
        return failure;
    }
    if (db) {
        code = sqlite3_extended_errcode(db);
    }
    reason = "open, error " + ErrorText(code);
    return IsPassingFailure(code) ? OpenFailure::kFailed : OpenFailure::kUnusable;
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
        return IsPassingFailure(code) ? OpenFailure::kFailed : OpenFailure::kUnusable;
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
    const std::string pragmas = "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=" +
                                std::to_string(kJournalSizeLimit) +
                                "; PRAGMA wal_autocheckpoint=" +
                                std::to_string(kJournalSizeLimit / page_size) + ";";
    if (int code = options.read_only ? SQLITE_OK : sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
        code != SQLITE_OK) {
        return failed("settings", code);
    }
    for (int step = version; step < kSchemaVersion; ++step) {
        int code = Begin();
        if (code == SQLITE_OK) {
            code = kSchemaSteps[static_cast<std::size_t>(step)](db);
        }
        if (code == SQLITE_OK) {
            const std::string set_version = "PRAGMA user_version=" + std::to_string(step + 1);
            code = sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, nullptr);
        }
        if (code == SQLITE_OK) {
            code = Commit();
        }
        if (code != SQLITE_OK) {
            code = sqlite3_extended_errcode(db);
            Rollback();
            reason = "schema step " + std::to_string(step + 1) + ", error " + ErrorText(code);
            return IsPassingFailure(code) ? OpenFailure::kFailed : OpenFailure::kUnusable;
        }
    }

    struct Sql {
        Statement** statement;
        const char* text;
    };
    const Sql sqls[] = {
        {&insert,
         "INSERT INTO items (key, direction, conversation, payload, progress) VALUES (?, ?, ?, ?, ?)"},
        {&insert_file, "INSERT INTO held_files (item, path) VALUES (?, ?)"},
        // The direction is asked for rather than read back: DELETE ...
        // RETURNING gathers its rows in a temporary table made and freed for
        // every removal, and a read before it is a second look-up.
        {&delete_item, "DELETE FROM items WHERE key = ? AND direction = ?"},
        {&delete_files, "DELETE FROM held_files WHERE item = ?"},
        {&oldest, "SELECT key, direction FROM items ORDER BY key LIMIT ?"},
        {&update_progress, "UPDATE items SET progress = ? WHERE key = ?"},
        {&replace, "UPDATE items SET conversation = ?, payload = ?, progress = ? WHERE key = ?"},
        {&set_state,
         "INSERT INTO state (name, value) VALUES (?, ?) "
         "ON CONFLICT (name) DO UPDATE SET value = excluded.value"},
        {&get_state, "SELECT value FROM state WHERE name = ?"},
        {&pending,
         "SELECT i.key, i.conversation, i.payload, i.progress, f.path FROM "
         "(SELECT key, conversation, payload, progress FROM items "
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

int MessageJournal::Impl::Reload() {
    for (auto direction : {JournalDirection::kToTaliq, JournalDirection::kToKelto}) {
        Use use(*count);
        use.Bind(1, static_cast<std::int64_t>(direction));
        if (int code = use.Step(); code != SQLITE_ROW) {
            return code;
        }
        CountOf(direction) = static_cast<std::uint64_t>(use.Int(0));
    }
    holding_files.clear();
    Use use(*holders);
    int code;
    while ((code = use.Step()) == SQLITE_ROW) {
        holding_files.insert(use.Int(0));
    }
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

bool MessageJournal::Impl::Written(int code, const char* what) {
    if (code == SQLITE_OK) {
        if (failing) {
            failing = false;
            base::LogRecord() << "Message journal writes again.";
        }
        return true;
    }
    if (!failing) {
        failing = true;
        base::LogRecord() << "Message journal " << what << " failed. Error: "
                          << ErrorText(code)
                          << ". Items go on in memory only until a write succeeds.";
    }
    return false;
}

bool MessageJournal::Impl::Write(const char* what, JournalCommit when,
                                 const std::function<int()>& body) {
    // The transaction is this write's alone: no savepoint needed.
    const bool alone = !open_batch;
    int code = alone ? Run(*begin) : Run(*savepoint);
    if (alone && code == SQLITE_OK) {
        open_batch = true;
    }
    if (code == SQLITE_OK) {
        code = body();
        if (code == SQLITE_OK) {
            code = alone ? SQLITE_OK : Run(*release);
        } else {
            int failure = code == SQLITE_NOTFOUND ? code : sqlite3_extended_errcode(db);
            if (failure == SQLITE_OK) {
                failure = SQLITE_ERROR;
            }
            if (alone) {
                Rollback();
                open_batch = false;
            } else if (!sqlite3_get_autocommit(db)) {
                // Only this write is undone; the batch before it stays.
                Run(*rollback_to);
                Run(*release);
            } else {
                // The failure ended the whole transaction: the batch is gone.
                open_batch = false;
            }
            if (failure != SQLITE_NOTFOUND) {
                Reload();
            }
            code = failure;
        }
    }
    if (code == SQLITE_OK && when == JournalCommit::kNow) {
        code = CommitBatch();
    } else if (when == JournalCommit::kNow) {
        // The batch it was to end is kept all the same.
        CommitBatch();
    }
    if (code == SQLITE_NOTFOUND) {
        return false;
    }
    return Written(code, what);
}

int MessageJournal::Impl::CommitBatch() {
    if (!open_batch) {
        return SQLITE_OK;
    }
    open_batch = false;
    int code = Run(*commit);
    if (code != SQLITE_OK) {
        code = sqlite3_extended_errcode(db);
        Rollback();
        Reload();
    }
    return code;
}

int MessageJournal::Impl::Insert(JournalDirection direction, const JournalEntry& entry,
                                 JournalKey& key) {
    Use use(*insert);
    key = next_key++;
    use.Bind(1, key)
        .Bind(2, static_cast<std::int64_t>(direction))
        .Bind(3, entry.conversation)
        .Bind(4, entry.payload)
        .Bind(5, entry.progress);
    const int code = use.Run();
    return code == SQLITE_OK ? InsertFiles(key, entry) : code;
}

int MessageJournal::Impl::InsertFiles(JournalKey key, const JournalEntry& entry) {
    if (!entry.held_files.empty()) {
        holding_files.insert(key);
    }
    for (const auto& path : entry.held_files) {
        Use use(*insert_file);
        use.Bind(1, key).Bind(2, path.native());
        if (int code = use.Run(); code != SQLITE_OK) {
            return code;
        }
    }
    return SQLITE_OK;
}

int MessageJournal::Impl::Remove(JournalKey key, std::optional<JournalDirection>& direction,
                                 JournalDirection likely) {
    direction.reset();
    const JournalDirection other = likely == JournalDirection::kToTaliq
                                       ? JournalDirection::kToKelto
                                       : JournalDirection::kToTaliq;
    for (JournalDirection tried : {likely, other}) {
        Use use(*delete_item);
        use.Bind(1, key).Bind(2, static_cast<std::int64_t>(tried));
        if (const int code = use.Run(); code != SQLITE_OK) {
            return code;
        }
        if (sqlite3_changes(db) != 0) {
            direction = tried;
            --CountOf(tried);
            break;
        }
    }
    if (holding_files.erase(key) == 0) {
        return SQLITE_OK;
    }
    Use use(*delete_files);
    use.Bind(1, key);
    return use.Run();
}

int MessageJournal::Impl::DiscardOverBound(
    std::vector<std::pair<JournalKey, JournalDirection>>& removed) {
    const std::uint64_t total = count_to_taliq + count_to_kelto;
    const std::uint64_t bound = std::max<std::uint64_t>(options.max_items, 1);
    if (total <= bound) {
        return SQLITE_OK;
    }
    std::vector<std::pair<JournalKey, JournalDirection>> keys;
    {
        Use use(*oldest);
        use.Bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(
                        total - bound, std::numeric_limits<std::int64_t>::max())));
        int code;
        while ((code = use.Step()) == SQLITE_ROW) {
            keys.emplace_back(use.Int(0), static_cast<JournalDirection>(use.Int(1)));
        }
        if (code != SQLITE_DONE) {
            return code;
        }
    }
    for (const auto& [key, likely] : keys) {
        std::optional<JournalDirection> direction;
        if (int code = Remove(key, direction, likely); code != SQLITE_OK) {
            return code;
        }
        if (direction) {
            removed.emplace_back(key, *direction);
        }
    }
    return SQLITE_OK;
}

std::vector<JournalKey> MessageJournal::Impl::RecordLocked(
    JournalDirection direction, const std::vector<JournalEntry>& entries,
    const std::optional<std::uint64_t>& last_received_id, std::vector<JournalKey>* discarded,
    JournalCommit when) {
    std::vector<JournalKey> keys(entries.size(), 0);
    if (entries.empty() && !last_received_id) {
        return keys;
    }
    std::vector<std::pair<JournalKey, JournalDirection>> removed;
    const bool written = Write("record", when, [&] {
        int code = SQLITE_OK;
        for (std::size_t i = 0; code == SQLITE_OK && i < entries.size(); ++i) {
            code = Insert(direction, entries[i], keys[i]);
        }
        if (code == SQLITE_OK && last_received_id) {
            Use use(*set_state);
            use.Bind(1, std::string(kLastReceivedIdName))
                .Bind(2, static_cast<std::int64_t>(*last_received_id));
            code = use.Run();
        }
        if (code == SQLITE_OK) {
            // The new items are counted before the oldest are chosen: they
            // may be among them when one list alone is over the bound.
            CountOf(direction) += entries.size();
            code = DiscardOverBound(removed);
        }
        return code;
    });
    if (!written) {
        std::fill(keys.begin(), keys.end(), 0);
        return keys;
    }
    for (const auto& item : removed) {
        if (discarded) {
            discarded->push_back(item.first);
        }
    }
    if (!removed.empty()) {
        base::LogRecord() << "Message journal holds " << options.max_items << " items; the "
                          << removed.size() << " oldest discarded.";
    }
    return keys;
}

std::shared_ptr<MessageJournal> MessageJournal::Open(const MessageJournalOptions& options) {
    if (options.file.empty() || (!options.read_only && !PrepareFolder(options.file.parent_path()))) {
        return nullptr;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto impl = std::make_unique<Impl>(options);
        std::string reason;
        const auto failure = impl->OpenFile(reason);
        if (!failure) {
            return std::shared_ptr<MessageJournal>(new MessageJournal(std::move(impl)));
        }
        impl.reset();
        if (*failure == OpenFailure::kUnusable && attempt == 0) {
            SetAside(options.file, reason);
            continue;
        }
        if (options.read_only) {
            base::LogRecord() << "Message journal " << options.file.string() << " cannot be read ("
                              << reason << ").";
        } else {
            base::LogRecord() << "Message journal " << options.file.string()
                              << " cannot be opened (" << reason
                              << "); the service goes on without it.";
        }
        break;
    }
    return nullptr;
}

namespace {

// The journals open in the process, for FlushAll. Never destroyed: an exit
// may come while static objects are being torn down.
struct OpenJournals {
    std::mutex lock;
    std::set<MessageJournal*> journals;
};

OpenJournals& Opened() {
    static auto* opened = new OpenJournals;
    return *opened;
}

}  // namespace

MessageJournal::MessageJournal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    if (!impl_->options.read_only) {
        std::lock_guard guard(Opened().lock);
        Opened().journals.insert(this);
    }
}

MessageJournal::~MessageJournal() {
    std::lock_guard guard(Opened().lock);
    Opened().journals.erase(this);
}

void MessageJournal::FlushAll() {
    std::lock_guard guard(Opened().lock);
    for (MessageJournal* journal : Opened().journals) {
        journal->Flush();
    }
}

std::vector<JournalKey> MessageJournal::Record(JournalDirection direction,
                                               const std::vector<JournalEntry>& entries,
                                               std::vector<JournalKey>* discarded,
                                               JournalCommit commit) {
    std::lock_guard guard(impl_->lock);
    return impl_->RecordLocked(direction, entries, std::nullopt, discarded, commit);
}

std::vector<JournalKey> MessageJournal::RecordFetched(const std::vector<JournalEntry>& entries,
                                                      std::uint64_t last_received_id,
                                                      std::vector<JournalKey>* discarded) {
    std::lock_guard guard(impl_->lock);
    return impl_->RecordLocked(JournalDirection::kToKelto, entries, last_received_id, discarded,
                               JournalCommit::kNow);
}

std::optional<std::uint64_t> MessageJournal::LastReceivedId() const {
    std::lock_guard guard(impl_->lock);
    Use use(*impl_->get_state);
    use.Bind(1, std::string(kLastReceivedIdName));
    if (use.Step() == SQLITE_ROW) {
        return static_cast<std::uint64_t>(use.Int(0));
    }
    return std::nullopt;
}

bool MessageJournal::UpdateProgress(JournalKey key, const std::string& progress) {
    std::lock_guard guard(impl_->lock);
    return impl_->Write("progress", JournalCommit::kNow, [&] {
        Use use(*impl_->update_progress);
        use.Bind(1, progress).Bind(2, key);
        return use.Run();
    });
}

bool MessageJournal::Replace(JournalKey key, const JournalEntry& entry) {
    std::lock_guard guard(impl_->lock);
    return impl_->Write("replace", JournalCommit::kNow, [&] {
        {
            Use use(*impl_->replace);
            use.Bind(1, entry.conversation).Bind(2, entry.payload).Bind(3, entry.progress).Bind(4, key);
            if (const int code = use.Run(); code != SQLITE_OK) {
                return code;
            }
        }
        if (sqlite3_changes(impl_->db) == 0) {
            // No such item (already handed on): nothing to hold files for.
            return SQLITE_NOTFOUND;
        }
        if (impl_->holding_files.erase(key) != 0) {
            Use use(*impl_->delete_files);
            use.Bind(1, key);
            if (const int code = use.Run(); code != SQLITE_OK) {
                return code;
            }
        }
        return impl_->InsertFiles(key, entry);
    });
}

bool MessageJournal::Delivered(JournalKey key, JournalCommit commit) {
    return Dropped(key, commit);
}

bool MessageJournal::Dropped(JournalKey key, JournalCommit commit) {
    if (key == 0) {
        return true;
    }
    std::lock_guard guard(impl_->lock);
    std::optional<JournalDirection> direction;
    return impl_->Write("removal", commit, [&] { return impl_->Remove(key, direction); });
}

bool MessageJournal::Commit() {
    std::lock_guard guard(impl_->lock);
    return !impl_->open_batch || impl_->Written(impl_->CommitBatch(), "commit");
}

bool MessageJournal::Committed() const {
    std::lock_guard guard(impl_->lock);
    return !impl_->open_batch;
}

std::vector<JournalItem> MessageJournal::Pending(JournalDirection direction, JournalKey after,
                                                 std::size_t limit) const {
    std::lock_guard guard(impl_->lock);
    std::vector<JournalItem> items;
    Use use(*impl_->pending);
    use.Bind(1, static_cast<std::int64_t>(direction))
        .Bind(2, after)
        .Bind(3, static_cast<std::int64_t>(
                     std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
    int code;
    // One row per held file, or one with a null path for an item without.
    while ((code = use.Step()) == SQLITE_ROW) {
        const JournalKey key = use.Int(0);
        if (items.empty() || items.back().key != key) {
            JournalItem item;
            item.key = key;
            item.direction = direction;
            item.entry.conversation = use.Bytes(1);
            item.entry.payload = use.Bytes(2);
            item.entry.progress = use.Bytes(3);
            items.push_back(std::move(item));
        }
        if (!use.IsNull(4)) {
            items.back().entry.held_files.emplace_back(use.Bytes(4));
        }
    }
    if (code != SQLITE_DONE) {
        base::LogRecord() << "Message journal read failed. Error: "
                          << ErrorText(sqlite3_extended_errcode(impl_->db)) << ".";
    }
    return items;
}

std::uint64_t MessageJournal::Count(JournalDirection direction) const {
    std::lock_guard guard(impl_->lock);
    return impl_->CountOf(direction);
}

std::vector<std::filesystem::path> MessageJournal::HeldFiles() const {
    std::lock_guard guard(impl_->lock);
    std::vector<std::filesystem::path> files;
    Use use(*impl_->all_files);
    while (use.Step() == SQLITE_ROW) {
        files.emplace_back(use.Bytes(0));
    }
    return files;
}

void MessageJournal::Flush() {
    std::lock_guard guard(impl_->lock);
    if (impl_->open_batch) {
        impl_->Written(impl_->CommitBatch(), "commit");
    }
    const int code =
        sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (code != SQLITE_OK) {
        base::LogRecord() << "Message journal flush failed. Error: "
                          << ErrorText(sqlite3_extended_errcode(impl_->db)) << ".";
    }
}

}  // namespace taliq::logic
