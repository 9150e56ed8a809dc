// Sockets, helpers, the timer thread and the concurrency pieces under them.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "cdn/comm/kyt_thread.h"
#include "cdn/comm/socket_select.h"
#include "cdn/net/native_socket.h"
#include "cdn/transport/cdn_field.h"
#include "net_fixture.h"
#include "peers/taliq/cdn/cdn_server.h"

namespace {

using cdntest::fastConfig;
using cdntest::ManualClock;
using cdntest::RefusingPort;
using cdntest::NetTest;
using cdntest::waitUntil;
using taliq::peer::CdnTestServer;

// Checks the pieces under the transport from the bottom up: text helpers and the parser on fixed
// inputs, then thread, breaker and timer, then CNativeSocket on real sockets. The first groups
// need no fixture, while timer and socket tests build on NetTest for its manual clock, captured
// log and clean-up. Where a test must control the peer, CNativeSocket takes over one end of a
// socketpair; where connecting or a blocked send matters, it connects over loopback. Socket
// failures are judged by return code, open state and log lines.
TEST(CdnTextHelpers, Base64OfKnownTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\x10", 3), "/wAQ"},
    };
    for (const auto& [input, expected] : cases) {
        char out[16];
        size_t length =
            base64Encode(reinterpret_cast<const uint8_t*>(input.data()), input.size(), out);
        EXPECT_EQ(expected, std::string(out, length)) << input;
        EXPECT_EQ('\0', out[length]);
    }
}

TEST(CdnTextHelpers, Ipv4ToTextNeedsSixteenBytes) {
    char text[16];
    ASSERT_TRUE(ipv4ToText(htonl(0x7f000001), text, sizeof(text)));
    EXPECT_STREQ("127.0.0.1", text);
    ASSERT_TRUE(ipv4ToText(0xffffffffu, text, sizeof(text)));
    EXPECT_STREQ("255.255.255.255", text);
    char shortBuffer[15] = "untouched";
    EXPECT_FALSE(ipv4ToText(htonl(0x7f000001), shortBuffer, sizeof(shortBuffer)));
    EXPECT_STREQ("untouched", shortBuffer);
}

// Encodes one name and value through CField, so that bodies can be built by joining the results.
std::string field(const std::string& name, const std::string& value) {
    CField f(name.c_str());
    f.setValue(value);
    CNativeBuffer buffer;
    f.encodeToBuffer(buffer);
    return buffer.toString();
}

// Text that is not a whole decimal number, or lies outside int32, gives -1. 2147483647 is still
// accepted and 2147483648, one more, is not. The retcode field behind seq checks that reading ends
// with the seq value.
TEST(CdnTextHelpers, SeqIsReadAsSignedDecimal) {
    const std::pair<std::string, int32_t> cases[] = {
        {"12", 12},          {"-5", -5},         {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX}, {"2147483648", -1}, {"-2147483649", -1},
        {"1x", -1},          {"", -1},           {"-", -1},
    };
    for (const auto& [text, expected] : cases) {
        std::string body = field("seq", text) + field("retcode", "0");
        EXPECT_EQ(expected, getSeqFromBody(reinterpret_cast<const uint8_t*>(body.data()),
                                           body.size()))
            << "\"" << text << "\"";
    }
}

// Control bytes become visible \xNN text while printable ones such as "[31m" stay. Of 600
// characters the first 512 are kept and "..." is added, 515 in all.
TEST(CdnTextHelpers, ServerTextIsEscapedAndCut) {
    EXPECT_EQ("a\\x0d\\x0ab\\x1b[31m", XLogServerText(std::string("a\r\nb\x1b[31m")));
    std::string longText(600, 'x');
    std::string shown = XLogServerText(longText);
    EXPECT_EQ(std::string(512, 'x') + "...", shown);
}

TEST(CdnFraming, ABrokenParserRefusesBytesAlsoThroughItsBase) {
    CHttpParser parser;
    std::string bad = "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n";
    parser.appendData(bad.data(), bad.size());
    EXPECT_EQ(nullptr, parser.readHttpResp());
    ASSERT_TRUE(parser.hasProtocolError());
    // The second response is well formed, so only the earlier error can keep it out. A length of 0
    // also shows that nothing of the bad response is left.
    CPackBuffer& base = parser;
    std::string more = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    base.appendData(more.data(), more.size());
    EXPECT_EQ(0, parser.length());
}

// Remembers the argument of the latest run. The pointer is atomic because the started thread
// writes it and the test reads it.
class CountingEntry : public KyTinyLib::IKyTThreadEntry {
public:
    void run(void* argument) override { seen.store(argument); }
    std::atomic<void*> seen{nullptr};
};

TEST(CdnThreads, KyTThreadRunsItsEntryOnceWithTheArgument) {
    CountingEntry entry;
    int marker = 0;
    KyTinyLib::KyTThread thread;
    EXPECT_EQ(-1, thread.handle());
    ASSERT_TRUE(thread.start(&entry, &marker));
    // The refused start passes nullptr, so if it did run the entry, it could overwrite the marker
    // that is checked after the join.
    EXPECT_FALSE(thread.start(&entry, nullptr));
    thread.join();
    EXPECT_EQ(&marker, entry.seen.load());
}

TEST(CdnThreads, BreakerWakesAPollUntilCleared) {
    SocketBreaker breaker;
    ASSERT_GE(breaker.BreakerFD(), 0);
    EXPECT_FALSE(breaker.IsBreak());
    EXPECT_TRUE(breaker.Break());
    // A second Break succeeds as well, and one Clear undoes both: the breaker holds a state, not a
    // count.
    EXPECT_TRUE(breaker.Break());
    EXPECT_TRUE(breaker.IsBreak());
    breaker.Clear();
    EXPECT_FALSE(breaker.IsBreak());
}

// The members are atomic because onTimer runs on the timer thread while the test thread polls
// them.
class CountingTimer : public ITimerEntry {
public:
    void onTimer(int32_t userValue) override {
        fired.fetch_add(1);
        lastValue.store(userValue);
    }
    std::atomic<int> fired{0};
    std::atomic<int> lastValue{0};
};

class TimerTest : public NetTest {};

TEST_F(TimerTest, ASlotFiresOncePerPassWhenDueAndNotBefore) {
    setCdnNetConfig(fastConfig({443, 80, 8080}));
    startTimerThread();
    // Static: the timer thread keeps the slots' targets for the process.
    static CountingTimer fast;
    static CountingTimer slow;
    // The statics survive a repeated run in the same process, so the counts start again from zero
    // here.
    fast.fired = 0;
    slow.fired = 0;
    ASSERT_TRUE(registerTimerSlot(kUploadTimerSlot, 20, &fast, 11));
    ASSERT_TRUE(registerTimerSlot(kDownloadTimerSlot, 500, &slow, 22));
    EXPECT_FALSE(registerTimerSlot(3, 20, &fast, 0));
    setTimerSlotActive(kUploadTimerSlot, true);
    setTimerSlotActive(kDownloadTimerSlot, true);
    // A long gap still gives one tick, not one per missed interval.
    ManualClock::advance(1000);
    ASSERT_TRUE(waitUntil([] { return fast.fired.load() >= 1 && slow.fired.load() >= 1; }));
    // Real time for about ten timer passes of 5 ms, enough for a wrong second tick to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, fast.fired.load());
    EXPECT_EQ(1, slow.fired.load());
    EXPECT_EQ(11, fast.lastValue.load());
    EXPECT_EQ(22, slow.lastValue.load());
    // Past the fast slot's 20 ms but one short of the slow slot's 500; the single millisecond
    // added later makes the slow one due.
    ManualClock::advance(499);
    ASSERT_TRUE(waitUntil([] { return fast.fired.load() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, slow.fired.load());
    ManualClock::advance(1);
    ASSERT_TRUE(waitUntil([] { return slow.fired.load() >= 2; }));
    setTimerSlotActive(kUploadTimerSlot, false);
    setTimerSlotActive(kDownloadTimerSlot, false);
}

class NativeSocketTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        setCdnNetConfig(fastConfig({443, 80, 8080}));
    }
    // A socket whose other end the test holds (taken over like a speed-test socket).
    void pair(CNativeSocket& socket) {
        int ends[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends));
        // Given a descriptor, ConnectEx adopts it instead of dialling. From here the socket owns
        // ends[0] and the fixture owns ends[1].
        ASSERT_EQ(0, socket.ConnectEx("127.0.0.1", 443, ends[0]));
        other = ends[1];
    }
    void TearDown() override {
        if (other >= 0)
            ::close(other);
        NetTest::TearDown();
    }
    // A test that closes this end itself must set it back to -1, or TearDown would close a
    // descriptor number that may already belong to something else.
    int other = -1;
};

TEST_F(NativeSocketTest, ARefusedConnectFailsAtOnceWithTheSystemError) {
    RefusingPort refusing;
    ASSERT_NE(0, refusing.port());
    CNativeSocket socket;
    int ret = socket.ConnectEx("127.0.0.2", refusing.port());
    EXPECT_TRUE(ret == ECONNREFUSED || ret == -1) << ret;
    EXPECT_FALSE(socket.isOpen());
}

TEST_F(NativeSocketTest, ASilentHostFailsAfterTheConnectWait) {
    CdnNetConfig config = fastConfig({443});
    // Shortens fastConfig's 2000 ms, since the silent server lets the whole wait run out.
    config.connectWaitMs = 200;
    setCdnNetConfig(config);
    CdnTestServer silent("127.0.0.3", 0, CdnTestServer::Mode::kSilent);
    CNativeSocket socket;
    EXPECT_EQ(-1, socket.ConnectEx("127.0.0.3", silent.port()));
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(1u, logCount("sock_select timeout."));
    EXPECT_EQ(1u, logCount("failed to connect 127.0.0.3 ret = -1."));
}

TEST_F(NativeSocketTest, ASendThatStaysBlockedGivesUpAndCloses) {
    CdnTestServer server("127.0.0.1", 0);
    server.setReading(false);
    CNativeSocket socket;
    ASSERT_EQ(0, socket.ConnectEx("127.0.0.1", server.port()));
    // Far more than the socket buffers of both ends hold while the server does not read, so the
    // send is bound to block.
    std::vector<uint8_t> big(64 * 1024 * 1024, 'z');
    EXPECT_EQ(-1, socket.doSend(big.data(), big.size()));
    EXPECT_FALSE(socket.isOpen());
    // The backoff in fastConfig starts at 15 ms, grows by 2 and is limited to 25: 15, 17, 19, 21,
    // 23, 25 make six waits.
    EXPECT_GE(logCount("send blocking, continue later"), 6u);
    EXPECT_EQ(1u, logCount("send error, timeout!"));
    server.setReading(true);
}

TEST_F(NativeSocketTest, APeerThatClosesEndsTheReceiveWithoutSigpipe) {
    // std::signal returns the previous handler, so this also proves that nothing has ignored
    // SIGPIPE already. With the default action, a send that raised the signal would end the whole
    // test program.
    ASSERT_EQ(SIG_DFL, std::signal(SIGPIPE, SIG_DFL));
    CNativeSocket socket;
    pair(socket);
    ::close(other);
    other = -1;
    EXPECT_EQ(-1, socket.CheckReceive(100));
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(1u, logCount("remote point socket had been closed."));

    CNativeSocket second;
    pair(second);
    ::close(other);
    other = -1;
    uint8_t byte = 1;
    int ret = second.doSend(&byte, 1);
    EXPECT_NE(0, ret);
    EXPECT_FALSE(second.isOpen());
    // The failed send has closed the socket, so this one stops at the connection check, which logs
    // its own line.
    EXPECT_EQ(-1, second.doSend(&byte, 1));
    EXPECT_EQ(1u, logCount("cannot dosend without connected."));
}

// Kept at namespace scope so that the hook's lambda reaches it without a capture.
std::atomic<int64_t> gProgress{0};

TEST_F(NativeSocketTest, AFullReadIsFollowedByAnotherInTheSameCall) {
    gProgress = 0;
    setCdnReceiveProgressHook([](int32_t contextId, int64_t bytes) {
        if (contextId == 5)
            gProgress.fetch_add(bytes);
    });
    CNativeSocket socket(5, false);
    pair(socket);
    // Ten bytes more than one read can take: the log shows 32769 and then 10, and the hook's total
    // is 32779, all from a single CheckReceive.
    std::string bytes(CNativeSocket::kReceiveBufferSize + 10, 'q');
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(other, bytes.data(), bytes.size(), 0));
    EXPECT_EQ(0, socket.CheckReceive(100));
    EXPECT_EQ(1u, logCount("recv data, len = 32769"));
    EXPECT_EQ(1u, logCount("recv data, len = 10"));
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), gProgress.load());
    EXPECT_NE(0, socket.activityTime());
    // The hook is not tied to this socket, so it is removed before other tests receive data.
    setCdnReceiveProgressHook(nullptr);
}

}  // namespace
