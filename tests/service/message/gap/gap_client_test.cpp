// The GAP client on its own connection thread against the GAP test server over
// real loopback sockets: the token file, connecting and reconnecting, pushed
// notifications, heartbeats, frames cut anywhere, broken peers and Stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/config/static_config.h"
#include "common/network/network_state.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "gap_test_keys.h"
#include "peers/taliq/gap/gap_server.h"
#include "service/message/gap/gap_client.h"
#include "support/descriptor_shortage.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/process_usage.h"
#include "support/temp_dir.h"
#include "support/thread_shortage.h"
#include "support/wait.h"

namespace taliq::gap {
namespace {

using peer::GapEvent;
using peer::GapPushItem;
using peer::GapServerOptions;
using peer::GapTestServer;
using Kind = peer::GapEvent::Kind;

using taliq::test::WaitUntil;

// Packs the sixteen bytes the token file holds: eight for the token, four for the server value,
// four reserved, each field lowest byte first. The cast to char keeps the low eight bits of the
// shifted value, so a server value of 77 becomes 4D 00 00 00 and a token of 0x1122334455667788
// starts with 88 77.
std::string LittleEndianToken(std::uint64_t token, std::uint32_t server_value,
                              std::uint32_t reserved) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(token >> (8 * i)));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(server_value >> (8 * i)));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(reserved >> (8 * i)));
    return bytes;
}

// What the client's callbacks saw.
class Recorder {
public:
    // One delivered item. The item id and sequence come from the callback's own arguments, the
    // message id from the parsed message, so comparing a whole note also proves that the payload
    // was decoded.
    struct Note {
        std::uint64_t item_id;
        std::uint32_t sequence;
        std::uint64_t message_id;
        bool operator==(const Note&) const = default;
    };

    // The returned callback keeps a pointer to this recorder and runs on the client's thread,
    // hence the lock. The recorder must outlive the client; in the fixture it does, because
    // clients are locals of the test body and the recorder is a member.
    GapNotifyCallback Notify() {
        return [this](std::uint64_t item_id, std::uint32_t sequence,
                      const message::tq_MsgItem& item) {
            std::lock_guard lock(mutex_);
            notes_.push_back({item_id, sequence, item.msg_id()});
        };
    }
    // Collects a token for each accepted connect. WaitForSession counts these entries to tell that
    // the client itself has finished connecting.
    GapTokenCallback Token() {
        return [this](std::uint64_t token) {
            std::lock_guard lock(mutex_);
            tokens_.push_back(token);
        };
    }
    // Hands out a copy taken under the lock, so a test can compare it while the client's thread
    // keeps appending.
    std::vector<Note> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    std::vector<std::uint64_t> tokens() {
        std::lock_guard lock(mutex_);
        return tokens_;
    }
    // Needed between the cases of a looped test: WaitForSession compares the total number of
    // tokens, so one left from the case before would end its wait at once.
    void Clear() {
        std::lock_guard lock(mutex_);
        notes_.clear();
        tokens_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Note> notes_;
    std::vector<std::uint64_t> tokens_;
};

class GapClientTest : public ::testing::Test {
protected:
    // Token and server value are both nonzero, which sets them apart from the zeros a client
    // without a token file sends in its first connect.
    GapServerOptions ServerOptions() const {
        GapServerOptions options = taliq::test::GapServerOptionsFor(start_key_);
        options.token = kServerToken;
        options.server_value = 77;
        return options;
    }

    // Uses millisecond pauses so that retries are quick. The tests override single fields where
    // the timing itself is under test.
    GapClientOptions ClientOptions(std::uint16_t port) const {
        GapClientOptions options;
        options.connection.host = "127.0.0.1";
        options.connection.port = port;
        options.connection.connect_pause = std::chrono::milliseconds(5);
        options.connection.wake_interval = std::chrono::milliseconds(20);
        // An hour without traffic never passes in a test, so no heartbeat request of the client
        // mixes with the expected events. The heartbeat test shortens this.
        options.connection.idle_period = std::chrono::hours(1);
        options.start_key = start_key_;
        options.public_key = taliq::test::SharedGapTestKeys().public_key_line;
        return options;
    }

    // Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which a
    // function returning the client cannot do. A failed start therefore marks the test as failed
    // but still hands the client back.
    std::unique_ptr<GAPClient> StartClient(const GapClientOptions& options) {
        auto client = std::make_unique<GAPClient>(token_file(), recorder_.Notify(),
                                                  recorder_.Token(), options);
        EXPECT_EQ(client->Initialize(), 0);
        EXPECT_TRUE(client->Start());
        return client;
    }

    // StartSessionReq, StartSessionRsp, ConnectReq, ConnectRsp, token callback.
    void WaitForSession(GapTestServer& server, std::size_t sessions = 1) {
        // The server notes the connect request before the client has handled the answer, so the
        // token callback is awaited as well. Both counts run from the start of the test: after one
        // reconnect a caller passes 2, not 1.
        ASSERT_TRUE(server.WaitFor(Kind::kConnectReq, sessions));
        ASSERT_TRUE(WaitUntil([&] { return recorder_.tokens().size() >= sessions; }));
    }

    // Builds a push item whose message carries the given id. The same id is expected back twice in
    // a note, as item id and as message id, so Item(300, 3) is recorded as {300, 3, 300}.
    static GapPushItem Item(std::uint64_t id, std::uint32_t sequence) {
        message::tq_MsgItem item;
        item.set_msg_id(id);
        item.set_content_type(1);
        item.set_content("pushed text that is never used");
        return GapPushItem::FromMessage(sequence, item);
    }

    // The sequences the client acknowledged, in the order the server recorded them and with
    // repeats kept, so a test can see one entry for each batch.
    static std::vector<std::uint32_t> Acknowledged(const GapTestServer& server) {
        std::vector<std::uint32_t> sequences;
        for (const GapEvent& event : server.Events()) {
            if (event.kind == Kind::kNotifyRsp) sequences.push_back(event.sequence);
        }
        return sequences;
    }

    // Connect requests in order of arrival: front() is the first connect to this server, back()
    // the latest reconnect.
    static std::vector<GapEvent> ConnectRequests(const GapTestServer& server) {
        std::vector<GapEvent> requests;
        for (const GapEvent& event : server.Events()) {
            if (event.kind == Kind::kConnectReq) requests.push_back(event);
        }
        return requests;
    }

    // The fixture does not create the config folder. In the case of the missing file the client
    // has to make the folder as well as the file.
    std::filesystem::path token_file() const { return dir_.path() / "config" / kGapTokenFileName; }
    // A loopback port nothing listens on until a server of the test does.
    std::uint16_t UnusedPort() const { return unused_port_.port(); }

    // All eight bytes differ, so a wrong byte order would show when the file contents are
    // compared.
    static constexpr std::uint64_t kServerToken = 0x0A0B0C0D01020304ull;
    const std::string start_key_ = taliq::test::MakeGapStartKey();
    taliq::test::TempDir dir_{"ktq-gap"};
    const taliq::test::ReservedPort unused_port_;
    Recorder recorder_;
};

// Each case prepares the token path, lets a client connect once, and then checks three things:
// what the connect request carried, which token the client holds, and what is left on disk. With a
// usable file the server's different answer changes neither the held token nor the file.
TEST_F(GapClientTest, TokenFileDecidesTheTokenOfTheFirstConnect) {
    // The reserved bytes are nonzero on purpose: a client that rewrote the file would leave zeros
    // there, as in the taken bytes below, and the comparison would fail.
    const std::string held = LittleEndianToken(0x1122334455667788ull, 5, 0xAABBCCDDu);
    const std::string taken = LittleEndianToken(kServerToken, 77, 0);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::uint64_t sent_token;
        std::uint32_t sent_server_value;
        // The file afterwards; nullopt: not a regular file.
        std::optional<std::string> file_after;
    };
    const std::vector<Case> cases = {
        {"missing", [](const auto&) {}, 0, 0, taken},
        {"sixteen bytes used as they are",
         [&](const auto& file) { taliq::test::WriteFile(file, held); }, 0x1122334455667788ull, 5,
         held},
        {"longer file: its first sixteen bytes",
         [&](const auto& file) { taliq::test::WriteFile(file, held + "tail"); },
         0x1122334455667788ull, 5, held + "tail"},
        {"cut file is no token", [](const auto& file) { taliq::test::WriteFile(file, "abc"); }, 0,
         0, taken},
        {"a folder is no token", [](const auto& file) { std::filesystem::create_directories(file); },
         0, 0, std::nullopt},
        {"a link leading nowhere is replaced, not followed",
         [&](const auto& file) {
             // The config folder was removed just before, and creating a link does not create its
             // parent. The link's target lies outside config, so a write that followed the link
             // would leave a file that the last check of the loop finds.
             std::filesystem::create_directories(file.parent_path());
             std::filesystem::create_symlink(dir_.path() / "elsewhere", file);
         },
         0, 0, taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.Clear();
        // Clears the file, folder or link of the previous case. A link is removed itself, not what
        // it points to.
        std::filesystem::remove_all(dir_.path() / "config");
        c.prepare(token_file());
        GapTestServer server(ServerOptions());
        auto client = StartClient(ClientOptions(server.port()));
        WaitForSession(server);
        // Stopping first ends the client's thread, so the file and the recorded values can no
        // longer change while they are checked.
        client->Stop();

        const GapEvent connect = ConnectRequests(server).front();
        EXPECT_EQ(connect.token, c.sent_token);
        EXPECT_EQ(connect.server_value, c.sent_server_value);
        EXPECT_EQ(connect.sequence, 0u);
        // The token the client holds, also when the server answered another.
        const std::uint64_t held_token = c.sent_token != 0 ? c.sent_token : kServerToken;
        EXPECT_EQ(recorder_.tokens().back(), held_token);
        EXPECT_EQ(client->token(), held_token);
        if (c.file_after) {
            // symlink_status looks at the path itself. A plain status call would follow a link and
            // could take its target for the regular file wanted here.
            ASSERT_TRUE(std::filesystem::is_regular_file(
                std::filesystem::symlink_status(token_file())));
            EXPECT_EQ(taliq::test::ReadFile(token_file()), *c.file_after);
            // A zero token in the request means that the client wrote the file itself, so only
            // then is its mode its own doing: readable and writable by the owner alone. The other
            // files were written by the test.
            if (c.sent_token == 0) {
                struct stat info {};
                ASSERT_EQ(::stat(token_file().c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 0777, 0600u);
            }
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(token_file()));
        }
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
    }
}

// The client starts against a port without a listener, and a server is opened on that same port
// later. This covers the run of failures, the quiet first three and the recovery with one client.
TEST_F(GapClientTest, UnreachableHostIsLoggedFromTheFourthFailureAndTheFirstSuccessMarksItWorking) {
    network::NetworkState::CreateInstance();
    auto state = network::NetworkState::Instance();
    taliq::test::LogCapture log;
    const std::uint16_t port = UnusedPort();
    auto client = StartClient(ClientOptions(port));
    ASSERT_TRUE(WaitUntil([&] { return client->connection()->connect_failures() >= 3; }));
    ASSERT_TRUE(WaitUntil([&] { return client->connection()->connect_failures() >= 6; }));
    EXPECT_TRUE(state->HasFailure());

    GapServerOptions options = ServerOptions();
    // Takes over the port the client has been trying all along, so its next attempt succeeds
    // without any change to its options.
    options.port = port;
    GapTestServer server(options);
    WaitForSession(server);
    EXPECT_FALSE(state->HasFailure());
    client->Stop();

    // Read after Stop, when the count can no longer grow. Otherwise a further failure could fall
    // between reading the count and reading the log.
    const std::uint64_t failures = client->connection()->connect_failures();
    std::size_t logged = 0;
    for (const std::string& line : log.Texts()) {
        if (line.rfind("[GAP] Connect failed. Error: ", 0) == 0) {
            // 111 is ECONNREFUSED on Linux, the error of a loopback port where nothing listens.
            EXPECT_EQ(line, "[GAP] Connect failed. Error: 111.");
            ++logged;
        }
    }
    // The first three failures leave no line, so six failures give three lines. The exact number
    // of failures depends on timing, so it is taken from the client and not fixed here.
    EXPECT_EQ(logged, failures - 3);
}

TEST_F(GapClientTest, NotificationsGoOutInSequenceOrderAndAreAcknowledged) {
    GapTestServer server(ServerOptions());
    auto client = StartClient(ClientOptions(server.port()));
    WaitForSession(server);

    // Sent as 7, 3, 5 to show the sorting: the callbacks see 3, 5, 7 and the one acknowledgement
    // carries 7.
    ASSERT_TRUE(server.SendNotify({Item(700, 7), Item(300, 3), Item(500, 5)}));
    ASSERT_TRUE(server.WaitFor(Kind::kNotifyRsp, 1));
    // An empty batch is acknowledged with the highest sequence so far.
    ASSERT_TRUE(server.SendNotify({}));
    ASSERT_TRUE(server.WaitFor(Kind::kNotifyRsp, 2));
    // An item that does not parse is skipped, but its sequence counts.
    GapPushItem broken = Item(900, 9);
    // Each of these bytes has its continuation bit set, so the first protobuf tag never ends and
    // parsing fails.
    broken.payload = "\xff\xff\xff\xff";
    ASSERT_TRUE(server.SendNotify({broken, Item(800, 8)}));
    ASSERT_TRUE(server.WaitFor(Kind::kNotifyRsp, 3));

    const std::vector<Recorder::Note> expected = {
        {300, 3, 300}, {500, 5, 500}, {700, 7, 700}, {800, 8, 800}};
    EXPECT_EQ(recorder_.notes(), expected);
    // One entry for each batch: 7 for the first, 7 again for the empty one, and 9 for the last,
    // although only item 8 of that batch reached the callback.
    EXPECT_EQ(Acknowledged(server), (std::vector<std::uint32_t>{7, 7, 9}));
    EXPECT_EQ(client->last_sequence(), 9u);
    EXPECT_EQ(server.Count(Kind::kBadPacket), 0u);
}

TEST_F(GapClientTest, FramesSplitAtEveryByteBoundaryDecodeTheSame) {
    GapTestServer server(ServerOptions());
    auto client = StartClient(ClientOptions(server.port()));
    WaitForSession(server);

    // A sample frame that is built but not sent, to learn how many cuts there are. The ids and
    // sequences change in the loop, so each real frame is checked to have this same length.
    const std::size_t length = server.SessionFrame(5, GapTestServer::NotifyBody({Item(1, 1)})).size();
    std::vector<Recorder::Note> expected;
    // Runs from 1 to length - 1, so neither piece is empty. The cut also serves as the item's
    // sequence, which keeps sequences rising, and as the number of acknowledgements expected so
    // far.
    for (std::uint32_t cut = 1; cut < length; ++cut) {
        SCOPED_TRACE(cut);
        const std::string frame =
            server.SessionFrame(5, GapTestServer::NotifyBody({Item(1000 + cut, cut)}));
        ASSERT_EQ(frame.size(), length);
        // Taken before the first piece is sent. Read afterwards, it could already include those
        // bytes, and the wait below would never be satisfied.
        const std::uint64_t before = client->connection()->bytes_received();
        ASSERT_TRUE(server.SendRaw(frame.substr(0, cut)));
        // The client has read the first piece before the rest is written.
        ASSERT_TRUE(
            WaitUntil([&] { return client->connection()->bytes_received() >= before + cut; }));
        ASSERT_TRUE(server.SendRaw(frame.substr(cut)));
        ASSERT_TRUE(server.WaitFor(Kind::kNotifyRsp, cut));
        expected.push_back({1000 + cut, cut, 1000 + cut});
    }
    EXPECT_EQ(recorder_.notes(), expected);
    // Still the first connection: no cut made the client drop the stream and start over, which the
    // notes alone would not reveal.
    EXPECT_EQ(client->connection()->connections(), 1u);
}

TEST_F(GapClientTest, BreakMidFrameDeliversNothingAndTheNextConnectionStartsANewSession) {
    GapTestServer server(ServerOptions());
    auto client = StartClient(ClientOptions(server.port()));
    WaitForSession(server);
    // Gives the client a last sequence of 4, which the second connect request has to carry.
    ASSERT_TRUE(server.SendNotify({Item(400, 4)}));
    ASSERT_TRUE(server.WaitFor(Kind::kNotifyRsp, 1));

    const std::string frame = server.SessionFrame(5, GapTestServer::NotifyBody({Item(900, 9)}));
    const std::uint64_t before = client->connection()->bytes_received();
    ASSERT_TRUE(server.SendRaw(frame.substr(0, frame.size() / 2)));
    ASSERT_TRUE(WaitUntil(
        [&] { return client->connection()->bytes_received() >= before + frame.size() / 2; }));
    server.Disconnect();
    // Waits for the second session in total, counting the one from before the break.
    WaitForSession(server, 2);

    EXPECT_EQ(server.Count(Kind::kStartSession), 2u);
    const GapEvent second = ConnectRequests(server).back();
    EXPECT_EQ(second.token, kServerToken);
    EXPECT_EQ(second.server_value, 77u);
    // Still 4 and not 9: the half frame was never decoded, so its sequence must not count, or the
    // server would take item 9 as received.
    EXPECT_EQ(second.sequence, 4u);
    EXPECT_EQ(recorder_.notes(), (std::vector<Recorder::Note>{{400, 4, 400}}));
}

TEST_F(GapClientTest, HeartbeatsAreAnsweredAndSentAfterSilence) {
    GapTestServer server(ServerOptions());
    GapClientOptions options = ClientOptions(server.port());
    options.connection.idle_period = std::chrono::milliseconds(200);
    // Taken before the client exists, so the time measured below includes the whole silence and
    // cannot come out shorter than it on a correct client.
    const auto started = std::chrono::steady_clock::now();
    auto client = StartClient(options);
    WaitForSession(server);

    ASSERT_TRUE(server.SendHeartBeatReq());
    ASSERT_TRUE(server.WaitFor(Kind::kHeartBeatRsp, 1));
    ASSERT_TRUE(server.WaitFor(Kind::kHeartBeatReq, 1));
    // Never before the silence: the connect itself is traffic.
    EXPECT_GE(std::chrono::steady_clock::now() - started, options.connection.idle_period);
    EXPECT_EQ(server.Count(Kind::kBadPacket), 0u);
}

// The pause begins at the connect_pause of 5 ms and doubles with each refusal until the limit of
// 40 ms holds it: 5, 10, 20, 40, 40.
TEST_F(GapClientTest, RefusedConnectReconnectsAfterAPauseThatGrowsToItsLimit) {
    taliq::test::LogCapture log;
    GapServerOptions server_options = ServerOptions();
    server_options.connect_result = 3;
    GapTestServer server(server_options);
    GapClientOptions options = ClientOptions(server.port());
    options.max_refused_pause = std::chrono::milliseconds(40);
    auto client = StartClient(options);
    // Six connect requests mean that five pauses lie behind them, which is the number compared at
    // the end.
    ASSERT_TRUE(server.WaitFor(Kind::kConnectReq, 6));
    EXPECT_TRUE(recorder_.tokens().empty());
    server.SetConnectResult(0);
    ASSERT_TRUE(WaitUntil([&] { return !recorder_.tokens().empty(); }));
    client->Stop();

    // Each retry begins again with the start of a session and does not just repeat the connect
    // request.
    EXPECT_GE(server.Count(Kind::kStartSession), 6u);
    std::vector<std::string> pauses;
    for (const std::string& line : log.Texts()) {
        const std::string prefix = "[GAP] Connect refused. Result: 3. Next try in ";
        if (line.rfind(prefix, 0) == 0) pauses.push_back(line.substr(prefix.size()));
    }
    // At least five, since more refusals can happen before the server is switched to accepting.
    // Only the first five are compared.
    ASSERT_GE(pauses.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 5),
              (std::vector<std::string>{"5 ms.", "10 ms.", "20 ms.", "40 ms.", "40 ms."}));
}

TEST_F(GapClientTest, OversizeOrStalledFrameDropsTheConnection) {
    struct Case {
        const char* name;
        std::function<std::string(const GapTestServer&)> bytes;
    };
    // The first four bytes, read high byte first, are 0x00100001 = 1048577, one more than 1 MiB.
    // The string is given its length because it contains zero bytes. The other case sends the
    // first ten bytes of a valid frame and then nothing, so only the frame timeout can end it.
    const std::vector<Case> cases = {
        {"length over 1 MiB", [](const auto&) { return std::string("\x00\x10\x00\x01", 4) + "abc"; }},
        {"frame that never completes",
         [](const GapTestServer& server) {
             return server.SessionFrame(5, GapTestServer::NotifyBody({Item(1, 1)})).substr(0, 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.Clear();
        GapTestServer server(ServerOptions());
        GapClientOptions options = ClientOptions(server.port());
        options.connection.frame_timeout = std::chrono::milliseconds(100);
        auto client = StartClient(options);
        WaitForSession(server);
        ASSERT_TRUE(server.SendRaw(c.bytes(server)));
        // A second session start shows both halves of the behaviour: the client gave up the broken
        // connection and then connected anew.
        ASSERT_TRUE(server.WaitFor(Kind::kStartSession, 2));
        client->Stop();
        EXPECT_TRUE(recorder_.notes().empty());
    }
}

// Stops the client in each state in which its thread can be waiting here. A wait that Stop failed
// to end would hold the test for up to an hour, as the long intervals leave nothing else to end
// it.
TEST_F(GapClientTest, StopEndsEveryWaitAndStartConnectsAgain) {
    struct Case {
        const char* name;
        bool server_up;
        std::chrono::milliseconds connect_pause;
    };
    const std::vector<Case> cases = {
        {"in the pause before connecting", false, std::chrono::hours(1)},
        {"between failed connects", false, std::chrono::milliseconds(5)},
        {"connected and silent", true, std::chrono::milliseconds(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.Clear();
        // Declared before the client so that it is destroyed after it. It stays empty in the cases
        // that need a port without a listener.
        std::optional<GapTestServer> server;
        std::uint16_t port = UnusedPort();
        if (c.server_up) {
            server.emplace(ServerOptions());
            port = server->port();
        }
        GapClientOptions options = ClientOptions(port);
        options.connection.connect_pause = c.connect_pause;
        // With an hour between routine wake-ups, Stop has to wake the thread itself.
        options.connection.wake_interval = std::chrono::hours(1);
        auto client = StartClient(options);
        if (c.server_up) {
            WaitForSession(*server);
        } else if (c.connect_pause < std::chrono::seconds(1)) {
            // Two failures prove that the client is in its retry loop. With the pause of an hour
            // there is no such sign to wait for, so that case goes straight to Stop.
            ASSERT_TRUE(WaitUntil([&] { return client->connection()->connect_failures() >= 2; }));
        }
        // Returns only when the thread has ended.
        client->Stop();
        EXPECT_FALSE(client->connection()->connected());
        if (c.server_up) {
            ASSERT_TRUE(server->WaitFor(Kind::kClosed, 1));
            // The same client object is started again after Stop; its second session is counted on
            // top of the first.
            ASSERT_TRUE(client->Start());
            WaitForSession(*server, 2);
            client->Stop();
        }
    }
}

// The system refuses the connection its thread: the start fails, says which
// thread and why for the owner to say, and keeps nothing (its wake-up
// descriptor is closed again).
TEST_F(GapClientTest, AStartRefusedItsThreadSaysWhyAndKeepsNoDescriptor) {
    if (!taliq::test::ThreadShortageTestable()) {
        GTEST_SKIP() << taliq::test::kThreadShortageUntestable;
    }
    // This style runs the test program afresh for the child process, rather than forking and going
    // straight on, which is the safer way when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything in the block runs in a child process, so refusing threads there does not touch
    // the other tests. The exit code names the failed step: 10 for a start that succeeded, 11 for
    // changed descriptor counts, 12 for no stated reason. Only 0 together with the expected line
    // on stderr passes.
    EXPECT_EXIT(
        {
            GAPClient client(token_file(), recorder_.Notify(), recorder_.Token(),
                             ClientOptions(UnusedPort()));
            client.Initialize();
            const auto before = taliq::test::ReadProcessUsage();
            taliq::test::RefuseEveryNewThread();
            if (client.Start()) {
                std::_Exit(10);
            }
            const auto after = taliq::test::ReadProcessUsage();
            if (after.descriptors != before.descriptors || after.eventfds != before.eventfds) {
                std::_Exit(11);
            }
            const auto refused = client.refused();
            if (!refused) {
                std::_Exit(12);
            }
            std::fprintf(stderr, "refused %s: %s\n", refused->thread.c_str(),
                         refused->reason.c_str());
            client.Stop();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "refused GAPConnection: Resource temporarily unavailable\n");
}

// The system refuses the connection its wake-up descriptor: the start fails
// and says why; once there are descriptors again, the next start runs.
TEST_F(GapClientTest, AStartRefusedItsWakeUpDescriptorSaysWhyAndTheNextStartRuns) {
    if (!taliq::test::kDescriptorShortageTestable) {
        GTEST_SKIP() << taliq::test::kDescriptorShortageUntestable;
    }
    GAPClient client(token_file(), recorder_.Notify(), recorder_.Token(),
                     ClientOptions(UnusedPort()));
    ASSERT_EQ(client.Initialize(), 0);
    const auto before = taliq::test::ReadProcessUsage();
    {
        // The shortage lasts only for this block, so the second start further down finds
        // descriptors again.
        taliq::test::DescriptorShortage shortage(0);
        EXPECT_FALSE(client.Start());
    }
    EXPECT_EQ(taliq::test::ReadProcessUsage().threads, before.threads);
    // An ASSERT, because the next two lines dereference the value.
    ASSERT_TRUE(client.refused());
    EXPECT_EQ(client.refused()->thread, "GAPConnection");
    EXPECT_EQ(client.refused()->reason, "Too many open files");

    ASSERT_TRUE(client.Start());
    // A start that succeeds also clears the reason kept from the failed one.
    EXPECT_FALSE(client.refused());
    // Nothing listens on the port, so a counted connect failure is the proof that the connection
    // thread is really running.
    ASSERT_TRUE(WaitUntil([&] { return client.connection()->connect_failures() >= 1; }));
    client.Stop();
}

TEST_F(GapClientTest, WithoutKeysPushIsOffAndNothingConnects) {
    // Drops the static configuration held so far. The options below leave both keys unset, so the
    // client has none to work with.
    base::ResetStaticConfig();
    taliq::test::LogCapture log;
    GapClientOptions options;
    options.connection.host = "127.0.0.1";
    options.connection.port = UnusedPort();
    GAPClient client(token_file(), recorder_.Notify(), recorder_.Token(), options);
    ASSERT_EQ(client.Initialize(), 0);
    // Started twice on purpose: both calls must fail, yet the log may say only once that push is
    // off, as the count at the end checks.
    EXPECT_FALSE(client.Start());
    EXPECT_FALSE(client.Start());
    // A sum of zero means that there was neither a successful connection nor a failed attempt, so
    // the client never tried the port.
    EXPECT_EQ(client.connection()->connections() + client.connection()->connect_failures(), 0u);
    client.Stop();
    std::size_t off = 0;
    for (const std::string& line : log.Texts()) {
        if (line.rfind("[GAP] Push is off: GapStartKey and GapServerPublicKey", 0) == 0) ++off;
    }
    EXPECT_EQ(off, 1u);
}

}  // namespace
}  // namespace taliq::gap
