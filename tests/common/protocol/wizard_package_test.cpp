/*
 * Checks the set-up wizard's request encoders against known bytes and its response decoders
 * against bodies built by hand. The two local Wrapper overloads build a response from a chosen
 * result code and message, with or without data. This lets the tests show that the result message
 * reaches the package even for a negative code or absent data.
 */
#include <gtest/gtest.h>

#include "common/protocol/wire.h"
#include "common/protocol/wizard_package.h"

namespace taliq::protocol {
namespace {

using test::wire::Hex;
using test::wire::LengthField;
using test::wire::VarintField;

// A wrapper whose result carries `code` and `message`, with data when given.
std::string Wrapper(std::int32_t code, const std::string& message) {
    // Protobuf writes a negative int32 as a varint sign-extended to 64 bits, so the upper half is
    // filled with ones: -2809 becomes 0xFFFFFFFFFFFFF507 and takes ten bytes. Without this the
    // bytes would differ from a real encoder's.
    return LengthField(1, VarintField(1, static_cast<std::uint32_t>(code) |
                                             (code < 0 ? 0xFFFFFFFF00000000ull : 0)) +
                              LengthField(2, message));
}
std::string Wrapper(std::int32_t code, const std::string& message, const std::string& data) {
    return Wrapper(code, message) + LengthField(2, data);
}

TEST(WizardRequests, FlagsAndVersionsAreAlwaysPresent) {
    // False is written out as 08 00, not left out, so the receiver can tell it from an absent
    // flag.
    EXPECT_EQ(Hex(EncodeInviteAllMembersRequestPackage(false)), "08 00");
    EXPECT_EQ(Hex(EncodeInviteAllMembersRequestPackage(true)), "08 01");
    EXPECT_EQ(Hex(EncodeCheckUpdateRequestPackage("")), "0A 00");
    EXPECT_EQ(Hex(EncodeCheckUpdateRequestPackage("1.0")), "0A 03 31 2E 30");
}

TEST(SyncResultResponse, TakesTheResultMessageAlsoWithoutData) {
    struct Case {
        const char* name;
        std::string body;
        bool decoded;
        std::uint32_t total, done;
        std::size_t failed;
        std::string message;
    };
    const std::string counts = VarintField(1, 10) + VarintField(2, 10);
    // A failed user is field 3 of the data: id, name, error code and error message in fields 1 to
    // 4.
    const std::string user = LengthField(3, VarintField(1, 7) + LengthField(2, "u7") +
                                                VarintField(3, 5) + LengthField(4, "bad"));
    // A negative code still decodes, so the return value tells only whether the bytes could be
    // parsed. In the last case both bytes have the continuation bit set and the first tag never
    // ends; the package keeps its zeros and empty strings.
    const Case cases[] = {
        {"finished", Wrapper(0, "ok", counts), true, 10, 10, 0, "ok"},
        {"no data", Wrapper(0, "busy"), true, 0, 0, 0, "busy"},
        {"one failed user", Wrapper(-2809, "partly", counts + user), true, 10, 10, 1, "partly"},
        {"not a wrapper", "\xff\xff", false, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto package = std::make_shared<QuerySyncOrganizationResultResponsePackage>();
        EXPECT_EQ(DecodeQuerySyncOrganizationResultResponsePackage(c.body, package), c.decoded);
        EXPECT_EQ(package->total_sum, c.total);
        EXPECT_EQ(package->has_do_sum, c.done);
        // Asserted, not just expected, because the checks below index the first entry.
        ASSERT_EQ(package->fail_list.size(), c.failed);
        EXPECT_EQ(package->error_message, c.message);
        if (c.failed == 1) {
            EXPECT_EQ(package->fail_list[0]->id, 7u);
            EXPECT_EQ(package->fail_list[0]->username, "u7");
            EXPECT_EQ(package->fail_list[0]->errcode, 5);
            EXPECT_EQ(package->fail_list[0]->errmsg, "bad");
        }
    }
}

TEST(ConflictListResponse, KeepsTheAnswerOrder) {
    std::string list;
    // Neither ascending nor descending, so sorting by id in either direction would move an entry.
    for (int id : {3, 1, 2}) {
        list += LengthField(1, LengthField(1, "p" + std::to_string(id) + ".exe") +
                                   LengthField(2, "P") + VarintField(3, id) + VarintField(4, 0));
    }
    auto package = std::make_shared<QueryConflictPluginsResponsePackage>();
    ASSERT_TRUE(DecodeQueryConflictPluginsResponsePackage(Wrapper(0, "", list), package));
    ASSERT_EQ(package->list.size(), 3u);
    EXPECT_EQ(package->list[0]->id, 3u);
    EXPECT_EQ(package->list[0]->exe_name, "p3.exe");
    EXPECT_EQ(package->list[2]->id, 2u);
}

}  // namespace
}  // namespace taliq::protocol
