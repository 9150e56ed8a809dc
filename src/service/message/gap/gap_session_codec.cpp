/*
 * Turns a packet into ciphertext and ciphertext back into a packet. Encode has the packet write
 * its plaintext into a scratch pool, picks RSA or AES by the packet's type, wipes the scratch and
 * only then replaces the caller's output. Decode runs AES the other way and lets DecodePlaintext
 * choose the class to build from the type field. SetKey has to supply a 32-byte key before any AES
 * work; the session-start request needs only the public key. The vector forms of the cipher
 * functions wrap the caller-buffer forms, which do the work and report the size needed.
 */
#include "service/message/gap/gap_session_codec.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/base/config/static_config.h"
#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/byte_order.h"
#include "service/message/gap/gap_packet.h"

namespace taliq::gap {

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The next multiple of 16 strictly above the length: 0 and 5 give 16, 16 gives 32. Callers first
// rule out a length so near the maximum that the sum would wrap.
std::size_t PaddedLength(std::size_t length) {
    return length - length % kAesBlockLength + kAesBlockLength;
}

// Runs CBC over whole blocks in place; OpenSSL's own padding stays off because
// the padding is ours (only the last byte is looked at when decrypting).
bool CbcInPlace(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* bytes,
                std::size_t length) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        return false;
    }
    std::size_t done = 0;
    // EVP takes int lengths; a frame is far below, but never narrow blindly.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    while (done < length) {
        // 2^30 is a multiple of 16, so each step holds whole blocks and, with padding off, comes
        // out at its full size; any other count is a failure.
        const std::size_t step = std::min(kStep, length - done);
        int written = 0;
        if (EVP_CipherUpdate(context.get(), bytes + done, &written, bytes + done,
                             static_cast<int>(step)) != 1 ||
            static_cast<std::size_t>(written) != step) {
            return false;
        }
        done += step;
    }
    int tail = 0;
    return EVP_CipherFinal_ex(context.get(), bytes + length, &tail) == 1 && tail == 0;
}

std::string PemFromOneLine(const std::string& text) {
    std::string lines = text;
    // A break goes in after every 64 characters. The stride is 65 because the newline counts too:
    // 130 characters get breaks at 64 and 129, leaving lines of 64, 64 and 2. Text already wrapped
    // at 64 passes through unchanged.
    for (std::size_t at = 64; at < lines.size(); at += 65) {
        if (lines[at] != '\n') {
            lines.insert(at, 1, '\n');
        }
    }
    return "-----BEGIN PUBLIC KEY-----\n" + lines + "\n-----END PUBLIC KEY-----\n";
}

}  // namespace

std::string GapStartKey() {
    return base::GetStaticConfigString(kGapStartKeyKey, "");
}

std::string GapServerPublicKey() {
    return base::GetStaticConfigString(kGapServerPublicKeyKey, "");
}

// The IV comes first here but the key comes first in AesDecrypt; both are plain byte pointers, so
// the compiler will not notice a swap.
int AesEncrypt(const std::uint8_t* iv, const std::uint8_t* key, const std::uint8_t* data,
               std::size_t length, std::uint8_t* output, std::size_t* output_length) {
    if (iv == nullptr || key == nullptr || (data == nullptr && length > 0) || output == nullptr ||
        output_length == nullptr) {
        return kCipherArgumentMissing;
    }
    if (std::memcmp(iv, key, kAesBlockLength) == 0) {
        return kAesKeyEqualsIv;
    }
    if (length > std::numeric_limits<std::size_t>::max() - kAesBlockLength) {
        return kCipherOutputTooSmall;
    }
    const std::size_t padded = PaddedLength(length);
    // The argument is both input and output, so the buffer's size is saved before the needed size
    // overwrites it. The caller gets that size even when the buffer is too small.
    const std::size_t room = *output_length;
    *output_length = padded;
    if (room < padded) {
        return kCipherOutputTooSmall;
    }
    // The pad byte is the number of bytes added: length 5 gets eleven bytes of 11, length 16 a
    // whole block of 16.
    const auto pad = static_cast<std::uint8_t>(padded - length);
    if (length > 0) {
        std::memmove(output, data, length);
    }
    std::memset(output + length, pad, pad);
    if (!CbcInPlace(true, key, iv, output, padded)) {
        OPENSSL_cleanse(output, padded);
        return kCipherKeySetupFailed;
    }
    return kCipherOk;
}

int AesDecrypt(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* data,
               std::size_t length, std::uint8_t* output, std::size_t* output_length) {
    if (key == nullptr || iv == nullptr || data == nullptr || output == nullptr ||
        output_length == nullptr) {
        return kCipherArgumentMissing;
    }
    if (length < kAesBlockLength) {
        return kAesInputTooShort;
    }
    // CBC works on whole blocks: a ragged tail would be read past its end.
    if (length % kAesBlockLength != 0) {
        return kAesBadPadding;
    }
    const std::size_t room = *output_length;
    *output_length = length;
    if (room < length) {
        return kCipherOutputTooSmall;
    }
    std::memmove(output, data, length);
    if (!CbcInPlace(false, key, iv, output, length)) {
        OPENSSL_cleanse(output, length);
        *output_length = 0;
        return kCipherKeySetupFailed;
    }
    const std::uint8_t pad = output[length - 1];
    // The upper bound also keeps length - pad from wrapping, as length is at least 16 here. A last
    // byte of 12 in 32 bytes leaves 20; 16 in a single block leaves an empty plaintext.
    if (pad < 1 || pad > kAesBlockLength) {
        OPENSSL_cleanse(output, length);
        *output_length = 0;
        return kAesBadPadding;
    }
    *output_length = length - pad;
    return kCipherOk;
}

int AesEncrypt(const std::uint8_t* iv, const std::uint8_t* key, const std::uint8_t* data,
               std::size_t length, std::vector<std::uint8_t>& output) {
    output.clear();
    if (length > std::numeric_limits<std::size_t>::max() - kAesBlockLength) {
        return kCipherOutputTooSmall;
    }
    std::vector<std::uint8_t> result(PaddedLength(length));
    std::size_t result_length = result.size();
    const int code = AesEncrypt(iv, key, data, length, result.data(), &result_length);
    if (code == kCipherOk) {
        result.resize(result_length);
        output = std::move(result);
    }
    return code;
}

int AesDecrypt(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* data,
               std::size_t length, std::vector<std::uint8_t>& output) {
    output.clear();
    // An empty vector may have a null data(), which would be reported as a missing argument; one
    // spare byte lets zero-length input come back as kAesInputTooShort.
    std::vector<std::uint8_t> result(std::max<std::size_t>(length, 1));
    std::size_t result_length = result.size();
    const int code = AesDecrypt(key, iv, data, length, result.data(), &result_length);
    if (code == kCipherOk) {
        result.resize(result_length);
        output = std::move(result);
    }
    return code;
}

int RsaEncrypt(const std::string& public_key_text, const std::uint8_t* data, std::size_t length,
               std::uint8_t* output, std::size_t* output_length) {
    if (public_key_text.empty() || (data == nullptr && length > 0) || output == nullptr ||
        output_length == nullptr) {
        return kCipherArgumentMissing;
    }
    const std::string pem = PemFromOneLine(public_key_text);
    // The BIO reads pem's memory without copying it, so pem has to outlive the BIO; being declared
    // first, it is destroyed last.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return kRsaKeyUnreadable;
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return kRsaKeyUnreadable;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return kCipherKeySetupFailed;
    }
    const int modulus = EVP_PKEY_get_size(key.get());
    // PKCS#1 v1.5 padding takes at least 11 bytes of each block, so a modulus of 11 bytes or less
    // has no room for data and would make `block` zero or wrap.
    if (modulus <= 11) {
        return kCipherKeySetupFailed;
    }
    const auto size = static_cast<std::size_t>(modulus);
    const std::size_t block = size - 11;
    // With a 2048-bit key, size is 256 and block 245: the 52-byte request is one piece, while 500
    // bytes are three (245, 245, 10) and need 768 bytes of output. Empty input still makes one
    // piece.
    const std::size_t pieces = length <= block ? 1 : (length + block - 1) / block;
    if (pieces > std::numeric_limits<std::size_t>::max() / size) {
        return kCipherOutputTooSmall;
    }
    const std::size_t needed = pieces * size;
    const std::size_t room = *output_length;
    *output_length = needed;
    if (room < needed) {
        return kCipherOutputTooSmall;
    }
    std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) {
        return kRsaBlockFailed;
    }
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t offset = i * block;
        const std::size_t piece = std::min(block, length - std::min(length, offset));
        // Goes in as the room for this block and comes back as the bytes written, so it is reset
        // on each round.
        std::size_t written = size;
        static const std::uint8_t kNothing = 0;
        const std::uint8_t* in = piece > 0 ? data + offset : &kNothing;
        if (EVP_PKEY_encrypt(context.get(), output + i * size, &written, in, piece) != 1 ||
            written != size) {
            OPENSSL_cleanse(output, needed);
            return kRsaBlockFailed;
        }
    }
    return kCipherOk;
}

int RsaEncrypt(const std::string& public_key_text, const std::uint8_t* data, std::size_t length,
               std::vector<std::uint8_t>& output) {
    output.clear();
    // The first call only learns the size (kCipherOutputTooSmall with a
    // one-byte buffer); the second fills it.
    std::uint8_t probe = 0;
    std::size_t needed = 0;
    // With `needed` at 0 the call stops at the size test before encrypting; another code is a real
    // failure, such as an unreadable key.
    int code = RsaEncrypt(public_key_text, data, length, &probe, &needed);
    if (code != kCipherOutputTooSmall) {
        return code;
    }
    std::vector<std::uint8_t> result(needed);
    code = RsaEncrypt(public_key_text, data, length, result.data(), &needed);
    if (code == kCipherOk) {
        output = std::move(result);
    }
    return code;
}

GAPSessionCodec::GAPSessionCodec() : GAPSessionCodec(GapServerPublicKey()) {}

GAPSessionCodec::GAPSessionCodec(std::string public_key_text)
    : public_key_text_(std::move(public_key_text)) {}

void GAPSessionCodec::SetKey(const std::string& session_key) {
    // has_key looks at key_ alone, so both halves are set or cleared together.
    if (session_key.size() != kSessionKeyLength) {
        key_.clear();
        iv_.clear();
        return;
    }
    key_ = session_key.substr(0, kAesBlockLength);
    iv_ = session_key.substr(kAesBlockLength, kAesBlockLength);
}

int GAPSessionCodec::Encode(HIBufferPool& output, GAPPacket& packet) {
    HIDefaultPool plain;
    if (!packet.Encode(plain)) {
        return kGapEncodeFailed;
    }
    std::vector<std::uint8_t> cipher;
    int code;
    if (packet.GetType() == kStartSessionType) {
        // RSA needs no session key, so this request can go out before SetKey.
        code = RsaEncrypt(public_key_text_, plain.Data(), plain.Length(), cipher);
    } else if (!has_key()) {
        code = kCipherArgumentMissing;
    } else {
        code = AesEncrypt(reinterpret_cast<const std::uint8_t*>(iv_.data()),
                          reinterpret_cast<const std::uint8_t*>(key_.data()), plain.Data(),
                          plain.Length(), cipher);
    }
    // Wiped before the code is looked at, so on failure too, and over the full capacity, since the
    // plaintext can carry the session key.
    if (plain.Data() != nullptr) {
        OPENSSL_cleanse(plain.Data(), plain.Capacity());
    }
    if (code != kCipherOk) {
        return code;
    }
    // Clear keeps the block, and a failed Append keeps it too: the old
    // content comes back with its length.
    const std::size_t old_length = output.Length();
    output.Clear();
    if (!output.Append(cipher.data(), cipher.size())) {
        output.SetLength(old_length);
        return kCipherOutputTooSmall;
    }
    return kCipherOk;
}

int GAPSessionCodec::Decode(const std::uint8_t* ciphertext, std::size_t length,
                            std::unique_ptr<GAPPacket>& packet) const {
    packet.reset();
    // This holds for the session-start answer too: it is decrypted with AES under whatever key
    // SetKey last stored.
    if (!has_key()) {
        return kCipherArgumentMissing;
    }
    std::vector<std::uint8_t> plain;
    const int code =
        AesDecrypt(reinterpret_cast<const std::uint8_t*>(key_.data()),
                   reinterpret_cast<const std::uint8_t*>(iv_.data()), ciphertext, length, plain);
    if (code != kCipherOk) {
        return code;
    }
    // A -1 from this method means a checksum mismatch: kRsaBlockFailed has the same number, but no
    // RSA runs here.
    const int result = DecodePlaintext(plain.data(), plain.size(), packet);
    // The plaintext can be wiped now because the decoded packet holds copies, not pointers into
    // it.
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

int GAPSessionCodec::DecodePlaintext(const std::uint8_t* plain, std::size_t length,
                                     std::unique_ptr<GAPPacket>& packet) {
    packet.reset();
    if (plain == nullptr || length < 5) {
        return kGapMalformedPacket;
    }
    std::unique_ptr<GAPPacket> made;
    switch (ReadBe16(plain + 3)) {
        case kConnectRspType:
            made = std::make_unique<ConnectRsp>();
            break;
        case kHeartBeatReqType:
            made = std::make_unique<HeartBeatReq>();
            break;
        case kHeartBeatRspType:
            made = std::make_unique<HeartBeatRsp>();
            break;
        case kNotifyReqType:
            made = std::make_unique<NotifyReq>();
            break;
        case kStartSessionType:
            made = std::make_unique<StartSessionRsp>();
            break;
        default:
            // Success with an empty packet, so the caller has to test `packet` as well as the
            // code. The ConnectReq and NotifyRsp types end here too.
            return kGapDecodeOk;
    }
    const int code = made->Decode(plain, length);
    if (code == kGapDecodeOk) {
        packet = std::move(made);
    }
    return code;
}

}  // namespace taliq::gap
