/*
 * Tests the growable byte buffer HIDefaultPool and the length-prefixed framing that writes into
 * it. AppendGapFrame puts a four byte length and the payload into a pool. GapFrameReader does the
 * reverse: Feed takes bytes cut at arbitrary places, and Next hands out one payload per call until
 * it reports that it needs more. An oversized length puts the reader into an error state that the
 * tests leave through Reset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/gap_frame.h"

namespace taliq::gap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes are copied out because the pool is local and its block does not outlive this call.
Bytes Frame(const Bytes& payload) {
    HIDefaultPool out;
    EXPECT_TRUE(AppendGapFrame(out, payload.data(), payload.size()));
    return Bytes(out.Data(), out.Data() + out.Length());
}

// Builds a bare prefix, high byte first, so a test can announce a length without supplying the
// payload.
Bytes Prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(HIDefaultPool, BlocksArePowersOfTwoNotBelowTheRequest) {
    struct Case {
        std::size_t requested;
        std::size_t capacity;
    };
    // Exact powers of two stay as they are, 8193 jumps to 16384, and a request for 0 still gets a
    // block of one byte.
    for (Case c :
         {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{5, 8}, Case{8192, 8192}, Case{8193, 16384}}) {
        HIDefaultPool pool;
        std::size_t capacity = 0;
        std::uint8_t* block = pool.Alloc(c.requested, &capacity);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(capacity, c.capacity) << c.requested;
        // A block from Alloc belongs to the caller until it is freed here or handed over with
        // Adopt.
        pool.Free(block);
    }
    HIDefaultPool pool;
    std::size_t capacity = 0;
    // The largest power of two that fits a size_t is about half its maximum, so no block size can
    // cover this request.
    EXPECT_EQ(pool.Alloc(std::numeric_limits<std::size_t>::max(), &capacity), nullptr);
}

TEST(HIDefaultPool, GrowingKeepsTheValidBytesAndSeekingKeepsTheBlock) {
    HIDefaultPool pool;
    const std::string text = "0123456789";
    // 1000 appends of 10 bytes make 10000, and the next power of two is 16384. The block is
    // outgrown repeatedly on the way, and the earlier bytes must survive each move.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(pool.Append(text.data(), text.size()));
    }
    EXPECT_EQ(pool.Length(), 10000u);
    EXPECT_EQ(pool.Capacity(), 16384u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pool.Data()) + 9990, 10), text);

    // At grows the block without moving the length; SetLength seeks both ways.
    std::uint8_t* far = pool.At(20000);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(pool.Length(), 10000u);
    // Index 20000 is zero based, so the block needs at least 20001 bytes.
    EXPECT_GE(pool.Capacity(), 20001u);
    ASSERT_TRUE(pool.SetLength(4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pool.Data()), 4), "0123");

    // Clear drops the length but keeps the block for reuse, whereas Release gives the block up as
    // well.
    pool.Clear();
    EXPECT_EQ(pool.Length(), 0u);
    EXPECT_GE(pool.Capacity(), 20001u);
    pool.Release();
    EXPECT_EQ(pool.Data(), nullptr);
    EXPECT_EQ(pool.Capacity(), 0u);

    // A length past every block size is refused and changes nothing.
    ASSERT_TRUE(pool.Append("ab", 2));
    EXPECT_FALSE(pool.Reserve(std::numeric_limits<std::size_t>::max()));
    EXPECT_FALSE(pool.SetLength(std::numeric_limits<std::size_t>::max()));
    EXPECT_EQ(pool.Length(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pool.Data()), 2), "ab");

    std::size_t capacity = 0;
    std::uint8_t* block = pool.Alloc(3, &capacity);
    block[0] = 'x';
    // Adopt replaces the old content and takes the block over, so the test does not free it. The
    // capacity becomes the 3 passed in, not the rounded size that Alloc reported.
    pool.Adopt(block, 3);
    EXPECT_EQ(pool.Length(), 3u);
    EXPECT_EQ(pool.Capacity(), 3u);
    EXPECT_EQ(pool.Data()[0], 'x');
}

TEST(GapFrame, PrefixIsBigEndianLengthOfWhatFollows) {
    Bytes payload(300, 0xAB);
    Bytes frame = Frame(payload);
    // 300 payload bytes plus 4 of prefix. The prefix counts the payload alone: 300 is 0x12C, hence
    // 0, 0, 1, 0x2C.
    ASSERT_EQ(frame.size(), 304u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0, 0, 1, 0x2C}));

    HIDefaultPool out;
    // The limit applies to the payload without its prefix. One byte over is refused before
    // anything is written, so no stray prefix is left in the pool.
    Bytes huge(kGapMaxFrameLength + 1);
    EXPECT_FALSE(AppendGapFrame(out, huge.data(), huge.size()));
    EXPECT_EQ(out.Length(), 0u);
    EXPECT_TRUE(AppendGapFrame(out, huge.data(), kGapMaxFrameLength));
}

TEST(GapFrameReader, FramesArriveWholeWhateverTheBytesAreCutInto) {
    Bytes stream;
    // The empty payload is a frame of just four zero bytes and must still be delivered. The 20000
    // byte one spans several pieces at every size except the last.
    std::vector<Bytes> sent = {Bytes{1, 2, 3}, Bytes{}, Bytes(20000, 7), Bytes{9}};
    for (const Bytes& payload : sent) {
        Bytes frame = Frame(payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Pieces of 1, 2 and 3 bytes cut through the four byte prefix itself, and the last size
    // delivers all four frames in a single Feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                              std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        GapFrameReader reader;
        std::vector<Bytes> received;
        Bytes frame;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(reader.Feed(stream.data() + at, std::min(piece, stream.size() - at)));
            GapFrameReader::Status status;
            // One Feed can complete several frames, so Next is called until it stops returning
            // kFrame.
            while ((status = reader.Next(frame)) == GapFrameReader::Status::kFrame) {
                received.push_back(frame);
            }
            ASSERT_EQ(status, GapFrameReader::Status::kNeedMore);
        }
        EXPECT_EQ(received, sent);
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

TEST(GapFrameReader, LengthOverTheLimitIsAProtocolErrorBeforeAnythingIsReserved) {
    GapFrameReader reader;
    // Four bytes are enough for the verdict, as the announced length alone decides it. Asking
    // again gives the same answer, because the error lasts until Reset.
    Bytes prefix = Prefix(static_cast<std::uint32_t>(kGapMaxFrameLength + 1));
    ASSERT_TRUE(reader.Feed(prefix.data(), prefix.size()));
    Bytes frame;
    EXPECT_EQ(reader.Next(frame), GapFrameReader::Status::kTooLarge);
    EXPECT_EQ(reader.Next(frame), GapFrameReader::Status::kTooLarge);

    prefix = Prefix(0xFFFFFFFFu);
    GapFrameReader largest;
    ASSERT_TRUE(largest.Feed(prefix.data(), prefix.size()));
    EXPECT_EQ(largest.Next(frame), GapFrameReader::Status::kTooLarge);

    // A frame of exactly the limit is still a frame.
    Bytes exact = Frame(Bytes(kGapMaxFrameLength, 1));
    reader.Reset();
    // One byte is held back to show that the frame is released by its very last byte and not
    // earlier.
    ASSERT_TRUE(reader.Feed(exact.data(), exact.size() - 1));
    EXPECT_EQ(reader.Next(frame), GapFrameReader::Status::kNeedMore);
    ASSERT_TRUE(reader.Feed(exact.data() + exact.size() - 1, 1));
    EXPECT_EQ(reader.Next(frame), GapFrameReader::Status::kFrame);
    EXPECT_EQ(frame.size(), kGapMaxFrameLength);
}

TEST(GapFrameReader, PartialFrameIsHeldUntilCompleteAndDroppedOnReset) {
    GapFrameReader reader;
    // The announced length is exactly the limit and therefore acceptable, but no payload follows.
    // Pending then counts the 4 prefix bytes.
    Bytes prefix = Prefix(static_cast<std::uint32_t>(kGapMaxFrameLength));
    ASSERT_TRUE(reader.Feed(prefix.data(), prefix.size()));
    Bytes frame;
    EXPECT_EQ(reader.Next(frame), GapFrameReader::Status::kNeedMore);
    EXPECT_EQ(reader.Pending(), 4u);
    // A broken connection: the partial frame is dropped with Reset.
    reader.Reset();
    EXPECT_EQ(reader.Pending(), 0u);
    // Without the Reset, these bytes would be taken as payload of the unfinished frame.
    Bytes next = Frame(Bytes{5});
    ASSERT_TRUE(reader.Feed(next.data(), next.size()));
    EXPECT_EQ(reader.Next(frame), GapFrameReader::Status::kFrame);
    EXPECT_EQ(frame, Bytes{5});
}

}  // namespace
}  // namespace taliq::gap
