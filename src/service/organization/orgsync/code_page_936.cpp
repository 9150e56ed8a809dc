/*
 * Turns UTF-16 text into GBK bytes appended to the caller's string. Pure ASCII is copied directly;
 * other text goes through one iconv descriptor, opened in the constructor and reset before each
 * conversion, so that no state passes from one call to the next. When iconv refuses a character,
 * the loop writes '?', steps over it and goes on.
 */
#include "service/organization/orgsync/code_page_936.h"

#include <iconv.h>

#include <cerrno>

namespace taliq::logic {

namespace {

// iconv_open reports failure with this value, not with null, so a null test would miss it.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

bool IsAscii(std::u16string_view text) {
    for (char16_t c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

CodePage936Encoder::CodePage936Encoder() : converter_(::iconv_open("GBK", "UTF-16LE")) {}

CodePage936Encoder::~CodePage936Encoder() {
    if (ok()) {
        ::iconv_close(static_cast<iconv_t>(converter_));
    }
}

bool CodePage936Encoder::ok() const {
    return static_cast<iconv_t>(converter_) != kNoConverter;
}

std::size_t CodePage936Encoder::Append(std::u16string_view text, std::string& out) {
    if (IsAscii(text)) {
        for (char16_t c : text) {
            out.push_back(static_cast<char>(c));
        }
        return 0;
    }
    std::size_t replaced = 0;
    if (!ok()) {
        // Without a converter a surrogate pair still counts once: the high half gives the '?' and
        // the low half is skipped, so 'a' and an emoji become "a?" with 1 replaced.
        for (char16_t c : text) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (!IsLowSurrogate(c)) {
                out.push_back('?');
                ++replaced;
            }
        }
        return replaced;
    }
    auto converter = static_cast<iconv_t>(converter_);
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // Two bytes a character at most for this code page; a surrogate pair (four
    // input bytes) becomes one '?'.
    const std::size_t start = out.size();
    out.resize(start + text.size() * 2 + 2);
    char* input = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    std::size_t input_left = text.size() * sizeof(char16_t);
    char* output = out.data() + start;
    std::size_t output_left = out.size() - start;
    while (input_left > 0) {
        // iconv moves both pointers and both counts even when it fails, so after an error `input`
        // stands at the refused character and `output` behind the last byte written.
        if (::iconv(converter, &input, &input_left, &output, &output_left) != static_cast<size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            break;  // cannot happen with the room given; stop rather than loop
        }
        // EILSEQ (no such character, or a lone surrogate) or EINVAL (a high
        // surrogate at the end): one '?' for the character.
        std::size_t skip = sizeof(char16_t);
        const auto* unit = reinterpret_cast<const char16_t*>(input);
        // The length is tested first, so unit[1] is not read beyond the end of the text.
        if (input_left >= 2 * sizeof(char16_t) && IsHighSurrogate(unit[0]) &&
            IsLowSurrogate(unit[1])) {
            skip = 2 * sizeof(char16_t);
        }
        input += skip;
        input_left -= skip;
        *output++ = '?';
        --output_left;
        ++replaced;
        ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    // Cuts the unused room: two units, one Chinese character and one letter, reserve 6 bytes but
    // fill 3.
    out.resize(static_cast<std::size_t>(output - out.data()));
    return replaced;
}

}  // namespace taliq::logic
