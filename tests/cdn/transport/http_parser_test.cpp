/*
 * Drives the HTTP response parser and the request writer with bytes built by hand. The parsing
 * tests push a stream into CHttpParser, drain the finished responses into plain Cut values and
 * compare them with an expected list, whatever way the bytes were split. The sending test formats
 * a pack's header, passes header and body to a sender callback and looks at what came out. The
 * last test joins both halves over a loopback socket, with a thread as the server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cdn/transport/cdn_field.h"
#include "cdn/transport/cdn_request.h"
#include "cdn/transport/http_parser.h"
#include "support/wire_bytes.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;
using cdntest::ManualClock;
using cdntest::be32;

// For seq 7 this gives 4 + 3 + 4 + 1 = 12 bytes. `extra` is appended as it stands, so it must
// already be in wire form to be read as further fields.
std::string seqBody(int seq, const std::string& extra = "") {
    std::string s = std::to_string(seq);
    return be32(3) + "seq" + be32(s.size()) + s + extra;
}

std::string response(const std::string& body, const std::string& status = "HTTP/1.1 200 OK") {
    return status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The part of a response pack that tests compare. The expected status is 0 even for a 404, and seq
// is -1 when the body carries none.
struct Cut {
    int32_t status;
    int32_t seq;
    std::string body;
    bool operator==(const Cut& o) const {
        return status == o.status && seq == o.seq && body == o.body;
    }
};

// Prints the body's size, since a failed comparison could otherwise dump 102400 bytes.
std::ostream& operator<<(std::ostream& out, const Cut& c) {
    return out << "{" << c.status << "," << c.seq << "," << c.body.size() << " bytes}";
}

// One append can complete several responses, so this reads until the parser returns null; an
// incomplete response stays in the parser for the next append.
std::vector<Cut> drain(CHttpParser& parser) {
    std::vector<Cut> cuts;
    while (auto pack = parser.readHttpResp()) {
        cuts.push_back({pack->mStatus, pack->mSeq, pack->mBody.toString()});
    }
    return cuts;
}

std::vector<Cut> feed(CHttpParser& parser, const std::string& bytes) {
    parser.appendData(bytes.data(), bytes.size());
    return drain(parser);
}

class HttpParserTest : public CdnLogTest {
protected:
    int captureLevel() const override { return kLevelInfo; }
};

// `state` is where the parser stands once the bytes are used up: 0 between responses, 1 after a
// status line was found, 2 with the header read and the body still short.
struct StreamCase {
    const char* name;
    std::string bytes;
    std::vector<Cut> cuts;
    int32_t state;
    bool protocolError;
};

TEST_F(HttpParserTest, StreamsFedWhole) {
    const std::string body1 = seqBody(1), body2 = seqBody(2, be32(1) + "x" + be32(0));
    // The 12 bytes of seqBody(9) and these 102388 make exactly 102400, the longest body accepted;
    // the table also announces 102401 and expects a protocol error.
    const std::string big(102400 - seqBody(9).size(), 'z');
    // Where a good response follows a refused length, no cut is expected either: without a usable
    // length the parser cannot tell where the next response begins.
    const StreamCase cases[] = {
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {{0, -1, ""}}, 0, false},
        {"two in one read",
         response(body1) + response(body2),
         {{0, 1, body1}, {0, 2, body2}},
         0,
         false},
        {"junk before the status line", "garbage!!" + response(body1), {{0, 1, body1}}, 0, false},
        {"status line at the very end", "0123456789HTTP/", {}, 1, false},
        {"lower-case length, no blank",
         "HTTP/1.1 200 OK\r\ncontent-length:" + std::to_string(body1.size()) + "\r\n\r\n" + body1,
         {{0, 1, body1}},
         0,
         false},
        {"tab and blanks around the length",
         "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:\t " + std::to_string(body1.size()) + "  \r\n\r\n" +
             body1,
         {{0, 1, body1}},
         0,
         false},
        {"header without colon and blank-only end line",
         "HTTP/1.1 200 OK\r\nNoColonHere\r\nX-Other: 5\r\nContent-Length: " +
             std::to_string(body1.size()) + "\r\n   \r\n" + body1,
         {{0, 1, body1}},
         0,
         false},
        {"status 404 without seq",
         response("not found", "HTTP/1.1 404 Not Found"),
         {{0, -1, "not found"}},
         0,
         false},
        {"largest body", response(seqBody(9) + big), {{0, 9, seqBody(9) + big}}, 0, false},
        {"body cut short", response(body1).substr(0, response(body1).size() - 3), {}, 2, false},
        {"no status line in ten bytes", "0123456789", {}, 0, false},
        {"too large",
         "HTTP/1.1 200 OK\r\nContent-Length: 102401\r\n\r\n" + response(body1),
         {},
         0,
         true},
        {"negative",
         "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n" + response(body1),
         {},
         0,
         true},
        {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", {}, 0, true},
        {"trailing junk", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", {}, 0, true},
        {"only blanks", "HTTP/1.1 200 OK\r\nContent-Length:   \r\n\r\n", {}, 0, true},
        {"overflowing digits",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         {},
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpParser parser;
        EXPECT_EQ(feed(parser, c.bytes), c.cuts);
        EXPECT_EQ(parser.state(), c.state);
        EXPECT_EQ(parser.hasProtocolError(), c.protocolError);
        EXPECT_LE(parser.position(), parser.length());
        if (c.protocolError) {
            EXPECT_EQ(parser.length(), 0);
            // Later bytes are ignored until the connection is dropped.
            EXPECT_TRUE(feed(parser, response(seqBody(5))).empty());
            EXPECT_EQ(parser.length(), 0);
            // reset() lifts the error, so the same bytes that were just ignored now give a
            // response with seq 5.
            parser.reset();
            EXPECT_EQ(feed(parser, response(seqBody(5))), (std::vector<Cut>{{0, 5, seqBody(5)}}));
        }
    }
}

TEST_F(HttpParserTest, EverySplitGivesTheSameResponses) {
    // The middle response has no body, so its blank line alone must finish it, without waiting for
    // another byte.
    const std::string stream = response(seqBody(11, be32(4) + "data" + be32(3) + "abc")) +
                               "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" +
                               response(seqBody(12));
    CHttpParser whole;
    const std::vector<Cut> expected = feed(whole, stream);
    ASSERT_EQ(expected.size(), 3u);
    // Leaves at least one byte on each side. The split moves through the status line, the length
    // digits, the blank line and the body, so the parser must keep its place between appends at
    // each of them.
    for (size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE(split);
        CHttpParser parser;
        std::vector<Cut> cuts = feed(parser, stream.substr(0, split));
        for (const Cut& cut : feed(parser, stream.substr(split)))
            cuts.push_back(cut);
        EXPECT_EQ(cuts, expected);
    }
    CHttpParser byteByByte;
    std::vector<Cut> cuts;
    for (char c : stream) {
        for (const Cut& cut : feed(byteByByte, std::string(1, c)))
            cuts.push_back(cut);
    }
    EXPECT_EQ(cuts, expected);
}

TEST_F(HttpParserTest, ReceiveBufferStaysBounded) {
    CHttpParser parser;
    // Header lines that never end keep growing the buffer until its limit.
    std::string line = "HTTP/1.1 200 OK\r\n";
    parser.appendData(line.data(), line.size());
    // It holds no line break, so the header never ends; 64 appends offer 64 * 32769 = 2097216
    // bytes in total.
    std::string chunk(32769, 'h');
    int32_t largest = 0;
    for (int i = 0; i < 64; ++i) {
        parser.appendData(chunk.data(), chunk.size());
        EXPECT_TRUE(drain(parser).empty());
        // Read in each round, as the capacity at the end could miss an earlier peak.
        largest = std::max(largest, parser.capacity());
    }
    EXPECT_LE(largest, 2 * CPackBuffer::kMaxCapacity);
    EXPECT_LT(parser.length(), 2 * CPackBuffer::kMaxCapacity);
    // One huge append is dropped instead of allocated.
    std::string huge(4 * 1024 * 1024, 'x');
    CHttpParser fresh;
    fresh.appendData(huge.data(), huge.size());
    EXPECT_EQ(fresh.length(), 0);
}

TEST_F(HttpParserTest, RequestHeaderAndSendOrder) {
    ManualClock::install(5000);
    CDownloadRequest request;
    DownloadRequestSource source;
    source.fileId = "f";
    source.rsaValue = std::string(128, 'r');
    request.fill(source, 0, 1);
    CReqPack pack;
    ASSERT_TRUE(pack.encode(77, request));
    char header[kPackHeaderBuffer];
    int length = formatPackHeader(pack, "10.1.2.3", header, sizeof(header));
    const std::string expected =
        "POST /download HTTP/1.1\r\nContent-Length: " + std::to_string(pack.mBody.length()) +
        "\r\nContent-Type: application/octet-stream\r\nUser-Agent: Mozilla/5.0 (Windows NT 6.1; "
        "WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/51.0.2704.84 Safari/537.36\r\nHost: "
        "10.1.2.3\r\n\r\n";
    EXPECT_EQ(std::string(header, length), expected);
    EXPECT_EQ(getSeqFromBody(pack.mBody.data(), pack.mBody.length()), 77);

    std::vector<std::string> sent;
    // Records each call as one entry and answers 0 for success, so the comparison below proves two
    // calls, header first and body second.
    auto sender = [&](const uint8_t* data, size_t size) {
        sent.emplace_back(reinterpret_cast<const char*>(data), size);
        return 0;
    };
    EXPECT_EQ(writePack(pack, "10.1.2.3", 9, sender), 0);
    EXPECT_EQ(sent, (std::vector<std::string>{expected, pack.mBody.toString()}));
    // The send time comes from the library's clock, which the manual clock holds at 5000.
    EXPECT_EQ(pack.mSendTime, 5000);
    EXPECT_EQ(log().count("send completed, header " + std::to_string(expected.size()) + ", body " +
                          std::to_string(pack.mBody.length()) + ", seq 77."),
              1u);

    sent.clear();
    // An error code from the sender comes back from writePack unchanged.
    EXPECT_EQ(writePack(pack, "10.1.2.3", 9, [&](const uint8_t*, size_t) { return 10054; }), 10054);
    EXPECT_TRUE(sent.empty());

    // A header that cannot fit is never sent cut short.
    pack.mCommand = std::string(1100, 'c');
    // The 1100-character command makes the formatter return -1, and writePack hands that on
    // without calling the sender.
    EXPECT_EQ(formatPackHeader(pack, "h", header, sizeof(header)), -1);
    EXPECT_EQ(writePack(pack, "h", 9, sender), -1);
    EXPECT_TRUE(sent.empty());
}

// A pack out and two answers back over a real loopback connection; the answers
// arrive in small pieces.
TEST_F(HttpParserTest, PacksOverALoopbackConnection) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks a free one; getsockname below writes it back into
    // `address` for the client.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Listening before the thread starts lets the client connect even if accept has not been
    // reached yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t addressLength = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressLength);

    std::string received;
    std::thread server([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        // Read the header and the body it announces.
        char buffer[4096];
        // While this is npos the total is unknown, and the loop reads on until both the header's
        // end and the length have been seen.
        size_t needed = std::string::npos;
        while (needed == std::string::npos || received.size() < needed) {
            ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received.append(buffer, n);
            size_t end = received.find("\r\n\r\n");
            size_t at = received.find("Content-Length: ");
            if (end != std::string::npos && at != std::string::npos) {
                // Adds the 4 bytes of the blank line and the announced body; 16 skips
                // "Content-Length: ". With the end at 200 and a length of 300, it waits for 504
                // bytes.
                needed = end + 4 + std::stoul(received.substr(at + 16));
            }
        }
        // Seq 2 goes out before seq 1, to show that the parser keeps the order of arrival.
        std::string answers = response(seqBody(2)) + response(seqBody(1, be32(2) + "ok" + be32(0)));
        for (size_t i = 0; i < answers.size(); i += 7) {
            ::send(peer, answers.data() + i, std::min<size_t>(7, answers.size() - i), 0);
        }
        ::close(peer);
    });

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    CUploadCheckMd5Request request;
    UploadRequestSource source;
    source.credentials.authKey = "k";
    source.fileMd5 = "m";
    request.fill(source);
    CReqPack pack;
    ASSERT_TRUE(pack.encode(1, request));
    // writePack wants 0 for success while send returns a byte count, so the lambda translates; a
    // partial send counts as a failure.
    ASSERT_EQ(writePack(pack, "127.0.0.1", client,
                        [&](const uint8_t* data, size_t size) {
                            return ::send(client, data, size, 0) == static_cast<ssize_t>(size) ? 0
                                                                                               : -1;
                        }),
              0);
    CHttpParser parser;
    std::vector<Cut> cuts;
    char buffer[32769];
    ssize_t n;
    // Ends with 0 once the server closes its side. TCP may join or split the 7-byte pieces, so the
    // parser is drained after each read.
    while ((n = ::recv(client, buffer, sizeof(buffer), 0)) > 0) {
        parser.appendData(buffer, static_cast<size_t>(n));
        for (const Cut& cut : drain(parser))
            cuts.push_back(cut);
    }
    ::close(client);
    // The server thread writes `received` without a lock, so it may be read only after this join.
    server.join();
    ::close(listener);

    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0].seq, 2);
    EXPECT_EQ(cuts[1].seq, 1);
    EXPECT_EQ(cuts[1].body, seqBody(1, be32(2) + "ok" + be32(0)));
    size_t headerEnd = received.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(received.substr(0, 26), "POST /uploadcheckmd5 HTTP/");
    EXPECT_EQ(received.substr(headerEnd + 4), pack.mBody.toString());
}

}  // namespace
