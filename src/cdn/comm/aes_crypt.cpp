/*
 * Encrypts and decrypts whole byte buffers with AES-128 through OpenSSL's EVP interface. Both
 * entry points check their arguments, work into a local vector and leave the cipher itself to one
 * shared helper. The caller's vector is replaced only when everything succeeded, so after an error
 * it still holds what it held before. No state outlives a call.
 */
#include "cdn/comm/aes_crypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pbc::cdn {
namespace {

constexpr size_t kBlock = 16;
// EVP counts in int; work through large inputs in whole-block chunks.
constexpr size_t kChunk = 1 << 20;

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The length must be whole blocks: with EVP padding off, a partial block would stay inside the
// context, `written` would fall short of `part` and the call would fail. Any cipher failure comes
// back as kAesBadKey.
int runEcb(bool encrypt, const uint8_t* key, size_t keyLength, const uint8_t* input, size_t length,
           uint8_t* output) {
    uint8_t fullKey[kBlock] = {};
    std::memcpy(fullKey, key, std::min(keyLength, kBlock));
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    bool keySet = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, fullKey, nullptr,
                                           encrypt ? 1 : 0) == 1;
    // The context has its own key schedule by now, so the stack copy is wiped on success and
    // failure alike.
    OPENSSL_cleanse(fullKey, sizeof(fullKey));
    if (!keySet)
        return kAesBadKey;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    for (size_t done = 0; done < length;) {
        size_t part = std::min(kChunk, length - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), output + done, &written, input + done,
                             static_cast<int>(part)) != 1 ||
            static_cast<size_t>(written) != part) {
            return kAesBadKey;
        }
        done += part;
    }
    return kAesOk;
}

}  // namespace

int aesEcbEncrypt(const uint8_t* key, size_t keyLength, const uint8_t* input, size_t inputLength,
                  bool pad, std::vector<uint8_t>* output) {
    if (key == nullptr || keyLength == 0 || input == nullptr || inputLength == 0 ||
        output == nullptr || (!pad && inputLength % kBlock != 0)) {
        return kAesBadArguments;
    }
    // Whole blocks go straight from the input into the output; only the
    // last partial block and its padding pass through a small buffer.
    size_t whole = inputLength / kBlock * kBlock;
    size_t rest = inputLength - whole;
    // 20 input bytes give whole 16, rest 4, padding 12 and 32 bytes out; 32 input bytes give rest
    // 0 and a full extra block, so 48 out.
    size_t padding = pad ? kBlock - rest : 0;
    std::vector<uint8_t> cipher(whole + rest + padding);
    int ret = whole == 0 ? kAesOk : runEcb(true, key, keyLength, input, whole, cipher.data());
    if (ret == kAesOk && pad) {
        uint8_t tail[kBlock];
        std::memcpy(tail, input + whole, rest);
        std::memset(tail + rest, static_cast<int>(padding), padding);
        // ECB carries nothing from block to block, so a fresh context here gives the same bytes as
        // one continuous run.
        ret = runEcb(true, key, keyLength, tail, kBlock, cipher.data() + whole);
        OPENSSL_cleanse(tail, sizeof(tail));
    }
    if (ret != kAesOk)
        return ret;
    *output = std::move(cipher);
    return kAesOk;
}

int aesEcbDecrypt(const uint8_t* key, size_t keyLength, const uint8_t* input, size_t inputLength,
                  bool lastBlock, std::vector<uint8_t>* output) {
    if (key == nullptr || keyLength == 0 || input == nullptr || inputLength == 0 ||
        output == nullptr || inputLength % kBlock != 0) {
        return kAesBadArguments;
    }
    std::vector<uint8_t> plain(inputLength);
    int ret = runEcb(false, key, keyLength, input, inputLength, plain.data());
    if (ret != kAesOk)
        return ret;
    if (lastBlock) {
        // There is a last byte, as a zero length was refused above. A 32-byte result ending in 12
        // shrinks to 20 bytes.
        uint8_t count = plain.back();
        if (count < 1 || count > kBlock) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return kAesBadPadding;
        }
        plain.resize(plain.size() - count);
    }
    *output = std::move(plain);
    return kAesOk;
}

}  // namespace pbc::cdn
