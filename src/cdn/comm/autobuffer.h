#pragma once

// Growable byte buffer that grows in whole allocation units and keeps a write
// position apart from its length. Misuse is reported through the assertion
// reporter and the operation stays inside the block.

#include <cstddef>
#include <cstdint>

class Autobuffer {
public:
    static constexpr uint32_t kDefaultMallocUnit = 128;
    static constexpr size_t kReportedSize = 10 * 1024 * 1024;

    explicit Autobuffer(uint32_t mallocUnit = kDefaultMallocUnit);
    ~Autobuffer();
    Autobuffer(const Autobuffer& other);
    Autobuffer& operator=(const Autobuffer& other);
    Autobuffer(Autobuffer&& other) noexcept;
    Autobuffer& operator=(Autobuffer&& other) noexcept;

    // Writes at the current position, then moves it forward (clamped to the length).
    void write(const void* data, size_t count);
    // Writes at `pos` without moving the buffer's own position.
    void write(int64_t pos, const void* data, size_t count);
    void fitSize(size_t needed);
    void reset();

    // Moves the position used by write(data, count); not checked until the write.
    void seek(int32_t pos) { mPos = pos; }

    void* ptr() { return mParray; }
    const void* ptr() const { return mParray; }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(mParray); }
    size_t length() const { return mLength; }
    size_t capacity() const { return mCapacity; }
    int32_t pos() const { return mPos; }
    uint32_t mallocUnit() const { return mMallocUnitSize; }
    bool empty() const { return mLength == 0; }

private:
    void* mParray = nullptr;
    int32_t mPos = 0;
    uint32_t mLength = 0;
    uint32_t mCapacity = 0;
    uint32_t mMallocUnitSize;
};
