/*
 * Makes the keys the GAP tests run on and undoes RSA encryption done with the public half. One
 * pair is generated per process and kept as text, a PEM for the private key and a base64 line for
 * the public one; the server options combine that PEM with the caller's start key. Decryption
 * parses a PEM again, so it does not depend on the shared pair. The OpenSSL objects sit in
 * unique_ptr with their own free functions, so a throw or an early return releases them.
 */
#include "gap_test_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace taliq::test {

GapTestKeys GapTestKeys::Make(int bits) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("RSA key generation failed");
    }
    GapTestKeys keys;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes at `data` belong to the BIO, so they are copied out before it is freed.
    keys.private_key_pem.assign(data, static_cast<std::size_t>(size));

    // With a null output i2d_PUBKEY only returns the length. The second call writes the bytes and
    // moves `out` past them, which is why it gets a pointer of its own.
    int der_length = i2d_PUBKEY(key.get(), nullptr);
    std::string der(static_cast<std::size_t>(der_length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_PUBKEY(key.get(), &out);
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes but does not count: 162 bytes of DER need 216 + 1. The resize below
    // drops the NUL.
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                  reinterpret_cast<const unsigned char*>(der.data()),
                                  static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(written));
    keys.public_key_line = base64;
    return keys;
}

std::string MakeGapStartKey() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string key;
    do {
        unsigned char random[32];
        RAND_bytes(random, sizeof random);
        key.clear();
        for (unsigned char byte : random) {
            key.push_back(kAlphabet[byte % 62]);
        }
        // The alphabet has no hyphen, so the key holds exactly one, and it lies in only one of the
        // two halves.
        key[random[0] % 32] = '-';
    } while (key.compare(0, 16, key, 16, 16) == 0);
    return key;
}

const GapTestKeys& SharedGapTestKeys() {
    static const GapTestKeys keys = GapTestKeys::Make();
    return keys;
}

peer::GapServerOptions GapServerOptionsFor(const std::string& start_key) {
    peer::GapServerOptions options;
    options.private_key_pem = SharedGapTestKeys().private_key_pem;
    options.expected_start_key = start_key;
    return options;
}

std::string RsaDecryptBlocks(const std::string& private_key_pem, const std::string& cipher) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())),
        BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        return {};
    }
    // The modulus size in bytes, 128 for a 1024-bit key: 256 bytes of cipher are two blocks, 200
    // bytes are refused.
    const auto block = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    if (cipher.empty() || cipher.size() % block != 0) {
        return {};
    }
    std::string plain;
    for (std::size_t at = 0; at < cipher.size(); at += block) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        std::string piece(block, '\0');
        // Goes in as the room available and comes out as the bytes left once the padding is
        // removed, so only that much is appended.
        std::size_t length = piece.size();
        if (EVP_PKEY_decrypt_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(piece.data()), &length,
                             reinterpret_cast<const unsigned char*>(cipher.data()) + at,
                             block) != 1) {
            return {};
        }
        plain.append(piece, 0, length);
    }
    return plain;
}

}  // namespace taliq::test
