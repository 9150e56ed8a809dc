#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace taliq::logic {

// UTF-16 text to code page 936 (GBK) bytes through iconv. A character that the
// code page cannot hold (an emoji, an unpaired surrogate) becomes '?', so one
// odd name never stops a whole file. One object per thread: iconv keeps state.
class CodePage936Encoder {
public:
    CodePage936Encoder();
    ~CodePage936Encoder();

    CodePage936Encoder(const CodePage936Encoder&) = delete;
    CodePage936Encoder& operator=(const CodePage936Encoder&) = delete;

    // False when the system has no converter for the code page.
    bool ok() const;
    // Appends the bytes of `text` to `out`; returns how many characters became
    // '?'. ASCII goes through without iconv.
    std::size_t Append(std::u16string_view text, std::string& out);

private:
    void* converter_;
};

}  // namespace taliq::logic
