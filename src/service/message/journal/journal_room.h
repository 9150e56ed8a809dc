#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "service/message/journal/journal_reserve.h"

namespace taliq::logic {

// The message journal's room on its disk, in one rule. Internal to the
// journal: its lock guards every call but Short().
//
// - The log keeps room of its own (LogRoom(), allocated ahead as the file
//   opens and after the log is cut back). What the journal writes passes
//   through the log and is written back into the file at the log's bound
//   (LogBoundFrames()), and the log is used again from its start; records
//   never keep that room. A removal (or any write that grows nothing) needs
//   no other room: its frames go into the log's room, and the checkpoint
//   writes them into pages the file has. So removals go in on a disk the
//   journal's own records filled to its last page, and the file drains.
// - Records stop where the disk does: a commit that grows the file has its
//   growth allocated before it commits (journal_vfs.h), and fails whole
//   without it. Pages free inside the file are used first, so that is room
//   for records too.
// - The first write refused for room makes the journal short: its owners
//   take nothing they can leave where it is (no fetched list) until there is
//   room again. The reserve, if kept, is given up then, for what is on its
//   way in and what a stop keeps.
// - The shortage ends at a look for room (every turn of the owners' timers,
//   and at most once a retry period after a write that went in), once records
//   have room twice over the reserve (or twice kRoomToEndAShortage without
//   one), on the disk and free inside the file together. The reserve is kept
//   again, whole, once the disk itself has room for it beside that; where the
//   room is inside the file, the file gives its free pages back to the disk
//   once what it holds fits its log's room (a vacuum), and the reserve is
//   kept then.
// - A disk that gives no figures is judged by what it allocates, as the
//   reserve is (journal_reserve.h).
class JournalRoom {
public:
    using Clock = std::chrono::steady_clock;

    // Free room, on the disk and inside the file together, that ends a
    // shortage without a reserve is twice this: a list fetched then finds
    // room, not the disk full again. Also the least reserve kept where the
    // disk cannot keep the one asked for: a smaller one would give less than
    // this when given up.
    static constexpr std::uint64_t kRoomToEndAShortage = 64 * 1024;

    // `reserve_bytes` 0: none is kept (a reserve file an earlier run left is
    // removed as the file opens).
    JournalRoom(std::filesystem::path file, std::uint64_t reserve_bytes,
                Clock::duration look_period, std::optional<std::uint64_t> log_room = std::nullopt);

    // ---- The log's own room ----

    // As the file opens, its page size known: the log's room and its bound
    // are sized from the disk (KeepLogRoom keeps it, once the open has taken
    // away what the last run left beside the file). The value of the
    // connection's journal_size_limit: the log is cut back to its room.
    std::uint64_t SizeTheLog(int page_size);
    // The log is written back into the file once it holds this many frames.
    int LogBoundFrames() const { return log_bound_frames_; }
    std::uint64_t LogRoom() const { return log_room_; }
    // Removals in one transaction of their own that fit the log's room
    // beside what its bound lets it hold.
    std::size_t RemovalsPerWrite() const;
    // After each commit (SQLite's WAL hook): the log written back at its
    // bound, to be used again from its start.
    void OnCommitted(sqlite3* db, int frames);
    // Allocates the log's room in its file (ahead of its end, its size
    // unchanged): as the file opens, and after the log is cut to nothing.
    // Logged once when the disk has no room for it.
    void KeepLogRoom();
    // With no transaction open: writes the log's content into the file, and
    // cuts the log back to its own room, so what it held beyond that is free
    // again (logged). True when a write refused for room is worth trying
    // again: the two files take less room, or the log, within its room,
    // held frames and is used from its start again.
    bool GiveBackSlack(sqlite3* db);

    // ---- The reserve and the shortage ----

    // The file just opened (at Open, or late): the reserve is kept, or, the
    // disk lacking room for it, the journal is short (logged). A reserve more
    // than half the disk is never kept (logged), nor one the disk cannot
    // allocate for another reason (logged; not short); with none, a reserve
    // file an earlier run left is removed. One the disk cannot keep twice
    // over beside the log's room and a quarter of the disk is cut to what
    // it can keep, or none below kRoomToEndAShortage (logged once).
    void Opened(sqlite3* db);
    // A write ended with `code`: refused for room, the journal is short from
    // now on and gives up its reserve (logged). True when there was one to
    // give up, so the write is worth trying again.
    bool Refused(sqlite3* db, int code);
    // Looks for room again, while short or while the reserve is not kept:
    // every call when `timer`, otherwise at most once per look period. Room
    // found is told by RoomFound.
    void Look(sqlite3* db, bool timer);
    // Short of room (see above). Any thread, without the journal's lock.
    bool Short() const { return short_.load(); }
    // The shortage ended since the last call.
    bool RoomFound() { return room_found_.exchange(false); }

    // A write refused for lack of room on the disk.
    static bool IsFull(sqlite3* db, int code);

private:
    // Bytes of the pages free inside the file: room only the journal's
    // writes take, and take before the file grows.
    std::uint64_t RoomInside(sqlite3* db) const;
    // What the file holds: its bytes on the disk less RoomInside.
    std::uint64_t Content(sqlite3* db) const;
    // The reserve is not kept and the disk has less free than it, but the
    // file holds the rest free inside: once what the file holds fits its
    // log's room, those pages go back to the disk (a vacuum, logged).
    void GiveBackInside(sqlite3* db, std::uint64_t free, std::uint64_t inside);
    // The reserve cannot be allocated on this disk at all (not for want of
    // room): none is kept from now on (logged).
    void KeepNoReserveHere();
    // The shortage is over (the line said by the caller).
    void EndShortage();

    const std::filesystem::path file_;
    const Clock::duration look_period_;
    // The log's room as set; none: sized from the disk.
    const std::optional<std::uint64_t> log_room_set_;
    JournalReserve reserve_;
    int page_size_ = 4096;
    std::uint64_t log_room_ = 0;
    int log_bound_frames_ = 0;
    bool log_room_kept_ = false;
    bool said_no_log_room_ = false;
    // A write was refused for room (and the reserve given up, if one was
    // kept): until room is found again. Read without the lock.
    std::atomic<bool> short_{false};
    std::atomic<bool> room_found_{false};
    Clock::time_point last_look_{};
};

}  // namespace taliq::logic
