/*
 * Compares the bind token request with hand-written hex, and checks that a CDN rule wrapped by the
 * wire helpers comes out of the decoder byte for byte.
 */
#include <gtest/gtest.h>

#include "common/protocol/cdn_package.h"
#include "common/protocol/gap_package.h"
#include "common/protocol/wire.h"

namespace taliq::protocol {
namespace {

using test::wire::Hex;
using test::wire::LengthField;
using test::wire::Wrapper;

// Token 0 is still written, as 08 00. 128 is the first value to need a second varint byte: 80
// holds seven zero bits and the continuation bit, 01 the rest.
TEST(BindTokenRequest, TokenIsAlwaysOneVarintField) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "08 00"},
        {1, "08 01"},
        {127, "08 7F"},
        {128, "08 80 01"},
        {0xFFFFFFFFull, "08 FF FF FF FF 0F"},
        {UINT64_MAX, "08 FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const auto& [token, expected] : cases) {
        EXPECT_EQ(Hex(EncodeBindTokenRequestPackage(token)), expected);
    }
}

TEST(CdnRuleResponse, RuleBytesArriveWholeWithTheirZeros) {
    // Explicit lengths keep the zeros that a plain literal would end at. The 70000-zero rule also
    // needs a three-byte length varint.
    const std::string cases[] = {
        std::string("\0", 1),
        std::string("ab\0\0cd\0", 7),
        std::string(70000, '\0') + "tail",
        "",
    };
    for (const auto& rule : cases) {
        SCOPED_TRACE(rule.size());
        auto package = std::make_shared<QueryCdnConfigResponsePackage>();
        ASSERT_TRUE(DecodeQueryCdnConfigResponsePackage(Wrapper(LengthField(1, rule)), package));
        EXPECT_EQ(package->cdn_rule.size(), rule.size());
        EXPECT_EQ(package->cdn_rule, rule);
    }
}

}  // namespace
}  // namespace taliq::protocol
