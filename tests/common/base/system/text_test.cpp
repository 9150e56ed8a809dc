/*
 * Checks the conversions between UTF-8 and UTF-16, the number texts and the search for control
 * characters in names. Most tests are tables of input and expected result. The number tests also
 * change the global locale and set it back afterwards.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>

#include "common/base/system/text.h"

namespace taliq::base {
namespace {

TEST(TextConversion, ValidTextRoundTrips) {
    // Covers sequences of one to four bytes. The last sample passes its length of 10, because the
    // constructor would otherwise stop at the inner nul.
    const std::string samples[] = {"",
                                   "plain",
                                   "caf\xC3\xA9",
                                   "\xE4\xB8\xAD\xE6\x96\x87",
                                   "\xF0\x9F\x98\x80 smile",
                                   std::string("nul\0inside", 10)};
    for (const auto& sample : samples) {
        EXPECT_EQ(WideToUtf8(Utf8ToWide(sample)), sample);
        EXPECT_EQ(WideToNarrow(Utf8ToWide(sample)), sample);
    }
    // U+1F600 lies beyond 16 bits and becomes two units: less 0x10000 it is 0xF600, whose upper
    // ten bits give D83D and lower ten DE00.
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
    EXPECT_EQ(Utf8ToWide("\xE4\xB8\xAD").size(), 1u);
}

TEST(TextConversion, InvalidBytesAreDropped) {
    struct Case {
        const char* name;
        std::string input;
        std::u16string expected;
    };
    // Only the bad bytes go and the text around them stays. The overlong row spells '/' in three
    // bytes, the surrogate row is U+D800 and the last invalid one is U+110000. In "valid after
    // invalid" the first C3 is dropped and the second still pairs with A9. The literals are split
    // because a following "b" would be read as a hex digit.
    const Case cases[] = {
        {"stray continuation",
         "a\x80"
         "b",
         u"ab"},
        {"lead never used",
         "a\xFF\xC0"
         "b",
         u"ab"},
        {"cut short before ascii",
         "a\xE4\xB8"
         "b",
         u"ab"},
        {"cut short at end", "ab\xF0\x9F\x98", u"ab"},
        {"overlong slash",
         "a\xE0\x80\xAF"
         "b",
         u"ab"},
        {"encoded surrogate",
         "a\xED\xA0\x80"
         "b",
         u"ab"},
        {"beyond unicode",
         "a\xF4\x90\x80\x80"
         "b",
         u"ab"},
        {"valid after invalid", "\xC3\xC3\xA9", u"\u00E9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.input), c.expected) << c.name;
    }
}

TEST(TextConversion, UnpairedSurrogatesAreDroppedOrRefusedForTheNarrowForm) {
    const std::u16string lone_high =
        u"a\xD83D"
        u"b";
    const std::u16string lone_low = u"a\xDE00";
    EXPECT_EQ(WideToUtf8(lone_high), "ab");
    EXPECT_EQ(WideToUtf8(lone_low), "a");
    // The same input that WideToUtf8 shortens makes WideToNarrow throw, so the two differ only for
    // unpaired surrogates here.
    EXPECT_THROW(WideToNarrow(lone_high), std::range_error);
    EXPECT_THROW(WideToNarrow(lone_low), std::range_error);
}

// A process locale with other separators must not change the texts.
class NumberTexts : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            std::locale::global(std::locale("de_DE.UTF-8"));
        } catch (const std::runtime_error&) {
            // Where the German locale is not installed, its constructor throws and a facet with
            // the same separators takes its place. The new locale owns the facet and deletes it.
            std::locale::global(std::locale(std::locale::classic(), new Comma));
        }
    }
    // The global locale belongs to the whole process, so it is put back for the tests that follow.
    void TearDown() override { std::locale::global(std::locale::classic()); }

    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The character with value 3 asks for groups of three digits, so a text that followed the
        // locale would read 1.234.567.
        std::string do_grouping() const override { return "\3"; }
    };
};

TEST_F(NumberTexts, AreLocaleIndependent) {
    // Written as a subtraction because 2147483648 does not fit in an int.
    EXPECT_EQ(IntToString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(IntToString(1234567), "1234567");
    EXPECT_EQ(ULongToString(4294967295u), "4294967295");
    EXPECT_EQ(ULongToWideString(4294967295u), u"4294967295");
    EXPECT_EQ(FormatFixed(1024.0), "1024.000000");
    EXPECT_EQ(FormatFixed(1234567.5), "1234567.500000");
    EXPECT_EQ(FormatFixed(465.66128730773926), "465.661287");
}

TEST(NameControlCharacters, ControlsAndBidirectionalFormattingAreFound) {
    struct Case {
        std::string text;
        bool holds;
    };
    // The rows test both edges of the ranges U+202A to U+202E and U+2066 to U+2069. Neighbours
    // share the first two bytes, so the third decides: e2 80 a9 passes and e2 80 aa is found.
    const Case cases[] = {
        {"report.pdf", false},
        {"\xe6\x8a\xa5\xe5\x91\x8a.docx", false},
        {"tab\there", true},
        {std::string("nul\0", 4), true},
        {"del\x7f", true},
        // U+2029 (paragraph separator) and U+202F (narrow no-break space)
        // border the embedding range; U+2065 and U+206A border the isolates.
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", false},
        {"a\xe2\x80\xaa", true},  // U+202A left-to-right embedding
        {"a\xe2\x80\xab", true},  // U+202B right-to-left embedding
        {"a\xe2\x80\xac", true},  // U+202C pop directional formatting
        {"a\xe2\x80\xad", true},  // U+202D left-to-right override
        {"HOSTILE-\xe2\x80\xaenib.exe", true},  // U+202E right-to-left override
        {"\xe2\x81\xa6x", true},  // U+2066 left-to-right isolate
        {"\xe2\x81\xa7x", true},  // U+2067 right-to-left isolate
        {"\xe2\x81\xa8x", true},  // U+2068 first strong isolate
        {"\xe2\x81\xa9x", true},  // U+2069 pop directional isolate
        {"cut\xe2\x80", false},    // a truncated sequence is not a control
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HoldsNameControlCharacter(c.text), c.holds) << c.text;
    }
}

}  // namespace
}  // namespace taliq::base
