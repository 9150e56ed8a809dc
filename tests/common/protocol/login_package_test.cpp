/*
 * Checks the login, session refresh and activated user codecs against the wire format. Requests
 * are encoded and compared as hex with literal bytes or with fields joined by the wire helpers.
 * Answers go the other way: fields are put in the common wrapper, decoded into a new package and
 * compared member by member.
 */
#include <gtest/gtest.h>

#include "common/protocol/login_package.h"
#include "common/protocol/wire.h"

namespace taliq::protocol {
namespace {

using test::wire::Hex;
using test::wire::LengthField;
using test::wire::Varint;
using test::wire::VarintField;
using test::wire::Wrapper;

TEST(LoginRequest, ClientKeyIsAlwaysPresent) {
    struct Case {
        std::string key;
        std::string expected;
    };
    // An empty key still produces its tag and a zero length. The last key is built with a length
    // so that its inner zero byte is part of the three bytes sent.
    const Case cases[] = {
        {"", "0A 00"},
        {"abc", "0A 03 61 62 63"},
        {std::string("k\0y", 3), "0A 03 6B 00 79"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(EncodeLoginRequestPackage(c.key)), c.expected);
    }
}

TEST(RefreshRequest, CarriesAllThreeFieldsWithTheProgramVersion) {
    const std::string version = TALIQ_TEST_PROGRAM_VERSION;
    // Built from the same macro the build supplies, so the expected bytes follow a version change
    // without an edit here.
    const std::string version_field = LengthField(3, version);
    struct Case {
        std::uint64_t vid;
        std::string token;
        std::string expected;
    };
    // Zero and empty values must still be written. In the last row the tag of field 1 is spelled
    // out as 08 and followed by the varint, the same layout VarintField gives the other rows.
    const Case cases[] = {
        {0, "", VarintField(1, 0) + LengthField(2, "") + version_field},
        {300, "tok", VarintField(1, 300) + LengthField(2, "tok") + version_field},
        {UINT64_MAX, "t", "\x08" + Varint(UINT64_MAX) + LengthField(2, "t") + version_field},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(EncodeRefreshSessionKeyRequestPackage(c.vid, c.token)), Hex(c.expected));
    }
    // The largest vid takes the full ten-byte varint.
    EXPECT_EQ(Varint(UINT64_MAX).size(), 10u);
}

TEST(LoginResponse, CopiesEveryFieldAndDefaultsTheMissingOnes) {
    struct Case {
        const char* name;
        std::string data;
        std::uint64_t vid;
        std::string skey;
        std::string refresh_token;
    };
    // Each row lists the wire fields first and then the values expected after decoding; a field
    // left out is expected as 0 or an empty string. The 64-bit vid would lose its upper half if it
    // passed through a 32-bit variable.
    const Case cases[] = {
        {"all", VarintField(1, 42) + LengthField(2, "sk") + LengthField(3, "rt"), 42, "sk", "rt"},
        {"no vid", LengthField(2, "sk") + LengthField(3, "rt"), 0, "sk", "rt"},
        {"64-bit vid", VarintField(1, 0x123456789ABCDEF0ull), 0x123456789ABCDEF0ull, "", ""},
        {"bytes kept whole", LengthField(2, std::string("a\0\xff", 3)), 0,
         std::string("a\0\xff", 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto package = std::make_shared<LoginResponsePackage>();
        ASSERT_TRUE(DecodeLoginResponsePackage(Wrapper(c.data), package));
        EXPECT_EQ(package->vid, c.vid);
        EXPECT_EQ(package->skey, c.skey);
        EXPECT_EQ(package->refresh_token, c.refresh_token);
    }
}

// The key is field 1 in this answer, while the login answer carries it in field 2.
TEST(RefreshResponse, CopiesTheSessionKey) {
    auto package = std::make_shared<RefreshSessionKeyResponsePackage>();
    ASSERT_TRUE(DecodeRefreshSessionKeyResponsePackage(Wrapper(LengthField(1, "new")), package));
    EXPECT_EQ(package->skey, "new");
}

// The count is copied from field 1, not worked out from the list: it says 5 while three ids
// follow. The repeated "b" shows that ids are neither sorted nor merged.
TEST(ActivatedUserResponse, KeepsTheCountAndEveryIdInWireOrder) {
    auto package = std::make_shared<QueryActivatedUserResponsePackage>();
    const std::string data =
        VarintField(1, 5) + LengthField(2, "b") + LengthField(2, "a") + LengthField(2, "b");
    ASSERT_TRUE(DecodeQueryActivatedUserResponsePackage(Wrapper(data), package));
    EXPECT_EQ(package->num, 5u);
    EXPECT_EQ(package->keltoids, (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
}  // namespace taliq::protocol
