/*
 * Exercises the logging calls and reads back, through a capturing output hook, the lines they
 * produce. An XLogger gathers level, tag, source position and text and hands over its line when it
 * is destroyed, so tests use a temporary or close a block before they read log().lines(). The
 * level and the hook are settings that later calls obey, so they are set ahead of the logging they
 * should affect. Assertions and formatting faults come out at kLevelFatal whatever level the
 * caller gave.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "cdn/comm/xlogger.h"
#include "platform/threads/threads.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;
using cdntest::ManualClock;
using cdntest::XLogCapture;

class XLoggerTest : public CdnLogTest {};

struct FilterCase {
    int minLevel;
    int lineLevel;
    bool reachesHook;
};

// A line passes when its level is at least the minimum: with kLevelInfo set, kLevelInfo itself
// gets through and kLevelDebug does not. kLevelNone stops even kLevelFatal.
TEST_F(XLoggerTest, MinimumLevelFiltersBeforeFormatting) {
    const FilterCase cases[] = {
        {kLevelNone, kLevelError, false}, {kLevelNone, kLevelFatal, false},
        {kLevelInfo, kLevelDebug, false}, {kLevelInfo, kLevelVerbose, false},
        {kLevelInfo, kLevelInfo, true},   {kLevelInfo, kLevelError, true},
        {kLevelAll, kLevelVerbose, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.minLevel << " line " << c.lineLevel);
        log().clear();
        XLogSetLevel(c.minLevel);
        XLOG_PRINTF(c.lineLevel, "CTestTag", "value = %d", 42);
        auto lines = log().lines();
        ASSERT_EQ(lines.size(), c.reachesHook ? 1u : 0u);
        if (c.reachesHook) {
            // The text alone: the library adds no prefix of its own.
            EXPECT_EQ(lines[0].text, "value = 42");
            EXPECT_EQ(lines[0].level, c.lineLevel);
            EXPECT_EQ(lines[0].tag, "CTestTag");
            EXPECT_NE(lines[0].file.find("xlogger_test.cpp"), std::string::npos);
            EXPECT_GT(lines[0].line, 0);
            EXPECT_EQ(lines[0].pid, ::getpid());
            EXPECT_EQ(lines[0].tid, taliq::platform::CurrentThreadId());
            EXPECT_GT(lines[0].maintid, 0);
        }
    }
}

TEST_F(XLoggerTest, AssertionLinesIgnoreTheLevelAndReturn) {
    XLogSetLevel(kLevelNone);
    XLOG_PRINTF(kLevelError, "CTestTag", "dropped");
    // These three come through although kLevelNone has just dropped the line above. Each must
    // return to its caller, or the checks below would not be reached.
    __ASSERT("file.cpp", 12, "void f()", "x > 0");
    __ASSERTF("file.cpp", 13, "void g()", "p", "_len=%d", 5);
    CDN_ASSERT(1 + 1 == 3);
    auto lines = log().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "[ASSERT(x > 0)]");
    EXPECT_EQ(lines[0].level, kLevelFatal);
    EXPECT_EQ(lines[0].tag, "assert");
    EXPECT_EQ(lines[0].file, "file.cpp");
    EXPECT_EQ(lines[0].line, 12);
    EXPECT_EQ(lines[0].tid, taliq::platform::CurrentThreadId());
    EXPECT_EQ(lines[1].text, "[ASSERT(p)]_len=5");
    EXPECT_EQ(lines[2].text, "[ASSERT(1 + 1 == 3)]");
}

TEST_F(XLoggerTest, WithoutAHookNothingIsWritten) {
    XLogSetOutputHook(nullptr);
    XLOG_PRINTF(kLevelError, "CTestTag", "lost");
    __ASSERT("file.cpp", 1, "f", "lost");
    EXPECT_EQ(XLogWrite(nullptr, "lost"), 0);
    EXPECT_TRUE(log().lines().empty());
}

struct TypeSafeCase {
    const char* format;
    const char* expected;
    bool faulty;
};

// A numbered placeholder also advances the position that %_ reads: in "%0, %0, %_" two
// placeholders came before, so %_ takes argument 2, "C", and in "%1%_" both give "B". A fault is
// written into the text where the placeholder stood and raises the line to kLevelFatal. For "%d"
// just the percent sign is consumed, so the d still follows as plain text.
TEST_F(XLoggerTest, TypeSafePlaceholders) {
    const char* notFit = "{!!! void XLogger::DoTypeSafeFormat: %";
    const TypeSafeCase cases[] = {
        {"%_ and %_", "A and B", false},
        {"%0, %0, %_", "A, A, C", false},
        {"%1%_", "BB", false},
        {"%2-%1-%0", "C-B-A", false},
        {"100%%", "100%", false},
        {"%d", "{!!! void XLogger::DoTypeSafeFormat: %d not fit mode !!!}d", true},
        {"%5", "{!!! void XLogger::DoTypeSafeFormat: _args[5] == NULL !!!}", true},
        {"%_%_%_%_", "ABC{!!! void XLogger::DoTypeSafeFormat: _args[3] == NULL !!!}", true},
        {"end%", "end{!!! void XLogger::DoTypeSafeFormat: % not fit mode !!!}", true},
    };
    (void)notFit;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        log().clear();
        // The temporary dies at the end of this statement, which writes the line. Three arguments
        // are passed, so indexes from 3 up are missing.
        XLogger(kLevelInfo, "CTestTag", __FILE__, __func__, __LINE__)(c.format, "A", "B", "C");
        auto lines = log().lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected);
        EXPECT_EQ(lines[0].level, c.faulty ? kLevelFatal : kLevelInfo);
    }
}

TEST_F(XLoggerTest, ArgumentsTurnIntoText) {
    const char* nullText = nullptr;
    int marker = 0;
    XLOG_TS(kLevelInfo, "T", "%_|%_|%_|%_|%_|%_", INT32_MIN, UINT32_MAX, INT64_MIN,
            std::string("str"), true, static_cast<uint16_t>(65535));
    XLOG_TS(kLevelInfo, "T", "%_", nullText);
    XLOG_TS(kLevelInfo, "T", "%_", static_cast<const void*>(&marker));
    auto lines = log().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "-2147483648|4294967295|-9223372036854775808|str|true|65535");
    EXPECT_EQ(lines[1].text,
              "{!!! void XLogger::DoTypeSafeFormat: _args[0]->ToString() == NULL !!!}");
    EXPECT_EQ(lines[1].level, kLevelFatal);
    char hex[32];
    // The address differs from run to run, so the expected text is built from the same pointer:
    // 0x, then unpadded upper-case digits.
    std::snprintf(hex, sizeof(hex), "0x%lX", reinterpret_cast<unsigned long>(&marker));
    EXPECT_EQ(lines[2].text, hex);
}

TEST(XLogConversions, FixedBuffersNeverOverflow) {
    char buffer[12];
    // INT32_MIN is the longest value: a sign and ten digits make the 11 characters returned, and
    // the terminator takes the twelfth byte.
    EXPECT_EQ(XLogInt32ToText(INT32_MIN, buffer, sizeof(buffer)), 11u);
    EXPECT_STREQ(buffer, "-2147483648");
    EXPECT_EQ(XLogInt32ToText(INT32_MIN, buffer, 11), 0u);  // no room for the terminator
    // Text that does not fit is dropped whole, since a shortened number would read as a different
    // one.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(XLogUInt16ToText(0, buffer, sizeof(buffer)), 1u);
    EXPECT_STREQ(buffer, "0");
    EXPECT_EQ(XLogPointerToHex(0xBEEF, buffer, sizeof(buffer)), 4u);
    EXPECT_STREQ(buffer, "BEEF");
    std::string text = "n=";
    XLogAppendInt(text, -7);
    EXPECT_EQ(text, "n=-7");
}

TEST_F(XLoggerTest, PrintfTextIsCutAt4095AndAMissingFormatIsReported) {
    std::string longText(5000, 'x');
    XLOG_PRINTF(kLevelInfo, "T", "%s", longText.c_str());
    const char* noFormat = nullptr;
    XLogger(kLevelInfo, "T", __FILE__, __func__, __LINE__).printf(noFormat);
    auto lines = log().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string(4095, 'x'));
    EXPECT_EQ(lines[1].text,
              "{!!! XLogger& XLogger::operator()(const char* _format, va_list _list): _format == "
              "NULL !!!}");
    EXPECT_EQ(lines[1].level, kLevelFatal);
}

TEST_F(XLoggerTest, AssertionModeLoggerNeverUsesItsTextAsAFormat) {
    // assertExpr overrides the tag and level given to the constructor and puts its bracket ahead
    // of the text. The finished text contains "%n", which a printf-style call would take as an
    // order to write through an argument, so it has to be passed on as data.
    XLogger(kLevelInfo, "T", "src.cpp", "void f()", 7).assertExpr("size > 0")("rate %_%%n", 100);
    auto lines = log().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[ASSERT(size > 0)]rate 100%n");
    EXPECT_EQ(lines[0].tag, "assert");
    EXPECT_EQ(lines[0].level, kLevelFatal);
    EXPECT_EQ(lines[0].line, 7);
}

TEST_F(XLoggerTest, MergeTakesTheHigherLevelAndJoinsTexts) {
    {
        XLogger target(kLevelInfo, "T", __FILE__, __func__, __LINE__);
        target("first;");
        {
            XLogger source(kLevelError, "T", __FILE__, __func__, __LINE__);
            source("second");
            // Merging moves the text: the source is left empty and writes no line of its own when
            // its block closes.
            source.mergeInto(target);
            EXPECT_TRUE(source.text().empty());
        }
        EXPECT_EQ(target.record().level, kLevelError);
    }
    auto lines = log().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "first;second");
    EXPECT_EQ(lines[0].level, kLevelError);
}

TEST_F(XLoggerTest, ScopeTraceWritesEntryAndElapsedExit) {
    // The clock is replaced before the scope starts, so the elapsed figure comes from
    // advance(1500) alone and can be compared exactly.
    ManualClock::install();
    {
        // The constructor writes the entry line and the destructor the exit line. A null last
        // argument leaves the entry ending in the space after the name; what extra() holds at the
        // end follows the elapsed figure after a comma.
        XLogScope scope(kLevelInfo, "", "CDNHostService::~CDNHostService", __FILE__, __func__,
                        __LINE__, nullptr);
        scope.extra() = "done";
        ManualClock::advance(1500);
    }
    {
        XLogSetLevel(kLevelError);
        XLogScope disabled(kLevelInfo, "", "quiet", __FILE__, __func__, __LINE__, "x");
    }
    EXPECT_EQ(log().texts(),
              (std::vector<std::string>{"-> CDNHostService::~CDNHostService ",
                                        "<- CDNHostService::~CDNHostService +1500, done"}));
}

TEST_F(XLoggerTest, ScopeNameIsCutAt127Characters) {
    std::string name(200, 'n');
    { XLogScope scope(kLevelInfo, "", name.c_str(), __FILE__, __func__, __LINE__, "in"); }
    auto texts = log().texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "-> " + std::string(127, 'n') + " in");
}

}  // namespace
