#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The byte buffer that pack bodies are written into and read from.
class CNativeBuffer {
public:
    static constexpr uint32_t kDefaultCapacity = 4096;
    static constexpr size_t kMaxHexBytes = 64;

    explicit CNativeBuffer(uint32_t capacity = kDefaultCapacity);
    // Capacity max(4096, length).
    CNativeBuffer(const void* data, size_t length);
    CNativeBuffer(const CNativeBuffer& other);
    CNativeBuffer& operator=(const CNativeBuffer& other);

    // False (and nothing changed) when the result would not fit 32 bits.
    bool append(const void* data, size_t length);
    bool assign(const void* data, size_t length);
    void clear() { mLength = 0; }

    const uint8_t* data() const { return mData.get(); }
    uint32_t length() const { return mLength; }
    uint32_t capacity() const { return mCapacity; }
    std::string toString() const {
        return std::string(reinterpret_cast<const char*>(data()), mLength);
    }

    std::string toHex() const;
    static std::string toHex(const void* data, size_t length);
    static std::string toHex(const std::string& text) { return toHex(text.data(), text.size()); }
    // Pairs of hexadecimal digits into at most 64 bytes; a trailing odd digit is ignored.
    static CNativeBuffer fromHex(const std::string& hex);
    // Dumps bytes at level 0, 16 to a line.
    static void debugBuffer(const void* data, size_t length);

private:
    std::unique_ptr<uint8_t[]> mData;
    uint32_t mCapacity;
    uint32_t mLength = 0;
};
