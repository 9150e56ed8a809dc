#pragma once

// One read-only connection to the KELTO server's database. The connection
// string's "DBQ=" item names the SQLite file; nothing else of the string is
// used. A connection is used on the thread that opened it.

#include <chrono>
#include <memory>
#include <string>

struct sqlite3;

namespace taliq::storage {

// How long a read waits for a KELTO server that is writing. Ours: the logic
// thread must not stall for long behind a writer; the next check retries.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{2000};

class DatabaseConnection {
public:
    // Opens the file read-only and reads its schema once, so a file that is
    // no database, or one locked longer than `busy_timeout`, fails here.
    // Null, and the cause logged with the SQLite result code in hexadecimal,
    // on failure.
    static std::shared_ptr<DatabaseConnection> Open(
        const std::string& connection_string,
        std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
    ~DatabaseConnection();

    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    sqlite3* handle() const { return db_; }

private:
    explicit DatabaseConnection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// A result code as the database log lines write it: lower-case hexadecimal,
// no prefix, no leading zeros.
std::string DatabaseErrorText(int code);

}  // namespace taliq::storage
