#include "service/message/journal/message_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/base/log/log.h"
#include "service/message/journal/journal_impl.h"
#include "service/message/journal/journal_vfs.h"

namespace taliq::logic {
namespace {

using journal_sql::ErrorText;
using journal_sql::Use;

// An exit waits this long for a holder of the journal's lock.
constexpr auto kExitLockWait = std::chrono::seconds(1);

// Why the journal's folder could not be used: not one of ours (a link, a
// file, another account's: refused for good), or a failure of the moment.
enum class FolderState { kReady, kNotOurs, kFailed };

// Makes the journal's folder 0700, or takes the existing one if it is a real
// folder of ours; a link there is refused, never followed.
FolderState PrepareFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), error);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        base::LogRecord() << "Message journal folder " << folder.string()
                          << " cannot be made. Error: " << errno << ".";
        return FolderState::kFailed;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int open_error = errno;
        base::LogRecord() << "Message journal folder " << folder.string()
                          << (open_error == ELOOP || open_error == ENOTDIR
                                  ? " is not a folder of ours (a link or a file)."
                                  : " cannot be opened.")
                          << " Error: " << open_error << ".";
        return open_error == ELOOP || open_error == ENOTDIR ? FolderState::kNotOurs
                                                             : FolderState::kFailed;
    }
    struct stat st;
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    const bool ok = ours && ((st.st_mode & 07777) == 0700 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    if (!ok) {
        base::LogRecord() << "Message journal folder " << folder.string()
                          << " cannot be made private.";
    }
    return ok ? FolderState::kReady : FolderState::kNotOurs;
}

}  // namespace

void JournalRedo::Merge(JournalRedo&& later) {
    for (auto& [key, item] : later.records) {
        records[key] = std::move(item);
    }
    for (auto& [key, entry] : later.replaced) {
        auto record = records.find(key);
        if (record != records.end()) {
            record->second.entry = std::move(entry);
        } else {
            replaced[key] = std::move(entry);
        }
    }
    for (auto& [key, progress_text] : later.progress) {
        auto record = records.find(key);
        if (record != records.end()) {
            record->second.entry.progress = std::move(progress_text);
        } else {
            progress[key] = std::move(progress_text);
        }
    }
    for (auto& [key, counts] : later.attempts) {
        auto record = records.find(key);
        if (record != records.end()) {
            record->second.attempts = counts;
        } else {
            attempts[key] = counts;
        }
    }
    for (JournalKey key : later.removals) {
        // A record never written needs no removal, only forgetting.
        if (records.erase(key) == 0) {
            removals.insert(key);
        }
        replaced.erase(key);
        progress.erase(key);
        attempts.erase(key);
    }
}

bool MessageJournal::Impl::FoldIntoWaitingRecord(JournalKey key, JournalRedo& effect) {
    if (redo.records.count(key) == 0) {
        return false;
    }
    redo.Merge(std::move(effect));
    return true;
}

JournalRedo JournalRedo::TakeUpkeep() {
    JournalRedo upkeep;
    upkeep.removals = std::exchange(removals, {});
    upkeep.replaced = std::exchange(replaced, {});
    upkeep.progress = std::exchange(progress, {});
    upkeep.attempts = std::exchange(attempts, {});
    return upkeep;
}

MessageJournal::Impl::Impl(MessageJournalOptions journal_options)
    : options(std::move(journal_options)),
      room(options.file, options.read_only ? 0 : options.reserve_bytes, options.retry_period,
           options.log_room) {}

MessageJournal::Impl::~Impl() {
    if (db != nullptr && !options.read_only) {
        if (open_batch || !redo.empty()) {
            // Whatever the batch and the writes still to do hold: the stop's
            // last chance to keep them.
            const auto nothing_more = [] { return SQLITE_OK; };
            const int code = WriteOnce(JournalCommit::kNow, nothing_more, true);
            Written(RetryForRoom(code, JournalCommit::kNow, nothing_more), "close");
            SayRemoved();
        }
        const JournalRedo& lost = redo;
        if (!lost.empty()) {
            base::LogRecord() << "Message journal closed without " << lost.records.size()
                              << " recorded items and " << lost.removals.size()
                              << " removals it could not write.";
        } else if (!open_batch) {
            // The log's room goes back now, not with the log at the close:
            // on a full disk the mark needs it.
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
        LeaveMark();
    }
    Close();
}

void MessageJournal::Impl::LeaveMark() {
    if (open_batch || !redo.empty()) {
        // The file is not what this run meant it to be: it says nothing.
        return;
    }
    auto holds_none = [&](JournalDirection direction) {
        Use use(*count);
        use.Bind(1, static_cast<std::int64_t>(direction));
        return use.Step() == SQLITE_ROW && use.Int(0) == 0;
    };
    JournalMark mark;
    mark.drained_to_taliq = holds_none(JournalDirection::kToTaliq);
    mark.drained_to_kelto = holds_none(JournalDirection::kToKelto);
    if (!mark.says_anything()) {
        return;
    }
    Use use(*get_state);
    use.Bind(1, std::string(kLastReceivedIdName));
    if (use.Step() == SQLITE_ROW) {
        mark.last_received_id = static_cast<std::uint64_t>(use.Int(0));
    }
    // While the file is still held: a run waiting for it finds the mark
    // there once it has it, and removes it before it writes.
    if (!WriteJournalMark(MarkFileOf(options.file), mark)) {
        base::LogRecord() << "Message journal could not leave its mark beside "
                          << options.file.string()
                          << ": a next run that cannot open the file waits for it.";
    }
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
        base::LogRecord() << "Message journal " << what << " failed. Error: " << ErrorText(code)
                          << ". Items go on in memory only until a write succeeds.";
    }
    return false;
}

int MessageJournal::Impl::RetryForRoom(int code, JournalCommit when,
                                       const std::function<int()>& body, bool slack) {
    // A write undone only to be tried again is not behind: only a last
    // attempt that fails leaves its writes to be written again later.
    const bool was_behind = behind;
    if (slack && code != SQLITE_OK && code != SQLITE_NOTFOUND && JournalRoom::IsFull(db, code) &&
        room.GiveBackSlack(db)) {
        behind = was_behind;
        code = WriteOnce(when, body);
    }
    if (code != SQLITE_OK && code != SQLITE_NOTFOUND && room.Refused(db, code)) {
        behind = was_behind;
        code = WriteOnce(when, body);
    }
    if (code != SQLITE_OK && code != SQLITE_NOTFOUND && JournalRoom::IsFull(db, code)) {
        WriteRemovalsAlone();
    }
    return code;
}

void MessageJournal::Impl::WriteRemovalsAlone() {
    if (db == nullptr || open_batch || redo.removals.empty() || !sqlite3_get_autocommit(db)) {
        return;
    }
    const std::vector<JournalKey> keys(redo.removals.begin(), redo.removals.end());
    const std::size_t piece = room.RemovalsPerWrite();
    bool wrote = false;
    for (std::size_t at = 0; at < keys.size(); at += piece) {
        const auto first = keys.begin() + static_cast<std::ptrdiff_t>(at);
        const auto last = keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), at + piece));
        int code = Run(*begin);
        for (auto key = first; code == SQLITE_OK && key != last; ++key) {
            std::optional<JournalDirection> direction;
            code = Remove(*key, direction);
        }
        if (code == SQLITE_OK && Run(*commit) != SQLITE_OK) {
            code = sqlite3_extended_errcode(db);
        }
        if (code != SQLITE_OK) {
            if (!sqlite3_get_autocommit(db)) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            break;
        }
        for (auto key = first; key != last; ++key) {
            redo.removals.erase(*key);
        }
        wrote = true;
    }
    // The counts left out what waited; Remove counted the rows it took.
    Reload();
    if (wrote) {
        NoteCaughtUp();
    }
}

void MessageJournal::Impl::TellRoomFound() {
    if (!room.RoomFound()) {
        return;
    }
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard guard(lock);
        listeners = room_listeners;
    }
    for (const auto& listener : listeners) {
        listener();
    }
}

bool MessageJournal::Impl::Write(const char* what, JournalCommit when, JournalRedo effect,
                                 const std::function<int()>& body) {
    if (options.read_only) {
        return false;
    }
    if (db == nullptr) {
        // Nothing to write into: whatever can be written later is kept for
        // then (records are their callers' to keep).
        effect.records.clear();
        KeepToRedo(std::move(effect));
        return false;
    }
    int code = RetryForRoom(WriteOnce(when, body), when, body);
    if (code == SQLITE_NOTFOUND) {
        SayRemoved();
        return false;
    }
    if (code == SQLITE_OK) {
        if (open_batch) {
            in_batch.Merge(std::move(effect));
        }
        LookForRoom(false);
    } else {
        effect.records.clear();
        const std::set<JournalKey> removals = effect.removals;
        const bool removals_only =
            effect.replaced.empty() && effect.progress.empty() && effect.attempts.empty();
        KeepToRedo(std::move(effect));
        if (!removals.empty()) {
            Reload();
        }
        if (JournalRoom::IsFull(db, code)) {
            WriteRemovalsAlone();
            const bool all_in = std::none_of(removals.begin(), removals.end(), [&](JournalKey key) {
                return redo.removals.count(key) != 0;
            });
            if (!removals.empty() && removals_only && all_in) {
                code = SQLITE_OK;
            }
        }
    }
    // Only now: a commit inside may have failed with this write's removal
    // not yet kept to be written again.
    SayRemoved();
    return Written(code, what);
}

int MessageJournal::Impl::WriteOnce(JournalCommit when, const std::function<int()>& body,
                                    bool with_records) {
    // The transaction is this write's alone: no savepoint needed.
    const bool alone = !open_batch;
    int code = alone ? Run(*begin) : Run(*savepoint);
    if (alone && code == SQLITE_OK) {
        open_batch = true;
        // What is still to be written goes in with this write, and is kept
        // with the batch until it commits.
        if (!redo.empty()) {
            JournalRedo taken = with_records ? std::exchange(redo, {}) : redo.TakeUpkeep();
            code = WriteRedo(taken);
            if (code == SQLITE_OK) {
                in_batch.Merge(std::move(taken));
                // What the counts took from the list is in the file now.
                code = Reload();
            } else {
                redo.Merge(std::move(taken));
            }
        }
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
            if (!sqlite3_get_autocommit(db) && !alone) {
                // Only this write is undone; the batch before it stays.
                Run(*rollback_to);
                Run(*release);
                if (failure != SQLITE_NOTFOUND) {
                    Reload();
                }
            } else if (!sqlite3_get_autocommit(db) && failure == SQLITE_NOTFOUND) {
                // Nothing changed by this write: what it took in still goes.
            } else {
                // The transaction is gone, this write's alone or the batch:
                // what it held is to be written again.
                if (!sqlite3_get_autocommit(db)) {
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                }
                open_batch = false;
                KeepToRedo(std::move(in_batch));
                in_batch = {};
                Reload();
            }
            code = failure;
        }
    } else if (alone && open_batch) {
        // The redo could not be written: nothing of this transaction stays.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        open_batch = false;
        KeepToRedo(std::move(in_batch));
        in_batch = {};
        Reload();
    }
    if (when == JournalCommit::kNow && open_batch) {
        const int committed = CommitBatch();
        if (code == SQLITE_OK || code == SQLITE_NOTFOUND) {
            code = committed == SQLITE_OK ? code : committed;
        }
    }
    return code;
}

int MessageJournal::Impl::CommitBatch() {
    if (!open_batch) {
        return SQLITE_OK;
    }
    int code = Run(*commit);
    if (code != SQLITE_OK) {
        code = sqlite3_extended_errcode(db);
    }
    open_batch = false;
    if (code == SQLITE_OK) {
        in_batch = {};
        NoteCaughtUp();
        return SQLITE_OK;
    }
    // Undone, its writes kept to be written again: a commit refused for room
    // is tried again by the caller (RetryForRoom) in a transaction of its
    // own, once the room is made, which needs none open.
    if (!sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    KeepToRedo(std::move(in_batch));
    in_batch = {};
    Reload();
    return code;
}

void MessageJournal::Impl::KeepToRedo(JournalRedo&& failed) {
    if (!failed.empty()) {
        behind = true;
        redo.Merge(std::move(failed));
    }
}

void MessageJournal::Impl::NoteCaughtUp() {
    if (behind && redo.empty() && !open_batch) {
        behind = false;
        base::LogRecord() << "Message journal has caught up: every write that failed is in the "
                             "file now.";
    }
}

void MessageJournal::Impl::CatchUp() {
    if (open_batch || redo.empty() || Clock::now() - last_catch_up < options.retry_period) {
        return;
    }
    if (room.Short() && redo.removals.empty() && redo.replaced.empty() && redo.progress.empty() &&
        redo.attempts.empty()) {
        // Only records wait: they go once there is room (a write that goes
        // through while short takes no record in).
        return;
    }
    last_catch_up = Clock::now();
    const auto nothing_more = [] { return SQLITE_OK; };
    const int code =
        RetryForRoom(WriteOnce(JournalCommit::kNow, nothing_more), JournalCommit::kNow, nothing_more);
    SayRemoved();
    Written(code, "catch-up");
}

void MessageJournal::Impl::SayOnceRemoved(JournalKey key, DiscardLine line) {
    if (!line) {
        return;
    }
    if (key == 0) {
        // No row: nothing to wait for.
        line();
        return;
    }
    unsaid[key].push_back(std::move(line));
}

void MessageJournal::Impl::SayRemoved() {
    for (auto it = unsaid.begin(); it != unsaid.end();) {
        const JournalKey key = it->first;
        // A removal of a row the file holds is still to be written or
        // committed. One of a record never written has nothing to wait for:
        // the merge forgot the record instead.
        if (RemovalWaits(key)) {
            ++it;
            continue;
        }
        for (const DiscardLine& line : it->second) {
            line();
        }
        it = unsaid.erase(it);
    }
}

int MessageJournal::Impl::WriteRedo(const JournalRedo& taken) {
    for (const auto& [key, item] : taken.records) {
        if (int code = Insert(item.direction, item.entry, key, item.attempts); code != SQLITE_OK) {
            return code;
        }
    }
    for (const auto& [key, entry] : taken.replaced) {
        if (int code = ReplaceRow(key, entry); code != SQLITE_OK && code != SQLITE_NOTFOUND) {
            return code;
        }
    }
    for (const auto& [key, progress_text] : taken.progress) {
        Use use(*update_progress);
        use.Bind(1, progress_text).Bind(2, key);
        if (int code = use.Run(); code != SQLITE_OK) {
            return code;
        }
    }
    for (const auto& [key, counts] : taken.attempts) {
        if (int code = SetAttempts(key, counts); code != SQLITE_OK) {
            return code;
        }
    }
    for (JournalKey key : taken.removals) {
        std::optional<JournalDirection> direction;
        if (int code = Remove(key, direction); code != SQLITE_OK) {
            return code;
        }
    }
    return SQLITE_OK;
}

int MessageJournal::Impl::Reload() {
    if (db == nullptr) {
        return SQLITE_OK;
    }
    for (auto direction : {JournalDirection::kToTaliq, JournalDirection::kToKelto}) {
        Use use(*count);
        use.Bind(1, static_cast<std::int64_t>(direction));
        if (int code = use.Step(); code != SQLITE_ROW) {
            return code;
        }
        CountOf(direction) = static_cast<std::uint64_t>(use.Int(0));
    }
    // Records waiting to be written are items all the same.
    for (const auto& [key, item] : redo.records) {
        ++CountOf(item.direction);
    }
    std::vector<JournalKey> out_of_sight(redo.removals.begin(), redo.removals.end());
    for (const auto& [key, taken_direction] : told_taken) {
        out_of_sight.push_back(key);
    }
    for (JournalKey key : out_of_sight) {
        Use use(*direction_of);
        use.Bind(1, key);
        if (const int code = use.Step(); code == SQLITE_ROW) {
            std::uint64_t& counted = CountOf(static_cast<JournalDirection>(use.Int(0)));
            counted -= counted != 0 ? 1 : 0;
        } else if (code != SQLITE_DONE) {
            return code;
        }
    }
    holding_files.clear();
    Use use(*holders);
    int code;
    while ((code = use.Step()) == SQLITE_ROW) {
        holding_files.insert(use.Int(0));
    }
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

int MessageJournal::Impl::Insert(JournalDirection direction, const JournalEntry& entry,
                                 JournalKey key, const JournalAttempts& attempts) {
    Use use(*insert);
    use.Bind(1, key)
        .Bind(2, static_cast<std::int64_t>(direction))
        .Bind(3, entry.conversation)
        .Bind(4, entry.payload)
        .Bind(5, entry.progress)
        .Bind(6, static_cast<std::int64_t>(attempts.retries))
        .Bind(7, static_cast<std::int64_t>(attempts.negative_rounds))
        .Bind(8, attempts.negative_ms)
        .Bind(9, static_cast<std::int64_t>(attempts.lone_unreachable))
        .Bind(10, static_cast<std::int64_t>(attempts.failed_exits));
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

int MessageJournal::Impl::ReplaceRow(JournalKey key, const JournalEntry& entry) {
    {
        Use use(*replace);
        use.Bind(1, entry.conversation).Bind(2, entry.payload).Bind(3, entry.progress).Bind(4, key);
        if (const int code = use.Run(); code != SQLITE_OK) {
            return code;
        }
    }
    if (sqlite3_changes(db) == 0) {
        // No such item (already handed on): nothing to hold files for.
        return SQLITE_NOTFOUND;
    }
    if (holding_files.erase(key) != 0) {
        Use use(*delete_files);
        use.Bind(1, key);
        if (const int code = use.Run(); code != SQLITE_OK) {
            return code;
        }
    }
    return InsertFiles(key, entry);
}

int MessageJournal::Impl::SetAttempts(JournalKey key, const JournalAttempts& attempts) {
    Use use(*update_attempts);
    use.Bind(1, static_cast<std::int64_t>(attempts.retries))
        .Bind(2, static_cast<std::int64_t>(attempts.negative_rounds))
        .Bind(3, attempts.negative_ms)
        .Bind(4, static_cast<std::int64_t>(attempts.lone_unreachable))
        .Bind(5, static_cast<std::int64_t>(attempts.failed_exits))
        .Bind(6, key);
    return use.Run();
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

int MessageJournal::Impl::DiscardOverBound(std::vector<JournalItem>& removed,
                                           std::vector<JournalKey>& left_to_owner) {
    const std::uint64_t total = count_to_taliq + count_to_kelto;
    const std::uint64_t bound = std::max<std::uint64_t>(options.max_items, 1);
    if (total <= bound) {
        return SQLITE_OK;
    }
    std::vector<JournalItem> oldest_items;
    {
        // Items whose delivery is under way stay, so a crash during it cannot
        // take them with no line; a removal waiting to be written is not
        // counted and not taken twice. The next oldest go instead.
        std::lock_guard under_way_guard(under_way_lock);
        const std::uint64_t over = total - bound;
        Use use(*oldest);
        use.Bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(
                        over + under_way.size() + redo.removals.size() + told_taken.size(),
                        std::numeric_limits<std::int64_t>::max())));
        int code = SQLITE_DONE;
        while (oldest_items.size() < over && (code = use.Step()) == SQLITE_ROW) {
            JournalItem item;
            item.key = use.Int(0);
            if (under_way.count(item.key) != 0 || OutOfSight(item.key)) {
                continue;
            }
            item.direction = static_cast<JournalDirection>(use.Int(1));
            item.entry.conversation = use.Bytes(2);
            item.entry.payload = use.Bytes(3);
            item.entry.progress = use.Bytes(4);
            oldest_items.push_back(std::move(item));
        }
        if (oldest_items.size() < over && code != SQLITE_DONE) {
            return code;
        }
    }
    for (auto& item : oldest_items) {
        if (kept_until_logged.count(item.direction) != 0) {
            --CountOf(item.direction);
            left_to_owner.push_back(item.key);
            removed.push_back(std::move(item));
            continue;
        }
        std::optional<JournalDirection> direction;
        if (int code = Remove(item.key, direction, item.direction); code != SQLITE_OK) {
            return code;
        }
        if (direction) {
            item.direction = *direction;
            removed.push_back(std::move(item));
        }
    }
    return SQLITE_OK;
}

int MessageJournal::Impl::MoveBehindForFailedExit(JournalKey key) {
    const JournalKey behind = next_key;
    {
        Use use(*rekey);
        use.Bind(1, behind).Bind(2, key);
        if (const int code = use.Run(); code != SQLITE_OK) {
            return code;
        }
    }
    if (sqlite3_changes(db) == 0) {
        return SQLITE_NOTFOUND;
    }
    ++next_key;
    if (holding_files.erase(key) != 0) {
        holding_files.insert(behind);
        Use use(*rekey_files);
        use.Bind(1, behind).Bind(2, key);
        return use.Run();
    }
    return SQLITE_OK;
}

void MessageJournal::Impl::MarkUnderWay(const std::vector<JournalEntry>& entries,
                                        const std::vector<JournalKey>& keys, bool under_way_now) {
    std::lock_guard guard(under_way_lock);
    for (std::size_t i = 0; i < entries.size() && i < keys.size(); ++i) {
        if (entries[i].under_way && keys[i] != 0) {
            if (under_way_now) {
                under_way.insert(keys[i]);
            } else {
                under_way.erase(keys[i]);
            }
        }
    }
}

std::vector<JournalKey> MessageJournal::Impl::RecordLocked(
    JournalDirection direction, const std::vector<JournalEntry>& entries,
    const std::optional<std::uint64_t>& last_received_id, std::vector<JournalItem>* discarded,
    JournalCommit when, std::vector<JournalItem>& other_discards, bool* written_out) {
    std::vector<JournalKey> keys(entries.size(), 0);
    if (written_out) {
        *written_out = false;
    }
    if (!AdoptedIn(direction)) {
        return keys;
    }
    if (entries.empty() && !last_received_id) {
        if (written_out) {
            *written_out = true;
        }
        return keys;
    }
    std::vector<JournalItem> removed;
    std::vector<JournalKey> left_to_owner;
    JournalRedo effect;
    const bool written = Write("record", when, {}, [&] {
        removed.clear();
        left_to_owner.clear();
        effect = {};
        int code = SQLITE_OK;
        for (std::size_t i = 0; code == SQLITE_OK && i < entries.size(); ++i) {
            keys[i] = next_key++;
            code = Insert(direction, entries[i], keys[i]);
            if (code == SQLITE_OK && when == JournalCommit::kWithBatch) {
                JournalItem item;
                item.key = keys[i];
                item.direction = direction;
                item.entry = entries[i];
                effect.records.emplace(keys[i], std::move(item));
            }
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
            MarkUnderWay(entries, keys, true);
            code = DiscardOverBound(removed, left_to_owner);
        }
        // On a failure the write is undone and the counts are read again.
        return code;
    });
    if (!written) {
        MarkUnderWay(entries, keys, false);
        std::fill(keys.begin(), keys.end(), 0);
        return keys;
    }
    if (written_out) {
        *written_out = true;
    }
    if (when == JournalCommit::kWithBatch && open_batch) {
        // The owners hear of the bound's removals now: a commit that fails
        // must not bring those items back.
        for (const auto& item : removed) {
            if (std::find(left_to_owner.begin(), left_to_owner.end(), item.key) ==
                left_to_owner.end()) {
                effect.removals.insert(item.key);
            }
        }
        in_batch.Merge(std::move(effect));
    }
    for (const auto& item : removed) {
        if (std::find(left_to_owner.begin(), left_to_owner.end(), item.key) != left_to_owner.end()) {
            told_taken.emplace(item.key, item.direction);
        }
    }
    for (auto& item : removed) {
        if (item.direction == direction) {
            if (discarded) {
                discarded->push_back(std::move(item));
            }
        } else {
            other_discards.push_back(std::move(item));
        }
    }
    if (!removed.empty()) {
        base::LogRecord() << "Message journal holds " << options.max_items << " items; the "
                          << removed.size() << " oldest discarded.";
    }
    return keys;
}

void MessageJournal::Impl::TellDiscarded(JournalDirection writer,
                                         const std::vector<JournalItem>& discards) {
    if (discards.empty()) {
        return;
    }
    DiscardListener listener;
    {
        std::lock_guard guard(lock);
        listener = writer == JournalDirection::kToTaliq ? discard_to_kelto : discard_to_taliq;
    }
    if (listener) {
        listener(discards);
    } else {
        for (const auto& item : discards) {
            base::LogRecord() << "Message journal discarded item " << item.key
                              << " with nobody to take it.";
        }
    }
}

void MessageJournal::Impl::EndForExit(bool failed_deliveries) {
    std::unique_lock guard(lock, std::defer_lock);
    if (!guard.try_lock_for(kExitLockWait)) {
        base::LogRecord() << "Message journal busy at the exit: left as it is.";
        return;
    }
    if (db == nullptr || options.read_only) {
        return;
    }
    // Nothing from here on waits for the disk: a commit only writes.
    sqlite3_wal_autocheckpoint(db, 0);
    const JournalKey under_way = delivery_under_way.load();
    if (failed_deliveries && under_way != 0) {
        if (Write("exit", JournalCommit::kNow, {}, [&] { return MoveBehindForFailedExit(under_way); })) {
            base::LogRecord() << "Message journal: item " << under_way
                              << ", whose delivery failed at the exit, goes behind the others.";
        }
    }
    std::set<JournalKey> taken;
    {
        std::lock_guard taken_guard(taken_lock);
        taken.swap(taken_by_kelto);
    }
    if (open_batch || !redo.empty() || !taken.empty()) {
        // What KELTO took before the exit leaves with it: it must not come twice.
        const auto remove_taken = [&] {
            for (const JournalKey key : taken) {
                std::optional<JournalDirection> direction;
                if (const int code = Remove(key, direction, JournalDirection::kToKelto);
                    code != SQLITE_OK) {
                    return code;
                }
            }
            return SQLITE_OK;
        };
        // No checkpoint here: the reserve alone makes room.
        Written(RetryForRoom(WriteOnce(JournalCommit::kNow, remove_taken, true), JournalCommit::kNow,
                             remove_taken, false),
                "commit");
    }
    // Before the exit flushes the log: what it wrote is said.
    SayRemoved();
}

// ---- The public face ------------------------------------------------------

namespace {

// The journals open in the process, for EndForExit. Never destroyed: an exit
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

std::shared_ptr<MessageJournal> MessageJournal::Open(const MessageJournalOptions& options) {
    if (options.file.empty()) {
        return nullptr;
    }
    if (!options.read_only && PrepareFolder(options.file.parent_path()) == FolderState::kNotOurs) {
        base::LogRecord() << "Message journal " << options.file.string()
                          << " is not opened: the service goes on without it.";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(options);
    impl->last_open_try = Impl::Clock::now();
    const bool opened = impl->OpenOrReplace(options.open_wait);
    if (!opened && options.read_only) {
        return nullptr;
    }
    if (!opened) {
        // Each direction's owner reads back what the file held once it opens.
        impl->adopted_to_taliq = false;
        impl->adopted_to_kelto = false;
        std::error_code missing;
        if (std::filesystem::symlink_status(options.file, missing).type() ==
            std::filesystem::file_type::not_found) {
            // No file: nothing in it either.
            impl->left.drained_to_taliq = impl->left.drained_to_kelto = true;
        } else {
            impl->left = ReadJournalMark(MarkFileOf(options.file));
        }
    } else if (!options.read_only) {
        impl->room.Opened(impl->db);
    }
    return std::shared_ptr<MessageJournal>(new MessageJournal(std::move(impl)));
}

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

bool MessageJournal::IsOpen() const {
    std::lock_guard guard(impl_->lock);
    return impl_->db != nullptr;
}

bool MessageJournal::TryReopen(bool at_once) {
    std::vector<std::function<void()>> listeners;
    {
        Impl::Locked guard(*impl_);
        if (impl_->db != nullptr) {
            // Room first: records that wait for it go in with the catch-up.
            impl_->LookForRoom(true);
            impl_->CatchUp();
            return true;
        }
        if (impl_->options.read_only ||
            (!at_once && Impl::Clock::now() - impl_->last_open_try < impl_->options.retry_period)) {
            return false;
        }
        impl_->last_open_try = Impl::Clock::now();
        // No wait for another holder here: the caller's thread has other work.
        if (!impl_->OpenOrReplace(std::chrono::milliseconds(0))) {
            return false;
        }
        base::LogRecord() << "Message journal " << impl_->options.file.string() << " opened: "
                          << impl_->count_to_taliq << " to Taliq, " << impl_->count_to_kelto
                          << " to KELTO.";
        impl_->room.Opened(impl_->db);
        listeners = impl_->opened_listeners;
        impl_->awaiting_adoption.store(!impl_->adopted_to_taliq || !impl_->adopted_to_kelto);
    }
    for (const auto& listener : listeners) {
        listener();
    }
    return true;
}

void MessageJournal::AddOpenedListener(std::function<void()> listener) {
    std::lock_guard guard(impl_->lock);
    impl_->opened_listeners.push_back(std::move(listener));
}

void MessageJournal::AddRoomListener(std::function<void()> listener) {
    std::lock_guard guard(impl_->lock);
    impl_->room_listeners.push_back(std::move(listener));
}

std::vector<JournalKey> MessageJournal::Adopt(JournalDirection direction,
                                              const std::vector<JournalEntry>& taken,
                                              std::optional<std::uint64_t> last_received_id,
                                              std::vector<JournalItem>* discarded) {
    std::vector<JournalItem> other_discards;
    std::vector<JournalKey> keys(taken.size(), 0);
    {
        Impl::Locked guard(*impl_);
        if (impl_->db == nullptr) {
            return keys;
        }
        impl_->AdoptedIn(direction) = true;
        keys = impl_->RecordLocked(direction, taken, last_received_id, discarded,
                                   JournalCommit::kNow, other_discards);
        impl_->awaiting_adoption.store(!impl_->adopted_to_taliq || !impl_->adopted_to_kelto);
    }
    {
        // Taken and let go: a waiter between its check and its wait sees the
        // change or gets the notification.
        std::lock_guard guard(impl_->adoption_lock);
    }
    impl_->adoption.notify_all();
    impl_->TellDiscarded(direction, other_discards);
    return keys;
}

bool MessageJournal::WaitForAdoption(JournalDirection direction,
                                     std::chrono::milliseconds wait) const {
    if (!impl_->awaiting_adoption.load()) {
        return true;
    }
    auto adopted = [&] {
        std::lock_guard guard(impl_->lock);
        return impl_->db == nullptr || impl_->AdoptedIn(direction);
    };
    std::unique_lock guard(impl_->adoption_lock);
    return impl_->adoption.wait_for(guard, wait, adopted);
}

bool MessageJournal::AwaitingAdoption(JournalDirection direction) const {
    if (!impl_->awaiting_adoption.load()) {
        return false;
    }
    std::lock_guard guard(impl_->lock);
    return impl_->db != nullptr && !impl_->AdoptedIn(direction);
}

bool MessageJournal::MayHoldUnread(JournalDirection direction) const {
    std::lock_guard guard(impl_->lock);
    if (impl_->db != nullptr && impl_->AdoptedIn(direction)) {
        return false;
    }
    return !(direction == JournalDirection::kToTaliq ? impl_->left.drained_to_taliq
                                                     : impl_->left.drained_to_kelto);
}

std::optional<std::uint64_t> MessageJournal::LastReceivedIdLeft() const {
    std::lock_guard guard(impl_->lock);
    return impl_->left.last_received_id;
}

bool MessageJournal::IsShort() const {
    return impl_->room.Short();
}

void MessageJournal::SetDiscardListener(JournalDirection direction, DiscardListener listener,
                                        bool kept_until_logged) {
    std::lock_guard guard(impl_->lock);
    if (kept_until_logged && listener) {
        impl_->kept_until_logged.insert(direction);
    } else {
        impl_->kept_until_logged.erase(direction);
    }
    (direction == JournalDirection::kToTaliq ? impl_->discard_to_taliq : impl_->discard_to_kelto) =
        std::move(listener);
}

std::vector<JournalKey> MessageJournal::Record(JournalDirection direction,
                                               const std::vector<JournalEntry>& entries,
                                               std::vector<JournalItem>* discarded,
                                               JournalCommit commit) {
    std::vector<JournalItem> other_discards;
    std::vector<JournalKey> keys;
    {
        Impl::Locked guard(*impl_);
        keys = impl_->RecordLocked(direction, entries, std::nullopt, discarded, commit,
                                   other_discards);
    }
    impl_->TellDiscarded(direction, other_discards);
    return keys;
}

std::optional<std::vector<JournalKey>> MessageJournal::RecordFetched(
    const std::vector<JournalEntry>& entries, std::uint64_t last_received_id,
    std::vector<JournalItem>* discarded) {
    std::vector<JournalItem> other_discards;
    std::vector<JournalKey> keys;
    bool written = false;
    {
        Impl::Locked guard(*impl_);
        keys = impl_->RecordLocked(JournalDirection::kToKelto, entries, last_received_id, discarded,
                                   JournalCommit::kNow, other_discards, &written);
    }
    impl_->TellDiscarded(JournalDirection::kToKelto, other_discards);
    if (!written) {
        return std::nullopt;
    }
    return keys;
}

std::optional<std::uint64_t> MessageJournal::LastReceivedId() const {
    std::lock_guard guard(impl_->lock);
    if (impl_->db == nullptr) {
        return std::nullopt;
    }
    Use use(*impl_->get_state);
    use.Bind(1, std::string(kLastReceivedIdName));
    if (use.Step() == SQLITE_ROW) {
        return static_cast<std::uint64_t>(use.Int(0));
    }
    return std::nullopt;
}

bool MessageJournal::UpdateProgress(JournalKey key, const std::string& progress) {
    if (key == 0) {
        return false;
    }
    Impl::Locked guard(*impl_);
    JournalRedo effect;
    effect.progress[key] = progress;
    if (impl_->FoldIntoWaitingRecord(key, effect)) {
        return true;
    }
    return impl_->Write("progress", JournalCommit::kNow, std::move(effect), [&] {
        Use use(*impl_->update_progress);
        use.Bind(1, progress).Bind(2, key);
        return use.Run();
    });
}

bool MessageJournal::UpdateAttempts(JournalKey key, const JournalAttempts& attempts) {
    if (key == 0) {
        return false;
    }
    Impl::Locked guard(*impl_);
    JournalRedo effect;
    effect.attempts[key] = attempts;
    if (impl_->FoldIntoWaitingRecord(key, effect)) {
        return true;
    }
    return impl_->Write("attempts", JournalCommit::kNow, std::move(effect),
                        [&] { return impl_->SetAttempts(key, attempts); });
}

bool MessageJournal::Replace(JournalKey key, const JournalEntry& entry) {
    if (key == 0) {
        return false;
    }
    Impl::Locked guard(*impl_);
    JournalRedo effect;
    effect.replaced[key] = entry;
    if (impl_->FoldIntoWaitingRecord(key, effect)) {
        return true;
    }
    return impl_->Write("replace", JournalCommit::kNow, std::move(effect),
                        [&] { return impl_->ReplaceRow(key, entry); });
}

bool MessageJournal::Delivered(JournalKey key, JournalCommit commit, bool* taken_by_bound) {
    return Dropped(key, commit, taken_by_bound);
}

bool MessageJournal::Dropped(JournalKey key, JournalCommit commit, bool* taken_by_bound,
                             DiscardLine line) {
    if (taken_by_bound) {
        *taken_by_bound = false;
    }
    if (key == 0) {
        if (line) {
            line();
        }
        return true;
    }
    {
        std::lock_guard taken(impl_->taken_lock);
        impl_->taken_by_kelto.erase(key);
    }
    {
        std::lock_guard under_way(impl_->under_way_lock);
        impl_->under_way.erase(key);
    }
    Impl::Locked guard(*impl_);
    // A removal of the bound's that waits to be written, or an item the
    // bound took that waits for its owner's word: its owner was told.
    const bool told = impl_->Untell(key);
    const bool waiting = told || impl_->redo.removals.count(key) != 0;
    impl_->SayOnceRemoved(key, std::move(line));
    JournalRedo effect;
    effect.removals.insert(key);
    if (impl_->FoldIntoWaitingRecord(key, effect)) {
        // Never in the file: nothing to wait for, and no bound's to take.
        impl_->SayRemoved();
        return true;
    }
    std::optional<JournalDirection> direction;
    bool looked = false;
    const bool written = impl_->Write("removal", commit, std::move(effect), [&] {
        looked = true;
        return impl_->Remove(key, direction);
    });
    if (taken_by_bound) {
        *taken_by_bound = waiting || (looked && !direction && impl_->db != nullptr);
    }
    return written;
}

bool MessageJournal::Commit() {
    Impl::Locked guard(*impl_);
    if (impl_->db == nullptr || !impl_->open_batch) {
        return true;
    }
    const auto nothing_more = [] { return SQLITE_OK; };
    const int code = impl_->RetryForRoom(impl_->CommitBatch(), JournalCommit::kNow, nothing_more);
    impl_->SayRemoved();
    return impl_->Written(code, "commit");
}

bool MessageJournal::Committed() const {
    std::lock_guard guard(impl_->lock);
    return !impl_->open_batch;
}

std::vector<JournalItem> MessageJournal::Pending(JournalDirection direction, JournalKey after,
                                                 std::size_t limit) const {
    std::lock_guard guard(impl_->lock);
    std::vector<JournalItem> items;
    if (impl_->db == nullptr) {
        return items;
    }
    // Removals waiting to be written, and items the bound took that their
    // owner keeps only for an attempt under way, are left out, so the page
    // asks for as many more. An item the bound took whose owner has not yet
    // heard of it is read as any other: its owner, reading on before the
    // notice came, must not pass it by and start what follows it in its
    // conversation; the notice then finds it in memory.
    const std::size_t hidden = impl_->redo.removals.size() + impl_->heard_taken.size();
    const std::size_t asked = limit > SIZE_MAX - hidden ? SIZE_MAX : limit + hidden;
    Use use(*impl_->pending);
    use.Bind(1, static_cast<std::int64_t>(direction))
        .Bind(2, after)
        .Bind(3, static_cast<std::int64_t>(
                     std::min<std::size_t>(asked, std::numeric_limits<std::int64_t>::max())));
    int code;
    // One row per held file, or one with a null path for an item without.
    while ((code = use.Step()) == SQLITE_ROW) {
        const JournalKey key = use.Int(0);
        if (impl_->Unread(key)) {
            continue;
        }
        if (items.empty() || items.back().key != key) {
            if (items.size() == limit) {
                break;
            }
            JournalItem item;
            item.key = key;
            item.direction = direction;
            item.entry.conversation = use.Bytes(1);
            item.entry.payload = use.Bytes(2);
            item.entry.progress = use.Bytes(3);
            item.attempts.retries = static_cast<std::uint32_t>(use.Int(4));
            item.attempts.negative_rounds = static_cast<std::uint32_t>(use.Int(5));
            item.attempts.negative_ms = use.Int(6);
            item.attempts.lone_unreachable = static_cast<std::uint32_t>(use.Int(7));
            item.attempts.failed_exits = static_cast<std::uint32_t>(use.Int(8));
            items.push_back(std::move(item));
        }
        if (!use.IsNull(9)) {
            items.back().entry.held_files.emplace_back(use.Bytes(9));
        }
    }
    if (code != SQLITE_DONE && code != SQLITE_ROW) {
        base::LogRecord() << "Message journal read failed. Error: "
                          << ErrorText(sqlite3_extended_errcode(impl_->db)) << ".";
    }
    // Records a failed commit left to be written again are read as if they
    // were in the file, in their place by key: their owner may have left
    // them to the journal. Past a full page only up to its last key, where
    // the file may hold more.
    const bool full_page = !items.empty() && items.size() == limit;
    bool merged = false;
    for (auto it = impl_->redo.records.upper_bound(after); it != impl_->redo.records.end(); ++it) {
        if (full_page && it->first > items.back().key) {
            break;
        }
        if (it->second.direction == direction) {
            items.push_back(it->second);
            merged = true;
        }
    }
    if (merged) {
        std::sort(items.begin(), items.end(),
                  [](const JournalItem& a, const JournalItem& b) { return a.key < b.key; });
        if (items.size() > limit) {
            items.resize(limit);
        }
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
    if (impl_->db == nullptr) {
        return files;
    }
    Use use(*impl_->all_files);
    while (use.Step() == SQLITE_ROW) {
        files.emplace_back(use.Bytes(0));
    }
    return files;
}

void MessageJournal::SetTakenByKelto(JournalKey key) {
    if (key != 0) {
        std::lock_guard guard(impl_->taken_lock);
        impl_->taken_by_kelto.insert(key);
    }
}

void MessageJournal::DropTaken(const std::vector<std::pair<JournalKey, DiscardLine>>& taken,
                               const std::vector<JournalKey>& kept) {
    Impl::Locked guard(*impl_);
    for (const JournalKey key : kept) {
        if (impl_->told_taken.count(key) != 0) {
            impl_->heard_taken.insert(key);
        }
    }
    JournalRedo effect;
    for (const auto& [key, line] : taken) {
        if (impl_->Untell(key)) {
            JournalRedo removal;
            removal.removals.insert(key);
            if (!impl_->FoldIntoWaitingRecord(key, removal)) {
                effect.removals.insert(key);
            }
        }
        impl_->SayOnceRemoved(key, line);
    }
    if (effect.removals.empty()) {
        impl_->SayRemoved();
        return;
    }
    const std::set<JournalKey> keys = effect.removals;
    impl_->Write("removal", JournalCommit::kNow, std::move(effect), [&] {
        for (const JournalKey key : keys) {
            std::optional<JournalDirection> direction;
            if (const int code = impl_->Remove(key, direction); code != SQLITE_OK) {
                return code;
            }
        }
        return SQLITE_OK;
    });
}

bool MessageJournal::RemovalPending(JournalKey key) const {
    std::lock_guard guard(impl_->lock);
    return impl_->RemovalWaits(key);
}

void MessageJournal::SetUnderWay(JournalKey key, bool under_way) {
    if (key == 0) {
        return;
    }
    std::lock_guard guard(impl_->under_way_lock);
    if (under_way) {
        impl_->under_way.insert(key);
    } else {
        impl_->under_way.erase(key);
    }
}

void MessageJournal::SetDeliveryUnderWay(JournalKey key) {
    impl_->delivery_under_way.store(key);
}

void MessageJournal::Flush() {
    std::lock_guard guard(impl_->lock);
    if (impl_->db == nullptr) {
        return;
    }
    if (impl_->open_batch || !impl_->redo.empty()) {
        const auto nothing_more = [] { return SQLITE_OK; };
        impl_->Written(impl_->RetryForRoom(impl_->WriteOnce(JournalCommit::kNow, nothing_more),
                                           JournalCommit::kNow, nothing_more),
                       "commit");
        impl_->SayRemoved();
    }
    const int code =
        sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    impl_->room.KeepLogRoom();
    if (code != SQLITE_OK) {
        base::LogRecord() << "Message journal flush failed. Error: "
                          << ErrorText(sqlite3_extended_errcode(impl_->db)) << ".";
    }
}

void MessageJournal::EndForExit(bool failed_deliveries) {
    // Writeback that could wait on a disk that no longer answers is not
    // started any more, by this call or any other.
    StopJournalWriteback();
    std::lock_guard guard(Opened().lock);
    for (MessageJournal* journal : Opened().journals) {
        journal->impl_->EndForExit(failed_deliveries);
    }
}

std::size_t ReadWaiting(const MessageJournal& journal, JournalDirection direction,
                        std::deque<JournalKey>& keys, std::size_t page,
                        const std::function<std::size_t()>& room,
                        const std::function<void(const JournalItem&)>& take) {
    std::size_t reads = 0;
    while (!keys.empty() && room() > 0) {
        const std::size_t limit = std::min({room(), keys.size(), std::max<std::size_t>(page, 1)});
        ++reads;
        const auto items = journal.Pending(direction, keys.front() - 1, limit);
        if (items.empty()) {
            // None left from the first on: the journal's bound took them.
            keys.clear();
            break;
        }
        for (const JournalItem& item : items) {
            // Keys passed by are not there: the bound took them meanwhile.
            while (!keys.empty() && keys.front() < item.key) {
                keys.pop_front();
            }
            if (keys.empty() || room() == 0) {
                break;
            }
            if (keys.front() == item.key) {
                keys.pop_front();
                take(item);
            }
        }
    }
    return reads;
}

}  // namespace taliq::logic
