#pragma once

// One key-length-value field of a pack body: a 4-byte big-endian key length,
// the key, a 4-byte big-endian value length and the value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cdn/transport/native_buffer.h"

class CField {
public:
    static constexpr int32_t kMaxKeyLength = 127;
    static constexpr uint32_t kMaxValueLength = 0x1FFFF;

    CField(const char* name = "", bool binary = false, bool required = false);

    void setValue(const void* bytes, size_t length);
    void setValue(const std::string& text) { setValue(text.data(), text.size()); }
    // Takes `other`'s value without copying it; `other` is left without one.
    void takeValue(CField& other);
    void setNumber(int64_t value);
    void setUnsigned(uint64_t value);
    void clearValue();

    // Appends the field's encoding; always true.
    bool encodeToBuffer(CNativeBuffer& buffer) const;
    // Decodes one field at the start of `bytes` into name and value; the bytes
    // used (8 + K + V), or 0 when nothing valid starts there.
    uint32_t decodeFromBuffer(const uint8_t* bytes, size_t length);
    void printInfo() const;

    bool hasValue() const { return mHasValue; }
    bool isRequired() const { return mRequired; }
    bool isBinary() const { return mBinary; }
    // A secret value (a key) is logged masked: its first 4 characters and its length.
    CField& markSecret() {
        mSecret = true;
        return *this;
    }
    bool isSecret() const { return mSecret; }
    uint32_t length() const { return mLength; }
    const std::string& name() const { return mName; }
    // Always terminated by a zero byte, so a text value reads as a C string.
    const uint8_t* value() const { return mValue.data(); }
    const char* c_str() const { return reinterpret_cast<const char*>(mValue.data()); }
    std::string valueString() const { return std::string(c_str(), mLength); }
    // The value read as unsigned decimal text (digits up to the first other byte).
    uint64_t valueAsUnsigned() const;

private:
    bool mHasValue = false;
    bool mRequired;
    uint32_t mLength = 0;
    std::string mName;
    std::vector<uint8_t> mValue;
    bool mBinary;
    bool mSecret = false;
};

// The value of the first field named "seq" read as signed decimal text (an
// optional '-' and digits), or -1 when no field decodes before one named "seq"
// is found or its value is not such a number within 32 bits.
int32_t getSeqFromBody(const uint8_t* bytes, size_t length);
