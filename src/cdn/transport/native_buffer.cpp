/*
 * Holds bytes in one owned heap array that grows on demand, with mLength never above mCapacity and
 * both kept within 32 bits. Copies go through append or assign, which check size and null before
 * touching the contents. Around that sit conversion to and from hexadecimal text and a dump to the
 * log.
 */
#include "cdn/transport/native_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "cdn/comm/xlogger.h"

// At least one byte is allocated, so mData is not null and doubling the capacity in append gives a
// larger one.
CNativeBuffer::CNativeBuffer(uint32_t capacity)
    : mData(new uint8_t[std::max<uint32_t>(capacity, 1)]),
      mCapacity(std::max<uint32_t>(capacity, 1)) {}

CNativeBuffer::CNativeBuffer(const void* data, size_t length)
    : CNativeBuffer(static_cast<uint32_t>(std::min<size_t>(
          std::max<size_t>(kDefaultCapacity, length), std::numeric_limits<uint32_t>::max()))) {
    append(data, length);
}

// Declaring the copy operations leaves the class without implicit moves, so std::move on a buffer
// still copies the bytes.
CNativeBuffer::CNativeBuffer(const CNativeBuffer& other) : CNativeBuffer(other.mCapacity) {
    append(other.data(), other.mLength);
}

CNativeBuffer& CNativeBuffer::operator=(const CNativeBuffer& other) {
    if (this != &other)
        assign(other.data(), other.mLength);
    return *this;
}

bool CNativeBuffer::append(const void* data, size_t length) {
    if (length == 0)
        return true;
    if (data == nullptr)
        return false;
    uint64_t needed = static_cast<uint64_t>(mLength) + length;
    if (needed > std::numeric_limits<uint32_t>::max())
        return false;
    if (needed > mCapacity) {
        // With capacity 4096 and 4000 bytes held, 200 more need 4200 and give 8192; 10000 more
        // need 14000 and give exactly that. The cap below keeps the cast to uint32_t from cutting
        // the value.
        uint64_t grown = std::max<uint64_t>(static_cast<uint64_t>(mCapacity) * 2, needed);
        grown = std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max());
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        std::memcpy(bigger.get(), mData.get(), mLength);
        mData = std::move(bigger);
        mCapacity = static_cast<uint32_t>(grown);
    }
    std::memcpy(mData.get() + mLength, data, length);
    mLength = static_cast<uint32_t>(needed);
    return true;
}

bool CNativeBuffer::assign(const void* data, size_t length) {
    if (length > std::numeric_limits<uint32_t>::max() || (length != 0 && data == nullptr)) {
        return false;
    }
    if (length > mCapacity) {
        // The old bytes are about to be replaced, so unlike in append nothing is carried over, and
        // the array gets exactly the new length.
        mData.reset(new uint8_t[length]);
        mCapacity = static_cast<uint32_t>(length);
    }
    // memmove allows the source to overlap this array. It is skipped for length 0, when data may
    // be null.
    if (length != 0)
        std::memmove(mData.get(), data, length);
    mLength = static_cast<uint32_t>(length);
    return true;
}

std::string CNativeBuffer::toHex() const {
    return toHex(data(), mLength);
}

std::string CNativeBuffer::toHex(const void* data, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        // High half first: 0x3c becomes 3, then c.
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

CNativeBuffer CNativeBuffer::fromHex(const std::string& hex) {
    size_t count = std::min(hex.size() / 2, kMaxHexBytes);
    uint8_t bytes[kMaxHexBytes];
    for (size_t i = 0; i < count; ++i) {
        // Read like a base-16 number of at most two digits: it stops at the
        // first character that is not a digit.
        int high = hexDigit(hex[2 * i]);
        int low = hexDigit(hex[2 * i + 1]);
        // For example "1f" gives 31, "4g" gives 4 and "g4" gives 0.
        if (high < 0) {
            bytes[i] = 0;
        } else if (low < 0) {
            bytes[i] = static_cast<uint8_t>(high);
        } else {
            bytes[i] = static_cast<uint8_t>(high * 16 + low);
        }
    }
    CNativeBuffer buffer;
    buffer.append(bytes, count);
    return buffer;
}

void CNativeBuffer::debugBuffer(const void* data, size_t length) {
    if (!XLogIsEnabledFor(kLevelVerbose) || data == nullptr)
        return;
    XLOG_PRINTF(kLevelVerbose, "CNativeBuffer", "-------------------------------------");
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t row = 0; row < length; row += 16) {
        // Each byte prints as five characters, such as "0x1f ", so 16 of them and the terminator
        // fill the 81 bytes exactly.
        char line[16 * 5 + 1];
        size_t used = 0;
        for (size_t i = row; i < std::min(length, row + 16); ++i) {
            used += std::snprintf(line + used, sizeof(line) - used, "0x%02x ", bytes[i]);
        }
        line[used] = '\0';
        XLOG_PRINTF(kLevelVerbose, "CNativeBuffer", "%s", line);
    }
    XLOG_PRINTF(kLevelVerbose, "CNativeBuffer", "%s", "");
}
