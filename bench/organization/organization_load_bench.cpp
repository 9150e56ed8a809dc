// Loads the KELTO organisation (departments, users with details, memberships
// and levels) from a KELTO installation laid out by the test peer, as the
// database monitor does on every reload, beside a bare SQLite scan that steps
// through the same tables and reads the same columns in the same run. Prints
// both times, their ratio (load / scan) and the memory the loaded lists hold.
//
//   organization_load_bench [--users N] [--departments N] [--rounds N]
//
// The best round of each side counts. The targets: 100,000 users and 5,000
// departments load in under 2 s, and the process stays under 200 MB.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "peers/kelto/kelto_installation.h"
#include "service/organization/database/database_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace kelto = taliq::peer::kelto;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Resident and peak resident memory of this process, in MiB.
std::pair<double, double> MemoryMiB() {
    // Reads the kernel's own figures; if the file cannot be opened, both stay 0.
    std::ifstream status("/proc/self/status");
    double rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of the label; stod then passes over the blanks and stops at
            // the unit. The figure is in kB, so 204800 gives 200 MiB.
            rss = std::stod(line.substr(6)) / 1024;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::stod(line.substr(6)) / 1024;
        }
    }
    return {rss, peak};
}

// What the reader reads, read with nothing around it.
std::size_t BareScan(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Counts the values that are neither empty nor zero. The count gives the reads a visible
    // result and lets main notice a scan that found nothing.
    std::size_t values = 0;
    // Each table is read in full, one after the other, with no joins and no records built. A table
    // that cannot be read adds nothing to the count.
    for (const char* table :
         {"KELTO_Dept", "SYS_User", "KELTO_UserDetail", "KELTO_DeptUser", "KELTO_UserLevel"}) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, (std::string("SELECT * FROM ") + table).c_str(), -1, &statement,
                           nullptr);
        const int columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < columns; ++column) {
                if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
                    // Asking for the UTF-16 length makes SQLite convert text stored as UTF-8, so
                    // the scan pays for that conversion too.
                    values += sqlite3_column_bytes16(statement, column) > 0;
                } else {
                    values += sqlite3_column_int(statement, column) != 0;
                }
            }
        }
        sqlite3_finalize(statement);
    }
    // Each statement is finalized before this point; sqlite3_close would refuse to close a
    // connection with statements still open.
    sqlite3_close(db);
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    int users = 100000;
    int departments = 5000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--users")) {
            users = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--departments")) {
            departments = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--rounds")) {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    // mkdtemp writes the unique name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char folder_template[] = "/tmp/ktq-orgbench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(folder_template);
    {
        // The installation lives inside this block, so it is destroyed before its folder is
        // deleted at the end.
        kelto::KeltoInstallation installation(folder / "kelto");
        std::vector<kelto::PeerDepartment> department_rows;
        for (int id = 1; id <= departments; ++id) {
            // Ids 1 to 20 are roots and the rest hang under them: department 45 gets parent 1 + 5
            // = 6.
            department_rows.push_back({id, id <= 20 ? 0 : 1 + id % 20, "部门 " + std::to_string(id),
                                       static_cast<std::int16_t>(id % 100)});
        }
        installation.AddDepartments(department_rows);
        std::vector<kelto::PeerUser> user_rows;
        std::vector<std::pair<std::int32_t, std::int32_t>> memberships;
        for (int id = 1; id <= users; ++id) {
            kelto::PeerUser user;
            user.id = id;
            user.account = "user" + std::to_string(id);
            user.name = "用户 " + std::to_string(id);
            user.mobile = "1390000" + std::to_string(id);
            user.email = user.account + "@example.com";
            user.phone = "010-" + std::to_string(id);
            user_rows.push_back(std::move(user));
            // The pair is department first, then user. With the default counts each department
            // gets 20 users; user 5001 lands in department 2.
            memberships.emplace_back(1 + id % departments, id);
        }
        installation.AddUsers(user_rows);
        installation.AddMemberships(memberships);
        std::string details;
        // Only odd ids get a detail and a level row, so the load meets users both with and without
        // them. The detail row is keyed by the id and the level row by the account: user 13 gets
        // '13' in one, 'user13' and level 3 in the other.
        for (int id = 1; id <= users; id += 2) {
            details += "INSERT INTO KELTO_UserDetail VALUES('" + std::to_string(id) +
                       "', 'Engineer', '');INSERT INTO KELTO_UserLevel VALUES('user" +
                       std::to_string(id) + "', " + std::to_string(id % 10) + ");";
        }
        installation.Execute(details);
        // Clearing alone would keep the vector's capacity; the shrink asks for it back before the
        // baseline is taken.
        user_rows.clear();
        user_rows.shrink_to_fit();

        taliq::storage::DatabaseReaderOptions options;
        options.location.install_dir = installation.root();
        // The temporary folder sits beside the installation under the same parent, so the final
        // cleanup removes both.
        options.location.temp_dir = folder / "temp";
        // This baseline is subtracted later, so that set-up memory still resident is not counted
        // as part of the lists.
        const auto before = MemoryMiB();
        Clock::duration best_load = Clock::duration::max();
        Clock::duration best_scan = Clock::duration::max();
        std::size_t loaded_users = 0, loaded_departments = 0;
        double held_mib = 0;
        // At least one round runs even for zero or less, since the best times would otherwise keep
        // their starting maximum.
        for (int round = 0; round < std::max(rounds, 1); ++round) {
            // The clock starts before the reader is constructed, so its set-up counts as part of
            // the load.
            auto start = Clock::now();
            taliq::storage::DatabaseReader reader(options);
            std::int32_t department_version = 0, user_version = 0;
            if (!reader.GetDataVersions(department_version, user_version)) {
                std::fprintf(stderr, "load failed\n");
                return 1;
            }
            best_load = std::min(best_load, Clock::now() - start);
            loaded_users = reader.users().size();
            loaded_departments = reader.departments().size();
            // Taken while this round's reader is still alive and holding its lists. Each round
            // overwrites the figure, so the last one is printed.
            held_mib = MemoryMiB().first - before.first;
            start = Clock::now();
            const auto values = BareScan(installation.DatabaseFile());
            best_scan = std::min(best_scan, Clock::now() - start);
            // A scan that found no values gives no basis for comparison, so the bench ends with an
            // error code.
            if (values == 0) {
                return 1;
            }
        }
        const auto after = MemoryMiB();
        std::printf("users %zu, departments %zu\n", loaded_users, loaded_departments);
        std::printf("load (reader)      %.3f s\n", Seconds(best_load));
        std::printf("bare sqlite3 scan  %.3f s\n", Seconds(best_scan));
        // Above 1 means the reader is slower than the bare scan: 1.5 s against 0.5 s prints 3.00.
        std::printf("ratio load/scan    %.2f\n", Seconds(best_load) / Seconds(best_scan));
        std::printf("lists held         %.1f MiB\n", held_mib);
        // The peak is a high-water mark for the whole process, so it covers building the test data
        // as well as the loads.
        std::printf("process peak RSS   %.1f MiB\n", after.second);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
