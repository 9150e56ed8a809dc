#pragma once

// The message journal as the running service opens it: at
// <root>/journal/MessageJournal.db, bounded by a static configuration value.

#include <filesystem>
#include <memory>

#include "service/message/journal/message_journal.h"

namespace taliq::service {

// Items the journal holds in both directions before the oldest is discarded.
inline constexpr const char* kMessageJournalMaxItemsKey = "MessageJournalMaxItems";
// 0: no journal, the bridge runs from memory (to measure what the journal
// costs); any other value or none: the journal is kept.
inline constexpr const char* kMessageJournalKey = "MessageJournal";
// The room (KiB) the journal keeps in reserve on its disk; 0: none.
using logic::kMessageJournalReserveKey;

// Opens the journal under `root` (null when switched off or when its folder is
// not the service's own: the bridge then runs from memory; a journal that
// cannot be opened now is returned not open and tried again), then, when it
// is open, removes what no journal item holds from the transfer folders
// temp/UploadFiles and temp/DownloadFiles. Call once, after the static
// configuration is loaded and before the managers start.
std::shared_ptr<logic::MessageJournal> OpenMessageJournal(const std::filesystem::path& root);

}  // namespace taliq::service
