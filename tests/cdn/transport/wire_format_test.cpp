/*
 * Pins down the bytes the CDN library sends and accepts: single fields, whole request bodies,
 * response parsing, the growable buffer and RSA encryption. Golden tests fill a request from a
 * source struct, encode it through CReqPack and compare the body with one built by the separate
 * encoder here, so field order counts as much as content. Decoder tests walk along the limits and
 * also count log lines to see why input was refused. The RSA tests install a fresh public key and
 * undo the encryption with OpenSSL and the private half.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cdn/transport/cdn_field.h"
#include "cdn/transport/cdn_request.h"
#include "cdn/transport/cdn_response.h"
#include "cdn/transport/http_parser.h"
#include "cdn/transport/native_buffer.h"
#include "cdn/transport/rsa_crypt.h"
#include "support/wire_bytes.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;
using cdntest::be32;
using Fields = std::vector<std::pair<std::string, std::string>>;

// An encoder written apart from the library's, for golden bodies.
std::string encode(const Fields& fields) {
    // Keeps the given order and any repeated keys, which the tests for duplicate fields rely on.
    // {"seq", "5"} takes 4 + 3 + 4 + 1 = 12 bytes.
    std::string out;
    for (const auto& [key, value] : fields)
        out += be32(key.size()) + key + be32(value.size()) + value;
    return out;
}

// Returns the fields up to the first one that does not decode. The decoder reports 0 bytes used on
// failure, and without the break the offset would stand still and the loop never end.
Fields decodeAll(const uint8_t* bytes, size_t length) {
    Fields fields;
    CField field;
    for (size_t offset = 0; offset < length;) {
        uint32_t used = field.decodeFromBuffer(bytes + offset, length - offset);
        if (used == 0)
            break;
        fields.emplace_back(field.name(), field.valueString());
        offset += used;
    }
    return fields;
}

// The pointer is good only while `s` lives, so a temporary may be passed only within the same full
// expression.
const uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

class WireFormatTest : public CdnLogTest {};

TEST_F(WireFormatTest, FieldGoldenBytesAndRoundTrip) {
    CField ver("ver");
    ver.setValue("1");
    CNativeBuffer buffer;
    ver.encodeToBuffer(buffer);
    // The length 12 is given because the text holds zero bytes. The literal is split before the
    // last "1", since "\11" would be read as one octal escape.
    EXPECT_EQ(buffer.toString(), std::string("\0\0\0\3ver\0\0\0\1"
                                             "1",
                                             12));
    CField empty("clientostype");
    empty.setValue("");
    buffer.clear();
    empty.encodeToBuffer(buffer);
    EXPECT_EQ(buffer.toString(), be32(12) + "clientostype" + be32(0));

    CField decoded;
    std::string body = buffer.toString() + "trailing";
    // 4 + 12 + 4 + 0 = 20 bytes used; the 8 trailing ones are left alone. An empty value still
    // counts as set, unlike a field that was never given one.
    EXPECT_EQ(decoded.decodeFromBuffer(u8(body), body.size()), 20u);
    EXPECT_EQ(decoded.name(), "clientostype");
    EXPECT_TRUE(decoded.hasValue());
    EXPECT_EQ(decoded.length(), 0u);
    EXPECT_STREQ(decoded.c_str(), "");
}

// `used` is 0 for a refused field. `logged` is null where no "invalid" line may appear, as for a
// field that is merely cut short.
struct DecodeCase {
    const char* name;
    std::string bytes;
    uint32_t used;
    const char* logged;
};

TEST_F(WireFormatTest, DecoderLimits) {
    const std::string key127(127, 'k'), key128(128, 'k');
    const std::string value131071(131071, 'v'), value131072(131072, 'v');
    // Keys may have 1 to 127 bytes and values up to 131071. Lengths are taken as signed, so
    // 0xFFFFFFFF is reported as -1 and 0xFFFFFFF0 as -16. Eight bytes are turned down before the
    // key length is judged: two zero lengths log nothing, while one byte more brings "invalid
    // keylen:0".
    const DecodeCase cases[] = {
        {"key of 127", be32(127) + key127 + be32(1) + "x", 8 + 127 + 1, nullptr},
        {"key of 128", be32(128) + key128 + be32(1) + "x", 0, "invalid keylen:128"},
        {"key of 0", be32(0) + be32(1) + "x", 0, "invalid keylen:0"},
        {"negative key", be32(0xFFFFFFFF) + be32(1) + "xyz", 0, "invalid keylen:-1"},
        {"value of 131071", be32(1) + "k" + be32(131071) + value131071, 8 + 1 + 131071, nullptr},
        {"value of 131072", be32(1) + "k" + be32(131072) + value131072, 0,
         "invalid vlength:131072"},
        {"huge value length", be32(1) + "k" + be32(0xFFFFFFF0) + "xxxx", 0, "invalid vlength:-16"},
        {"exactly 8 bytes", be32(0) + be32(0), 0, nullptr},
        {"cut inside the value", be32(3) + "ver" + be32(5) + "12", 0, nullptr},
        {"key beyond the buffer", be32(50) + "abcdefgh", 0, nullptr},
        {"value length cut", be32(3) + "ver" + std::string("\0\0", 2), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        CField field;
        EXPECT_EQ(field.decodeFromBuffer(u8(c.bytes), c.bytes.size()), c.used);
        EXPECT_EQ(field.hasValue(), c.used != 0);
        EXPECT_EQ(log().count("invalid"), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(log().count(c.logged), 1u);
        }
    }
}

TEST_F(WireFormatTest, SeqFromBody) {
    // The first seq wins, so 7 beats 8. The scan gives -1 when it meets an unreadable field before
    // any seq, and also for 2147483648, one more than a signed 32-bit number can hold.
    const std::pair<std::string, int32_t> cases[] = {
        {encode({{"seq", "42"}}), 42},
        {encode({{"ver", "1"}, {"seq", "7"}, {"seq", "8"}}), 7},
        {encode({{"ver", "1"}}), -1},
        {encode({{"ver", "1"}}) + be32(200) + "junk....", -1},
        {encode({{"seq", "2147483648"}}), -1},
        {std::string(), -1},
    };
    for (const auto& [body, seq] : cases)
        EXPECT_EQ(getSeqFromBody(u8(body), body.size()), seq);
    EXPECT_EQ(getSeqFromBody(nullptr, 10), -1);
}

TEST_F(WireFormatTest, ResponseParsing) {
    CUploadResponse response;
    // The tail announces a key of 500 bytes, which cannot be decoded; parsing stops there but
    // still succeeds and keeps the fields before it. Only "unknownkey" is reported as not found,
    // since seq is passed over without that line although it is no response field.
    std::string body = encode({{"seq", "3"},
                               {"retcode", "1"},
                               {"unknownkey", "x"},
                               {"fileid", "first"},
                               {"retcode", "0"},
                               {"aeskey", "00112233445566778899aabbccddeeff"}}) +
                       be32(500) + "bad";
    // Replaces the level set by SetUp for the rest of this test; TearDown sets it back to none.
    XLogSetLevel(kLevelVerbose);
    ASSERT_TRUE(response.parseFrom(u8(body), body.size()));
    EXPECT_EQ(response.findField("retcode")->valueString(), "0");  // the last one wins
    EXPECT_EQ(response.findField("fileid")->valueString(), "first");
    EXPECT_FALSE(response.findField("filekey")->hasValue());
    EXPECT_EQ(response.findField("seq"), nullptr);
    EXPECT_EQ(log().count("response field not found, ignored!"), 1u);
    // The AES key in the answer is logged masked only.
    EXPECT_EQ(log().count("0011223344"), 0u);
    EXPECT_EQ(log().count("value = \"0011****\""), 1u);

    CDownloadResponse onlyUnknown;
    std::string unknown = encode({{"seq", "1"}, {"what", "x"}});
    EXPECT_TRUE(onlyUnknown.parseFrom(u8(unknown), unknown.size()));
    for (auto it = onlyUnknown.fieldsBegin(); it != onlyUnknown.fieldsEnd(); ++it) {
        EXPECT_FALSE(it->hasValue()) << it->name();
    }
    EXPECT_FALSE(onlyUnknown.parseFrom(nullptr, 0));
}

// The uin, 2 to the 31st, must be printed unsigned, and the auth key holds a zero byte, so it has
// to travel by length. The bodies carry 20016 for the length 20000 and 112 for 100: the next
// higher multiple of 16, with a full 16 added when the length is already one.
UploadRequestSource uploadSource() {
    UploadRequestSource s;
    s.credentials.version = 3;
    s.credentials.uin = 2147483648u;
    s.credentials.authKey = std::string("\x01\x02\x00\xff", 4);
    s.fileType = 1;
    s.fileKey = "key-1";
    s.toUser = "Taliq";
    s.fileLength = 20000;
    s.thumbLength = 100;
    s.rsaValue = std::string(128, 'r');
    s.hasThumb = true;
    s.fileMd5 = "0123456789abcdef0123456789abcdef";
    return s;
}

std::string md5hex(const std::string& data) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return CNativeBuffer::toHex(digest, length);
}

// Uses EXPECT rather than ASSERT because gtest's fatal checks return without a value, which a
// function returning a string cannot do.
std::string body(CBaseRequest& request, int32_t seq = 5) {
    CReqPack pack;
    EXPECT_TRUE(pack.encode(seq, request));
    EXPECT_EQ(pack.mCommand, request.command());
    return pack.mBody.toString();
}

TEST_F(WireFormatTest, UploadBlockPackGoldenBody) {
    UploadRequestSource s = uploadSource();
    UploadPackContent pack;
    // Blocks are 8192 bytes, so index 2 starts at 16384, and 100 bytes of data end at 16384 + 100
    // - 1 = 16483.
    pack.firstBlockIndex = 2;
    pack.data = std::string(100, 'd');
    pack.carriesFileMd5 = true;
    CUploadRequest request;
    request.fill(s, pack);
    EXPECT_EQ(request.command(), "uploadv3");
    std::string md5 = md5hex(pack.data);
    EXPECT_EQ(body(request), encode({{"seq", "5"},
                                     {"ver", "3"},
                                     {"vessanum", "2147483648"},
                                     {"from", "0"},
                                     {"authkey", s.credentials.authKey},
                                     {"toip", "0"},
                                     {"lastip", "0"},
                                     {"touser", "Taliq"},
                                     {"rangestart", "16384"},
                                     {"rangeend", "16483"},
                                     {"filetype", "1"},
                                     {"filekey", "key-1"},
                                     {"isneedbitmap", "1"},
                                     {"compresstype", "1"},
                                     {"totalsize", "20016"},
                                     {"rsaver", "1"},
                                     {"rsavalue", s.rsaValue},
                                     {"hasthumb", "1"},
                                     {"thumbtotalsize", "112"},
                                     {"rawfilemd5", s.fileMd5},
                                     {"filemd5", s.fileMd5},
                                     {"filedatamd5", md5},
                                     {"blockmd5", md5},
                                     {"filedata", pack.data}}));
    EXPECT_TRUE(log().texts().empty() || log().count("ASSERT") == 0);
}

TEST_F(WireFormatTest, UploadThumbnailAndStoragePacks) {
    UploadRequestSource s = uploadSource();
    s.fileType = 4;
    s.smallVideoFlag = 1;
    s.vsSignature = "sig";
    s.rsaValue = "short";
    UploadPackContent thumb;
    thumb.thumbnailPack = true;
    thumb.data = "thumb-bytes";
    CUploadRequest request;
    request.fill(s, thumb);
    // Encodes the request twice, once for the bytes and once for the size; the first temporary
    // lives until the whole expression is done.
    Fields fields = decodeAll(u8(body(request)), body(request).size());
    // A thumbnail pack carries its bytes in thumbdata and still closes with an empty filedata;
    // both data digests are taken over the thumbnail.
    Fields expectedTail = {{"needthumbflag", "1"},
                           {"thumbtotalsize", "112"},
                           {"thumbdata", "thumb-bytes"},
                           {"rawfilemd5", s.fileMd5},
                           {"filedatamd5", md5hex("thumb-bytes")},
                           {"blockmd5", md5hex("thumb-bytes")},
                           {"smallvideoflag", "1"},
                           {"vsmsgsignature", "sig"},
                           {"filedata", ""}};
    // Stops the test before `fields.end() - expectedTail.size()` could point in front of the first
    // field.
    ASSERT_GE(fields.size(), expectedTail.size());
    EXPECT_EQ(Fields(fields.end() - expectedTail.size(), fields.end()), expectedTail);
    // Captures `fields` by reference, so after the reassignment below it looks into the storage
    // body. The marker tells a missing field from an empty one.
    auto value = [&](const std::string& key) {
        for (auto& [k, v] : fields) {
            if (k == key)
                return v;
        }
        return std::string("<absent>");
    };
    EXPECT_EQ(value("rangestart"), "0");
    EXPECT_EQ(value("rangeend"), "0");
    EXPECT_EQ(value("isneedbitmap"), "0");
    EXPECT_EQ(value("compresstype"), "0");
    // A wrong-sized RSA block is reported and sent anyway.
    EXPECT_EQ(value("rsavalue"), "short");
    // The 5 is the length of "short". One line although the body was encoded twice, so the check
    // sits in fill(); it is counted before the next fill with the same value.
    EXPECT_EQ(log().count("[ASSERT(128 == rsavalue.length)]5"), 1u);

    s.needStorage = true;
    s.isStreamMedia = true;
    UploadPackContent block;
    // With no data the range end is expected to be 0, not one below the start.
    block.data = "";
    block.subBytemapScene = true;
    block.firstStep = true;
    CUploadRequest storage;
    storage.fill(s, block);
    EXPECT_EQ(storage.command(), "uploadstorage");
    std::string storageBody = body(storage);
    fields = decodeAll(u8(storageBody), storageBody.size());
    EXPECT_EQ(value("touser"), "<absent>");
    EXPECT_EQ(value("compresstype"), "<absent>");
    EXPECT_EQ(value("hasthumb"), "<absent>");
    EXPECT_EQ(value("isstorevideo"), "1");
    EXPECT_EQ(value("isneedbitmap"), "0");
    EXPECT_EQ(value("rangestart"), "0");
    EXPECT_EQ(value("rangeend"), "0");

    s.needStorage = false;
    s.fileType = 7;
    CUploadRequest v4;
    v4.fill(s, block);
    EXPECT_EQ(v4.command(), "uploadv4");
}

TEST_F(WireFormatTest, CheckRequestsGoldenBodies) {
    UploadRequestSource s = uploadSource();
    CUploadCheckMd5Request md5;
    md5.fill(s);
    EXPECT_EQ(md5.command(), "uploadcheckmd5");
    // This request puts its fields in another order than the upload request does, and the
    // comparison holds it to that order.
    EXPECT_EQ(body(md5, 9), encode({{"seq", "9"},
                                    {"ver", "3"},
                                    {"vessanum", "2147483648"},
                                    {"authkey", s.credentials.authKey},
                                    {"rsaver", "1"},
                                    {"rsavalue", s.rsaValue},
                                    {"filemd5", s.fileMd5},
                                    {"filetype", "1"},
                                    {"touser", "Taliq"},
                                    {"thumbtotalsize", "112"}}));

    // With a thumbnail length of 0 the body has no thumbtotalsize, and the existence flag adds a
    // last field. The key "existancecheck" is spelled as the wire has it.
    s.checkFileId = "file-id";
    s.checkExistOnly = true;
    s.thumbLength = 0;
    CUploadCheckFileidRequest fileid;
    fileid.fill(s);
    EXPECT_EQ(fileid.command(), "uploadcheckfileid");
    EXPECT_EQ(body(fileid, 10), encode({{"seq", "10"},
                                        {"ver", "3"},
                                        {"vessanum", "2147483648"},
                                        {"authkey", s.credentials.authKey},
                                        {"fileid", "file-id"},
                                        {"filetype", "1"},
                                        {"touser", "Taliq"},
                                        {"rsaver", "1"},
                                        {"rsavalue", s.rsaValue},
                                        {"existancecheck", "1"}}));
    s.fileType = 7;
    CUploadCheckFileidRequest v2;
    v2.fill(s);
    EXPECT_EQ(v2.command(), "uploadcheckfileidv2");
}

TEST_F(WireFormatTest, DownloadRequestGoldenBody) {
    DownloadRequestSource s;
    s.credentials.version = 1;
    s.credentials.uin = 4294967295u;
    s.credentials.authKey = "auth";
    s.fileType = 2;
    s.fileId = "fid";
    s.videoFileId = "vid";
    s.rsaValue = std::string(128, 'x');
    CDownloadRequest request;
    // Here the arguments are first block and block count: 3 * 8192 = 24576 up to (3 + 4) * 8192 -
    // 1 = 57343.
    request.fill(s, 3, 4);
    EXPECT_EQ(request.command(), "download");
    // clientversion and clientostype were not set in the source and are sent all the same, while
    // the video file id is left out until storage mode is on.
    EXPECT_EQ(body(request, -2), encode({{"seq", "-2"},
                                         {"ver", "1"},
                                         {"vessanum", "4294967295"},
                                         {"clientversion", "0"},
                                         {"clientostype", ""},
                                         {"from", "0"},
                                         {"authkey", "auth"},
                                         {"rangestart", "24576"},
                                         {"rangeend", "57343"},
                                         {"fileid", "fid"},
                                         {"filetype", "2"},
                                         {"rsaver", "1"},
                                         {"rsavalue", s.rsaValue}}));
    s.storageMode = true;
    CDownloadRequest storage;
    storage.fill(s, 0, 1);
    EXPECT_EQ(storage.command(), "downloadstorage");
    EXPECT_NE(body(storage).find(encode({{"videofileid", "vid"}})), std::string::npos);
    s.storageMode = false;
    s.fileType = 7;
    CDownloadRequest v4;
    v4.fill(s, 0, 1);
    EXPECT_EQ(v4.command(), "downloadv4");
}

TEST_F(WireFormatTest, RequiredFieldWithoutValueFailsEncoding) {
    CUploadCheckMd5Request request;  // never filled
    CNativeBuffer buffer;
    EXPECT_FALSE(request.requestToBuffer(buffer));
    // Encoding gives up at the first required field without a value, so just one line is logged.
    EXPECT_EQ(log().count("ERROR:not set field! request = [uploadcheckmd5], field = [ver]"), 1u);
    CDownloadRequest download;  // nothing is required
    // Empties the buffer so that the zero length below belongs to the download request alone.
    buffer.clear();
    EXPECT_TRUE(download.requestToBuffer(buffer));
    EXPECT_EQ(buffer.length(), 0u);
}

TEST_F(WireFormatTest, RoutingNeedsAnAddress) {
    struct Case {
        std::vector<std::string> front, zone;
        std::string last;
        bool valid;
    };
    const Case cases[] = {
        {{}, {}, "", false},         {{}, {}, "0.0.0.0", false},  {{"0.0.0.0", ""}, {}, "", false},
        {{"1.2.3.4"}, {}, "", true}, {{}, {"5.6.7.8"}, "", true}, {{}, {}, "9.9.9.9", true},
    };
    for (const auto& c : cases) {
        log().clear();
        // Built anew for each case, because added addresses pile up in the request.
        CDownloadRequest request;
        for (auto& ip : c.front)
            request.addFrontIp(ip);
        for (auto& ip : c.zone)
            request.addZoneIp(ip);
        request.setLastIp(c.last);
        EXPECT_EQ(request.isValidBaseRequest(), c.valid);
        EXPECT_EQ(log().count("unvalid request, no ip."), c.valid ? 0u : 1u);
    }
    CDownloadRequest request;
    request.setLastIp("9.9.9.9");
    EXPECT_TRUE(request.isSameLastIp("9.9.9.9"));
    // The whole address has to match; a common beginning is not enough.
    EXPECT_FALSE(request.isSameLastIp("9.9.9"));
}

TEST(NativeBuffer, HexAndGrowth) {
    // 130 digits would make 65 bytes, but the result is capped at 64. An odd last digit is
    // dropped, so "abc" gives the single byte 0xab.
    EXPECT_EQ(CNativeBuffer::fromHex(std::string(130, 'a')).length(), 64u);
    CNativeBuffer three = CNativeBuffer::fromHex("abc");
    ASSERT_EQ(three.length(), 1u);
    EXPECT_EQ(three.data()[0], 0xab);
    EXPECT_EQ(CNativeBuffer::fromHex("00ff7F").toHex(), "00ff7f");
    EXPECT_EQ(CNativeBuffer::toHex(std::string("\x01\xfe", 2)), "01fe");

    CNativeBuffer buffer;
    EXPECT_EQ(buffer.capacity(), 4096u);
    std::string chunk(3000, 'c');
    buffer.append(chunk.data(), chunk.size());
    buffer.append(chunk.data(), chunk.size());
    // The second append needs 6000 bytes, more than 4096, so the capacity doubles. A buffer built
    // from data takes exactly that size instead.
    EXPECT_EQ(buffer.capacity(), 8192u);
    EXPECT_EQ(buffer.length(), 6000u);
    // The source string is gone after this statement, so the later comparison shows that the
    // buffer owns its bytes.
    CNativeBuffer big(std::string(5000, 'b').data(), 5000);
    EXPECT_EQ(big.capacity(), 5000u);
    CNativeBuffer copy = big;
    EXPECT_EQ(copy.toString(), std::string(5000, 'b'));
}

// The test's own key pair; the library is only given the public half.
class RsaTest : public CdnLogTest {
protected:
    // Makes a new 1024-bit pair for each test, hence blocks of 128 bytes. The exponent 010001 is
    // hex for 65537, the one EVP_RSA_gen uses.
    void SetUp() override {
        CdnLogTest::SetUp();
        key.reset(EVP_RSA_gen(1024));
        ASSERT_TRUE(key);
        // Starts as null so that OpenSSL allocates the number; the test then owns it and the hex
        // text and frees both.
        BIGNUM* n = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
        char* hex = BN_bn2hex(n);
        pbc::cdn::setCdnRsaPublicKey({hex, "010001"});
        OPENSSL_free(hex);
        BN_free(n);
    }
    void TearDown() override {
        // The key is library-wide, so it is withdrawn before another test runs.
        pbc::cdn::setCdnRsaPublicKey({});
        CdnLogTest::TearDown();
    }
    std::string decrypt(const uint8_t* block, size_t length) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY_decrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        std::string out(256, '\0');
        // Goes in as the room available and comes back as the decrypted length, to which the
        // string is then cut.
        size_t outLength = out.size();
        if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), &outLength, block,
                             length) != 1) {
            return "<failed>";
        }
        out.resize(outLength);
        return out;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

TEST_F(RsaTest, BlocksDecryptWithThePrivateKey) {
    // One block holds at most 116 plain bytes, so 116 fills one, 117 needs two and 300 needs three
    // (116 + 116 + 68).
    const size_t lengths[] = {16, 116, 117, 300};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string plain(length, '\0');
        // The pattern repeats only after 256 bytes, so misplaced blocks would show. Byte 59 is 59
        // * 13 + 1 = 768, which becomes zero, so the longer inputs also cover a zero inside the
        // data.
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<char>(i * 13 + 1);
        auto encrypted = rsaPublicEncrypt(u8(plain), plain.size());
        ASSERT_TRUE(encrypted);
        // Rounds up: (117 + 115) / 116 = 2.
        size_t blocks = (length + 115) / 116;
        ASSERT_EQ(encrypted->length(), blocks * 128);
        std::string back;
        for (size_t b = 0; b < blocks; ++b)
            back += decrypt(encrypted->data() + b * 128, 128);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(RsaTest, BadKeysAndArguments) {
    using namespace pbc::cdn;
    CdnRsaPublicKey good = cdnRsaPublicKey();
    std::string data(16, 'a');
    CNativeBuffer out;
    // The first case passes with the installed key, so each later failure comes from the one part
    // that was changed.
    const std::pair<CdnRsaPublicKey, int> cases[] = {
        {{good.modulusHex, good.exponentHex}, kRsaOk},
        {{"", "010001"}, kRsaBadModulus},
        {{"xyz", "010001"}, kRsaBadModulus},
        {{good.modulusHex, ""}, kRsaBadExponent},
        {{good.modulusHex, "01g001"}, kRsaBadExponent},
    };
    for (const auto& [k, expected] : cases) {
        EXPECT_EQ(rsaPublicEncryptWithKey(k, u8(data), data.size(), &out), expected);
    }
    EXPECT_EQ(rsaPublicEncryptWithKey(good, nullptr, 16, &out), kRsaBadArguments);
    EXPECT_EQ(rsaPublicEncryptWithKey(good, u8(data), 0, &out), kRsaBadArguments);
    // With the key withdrawn, the wrapper that uses the installed key returns null rather than an
    // error code.
    setCdnRsaPublicKey({});
    EXPECT_EQ(rsaPublicEncrypt(u8(data), data.size()), nullptr);
}

}  // namespace
