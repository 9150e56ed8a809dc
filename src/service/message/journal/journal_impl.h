#pragma once

// The message journal's inside, shared by its sources: message_journal.cpp
// (the writes and reads) and journal_open.cpp (opening, the schema, setting a
// file aside with what it still yields). Internal to the journal.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/thread/timed_mutex.h"
#include "service/message/journal/journal_mark.h"
#include "service/message/journal/journal_room.h"
#include "service/message/journal/journal_sql.h"
#include "service/message/journal/message_journal.h"

namespace taliq::logic {

// Writes that must reach the file and have not yet: those of the open batch
// until it commits, and those of a batch whose commit failed or of a write of
// their own that failed, until a later write takes them in.
struct JournalRedo {
    // Batched records, under the keys they were given.
    std::map<JournalKey, JournalItem> records;
    std::set<JournalKey> removals;
    std::map<JournalKey, JournalEntry> replaced;
    std::map<JournalKey, std::string> progress;
    std::map<JournalKey, JournalAttempts> attempts;

    bool empty() const {
        return records.empty() && removals.empty() && replaced.empty() && progress.empty() &&
               attempts.empty();
    }
    // Takes `later` in, as if its writes came after this one's.
    void Merge(JournalRedo&& later);
    // Takes out what is not a record: what changes rows the file holds.
    JournalRedo TakeUpkeep();
};

// Why a file could not be opened: one to set aside and replace, or a failure
// of the moment that must not cost the items in it.
enum class JournalOpenFailure { kUnusable, kFailed };

// The last received Taliq id's name in the state table.
inline constexpr const char* kLastReceivedIdName = "last_received_id";

struct MessageJournal::Impl {
    using Statement = journal_sql::Statement;
    using Clock = std::chrono::steady_clock;

    explicit Impl(MessageJournalOptions journal_options);
    ~Impl();

    // ---- Opening (journal_open.cpp) ----

    using OpenFailure = JournalOpenFailure;
    // One attempt at opening the file, waiting up to `wait` for another
    // holder to let go of it; on failure `db` is closed again and the reason
    // is in `reason`.
    std::optional<OpenFailure> OpenFile(std::string& reason, std::chrono::milliseconds wait);
    std::optional<OpenFailure> Prepare(std::string& reason);
    // Removes the shared-memory index an earlier connection in the normal
    // locking mode left beside the file, while this connection holds the
    // file's exclusive lock.
    void RemoveStaleIndex() const;
    // Opens the file; one that cannot be used is read for what it still
    // yields, set aside and replaced by a new one holding that. False when
    // it stays closed (logged).
    bool OpenOrReplace(std::chrono::milliseconds wait);
    void Close();

    // After each commit (SQLite's WAL hook): the room's checkpoint.
    static int WalHook(void* impl, sqlite3* db, const char* name, int frames);

    // ---- Writing (message_journal.cpp) ----

    static int Run(const Statement& statement) { return journal_sql::Use(statement).Run(); }
    // Ends a write: logs the first failure of an episode and the first
    // success after it. True when `code` is SQLITE_OK.
    bool Written(int code, const char* what);
    // Runs `body` as one write: inside the open batch under a savepoint (a
    // body that fails leaves the batch as it was), the batch begun first when
    // none is open, with the writes still to do again taken in first; then
    // commits the batch unless `when` is kWithBatch. A body that returns
    // SQLITE_NOTFOUND found nothing to change: false, no failure. `effect` is
    // what the write does, for writing it again: kept with the batch until it
    // commits, and to do again when the write fails (but a record, whose
    // failure its caller hears of). A disk found full gives up the reserve
    // and tries once more; the removals still to write then go on their own.
    // A write whose removals all went in so is written.
    bool Write(const char* what, JournalCommit when, JournalRedo effect,
               const std::function<int()>& body);
    // One attempt. The records still to do again are taken in only while the
    // journal has room (`with_records`: also when short, as the close and the
    // exits do): a shortage holds back no removal behind them.
    int WriteOnce(JournalCommit when, const std::function<int()>& body, bool with_records);
    int WriteOnce(JournalCommit when, const std::function<int()>& body) {
        return WriteOnce(when, body, !room.Short());
    }
    // Commits the open batch; on a failure rolls it back, keeps its writes to
    // do again and reads the counts again. SQLITE_OK also when nothing was
    // open.
    int CommitBatch();
    // Inside the open transaction: `taken`, writes still to do again.
    int WriteRedo(const JournalRedo& taken);
    // `code` is what an attempt of `body` (one WriteOnce) ended with: when it
    // was refused for room, `body` is tried again once the log's slack is
    // given back (`slack`), and again once the reserve is given up
    // (JournalRoom). The code of the last attempt.
    int RetryForRoom(int code, JournalCommit when, const std::function<int()>& body,
                     bool slack = true);
    // A write refused for room: the removals still to be written go on their
    // own, a few to a transaction that fits the log's own room, so none waits
    // behind a record the disk has no room for. No transaction open.
    void WriteRemovalsAlone();
    // After a write went through while short (at most once per period), and
    // from TryReopen (`timer`: every call): looks for room again
    // (JournalRoom::Look). Room found is told to the listeners once the lock
    // is let go (TellRoomFound).
    void LookForRoom(bool timer) { room.Look(db, timer); }
    // Outside the lock: tells the room listeners of room found since.
    void TellRoomFound();

    // The journal's lock for one call of its face: room a write found inside
    // is told to the room listeners once it is let go, as the opened and
    // discard listeners are, so a listener may call the journal.
    class Locked {
    public:
        explicit Locked(Impl& impl) : impl_(impl) { impl_.lock.lock(); }
        ~Locked() {
            impl_.lock.unlock();
            impl_.TellRoomFound();
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        Impl& impl_;
    };
    // The counts and the items holding files, read from the file: after a
    // write was undone. The counts leave out the items whose removal waits
    // to be written again.
    int Reload();
    // A write of `key` whose record itself still waits to be written (a
    // failed batch's, held back while the journal is short): folded into
    // that record (a removal forgets it) rather than run on a row the file
    // does not have yet. True when it was.
    bool FoldIntoWaitingRecord(JournalKey key, JournalRedo& effect);
    // Keeps writes that failed to be written again: until they are, their
    // removals keep their items out of every read.
    void KeepToRedo(JournalRedo&& failed);
    // Not inside a transaction: writes what failed before, at most once per
    // retry period, so the file catches up with no other write.
    void CatchUp();
    // After a commit: says once that what failed before is in the file.
    void NoteCaughtUp();
    bool RemovalWaits(JournalKey key) const {
        return redo.removals.count(key) != 0 || (open_batch && in_batch.removals.count(key) != 0);
    }
    // A discard line for `key`, said once no removal of it waits to be
    // written or committed.
    void SayOnceRemoved(JournalKey key, DiscardLine line);
    // Says the lines whose removal is in the file now (or never reached it
    // because its record never did): after every write and commit.
    void SayRemoved();

    int Insert(JournalDirection direction, const JournalEntry& entry, JournalKey key,
               const JournalAttempts& attempts = {});
    int InsertFiles(JournalKey key, const JournalEntry& entry);
    int ReplaceRow(JournalKey key, const JournalEntry& entry);
    int SetAttempts(JournalKey key, const JournalAttempts& attempts);
    // Removes the item and its files; `direction` is the removed item's, none
    // when there was no such item. The item is looked for in `likely`'s
    // direction first (where a miss costs a second look).
    int Remove(JournalKey key, std::optional<JournalDirection>& direction,
               JournalDirection likely = JournalDirection::kToTaliq);
    // Takes the oldest items while the counts are over the bound. Those of
    // a direction kept until logged stay in the file until its owner has
    // given its word on them (DropTaken), whichever thread hears of them:
    // their keys go into `left_to_owner`. The others are removed.
    int DiscardOverBound(std::vector<JournalItem>& removed,
                         std::vector<JournalKey>& left_to_owner);
    // Not the bound's to take again, and out of the count: a removal waiting
    // to be written, or an item the bound took that waits for its owner's
    // word (which reads still give).
    bool OutOfSight(JournalKey key) const {
        return redo.removals.count(key) != 0 || told_taken.count(key) != 0;
    }
    // An item the bound took for its owner is counted again (its row is
    // still there), before it is removed. False when it was not one.
    bool Untell(JournalKey key) {
        heard_taken.erase(key);
        auto taken = told_taken.find(key);
        if (taken == told_taken.end()) {
            return false;
        }
        ++CountOf(taken->second);
        told_taken.erase(taken);
        return true;
    }
    // The item goes behind every other one under a new key, one more failed
    // exit counted.
    int MoveBehindForFailedExit(JournalKey key);
    // Entries whose delivery is under way, under their new keys.
    void MarkUnderWay(const std::vector<JournalEntry>& entries, const std::vector<JournalKey>& keys,
                      bool under_way_now);
    std::vector<JournalKey> RecordLocked(JournalDirection direction,
                                         const std::vector<JournalEntry>& entries,
                                         const std::optional<std::uint64_t>& last_received_id,
                                         std::vector<JournalItem>* discarded, JournalCommit when,
                                         std::vector<JournalItem>& other_discards, bool* written = nullptr);
    // Hands the other direction's discards to its listener; outside the lock.
    void TellDiscarded(JournalDirection writer, const std::vector<JournalItem>& discards);
    // For the exits: commits what is held, no checkpoint, no disk wait.
    void EndForExit(bool failed_deliveries);

    std::uint64_t& CountOf(JournalDirection direction) {
        return direction == JournalDirection::kToTaliq ? count_to_taliq : count_to_kelto;
    }
    bool& AdoptedIn(JournalDirection direction) {
        return direction == JournalDirection::kToTaliq ? adopted_to_taliq : adopted_to_kelto;
    }

    const MessageJournalOptions options;
    sqlite3* db = nullptr;
    // Timed: an exit waits for a holder a moment only.
    mutable base::TimedMutex lock;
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

    // What the open batch wrote, and what is to be written again.
    JournalRedo in_batch;
    JournalRedo redo;
    // Items the bound took of a direction kept until logged: in the file
    // until the owner has given its word on them, so a crash before that
    // leaves them to be delivered, never gone unsaid.
    std::map<JournalKey, JournalDirection> told_taken;
    // Those among them their owner has heard of and keeps until an attempt
    // under way ends: out of every read from then on.
    std::set<JournalKey> heard_taken;
    // A read passes the item by: its removal waits to be written, or its
    // owner, told the bound took it, keeps it only for an attempt under way.
    bool Unread(JournalKey key) const {
        return redo.removals.count(key) != 0 || heard_taken.count(key) != 0;
    }
    // Discard lines waiting for their item's removal to be in the file.
    std::map<JournalKey, std::vector<DiscardLine>> unsaid;
    // Writes failed since the file last held everything (logged once caught up).
    bool behind = false;
    Clock::time_point last_catch_up{};

    // Each direction's owner has read back what the file held (see Adopt).
    bool adopted_to_taliq = true;
    bool adopted_to_kelto = true;
    // The file opened late and a direction's owner has not adopted it yet:
    // read without the lock by WaitForAdoption, which waits on `adoption`.
    std::atomic<bool> awaiting_adoption{false};
    mutable std::mutex adoption_lock;
    mutable std::condition_variable adoption;
    Clock::time_point last_open_try{};
    std::vector<std::function<void()>> opened_listeners;
    std::vector<std::function<void()>> room_listeners;
    MessageJournal::DiscardListener discard_to_taliq;
    MessageJournal::DiscardListener discard_to_kelto;
    // The directions whose taken items wait for their owner's lines.
    std::set<JournalDirection> kept_until_logged;

    // What the run that last closed the file left beside it, read when Open
    // could not open the file: what it may hold is known without it.
    JournalMark left;
    // At the close, once everything is written: the directions the file
    // holds nothing of are marked beside it (journal_mark.h).
    void LeaveMark();

    // The room on the journal's disk: the log's own, the reserve, the
    // shortage.
    JournalRoom room;

    std::atomic<JournalKey> delivery_under_way{0};
    // Items whose delivery is under way, passed over by the bound
    // (SetUnderWay). Its own lock: set per attempt, never behind a commit.
    std::mutex under_way_lock;
    std::set<JournalKey> under_way;
    // Set on the UIThread, so not under `lock`, which a commit may hold long.
    std::mutex taken_lock;
    std::set<JournalKey> taken_by_kelto;

    std::vector<std::unique_ptr<Statement>> statements;
    Statement* insert = nullptr;
    Statement* insert_file = nullptr;
    Statement* delete_item = nullptr;
    Statement* direction_of = nullptr;
    Statement* delete_files = nullptr;
    Statement* oldest = nullptr;
    Statement* update_progress = nullptr;
    Statement* update_attempts = nullptr;
    Statement* replace = nullptr;
    Statement* rekey = nullptr;
    Statement* rekey_files = nullptr;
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

}  // namespace taliq::logic
