#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taliq::logic {

// Which way an item crosses.
enum class JournalDirection : std::int32_t {
    kToTaliq = 1,  // written in KELTO, sent to Taliq
    kToKelto = 2,  // fetched from Taliq, delivered into KELTO
};

// Journal keys grow with every record: a smaller key was recorded earlier,
// over both directions. 0 is never a key: it marks an item that is not in the
// journal (its write failed, and it goes on in memory only).
using JournalKey = std::int64_t;

// What a manager hands in for one item. The journal does not read `payload`
// or `progress`: each manager encodes its own item (journal_codec.h).
struct JournalEntry {
    std::string conversation;
    std::string payload;
    // How far the item got (pieces of a long text delivered, …); empty at first.
    std::string progress;
    // Temporary files the item needs again after a restart (an attachment's
    // store copy, a partial download): kept by the start-up's cleaning.
    std::vector<std::filesystem::path> held_files;
    // Its delivery is under way already (memory held it alone): the bound
    // passes over it from the write that gives it its key (SetUnderWay).
    // Not stored.
    bool under_way = false;
};

// How often an item was tried, kept with it: a restart neither resets nor
// repeats its retries.
struct JournalAttempts {
    // Tries right after a refusal.
    std::uint32_t retries = 0;
    // Rounds of negative retrying, and the time they have taken so far
    // (counted while the service runs).
    std::uint32_t negative_rounds = 0;
    std::int64_t negative_ms = 0;
    // Failures that found the other side out of reach while it answered
    // everything else: this item's own doing after all.
    std::uint32_t lone_unreachable = 0;
    // Times the process ended itself for failed deliveries while this item's
    // delivery was the one failing (see SetDeliveryUnderWay).
    std::uint32_t failed_exits = 0;

    bool operator==(const JournalAttempts&) const = default;
};

// When a write is committed.
enum class JournalCommit {
    // Before the call returns, together with whatever the open batch holds.
    kNow,
    // Into the open batch (begun by the first such write): written at once,
    // so every read sees it, and committed by the next Commit, by the next
    // write committed now, by Flush or by the journal's close. A kill before
    // that loses the batch whole: the file never holds half of one.
    kWithBatch,
};

// An item's discard line, with whatever its owner counts with it: said once
// the item's removal is in the file, never before, so a run that ends first
// leaves the item and no line, and the run that reads it back gives it its
// one outcome. Runs on the thread whose write or commit got the removal into
// the file, inside the journal's lock: it only logs and counts, and never
// calls the journal.
using DiscardLine = std::function<void()>;

// One item read back.
struct JournalItem {
    JournalKey key = 0;
    JournalDirection direction = JournalDirection::kToTaliq;
    JournalEntry entry;
    JournalAttempts attempts;
};

// The static configuration key of the reserve's size (KiB), named in the
// journal's line when the reserve cannot be kept.
inline constexpr const char* kMessageJournalReserveKey = "MessageJournalReserveKiB";

struct MessageJournalOptions {
    // Created 0600 in a folder created 0700.
    std::filesystem::path file;
    // Items in both directions together; past it the oldest are discarded.
    std::uint64_t max_items = 1'000'000;
    // Room kept on the journal's disk for the day it fills, as a file of its
    // own beside the journal ("MessageJournal.reserve" for
    // "MessageJournal.db"): given up when a write finds the disk full, so
    // what is on its way in and what a stop keeps can still be written; kept
    // again once the disk has room for it twice over (the pages free inside
    // the journal's file counted). 0: none (a write the full disk refuses
    // makes the journal short all the same), and a reserve file an earlier
    // run kept is removed as the file opens; more than half the disk: none
    // either, said once as the file opens; more than the disk can keep twice
    // over beside what the journal holds and a quarter of the disk: what it
    // can keep (none below 64 KiB), said once as the file opens.
    std::uint64_t reserve_bytes = 1024 * 1024;
    // Room the journal's log keeps on the disk for itself, so removals go in
    // on a disk full to its last page (journal_room.h). Unset: an eighth of
    // the disk, from 128 KiB to 5 MiB. 0: none, every write needs room on
    // the disk (as on a disk that cannot allocate ahead); tests of writes
    // the disk refuses.
    std::optional<std::uint64_t> log_room;
    // Open waits this long for the file to be let go by another connection
    // (a run of this program still closing it); TryReopen does not wait.
    std::chrono::milliseconds open_wait{5000};
    // A file that could not be opened for a passing reason, and a reserve
    // given up, are tried again at most this often.
    std::chrono::steady_clock::duration retry_period = std::chrono::seconds(5);
    // Only reads the file as it is (tests, diagnostics), once the service that
    // writes it has closed it or is gone: never makes, sets aside, upgrades or
    // writes it; Open is null for a missing file, one of another schema
    // version, or one a writer holds open.
    bool read_only = false;
};

// The messages the bridge has taken and not yet handed on, kept in a SQLite
// database of the service's own (WAL, synchronous=NORMAL: it survives the
// process being killed at any instruction; a power loss may take the last
// transactions). The managers keep their queues; the journal only makes them
// survive a stop, a crash or an exit. A writer holds the file locked from Open
// to its destruction: a second opener, in this process or another, is refused
// (after waiting a few seconds for the holder to close it), never shown a view
// of its own.
//
// Every call may come from any thread: one lock guards the handle and its
// statements. Writes of several calls may share one transaction (a batch,
// JournalCommit::kWithBatch): an owner that batches calls Commit when its
// thread has run what was queued for it, before anything that depends on the
// batch being kept. No call throws.
//
// A write that fails is logged once per episode and reported as false or key
// 0; its owner goes on with the item in memory only. A batch whose commit
// failed is not forgotten: its records (under the keys they were given) and
// its removals, and any removal, progress or attempt count whose own write
// failed, are written again with the next write that goes through, and at the
// close. When the disk is full the journal first gives up its reserve and
// writes again; with a reserve or without, IsShort then tells the owners to
// take nothing they could refuse until there is room.
//
// A writer's close leaves a mark beside the file naming the directions it
// then holds nothing of, and every writer's open takes it away before it
// writes (journal_mark.h): a run that cannot open the file knows from it
// whether the file may hold what the run before did not hand on.
class MessageJournal {
public:
    // Opens the file, or makes it. A file that is no database, a corrupt one
    // or one of a newer schema is read for what it still yields, renamed
    // aside with the time in its name, logged, and a new one made holding
    // what was read. Any other failure (descriptors, permissions, I/O) keeps
    // the file where it is: the journal is returned not open (IsOpen false),
    // and TryReopen tries again. Null only for an empty name, a folder that is
    // not a private one of this account, or a read-only open that fails.
    static std::shared_ptr<MessageJournal> Open(const MessageJournalOptions& options);
    ~MessageJournal();

    MessageJournal(const MessageJournal&) = delete;
    MessageJournal& operator=(const MessageJournal&) = delete;

    // The file is open. While it is not, every write fails (key 0, false)
    // and every read gives nothing.
    bool IsOpen() const;
    // Not open: tries to open the file again, at most once per
    // retry_period; open and short of room: looks for room again (IsShort);
    // open and holding writes that failed while no batch is open: writes
    // them, at most once per retry_period, so an idle bridge's file catches
    // up by itself (logged once when it has). When it opens, each direction's writes fail until its
    // owner has read back what the file held and called Adopt; the opened
    // listeners are called (on this thread, outside the journal's lock) to
    // tell them. True when the file is open after the call. `at_once` (a
    // stop): a file not open is tried now, however soon after the last try.
    bool TryReopen(bool at_once = false);
    // Called after the file opened in TryReopen.
    void AddOpenedListener(std::function<void()> listener);
    // Called when IsShort ends, on the thread whose write or TryReopen found
    // the room, once that call has let the journal's lock go.
    void AddRoomListener(std::function<void()> listener);
    // The owner of `direction` has read back what the file held (after a late
    // open) and hands in what it took meanwhile in memory only, in the order
    // it was taken, with the last received id memory got to (the fetched
    // direction): recorded in one write behind what the file held and ahead
    // of anything recorded later, and the direction's writes go into the file
    // from now on. The keys, all 0 when the write failed (those items stay in
    // memory only); what the bound took of this direction goes into
    // `discarded`. A file opened by Open is adopted in both directions
    // already.
    std::vector<JournalKey> Adopt(JournalDirection direction,
                                  const std::vector<JournalEntry>& taken = {},
                                  std::optional<std::uint64_t> last_received_id = std::nullopt,
                                  std::vector<JournalItem>* discarded = nullptr);
    // For a thread that records for `direction` but is not its owner's: while
    // the file is open and the owner has not yet adopted it, waits for that
    // (at most `wait`), so a record is not refused in the moment between the
    // open and the adoption and taken ahead of what memory held. True when
    // the direction's writes go into the file (or no file is open).
    bool WaitForAdoption(JournalDirection direction, std::chrono::milliseconds wait) const;
    // The file is open and `direction`'s owner has not adopted it yet.
    bool AwaitingAdoption(JournalDirection direction) const;
    // Whether the file may hold items of `direction` that this process has
    // not read: while it is not open, or open and not yet adopted for the
    // direction, unless the run that last closed it left it holding none of
    // them (its mark, journal_mark.h). An owner holds back what such items
    // could concern until it has read them.
    bool MayHoldUnread(JournalDirection direction) const;
    // The last received Taliq id the file held when that run closed it;
    // none when Open opened the file or found no mark.
    std::optional<std::uint64_t> LastReceivedIdLeft() const;
    // A write was refused for lack of room (the reserve given up, if one was
    // kept): from then until there is room again (the reserve kept again;
    // without one, the disk with room), found by every TryReopen and by a
    // write at most once per retry_period, the owners take nothing they could leave where
    // it is (no fetched list), so the room left is for what they cannot.
    bool IsShort() const;

    // Records items together, in their order: all of them or none. Returns
    // their keys (all 0 when the write failed). Past max_items, the oldest
    // items of either direction are removed in the same write: this
    // direction's go into `discarded`, with what they held, for the owner to
    // drop them with its discard line; the other direction's owner learns of
    // its own through its discard listener.
    std::vector<JournalKey> Record(JournalDirection direction,
                                   const std::vector<JournalEntry>& entries,
                                   std::vector<JournalItem>* discarded = nullptr,
                                   JournalCommit commit = JournalCommit::kNow);

    // A fetched Taliq list and the new last received id, in one transaction:
    // after a crash either both are there or neither. The keys, or none when
    // the write failed.
    std::optional<std::vector<JournalKey>> RecordFetched(const std::vector<JournalEntry>& entries,
                                                         std::uint64_t last_received_id,
                                                         std::vector<JournalItem>* discarded = nullptr);
    // The last received Taliq id recorded; none before the first fetch.
    std::optional<std::uint64_t> LastReceivedId() const;

    // Items of `direction` the bound discarded in another direction's write,
    // with what they held. Called on the writer's thread, outside the lock.
    // With `kept_until_logged` (an owner whose lines are written on another
    // thread than its records), every item of the direction the bound takes
    // (in any write, its `discarded` too) stays in the file, out of the
    // count, until the owner has decided its fate with DropTaken: a crash
    // before that leaves it to be delivered, never gone with no line. Until
    // the owner has heard of it, reads still give it, so an owner that reads
    // on before the notice comes keeps its conversation's order.
    using DiscardListener = std::function<void(const std::vector<JournalItem>&)>;
    void SetDiscardListener(JournalDirection direction, DiscardListener listener,
                            bool kept_until_logged = false);
    // The owner's word on items its listener heard of: each of `taken` leaves
    // the file, and its line (none for one passed by, handed on already) is
    // said once that removal is in the file; a key the bound did not take
    // keeps its row, and its line waits for whatever removal of it is still
    // to be written. Each of `kept` (an attempt of it under way) keeps its
    // row, out of every read, until Dropped or Delivered.
    void DropTaken(const std::vector<std::pair<JournalKey, DiscardLine>>& taken,
                   const std::vector<JournalKey>& kept = {});

    // How far an item got.
    bool UpdateProgress(JournalKey key, const std::string& progress);
    // Its attempt counts.
    bool UpdateAttempts(JournalKey key, const JournalAttempts& attempts);
    // The item is now something else (an attachment replaced by its notice
    // text, an attachment's message once its upload is done) at the same
    // place in the order. False also when there is no such item (it was
    // already handed on).
    bool Replace(JournalKey key, const JournalEntry& entry);

    // The item is handed on: delivered or sent. Until the removal is in the
    // file, Pending and Count leave the item out, so no read while the
    // process runs brings it back. `taken_by_bound`, when given, says whether
    // the journal's bound had taken the item already: its owner then hears
    // of it (or has heard) through its discard listener, and that notice is
    // about an item already handed on or dropped, so it gets no line.
    bool Delivered(JournalKey key, JournalCommit commit = JournalCommit::kNow,
                   bool* taken_by_bound = nullptr);
    // The item leaves without being handed on: refused for good, replaced by
    // nothing, discarded. Its `line` is said once the removal is in the file
    // (at once for key 0, which has no row): with the commit of its batch, or
    // when a removal that failed is written again; never, when the run ends
    // first. Called again for a key already dropped, it only waits for that
    // removal. As Delivered otherwise.
    bool Dropped(JournalKey key, JournalCommit commit = JournalCommit::kNow,
                 bool* taken_by_bound = nullptr, DiscardLine line = {});
    // A removal of `key` waits to be written or committed (a full disk, an
    // open batch): until it is in the file, a run that ends leaves the item
    // to the next.
    bool RemovalPending(JournalKey key) const;
    // The item's delivery is under way (an attempt in flight, a download, the
    // pieces of a long text): the journal's bound passes over it and takes
    // the next oldest instead, so a crash or an exit during the delivery
    // leaves it in the file, for the next run to deliver it or discard it
    // with its line. Delivered and Dropped end it; an attempt that ends
    // otherwise (put back to wait) calls this with false. Memory only, any
    // thread, never waits for a write.
    void SetUnderWay(JournalKey key, bool under_way);

    // Commits the open batch. True also when none is open; false when the
    // commit failed (logged; its writes are kept to be written again).
    bool Commit();
    // True when no batch is open: what the reads see is what a crash would
    // leave in the file.
    bool Committed() const;

    // Items of one direction in the order they were recorded, at most `limit`,
    // from the first key after `after`. For the start-up's recovery and for
    // refilling a queue whose memory bound kept items in the journal only.
    std::vector<JournalItem> Pending(JournalDirection direction, JournalKey after = 0,
                                     std::size_t limit = SIZE_MAX) const;
    std::uint64_t Count(JournalDirection direction) const;
    // Every file any item holds, both directions.
    std::vector<std::filesystem::path> HeldFiles() const;

    // The item whose delivery call into KELTO is under way on the UIThread;
    // 0 when none is. Memory only: read by EndForExit.
    void SetDeliveryUnderWay(JournalKey key);
    // An item KELTO has taken whose owner has not yet removed it (Delivered):
    // EndForExit removes it. Memory only.
    void SetTakenByKelto(JournalKey key);

    // Commits the open batch and writes the WAL back into the database file.
    void Flush();
    // For an end that runs no destructor (`_exit`), for every journal open in
    // the process: commits what the open batch and the writes to do again
    // hold, and nothing more: no checkpoint, no wait for the disk, and a
    // holder of a journal's lock is waited for a moment only. With
    // `failed_deliveries` (the process ends because deliveries into KELTO
    // keep failing), the item whose delivery is under way moves behind every
    // other item and counts one more failed exit. Not from inside a journal
    // call.
    static void EndForExit(bool failed_deliveries);

private:
    struct Impl;
    explicit MessageJournal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Reads the items a memory bound left in the journal only, by their keys
// (ascending), a page at a time: each still there goes to `take` while
// `room()` (how many more memory takes) is not 0; keys the journal's bound
// took meanwhile are passed by. `keys` keeps those not read. Returns how many
// reads it made.
std::size_t ReadWaiting(const MessageJournal& journal, JournalDirection direction,
                        std::deque<JournalKey>& keys, std::size_t page,
                        const std::function<std::size_t()>& room,
                        const std::function<void(const JournalItem&)>& take);

}  // namespace taliq::logic
