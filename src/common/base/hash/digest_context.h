#pragma once

// The OpenSSL digest context behind MD5 and SHA1. A failure of OpenSSL's
// digest calls can only be a failed allocation, so it throws like new does.

#include <openssl/evp.h>

#include <new>

namespace taliq::base::internal {

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();

    DigestContext() {
        if (ctx == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
};

inline void CheckDigestCall(int ok) {
    if (ok != 1) {
        throw std::bad_alloc();
    }
}

}  // namespace taliq::base::internal
