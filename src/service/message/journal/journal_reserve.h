#pragma once

#include <cstdint>
#include <filesystem>

namespace taliq::logic {

// Room kept on the journal's disk for the day it fills: a file of its own,
// its blocks allocated, given up (removed) when a write finds no room so the
// journal can still write what is on its way in, and kept again only once the
// disk has room for it twice over. One owner; not thread-safe (the journal's
// lock guards it).
class JournalReserve {
public:
    // `bytes` 0: no reserve is ever kept.
    JournalReserve(std::filesystem::path file, std::uint64_t bytes);

    // Makes the file when it is missing and the disk has room for it twice
    // over; a file of another size or kind there is replaced. True when the
    // reserve is kept after the call. With no reserve to keep, a regular file
    // an earlier run kept is removed: it would only hold room on a disk the
    // journal finds full; anything else at the path is left alone.
    bool Keep();
    // Its disk could hold it twice over, were the disk empty. Unknown (the
    // disk cannot be asked, or gives its size as 0): true.
    bool FitsItsDisk() const;
    // From now on none is kept (Keep removes the file).
    void KeepNone() { bytes_ = 0; }
    // Removes the file; true when there was a reserve to give up.
    bool GiveUp();

    // The disk that holds `folder` has `bytes` free for this account.
    static bool HasRoom(const std::filesystem::path& folder, std::uint64_t bytes);

    bool kept() const { return kept_; }
    std::uint64_t bytes() const { return bytes_; }
    const std::filesystem::path& file() const { return file_; }

private:
    const std::filesystem::path file_;
    std::uint64_t bytes_;
    bool kept_ = false;
};

}  // namespace taliq::logic
