#pragma once

// What a run leaves beside the journal's file as it closes it: the directions
// the file holds nothing of, and the last received Taliq id it holds
// ("MessageJournal.drained" beside "MessageJournal.db"). A run that starts
// while another program holds the file reads it to know, without the file,
// whether the file may hold what an earlier run took and did not hand on.
//
// Only a run that has the file open writes the mark, as it closes it; every
// run that opens the file removes the mark before it writes anything there,
// so a run that is killed leaves none. A mark that is missing, torn or not
// ours says nothing: the file may hold anything.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace taliq::logic {

struct JournalMark {
    bool drained_to_taliq = false;
    bool drained_to_kelto = false;
    std::optional<std::uint64_t> last_received_id;

    bool says_anything() const { return drained_to_taliq || drained_to_kelto; }
    bool operator==(const JournalMark&) const = default;
};

// "MessageJournal.drained" for "MessageJournal.db".
std::filesystem::path MarkFileOf(const std::filesystem::path& journal_file);

// The mark at `path`; an empty one when there is none, it is not a plain
// file, or it is not whole.
JournalMark ReadJournalMark(const std::filesystem::path& path);
// Written whole (a temporary file beside it, synced, renamed over it, the
// folder synced). False when it could not be (none is left then).
bool WriteJournalMark(const std::filesystem::path& path, const JournalMark& mark);
// Removes a mark (only a plain file is one: anything else at the path is no
// mark, and is left alone), the removal synced with its folder. True when no
// mark is there after the call, on the disk too.
bool RemoveJournalMark(const std::filesystem::path& path, int* error = nullptr);

}  // namespace taliq::logic
