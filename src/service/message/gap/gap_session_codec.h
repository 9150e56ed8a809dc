#pragma once

// Turns GAP packets into the encrypted payloads of frames and back. The
// session-start request travels RSA-encrypted (PKCS#1 v1.5) under the push
// server's public key; every other packet, both ways, AES-128-CBC-encrypted
// under a 32-byte session key whose first half is the key and second half the
// IV. Every frame starts from the stored IV: no chaining between frames.
//
// One codec per connection thread; no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taliq::gap {

class GAPPacket;
class HIBufferPool;

// Results of the three cipher functions (the same numbers mean different
// things per function, as the comments say).
inline constexpr int kCipherOk = 0;
inline constexpr int kRsaBlockFailed = -1;         // RSA: a block could not be encrypted
inline constexpr int kCipherArgumentMissing = -2;  // all; RSA also: key text empty
inline constexpr int kAesInputTooShort = -3;       // AES decrypt: under 16 bytes
inline constexpr int kRsaKeyUnreadable = -3;       // RSA: text is no RSA public key
inline constexpr int kCipherKeySetupFailed = -4;   // AES key schedule; RSA: no RSA key
inline constexpr int kCipherOutputTooSmall = -5;   // the caller's buffer is too small
inline constexpr int kAesBadPadding = -6;          // last byte not 1..16, or not whole blocks
inline constexpr int kAesKeyEqualsIv = -7;         // AES encrypt: IV equals the key

inline constexpr std::size_t kAesBlockLength = 16;

// Static configuration keys of the two values the push server fixes. Neither
// has a built-in value: without them no session can start.
inline constexpr const char* kGapStartKeyKey = "GapStartKey";
inline constexpr const char* kGapServerPublicKeyKey = "GapServerPublicKey";

// The start key (32 bytes) and the server's public key (base64 of its DER
// SubjectPublicKeyInfo, one line) from the static configuration; "" when unset.
std::string GapStartKey();
std::string GapServerPublicKey();

// AES-128-CBC with PKCS#7 padding (a whole pad block when the length is a
// multiple of 16). Caller-buffer form: `*output_length` gives the buffer's
// size and receives the size needed (or, when decrypting, the plaintext
// length); kCipherOutputTooSmall when the buffer is smaller. On any failure a
// decrypted buffer holds nothing readable.
int AesEncrypt(const std::uint8_t* iv, const std::uint8_t* key, const std::uint8_t* data,
               std::size_t length, std::uint8_t* output, std::size_t* output_length);
int AesDecrypt(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* data,
               std::size_t length, std::uint8_t* output, std::size_t* output_length);
// Allocating form: `output` is sized to the result; empty on failure.
int AesEncrypt(const std::uint8_t* iv, const std::uint8_t* key, const std::uint8_t* data,
               std::size_t length, std::vector<std::uint8_t>& output);
int AesDecrypt(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* data,
               std::size_t length, std::vector<std::uint8_t>& output);

// RSA public-key encryption of `data` in pieces of (modulus size - 11) bytes,
// one modulus-sized block each; `public_key_text` is the one-line base64 form.
int RsaEncrypt(const std::string& public_key_text, const std::uint8_t* data, std::size_t length,
               std::uint8_t* output, std::size_t* output_length);
int RsaEncrypt(const std::string& public_key_text, const std::uint8_t* data, std::size_t length,
               std::vector<std::uint8_t>& output);

class GAPSessionCodec {
public:
    // Public key from the static configuration.
    GAPSessionCodec();
    explicit GAPSessionCodec(std::string public_key_text);

    // Bytes 0..15 become the key, 16..31 the IV. Any other length clears both,
    // so nothing encrypts or decrypts until a proper key is set.
    void SetKey(const std::string& session_key);

    // Encodes the packet and encrypts it (RSA for the session-start request, AES
    // otherwise). On success `output` holds exactly the ciphertext; on failure
    // the cipher's code (or kGapEncodeFailed) comes back and `output` is as it was.
    int Encode(HIBufferPool& output, GAPPacket& packet);

    // Decrypts with AES and decodes by the type at plaintext offset 3:
    // ConnectRsp, HeartBeatReq, HeartBeatRsp, NotifyReq and StartSessionRsp.
    // A cipher code, kGapChecksumMismatch or kGapMalformedPacket leaves
    // `packet` empty; any other type gives no packet and 0.
    int Decode(const std::uint8_t* ciphertext, std::size_t length,
               std::unique_ptr<GAPPacket>& packet) const;

    // The decoding step on a plaintext, for the codec and its fuzz target.
    static int DecodePlaintext(const std::uint8_t* plain, std::size_t length,
                               std::unique_ptr<GAPPacket>& packet);

    bool has_key() const { return key_.size() == kAesBlockLength; }

private:
    std::string key_;
    std::string iv_;
    std::string public_key_text_;
};

}  // namespace taliq::gap
