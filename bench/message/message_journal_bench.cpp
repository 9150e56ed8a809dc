// The message journal's cost per message as the managers pay it: one Record
// of an encoded text message, then its Delivered, each its own transaction;
// beside the same insert and delete through bare SQLite prepared statements on
// a file with the same settings (WAL, synchronous=NORMAL), in the same run;
// then the same with the records of N messages in one transaction and their
// deliveries in another, as the managers commit under load.
// Then the start-up's read of a backlog: Open (with its check) and Pending.
//
//   message_journal_bench [--messages N] [--backlog N] [--batch N] [--folder PATH]
//
// Prints microseconds per message for both and their ratio, and the backlog's
// open and read times. The folder should be on the disk the service uses.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "service/message/journal/journal_codec.h"
#include "service/message/journal/message_journal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using taliq::logic::JournalDirection;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

taliq::logic::JournalEntry Entry(int i) {
    taliq::model::TaliqMessage message;
    message.kind = taliq::model::TaliqMessage::kInstantMessage;
    message.sender = "alice";
    message.receivers = {"bob", "carol"};
    message.conversationId = "{7A4C1E52-0B8D-4F3A-9E61-" + std::to_string(100000000000 + i % 8) + "}";
    message.conversationName = "Team";
    message.text = "A message of an ordinary length, written in KELTO and sent on to Taliq: " +
                   std::to_string(i);
    message.sourceMessageId = "{MSG-" + std::to_string(i) + "}";
    taliq::logic::JournalEntry entry;
    entry.conversation = message.conversationId;
    entry.payload = taliq::logic::EncodeJournalPayload(message);
    return entry;
}

// The same two transactions with nothing around them.
double BareMicrosPerMessage(const fs::path& file, int messages) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE items (key INTEGER PRIMARY KEY AUTOINCREMENT, direction INTEGER,"
                 " conversation BLOB, payload BLOB, progress BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items (direction, conversation, payload, progress) VALUES (1, ?, ?, x'')",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM items WHERE key = ?", -1, &remove, nullptr);
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        const auto entry = Entry(i);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(insert, 1, entry.conversation.data(), static_cast<int>(entry.conversation.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, entry.payload.data(), static_cast<int>(entry.payload.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        const auto key = sqlite3_last_insert_rowid(db);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(remove, 1, key);
        sqlite3_step(remove);
        sqlite3_reset(remove);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double micros = Micros(Clock::now() - start) / messages;
    sqlite3_finalize(insert);
    sqlite3_finalize(remove);
    sqlite3_close(db);
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 20000;
    int backlog = 100000;
    int batch = 8;
    fs::path folder = fs::temp_directory_path() / ("journal-bench-" + std::to_string(::getpid()));
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--messages")) {
            messages = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--backlog")) {
            backlog = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--batch")) {
            batch = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--folder")) {
            folder = argv[i + 1];
        }
    }
    fs::remove_all(folder);
    fs::create_directories(folder);

    taliq::logic::MessageJournalOptions options;
    options.file = folder / "journal" / "MessageJournal.db";
    double journal_micros = 0;
    {
        auto journal = taliq::logic::MessageJournal::Open(options);
        if (!journal) {
            std::fprintf(stderr, "cannot open %s\n", options.file.c_str());
            return 1;
        }
        const auto start = Clock::now();
        for (int i = 0; i < messages; ++i) {
            const auto keys = journal->Record(JournalDirection::kToTaliq, {Entry(i)});
            journal->Delivered(keys[0]);
        }
        journal_micros = Micros(Clock::now() - start) / messages;
    }
    const double bare_micros = BareMicrosPerMessage(folder / "bare.db", messages);
    std::printf("record + delivered, %d messages: journal %.1f us/message, bare SQLite %.1f us/message, "
                "ratio %.2f\n",
                messages, journal_micros, bare_micros, journal_micros / bare_micros);
    // As the managers write under load: the records of `batch` events in one
    // transaction, their deliveries in another.
    {
        fs::remove_all(options.file.parent_path());
        auto journal = taliq::logic::MessageJournal::Open(options);
        const auto start = Clock::now();
        std::vector<taliq::logic::JournalKey> keys;
        for (int i = 0; i < messages; i += batch) {
            keys.clear();
            for (int j = i; j < std::min(messages, i + batch); ++j) {
                keys.push_back(journal->Record(JournalDirection::kToTaliq, {Entry(j)}, nullptr,
                                               taliq::logic::JournalCommit::kWithBatch)[0]);
            }
            journal->Commit();
            for (auto key : keys) {
                journal->Delivered(key, taliq::logic::JournalCommit::kWithBatch);
            }
            journal->Commit();
        }
        const double batched_micros = Micros(Clock::now() - start) / messages;
        std::printf("the same in batches of %d: journal %.1f us/message (%.2f of one by one, %.2f of bare "
                    "SQLite one by one)\n",
                    batch, batched_micros, batched_micros / journal_micros, batched_micros / bare_micros);
    }

    // A backlog left by a stop: written in lists of 500, as fetched.
    {
        auto journal = taliq::logic::MessageJournal::Open(options);
        std::vector<taliq::logic::JournalEntry> list;
        for (int i = 0; i < backlog; ++i) {
            list.push_back(Entry(i));
            if (list.size() == 500 || i + 1 == backlog) {
                journal->RecordFetched(list, static_cast<std::uint64_t>(i));
                list.clear();
            }
        }
    }
    const auto open_start = Clock::now();
    auto journal = taliq::logic::MessageJournal::Open(options);
    const auto opened = Clock::now();
    const auto items = journal->Pending(JournalDirection::kToKelto);
    const auto read = Clock::now();
    std::printf("start-up with a backlog of %zu: open %.1f ms, pending %.1f ms, file %.1f MiB\n",
                items.size(), Micros(opened - open_start) / 1000, Micros(read - opened) / 1000,
                static_cast<double>(fs::file_size(options.file)) / (1024 * 1024));
    journal.reset();
    fs::remove_all(folder);
    return 0;
}
