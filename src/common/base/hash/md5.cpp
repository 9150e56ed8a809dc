/*
 * Computes MD5 digests through an OpenSSL context, fed from memory or from a file stream. Each
 * Update extends the running state and marks the stored digest as stale. HexDigest finishes a copy
 * of that state when needed, then prints the stored bytes, so repeated calls do no hashing.
 */
#include "common/base/hash/md5.h"

#include "common/base/hash/digest_context.h"

#include <new>

namespace taliq::base {

struct MD5::Context : internal::DigestContext {};

MD5::MD5() : context_(std::make_unique<Context>()) {
    internal::CheckDigestCall(EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr));
}

// Delegating first sets up the context, which Update needs.
MD5::MD5(std::string_view bytes) : MD5() {
    Update(bytes.data(), bytes.size());
}

MD5::MD5(std::ifstream& stream) : MD5() {
    Update(stream);
}

MD5::~MD5() = default;

// The stored digest travels with its flag, so a copy of a finished object can print at once.
MD5::MD5(const MD5& other) : context_(std::make_unique<Context>()), finalized_(other.finalized_) {
    internal::CheckDigestCall(EVP_MD_CTX_copy_ex(context_->ctx, other.context_->ctx));
    std::copy(std::begin(other.digest_), std::end(other.digest_), digest_);
}

MD5& MD5::operator=(const MD5& other) {
    if (this != &other) {
        internal::CheckDigestCall(EVP_MD_CTX_copy_ex(context_->ctx, other.context_->ctx));
        std::copy(std::begin(other.digest_), std::end(other.digest_), digest_);
        finalized_ = other.finalized_;
    }
    return *this;
}

void MD5::Update(const void* bytes, std::size_t length) {
    internal::CheckDigestCall(EVP_DigestUpdate(context_->ctx, bytes, length));
    finalized_ = false;
}

void MD5::Update(std::ifstream& stream) {
    if (!stream) {
        return;
    }
    char block[kStreamBlockSize];
    while (stream) {
        stream.read(block, sizeof(block));
        // The final short read sets the stream's fail state but still delivers bytes: 1500 bytes
        // arrive as 1024, then 476. Hence gcount decides, not the stream state.
        auto got = stream.gcount();
        if (got > 0) {
            Update(block, static_cast<std::size_t>(got));
        }
    }
    stream.close();
}

std::string MD5::HexDigest() {
    if (!finalized_) {
        // Finish a copy, so feeding can go on.
        Context copy;
        internal::CheckDigestCall(EVP_MD_CTX_copy_ex(copy.ctx, context_->ctx));
        unsigned int length = 0;
        internal::CheckDigestCall(EVP_DigestFinal_ex(copy.ctx, digest_, &length));
        finalized_ = true;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof(digest_));
    for (std::uint8_t byte : digest_) {
        // High half first: 0xA9 gives index 10, 'a', then index 9, '9'.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace taliq::base
