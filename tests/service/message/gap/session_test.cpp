// The session codec against the GAP test server over real loopback sockets:
// the handshake, pushed notifications and their acknowledgements, and what a
// hostile or broken server sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/cgi/pb/message.pb.h"
#include "gap_test_keys.h"
#include "peers/taliq/gap/gap_server.h"
#include "service/message/gap/buffer_pool.h"
#include "service/message/gap/gap_frame.h"
#include "service/message/gap/gap_packet.h"
#include "service/message/gap/gap_session_codec.h"

namespace taliq::gap {
namespace {

using peer::GapEvent;
using peer::GapPushItem;
using peer::GapServerOptions;
using peer::GapTestServer;

// Holds copies, since the packet they come from ends with the handshake. The result starts at -1
// so that an answer never filled in does not pass for the 0 of success.
struct ConnectAnswer {
    std::int32_t result = -1;
    std::uint64_t token = 0;
    std::uint32_t server_value = 0;
};

// What a receive ended with.
enum class Got { kPacket, kNoPacket, kClosed, kTooLarge };

// The client's side, one step at a time, on a blocking socket.
class TestClient {
public:
    // Connect closes any earlier socket first, so it relies on `fd_` already being -1 from its
    // initializer. A failed assertion inside it is recorded but does not stop the constructor.
    TestClient(std::uint16_t port, std::string public_key, std::string start_key)
        : codec_(std::move(public_key)), start_key_(std::move(start_key)) {
        Connect(port);
    }
    ~TestClient() { Close(); }

    // Also used to reconnect, so it clears what the last connection left behind: the socket, the
    // bytes of an unfinished frame and the session key. The handshake has to begin under the start
    // key again.
    void Connect(std::uint16_t port) {
        Close();
        reader_.Reset();
        codec_.SetKey(start_key_);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd_, 0);
        // Only a guard against a hung test; every wait ends with the server's bytes.
        timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Encrypts, frames and writes one packet. A cipher error is returned before the socket is
    // touched, so the server sees nothing of it; -1000 and -1001 are this helper's own codes for a
    // frame that could not be built and a failed write.
    int Send(GAPPacket& packet) {
        HIDefaultPool cipher;
        const int code = codec_.Encode(cipher, packet);
        if (code != kCipherOk) {
            return code;
        }
        HIDefaultPool frame;
        if (!AppendGapFrame(frame, cipher.Data(), cipher.Length())) {
            return -1000;
        }
        std::size_t done = 0;
        // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // write to a closed connection into an error; without it SIGPIPE could end the whole test
        // process.
        while (done < frame.Length()) {
            ssize_t sent = ::send(fd_, frame.Data() + done, frame.Length() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return -1001;
            }
            done += static_cast<std::size_t>(sent);
        }
        return kCipherOk;
    }

    // Reads until one frame is complete and decodes it.
    Got Receive(std::unique_ptr<GAPPacket>& packet, int* code = nullptr) {
        std::vector<std::uint8_t> frame;
        for (;;) {
            // The reader is asked before the socket, because one recv can bring several frames.
            // Calling recv first could block while a complete frame is already waiting in the
            // reader.
            GapFrameReader::Status status = reader_.Next(frame);
            if (status == GapFrameReader::Status::kTooLarge) {
                return Got::kTooLarge;
            }
            if (status == GapFrameReader::Status::kFrame) {
                break;
            }
            std::uint8_t buffer[4096];
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 is the server's close; a negative value is an error or the 60-second limit running
            // out. All of them are reported as kClosed, so a test expecting kClosed would also
            // accept a timeout.
            if (got <= 0) {
                return Got::kClosed;
            }
            reader_.Feed(buffer, static_cast<std::size_t>(got));
        }
        const int result = codec_.Decode(frame.data(), frame.size(), packet);
        if (code != nullptr) {
            *code = result;
        }
        // Judged by the pointer and not by the code, since a packet of a type the client does not
        // receive decodes as OK and gives none. A test that cares why there is no packet has to
        // pass `code`.
        return packet ? Got::kPacket : Got::kNoPacket;
    }

    // Receives one packet and requires its type before casting. The result points into `packet`,
    // which stays the owner, so it must not be used once `packet` has been handed to another
    // receive.
    template <typename T>
    T* ReceiveAs(std::unique_ptr<GAPPacket>& packet, std::uint16_t type) {
        int code = 0;
        EXPECT_EQ(Receive(packet, &code), Got::kPacket) << "code " << code;
        if (!packet || packet->GetType() != type) {
            ADD_FAILURE() << "expected type " << type;
            return nullptr;
        }
        return static_cast<T*>(packet.get());
    }

    // StartSessionReq, StartSessionRsp, ConnectReq, ConnectRsp.
    void Handshake(std::uint64_t token, std::uint32_t server_value, std::uint32_t last_sequence,
                   std::string* session_key = nullptr, ConnectAnswer* answer = nullptr) {
        // The codec must hold the start key here, as Connect leaves it, because the answer is
        // decoded before the key changes. Assertions in this function only return from it, so a
        // test has to check HasFatalFailure afterwards.
        StartSessionReq start(start_key_, 1700000000123ull);
        ASSERT_EQ(Send(start), kCipherOk);
        std::unique_ptr<GAPPacket> packet;
        auto* started = ReceiveAs<StartSessionRsp>(packet, kStartSessionType);
        ASSERT_NE(started, nullptr);
        // From here on both sides use the session key, so the switch comes after the first answer
        // and before ConnectReq. `started` is finished with before `packet` is used again for the
        // next answer.
        codec_.SetKey(started->session_key());
        if (session_key != nullptr) {
            *session_key = started->session_key();
        }
        ConnectReq connect(token, server_value, last_sequence);
        ASSERT_EQ(Send(connect), kCipherOk);
        auto* connected = ReceiveAs<ConnectRsp>(packet, kConnectRspType);
        ASSERT_NE(connected, nullptr);
        if (answer != nullptr) {
            *answer = {connected->result(), connected->token(), connected->server_value()};
        }
    }

    GAPSessionCodec& codec() { return codec_; }
    // Bytes fed to the reader that have not yet come out as a frame.
    std::size_t Pending() const { return reader_.Pending(); }

private:
    GAPSessionCodec codec_;
    std::string start_key_;
    GapFrameReader reader_;
    int fd_ = -1;
};

// GoogleTest builds a new fixture for each test, so every test has its own start key, while the
// costly RSA pair is shared by the whole process.
class GapSession : public ::testing::Test {
protected:
    GapServerOptions Options() const { return taliq::test::GapServerOptionsFor(start_key_); }

    // The id goes inside the serialized message, the sequence beside it. Tests can then compare
    // the id that the packet carries with the one parsed out of the payload.
    static GapPushItem Item(std::uint64_t id, std::uint32_t sequence, const std::string& text) {
        message::tq_MsgItem item;
        item.set_msg_id(id);
        item.set_content_type(1);
        item.set_content(text);
        item.set_chatid("chat-1");
        return GapPushItem::FromMessage(sequence, item);
    }

    const std::string start_key_ = taliq::test::MakeGapStartKey();
};

TEST_F(GapSession, FullHandshakeThenNotificationsAndHeartbeats) {
    GapServerOptions options = Options();
    options.token = 0xA1B2C3D4E5F60718ull;
    options.server_value = 31;
    GapTestServer server(options);
    TestClient client(server.port(), taliq::test::SharedGapTestKeys().public_key_line, start_key_);

    std::string session_key;
    ConnectAnswer answer;
    // Token, server value and last sequence are all 0 on this first connection; the token and
    // server value that come back are the ones set in the options above.
    client.Handshake(0, 0, 0, &session_key, &answer);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(session_key, server.SessionKey());
    EXPECT_NE(session_key, start_key_);
    EXPECT_NE(session_key.substr(0, 16), session_key.substr(16));
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.token, 0xA1B2C3D4E5F60718ull);
    EXPECT_EQ(answer.server_value, 31u);

    // The client can have its answer before the test sees the server's record of the request, so
    // the event is waited for before the list is read. The size check after that guards the
    // indexing.
    ASSERT_TRUE(server.WaitFor(GapEvent::Kind::kConnectReq, 1));
    std::vector<GapEvent> events = server.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, GapEvent::Kind::kConnected);
    EXPECT_EQ(events[1].kind, GapEvent::Kind::kStartSession);
    EXPECT_EQ(events[1].start_key, start_key_);
    EXPECT_EQ(events[1].client_time_ms, 1700000000123ull);
    EXPECT_EQ(events[2].kind, GapEvent::Kind::kConnectReq);
    EXPECT_EQ(events[2].token, 0u);

    // A batch pushed out of order comes out in ascending sequence; each payload
    // is a message item.
    ASSERT_TRUE(
        server.SendNotify({Item(700, 7, "seven"), Item(300, 3, "three"), Item(500, 5, "five")}));
    std::unique_ptr<GAPPacket> packet;
    auto* notify = client.ReceiveAs<NotifyReq>(packet, kNotifyReqType);
    ASSERT_NE(notify, nullptr);
    ASSERT_EQ(notify->items().size(), 3u);
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {3, "three"}, {5, "five"}, {7, "seven"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const NotifyItem& item = notify->items()[i];
        EXPECT_EQ(item.sequence, expected[i].first);
        // The items were made with ids of a hundred times their sequence, 300 for 3, so a sort
        // that moved sequences without their ids would show here.
        EXPECT_EQ(item.item_id, expected[i].first * 100u);
        message::tq_MsgItem parsed;
        ASSERT_TRUE(parsed.ParseFromString(item.payload));
        EXPECT_EQ(parsed.content(), expected[i].second);
        EXPECT_EQ(parsed.msg_id(), item.item_id);
    }
    // One acknowledgement covers the batch and carries its highest sequence.
    NotifyRsp ack(7);
    ASSERT_EQ(client.Send(ack), kCipherOk);
    ASSERT_TRUE(server.WaitFor(GapEvent::Kind::kNotifyRsp, 1));

    // An empty batch is acknowledged with the same sequence.
    ASSERT_TRUE(server.SendNotify({}));
    notify = client.ReceiveAs<NotifyReq>(packet, kNotifyReqType);
    ASSERT_NE(notify, nullptr);
    EXPECT_TRUE(notify->items().empty());
    ASSERT_EQ(client.Send(ack), kCipherOk);
    // Two, because the acknowledgement of the first batch is already on record.
    ASSERT_TRUE(server.WaitFor(GapEvent::Kind::kNotifyRsp, 2));

    // Heartbeats both ways.
    ASSERT_TRUE(server.SendHeartBeatReq());
    ASSERT_NE(client.ReceiveAs<HeartBeatReq>(packet, kHeartBeatReqType), nullptr);
    HeartBeatRsp heartbeat_answer;
    ASSERT_EQ(client.Send(heartbeat_answer), kCipherOk);
    HeartBeatReq heartbeat;
    ASSERT_EQ(client.Send(heartbeat), kCipherOk);
    ASSERT_NE(client.ReceiveAs<HeartBeatRsp>(packet, kHeartBeatRspType), nullptr);
    // The client sent its heartbeat answer before this request, and TCP keeps the order. Once the
    // request is recorded the answer has arrived too, so it can be counted below without a wait of
    // its own.
    ASSERT_TRUE(server.WaitFor(GapEvent::Kind::kHeartBeatReq, 1));

    std::vector<std::uint32_t> acknowledged;
    for (const GapEvent& event : server.Events()) {
        if (event.kind == GapEvent::Kind::kNotifyRsp)
            acknowledged.push_back(event.sequence);
    }
    EXPECT_EQ(acknowledged, (std::vector<std::uint32_t>{7, 7}));
    EXPECT_EQ(server.Count(GapEvent::Kind::kHeartBeatRsp), 1u);
    EXPECT_EQ(server.Count(GapEvent::Kind::kBadPacket), 0u);
}

// A stream has no frame boundaries, so the reader has to join whatever pieces recv returns. The
// length prefix itself can arrive split, and the 2000-character item makes the second half of the
// test a long run of small writes.
TEST_F(GapSession, FramesWrittenOneByteAtATimeStillDecode) {
    GapServerOptions options = Options();
    options.write_piece = 1;
    GapTestServer server(options);
    TestClient client(server.port(), taliq::test::SharedGapTestKeys().public_key_line, start_key_);
    client.Handshake(42, 9, 10);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(server.WaitFor(GapEvent::Kind::kConnectReq, 1));
    // ConnectReq is the last event because the client has sent nothing since and the server has
    // pushed nothing yet. Three different numbers, 42, 9 and 10, show that the fields do not
    // change places.
    GapEvent connect = server.Events().back();
    EXPECT_EQ(connect.token, 42u);
    EXPECT_EQ(connect.server_value, 9u);
    EXPECT_EQ(connect.sequence, 10u);

    ASSERT_TRUE(server.SendNotify({Item(1, 11, std::string(2000, 'z'))}));
    std::unique_ptr<GAPPacket> packet;
    auto* notify = client.ReceiveAs<NotifyReq>(packet, kNotifyReqType);
    ASSERT_NE(notify, nullptr);
    ASSERT_EQ(notify->items().size(), 1u);
    EXPECT_EQ(notify->items()[0].sequence, 11u);
}

TEST_F(GapSession, BrokenPacketsAreRefusedWithoutReadingPastThePlaintext) {
    GapTestServer server(Options());
    TestClient client(server.port(), taliq::test::SharedGapTestKeys().public_key_line, start_key_);
    client.Handshake(0, 0, 0);
    ASSERT_FALSE(HasFatalFailure());

    const std::string two = GapTestServer::NotifyBody({Item(1, 1, "one"), Item(2, 2, "two")});
    std::string count_past_items = two;
    // Byte 1 is the low byte of the count, which goes from 2 to 3 with only two items present.
    count_past_items[1] = 3;
    std::string payload_past_end = GapTestServer::NotifyBody({Item(1, 1, "one")});
    // Byte 5 is the low byte of the first payload length, which now reaches one byte past the
    // body.
    payload_past_end[5] = static_cast<char>(payload_past_end[5] + 1);
    const std::uint32_t huge = 0xFFFFFF00u;
    // Each case sends only when called, so that every packet is received before the next goes out
    // and a code cannot be matched to the wrong case. The lambdas refer to the strings and to
    // `huge` above, which must outlive them.
    struct Case {
        const char* name;
        std::function<bool()> send;
        int code;
    };
    std::vector<Case> cases = {
        {"bad checksum", [&] { return server.SendSessionPacket(kNotifyReqType, two, 1); },
         kGapChecksumMismatch},
        {"count past the items",
         [&] { return server.SendSessionPacket(kNotifyReqType, count_past_items); },
         kGapMalformedPacket},
        {"payload length past the end",
         [&] { return server.SendSessionPacket(kNotifyReqType, payload_past_end); },
         kGapMalformedPacket},
        {"body length past the end",
         [&] { return server.SendSessionPacket(kNotifyReqType, two, 0, &huge); },
         kGapMalformedPacket},
        {"short connect answer",
         [&] { return server.SendSessionPacket(kConnectRspType, std::string(8, '\0')); },
         kGapMalformedPacket},
        {"plaintext under a header",
         [&] { return server.SendEncrypted(std::string("\x01\x00\x0e\x00\x05", 5)); },
         kGapMalformedPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.send());
        std::unique_ptr<GAPPacket> packet;
        int code = 0;
        // kNoPacket means that a whole frame was read and then refused. The reader is left at a
        // frame boundary, which lets the next case use the same connection.
        EXPECT_EQ(client.Receive(packet, &code), Got::kNoPacket);
        EXPECT_EQ(code, c.code);
    }
    // Ciphertext that is not whole blocks.
    ASSERT_TRUE(server.SendRaw(std::string("\x00\x00\x00\x11", 4) + std::string(17, 'x')));
    std::unique_ptr<GAPPacket> packet;
    int code = 0;
    EXPECT_EQ(client.Receive(packet, &code), Got::kNoPacket);
    // 17 bytes are one AES block of 16 and one byte over. The frame is complete, so the reader
    // passes it on and it is the decryption that refuses it, before any packet is parsed.
    EXPECT_EQ(code, kAesBadPadding);

    // The session goes on.
    ASSERT_TRUE(server.SendNotify({Item(9, 9, "nine")}));
    auto* notify = client.ReceiveAs<NotifyReq>(packet, kNotifyReqType);
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->items().size(), 1u);
}

TEST_F(GapSession, OversizeLengthIsAProtocolError) {
    GapTestServer server(Options());
    TestClient client(server.port(), taliq::test::SharedGapTestKeys().public_key_line, start_key_);
    client.Handshake(0, 0, 0);
    ASSERT_FALSE(HasFatalFailure());
    // 1 MiB + 1 announced; only a few bytes follow.
    ASSERT_TRUE(server.SendRaw(std::string("\x00\x10\x00\x01", 4) + "abc"));
    std::unique_ptr<GAPPacket> packet;
    // The length 0x00100001 is refused as soon as it is read. A reader that waited for the body
    // would block, since only three bytes of it were sent, and the result would be kClosed once
    // the time limit ran out.
    EXPECT_EQ(client.Receive(packet), Got::kTooLarge);
    EXPECT_FALSE(packet);
}

TEST_F(GapSession, ConnectionLostMidFrameDeliversNothingAndTheNextStartsAnew) {
    GapTestServer server(Options());
    TestClient client(server.port(), taliq::test::SharedGapTestKeys().public_key_line, start_key_);
    std::string first_key;
    client.Handshake(0, 0, 0, &first_key);
    ASSERT_FALSE(HasFatalFailure());

    // Half of a valid frame, then the connection ends.
    ASSERT_TRUE(server.SendRaw(std::string("\x00\x00\x00\x40", 4) + std::string(30, 'q')));
    server.Disconnect();
    std::unique_ptr<GAPPacket> packet;
    EXPECT_EQ(client.Receive(packet), Got::kClosed);
    EXPECT_FALSE(packet);
    // The prefix announces 0x40, or 64, bytes and 30 arrive. The remainder stays in the reader
    // after the connection has ended.
    EXPECT_GT(client.Pending(), 0u);
    ASSERT_TRUE(server.WaitFor(GapEvent::Kind::kClosed, 1));

    // A new connection: start key again, a new session key.
    client.Connect(server.port());
    std::string second_key;
    client.Handshake(0, 0, 5, &second_key);
    ASSERT_FALSE(HasFatalFailure());
    // Shows that reconnecting dropped the half frame. Had it stayed, the reader would have taken
    // the first 34 bytes of the new connection as the rest of the old 64-byte body.
    EXPECT_EQ(client.Pending(), 0u);
    EXPECT_NE(first_key, second_key);
    EXPECT_EQ(server.Count(GapEvent::Kind::kStartSession), 2u);
}

TEST_F(GapSession, ServerRefusesAnotherStartKeyOrPublicKey) {
    GapTestServer server(Options());
    {
        TestClient client(server.port(), taliq::test::SharedGapTestKeys().public_key_line, taliq::test::MakeGapStartKey());
        // The public key is the right one here, so the server can read the request and refuses it
        // for the start key inside.
        StartSessionReq start(taliq::test::MakeGapStartKey(), 0);
        ASSERT_EQ(client.Send(start), kCipherOk);
        std::unique_ptr<GAPPacket> packet;
        EXPECT_EQ(client.Receive(packet), Got::kClosed);
    }
    {
        // The opposite case: the right start key, encrypted for a key pair whose private half the
        // server does not have. A fresh pair is needed because the shared one is the server's own.
        const taliq::test::GapTestKeys other = taliq::test::GapTestKeys::Make();
        TestClient client(server.port(), other.public_key_line, start_key_);
        StartSessionReq start(start_key_, 0);
        ASSERT_EQ(client.Send(start), kCipherOk);
        std::unique_ptr<GAPPacket> packet;
        EXPECT_EQ(client.Receive(packet), Got::kClosed);
    }
    // Both refusals close the connection without an answer, so only the server's events tell them
    // from any other loss of connection.
    EXPECT_EQ(server.Count(GapEvent::Kind::kStartSessionRefused), 2u);
    EXPECT_EQ(server.Count(GapEvent::Kind::kStartSession), 0u);
}

TEST_F(GapSession, SessionKeyWithEqualHalvesLeavesNothingToSend) {
    GapServerOptions options = Options();
    // 32 characters whose two halves of 16 are the same. The start key made for each test cannot
    // have this form.
    options.session_key = "SameHalfSameHalfSameHalfSameHalf";
    GapTestServer server(options);
    TestClient client(server.port(), taliq::test::SharedGapTestKeys().public_key_line, start_key_);
    // The handshake is done step by step because the helper asserts that ConnectReq can be sent,
    // which is just what must fail here.
    StartSessionReq start(start_key_, 0);
    ASSERT_EQ(client.Send(start), kCipherOk);
    std::unique_ptr<GAPPacket> packet;
    auto* started = client.ReceiveAs<StartSessionRsp>(packet, kStartSessionType);
    ASSERT_NE(started, nullptr);
    client.codec().SetKey(started->session_key());
    ConnectReq connect(0, 0, 0);
    // Encoding fails first, so no part of the request reaches the server and the connection stays
    // usable for the check below.
    EXPECT_EQ(client.Send(connect), kAesKeyEqualsIv);
    // Decryption still works under it.
    ASSERT_TRUE(server.SendHeartBeatReq());
    EXPECT_NE(client.ReceiveAs<HeartBeatReq>(packet, kHeartBeatReqType), nullptr);
}

}  // namespace
}  // namespace taliq::gap
