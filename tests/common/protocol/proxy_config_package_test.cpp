/*
 * Checks how a proxy configuration response is decoded and what the decoder writes to the log.
 * Bodies are built with the hand-written wire helpers, and LogCapture collects the log lines for
 * comparison. A successful decode must log the data message in Base64 with the password left out,
 * so the unpadded Base64 encoder is tested first and then used to build the expected lines. A
 * failed decode must leave the item unset and log only the protobuf runtime's report.
 */
#include <gtest/gtest.h>

#include "common/protocol/base64.h"
#include "common/protocol/cgi/pb/proxy_config.pb.h"
#include "common/protocol/proxy_config_package.h"
#include "common/protocol/wire.h"
#include "support/log_capture.h"

namespace taliq::protocol {
namespace {

using test::wire::Bytes;
using test::wire::LengthField;
using test::wire::OkResult;
using test::wire::VarintField;
using test::wire::Wrapper;

TEST(Base64Encode, StandardAlphabetWithoutPadding) {
    // Lengths 1, 2 and 3 cover the possible remainders. "a" is 0x61, split into 011000 and 010000,
    // which gives "YQ" with no "==" after it. FB FF splits into 62, 63 and 60, giving "+/8", so
    // both non-alphanumeric characters are covered.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "YQ"},
        {"ab", "YWI"},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA"},
        {std::string("\0", 1), "AA"},
        {Bytes({0xFB, 0xFF}), "+/8"},
        {Bytes({0xFF, 0xFF, 0xFF}), "////"},
        {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(base::Base64Encode(input), expected);
    }
    // n bytes give ceil(8n / 6) characters, with no line breaks.
    const std::string long_input(1000, '\xA5');
    const std::string encoded = base::Base64Encode(long_input);
    // Adding 5 before the integer division rounds up: 1000 bytes give 8005 / 6 = 1334 characters.
    EXPECT_EQ(encoded.size(), (8 * long_input.size() + 5) / 6);
    EXPECT_EQ(encoded.find_first_of("=\r\n"), std::string::npos);
}

const std::string kLinePrefix = "[DecodeGetProxyConfigResponsePackage] package item:";

// One response with the item it must fill and the data its log line may reveal.
struct ProxyCase {
    const char* name;
    std::string data;  // the data message, sent only when has_data
    bool has_data;
    ProxyConfigItem item;
    // What the log line may show: `data` without the password.
    std::string logged;
};

TEST(GetProxyConfigResponse, FillsTheItemAndLogsTheDataWithoutThePassword) {
    const std::string with_password =
        LengthField(1, LengthField(1, "proxy.local") + VarintField(2, 3128) +
                           LengthField(3, "user") + LengthField(4, "s3cret"));
    // The same item as above minus field 4, the password. Its lengths are computed anew, as they
    // must be in the logged message.
    const std::string without_password = LengthField(
        1, LengthField(1, "proxy.local") + VarintField(2, 3128) + LengthField(3, "user"));
    const ProxyCase cases[] = {
        {"address and port",
         LengthField(1, LengthField(1, "10.0.0.1") + VarintField(2, 3128)),
         true,
         {"10.0.0.1", 3128, "", ""},
         LengthField(1, LengthField(1, "10.0.0.1") + VarintField(2, 3128))},
        {"with password",
         with_password,
         true,
         {"proxy.local", 3128, "user", "s3cret"},
         without_password},
        {"largest port",
         LengthField(1, VarintField(2, UINT32_MAX)),
         true,
         {"", UINT32_MAX, "", ""},
         LengthField(1, VarintField(2, UINT32_MAX))},
        {"empty item", LengthField(1, ""), true, {"", 0, "", ""}, LengthField(1, "")},
        {"data without item", "", true, {"", 0, "", ""}, ""},
        {"no data", "", false, {"", 0, "", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the count of one line below covers this decode alone.
        test::LogCapture log;
        auto package = std::make_shared<GetProxyConfigResponsePackage>();
        // An empty data message and an absent one are different bodies: Wrapper("") still writes
        // field 2 with length 0, OkResult() does not. Both have to give a default item.
        const std::string body = c.has_data ? Wrapper(c.data) : OkResult();
        ASSERT_TRUE(DecodeGetProxyConfigResponsePackage(body, package));
        // Callers may rely on an item being there after a successful decode, even when the
        // response carried no data. The assertion also guards the dereferences below.
        ASSERT_TRUE(package->proxy_item);
        EXPECT_EQ(package->proxy_item->address, c.item.address);
        EXPECT_EQ(package->proxy_item->port, c.item.port);
        EXPECT_EQ(package->proxy_item->username, c.item.username);
        EXPECT_EQ(package->proxy_item->password, c.item.password);

        const auto texts = log.Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], kLinePrefix + base::Base64Encode(c.logged));
        // Only with a password do the data and the logged form differ; in the other cases this
        // check would contradict the one above.
        if (!c.item.password.empty()) {
            EXPECT_EQ(texts[0].find(base::Base64Encode(c.data)), std::string::npos);
        }
    }
}

TEST(GetProxyConfigResponse, LoggedDataIsReserializedInFieldOrder) {
    // Fields out of number order come back in order; the values are the same.
    const std::string item = VarintField(2, 8080) + LengthField(1, "h");
    test::LogCapture log;
    auto package = std::make_shared<GetProxyConfigResponsePackage>();
    // The port comes first in the body, but the expected log line has the address first. The log
    // therefore shows the parsed message serialized again, not the received bytes.
    ASSERT_TRUE(DecodeGetProxyConfigResponsePackage(Wrapper(LengthField(1, item)), package));
    EXPECT_EQ(package->proxy_item->port, 8080u);
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], kLinePrefix + base::Base64Encode(LengthField(
                                          1, LengthField(1, "h") + VarintField(2, 8080))));
}

// The body is a result of two bytes, 08 00: a code of 0 and no field 2. A required field is
// missing, so decoding returns false.
TEST(GetProxyConfigResponse, AFailedDecodeLogsOnlyTheRuntimeReport) {
    test::LogCapture log;
    auto package = std::make_shared<GetProxyConfigResponsePackage>();
    // A result without its message.
    EXPECT_FALSE(DecodeGetProxyConfigResponsePackage(Bytes({0x0A, 0x02, 0x08, 0x00}), package));
    EXPECT_FALSE(package->proxy_item);
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // The runtime's own report reaches the project's log, not stderr.
    EXPECT_EQ(texts[0].rfind("[Protobuf] ERROR ", 0), 0u) << texts[0];
    // The report has to name both the message type and the path of the missing field, which is
    // what makes it useful in a log.
    EXPECT_NE(texts[0].find("proxy_config.tq_GetConfigRsp_Wrapper"), std::string::npos);
    EXPECT_NE(texts[0].find("result.message"), std::string::npos);
}

}  // namespace
}  // namespace taliq::protocol
