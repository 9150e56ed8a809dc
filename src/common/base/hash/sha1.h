#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace taliq::base {

// SHA-1 of bytes or of a whole file. Update ... Final, then ReportHash; a new
// digest starts with Reset.
class SHA1 {
public:
    // The text forms of ReportHash.
    enum ReportType {
        REPORT_HEX = 0,        // "A9 99 3E ..." upper-case pairs, single spaces
        REPORT_DIGIT = 1,      // "169 153 62 ..." decimal values, single spaces
        REPORT_HEX_SHORT = 2,  // "A9993E..." 40 upper-case digits
    };

    SHA1();
    ~SHA1();
    SHA1(const SHA1&) = delete;
    SHA1& operator=(const SHA1&) = delete;

    void Reset();
    void Update(const std::uint8_t* data, std::uint32_t length);
    // Feeds the whole file in blocks of kFileBlockSize. False when the file
    // cannot be opened or reading stops on an error; the digest then covers
    // the bytes fed before.
    bool HashFile(const std::filesystem::path& path);
    // Pads, stores the digest and wipes the running state.
    void Final();

    // False for an unknown form; `report` is then left untouched.
    bool ReportHash(std::string& report, int form = REPORT_HEX) const;
    bool ReportHash(std::u16string& report, int form = REPORT_HEX) const;
    void GetHash(std::uint8_t* digest) const;

    static constexpr std::size_t kFileBlockSize = 524800;

private:
    struct Context;
    std::unique_ptr<Context> context_;
    std::uint8_t digest_[20] = {};
};

}  // namespace taliq::base
