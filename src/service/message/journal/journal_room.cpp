#include "service/message/journal/journal_room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/log/log.h"
#include "service/message/journal/message_journal.h"

namespace taliq::logic {
namespace {

// Bytes a WAL frame takes beyond its page.
constexpr std::uint64_t kFrameHeader = 24;
// The log's room: an eighth of the disk, within these. The most is about
// what the log held before it kept room of its own (its usual bound), and
// what it keeps on a large disk.
constexpr std::uint64_t kLeastLogRoom = 128 * 1024;
constexpr std::uint64_t kMostLogRoom = 5 * 1024 * 1024;
// The log's bound takes four fifths of its room: the rest is for the
// transaction that comes when it is nearly there.
constexpr std::uint64_t kUsualLogBytes = 4 * 1024 * 1024;
// The least bound: a log written back at every commit would sync twice each.
constexpr int kLeastLogFrames = 16;
// The frames a removal writes at most: the item's page and its index's, the
// held files' two, the list of free pages and the file's first page.
constexpr int kFramesPerRemoval = 6;

// The room `path` takes on its disk; 0 when it is not there.
std::uint64_t BlocksOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

std::uint64_t ToKib(std::uint64_t bytes) {
    return bytes / 1024;
}

}  // namespace

JournalRoom::JournalRoom(std::filesystem::path file, std::uint64_t reserve_bytes,
                         Clock::duration look_period, std::optional<std::uint64_t> log_room)
    : file_(std::move(file)),
      look_period_(look_period),
      log_room_set_(log_room),
      reserve_(
          [this] {
              std::filesystem::path reserve = file_;
              reserve.replace_extension(".reserve");
              return reserve;
          }(),
          reserve_bytes) {}

bool JournalRoom::IsFull(sqlite3* db, int code) {
    if ((code & 0xff) == SQLITE_FULL) {
        return true;
    }
    const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
    return (code & 0xff) == SQLITE_IOERR && (error == ENOSPC || error == EDQUOT);
}

// ---- The log's own room ----------------------------------------------------

std::uint64_t JournalRoom::SizeTheLog(int page_size) {
    page_size_ = page_size;
    const std::uint64_t frame = static_cast<std::uint64_t>(page_size) + kFrameHeader;
    const auto disk = JournalReserve::DiskBytes(file_.parent_path());
    log_room_ = disk ? std::clamp(*disk / 8, kLeastLogRoom, kMostLogRoom) : kMostLogRoom;
    // Without room of its own, the log's bound is what it would be with it.
    const std::uint64_t bound =
        std::min(kUsualLogBytes / static_cast<std::uint64_t>(page_size), log_room_ * 4 / 5 / frame);
    log_room_ = log_room_set_.value_or(log_room_);
    log_bound_frames_ = std::max(static_cast<int>(bound), kLeastLogFrames);
    return log_room_;
}

std::size_t JournalRoom::RemovalsPerWrite() const {
    const std::uint64_t frames =
        log_room_ / (static_cast<std::uint64_t>(page_size_) + kFrameHeader);
    const std::uint64_t beside_bound =
        frames > static_cast<std::uint64_t>(log_bound_frames_) ? frames - log_bound_frames_ : 0;
    return std::max<std::size_t>(1, beside_bound / kFramesPerRemoval);
}

void JournalRoom::OnCommitted(sqlite3* db, int frames) {
    if (frames >= log_bound_frames_) {
        // Written back; the next write uses the log again from its start.
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
}

void JournalRoom::KeepLogRoom() {
    if (log_room_ == 0) {
        // Nothing to keep: every write takes its room on the disk.
        log_room_kept_ = true;
        return;
    }
    const std::string log = file_.native() + "-wal";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // Ahead of the log's end: SQLite sees no frames there.
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(log_room_)) != 0) {
            error = errno;
        }
        ::close(fd);
    }
    const bool no_room = error == ENOSPC || error == EDQUOT;
    // A disk that cannot allocate ahead has no room to keep: the log takes
    // what it writes, as before.
    log_room_kept_ = !no_room;
    if (no_room && !said_no_log_room_) {
        said_no_log_room_ = true;
        base::LogRecord() << "Message journal finds no room on its disk to keep "
                          << ToKib(log_room_)
                          << " KiB for its log: removals wait for room there too.";
    } else if (!no_room && said_no_log_room_) {
        said_no_log_room_ = false;
        base::LogRecord() << "Message journal keeps room for its log again.";
    }
}

bool JournalRoom::GiveBackSlack(sqlite3* db) {
    if (db == nullptr || !sqlite3_get_autocommit(db)) {
        return false;
    }
    const std::string log = file_.native() + "-wal";
    if (log_room_kept_ && log_room_ != 0 && BlocksOf(log) <= log_room_) {
        // The log holds its own room and no more: what it holds is written
        // back, so the next write starts at its start.
        int frames = 0;
        return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                         nullptr) == SQLITE_OK &&
               frames > 0;
    }
    const std::uint64_t before = BlocksOf(file_.native()) + BlocksOf(log);
    const int code =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    KeepLogRoom();
    const std::uint64_t after = BlocksOf(file_.native()) + BlocksOf(log);
    if (code != SQLITE_OK || after >= before) {
        return false;
    }
    base::LogRecord() << "Message journal gives back the " << ToKib(before - after)
                      << " KiB its log held beyond its own room.";
    return true;
}

// ---- The reserve and the shortage ------------------------------------------

std::uint64_t JournalRoom::RoomInside(sqlite3* db) const {
    if (db == nullptr) {
        return 0;
    }
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t pages = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA freelist_count", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) > 0) {
        pages = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    // Free pages the log holds beyond the file's end save no room on the
    // disk: at most the file's own.
    return std::min(pages * static_cast<std::uint64_t>(page_size_), BlocksOf(file_.native()));
}

std::uint64_t JournalRoom::Content(sqlite3* db) const {
    const std::uint64_t file = BlocksOf(file_.native());
    const std::uint64_t inside = RoomInside(db);
    return file > inside ? file - inside : 0;
}

void JournalRoom::Opened(sqlite3* db) {
    const std::uint64_t asked = reserve_.bytes();
    if (asked != 0 && !reserve_.FitsItsDisk()) {
        // Never twice over on this disk: kept for it, the journal would be
        // short for as long as it runs.
        base::LogRecord() << "Message journal keeps no reserve: " << kMessageJournalReserveKey
                          << " " << ToKib(asked)
                          << " is more than half of its disk. It runs as with none.";
        reserve_.KeepNone();
    }
    if (const auto disk = JournalReserve::DiskBytes(file_.parent_path());
        disk && reserve_.bytes() != 0) {
        // Judged by the disk's size, not by its free room of the moment nor
        // by what the journal holds now: a disk another program fills is
        // full, and its room is waited for; the journal's own backlog drains.
        const std::uint64_t most = JournalReserve::MostKeptBeside(*disk, log_room_);
        if (most < reserve_.bytes()) {
            const char* what =
                most < kRoomToEndAShortage ? "keeps no reserve: " : "keeps a smaller reserve: ";
            base::LogRecord line;
            line << "Message journal " << what << kMessageJournalReserveKey << " " << ToKib(asked)
                 << " is more than its disk of " << ToKib(*disk)
                 << " KiB can keep twice over beside the " << ToKib(log_room_)
                 << " KiB its log keeps for itself and a quarter of the disk to grow into.";
            if (most < kRoomToEndAShortage) {
                line << " It runs as with none.";
                reserve_.KeepNone();
            } else {
                line << " It keeps " << ToKib(most) << " KiB.";
                reserve_.KeepOnly(most);
            }
        }
    }
    if (reserve_.Keep(RoomInside(db)) || reserve_.bytes() == 0) {
        return;
    }
    auto free = JournalReserve::FreeBytes(file_.parent_path());
    if (free && reserve_.refusal() == JournalReserve::Refusal::kFigures) {
        // A file an earlier run grew and drained: its free pages go back.
        GiveBackInside(db, *free, RoomInside(db));
        if (reserve_.Keep(RoomInside(db))) {
            return;
        }
        free = JournalReserve::FreeBytes(file_.parent_path());
    }
    const std::uint64_t inside = RoomInside(db);
    switch (reserve_.refusal()) {
        case JournalReserve::Refusal::kFigures:
            if (free && *free + inside >= 2 * kRoomToEndAShortage &&
                *free + inside + Content(db) >= 2 * reserve_.bytes()) {
                // What the journal itself holds keeps the reserve out, and
                // it drains: not short while records have room, the reserve
                // kept at a look once it has gone.
                base::LogRecord() << "Message journal keeps its reserve of "
                                  << ToKib(reserve_.bytes()) << " KiB once what it holds has gone: "
                                  << "its disk has " << ToKib(*free) << " KiB free beside the "
                                  << ToKib(Content(db)) << " KiB it holds.";
                break;
            }
            short_.store(true);
            base::LogRecord() << "Message journal keeps no reserve: its disk has less than twice "
                              << ToKib(reserve_.bytes())
                              << " KiB free. Nothing that can wait is taken until it has.";
            break;
        case JournalReserve::Refusal::kAllocation:
            short_.store(true);
            base::LogRecord() << "Message journal keeps no reserve: its disk has no room to "
                                 "allocate twice "
                              << ToKib(reserve_.bytes())
                              << " KiB. Nothing that can wait is taken until it has.";
            break;
        case JournalReserve::Refusal::kCannot:
        case JournalReserve::Refusal::kNone:
            // Says nothing of its room: a write refused for room will.
            KeepNoReserveHere();
            break;
    }
}

void JournalRoom::KeepNoReserveHere() {
    base::LogRecord() << "Message journal keeps no reserve: its disk cannot allocate one ("
                      << std::strerror(reserve_.error()) << "). It runs as with none.";
    reserve_.KeepNone();
}

bool JournalRoom::Refused(sqlite3* db, int code) {
    if (!IsFull(db, code)) {
        return false;
    }
    const std::uint64_t given = reserve_.bytes();
    if (!reserve_.GiveUp()) {
        // Nothing to give up (none kept, or given up already): short all the
        // same, so nothing that can wait is taken until there is room.
        if (!short_.exchange(true)) {
            base::LogRecord() << "Message journal finds its disk full: nothing that can wait is "
                                 "taken until there is room again.";
        }
        return false;
    }
    short_.store(true);
    base::LogRecord() << "Message journal finds its disk full: the " << ToKib(given)
                      << " KiB it kept in reserve are given up, so what is on its way in can "
                         "still be kept; nothing that can wait is taken until there is room "
                         "again.";
    return true;
}

void JournalRoom::GiveBackInside(sqlite3* db, std::uint64_t free, std::uint64_t inside) {
    const std::uint64_t reserve = reserve_.bytes();
    // Only where giving back is what keeps the reserve, and what the file
    // holds passes through the log's room: the vacuum writes it all there.
    if (db == nullptr || reserve == 0 || reserve_.kept() || free >= reserve ||
        free + inside < 2 * reserve || Content(db) > log_room_ / 2 || !sqlite3_get_autocommit(db)) {
        return;
    }
    const std::uint64_t before = BlocksOf(file_.native());
    // The log from its start, so the vacuum's frames fit its room.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return;
    }
    // Written back: the file is cut to what it holds.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    const std::uint64_t after = BlocksOf(file_.native());
    if (after < before) {
        base::LogRecord() << "Message journal gives back the " << ToKib(before - after)
                          << " KiB free inside its file.";
    }
}

void JournalRoom::EndShortage() {
    if (short_.exchange(false)) {
        room_found_ = true;
    }
}

void JournalRoom::Look(sqlite3* db, bool timer) {
    const bool reserve_owed = reserve_.bytes() != 0 && !reserve_.kept();
    if (!short_.load() && !reserve_owed && log_room_kept_) {
        return;
    }
    // The owners' timers look at every turn, so room is found within their
    // period whenever it comes back; writes look at most once a period
    // between looks, so a disk with a little room left does not end the
    // shortage after every small write.
    if (!timer && Clock::now() - last_look_ < look_period_) {
        return;
    }
    last_look_ = Clock::now();
    // What the log holds beyond its own room is room too, and its own room
    // is kept again where it was not.
    GiveBackSlack(db);
    if (!log_room_kept_) {
        KeepLogRoom();
    }
    std::uint64_t inside = RoomInside(db);
    std::optional<std::uint64_t> free = JournalReserve::FreeBytes(file_.parent_path());
    // Records have their room where the log has its own, or where the disk
    // has what a log of the least bound takes.
    const std::uint64_t least_log =
        2 * kLeastLogFrames * (static_cast<std::uint64_t>(page_size_) + kFrameHeader);
    const bool log_has_room =
        (log_room_ != 0 && log_room_kept_) || (free && *free >= std::max(log_room_, least_log));
    if (reserve_owed) {
        if (free) {
            GiveBackInside(db, *free, inside);
            inside = RoomInside(db);
            free = JournalReserve::FreeBytes(file_.parent_path());
        }
        if (!reserve_.Keep(inside) && reserve_.refusal() == JournalReserve::Refusal::kCannot) {
            KeepNoReserveHere();
        }
    }
    if (reserve_.bytes() != 0) {
        if (reserve_owed && reserve_.kept()) {
            base::LogRecord() << (short_.load()
                                      ? "Message journal has room again; its reserve is kept again."
                                      : "Message journal keeps its reserve again: its disk has "
                                        "room for it.");
            EndShortage();
        } else if (short_.load() && free && log_has_room &&
                   *free + inside >= 2 * reserve_.bytes()) {
            base::LogRecord() << "Message journal has room again, " << ToKib(inside)
                              << " KiB of it free inside its file; its reserve of "
                              << ToKib(reserve_.bytes())
                              << " KiB is kept again once its disk has room for it.";
            EndShortage();
        }
        return;
    }
    if (!short_.load()) {
        return;
    }
    if (free) {
        if (!log_has_room || *free + inside < 2 * kRoomToEndAShortage) {
            return;
        }
        base::LogRecord() << "Message journal has room again.";
    } else {
        // A disk without figures is asked by allocating.
        switch (reserve_.Probe(2 * kRoomToEndAShortage)) {
            case JournalReserve::Refusal::kAllocation:
            case JournalReserve::Refusal::kFigures:
                return;
            case JournalReserve::Refusal::kNone:
                base::LogRecord() << "Message journal has room again.";
                break;
            case JournalReserve::Refusal::kCannot:
                // Nothing tells its room but a write: the next one finds out.
                base::LogRecord() << "Message journal writes again: its disk gives no size and "
                                     "cannot allocate ("
                                  << std::strerror(reserve_.error())
                                  << "), so a write tells whether it has room.";
                break;
        }
    }
    EndShortage();
}

}  // namespace taliq::logic
