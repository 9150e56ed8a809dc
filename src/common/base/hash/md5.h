#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace taliq::base {

// MD5 of a byte string or a stream. Feeding may go on after HexDigest; a later
// HexDigest covers every byte fed.
class MD5 {
public:
    MD5();
    explicit MD5(std::string_view bytes);
    // Feeds the stream (opened by the caller) to its end and closes it.
    explicit MD5(std::ifstream& stream);
    ~MD5();
    MD5(const MD5& other);
    MD5& operator=(const MD5& other);

    void Update(const void* bytes, std::size_t length);
    // A stream already in a failed state is left alone; otherwise it is read in
    // blocks of kStreamBlockSize to its end and closed.
    void Update(std::ifstream& stream);

    // 32 lower-case hexadecimal digits.
    std::string HexDigest();

    static constexpr std::size_t kStreamBlockSize = 1024;

private:
    struct Context;
    std::unique_ptr<Context> context_;
    std::uint8_t digest_[16] = {};
    bool finalized_ = false;
};

}  // namespace taliq::base
