/*
 * Checks how the program's arguments are joined into one line, how that line is turned into a
 * single action, and how a result code becomes an exit status. The three functions are tested
 * apart, with plain values and no set-up.
 */
#include "service/program/command_line.h"

#include <gtest/gtest.h>

#include "service/program/registration.h"

namespace taliq::service {
namespace {

TEST(CommandLineTest, SwitchesAfterDashOrSlashInAnyCase) {
    struct Case {
        const char* line;
        CommandAction action;
    };
    // A switch may begin in the middle of a word: in --Service the second dash starts it, and in
    // x-Service the x is passed over. Words that are not known, such as -Embedding, leave the
    // action at kStart.
    const Case cases[] = {
        {"", CommandAction::kStart},
        {"Service", CommandAction::kStart},  // no '-' or '/'
        {"-Service", CommandAction::kService},
        {"/service", CommandAction::kService},
        {"-SERVICE", CommandAction::kService},
        {"-RegServer", CommandAction::kRegServer},
        {"/regserver", CommandAction::kRegServer},
        {"-UnregServer", CommandAction::kUnregServer},
        {"/UNREGSERVER", CommandAction::kUnregServer},
        {"-RegServerPerUser", CommandAction::kRegServerPerUser},
        {"/unregserverperuser", CommandAction::kUnregServerPerUser},
        {"-RegServerX", CommandAction::kStart},      // whole words only
        {"-Reg", CommandAction::kStart},
        {"-Services", CommandAction::kStart},
        {"-Service -RegServer", CommandAction::kRegServer},  // registration first
        {"/service\t/unregserver", CommandAction::kUnregServer},
        {"-UnregServer -RegServer", CommandAction::kUnregServer},  // first as they stand
        {"-RegServer -UnregServer", CommandAction::kRegServer},
        {"--Service", CommandAction::kService},
        {"x-Service", CommandAction::kService},
        {"-Service\t", CommandAction::kService},
        {"-Embedding", CommandAction::kStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ParseCommandLine(c.line), c.action);
    }
}

TEST(CommandLineTest, ArgumentsJoinWithBlanks) {
    // The program name is dropped, and the blank inside the last argument is not quoted.
    const char* argv[] = {"prog", "-a", "/b c"};
    EXPECT_EQ(JoinArguments(3, argv), "-a /b c");
    EXPECT_EQ(JoinArguments(1, argv), "");
}

TEST(CommandLineTest, ExitStatusIsTheLowByte) {
    EXPECT_EQ(ExitStatusFromCode(0), 0);
    EXPECT_EQ(ExitStatusFromCode(kEFail), 5);
    EXPECT_EQ(ExitStatusFromCode(2), 2);
    // The low byte is 0 here and for 256, which would read as success, so a nonzero code of this
    // kind becomes 255. For -1 the low byte is 255 already.
    EXPECT_EQ(ExitStatusFromCode(static_cast<std::int32_t>(0x80070000u)), 255);
    EXPECT_EQ(ExitStatusFromCode(256), 255);
    EXPECT_EQ(ExitStatusFromCode(-1), 255);
}

}  // namespace
}  // namespace taliq::service
