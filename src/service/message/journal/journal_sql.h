#pragma once

// The journal's own small layer over sqlite3: a statement prepared once, and
// one use of it that resets it however the use ends. Internal to the journal.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace taliq::logic::journal_sql {

// An SQLite result code as the journal's log lines write it (hexadecimal).
inline std::string ErrorText(int code) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(code));
    return text;
}

class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int Prepare(sqlite3* db, const char* sql) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement and clears its bindings when a use ends, however it ends.
class Use {
public:
    explicit Use(const Statement& statement) : stmt_(statement.get()) {}
    // A statement of the caller's own (not reset twice: the caller finalizes it).
    explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Bind(int index, std::int64_t value) {
        if (code_ == SQLITE_OK) {
            code_ = sqlite3_bind_int64(stmt_, index, value);
        }
        return *this;
    }
    Use& Bind(int index, const std::string& bytes) {
        if (code_ == SQLITE_OK) {
            // Copied: a caller may bind a temporary.
            code_ = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(),
                                        SQLITE_TRANSIENT);
        }
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return code_ == SQLITE_OK ? sqlite3_step(stmt_) : code_; }
    // Runs a statement that returns no rows; SQLITE_OK when it ran.
    int Run() {
        const int code = Step();
        return code == SQLITE_DONE || code == SQLITE_ROW ? SQLITE_OK : code;
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Bytes(int column) const {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }

private:
    sqlite3_stmt* stmt_;
    int code_ = SQLITE_OK;
};

}  // namespace taliq::logic::journal_sql
