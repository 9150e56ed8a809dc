/*
 * Converts between UTF-8 and UTF-16, writes numbers as text and scans names for control
 * characters. WideToUtf8 and WideToNarrow share one decoder, FromWide, and differ only in what an
 * unpaired surrogate does there. Utf8ToWide goes the other way and checks each sequence before it
 * emits anything for it. The functions share no mutable state, so they may run on several threads
 * at once.
 */
#include "common/base/system/text.h"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace taliq::base {

namespace {

bool IsContinuation(unsigned char byte) {
    // The top two bits of a continuation byte are 10, so 0x80 to 0xBF match.
    return (byte & 0xC0) == 0x80;
}

// Does not check its input: the caller must pass neither a surrogate nor a value above 0x10FFFF.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate is dropped, or throws when `strict`.
std::string FromWide(std::u16string_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits above an offset of 0x10000: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = U+1F600.
            const char32_t code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                  (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(out, code);
            // The low half is used up with its pair; left in place it would be met next as an
            // unpaired surrogate.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (strict) {
                throw std::range_error("text holds an unpaired UTF-16 surrogate");
            }
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t length;
        char32_t code;
        // The smallest code that needs this many bytes; a lower result means an overlong form.
        char32_t minimum;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07, minimum = 0x10000;
        } else {
            ++i;  // a stray continuation byte or a lead that UTF-8 never uses
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < text.size() &&
               IsContinuation(static_cast<unsigned char>(text[i + taken]))) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        if (taken < length) {
            // In E2 82 41 the first two bytes are dropped and the 41 is read afresh as "A".
            i += taken;  // cut short: drop what was read, resume at the odd byte
            continue;
        }
        // Moves on before the checks below, so a rejected sequence is skipped whole: E0 80 80
        // decodes to 0, under its minimum of 0x800, and adds nothing.
        i += length;
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            continue;  // overlong form, beyond Unicode, or an encoded surrogate
        }
        if (code >= 0x10000) {
            // Leaves at most 0xFFFFF, twenty bits, which split into ten for each surrogate.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string WideToUtf8(std::u16string_view text) {
    return FromWide(text, false);
}

std::string WideToNarrow(std::u16string_view text) {
    return FromWide(text, true);
}

std::string IntToString(std::int32_t value) {
    return std::to_string(value);
}

std::string ULongToString(std::uint32_t value) {
    return std::to_string(value);
}

std::u16string ULongToWideString(std::uint32_t value) {
    const auto narrow = ULongToString(value);
    // Decimal digits are ASCII, so widening byte by byte gives the right UTF-16 units.
    return std::u16string(narrow.begin(), narrow.end());
}

std::string FormatFixed(double value) {
    std::ostringstream out;
    // A new stream takes the global locale, which could bring another decimal mark or digit
    // grouping.
    out.imbue(std::locale::classic());
    out << std::fixed << value;
    return out.str();
}

bool HoldsNameControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass
        // the test for below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        // U+202A-U+202E are E2 80 AA-AE; U+2066-U+2069 are E2 81 A6-A9.
        if (byte == 0xE2 && i + 2 < text.size()) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const auto third = static_cast<unsigned char>(text[i + 2]);
            if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
                (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace taliq::base
