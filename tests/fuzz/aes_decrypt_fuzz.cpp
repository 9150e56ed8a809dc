#include <cstdlib>
#include <vector>

#include "cdn/comm/aes_crypt.h"
#include "fuzz_entries.h"

namespace cdnfuzz {

// Input: one control byte (key length in the low 5 bits, last-block flag in bit
// 5), the key, then the cipher text.
int aesDecryptOne(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t keyLength = data[0] & 0x1F;
    bool lastBlock = (data[0] & 0x20) != 0;
    if (size - 1 < keyLength)
        return 0;
    const uint8_t* key = data + 1;
    const uint8_t* input = key + keyLength;
    size_t inputLength = size - 1 - keyLength;

    std::vector<uint8_t> plain;
    int ret =
        pbc::cdn::aesEcbDecrypt(keyLength ? key : nullptr, keyLength, inputLength ? input : nullptr,
                                inputLength, lastBlock, &plain);
    if (ret != pbc::cdn::kAesOk) {
        if (!plain.empty())
            std::abort();
        return 0;
    }
    if (plain.size() > inputLength || inputLength - plain.size() > (lastBlock ? 16u : 0u)) {
        std::abort();
    }
    if (!lastBlock) {
        // Whole blocks must encrypt back to the same cipher text.
        std::vector<uint8_t> again;
        if (pbc::cdn::aesEcbEncrypt(key, keyLength, plain.data(), plain.size(), false, &again) !=
                pbc::cdn::kAesOk ||
            again != std::vector<uint8_t>(input, input + inputLength)) {
            std::abort();
        }
    }
    return 0;
}

}  // namespace cdnfuzz
