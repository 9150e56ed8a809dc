/*
 * Keeps bytes in one heap block that the object owns. Both writes end in the positional one, which
 * checks its arguments, has fitSize grow the block, then copies and raises the length. Copying a
 * buffer goes through the same path, while moving hands the block over and leaves the source
 * empty. When growth fails, the block is freed and the buffer is empty again.
 */
#include "cdn/comm/autobuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "cdn/comm/xlogger.h"

namespace {
const char kFile[] = "..\\comm\\Autobuffer";
}

// fitSize divides by the unit, so zero is replaced by the default.
Autobuffer::Autobuffer(uint32_t mallocUnit)
    : mMallocUnitSize(mallocUnit == 0 ? kDefaultMallocUnit : mallocUnit) {}

Autobuffer::~Autobuffer() {
    reset();
}

// Only the bytes and the unit are copied: the position starts at 0 and the capacity follows from
// the length. An empty source allocates nothing.
Autobuffer::Autobuffer(const Autobuffer& other) : mMallocUnitSize(other.mMallocUnitSize) {
    write(int64_t{0}, other.mParray, other.mLength);
}

Autobuffer& Autobuffer::operator=(const Autobuffer& other) {
    // Without this test reset() would free the source before it is copied.
    if (this != &other) {
        reset();
        mMallocUnitSize = other.mMallocUnitSize;
        write(int64_t{0}, other.mParray, other.mLength);
    }
    return *this;
}

Autobuffer::Autobuffer(Autobuffer&& other) noexcept
    : mParray(std::exchange(other.mParray, nullptr)),
      mPos(std::exchange(other.mPos, 0)),
      mLength(std::exchange(other.mLength, 0)),
      mCapacity(std::exchange(other.mCapacity, 0)),
      mMallocUnitSize(other.mMallocUnitSize) {}

Autobuffer& Autobuffer::operator=(Autobuffer&& other) noexcept {
    if (this != &other) {
        reset();
        mParray = std::exchange(other.mParray, nullptr);
        mPos = std::exchange(other.mPos, 0);
        mLength = std::exchange(other.mLength, 0);
        mCapacity = std::exchange(other.mCapacity, 0);
        mMallocUnitSize = other.mMallocUnitSize;
    }
    return *this;
}

void Autobuffer::write(const void* data, size_t count) {
    write(static_cast<int64_t>(mPos), data, count);
    // With length 10 and position 8, writing 4 bytes makes both 12. After a failed allocation the
    // length is 0, and the clamp brings the position back to 0 too.
    int64_t next = static_cast<int64_t>(mPos) + static_cast<int64_t>(count);
    if (next < 0)
        next = 0;
    if (next > static_cast<int64_t>(mLength))
        next = mLength;
    mPos = static_cast<int32_t>(next);
}

void Autobuffer::write(int64_t pos, const void* data, size_t count) {
    bool ok = true;
    if (data == nullptr && count != 0) {
        __ASSERT(kFile, __LINE__, __PRETTY_FUNCTION__, "NULL != _pbuffer || 0 == _len");
        ok = false;
    }
    if (pos < 0) {
        __ASSERT(kFile, __LINE__, __PRETTY_FUNCTION__, "0 <= _pos");
        ok = false;
    } else if (static_cast<uint64_t>(pos) > mLength) {
        // Only reported; the write goes on. With length 10, position 14 and 2 bytes to write,
        // bytes 10 to 13 become zero and the length 16.
        __ASSERT(kFile, __LINE__, __PRETTY_FUNCTION__, "(size_t)_pos <= Length()");
    }
    if (!ok)
        return;

    uint64_t end = static_cast<uint64_t>(pos) + count;
    if (end > std::numeric_limits<uint32_t>::max()) {
        __ASSERTF(kFile, __LINE__, __PRETTY_FUNCTION__, "p",
                  "_len=%lld, m_nMallocUnitSize=%lld, nMallocSize=%lld, m_nCapacity=%lld",
                  static_cast<long long>(end), static_cast<long long>(mMallocUnitSize), 0LL,
                  static_cast<long long>(mCapacity));
        return;
    }
    fitSize(end);
    // fitSize returns nothing, so its failure shows only in the state it leaves.
    if (mParray == nullptr || mCapacity < end)
        return;
    auto* base = static_cast<uint8_t*>(mParray);
    if (static_cast<uint64_t>(pos) > mLength) {
        // Never leave uninitialised bytes in a buffer that may be sent.
        std::memset(base + mLength, 0, static_cast<size_t>(pos) - mLength);
    }
    if (count != 0)
        std::memcpy(base + pos, data, count);
    if (end > mLength)
        mLength = static_cast<uint32_t>(end);
}

// Grows but never shrinks. Growth may move the block, so pointers taken earlier from ptr() go
// stale.
void Autobuffer::fitSize(size_t needed) {
    if (needed <= mCapacity && (mParray != nullptr || needed == 0))
        return;
    // Rounds up to whole units: 130 bytes with a unit of 128 give 2 units, 256 bytes.
    uint64_t units = (static_cast<uint64_t>(needed) + mMallocUnitSize - 1) / mMallocUnitSize;
    uint64_t newSize = units * mMallocUnitSize;
    void* p = nullptr;
    if (newSize <= std::numeric_limits<uint32_t>::max()) {
        p = std::realloc(mParray, newSize == 0 ? mMallocUnitSize : newSize);
    }
    if (p == nullptr) {
        __ASSERTF(kFile, __LINE__, __PRETTY_FUNCTION__, "p",
                  "_len=%lld, m_nMallocUnitSize=%lld, nMallocSize=%lld, m_nCapacity=%lld",
                  static_cast<long long>(needed), static_cast<long long>(mMallocUnitSize),
                  static_cast<long long>(newSize), static_cast<long long>(mCapacity));
        // A failed realloc leaves the old block allocated, so it is freed here and its contents
        // are lost.
        std::free(mParray);
        mParray = nullptr;
        mCapacity = 0;
        mLength = 0;
        mPos = 0;
    } else {
        mParray = p;
        mCapacity = static_cast<uint32_t>(newSize == 0 ? mMallocUnitSize : newSize);
    }
    // A report only; the larger block stays in use.
    if (needed > kReportedSize) {
        __ASSERTF(kFile, __LINE__, __PRETTY_FUNCTION__, "_len <= 10 * 1024 * 1024", "%lld",
                  static_cast<long long>(needed));
    }
    if (mParray == nullptr) {
        __ASSERT(kFile, __LINE__, __PRETTY_FUNCTION__, "m_parray");
    }
}

void Autobuffer::reset() {
    std::free(mParray);
    mParray = nullptr;
    mPos = 0;
    mLength = 0;
    mCapacity = 0;
}
