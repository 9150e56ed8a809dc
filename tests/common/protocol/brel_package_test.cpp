/*
 * Checks the wire format of the upload and download requests and the reading of their responses.
 * Requests are filled in as packages, encoded and compared byte for byte as hex text, so field
 * order and the presence of empty fields matter. Responses go the other way: a hand-built data
 * message is wrapped, decoded into a package and compared field by field.
 */
#include <gtest/gtest.h>

#include "common/protocol/brel_package.h"
#include "common/protocol/wire.h"

namespace taliq::protocol {
namespace {

using test::wire::Hex;
using test::wire::LengthField;
using test::wire::VarintField;
using test::wire::Wrapper;

// Fields 6, 7, 9 and 10 are constants here because no package member supplies them. The fields are
// joined in ascending number order, as the encoder must write them.
std::string ExpectedCreateRequest(const std::string& pass, std::uint32_t size,
                                  const std::string& md5, const std::string& sha,
                                  const std::string& userpath) {
    // Field 5 never travels; 9 and 10 always do.
    return LengthField(1, pass) + VarintField(2, size) + LengthField(3, md5) + LengthField(4, sha) +
           LengthField(6, "direct") + LengthField(7, "2") + LengthField(8, userpath) +
           VarintField(9, 0) + VarintField(10, 1);
}

TEST(BrelUploadRequest, AlwaysCarriesTheNineFieldsAndTheLow32BitsOfTheSize) {
    // Both digests are raw bytes, not hex text. Zero bytes would be lost if the encoder treated
    // the string as null-terminated.
    const std::string md5(16, '\0');
    const std::string sha(20, '\xEE');
    struct Case {
        std::uint64_t size;
        std::uint32_t on_wire;
    };
    // The size is taken modulo 2^32: 0x100000001 leaves 1, and exactly 0x100000000 leaves 0, which
    // is still written as a field.
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {0xFFFFFFFFull, 0xFFFFFFFFu},
        {0x100000000ull, 0},
        {0x100000001ull, 1},
        {UINT64_MAX, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto package = std::make_shared<QueryBrelUploadConfigRequestPackage>();
        package->pass = "report.pdf";
        package->userpath = "/tmp/x/report.pdf";
        package->md5 = md5;
        package->sha = sha;
        package->size = c.size;
        EXPECT_EQ(
            Hex(EncodeQueryBrelUploadConfigRequestPackage(package)),
            Hex(ExpectedCreateRequest("report.pdf", c.on_wire, md5, sha, "/tmp/x/report.pdf")));
    }
}

TEST(BrelUploadRequest, EmptyPackageStillWritesEveryField) {
    auto package = std::make_shared<QueryBrelUploadConfigRequestPackage>();
    // Each tag is the field number times 8 plus the wire type: 0A 00 is field 1 with length 0, 32
    // 06 is field 6 with the six letters of "direct", and 50 01 is field 10 as varint 1.
    EXPECT_EQ(Hex(EncodeQueryBrelUploadConfigRequestPackage(package)),
              "0A 00 10 00 1A 00 22 00 32 06 64 69 72 65 63 74 3A 01 32 42 00 48 00 50 01");
}

TEST(BrelDownloadRequest, CarriesIdNameAndTheStoreFlagLast) {
    // The first case is spelled out in bytes, so it does not depend on the field helpers; its
    // final 18 01 is field 3 with value 1.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{"", ""}, "0A 00 12 00 18 01"},
        {{"m1", "a.zip"}, Hex(LengthField(1, "m1") + LengthField(2, "a.zip") + VarintField(3, 1))},
    };
    for (const auto& [input, expected] : cases) {
        auto package = std::make_shared<FetchBrelDownloadUrlRequestPackage>();
        package->mailid = input.first;
        package->filename = input.second;
        EXPECT_EQ(Hex(EncodeFetchBrelDownloadUrlRequestPackage(package)), expected);
    }
}

TEST(BrelResponses, CopyTheFieldsTheTransfersUse) {
    // Fields the system does not read are present too, and must not leak in.
    const std::string create = LengthField(1, "1.2.3.4") + LengthField(2, "dns") +
                               LengthField(3, "a1b2") + LengthField(4, "fid") + VarintField(6, 7) +
                               LengthField(7, "err") + LengthField(8, "mail-9") + VarintField(9, 1);
    auto upload = std::make_shared<QueryBrelUploadConfigResponsePackage>();
    ASSERT_TRUE(DecodeQueryBrelUploadConfigResponsePackage(Wrapper(create), upload));
    EXPECT_EQ(upload->ip, "1.2.3.4");
    EXPECT_EQ(upload->key, "a1b2");
    EXPECT_EQ(upload->mailid, "mail-9");

    // Every field has a different value, so a decoder that reads a wrong field number gives a
    // visible mismatch. The cookie text must arrive whole, with its separators.
    const std::string down = LengthField(1, "https://brel/x") + LengthField(2, "sk") +
                             VarintField(3, 7) + LengthField(4, "err") +
                             LengthField(5, "auth=1; b=2");
    auto download = std::make_shared<FetchBrelDownloadUrlResponsePackage>();
    ASSERT_TRUE(DecodeFetchBrelDownloadUrlResponsePackage(Wrapper(down), download));
    EXPECT_EQ(download->url, "https://brel/x");
    EXPECT_EQ(download->skey, "sk");
    EXPECT_EQ(download->auth_cookie, "auth=1; b=2");
}

}  // namespace
}  // namespace taliq::protocol
