/*
 * Computes SHA-1 digests through an OpenSSL context and formats them as text. Update and HashFile
 * feed the running state, and Final moves the result into `digest_`, which GetHash and ReportHash
 * read. Call Final before either of them, since feeding alone does not change the stored digest.
 */
#include "common/base/hash/sha1.h"

#include "common/base/hash/digest_context.h"

#include <cstdio>
#include <new>
#include <vector>

namespace taliq::base {

struct SHA1::Context : internal::DigestContext {};

SHA1::SHA1() : context_(std::make_unique<Context>()) {
    Reset();
}

SHA1::~SHA1() = default;

// Restarts the running state but leaves `digest_` alone, so the last result stays readable after
// Final.
void SHA1::Reset() {
    internal::CheckDigestCall(EVP_DigestInit_ex(context_->ctx, EVP_sha1(), nullptr));
}

void SHA1::Update(const std::uint8_t* data, std::uint32_t length) {
    if (length != 0) {
        internal::CheckDigestCall(EVP_DigestUpdate(context_->ctx, data, length));
    }
}

// Adds to the running state without resetting or finishing it, so bytes fed earlier count too and
// the caller still has to call Final.
bool SHA1::HashFile(const std::filesystem::path& path) {
    if (path.empty()) {
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kFileBlockSize]);
    if (!buffer) {
        std::fclose(file);
        return false;
    }
    std::size_t got = 0;
    do {
        got = std::fread(buffer.get(), 1, kFileBlockSize, file);
        if (got != 0) {
            Update(buffer.get(), static_cast<std::uint32_t>(got));
        }
    } while (got == kFileBlockSize);
    // Must be asked before fclose, which ends the life of `file`.
    const bool complete = std::ferror(file) == 0;
    std::fclose(file);
    return complete;
}

void SHA1::Final() {
    unsigned int length = 0;
    internal::CheckDigestCall(EVP_DigestFinal_ex(context_->ctx, digest_, &length));
    // The running state is gone; start over so that a stray Update without
    // Reset begins a clean digest.
    Reset();
}

// The caller's buffer must have room for 20 bytes.
void SHA1::GetHash(std::uint8_t* digest) const {
    std::copy(std::begin(digest_), std::end(digest_), digest);
}

bool SHA1::ReportHash(std::string& report, int form) const {
    const char* first = nullptr;
    const char* next = nullptr;
    switch (form) {
        case REPORT_HEX:
            first = "%02X";
            next = " %02X";
            break;
        case REPORT_DIGIT:
            first = "%u";
            next = " %u";
            break;
        case REPORT_HEX_SHORT:
            first = "%02X";
            next = "%02X";
            break;
        default:
            return false;
    }
    std::string text;
    // The longest part, " 255", needs five bytes with its terminator.
    char part[8];
    for (std::size_t i = 0; i < sizeof(digest_); ++i) {
        int n = std::snprintf(part, sizeof(part), i == 0 ? first : next,
                              static_cast<unsigned>(digest_[i]));
        text.append(part, static_cast<std::size_t>(n));
    }
    // Assigned at the end, so an unknown form has already returned without touching `report`.
    report = std::move(text);
    return true;
}

bool SHA1::ReportHash(std::u16string& report, int form) const {
    std::string narrow;
    if (!ReportHash(narrow, form)) {
        return false;
    }
    // The text is plain ASCII, so widening each character gives valid UTF-16.
    report.assign(narrow.begin(), narrow.end());
    return true;
}

}  // namespace taliq::base
