#pragma once

// The growable byte buffer GAP frames and packets are assembled in. Not
// thread-safe: a buffer belongs to the thread that uses it.

#include <cstddef>
#include <cstdint>

namespace taliq::gap {

// A buffer whose blocks come from an allocator (itself, for HIDefaultPool).
// Length is the number of valid bytes; while decoding it doubles as the read
// position (SetLength). Every size is 64-bit; a request that cannot be met
// leaves the buffer as it was and the call reports false.
class HIBufferPool {
public:
    HIBufferPool(const HIBufferPool&) = delete;
    HIBufferPool& operator=(const HIBufferPool&) = delete;
    virtual ~HIBufferPool();

    // A block of at least `requested` bytes and its real size, or null.
    virtual std::uint8_t* Alloc(std::size_t requested, std::size_t* capacity) = 0;
    virtual void Free(std::uint8_t* block) = 0;

    std::uint8_t* Data() { return data_; }
    const std::uint8_t* Data() const { return data_; }
    std::size_t Length() const { return length_; }
    std::size_t Capacity() const { return capacity_; }

    // Room for max(n, 1) bytes beyond the current length.
    bool Reserve(std::size_t n);
    // Copies n bytes behind the valid ones.
    bool Append(const void* bytes, std::size_t n);
    // Pointer to `offset`, growing the block to hold it; the length stays.
    std::uint8_t* At(std::size_t offset);
    // Grows the block to hold n bytes and sets the length to n.
    bool SetLength(std::size_t n);
    // Length to 0; the block is kept.
    void Clear();
    // Gives the block back; everything to 0.
    void Release();
    // Takes `block` (from this buffer's allocator) as the content: n valid bytes.
    void Adopt(std::uint8_t* block, std::size_t n);

protected:
    explicit HIBufferPool(HIBufferPool* allocator);
    // The allocator is this object's own virtual: derived destructors call it.
    void ReleaseBlock();

private:
    HIBufferPool* allocator_;
    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
};

// Its own allocator: blocks of the smallest power of two not below the request.
class HIDefaultPool : public HIBufferPool {
public:
    HIDefaultPool();
    ~HIDefaultPool() override;

    std::uint8_t* Alloc(std::size_t requested, std::size_t* capacity) override;
    void Free(std::uint8_t* block) override;
};

}  // namespace taliq::gap
