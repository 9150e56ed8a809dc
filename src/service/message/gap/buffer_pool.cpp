/*
 * Grows and refills one contiguous block. Reserve is the only place that enlarges it, and Append,
 * At and SetLength go through it. Growth can move the block, so pointers taken earlier from Data
 * or At must not be used afterwards.
 */
#include "service/message/gap/buffer_pool.h"

#include <cstring>
#include <limits>
#include <new>

namespace taliq::gap {

HIBufferPool::HIBufferPool(HIBufferPool* allocator) : allocator_(allocator) {}

// Frees nothing: Free is pure virtual at this level, so the derived destructor has to release the
// block.
HIBufferPool::~HIBufferPool() = default;

void HIBufferPool::ReleaseBlock() {
    if (data_ != nullptr) {
        allocator_->Free(data_);
    }
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

bool HIBufferPool::Reserve(std::size_t n) {
    if (n == 0) {
        n = 1;
    }
    // Keeps the sum below from wrapping round to a small size.
    if (n > std::numeric_limits<std::size_t>::max() - length_) {
        return false;
    }
    std::size_t needed = length_ + n;
    if (needed <= capacity_) {
        return true;
    }
    // The new block is obtained before the old one is touched, so a failure changes nothing.
    std::size_t capacity = 0;
    std::uint8_t* block = allocator_->Alloc(needed, &capacity);
    if (block == nullptr) {
        return false;
    }
    if (length_ > 0) {
        std::memcpy(block, data_, length_);
    }
    if (data_ != nullptr) {
        allocator_->Free(data_);
    }
    data_ = block;
    capacity_ = capacity;
    return true;
}

// The source must not lie in this buffer, as Reserve may free it before the copy.
bool HIBufferPool::Append(const void* bytes, std::size_t n) {
    if (!Reserve(n)) {
        return false;
    }
    if (n > 0) {
        std::memcpy(data_ + length_, bytes, n);
    }
    length_ += n;
    return true;
}

std::uint8_t* HIBufferPool::At(std::size_t offset) {
    if (offset >= length_) {
        // For the largest offset, offset + 1 would wrap to 0.
        if (offset == std::numeric_limits<std::size_t>::max() || !Reserve(offset + 1 - length_)) {
            return nullptr;
        }
    }
    return data_ + offset;
}

bool HIBufferPool::SetLength(std::size_t n) {
    if (n > length_ && !Reserve(n - length_)) {
        return false;
    }
    length_ = n;
    return true;
}

void HIBufferPool::Clear() {
    length_ = 0;
}

void HIBufferPool::Release() {
    ReleaseBlock();
}

void HIBufferPool::Adopt(std::uint8_t* block, std::size_t n) {
    ReleaseBlock();
    data_ = block;
    length_ = n;
    // The block's real size is unknown here, so only n bytes count as capacity.
    capacity_ = n;
}

HIDefaultPool::HIDefaultPool() : HIBufferPool(this) {}

HIDefaultPool::~HIDefaultPool() {
    ReleaseBlock();
}

// Doubles from 1: a request for 100 gives 128, and one for 0 gives 1.
std::uint8_t* HIDefaultPool::Alloc(std::size_t requested, std::size_t* capacity) {
    std::size_t size = 1;
    while (size < requested) {
        if (size > std::numeric_limits<std::size_t>::max() / 2) {
            return nullptr;
        }
        size *= 2;
    }
    auto* block = new (std::nothrow) std::uint8_t[size];
    if (block != nullptr && capacity != nullptr) {
        *capacity = size;
    }
    return block;
}

void HIDefaultPool::Free(std::uint8_t* block) {
    delete[] block;
}

}  // namespace taliq::gap
