/*
 * Tests the AES and RSA helpers and the GAPSessionCodec that chooses between them. A session key
 * is 32 bytes, the first half serving as AES key and the second as IV. The start request is
 * encrypted with the server's public key, while the other packets tested here need SetKey first
 * and go through AES. Results are compared with independent implementations: direct EVP calls, the
 * openssl command and decryption with the private key. The tests also fix what each failure leaves
 * behind in output buffers, sizes and pointers.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/config/static_config.h"
#include "gap_test_keys.h"
#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/gap_packet.h"
#include "service/message/gap/gap_session_codec.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare environ. It is passed on so that the child process
// gets the same environment.
extern char** environ;

namespace taliq::gap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Must be 32 characters long with two different halves: KeyOf and IvOf split it in the middle, and
// encryption refuses a key equal to its IV.
const std::string kSessionKey = "K3y-0f-the-test-session-0123456A";

// Returns a pointer into the string, which therefore has to outlive the use of it.
const std::uint8_t* KeyOf(const std::string& session_key) {
    return reinterpret_cast<const std::uint8_t*>(session_key.data());
}
// Nothing checks the length here. The string needs 32 bytes, since 16 are read from offset 16 on.
const std::uint8_t* IvOf(const std::string& session_key) {
    return reinterpret_cast<const std::uint8_t*>(session_key.data()) + 16;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0x4b becomes "4b". The openssl command expects its key and
        // IV in this form.
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// Plain CBC over whole blocks with no padding, to make ciphertexts whose last
// plaintext byte is anything at all.
Bytes RawCbcEncrypt(const std::string& session_key, const Bytes& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, KeyOf(session_key),
                       IvOf(session_key));
    // With padding left on, the cipher would expect to add bytes of its own, and the last
    // plaintext byte would no longer be the one a test chose. The call follows the init call
    // because that one sets the context up.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // The input has to be a multiple of 16 bytes. There is no final call, so a ragged tail would
    // stay inside the context and be missing from the output.
    Bytes out(plain.size());
    int n = 0;
    EVP_EncryptUpdate(context.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    return out;
}

// Runs `openssl enc` on a file, started with an argument vector (no shell).
int RunOpenSsl(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The spawn call wants non-const pointers. They point into the caller's strings, which
        // stay alive until the child has been waited for.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // The argument array must end with a null pointer, which is how its length is found.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The program is looked up through PATH. Failure to start and death by a signal both give -1,
    // which no real exit status of 0 to 255 can equal.
    if (posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(GapAes, PaddingAddsUpToAWholeBlockAndDecryptsBack) {
    struct Case {
        std::size_t plain;
        std::size_t cipher;
    };
    // The padding is 16 minus the remainder of the length by 16, so it is at least one byte: 31
    // gets 1 and becomes 32, 1000 gets 8 and becomes 1008, and 32 gets a full 16 and becomes 48.
    for (Case c : {Case{32, 48}, Case{31, 32}, Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32},
                   Case{1000, 1008}}) {
        SCOPED_TRACE(c.plain);
        Bytes plain(c.plain);
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<std::uint8_t>(i * 7);
        Bytes cipher;
        // Mind the argument order: AesEncrypt takes the IV first and AesDecrypt the key first.
        // Both are byte pointers, so the compiler does not notice a swap.
        ASSERT_EQ(
            AesEncrypt(IvOf(kSessionKey), KeyOf(kSessionKey), plain.data(), plain.size(), cipher),
            kCipherOk);
        EXPECT_EQ(cipher.size(), c.cipher);
        Bytes back;
        ASSERT_EQ(
            AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), cipher.data(), cipher.size(), back),
            kCipherOk);
        EXPECT_EQ(back, plain);
    }
    // 32 bytes: the whole last block is padding of value 16.
    Bytes plain(32, 0x41);
    Bytes cipher;
    ASSERT_EQ(AesEncrypt(IvOf(kSessionKey), KeyOf(kSessionKey), plain.data(), 32, cipher),
              kCipherOk);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, KeyOf(kSessionKey),
                       IvOf(kSessionKey));
    // Padding removal is switched off so that the padding bytes stay visible. All 48 bytes come
    // back, and the last 16 of them can be inspected.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    Bytes raw(48);
    int n = 0;
    EVP_DecryptUpdate(context.get(), raw.data(), &n, cipher.data(), 48);
    EXPECT_EQ(Bytes(raw.begin() + 32, raw.end()), Bytes(16, 16));
}

TEST(GapAes, SameBytesAsOpensslEnc) {
    taliq::test::TempDir dir("gap-aes");
    const std::string key_hex = Hex(KeyOf(kSessionKey), 16);
    const std::string iv_hex = Hex(IvOf(kSessionKey), 16);
    // The lengths sit on both sides of the block boundaries, where a padding mistake would show.
    for (std::size_t length : {0u, 1u, 15u, 16u, 31u, 32u, 100u}) {
        SCOPED_TRACE(length);
        std::string plain;
        for (std::size_t i = 0; i < length; ++i)
            plain.push_back(static_cast<char>('a' + i % 26));
        taliq::test::WriteFile(dir / "plain", plain);
        // Given a raw key and IV, openssl derives nothing from a password and writes no salt
        // header, so its output can be compared byte for byte.
        ASSERT_EQ(RunOpenSsl({"openssl", "enc", "-aes-128-cbc", "-K", key_hex, "-iv", iv_hex, "-in",
                              (dir / "plain").string(), "-out", (dir / "cipher").string()}),
                  0);
        const std::string theirs = taliq::test::ReadFile(dir / "cipher");
        Bytes ours;
        ASSERT_EQ(
            AesEncrypt(IvOf(kSessionKey), KeyOf(kSessionKey),
                       reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), ours),
            kCipherOk);
        EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs);

        // And openssl reads ours back.
        taliq::test::WriteFile(dir / "ours", std::string(ours.begin(), ours.end()));
        ASSERT_EQ(RunOpenSsl({"openssl", "enc", "-d", "-aes-128-cbc", "-K", key_hex, "-iv", iv_hex,
                              "-in", (dir / "ours").string(), "-out", (dir / "back").string()}),
                  0);
        EXPECT_EQ(taliq::test::ReadFile(dir / "back"), plain);
    }
}

TEST(GapAes, DecryptRefusesShortRaggedAndBadlyPaddedInput) {
    // Less than one block is reported as too short, while 17 bytes, long enough but not a multiple
    // of 16, count as bad padding.
    Bytes fifteen(15, 1);
    Bytes out;
    EXPECT_EQ(AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), fifteen.data(), 15, out),
              kAesInputTooShort);
    Bytes seventeen(17, 1);
    EXPECT_EQ(AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), seventeen.data(), 17, out),
              kAesBadPadding);
    EXPECT_TRUE(out.empty());

    // A valid last byte is 1 to 16. These values lie just below, just above and far above that
    // range.
    for (std::uint8_t last : {std::uint8_t{0}, std::uint8_t{17}, std::uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(last));
        Bytes block(32, 3);
        block.back() = last;
        Bytes cipher = RawCbcEncrypt(kSessionKey, block);
        EXPECT_EQ(
            AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), cipher.data(), cipher.size(), out),
            kAesBadPadding);
        EXPECT_TRUE(out.empty());
        // The caller's buffer keeps nothing readable either.
        Bytes buffer(32, 0xEE);
        // The size goes in as capacity and comes out as length. The buffer starts as 0xEE, so the
        // zeros expected below can only come from the failing call wiping it.
        std::size_t size = buffer.size();
        EXPECT_EQ(AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), cipher.data(), cipher.size(),
                             buffer.data(), &size),
                  kAesBadPadding);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(buffer, Bytes(32, 0));
    }
    // Only the last byte counts: 16 with other pad bytes wrong still decrypts.
    Bytes block(32, 3);
    // The value 16 strips 16 of the 32 bytes and leaves the first block. Letting OpenSSL remove
    // the padding would change this result, since it checks all the pad bytes.
    block.back() = 16;
    Bytes cipher = RawCbcEncrypt(kSessionKey, block);
    ASSERT_EQ(AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), cipher.data(), cipher.size(), out),
              kCipherOk);
    EXPECT_EQ(out, Bytes(16, 3));
}

TEST(GapAes, KeyEqualToIvEncryptsNothingButStillDecrypts) {
    // Both halves are the same, so the key equals the IV.
    const std::string equal = "SameHalfSameHalfSameHalfSameHalf";
    Bytes plain(20, 9);
    Bytes cipher;
    EXPECT_EQ(AesEncrypt(IvOf(equal), KeyOf(equal), plain.data(), plain.size(), cipher),
              kAesKeyEqualsIv);
    // The key comparison comes out ahead of the input: null data of length 0 still reports the
    // equal halves, not a missing argument.
    EXPECT_EQ(AesEncrypt(IvOf(equal), KeyOf(equal), nullptr, 0, cipher), kAesKeyEqualsIv);
    EXPECT_TRUE(cipher.empty());

    Bytes padded(32, 9);
    // Pads by hand, 20 data bytes and 12 bytes of value 12 making 32, because AesEncrypt will not
    // produce a ciphertext under this key.
    for (std::size_t i = 20; i < 32; ++i)
        padded[i] = 12;
    cipher = RawCbcEncrypt(equal, padded);
    Bytes back;
    ASSERT_EQ(AesDecrypt(KeyOf(equal), IvOf(equal), cipher.data(), cipher.size(), back), kCipherOk);
    EXPECT_EQ(back, plain);
}

TEST(GapAes, MissingArgumentsAndSmallBuffers) {
    Bytes plain(20, 1);
    Bytes out;
    std::size_t size = 0;
    // Each call leaves out one argument. Null input data counts as missing here because its length
    // is not 0.
    EXPECT_EQ(AesEncrypt(nullptr, KeyOf(kSessionKey), plain.data(), 20, out),
              kCipherArgumentMissing);
    EXPECT_EQ(AesEncrypt(IvOf(kSessionKey), nullptr, plain.data(), 20, out),
              kCipherArgumentMissing);
    EXPECT_EQ(AesEncrypt(IvOf(kSessionKey), KeyOf(kSessionKey), nullptr, 20, out),
              kCipherArgumentMissing);
    EXPECT_EQ(AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), nullptr, 16, out),
              kCipherArgumentMissing);
    EXPECT_EQ(AesEncrypt(IvOf(kSessionKey), KeyOf(kSessionKey), plain.data(), 20, nullptr, &size),
              kCipherArgumentMissing);

    // 20 bytes encrypt to 32, so 31 is one short. On this failure the size is overwritten with the
    // room needed, which lets a caller allocate and try again.
    Bytes small(31);
    size = small.size();
    EXPECT_EQ(
        AesEncrypt(IvOf(kSessionKey), KeyOf(kSessionKey), plain.data(), 20, small.data(), &size),
        kCipherOutputTooSmall);
    EXPECT_EQ(size, 32u);
    Bytes fits(32);
    size = fits.size();
    ASSERT_EQ(
        AesEncrypt(IvOf(kSessionKey), KeyOf(kSessionKey), plain.data(), 20, fits.data(), &size),
        kCipherOk);
    // Decryption asks for room for the whole ciphertext, 32 bytes, although just 20 remain once
    // the padding is gone.
    size = 16;
    EXPECT_EQ(
        AesDecrypt(KeyOf(kSessionKey), IvOf(kSessionKey), fits.data(), 32, small.data(), &size),
        kCipherOutputTooSmall);
    EXPECT_EQ(size, 32u);
}

// Holds one generated key pair for the whole suite, so the cost of making it is paid once. The
// tests share the object and must leave it unchanged. SetUpTestSuite creates it and
// TearDownTestSuite deletes it.
class GapRsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new taliq::test::GapTestKeys(taliq::test::GapTestKeys::Make());
    }
    static void TearDownTestSuite() { delete keys_; }
    static taliq::test::GapTestKeys* keys_;
};
taliq::test::GapTestKeys* GapRsa::keys_ = nullptr;

TEST_F(GapRsa, PiecesOf117BytesPerBlockDecryptedByThePrivateKey) {
    // The key is one line of base64 without line breaks: 216 characters stand for 162 bytes.
    EXPECT_EQ(keys_->public_key_line.size(), 216u);
    struct Case {
        std::size_t plain;
        std::size_t cipher;
    };
    // Each 128 byte block carries up to 117 bytes, as the padding takes at least 11. So 117 fits
    // one block, 118 needs two and 235 needs three, while empty input still produces one.
    for (Case c : {Case{0, 128}, Case{52, 128}, Case{117, 128}, Case{118, 256}, Case{234, 256},
                   Case{235, 384}}) {
        SCOPED_TRACE(c.plain);
        std::string plain(c.plain, '\0');
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>(i * 13);
        Bytes cipher;
        ASSERT_EQ(
            RsaEncrypt(keys_->public_key_line, reinterpret_cast<const std::uint8_t*>(plain.data()),
                       plain.size(), cipher),
            kCipherOk);
        EXPECT_EQ(cipher.size(), c.cipher);
        // This padding contains random bytes, so the ciphertext differs from run to run.
        // Decrypting it is the way to check the content.
        EXPECT_EQ(taliq::test::RsaDecryptBlocks(keys_->private_key_pem,
                                                std::string(cipher.begin(), cipher.end())),
                  plain);
    }
}

TEST_F(GapRsa, KeyTextThatAlreadyHasLineBreaksReadsToo) {
    std::string wrapped = keys_->public_key_line;
    // Breaks the line after every 64 characters. The step is 65 because it also passes the newline
    // just inserted: 216 characters get breaks at 64, 129 and 194.
    for (std::size_t at = 64; at < wrapped.size(); at += 65)
        wrapped.insert(at, 1, '\n');
    Bytes plain(10, 1);
    Bytes cipher;
    ASSERT_EQ(RsaEncrypt(wrapped, plain.data(), plain.size(), cipher), kCipherOk);
    EXPECT_EQ(cipher.size(), 128u);
}

TEST_F(GapRsa, BadKeysAndArguments) {
    Bytes plain(10, 1);
    Bytes cipher;
    EXPECT_EQ(RsaEncrypt("", plain.data(), plain.size(), cipher), kCipherArgumentMissing);
    EXPECT_EQ(RsaEncrypt(keys_->public_key_line, nullptr, 10, cipher), kCipherArgumentMissing);
    EXPECT_EQ(RsaEncrypt("bm90IGEga2V5", plain.data(), plain.size(), cipher), kRsaKeyUnreadable);
    // A key line cut down to 100 of its 216 characters no longer holds a complete key.
    EXPECT_EQ(RsaEncrypt(keys_->public_key_line.substr(0, 100), plain.data(), plain.size(), cipher),
              kRsaKeyUnreadable);

    // A public key that is not RSA.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
    // The first call, without a buffer, returns just the length. The second one writes the bytes.
    int der_length = i2d_PUBKEY(ec.get(), nullptr);
    std::string der(static_cast<std::size_t>(der_length), '\0');
    // i2d_PUBKEY moves the pointer it is given past the data, so it gets a separate variable and
    // der keeps its start.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_PUBKEY(ec.get(), &out);
    // Base64 turns every 3 bytes, rounded up, into 4 characters. The extra byte is for the
    // terminating zero EVP_EncodeBlock writes, and the resize to its return value drops that zero
    // again.
    std::string line(4 * ((der.size() + 2) / 3) + 1, '\0');
    line.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(line.data()),
        reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()))));
    // This key parses correctly and fails later, when it is set up for RSA, hence a status other
    // than kRsaKeyUnreadable.
    EXPECT_EQ(RsaEncrypt(line, plain.data(), plain.size(), cipher), kCipherKeySetupFailed);
    EXPECT_TRUE(cipher.empty());

    // Even 10 bytes fill a whole 128 byte block, so 127 is one short and the size comes back as
    // 128.
    Bytes small(127);
    std::size_t size = small.size();
    EXPECT_EQ(RsaEncrypt(keys_->public_key_line, plain.data(), plain.size(), small.data(), &size),
              kCipherOutputTooSmall);
    EXPECT_EQ(size, 128u);
}

TEST_F(GapRsa, CodecSendsTheStartRequestAsOneRsaBlock) {
    const std::string start_key = taliq::test::MakeGapStartKey();
    GAPSessionCodec codec(keys_->public_key_line);
    codec.SetKey(start_key);
    StartSessionReq request(start_key, 1700000000123ull);
    HIDefaultPool out;
    ASSERT_EQ(codec.Encode(out, request), kCipherOk);
    // The 52 byte request stays under 117 bytes and so takes a single block. The start key sits in
    // it at bytes 12 to 43.
    ASSERT_EQ(out.Length(), 128u);
    std::string plain = taliq::test::RsaDecryptBlocks(
        keys_->private_key_pem, std::string(reinterpret_cast<char*>(out.Data()), out.Length()));
    ASSERT_EQ(plain.size(), 52u);
    EXPECT_EQ(plain.substr(12, 32), start_key);
}

TEST(GapSessionCodec, EncodeNeedsAKeyWhoseHalvesDiffer) {
    GAPSessionCodec codec("");
    HeartBeatReq heartbeat;
    HIDefaultPool out;
    // Known content makes visible that a failed Encode leaves the output as it was. It is checked
    // again after three failures.
    ASSERT_TRUE(out.Append("old", 3));
    EXPECT_EQ(codec.Encode(out, heartbeat), kCipherArgumentMissing);
    // No public key: the start request cannot be sent either.
    StartSessionReq start(kSessionKey, 0);
    EXPECT_EQ(codec.Encode(out, start), kCipherArgumentMissing);

    codec.SetKey("SameHalfSameHalfSameHalfSameHalf");
    EXPECT_EQ(codec.Encode(out, heartbeat), kAesKeyEqualsIv);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.Data()), out.Length()), "old");

    // A key of the wrong length does not keep the previous one in force: afterwards the codec has
    // no key at all.
    codec.SetKey("too short");
    EXPECT_FALSE(codec.has_key());
    EXPECT_EQ(codec.Encode(out, heartbeat), kCipherArgumentMissing);

    codec.SetKey(kSessionKey);
    ASSERT_EQ(codec.Encode(out, heartbeat), kCipherOk);
    // Exactly 16 and not 19, so a successful Encode replaces the old content instead of appending
    // to it.
    EXPECT_EQ(out.Length(), 16u);

    // The public key is valid here, so the failure comes from the request, whose session key is
    // not 32 characters long. The 16 bytes from before stay in place.
    GAPSessionCodec with_key(taliq::test::GapTestKeys::Make().public_key_line);
    StartSessionReq short_key("short", 0);
    EXPECT_EQ(with_key.Encode(out, short_key), kGapEncodeFailed);
    EXPECT_EQ(out.Length(), 16u);
}

TEST(GapSessionCodec, DecodeChoosesTheClassByType) {
    GAPSessionCodec codec("");
    codec.SetKey(kSessionKey);
    struct Case {
        GAPSessionPacket* packet;
        bool expect_packet;
    };
    HeartBeatReq heartbeat_req;
    HeartBeatRsp heartbeat_rsp;
    NotifyRsp notify_rsp(5);
    ConnectReq connect_req(1, 2, 3);
    // The last two types decrypt without error but produce no packet object.
    for (Case c : {Case{&heartbeat_req, true}, Case{&heartbeat_rsp, true}, Case{&notify_rsp, false},
                   Case{&connect_req, false}}) {
        SCOPED_TRACE(c.packet->GetType());
        HIDefaultPool out;
        ASSERT_EQ(codec.Encode(out, *c.packet), kCipherOk);
        std::unique_ptr<GAPPacket> decoded;
        // The status is kCipherOk in all four cases, so a caller has to test the pointer too
        // before using it.
        EXPECT_EQ(codec.Decode(out.Data(), out.Length(), decoded), kCipherOk);
        EXPECT_EQ(decoded != nullptr, c.expect_packet);
        if (decoded) {
            EXPECT_EQ(decoded->GetType(), c.packet->GetType());
        }
    }
    std::unique_ptr<GAPPacket> decoded;
    Bytes fifteen(15);
    EXPECT_EQ(codec.Decode(fifteen.data(), fifteen.size(), decoded), kAesInputTooShort);
    // Length 0 counts as too short, not as a missing argument, and the pointer stays null.
    EXPECT_EQ(codec.Decode(fifteen.data(), 0, decoded), kAesInputTooShort);
    EXPECT_FALSE(decoded);

    // No key set: nothing decodes.
    GAPSessionCodec keyless("");
    // A full block rules out the length error, which leaves the missing key as the reason.
    Bytes block(16);
    EXPECT_EQ(keyless.Decode(block.data(), block.size(), decoded), kCipherArgumentMissing);
}

TEST(GapSessionCodec, KeysComeFromTheStaticConfiguration) {
    // The configuration is shared by the whole process. It is emptied first so that values loaded
    // elsewhere cannot satisfy the checks, and again at the end so that these keys do not reach
    // later tests.
    base::ResetStaticConfig();
    EXPECT_EQ(GapStartKey(), "");
    EXPECT_EQ(GapServerPublicKey(), "");
    taliq::test::TempDir dir("gap-config");
    const taliq::test::GapTestKeys keys = taliq::test::GapTestKeys::Make();
    const std::string start_key = taliq::test::MakeGapStartKey();
    // One setting name is written in mixed case and the other in lower case, and both are found.
    taliq::test::WriteFile(
        dir / "StaticConfig",
        "GapStartKey " + start_key + "\ngapserverpublickey " + keys.public_key_line + "\n");
    base::LoadStaticConfig(dir / "StaticConfig");
    EXPECT_EQ(GapStartKey(), start_key);
    EXPECT_EQ(GapServerPublicKey(), keys.public_key_line);

    // Built without a key argument, the codec uses the configured public key, so the file has to
    // be loaded before. No SetKey is needed, as the start request does not go through AES.
    GAPSessionCodec codec;
    StartSessionReq request(start_key, 0);
    HIDefaultPool out;
    ASSERT_EQ(codec.Encode(out, request), kCipherOk);
    EXPECT_EQ(
        taliq::test::RsaDecryptBlocks(
            keys.private_key_pem, std::string(reinterpret_cast<char*>(out.Data()), out.Length()))
            .substr(12, 32),
        start_key);
    base::ResetStaticConfig();
}

}  // namespace
}  // namespace taliq::gap
