/*
 * Encodes and decodes single key-length-value fields and finds the seq in a body made of them.
 * decodeFromBuffer reports the bytes it used, so a caller walks a body by adding that count to its
 * offset and stops at 0. Each stored value is followed by at least one zero byte that mLength does
 * not count; setValue, clearValue and the constructor all keep this rule, and c_str() depends on
 * it.
 */
#include "cdn/transport/cdn_field.h"

#include <algorithm>
#include <cstring>

#include "cdn/comm/xlogger.h"

namespace {

const char kCdnFieldTag[] = "CField";

uint32_t readBigEndian32(const uint8_t* p) {
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted left by 24 would
    // not fit a signed int. The bytes 00 00 01 02 give 258.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void appendBigEndian32(CNativeBuffer& buffer, uint32_t value) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    buffer.append(bytes, sizeof(bytes));
}

// Seqs wrap through negative numbers, so the text is signed: "-5" is -5.
int32_t parseSeqText(const char* text, uint32_t length) {
    uint32_t i = 0;
    bool negative = false;
    if (i < length && text[i] == '-') {
        negative = true;
        ++i;
    }
    // Empty text and a lone "-" both end here.
    if (i == length)
        return -1;
    int64_t value = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
        // The bound is one above INT32_MAX so that the digits of "-2147483648" pass; a positive
        // 2147483648 is turned away after the sign is applied. Testing after each digit also keeps
        // the 64-bit value from overflowing on long input.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            return -1;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN)
        return -1;
    return static_cast<int32_t>(value);
}

}  // namespace

CField::CField(const char* name, bool binary, bool required)
    : mRequired(required), mName(name ? name : ""), mValue(4, 0), mBinary(binary) {}

void CField::setValue(const void* bytes, size_t length) {
    // Refused input leaves the earlier value in place. Null with length 0 is accepted and makes
    // the field present but empty, which differs from having no value.
    if (length > 0xFFFFFFFFu || (bytes == nullptr && length != 0))
        return;
    // One pass over the bytes; the zero tail after them.
    size_t stored = std::max<size_t>(length + 1, 4);
    // A length of 2 stores 4 bytes and a length of 5 stores 6. Reserving first spares a second
    // allocation when the tail is added, but it may move the buffer, so the source bytes must not
    // lie in this field's own value.
    mValue.reserve(stored);
    const auto* first = static_cast<const uint8_t*>(bytes);
    mValue.assign(first, first + length);
    mValue.resize(stored, 0);
    mLength = static_cast<uint32_t>(length);
    mHasValue = true;
}

void CField::takeValue(CField& other) {
    // The other field receives this one's old buffer, which clearValue() then resets to four zero
    // bytes. Names and the binary, required and secret marks stay where they were.
    mValue.swap(other.mValue);
    mLength = other.mLength;
    mHasValue = other.mHasValue;
    other.clearValue();
}

void CField::setNumber(int64_t value) {
    setValue(std::to_string(value));
}

void CField::setUnsigned(uint64_t value) {
    setValue(std::to_string(value));
}

void CField::clearValue() {
    mValue.assign(4, 0);
    mLength = 0;
    mHasValue = false;
}

// "12ab" gives 12, while an empty value or "-5" gives 0, so a result of 0 does not prove that a
// number was there. Digits beyond 64 bits wrap around.
uint64_t CField::valueAsUnsigned() const {
    uint64_t result = 0;
    for (uint32_t i = 0; i < mLength && mValue[i] >= '0' && mValue[i] <= '9'; ++i) {
        result = result * 10 + (mValue[i] - '0');
    }
    return result;
}

bool CField::encodeToBuffer(CNativeBuffer& buffer) const {
    // A field "seq" with the value "7" becomes 12 bytes: 00 00 00 03, the three letters, 00 00 00
    // 01 and the digit. The zero tail is not sent.
    appendBigEndian32(buffer, static_cast<uint32_t>(mName.size()));
    buffer.append(mName.data(), mName.size());
    appendBigEndian32(buffer, mLength);
    buffer.append(mValue.data(), mLength);
    return true;
}

uint32_t CField::decodeFromBuffer(const uint8_t* bytes, size_t length) {
    // The shortest valid field has 9 bytes: two 4-byte lengths, a 1-byte key and an empty value.
    if (bytes == nullptr || length <= 8)
        return 0;
    // Lengths are checked as signed 64-bit numbers, so no sum can wrap.
    int64_t keyLength = static_cast<int32_t>(readBigEndian32(bytes));
    int64_t remaining = static_cast<int64_t>(std::min<size_t>(length, INT64_MAX / 2));
    if (4 + keyLength > remaining)
        return 0;
    // A key length with its top bit set was read as negative, so it passes the sum check above and
    // is caught here.
    if (keyLength <= 0 || keyLength > kMaxKeyLength) {
        XLOG_PRINTF(kLevelError, kCdnFieldTag, "invalid keylen:%d", static_cast<int>(keyLength));
        return 0;
    }
    // This makes sure that the 4 bytes of the value length lie inside the buffer before they are
    // read.
    if (8 + keyLength > remaining)
        return 0;
    uint32_t valueLength = readBigEndian32(bytes + 4 + keyLength);
    if (valueLength > kMaxValueLength) {
        XLOG_PRINTF(kLevelError, kCdnFieldTag, "invalid vlength:%d", static_cast<int>(valueLength));
        return 0;
    }
    XLOG_PRINTF(kLevelInfo, kCdnFieldTag, "decodeFromBuffer: vallen:%d, buflen:%d",
                static_cast<int>(valueLength),
                static_cast<int>(std::min<size_t>(length, INT32_MAX)));
    int64_t used = 8 + keyLength + valueLength;
    if (used > remaining)
        return 0;
    // Name and value change only after every check has passed, so a failed decode leaves the field
    // as it was.
    setValue(bytes + 8 + keyLength, valueLength);
    mName.assign(reinterpret_cast<const char*>(bytes + 4), static_cast<size_t>(keyLength));
    return static_cast<uint32_t>(used);
}

void CField::printInfo() const {
    if (!XLogIsEnabledFor(kLevelVerbose))
        return;
    // The secret case comes first so that a secret field is masked whatever its other marks; one
    // that is also binary shows no characters at all.
    if (mSecret) {
        XLOG_PRINTF(kLevelVerbose, kCdnFieldTag, "[%10s] has = %d, length = %d, value = \"%.4s****\" ",
                    mName.c_str(), mHasValue ? 1 : 0, static_cast<int>(mLength),
                    mBinary ? "" : c_str());
    } else if (mBinary) {
        XLOG_PRINTF(kLevelVerbose, kCdnFieldTag, "[%10s] has = %d, length = %d ",
                    XLogServerText(mName).c_str(), mHasValue ? 1 : 0, static_cast<int>(mLength));
    } else if (mLength < 200) {
        XLOG_PRINTF(kLevelVerbose, kCdnFieldTag, "[%10s] has = %d, length = %d, value = \"%s\" ",
                    XLogServerText(mName).c_str(), mHasValue ? 1 : 0, static_cast<int>(mLength),
                    XLogServerText(c_str(), mLength).c_str());
    } else {
        XLOG_PRINTF(kLevelVerbose, kCdnFieldTag, "[%10s] has = %d, length = %d, value = \"%s...\" ",
                    XLogServerText(mName).c_str(), mHasValue ? 1 : 0, static_cast<int>(mLength),
                    XLogServerText(c_str(), 19).c_str());
    }
}

int32_t getSeqFromBody(const uint8_t* bytes, size_t length) {
    CField field;
    size_t offset = 0;
    while (offset < length) {
        // A successful decode uses at least 9 bytes, so the loop must end. One CField serves for
        // all fields, its name and value being overwritten each time.
        uint32_t used = field.decodeFromBuffer(bytes + offset, length - offset);
        if (used == 0)
            return -1;
        if (field.name() == "seq")
            return parseSeqText(field.c_str(), field.length());
        offset += used;
    }
    return -1;
}
