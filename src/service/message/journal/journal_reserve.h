#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace taliq::logic {

// Room kept on the journal's disk for the day it fills: a file of its own,
// its blocks allocated, given up (removed) when a write finds no room so the
// journal can still write what is on its way in, and kept again, whole, only
// once the disk has room for it twice over (journal_room.h). One owner; not
// thread-safe (the journal's lock guards it).
//
// A disk that gives no figures (statvfs fails, or gives its size as 0: an
// unbounded tmpfs, some FUSE mounts) is judged by what it allocates: twice
// the reserve allocated and cut back to once is room for it twice over.
class JournalReserve {
public:
    // Why Keep kept none, or what a Probe found.
    enum class Refusal {
        kNone,        // kept (or room found), or none to keep
        kFigures,     // the disk's figures show less than twice the reserve free
        kAllocation,  // the disk refused the allocation for room
        kCannot,      // the disk cannot allocate here at all (error())
    };

    // `bytes` 0: no reserve is ever kept.
    JournalReserve(std::filesystem::path file, std::uint64_t bytes);

    // Makes the file when it is missing and the disk has room for it twice
    // over: the reserve itself on the disk, and as much again on the disk or
    // free inside the journal's file (`room_inside`, its free pages: the
    // journal's writes fill them before the file grows); a file of another
    // size or kind there is replaced. True when the reserve is kept after the
    // call; refusal() says why not. With no reserve to keep, a regular file
    // an earlier run kept is removed: it would only hold room on a disk the
    // journal finds full; anything else at the path is left alone. A disk
    // without figures is asked by allocating, the room inside not counted.
    bool Keep(std::uint64_t room_inside = 0);
    // Its disk could hold it twice over, were the disk empty. Unknown (the
    // disk cannot be asked, or gives its size as 0): true.
    bool FitsItsDisk() const;
    // From now on none is kept (Keep removes the file).
    void KeepNone() { bytes_ = 0; }
    // From now on `bytes` are kept, fewer than before: what its disk can keep.
    void KeepOnly(std::uint64_t bytes) { bytes_ = bytes; }
    // Removes the file; true when there was a reserve to give up.
    bool GiveUp();
    // For a disk without figures and no reserve kept: allocates `bytes` in a
    // file at the reserve's path, then removes it. kNone: the disk had room.
    Refusal Probe(std::uint64_t bytes);

    // The bytes free for this account on the disk that holds `folder`; none
    // when the disk gives no figures.
    static std::optional<std::uint64_t> FreeBytes(const std::filesystem::path& folder);
    // The bytes this account may fill on the disk that holds `folder` (its
    // size less what only the superuser may take); none when the disk gives
    // no figures.
    static std::optional<std::uint64_t> DiskBytes(const std::filesystem::path& folder);
    // The largest reserve a disk of `disk` bytes can keep twice over beside
    // `content` bytes of the journal's and a quarter of the disk more, in
    // whole blocks of 4 KiB; 0 when none fits.
    static std::uint64_t MostKeptBeside(std::uint64_t disk, std::uint64_t content);

    bool kept() const { return kept_; }
    std::uint64_t bytes() const { return bytes_; }
    const std::filesystem::path& file() const { return file_; }
    // Of the last Keep or Probe.
    Refusal refusal() const { return refusal_; }
    // The allocation's error of a kCannot refusal.
    int error() const { return error_; }

private:
    // Removes a regular file at the path (what an earlier run or a killed
    // probe left); anything else there is not ours.
    void RemoveLeftover() const;
    // Allocates `bytes` (blocks of its own, not a hole: only allocated room
    // can be given back) in a new file at the path and cuts it to `keep`
    // bytes; with `keep` 0 the file is removed. Sets refusal_ and error_.
    bool Allocate(std::uint64_t bytes, std::uint64_t keep);

    const std::filesystem::path file_;
    std::uint64_t bytes_;
    bool kept_ = false;
    Refusal refusal_ = Refusal::kNone;
    int error_ = 0;
};

}  // namespace taliq::logic
