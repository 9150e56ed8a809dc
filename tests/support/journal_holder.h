#pragma once

#include <sqlite3.h>

#include <filesystem>

namespace taliq::test {

// Another program holding the message journal's file, as a reader that keeps
// it locked would (SQLite's exclusive locking mode): the service cannot open
// it until this is gone. It touches nothing beside the file (no mark, no
// reserve), as such a program would not. `holding()` false when the lock could
// not be taken.
class JournalFileHolder {
public:
    explicit JournalFileHolder(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            return;
        }
        sqlite3_busy_timeout(db_, 5000);
        holding_ = sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) ==
                       SQLITE_OK &&
                   sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                                nullptr) == SQLITE_OK;
    }
    ~JournalFileHolder() { sqlite3_close_v2(db_); }
    JournalFileHolder(const JournalFileHolder&) = delete;
    JournalFileHolder& operator=(const JournalFileHolder&) = delete;

    bool holding() const { return holding_; }

private:
    sqlite3* db_ = nullptr;
    bool holding_ = false;
};

}  // namespace taliq::test
