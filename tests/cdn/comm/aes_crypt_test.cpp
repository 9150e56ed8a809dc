/*
 * Checks the AES-ECB encrypt and decrypt functions against standard vectors, then their padding,
 * argument checks and key length handling. Both take a flag before the output: on encryption it
 * asks for padding, on decryption it marks the last block, whose padding is then removed. The
 * tests share no changing state, and where they loop over cases SCOPED_TRACE names the one that
 * failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdn/comm/aes_crypt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace pbc::cdn;

// Reads two digits at a time, so "00ff1" gives 0x00 and 0xff and the odd last digit is dropped. A
// pair that does not start with a number makes std::stoi throw.
Bytes fromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix C.1 and SP 800-38A F.1.1 (ECB-AES128).
const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"2b7e151628aed2a6abf7158809cf4f3c",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
};

TEST(AesCrypt, NistVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.plain);
        Bytes key = fromHex(v.key), plain = fromHex(v.plain), cipher = fromHex(v.cipher);
        Bytes out;
        // With the flag false no padding is added and the sizes match; the second vector passes
        // four blocks in one call.
        ASSERT_EQ(aesEcbEncrypt(key.data(), key.size(), plain.data(), plain.size(), false, &out),
                  kAesOk);
        EXPECT_EQ(out, cipher);
        ASSERT_EQ(aesEcbDecrypt(key.data(), key.size(), cipher.data(), cipher.size(), false, &out),
                  kAesOk);
        EXPECT_EQ(out, plain);
    }
}

TEST(AesCrypt, PaddingRoundTripsEveryLength) {
    Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    // Lengths 1 to 48 meet each remainder of 16 three times, whole blocks included.
    for (size_t length = 1; length <= 48; ++length) {
        SCOPED_TRACE(length);
        Bytes plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<uint8_t>(i * 7);
        Bytes cipher, back;
        ASSERT_EQ(aesEcbEncrypt(key.data(), 16, plain.data(), length, true, &cipher), kAesOk);
        // A multiple of 16 gains a full block of padding: 15 bytes give 16, but 16 give 32.
        EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16);
        ASSERT_EQ(aesEcbDecrypt(key.data(), 16, cipher.data(), cipher.size(), true, &back), kAesOk);
        EXPECT_EQ(back, plain);
        // Without the last-block flag the padding stays.
        ASSERT_EQ(aesEcbDecrypt(key.data(), 16, cipher.data(), cipher.size(), false, &back),
                  kAesOk);
        EXPECT_EQ(back.size(), cipher.size());
        // The last byte holds the padding's length: 17 bytes encrypt to 32, so it is 15.
        EXPECT_EQ(back.back(), cipher.size() - length);
    }
}

// One call and its expected result. The flag means padding when encrypting and last block when
// decrypting; outputLength is compared only when the call succeeds.
struct ArgumentCase {
    const char* name;
    bool encrypt;
    size_t keyLength;
    size_t inputLength;
    bool flag;
    bool nullKey;
    bool nullInput;
    bool nullOutput;
    int expected;
    size_t outputLength;
};

TEST(AesCrypt, ArgumentsAndPaddingEdges) {
    const ArgumentCase cases[] = {
        {"16 bytes padded", true, 16, 16, true, false, false, false, kAesOk, 32},
        {"16 bytes unpadded", true, 16, 16, false, false, false, false, kAesOk, 16},
        {"17 bytes unpadded", true, 16, 17, false, false, false, false, kAesBadArguments, 0},
        {"empty input", true, 16, 0, true, false, false, false, kAesBadArguments, 0},
        {"empty key", true, 0, 16, true, false, false, false, kAesBadArguments, 0},
        {"missing key", true, 16, 16, true, true, false, false, kAesBadArguments, 0},
        {"missing input", true, 16, 16, true, false, true, false, kAesBadArguments, 0},
        {"missing output", true, 16, 16, true, false, false, true, kAesBadArguments, 0},
        {"decrypt 8192 unflagged", false, 16, 8192, false, false, false, false, kAesOk, 8192},
        {"decrypt 15 bytes", false, 16, 15, false, false, false, false, kAesBadArguments, 0},
        {"decrypt empty", false, 16, 0, true, false, false, false, kAesBadArguments, 0},
        {"decrypt missing output", false, 16, 16, true, false, false, true, kAesBadArguments, 0},
        {"long key uses 16 bytes", true, 32, 16, false, false, false, false, kAesOk, 16},
    };
    // As long as the largest key and input lengths in the table, so no row asks for bytes beyond
    // the buffers.
    Bytes key(32, 0x11), input(8192, 0x22);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset so that a failing call which cleared or resized the output would show. In the
        // rows with a missing output it is never passed, and the comparison holds by itself.
        Bytes out{9, 9, 9};
        Bytes* outPtr = c.nullOutput ? nullptr : &out;
        const uint8_t* k = c.nullKey ? nullptr : key.data();
        const uint8_t* in = c.nullInput ? nullptr : input.data();
        int ret = c.encrypt ? aesEcbEncrypt(k, c.keyLength, in, c.inputLength, c.flag, outPtr)
                            : aesEcbDecrypt(k, c.keyLength, in, c.inputLength, c.flag, outPtr);
        EXPECT_EQ(ret, c.expected);
        if (ret == kAesOk) {
            EXPECT_EQ(out.size(), c.outputLength);
        } else {
            EXPECT_EQ(out, (Bytes{9, 9, 9}));  // untouched on failure
        }
    }
}

TEST(AesCrypt, BadFinalPaddingByteIsRefused) {
    Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    struct Case {
        uint8_t last;
        int expected;
        size_t length;
    };
    const Case cases[] = {{0, kAesBadPadding, 0},
                          {17, kAesBadPadding, 0},
                          {255, kAesBadPadding, 0},
                          {1, kAesOk, 31},
                          {16, kAesOk, 16}};
    for (const auto& c : cases) {
        // The cast makes the trace show a number instead of a raw character.
        SCOPED_TRACE(int(c.last));
        // Two blocks whose plain text ends in the byte under test; the other
        // padding bytes are not examined.
        Bytes plain(32, 0xAB);
        plain.back() = c.last;
        Bytes cipher, out{1};
        // Encrypted without padding, so the chosen byte itself ends the plain text.
        ASSERT_EQ(aesEcbEncrypt(key.data(), 16, plain.data(), 32, false, &cipher), kAesOk);
        // The last byte says how many bytes to remove: 1 leaves 31 of the 32 and 16 leaves 16,
        // while 0, 17 and 255 are refused and leave the output as it was.
        EXPECT_EQ(aesEcbDecrypt(key.data(), 16, cipher.data(), 32, true, &out), c.expected);
        if (c.expected == kAesOk) {
            EXPECT_EQ(out.size(), c.length);
        } else {
            EXPECT_EQ(out, Bytes{1});
        }
    }
}

TEST(AesCrypt, ShortKeyIsPaddedWithZeros) {
    Bytes shortKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes fullKey = shortKey;
    fullKey.resize(16, 0);
    Bytes plain(16, 0x5A), a, b;
    ASSERT_EQ(aesEcbEncrypt(shortKey.data(), 10, plain.data(), 16, true, &a), kAesOk);
    ASSERT_EQ(aesEcbEncrypt(fullKey.data(), 16, plain.data(), 16, true, &b), kAesOk);
    EXPECT_EQ(a, b);
    Bytes other = fullKey;
    // Byte 15 is one of the six zeros filled in. Without this check, a function that ignored the
    // bytes after the tenth would pass as well.
    other[15] = 1;
    ASSERT_EQ(aesEcbEncrypt(other.data(), 16, plain.data(), 16, true, &b), kAesOk);
    EXPECT_NE(a, b);
}

}  // namespace
