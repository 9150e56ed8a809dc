/*
 * Encrypts bytes with RSA through OpenSSL's EVP interface, under one key shared by the whole
 * process. rsaPublicEncrypt takes a copy of that key and passes it to rsaPublicEncryptWithKey,
 * which parses the hexadecimal numbers, builds a key object and encrypts the input chunk by chunk.
 * setCdnRsaPublicKey has to run first, because without a modulus the encryption fails.
 */
#include "cdn/transport/rsa_crypt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <mutex>
#include <vector>

namespace pbc::cdn {
namespace {

// Guards gKey, whose strings could otherwise be read while another thread replaces them. Readers
// get a copy and use it without the lock.
std::mutex gKeyMutex;
CdnRsaPublicKey gKey;

struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// The whole text must be hexadecimal digits.
BnPtr readHex(const std::string& text) {
    if (text.empty() || text.size() > 4096)
        return nullptr;
    for (char c : text) {
        // BN_hex2bn would accept a leading minus sign; this check refuses it. The cast is needed
        // because isxdigit is undefined for negative char values.
        if (!isxdigit(static_cast<unsigned char>(c)))
            return nullptr;
    }
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, text.c_str()) != static_cast<int>(text.size())) {
        BN_free(bn);
        return nullptr;
    }
    return BnPtr(bn);
}

// PKCS#1 v1.5 padding takes at least 11 bytes of a block, so a full chunk stays one byte below the
// largest input possible.
constexpr size_t kPaddingReserve = 12;

}  // namespace

void setCdnRsaPublicKey(const CdnRsaPublicKey& key) {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    gKey = key;
}

CdnRsaPublicKey cdnRsaPublicKey() {
    std::lock_guard<std::mutex> lock(gKeyMutex);
    return gKey;
}

int rsaPublicEncryptWithKey(const CdnRsaPublicKey& key, const uint8_t* input, size_t length,
                            CNativeBuffer* output) {
    if (input == nullptr || length == 0 || output == nullptr)
        return kRsaBadArguments;
    BnPtr modulus = readHex(key.modulusHex);
    if (!modulus || BN_is_zero(modulus.get()))
        return kRsaBadModulus;
    BnPtr exponent = readHex(key.exponentHex);
    if (!exponent || BN_is_zero(exponent.get()))
        return kRsaBadExponent;

    // The builder refers to the two numbers until OSSL_PARAM_BLD_to_param has run, so both must
    // outlive that call.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        return kRsaNoMemory;
    }
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> fromCtx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !fromCtx || EVP_PKEY_fromdata_init(fromCtx.get()) != 1)
        return kRsaNoMemory;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(fromCtx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return kRsaBadModulus;
    }
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(raw);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx)
        return kRsaNoMemory;
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return kRsaEncryptFailed;
    }
    int keySize = EVP_PKEY_get_size(pkey.get());
    // Without this, a 12-byte key would give a chunk of 0 and an endless loop, and a smaller one
    // would wrap around in the subtraction.
    if (keySize <= static_cast<int>(kPaddingReserve))
        return kRsaBadModulus;
    size_t chunk = static_cast<size_t>(keySize) - kPaddingReserve;

    // Collected locally, so a failure halfway leaves the caller's output as it was.
    CNativeBuffer result;
    std::vector<uint8_t> block(static_cast<size_t>(keySize));
    // With a 256-byte key the chunk is 244, so 500 bytes are split into 244, 244 and 12 and become
    // three blocks, 768 bytes in all.
    for (size_t offset = 0; offset < length; offset += chunk) {
        size_t part = std::min(chunk, length - offset);
        // EVP_PKEY_encrypt reads the available room from this variable and stores the size used in
        // it, so it is set again for each chunk.
        size_t written = block.size();
        if (EVP_PKEY_encrypt(ctx.get(), block.data(), &written, input + offset, part) != 1 ||
            written != block.size()) {
            return kRsaEncryptFailed;
        }
        if (!result.append(block.data(), written))
            return kRsaNoMemory;
    }
    *output = result;
    return kRsaOk;
}

}  // namespace pbc::cdn

std::unique_ptr<CNativeBuffer> rsaPublicEncrypt(const uint8_t* input, size_t length) {
    auto output = std::make_unique<CNativeBuffer>();
    if (pbc::cdn::rsaPublicEncryptWithKey(pbc::cdn::cdnRsaPublicKey(), input, length,
                                          output.get()) != pbc::cdn::kRsaOk) {
        return nullptr;
    }
    return output;
}
