/*
 * Turns the program's arguments into one CommandAction. JoinArguments flattens argv into a line,
 * and ParseCommandLine scans it through ForEachSwitch, first for the registration words and then
 * for "Service". The bounds between arguments are lost on the way, so a '-' or '/' inside a path
 * or a longer word can begin a switch too.
 */
#include "service/program/command_line.h"

#include <cctype>

namespace taliq::service {
namespace {

// True when `word` stands at `text` and ends there (end, blank or tab).
bool WordEquals(std::string_view text, std::string_view word) {
    std::size_t end = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') {
        ++end;
    }
    // Equal lengths keep "RegServerPerUser" (16) from matching "RegServer" (9), and keep word[i]
    // below in range.
    if (end != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < end; ++i) {
        // tolower is undefined for negative values, which a plain char can hold, hence the casts.
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}

// Offers the rest of the line after each mark until the visitor returns true. For "--Service" it
// offers "-Service", which does not match, and then "Service", which does.
template <typename Visit>
bool ForEachSwitch(std::string_view line, Visit visit) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '-' || line[i] == '/') {
            if (visit(line.substr(i + 1))) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

CommandAction ParseCommandLine(std::string_view command_line) {
    struct Registration {
        const char* word;
        CommandAction action;
    };
    static constexpr Registration kRegistrations[] = {
        {"UnregServer", CommandAction::kUnregServer},
        {"RegServer", CommandAction::kRegServer},
        {"UnregServerPerUser", CommandAction::kUnregServerPerUser},
        {"RegServerPerUser", CommandAction::kRegServerPerUser},
    };
    CommandAction found = CommandAction::kStart;
    if (ForEachSwitch(command_line, [&](std::string_view token) {
            for (const auto& registration : kRegistrations) {
                if (WordEquals(token, registration.word)) {
                    found = registration.action;
                    return true;
                }
            }
            return false;
        })) {
        return found;
    }
    // Runs after the whole line held no registration word, so "-Service -RegServer" means
    // kRegServer.
    if (ForEachSwitch(command_line,
                      [](std::string_view token) { return WordEquals(token, "Service"); })) {
        return CommandAction::kService;
    }
    return CommandAction::kStart;
}

std::string JoinArguments(int argc, const char* const* argv) {
    std::string line;
    // Skips argv[0]: a program path such as "/opt/Service" would otherwise be read as the Service
    // switch.
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line += ' ';
        }
        line += argv[i];
    }
    return line;
}

const char* CommandActionName(CommandAction action) {
    switch (action) {
        case CommandAction::kStart:
            return "Start";
        case CommandAction::kRegServer:
            return "RegServer";
        case CommandAction::kUnregServer:
            return "UnregServer";
        case CommandAction::kRegServerPerUser:
            return "RegServerPerUser";
        case CommandAction::kUnregServerPerUser:
            return "UnregServerPerUser";
        case CommandAction::kService:
            return "Service";
    }
    return "?";
}

}  // namespace taliq::service
