/*
 * Checks the organisation request encoders byte for byte and the avatar upload decoder field by
 * field. Expected bytes come from literal hex or from the hand-written wire helpers, so the
 * generated code is not compared with itself. Both sides go through Hex, which makes a mismatch
 * readable in the failure output.
 */
#include <gtest/gtest.h>

#include "common/protocol/organization_package.h"
#include "common/protocol/wire.h"

namespace taliq::protocol {
namespace {

using test::wire::Hex;
using test::wire::LengthField;
using test::wire::VarintField;
using test::wire::Wrapper;

TEST(OrganizationRequests, GiveTheKnownBytes) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // The explicit length is needed because the data starts with a NUL; built from the bare
    // literal the string would be empty.
    const std::string picture("\x00\xFF\x10", 3);
    // In the full avatar case the second argument is field 1 (0A 01 37), the image field 2, its
    // size field 3 (18 03) and the first argument field 4 (22 03 61 62 63).
    const Case cases[] = {
        {"sync contacts, empty key", EncodeSyncContactsRequestPackage(""), "0A 00"},
        {"sync contacts", EncodeSyncContactsRequestPackage("ck"), "0A 02 63 6B"},
        {"avatar, all empty", EncodeUploadAvatarRequestPackage("", "", ""),
         "0A 00 12 00 18 00 22 00"},
        {"avatar", EncodeUploadAvatarRequestPackage("abc", "7", picture),
         "0A 01 37 12 03 00 FF 10 18 03 22 03 61 62 63"},
        {"avatar list, empty", EncodeSyncAvatarListRequestPackage({}), ""},
        {"avatar list, empty url", EncodeSyncAvatarListRequestPackage({{"a", ""}}),
         "0A 05 0A 01 61 12 00"},
        {"online, empty", EncodeReportOnlineStatusRequestPackage({}), ""},
        {"online, order and empty entries kept",
         EncodeReportOnlineStatusRequestPackage({"b", "", "a"}), "0A 01 62 0A 00 0A 01 61"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(c.body), c.expected) << c.name;
    }
}

TEST(OrganizationRequests, AvatarListKeepsInputOrder) {
    // The input is not in sorted order, so an encoder that sorted by id would fail here.
    const std::string body =
        EncodeSyncAvatarListRequestPackage({{"z;1", "http://z"}, {"a", "http://a"}});
    EXPECT_EQ(Hex(body), Hex(LengthField(1, LengthField(1, "z;1") + LengthField(2, "http://z")) +
                             LengthField(1, LengthField(1, "a") + LengthField(2, "http://a"))));
}

TEST(OrganizationRequests, ImageSizeCountsBytesNotCharacters) {
    const std::string utf8 = "\xE5\xA4\xB4\xE5\x83\x8F";  // two characters, six bytes
    // 300 needs a two-byte varint (AC 02), both as the length prefix and as the size field.
    const std::string big(300, 'x');
    for (const std::string& image : {utf8, big}) {
        EXPECT_EQ(Hex(EncodeUploadAvatarRequestPackage("u", "1", image)),
                  Hex(LengthField(1, "1") + LengthField(2, image) + VarintField(3, image.size()) +
                      LengthField(4, "u")));
    }
}

TEST(UploadAvatarResponse, CopiesTheUrlWhateverTheResultSays) {
    // Field 1 is the result, here with code 5 and a message, and field 2 the data. Decoding still
    // returns true, so a caller learns nothing about the result code from the return value.
    const std::string failed_result =
        LengthField(1, VarintField(1, 5) + LengthField(2, "server says no"));
    auto package = std::make_shared<UploadAvatarResponsePackage>();
    ASSERT_TRUE(DecodeUploadAvatarResponsePackage(
        failed_result + LengthField(2, LengthField(1, "http://img")), package));
    EXPECT_EQ(package->url, "http://img");

    auto plain = std::make_shared<UploadAvatarResponsePackage>();
    ASSERT_TRUE(DecodeUploadAvatarResponsePackage(Wrapper(LengthField(1, "u2")), plain));
    EXPECT_EQ(plain->url, "u2");
}

}  // namespace
}  // namespace taliq::protocol
