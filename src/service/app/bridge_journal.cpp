/*
 * Turns static configuration values into journal options, opens the journal with them, then clears
 * the transfer folders of files no journal item holds. The opening comes first because the list of
 * held files is read from the journal. The caller can get a null journal or one that is not open,
 * and must cope with both.
 */
#include "service/app/bridge_journal.h"

#include "common/base/config/static_config.h"
#include "common/base/log/log.h"
#include "service/message/journal/journal_startup.h"

namespace taliq::service {

std::shared_ptr<logic::MessageJournal> OpenMessageJournal(const std::filesystem::path& root) {
    logic::MessageJournalOptions options;
    options.file = root / "journal" / "MessageJournal.db";
    const std::int32_t max_items = base::GetStaticConfigInt(kMessageJournalMaxItemsKey, 0);
    if (max_items > 0) {
        options.max_items = static_cast<std::uint64_t>(max_items);
    }
    // -1 stands for "not set", since 0 is a valid value here.
    const std::int32_t reserve_kib = base::GetStaticConfigCount(kMessageJournalReserveKey, -1);
    if (reserve_kib >= 0) {
        // Widened before multiplying: 4194304 KiB is 4294967296 bytes, too much for 32 bits.
        options.reserve_bytes = static_cast<std::uint64_t>(reserve_kib) * 1024;
    }
    std::shared_ptr<logic::MessageJournal> journal;
    if (base::GetStaticConfigCount(kMessageJournalKey, 1) == 0) {
        base::LogRecord() << "Message journal switched off by the static configuration: "
                             "messages in flight are kept in memory only.";
    } else {
        journal = logic::MessageJournal::Open(options);
    }
    if (journal && journal->IsOpen()) {
        base::LogRecord() << "Message journal opened: "
                          << journal->Count(logic::JournalDirection::kToTaliq) << " to Taliq, "
                          << journal->Count(logic::JournalDirection::kToKelto) << " to KELTO.";
    }
    if (journal && !journal->IsOpen()) {
        // What its items hold cannot be told: nothing is removed.
        return journal;
    }
    // Without a journal the list is empty, so no file in either folder counts as held.
    const auto held = journal ? journal->HeldFiles() : std::vector<std::filesystem::path>();
    logic::RemoveUnheldFiles({root / "temp" / "UploadFiles", root / "temp" / "DownloadFiles"}, held);
    return journal;
}

}  // namespace taliq::service
