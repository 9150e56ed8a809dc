#pragma once

// Reading a table of the KELTO database row by row, columns by ordinal. Table
// names are compile-time constants and the only statement is "SELECT * FROM"
// such a name: no text from outside ever reaches SQL.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace taliq::storage {

class DatabaseConnection;

// A table name written in the code.
class TableName {
public:
    consteval TableName(const char* name) : name_(name) {
        for (const char* c = name; *c; ++c) {
            const bool letter = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z');
            const bool digit = *c >= '0' && *c <= '9';
            if (!letter && !digit && *c != '_') {
                throw "a table name is letters, digits and '_'";
            }
        }
    }
    const char* c_str() const { return name_; }

private:
    const char* name_;
};

// SQLite has no code for "fewer columns than the reader binds"; its range
// error says the same of parameters, so it stands for it here.
inline constexpr int kMissingColumnError = 25;  // SQLITE_RANGE

class Rowset {
public:
    // Opens `table` with at least `min_columns` columns. Null and `error` set
    // (an SQLite result code) when it cannot.
    static std::unique_ptr<Rowset> Open(const DatabaseConnection& connection, TableName table,
                                        int min_columns, int& error);
    ~Rowset();

    Rowset(const Rowset&) = delete;
    Rowset& operator=(const Rowset&) = delete;

    enum class Fetch { kRow, kEnd, kError };
    // Only the end of the rows ends a table: anything else (a busy database,
    // a damaged page) is kError, with error() telling which.
    Fetch Next();
    int error() const { return error_; }

    int ColumnCount() const;
    std::string ColumnName(int ordinal) const;

    // Values of the current row by 1-based ordinal. A NULL reads as 0 or "";
    // a number outside the type's range reads as 0 (it does not fit the
    // field it is bound to).
    std::int32_t Int32(int ordinal) const;
    std::int16_t Int16(int ordinal) const;
    // Text as the fixed buffers of the KELTO records hold it: at most
    // `buffer_units` - 1 UTF-16 units (the buffer keeps its terminating zero),
    // ending at the first zero unit.
    std::u16string Text(int ordinal, std::size_t buffer_units) const;
    // The whole text as UTF-8.
    std::string Utf8Text(int ordinal) const;

private:
    explicit Rowset(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite3_stmt* statement_;
    int error_ = 0;
};

}  // namespace taliq::storage
