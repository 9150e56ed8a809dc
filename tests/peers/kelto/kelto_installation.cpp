/*
 * Lays out a KELTO server's folder tree on disk, with its configuration file, SQLite database,
 * file store and photo archives, and lets a test change it as the server would. Each database
 * change opens its own short-lived connection, so no lock is held between calls and another
 * program can read in between. Triggers in the database number the changed user and department
 * rows. Other calls provoke trouble on purpose, by holding an exclusive lock or damaging a table's
 * pages. Programs started here are tracked by pid until they are reaped, and the destructor kills
 * those that are left.
 */
#include "peers/kelto/kelto_installation.h"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/registry/registry.h"

extern char** environ;

namespace taliq::peer::kelto {

namespace {

// With a rollback journal, committed pages end up in the database file itself, which CorruptTable
// edits directly. The counter's one row holds the last version given out and the switch that
// SetRowVersionTriggers turns. The ID columns are not keys, so adding an id twice gives two rows.
const char kSchema[] = R"SQL(
PRAGMA journal_mode=DELETE;
CREATE TABLE SYS_User(
    ID INTEGER, Account TEXT, Password TEXT, PasswordType INTEGER, Alias TEXT, Name TEXT,
    Spell TEXT, Gender INTEGER, Birthday TEXT, Mobile TEXT, Email TEXT, Phone TEXT, Fax TEXT,
    Address TEXT, Remark TEXT, CreateTime TEXT, Disabled INTEGER, RowVersion INTEGER,
    AuthType INTEGER);
CREATE TABLE KELTO_Dept(ID INTEGER, ParentID INTEGER, Name TEXT, SortOrder INTEGER,
    RowVersion INTEGER);
CREATE TABLE KELTO_DeptUser(DeptID INTEGER, UserID INTEGER);
CREATE TABLE KELTO_UserDetail(ID TEXT, Position TEXT, Office TEXT);
CREATE TABLE KELTO_UserLevel(Account TEXT, Level INTEGER);
CREATE TABLE App_Right_Role(ID INTEGER, Name TEXT);
CREATE TABLE App_Right_UserRole(UserID INTEGER, RoleID INTEGER);
CREATE TABLE KELTO_RowVersionCounter(Value INTEGER NOT NULL, Enabled INTEGER NOT NULL);
INSERT INTO KELTO_RowVersionCounter VALUES(0, 1);
)SQL";

// Row versions as a rowversion column keeps them: one counter for the whole
// database, the next value on every insert and update of a row. The update
// trigger watches every column but the version, so setting the version does
// not count as another update.
std::string RowVersionTriggers(const std::string& table, const std::string& columns) {
    std::string sql;
    // The first six letters of the event are INSERT or UPDATE, which gives trigger names such as
    // SYS_User_INSERT_RowVersion. On a fresh database the first inserted user gets version 1, and
    // a change to it then gets 2, whatever version the caller bound.
    for (const std::string& event : {std::string("INSERT"), "UPDATE OF " + columns}) {
        sql += "CREATE TRIGGER " + table + "_" + event.substr(0, 6) + "_RowVersion AFTER " + event +
               " ON " + table +
               " WHEN (SELECT Enabled FROM KELTO_RowVersionCounter) = 1 BEGIN "
               "UPDATE KELTO_RowVersionCounter SET Value = Value + 1; "
               "UPDATE " +
               table +
               " SET RowVersion = (SELECT Value FROM KELTO_RowVersionCounter) "
               "WHERE rowid = NEW.rowid; END;\n";
    }
    return sql;
}

void Check(sqlite3* db, int code, const char* what) {
    // sqlite3_step answers ROW or DONE on success, so these count as good beside OK.
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "?"));
    }
}

// A read-write connection for one change.
class Database {
public:
    explicit Database(const std::filesystem::path& file, bool create = false) {
        // Without the create flag a missing file is an error, not a new empty database.
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        const int code = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
        if (code != SQLITE_OK) {
            // A failed open usually still yields a handle, which holds the message and has to be
            // closed; the text is therefore copied before the close.
            const std::string message = db_ ? sqlite3_errmsg(db_) : "?";
            sqlite3_close(db_);
            throw std::runtime_error("open " + file.string() + ": " + message);
        }
        // Another connection's lock is waited for up to ten seconds before a call fails as busy.
        sqlite3_busy_timeout(db_, 10000);
        // Test data: no waiting for the disk, so a change takes little time.
        sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    }
    // Closing rolls back an open transaction, so a throw between BEGIN and COMMIT leaves the
    // database as it was. Statements must be finalized first; declared after their Database, they
    // are destroyed before it.
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void Exec(const std::string& sql) {
        Check(db_, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
    }

    // Runs `sql` once per call of `bind`, binding values in order.
    class Statement {
    public:
        Statement(sqlite3* db, const std::string& sql) : db_(db) {
            Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr), sql.c_str());
        }
        ~Statement() { sqlite3_finalize(statement_); }
        // Fills the next placeholder. SQLite numbers them from 1, hence the increment before use.
        Statement& Bind(std::int64_t value) {
            sqlite3_bind_int64(statement_, ++index_, value);
            return *this;
        }
        Statement& Bind(const std::string& value) {
            // SQLITE_TRANSIENT has SQLite copy the text at once, so a temporary string, as
            // AddRcaCorps passes, may be gone before Run.
            sqlite3_bind_text(statement_, ++index_, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
            return *this;
        }
        void Run() {
            Check(db_, sqlite3_step(statement_), "step");
            // A reset statement can be bound and run again, starting from its first placeholder;
            // this is how one prepared insert serves many rows.
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
            index_ = 0;
        }

    private:
        sqlite3* db_;
        sqlite3_stmt* statement_ = nullptr;
        int index_ = 0;
    };
    // Returned without a copy being made. A Statement must not be copied, as both copies would
    // finalize the same handle.
    Statement Prepare(const std::string& sql) { return Statement(db_, sql); }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The columns stand in the order in which BindUser binds; change both together.
const char kInsertUser[] =
    "INSERT INTO SYS_User(ID, Account, Password, PasswordType, Name, Gender, Mobile, Email, "
    "Phone, Disabled, RowVersion, AuthType) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char kInsertDepartment[] =
    "INSERT INTO KELTO_Dept(ID, ParentID, Name, SortOrder, RowVersion) VALUES(?, ?, ?, ?, ?)";

// The bound row version lasts only while the triggers are off; otherwise the insert trigger
// replaces it straight away.
void BindUser(Database::Statement& statement, const PeerUser& user) {
    statement.Bind(user.id)
        .Bind(user.account)
        .Bind(user.password)
        .Bind(user.password_type)
        .Bind(user.name)
        .Bind(user.gender)
        .Bind(user.mobile)
        .Bind(user.email)
        .Bind(user.phone)
        .Bind(user.disabled)
        .Bind(user.row_version)
        .Bind(user.auth_type);
}

// Follows the column order of kInsertDepartment; the row version is subject to the triggers as for
// users.
void BindDepartment(Database::Statement& statement, const PeerDepartment& department) {
    statement.Bind(department.id)
        .Bind(department.parent_id)
        .Bind(department.name)
        .Bind(department.sort_order)
        .Bind(department.row_version);
}

// Reads up to four bytes, the highest first, as SQLite stores numbers in its pages: 0x01 0x02
// gives 258.
std::uint32_t BigEndian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Inserts every item with `sql` in one transaction, `bind` filling a row.
template <typename Item, typename BindRow>
void InsertAll(const std::filesystem::path& database, const char* sql,
               const std::vector<Item>& items, BindRow bind) {
    // One transaction for all items makes large sets quick and all-or-nothing: if a row fails, the
    // exception closes the connection before COMMIT and none of them stays.
    Database db(database);
    db.Exec("BEGIN");
    auto insert = db.Prepare(sql);
    for (const auto& item : items) {
        bind(insert, item);
        insert.Run();
    }
    db.Exec("COMMIT");
}

// The department comes first, then the user; callers bind in that order.
constexpr const char* kInsertMembership = "INSERT INTO KELTO_DeptUser(DeptID, UserID) VALUES(?, ?)";

}  // namespace

// The folders come first, because the configuration and the database are created inside them. On a
// root used before, stored files and photos stay, while the configuration and the main database
// are replaced.
KeltoInstallation::KeltoInstallation(std::filesystem::path root, InstallationOptions options)
    : root_(std::move(root)), options_(std::move(options)) {
    for (const auto& folder : {root_ / "Config", root_ / "Data", FileStore(), PhotoStore()}) {
        std::filesystem::create_directories(folder);
    }
    WriteConfig(ConfigXml(options_.attribute, DefaultConnectionString(), options_.file_server,
                          options_.crlf));
    CreateDatabase();
}

KeltoInstallation::~KeltoInstallation() {
    // The list holds only children not yet reaped, so each pid still belongs to a process started
    // here. The waitpid after the kill leaves no zombie behind.
    for (const pid_t pid : processes_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

std::filesystem::path KeltoInstallation::ConfigFile() const {
    return root_ / "Config" / "keltoserver.xml";
}
std::filesystem::path KeltoInstallation::DatabaseFile() const {
    return root_ / "Data" / "kelto.db";
}
std::filesystem::path KeltoInstallation::FileStore() const {
    return root_ / "Files" / "Common";
}
std::filesystem::path KeltoInstallation::PhotoStore() const {
    return root_ / "Files" / "InfoServer" / "UserPhotoFiles";
}

// The value is machine-wide: a later registration replaces it, and the destructor leaves it in
// place.
void KeltoInstallation::RegisterInstallDir() const {
    std::error_code error;
    if (!platform::RegistryWriteString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\KELTOServer",
                                       "INSTALLDIR", root_.string(), error)) {
        throw std::runtime_error("registry: " + error.message());
    }
}

std::string KeltoInstallation::DefaultConnectionString() {
    // Relative to the Config folder, this path leads to DatabaseFile().
    return "Provider=KELTO.SQLite;DBQ=../Data/kelto.db;Mode=Read";
}

std::string KeltoInstallation::ConfigXml(const std::string& attribute,
                                         const std::string& connection_string,
                                         const std::string& file_server, bool crlf) {
    // The values go in as they are, without escaping, so a quote or an ampersand must arrive
    // already escaped if the XML is to stay well formed. The attribute name is used for both
    // database elements, and file_server is a complete element of its own, left out when empty.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<KeltoServer>\n"
        "  <Server Name=\"KELTO\" Port=\"8006\"/>\n"
        "  <DBServer Type=\"SQLite\" " +
        attribute + "=\"" + connection_string +
        "\"></DBServer>\n"
        "  <RCAServer " +
        attribute + "=\"Provider=KELTO.SQLite;DBQ=../Data/rca.db\"></RCAServer>\n";
    if (!file_server.empty()) {
        xml += "  " + file_server + "\n";
    }
    xml += "</KeltoServer>\n";
    if (!crlf) {
        return xml;
    }
    std::string out;
    // Each line end becomes a carriage return and a line feed; the text built above has bare line
    // feeds.
    for (const char c : xml) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

void KeltoInstallation::WriteConfig(const std::string& content) const {
    // Binary mode keeps the line ends exactly as ConfigXml chose them.
    std::ofstream out(ConfigFile(), std::ios::binary | std::ios::trunc);
    out << content;
    // Short content may sit in the stream's buffer until the flush, so only then does a failed
    // write show.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + ConfigFile().string());
    }
}

void KeltoInstallation::CreateDatabase() {
    // Starts from nothing even when the root held a database; removing a missing file is no error.
    std::filesystem::remove(DatabaseFile());
    Database db(DatabaseFile(), true);
    db.Exec(kSchema);
    // Each list names all of its table's columns except RowVersion. A column added to the schema
    // has to be added here too, or updating it alone would not move the version.
    db.Exec("BEGIN;" +
            RowVersionTriggers("SYS_User",
                               "ID, Account, Password, PasswordType, Alias, Name, Spell, Gender, "
                               "Birthday, Mobile, Email, Phone, Fax, Address, Remark, CreateTime, "
                               "Disabled, AuthType") +
            RowVersionTriggers("KELTO_Dept", "ID, ParentID, Name, SortOrder") + "COMMIT;");
}

void KeltoInstallation::AddDepartment(const PeerDepartment& department) {
    AddDepartments({department});
}

void KeltoInstallation::AddDepartments(const std::vector<PeerDepartment>& departments) {
    InsertAll(DatabaseFile(), kInsertDepartment, departments, BindDepartment);
}

// Overwrites all of the department's columns, so the caller passes a complete record. An unknown
// id matches no row and is not an error.
void KeltoInstallation::ChangeDepartment(const PeerDepartment& department) {
    Database db(DatabaseFile());
    auto update = db.Prepare(
        "UPDATE KELTO_Dept SET ParentID = ?, Name = ?, SortOrder = ?, RowVersion = ? WHERE ID = ?");
    update.Bind(department.parent_id)
        .Bind(department.name)
        .Bind(department.sort_order)
        .Bind(department.row_version)
        .Bind(department.id);
    update.Run();
}

// Takes the memberships along in the same transaction, so a reader sees both gone or neither.
// Child departments keep their parent id, and no version moves, as the triggers cover inserts and
// updates only.
void KeltoInstallation::RemoveDepartment(std::int32_t id) {
    Database db(DatabaseFile());
    db.Exec("BEGIN");
    db.Prepare("DELETE FROM KELTO_Dept WHERE ID = ?").Bind(id).Run();
    db.Prepare("DELETE FROM KELTO_DeptUser WHERE DeptID = ?").Bind(id).Run();
    db.Exec("COMMIT");
}

// The user and its memberships appear together. The department ids are not checked against
// KELTO_Dept, so a test can point a user at a department that does not exist.
void KeltoInstallation::AddUser(const PeerUser& user,
                                const std::vector<std::int32_t>& department_ids) {
    Database db(DatabaseFile());
    db.Exec("BEGIN");
    auto insert = db.Prepare(kInsertUser);
    BindUser(insert, user);
    insert.Run();
    auto member = db.Prepare(kInsertMembership);
    for (const auto department : department_ids) {
        member.Bind(department).Bind(user.id);
        member.Run();
    }
    db.Exec("COMMIT");
}

void KeltoInstallation::AddUsers(const std::vector<PeerUser>& users) {
    InsertAll(DatabaseFile(), kInsertUser, users, BindUser);
}

// Writes each column that AddUser fills, so a field left at its default overwrites what was
// stored. Memberships stay as they are.
void KeltoInstallation::ChangeUser(const PeerUser& user) {
    Database db(DatabaseFile());
    auto update = db.Prepare(
        "UPDATE SYS_User SET Account = ?, Password = ?, PasswordType = ?, Name = ?, Gender = ?, "
        "Mobile = ?, Email = ?, Phone = ?, Disabled = ?, RowVersion = ?, AuthType = ? WHERE ID = "
        "?");
    // The id is bound last here, for the WHERE clause, unlike in BindUser.
    update.Bind(user.account)
        .Bind(user.password)
        .Bind(user.password_type)
        .Bind(user.name)
        .Bind(user.gender)
        .Bind(user.mobile)
        .Bind(user.email)
        .Bind(user.phone)
        .Bind(user.disabled)
        .Bind(user.row_version)
        .Bind(user.auth_type)
        .Bind(user.id);
    update.Run();
}

// Touches only the Disabled column. The update trigger fires because the column is named, so the
// row gets a new version even when the flag already had this value.
void KeltoInstallation::ExcludeUser(std::int32_t id, bool excluded) {
    Database db(DatabaseFile());
    db.Prepare("UPDATE SYS_User SET Disabled = ? WHERE ID = ?")
        .Bind(excluded ? 1 : 0)
        .Bind(id)
        .Run();
}

// Removes the user's memberships with it in one transaction; detail and level rows stay.
void KeltoInstallation::RemoveUser(std::int32_t id) {
    Database db(DatabaseFile());
    db.Exec("BEGIN");
    db.Prepare("DELETE FROM SYS_User WHERE ID = ?").Bind(id).Run();
    db.Prepare("DELETE FROM KELTO_DeptUser WHERE UserID = ?").Bind(id).Run();
    db.Exec("COMMIT");
}

void KeltoInstallation::AddMembership(std::int32_t department_id, std::int32_t user_id) {
    AddMemberships({{department_id, user_id}});
}

void KeltoInstallation::AddMemberships(
    const std::vector<std::pair<std::int32_t, std::int32_t>>& memberships) {
    InsertAll(DatabaseFile(), kInsertMembership, memberships,
              [](Database::Statement& insert, const std::pair<std::int32_t, std::int32_t>& row) {
                  insert.Bind(row.first).Bind(row.second);
              });
}

// The id is stored as text, so a test can write forms that are not plain numbers. Office is left
// empty.
void KeltoInstallation::AddDetail(const std::string& id_text, const std::string& position) {
    Database db(DatabaseFile());
    db.Prepare("INSERT INTO KELTO_UserDetail(ID, Position, Office) VALUES(?, ?, '')")
        .Bind(id_text)
        .Bind(position)
        .Run();
}

// Adds a row and does not look for an earlier one, so a second call for the same account leaves
// two.
void KeltoInstallation::SetLevel(const std::string& account, std::int32_t level) {
    Database db(DatabaseFile());
    db.Prepare("INSERT INTO KELTO_UserLevel(Account, Level) VALUES(?, ?)")
        .Bind(account)
        .Bind(level)
        .Run();
}

void KeltoInstallation::Execute(const std::string& sql) {
    Database db(DatabaseFile());
    // sqlite3_exec stops at the first failing statement, so COMMIT is not reached and closing the
    // connection undoes the rest. The text must not begin or end a transaction itself.
    db.Exec("BEGIN;" + sql + ";COMMIT;");
}

// Flips the flag that the triggers' WHEN clause reads. While it is off, rows keep the version the
// caller bound and the counter stands still.
void KeltoInstallation::SetRowVersionTriggers(bool enabled) {
    Database db(DatabaseFile());
    db.Prepare("UPDATE KELTO_RowVersionCounter SET Enabled = ?").Bind(enabled ? 1 : 0).Run();
}

// Gives the first column of the first row, and 0 when there is no row.
std::int64_t KeltoInstallation::QueryNumber(const std::string& sql) const {
    Database db(DatabaseFile());
    sqlite3_stmt* statement = nullptr;
    Check(db.handle(), sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr),
          sql.c_str());
    const int code = sqlite3_step(statement);
    // The value is read before finalizing, which frees the row; the step's result is checked only
    // afterwards, so that a failure does not leave the statement open.
    const std::int64_t value = code == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    Check(db.handle(), code, sql.c_str());
    return value;
}

std::filesystem::path KeltoInstallation::RcaDatabaseFile() const {
    return root_ / "Data" / "rca.db";
}

// Creates the second database on first use. Later calls add to the same table and number their
// rows from 1 again.
void KeltoInstallation::AddRcaCorps(int rows) {
    Database db(RcaDatabaseFile(), true);
    db.Exec("CREATE TABLE IF NOT EXISTS RCA_FrdCorps(ID INTEGER, Name TEXT); BEGIN");
    auto insert = db.Prepare("INSERT INTO RCA_FrdCorps(ID, Name) VALUES(?, ?)");
    for (int row = 1; row <= rows; ++row) {
        insert.Bind(row).Bind("corp " + std::to_string(row));
        insert.Run();
    }
    db.Exec("COMMIT");
}

KeltoInstallation::WriteLock::WriteLock(const std::filesystem::path& database) {
    if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + database.string());
    }
    // In rollback-journal mode an exclusive transaction keeps other connections from reading as
    // well as writing. This connection has no busy timeout, so it fails at once if the database is
    // in use.
    Check(db_, sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), "BEGIN EXCLUSIVE");
}

KeltoInstallation::WriteLock::~WriteLock() {
    // Nothing was written, so the rollback only releases the lock.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
}

// The lock lasts as long as the returned object. Changes made through this class meanwhile wait
// for their busy timeout and then throw.
std::unique_ptr<KeltoInstallation::WriteLock> KeltoInstallation::HoldWriteLock() const {
    return std::make_unique<WriteLock>(DatabaseFile());
}

// Damages one page in the middle of the table, so that a full scan reads the earlier rows and then
// fails part way. Works only on a table large enough to have an interior root page; for a smaller
// or unknown one it returns false and changes nothing.
bool KeltoInstallation::CorruptTable(const std::string& table) {
    std::int64_t page_size = 0;
    std::int64_t root = 0;
    {
        // This scope closes the connection before the file is opened and edited directly.
        Database db(DatabaseFile());
        page_size = QueryNumber("PRAGMA page_size");
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(db.handle(), "SELECT rootpage FROM sqlite_schema WHERE name = ?", -1,
                           &raw, nullptr);
        sqlite3_bind_text(raw, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(raw) == SQLITE_ROW) {
            root = sqlite3_column_int64(raw, 0);
        }
        sqlite3_finalize(raw);
    }
    // Page 1 belongs to the schema table, so a table's root is 2 or higher; 0 means the name was
    // not found.
    if (root < 2 || page_size <= 0) {
        return false;
    }
    std::fstream file(DatabaseFile(), std::ios::binary | std::ios::in | std::ios::out);
    std::vector<unsigned char> page(static_cast<std::size_t>(page_size));
    // Pages are numbered from 1: with 4096-byte pages, page 5 starts at byte 16384.
    file.seekg((root - 1) * page_size);
    file.read(reinterpret_cast<char*>(page.data()), page_size);
    // An interior table page (type 5) lists its children: damage the middle one.
    if (!file || page[0] != 0x05) {
        return false;
    }
    // Bytes 3 and 4 of the page header hold the number of cells.
    const auto cells = BigEndian(&page[3], 2);
    if (cells == 0) {
        return false;
    }
    // An interior page's header takes 12 bytes, followed by two-byte cell offsets. With 5 cells
    // the middle index is 2, so its offset is read at byte 16.
    const auto cell = BigEndian(&page[12 + 2 * (cells / 2)], 2);
    // An interior cell begins with the four-byte number of its child page.
    const auto child = BigEndian(&page[cell], 4);
    const unsigned char garbage[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The garbage covers the start of the child page, its header with the type byte, so SQLite
    // cannot take it for a valid page.
    file.seekp((static_cast<std::int64_t>(child) - 1) * page_size);
    file.write(reinterpret_cast<const char*>(garbage), sizeof(garbage));
    file.flush();
    return static_cast<bool>(file);
}

std::filesystem::path KeltoInstallation::StoredFilePath(const std::string& id) const {
    // Files are spread over folders named by the first two characters of the id: "abcdef" lies at
    // ab/abcdef.dat. A shorter id gives a folder of its own name.
    return FileStore() / id.substr(0, 2) / (id + ".dat");
}

std::filesystem::path KeltoInstallation::AddStoredFile(const std::string& id,
                                                       const std::string& content) {
    const auto path = StoredFilePath(id);
    std::filesystem::create_directories(path.parent_path());
    // An existing file with this id is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::filesystem::path KeltoInstallation::PhotoPath(std::int32_t user_id) const {
    return PhotoStore() / (std::to_string(user_id) + ".zip");
}

std::filesystem::path KeltoInstallation::AddPhoto(std::int32_t user_id,
                                                  const std::vector<ZipEntry>& entries) {
    const auto path = PhotoPath(user_id);
    // The create mode starts a new archive, so an earlier photo of the user is replaced, not added
    // to.
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        throw std::runtime_error("cannot create " + path.string());
    }
    for (const auto& entry : entries) {
        zip_fileinfo info{};
        // The flag after the compression level asks for the zip64 form, which an entry needs once
        // its size no longer fits in 32 bits. The chain stops at the first call that fails.
        if (zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, 6, entry.data.size() >= 0xFFFFFFFFu) != ZIP_OK ||
            zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            // Closed before the throw, as the handle has no owner that would free it.
            zipClose(zip, nullptr);
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    zipClose(zip, nullptr);
    return path;
}

// Runs a copy of sleep under the given path, so the system shows a live process whose executable
// is that file. It does nothing and lasts until it is killed.
pid_t KeltoInstallation::StartProcess(const std::filesystem::path& program) {
    std::filesystem::create_directories(program.parent_path());
    // A running copy cannot be overwritten; one program file serves many runs.
    if (!std::filesystem::exists(program)) {
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // The argument array wants writable characters, hence these two local strings; it ends with a
    // null pointer.
    std::string path = program.string();
    std::string seconds = "infinity";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    const int code = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    // posix_spawn returns its error code directly instead of setting errno.
    if (code != 0) {
        throw std::runtime_error("cannot start " + path);
    }
    // Remembered so that IsRunning can reap it and the destructor can end it.
    processes_.push_back(pid);
    return pid;
}

// Asks every 5 ms. The process is checked before the deadline, so a timeout of 0 still tests once,
// and one already reaped counts as exited.
bool KeltoInstallation::WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!IsRunning(pid)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Knows only the processes started here and not yet reaped; other pids give false.
bool KeltoInstallation::IsRunning(pid_t pid) {
    const auto it = std::find(processes_.begin(), processes_.end(), pid);
    if (it == processes_.end()) {
        return false;
    }
    // An ended child stays a zombie until it is waited for. WNOHANG reaps it if it has ended and
    // returns 0 at once if it still runs.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        // Once reaped, the pid may be given to another process, so it must leave the list before
        // the destructor sends its kills.
        processes_.erase(it);
        return false;
    }
    return true;
}

}  // namespace taliq::peer::kelto
