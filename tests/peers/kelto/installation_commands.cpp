/*
 * Turns one line of the peer's script into a call on the installation and answers in text. A
 * command that is not in the list is left to the caller with nothing read or written. A known one
 * reads its arguments from the stream, acts, and ends its answer with either "ok" or one "error:"
 * line; a result such as a path or pid goes out before the "ok". Exceptions from the installation
 * become error answers, so a failed command does not end the script.
 */
#include "peers/kelto/installation_commands.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace taliq::peer::kelto {

const char kInstallationUsage[] =
    "  install PATH [register]         lay out a KELTO installation (and set INSTALLDIR)\n"
    "  dept-add ID PARENT NAME         add a department\n"
    "  dept-change ID PARENT NAME      change a department\n"
    "  dept-remove ID                  remove a department and its memberships\n"
    "  user-add ID ACCOUNT NAME [DEPT...]  add a user with its departments\n"
    "  user-change ID ACCOUNT NAME     change a user's account and name\n"
    "  user-exclude ID 1|0             exclude a user (1) or take it back (0)\n"
    "  user-remove ID                  remove a user and its memberships\n"
    "  level ACCOUNT LEVEL             a user level row\n"
    "  detail ID_TEXT POSITION         a user detail row\n"
    "  store-file ID TEXT              a file of the file store\n"
    "  photo USER_ID ENTRY TEXT        a photo archive with one entry\n"
    "  file-server PROGRAM             start a file-server stand-in, prints pid=N\n";

namespace {

// Takes what is left of the line as one value, so names and texts may hold blanks. After "dept-add
// 5 1 Research Lab" has read 5 and 1, this gives "Research Lab"; only leading blanks are dropped,
// and nothing left gives "".
std::string Rest(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    const auto start = rest.find_first_not_of(' ');
    return start == std::string::npos ? "" : rest.substr(start);
}

// Text that does not start with a number makes stol throw, which the handler answers as an error.
std::int32_t Number(const std::string& text) {
    return static_cast<std::int32_t>(std::stol(text));
}

}  // namespace

bool HandleInstallationCommand(std::unique_ptr<KeltoInstallation>& installation,
                               const std::string& command, std::istringstream& in,
                               std::ostream& out) {
    // Must name each command handled below: one left out here would be reported as not an
    // installation command.
    static const char* const kCommands[] = {
        "install",    "dept-add",     "dept-change", "dept-remove", "user-add",
        "user-change", "user-exclude", "user-remove", "level",       "detail",
        "store-file", "photo",        "file-server"};
    if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
        return false;
    }
    try {
        std::string a, b, c;
        // Each condition compares the command before it reads, so only the matching branch
        // consumes arguments. A missing argument fails the read and falls through to an error
        // answer.
        if (command == "install" && (in >> a)) {
            in >> b;
            // The new installation is built before the old one is destroyed; if building throws,
            // the old one stays in use.
            installation = std::make_unique<KeltoInstallation>(a);
            if (b == "register") {
                installation->RegisterInstallDir();
            }
        } else if (!installation) {
            out << "error: no installation (install PATH first)" << std::endl;
            return true;
        } else if ((command == "dept-add" || command == "dept-change") && (in >> a >> b)) {
            // Braced initializers are evaluated left to right, and both numbers are already read,
            // so Rest sees only the name.
            const PeerDepartment department{Number(a), Number(b), Rest(in)};
            if (command == "dept-add") {
                installation->AddDepartment(department);
            } else {
                installation->ChangeDepartment(department);
            }
        } else if (command == "dept-remove" && (in >> a)) {
            installation->RemoveDepartment(Number(a));
        } else if (command == "user-add" && (in >> a >> b >> c)) {
            PeerUser user;
            user.id = Number(a);
            user.account = b;
            // The name is a single word here, because the words after it are department ids.
            user.name = c;
            std::vector<std::int32_t> departments;
            for (std::string department; in >> department;) {
                departments.push_back(Number(department));
            }
            installation->AddUser(user, departments);
        } else if (command == "user-change" && (in >> a >> b)) {
            // Only these fields come from the script; ChangeUser writes the others too, with the
            // values a fresh PeerUser has.
            PeerUser user;
            user.id = Number(a);
            user.account = b;
            user.name = Rest(in);
            installation->ChangeUser(user);
        } else if (command == "user-exclude" && (in >> a >> b)) {
            installation->ExcludeUser(Number(a), b == "1");
        } else if (command == "user-remove" && (in >> a)) {
            installation->RemoveUser(Number(a));
        } else if (command == "level" && (in >> a >> b)) {
            installation->SetLevel(a, Number(b));
        } else if (command == "detail" && (in >> a)) {
            installation->AddDetail(a, Rest(in));
        } else if (command == "store-file" && (in >> a)) {
            out << "path=" << installation->AddStoredFile(a, Rest(in)).string() << "\n";
        } else if (command == "photo" && (in >> a >> b)) {
            out << "path=" << installation->AddPhoto(Number(a), {{b, Rest(in)}}).string() << "\n";
        } else if (command == "file-server" && (in >> a)) {
            out << "pid=" << installation->StartProcess(a) << "\n";
        } else {
            out << "error: bad arguments for " << command << std::endl;
            return true;
        }
    } catch (const std::exception& error) {
        out << "error: " << error.what() << std::endl;
        return true;
    }
    out << "ok" << std::endl;
    return true;
}

}  // namespace taliq::peer::kelto
