/*
 * Turns a connection string into an open SQLite handle owned by a shared object, which closes it
 * when the last user lets go. A failure at the path, the open or the first read ends in a log line
 * and a null result.
 */
#include "service/organization/database/database_connection.h"

#include <sqlite3.h>

#include <cstdio>

#include "common/base/log/log.h"
#include "service/organization/database/kelto_server_config.h"

namespace taliq::storage {

std::string DatabaseErrorText(int code) {
    // Eight hex digits are the most a 32-bit code needs. SQLITE_CANTOPEN, 14, becomes "e".
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(code));
    return text;
}

std::shared_ptr<DatabaseConnection> DatabaseConnection::Open(
    const std::string& connection_string, std::chrono::milliseconds busy_timeout) {
    const auto path = DatabaseFilePath(connection_string);
    sqlite3* db = nullptr;
    // Preset so that an empty path takes the same failure branch as a failed open.
    int code = SQLITE_CANTOPEN;
    if (!path.empty()) {
        // Read-only: the KELTO server owns this database; we never write it.
        code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (code != SQLITE_OK && db) {
            code = sqlite3_extended_errcode(db);
        }
    }
    if (code != SQLITE_OK) {
        // SQLite can hand out a handle even when the open fails, and it must be closed; closing
        // null does nothing.
        sqlite3_close(db);
        base::LogRecord() << "ATL::CDataSource::OpenFromInitializationString failed. Error: "
                          << DatabaseErrorText(code) << ".";
        return nullptr;
    }
    // Owned from here on, so the early return below closes the handle too. The timeout must be set
    // before the schema read, which may meet a lock.
    auto connection = std::shared_ptr<DatabaseConnection>(new DatabaseConnection(db));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    // The session: the schema read proves the file is a database we can read.
    code = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        base::LogRecord() << "ATL::CSession::Open failed. Error: " << DatabaseErrorText(code)
                          << ".";
        return nullptr;
    }
    return connection;
}

DatabaseConnection::~DatabaseConnection() {
    // Statements on this handle must be finalized first, or sqlite3_close refuses and leaves it
    // open.
    sqlite3_close(db_);
}

}  // namespace taliq::storage
