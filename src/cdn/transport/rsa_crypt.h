#pragma once

// RSA public-key encryption (PKCS#1 v1.5, as the CDN requires) under the CDN's
// public key. The key is configuration handed to the library: a modulus in
// hexadecimal and the public exponent (default 65537).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cdn/transport/native_buffer.h"

namespace pbc::cdn {

struct CdnRsaPublicKey {
    std::string modulusHex;
    std::string exponentHex = "010001";
};

void setCdnRsaPublicKey(const CdnRsaPublicKey& key);
CdnRsaPublicKey cdnRsaPublicKey();

// Result codes of rsaPublicEncryptWithKey.
constexpr int kRsaOk = 0;
constexpr int kRsaBadModulus = 1;
constexpr int kRsaBadExponent = 2;
constexpr int kRsaEncryptFailed = 3;
constexpr int kRsaNoMemory = 5;
constexpr int kRsaBadArguments = 8;

// Input of at most k - 12 bytes (k the key size in bytes) becomes one k-byte
// block; longer input is cut into chunks of k - 12 bytes, one block each.
int rsaPublicEncryptWithKey(const CdnRsaPublicKey& key, const uint8_t* input, size_t length,
                            CNativeBuffer* output);

}  // namespace pbc::cdn

// The encryption under the configured CDN key; none on any failure.
std::unique_ptr<CNativeBuffer> rsaPublicEncrypt(const uint8_t* input, size_t length);
