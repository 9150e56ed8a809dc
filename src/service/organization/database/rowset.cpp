#include "service/organization/database/rowset.h"

#include <sqlite3.h>

#include <cstring>
#include <limits>

#include "service/organization/database/database_connection.h"

namespace taliq::storage {

std::unique_ptr<Rowset> Rowset::Open(const DatabaseConnection& connection, TableName table,
                                     int min_columns, int& error) {
    const std::string sql = std::string("SELECT * FROM \"") + table.c_str() + "\"";
    sqlite3_stmt* statement = nullptr;
    error = sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement, nullptr);
    if (error != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    if (sqlite3_column_count(statement) < min_columns) {
        sqlite3_finalize(statement);
        error = kMissingColumnError;
        return nullptr;
    }
    return std::unique_ptr<Rowset>(new Rowset(statement));
}

Rowset::~Rowset() {
    sqlite3_finalize(statement_);
}

Rowset::Fetch Rowset::Next() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
        return Fetch::kRow;
    }
    if (code == SQLITE_DONE) {
        return Fetch::kEnd;
    }
    error_ = code;
    return Fetch::kError;
}

int Rowset::ColumnCount() const {
    return sqlite3_column_count(statement_);
}

std::string Rowset::ColumnName(int ordinal) const {
    const char* name = sqlite3_column_name(statement_, ordinal - 1);
    return name ? name : "";
}

std::int32_t Rowset::Int32(int ordinal) const {
    const auto value = sqlite3_column_int64(statement_, ordinal - 1);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

std::int16_t Rowset::Int16(int ordinal) const {
    const auto value = sqlite3_column_int64(statement_, ordinal - 1);
    if (value < std::numeric_limits<std::int16_t>::min() ||
        value > std::numeric_limits<std::int16_t>::max()) {
        return 0;
    }
    return static_cast<std::int16_t>(value);
}

std::u16string Rowset::Text(int ordinal, std::size_t buffer_units) const {
    const auto* data = static_cast<const char16_t*>(sqlite3_column_text16(statement_, ordinal - 1));
    if (!data || buffer_units == 0) {
        return {};
    }
    const auto units = static_cast<std::size_t>(sqlite3_column_bytes16(statement_, ordinal - 1)) / 2;
    std::u16string text(data, std::min(units, buffer_units - 1));
    const auto zero = text.find(u'\0');
    if (zero != std::u16string::npos) {
        text.resize(zero);
    }
    return text;
}

std::string Rowset::Utf8Text(int ordinal) const {
    const auto* data = sqlite3_column_text(statement_, ordinal - 1);
    if (!data) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, ordinal - 1)));
}

}  // namespace taliq::storage
