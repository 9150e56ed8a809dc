#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// One item read back.
struct JournalItem {
    JournalKey key = 0;
    JournalDirection direction = JournalDirection::kToTaliq;
    JournalEntry entry;
};

struct MessageJournalOptions {
    // Created 0600 in a folder created 0700.
    std::filesystem::path file;
    // Items in both directions together; past it the oldest are discarded.
    std::uint64_t max_items = 1'000'000;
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
// batch being kept. No call throws. A write that fails (disk full, I/O error) is
// logged once per episode and reported as false or key 0; the caller goes on
// in memory as if there were no journal.
class MessageJournal {
public:
    // Opens the file, or makes it. A file that cannot be used (not a database,
    // corrupt, a schema of a newer version, unreadable) is renamed aside with
    // the time in its name, logged, and a new one made. Null only when not even
    // a new file can be made; the service then runs without a journal.
    static std::shared_ptr<MessageJournal> Open(const MessageJournalOptions& options);
    ~MessageJournal();

    MessageJournal(const MessageJournal&) = delete;
    MessageJournal& operator=(const MessageJournal&) = delete;

    // Records items together, in their order: all of them or none. Returns
    // their keys (all 0 when the write failed). Past max_items, the oldest
    // items of either direction are removed in the same write and their keys
    // put into `discarded`: the owner drops them from memory with its discard
    // line.
    std::vector<JournalKey> Record(JournalDirection direction,
                                   const std::vector<JournalEntry>& entries,
                                   std::vector<JournalKey>* discarded = nullptr,
                                   JournalCommit commit = JournalCommit::kNow);

    // A fetched Taliq list and the new last received id, in one transaction:
    // after a crash either both are there or neither.
    std::vector<JournalKey> RecordFetched(const std::vector<JournalEntry>& entries,
                                          std::uint64_t last_received_id,
                                          std::vector<JournalKey>* discarded = nullptr);
    // The last received Taliq id recorded; none before the first fetch.
    std::optional<std::uint64_t> LastReceivedId() const;

    // How far an item got.
    bool UpdateProgress(JournalKey key, const std::string& progress);
    // The item is now something else (an attachment replaced by its notice
    // text) at the same place in the order. False also when there is no such
    // item (it was already handed on).
    bool Replace(JournalKey key, const JournalEntry& entry);

    // The item is handed on: delivered or sent.
    bool Delivered(JournalKey key, JournalCommit commit = JournalCommit::kNow);
    // The item leaves without being handed on: refused for good, replaced by
    // nothing, discarded with its line.
    bool Dropped(JournalKey key, JournalCommit commit = JournalCommit::kNow);

    // Commits the open batch. True also when none is open; false when the
    // commit failed (the batch is then lost to the file, logged, and its
    // items go on in memory only).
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

    // Commits the open batch and writes the WAL back into the database file;
    // for the exits.
    void Flush();
    // Flush for every journal open in the process: for an end that runs no
    // destructor (`_exit`). Not from inside a journal call.
    static void FlushAll();

private:
    struct Impl;
    explicit MessageJournal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace taliq::logic
