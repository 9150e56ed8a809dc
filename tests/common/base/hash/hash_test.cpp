/*
 * Checks the MD5 and SHA1 classes against published digests, against each other's input routes
 * (memory, stream, file) and against the openssl program. MD5 can report a digest at any point and
 * keep taking input, while the SHA1 tests call Update or HashFile, then Final, and only then ask
 * for text. Digests are compared as exact strings, so letter case matters: MD5 text is lowercase
 * and SHA1 text uppercase.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/base/hash/md5.h"
#include "common/base/hash/sha1.h"
#include "ipc/peer_process.h"
#include "support/temp_dir.h"

namespace taliq::base {
namespace {

struct Vector {
    std::string input;
    std::string digest;
};

// RFC 1321, appendix A.5.
const Vector kMd5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180-1, appendix A and B, and the digest of no bytes.
const Vector kSha1Vectors[] = {
    {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
};

// The same size and seed give the same bytes on each run, so a failing case can be repeated.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        // Keeps only the low eight bits of each 32-bit number drawn.
        byte = static_cast<char>(random());
    }
    return bytes;
}

// `openssl dgst -<algorithm> -r <file>` prints "<hex> *<file>".
std::string OpensslDigest(const std::string& algorithm, const std::filesystem::path& file) {
    test::PeerProcess openssl({"/usr/bin/openssl", "dgst", "-" + algorithm, "-r", file.string()});
    auto line = openssl.ReadLine();
    // EXPECT rather than ASSERT, because gtest's fatal checks can't be used in a function that
    // returns a value.
    EXPECT_EQ(openssl.Wait(), 0);
    // Cuts at the first space. With no space, find gives npos and the whole line is returned, so
    // the caller's comparison shows what was printed.
    return line.substr(0, line.find(' '));
}

std::string Sha1Text(SHA1& sha1, int form) {
    std::string text;
    EXPECT_TRUE(sha1.ReportHash(text, form));
    return text;
}

TEST(MD5, MatchesThePublishedVectorsFromBytesAndFromStreams) {
    test::TempDir dir;
    for (const auto& v : kMd5Vectors) {
        EXPECT_EQ(MD5(v.input).HexDigest(), v.digest) << v.input;
        test::WriteFile(dir / "in", v.input);
        std::ifstream stream(dir / "in", std::ios::binary);
        MD5 md5(stream);
        // Building an MD5 from a stream also closes it, so a caller can't go on reading from that
        // stream.
        EXPECT_FALSE(stream.is_open());
        EXPECT_EQ(md5.HexDigest(), v.digest) << v.input;
    }
}

TEST(MD5, FeedingGoesOnAfterADigest) {
    MD5 md5("abc");
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    // Copied before more input arrives: the copy must stay at the digest of abc while the original
    // moves on to abcdef.
    MD5 copy = md5;
    md5.Update("def", 3);
    EXPECT_EQ(md5.HexDigest(), "e80b5017098950fc58aad83c8c14978e");  // abcdef
    EXPECT_EQ(copy.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, StreamThatFailedToOpenIsTheDigestOfNoBytes) {
    // The digest alone can't tell a missing file from an empty one; a caller who cares has to
    // check the stream first.
    std::ifstream missing("/nonexistent/file", std::ios::binary);
    EXPECT_EQ(MD5(missing).HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(SHA1, MatchesThePublishedVectorsInEveryForm) {
    for (const auto& v : kSha1Vectors) {
        SHA1 sha1;
        // In uneven pieces, across block boundaries.
        for (std::size_t at = 0; at < v.input.size();) {
            // Piece sizes run from 1 to 97 and depend on the offset: at 0 takes 1, at 1 takes 2,
            // at 3 takes 4, and at 127 takes 31 (127 % 97 is 30). The min stops the last piece at
            // the end of the input.
            std::size_t piece = std::min<std::size_t>(v.input.size() - at, 1 + at % 97);
            sha1.Update(reinterpret_cast<const std::uint8_t*>(v.input.data() + at),
                        static_cast<std::uint32_t>(piece));
            at += piece;
        }
        sha1.Final();
        EXPECT_EQ(Sha1Text(sha1, SHA1::REPORT_HEX_SHORT), v.digest);
    }
    SHA1 sha1;
    sha1.Update(reinterpret_cast<const std::uint8_t*>("abc"), 3);
    sha1.Final();
    EXPECT_EQ(Sha1Text(sha1, SHA1::REPORT_HEX),
              "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D");
    EXPECT_EQ(Sha1Text(sha1, SHA1::REPORT_DIGIT),
              "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");
    std::u16string wide = u"kept";
    EXPECT_TRUE(sha1.ReportHash(wide, SHA1::REPORT_HEX_SHORT));
    EXPECT_EQ(wide, u"A9993E364706816ABA3E25717850C26C9CD0D89D");
    std::string text = "kept";
    // A form that is refused must leave the caller's string as it was, whereas the successful call
    // above replaced the old text.
    EXPECT_FALSE(sha1.ReportHash(text, 3));
    EXPECT_EQ(text, "kept");

    // After Final a new digest starts with Reset.
    sha1.Reset();
    // No Update since Reset, so any state left over from abc would change this digest.
    sha1.Final();
    EXPECT_EQ(Sha1Text(sha1, SHA1::REPORT_HEX_SHORT), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(SHA1, HashFileAroundTheBlockSize) {
    test::TempDir dir;
    // Sizes one below, at and one above the read block, plus two full blocks, catch a last read
    // that is lost or counted twice.
    const std::size_t block = SHA1::kFileBlockSize;
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 2 * block}) {
        const auto content = RandomBytes(size, static_cast<unsigned>(size));
        test::WriteFile(dir / "f", content);
        SHA1 from_file;
        EXPECT_TRUE(from_file.HashFile(dir / "f")) << size;
        from_file.Final();
        SHA1 from_bytes;
        from_bytes.Update(reinterpret_cast<const std::uint8_t*>(content.data()),
                          static_cast<std::uint32_t>(content.size()));
        from_bytes.Final();
        EXPECT_EQ(Sha1Text(from_file, 2), Sha1Text(from_bytes, 2)) << size;
    }
}

TEST(SHA1, HashFileFailsOnWhatCannotBeRead) {
    test::TempDir dir;
    SHA1 sha1;
    EXPECT_FALSE(sha1.HashFile(""));
    EXPECT_FALSE(sha1.HashFile(dir / "missing"));
    // Opening succeeds here, so HashFile has to report the read error too, not just a failed open.
    EXPECT_FALSE(sha1.HashFile(dir.path())) << "a folder opens but cannot be read";
}

TEST(Digests, AgreeWithOpensslOnAFileOfSeveralMebibytes) {
    test::TempDir dir;
    const auto file = dir / "big.bin";
    // 5243003 bytes: past the last full 64-byte block 59 remain, too many for the padding and
    // length to fit beside them, so one more block is needed.
    test::WriteFile(file, RandomBytes(5 * 1024 * 1024 + 123, 7));

    std::ifstream stream(file, std::ios::binary);
    EXPECT_EQ(MD5(stream).HexDigest(), OpensslDigest("md5", file));

    SHA1 sha1;
    ASSERT_TRUE(sha1.HashFile(file));
    sha1.Final();
    std::string ours = Sha1Text(sha1, SHA1::REPORT_HEX_SHORT);
    std::string theirs = OpensslDigest("sha1", file);
    for (auto& c : theirs) {
        // openssl prints lowercase hex. The cast to unsigned char matters because toupper is
        // undefined for negative values other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace taliq::base
