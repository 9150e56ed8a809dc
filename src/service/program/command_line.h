#pragma once

#include <string>
#include <string_view>

namespace taliq::service {

// What the program's command line asks for.
enum class CommandAction {
    kStart,  // no registration switch: run as a service or a local server
    kRegServer,
    kUnregServer,
    kRegServerPerUser,
    kUnregServerPerUser,
    kService,  // register, then install the service
};

// Switches are the words after '-' or '/' (anywhere in the line), compared
// without letter case up to the next blank or tab. The first of the four
// registration switches wins; "Service" counts only when none of them is there.
CommandAction ParseCommandLine(std::string_view command_line);

// argv[1..] joined with blanks, the form the parser reads.
std::string JoinArguments(int argc, const char* const* argv);

const char* CommandActionName(CommandAction action);

}  // namespace taliq::service
