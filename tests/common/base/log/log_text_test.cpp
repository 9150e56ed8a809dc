/*
 * Checks the text forms used in log lines. Foreign text gets its control characters and
 * backslashes escaped and is cut after 512 characters; paths, error codes and bytes have fixed
 * notations.
 */
#include "common/base/log/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace taliq::base {
namespace {

TEST(LogTextTest, ServerTextIsEscapedAndCut) {
    EXPECT_EQ(ServerTextForLog("ok"), "ok");
    EXPECT_EQ(ServerTextForLog("line\r\nX-Injected: 1\\"), "line\\x0D\\x0AX-Injected: 1\\\\");
    // The explicit length of 9 keeps the zero byte, where a plain literal would end.
    EXPECT_EQ(ServerTextForLog(std::string("a\x1b[31m\x7f\0b", 9)), "a\\x1B[31m\\x7F\\x00b");
    EXPECT_EQ(ServerTextForLog("caf\xc3\xa9"), "caf\xc3\xa9");  // UTF-8 stays readable
    EXPECT_EQ(ServerTextForLog(std::string(512, 'x')), std::string(512, 'x'));
    EXPECT_EQ(ServerTextForLog(std::string(600, 'x')), std::string(512, 'x') + "...");
}

TEST(LogTextTest, PathsErrorsAndDigestsKeepTheirLogForm) {
    EXPECT_EQ(QuotedPath("/tmp/a b.txt"), "\"/tmp/a b.txt\"");
    // An ampersand goes before each inner quote and each ampersand.
    EXPECT_EQ(QuotedPath("/a/b \"c\"&d"), "\"/a/b &\"c&\"&&d\"");
    EXPECT_EQ(ErrorText(std::make_error_code(std::errc::no_such_file_or_directory)), "generic:2");
    EXPECT_EQ(HexText(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(HexText(""), "");
}

}  // namespace
}  // namespace taliq::base
