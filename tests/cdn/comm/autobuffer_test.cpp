/*
 * Drives Autobuffer through writes, seeks, resets, copies and moves, and compares the length,
 * capacity, position and content that result. The fixture captures the log, and its lines count as
 * results too: a bad position or missing data must be reported there while the buffer stays
 * usable. A table covers growth and bad arguments; separate tests cover gaps, very large buffers
 * and copying.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cdn/comm/autobuffer.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;

class AutobufferTest : public CdnLogTest {};

// Capacity grows in multiples of unit: 129 bytes with unit 128 need 256. The assertions are the
// exact log texts in order, so an empty list demands that nothing was logged.
struct BufferCase {
    const char* name;
    uint32_t unit;
    std::function<void(Autobuffer&)> steps;
    size_t length;
    size_t capacity;
    int32_t pos;
    std::vector<std::string> assertions;
};

// The characters after the text are zero, and the array is long enough for the 200-byte write
// below.
const char kBytes[300] = "0123456789abcdefghijklmnopqrstuvwxyz";

TEST_F(AutobufferTest, GrowthPositionsAndBadPositions) {
    const BufferCase cases[] = {
        {"one byte", 128, [](Autobuffer& b) { b.write(kBytes, 1); }, 1, 128, 1, {}},
        {"129 bytes", 128, [](Autobuffer& b) { b.write(kBytes, 129); }, 129, 256, 129, {}},
        {"owner's unit", 100, [](Autobuffer& b) { b.write(kBytes, 101); }, 101, 200, 101, {}},
        {"two appends",
         128,
         [](Autobuffer& b) {
             // Each append starts at the buffer's own position and moves it on, so both length and
             // position end at 200.
             b.write(kBytes, 100);
             b.write(kBytes, 100);
         },
         200,
         256,
         200,
         {}},
        {"write at 10 into empty",
         128,
         [](Autobuffer& b) { b.write(int64_t{10}, kBytes, 5); },
         15,
         128,
         0,
         {"[ASSERT((size_t)_pos <= Length())]"}},
        {"write at end",
         128,
         [](Autobuffer& b) {
             b.write(kBytes, 4);
             // A write with an explicit position leaves the buffer's own alone: the length becomes
             // 8 but pos stays 4.
             b.write(int64_t{4}, kBytes, 4);
         },
         8,
         128,
         4,
         {}},
        {"position beyond length is clamped",
         128,
         [](Autobuffer& b) {
             b.write(kBytes, 5);
             // Position 20 lies beyond the 5 bytes held; the next 3 bytes land there, and the
             // length of 23 includes the gap.
             b.seek(20);
             b.write(kBytes, 3);
         },
         23,
         128,
         23,
         {"[ASSERT((size_t)_pos <= Length())]"}},
        {"negative position is skipped",
         128,
         [](Autobuffer& b) {
             b.write(kBytes, 5);
             b.write(int64_t{-1}, kBytes, 3);
         },
         5,
         128,
         5,
         {"[ASSERT(0 <= _pos)]"}},
        {"negative own position",
         128,
         [](Autobuffer& b) {
             b.seek(-4);
             // Nothing is written or allocated, so the capacity stays 0.
             b.write(kBytes, 3);
         },
         0,
         0,
         0,
         {"[ASSERT(0 <= _pos)]"}},
        {"missing data is skipped",
         128,
         [](Autobuffer& b) {
             b.write(kBytes, 5);
             b.write(nullptr, 3);
         },
         5,
         128,
         5,
         {"[ASSERT(NULL != _pbuffer || 0 == _len)]"}},
        {"missing data of length 0 is fine",
         128,
         [](Autobuffer& b) { b.write(nullptr, 0); },
         0,
         0,
         0,
         {}},
        {"reset keeps the unit",
         64,
         [](Autobuffer& b) {
             b.write(kBytes, 200);
             // The capacity of 64 afterwards shows that reset gives up the grown memory but not
             // the unit.
             b.reset();
             b.write(kBytes, 1);
         },
         1,
         64,
         1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one captured log, so the lines of the case before must go first.
        log().clear();
        Autobuffer buffer(c.unit);
        c.steps(buffer);
        EXPECT_EQ(buffer.length(), c.length);
        EXPECT_EQ(buffer.capacity(), c.capacity);
        EXPECT_EQ(buffer.pos(), c.pos);
        EXPECT_EQ(log().texts(), c.assertions);
    }
}

TEST_F(AutobufferTest, GapBeforeAPositionedWriteIsZeroAndContentIsKept) {
    Autobuffer buffer;
    buffer.write(kBytes, 3);
    buffer.write(int64_t{8}, "XY", 2);
    ASSERT_EQ(buffer.length(), 10u);
    // Both strings get an explicit length of 10, as the text would otherwise end at the first of
    // the five zero bytes.
    EXPECT_EQ(std::string(static_cast<const char*>(buffer.ptr()), 10),
              std::string("012\0\0\0\0\0XY", 10));
    buffer.write(int64_t{1}, "ab", 2);  // overwrite inside, length unchanged
    EXPECT_EQ(buffer.length(), 10u);
    EXPECT_EQ(std::string(static_cast<const char*>(buffer.ptr()), 3), "0ab");
}

TEST_F(AutobufferTest, GrowingPastTenMebibytesIsReportedButSucceeds) {
    Autobuffer buffer;
    // One byte over the limit of 10485760; the assertion line ends with the requested length.
    std::vector<char> big(10 * 1024 * 1024 + 1, 'z');
    buffer.write(big.data(), big.size());
    EXPECT_EQ(buffer.length(), big.size());
    EXPECT_EQ(static_cast<const char*>(buffer.ptr())[big.size() - 1], 'z');
    auto lines = log().matching("[ASSERT(_len <= 10 * 1024 * 1024)]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[ASSERT(_len <= 10 * 1024 * 1024)]10485761");
}

TEST_F(AutobufferTest, CopiesAreIndependent) {
    Autobuffer original(32);
    original.write(kBytes, 40);
    Autobuffer copy(original);
    // Changed after the copy was made, so a shared buffer would show '!' in the copy below.
    original.write(int64_t{0}, "!", 1);
    ASSERT_EQ(copy.length(), 40u);
    EXPECT_EQ(copy.capacity(), 64u);
    EXPECT_EQ(static_cast<const char*>(copy.ptr())[0], '0');
    Autobuffer assigned;
    assigned = copy;
    EXPECT_EQ(std::string(static_cast<const char*>(assigned.ptr()), 40), std::string(kBytes, 40));
    Autobuffer moved(std::move(assigned));
    EXPECT_EQ(moved.length(), 40u);
    // The moved-from buffer must report itself as empty.
    EXPECT_EQ(assigned.length(), 0u);
    EXPECT_TRUE(log().texts().empty());
}

}  // namespace
