#pragma once

// Conversions between the encodings of the system: UTF-8 narrow strings inside
// the programs, UTF-16 (std::u16string) where text is counted in UTF-16 units.

#include <cstdint>
#include <string>
#include <string_view>

namespace taliq::base {

// Byte sequences that are not valid UTF-8 are dropped; never fails.
std::u16string Utf8ToWide(std::string_view text);
// Unpaired surrogates are dropped; never fails.
std::string WideToUtf8(std::u16string_view text);
// The narrow form handed to outside libraries (file names, CA path). On Linux
// that is UTF-8; text that has no narrow form (an unpaired surrogate) throws
// std::range_error.
std::string WideToNarrow(std::u16string_view text);

// Decimal texts, independent of the process locale.
std::string IntToString(std::int32_t value);
std::string ULongToString(std::uint32_t value);
std::u16string ULongToWideString(std::uint32_t value);
// Fixed notation with six decimals in the classic locale: 1024.0 -> "1024.000000".
std::string FormatFixed(double value);

// True when UTF-8 text holds a character that must never reach a file name a
// person reads: a C0 control, DEL, or a bidirectional embedding, override or
// isolate (U+202A-U+202E, U+2066-U+2069), which can make "x\u202Efdp.exe"
// show as "xexe.pdf".
bool HoldsNameControlCharacter(std::string_view text);

}  // namespace taliq::base
