#include "common/kelto_sdk/kelto_sdk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/base/system/text.h"
#include "common/kelto_sdk/kelto_connection.h"
#include "common/kelto_sdk/wire_frame.h"
#include "fuzz/connection_end.h"
#include "peers/kelto/kelto_burst.h"
#include "peers/kelto/kelto_peer.h"
#include "support/loopback_port.h"
#include "support/process_usage.h"
#include "support/temp_dir.h"
#include "support/thread_shortage.h"
#include "support/wait.h"

namespace taliq::platform::kelto {
namespace {

using namespace std::chrono_literals;

// A socket of the test's own listening on a free loopback port, and the SDK
// settings that connect there.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
    SdkSettings Settings() const {
        SdkSettings settings;
        settings.connect_to = {"127.0.0.1:8006:127.0.0.1:" + std::to_string(port)};
        return settings;
    }
};
LoopbackListener ListenOnLoopback() {
    LoopbackListener listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener.fd, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    listener.port = ntohs(address.sin_port);
    return listener;
}
namespace peer = taliq::peer::kelto;

constexpr auto kWait = 10s;

// The code of the SdkError the call throws; kSOk when it throws none.
template <typename Call>
HResult CodeOf(Call call) {
    try {
        call();
    } catch (const SdkError& error) {
        return error.code();
    }
    return kSOk;
}

// The dispatcher of these tests: tasks wait here until the test thread runs
// them, as the UIThread's queue does.
class TaskQueue {
public:
    Dispatcher dispatcher() {
        return [this](Task task) {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
            queued_.notify_all();
        };
    }
    bool WaitForTasks(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return queued_.wait_for(lock, kWait, [&] { return tasks_.size() >= count; });
    }
    // Runs tasks on the calling thread as they come, until `done` holds;
    // false when the starved machine's bound passed first.
    bool RunUntil(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + test::kWaitLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            WaitForTasks(1);
            RunAll();
        }
        return true;
    }
    // Runs what is queued, on the calling thread.
    std::size_t RunAll() {
        std::deque<Task> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) {
            task();
        }
        return tasks.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Task> tasks_;
};

struct RecordingSink : EventSink {
    void Invoke(const SdkEvent& event) override {
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<SdkEvent> events;
    std::vector<std::thread::id> threads;
};

class KeltoSdkTest : public ::testing::Test {
protected:
    KeltoSdkTest() {
        SdkSettings settings;
        settings.connect_to = {peer_.ConnectTo()};
        SetSdkSettings(settings);
    }
    ~KeltoSdkTest() override { ResetSdkSettings(); }

    KeltoSdkApiObject StartApi(const KeltoSdkRootObject& root) {
        KeltoSdkApiObject api = root.GetApiObject();
        api.PutApplicationId(u"{6F1C3A52-8E4B-4D9A-9C27-3B5E7A1D2F40}");
        api.PutApplicationName(u"TaliqPlugin");
        api.PutServerAddress(u"127.0.0.1");
        api.PutServerPort(8006);
        api.PutMessageTypeFilter(
            u"Corvane.KELTO.IM|Corvane.KELTO.SYSMSG|Corvane.KELTO.BroadCast|Corvane.KELTO.Alert");
        api.PutDepartmentFilter(u"none");
        api.PutSenderFilter(u"anyone");
        api.PutReceiverFilter(u"anyone");
        api.PutStateFilter(u"anystate");
        api.PutDeliveryMode(1);
        api.PutDeliveryScope(u"ALL");
        api.Start();
        api.PutClientInfo(u"", 4);
        return api;
    }

    KeltoSdkStateObject StartState(const KeltoSdkRootObject& root) {
        KeltoSdkStateObject state = root.GetStateObject();
        state.PutServerAddress(u"127.0.0.1");
        state.PutServerPort(8006);
        state.PutApplicationId(u"{0A8D2C64-1B3E-4F5A-8C7D-9E0F1A2B3C4D}");
        state.PutApplicationName(u"KeltoTaliqPluginStatus");
        state.PutWatchScope(u"anyone");
        state.Start();
        state.PutClientInfo(u"", 1);
        return state;
    }

    peer::KeltoPeer peer_;
    TaskQueue queue_;
};

TEST_F(KeltoSdkTest, CallsReachThePeerWithTheirArgumentsAndAnswersComeBack) {
    peer_.SetVersion("8.1.2");
    peer_.AddAccount("alice", "Online");
    peer_.AddAccount("bob", "Offline");
    peer_.AddAccount("carol,x", "Online");
    peer_.AddGroup(7, "Team", {"alice", "bob"});

    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    ASSERT_TRUE(root);
    root.PutServerAddress(u"127.0.0.1");
    root.PutServerPort(8006);
    EXPECT_EQ(root.GetVersion(), u"8.1.2");
    EXPECT_EQ(root.GetUserState(u"alice"), u"Online");
    EXPECT_EQ(root.QueryUsersByState(u"Online"), u"alice;carol,x");
    root.ChangeUserState(u"bob", 4);
    EXPECT_EQ(peer_.Presence("bob"), "MobileOnline");

    root.SendMessage(u"alice", u"", u"bob;carol,x", u"h\u00e9llo \u4f60\u597d", u"{conv}");
    root.SendNotification(u"bob", u"Title", 86400000, u"text");
    KeltoSdkGroupObject group = root.GetGroupObject();
    group.AddMember(7, u"carol,x");
    EXPECT_EQ(group.GetMembers(7), u"<User>alice</User><User>bob</User><User>carol,x</User>");
    EXPECT_EQ(group.GetName(7), u"Team");

    const auto deliveries = peer_.Deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].operation, "SendMessage");
    std::vector<std::string> texts;
    for (const auto& argument : deliveries[0].arguments) {
        texts.push_back(argument.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"alice", "", "bob;carol,x",
                                               "h\xc3\xa9llo \xe4\xbd\xa0\xe5\xa5\xbd", "{conv}"}));
    EXPECT_EQ(deliveries[1].operation, "SendNotification");
    EXPECT_EQ(deliveries[1].arguments[2].number, 86400000);
    EXPECT_EQ(deliveries[2].operation, "AddMember");
}

TEST_F(KeltoSdkTest, CallsFromSeveralThreadsEachGetTheirOwnAnswer) {
    peer_.AddGroup(1, "one", {});
    peer_.AddGroup(2, "two", {});
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkGroupObject group = root.GetGroupObject();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::int32_t id = 1 + t % 2;
            const std::u16string name = id == 1 ? u"one" : u"two";
            for (int i = 0; i < 200; ++i) {
                if (group.GetName(id) != name) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(KeltoSdkTest, SentFileIsCopiedDuringTheCall) {
    taliq::test::TempDir dir;
    const auto path = dir / "report.txt";
    taliq::test::WriteFile(path, "file body");
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    root.SendFile(u"alice", u"", u"bob", std::u16string(path.u16string()), 1, u"{conv}");
    std::filesystem::remove(path);
    const auto deliveries = peer_.Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(taliq::test::ReadFile(deliveries[0].copied_file), "file body");

    // A path that is not a file fails the call.
    try {
        root.SendFile(u"alice", u"", u"bob", std::u16string(dir.path().u16string()), 1, u"{conv}");
        FAIL() << "a folder was sent";
    } catch (const SdkError& error) {
        EXPECT_EQ(error.code(), static_cast<HResult>(0x80070002));
    }
}

TEST_F(KeltoSdkTest, MessageEventRunsOnTheDispatchingThreadAndItsDataIsReadFromThePeer) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    RecordingSink sink;
    const std::uint32_t cookie = api.Advise(&sink);
    EXPECT_NE(cookie, 0xFEFEFEFEu);
    EXPECT_EQ(peer_.SetupChecks(), std::vector<std::string>{"ok"});

    ASSERT_EQ(peer_.Write(peer::InstantMessage("alice", "bob;carol", "{conv-1}",
                                               peer::TextContent("hi <there>"), "id-1", 12)),
              1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    EXPECT_TRUE(sink.events.empty()) << "events wait for the dispatcher";
    queue_.RunAll();
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.threads[0], std::this_thread::get_id());
    EXPECT_EQ(sink.events[0].dispid, kDataEventDispid);

    KeltoSdkDataObject data;
    ASSERT_EQ(sink.events[0].argument.QueryDataObject(data), kSOk);
    EXPECT_EQ(data.GetType(), u"Corvane.KELTO.IM");
    EXPECT_EQ(data.GetSender(), u"alice");
    EXPECT_EQ(data.GetReceivers(), u"bob;carol");
    KeltoSdkContentDataObject content = root.CreateContentDataObject();
    content.Load(data.GetContentData());
    EXPECT_EQ(content.GetTextProperty(u"Key"), u"{conv-1}");
    EXPECT_EQ(content.GetIntProperty(u"DisGroupId"), 12);
    EXPECT_EQ(content.GetTextProperty(u"Content"), u"<Msg><Txt>hi &lt;there&gt;</Txt></Msg>");
    EXPECT_NE(content.GetXml().find(u"<im_message_id>id-1</im_message_id>"), std::u16string::npos);
    try {
        content.GetTextProperty(u"Title");
        FAIL() << "a missing property was read";
    } catch (const SdkError& error) {
        EXPECT_LT(error.code(), 0);
    }
    EXPECT_THROW(content.GetIntProperty(u"Key"), SdkError);

    // An event whose argument is not a data object.
    ASSERT_EQ(peer_.WriteNonDataEvent(), 1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    queue_.RunAll();
    ASSERT_EQ(sink.events.size(), 2u);
    KeltoSdkDataObject other;
    EXPECT_EQ(sink.events[1].argument.QueryDataObject(other), kENoInterface);
    EXPECT_FALSE(other);

    // The application-stop event carries its code.
    ASSERT_EQ(peer_.StopApplication("TaliqPlugin", -5), 1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    queue_.RunAll();
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[2].dispid, kApplicationStopDispid);
    EXPECT_EQ(sink.events[2].code, -5);
    api.Unadvise(cookie);
}

// Keeps nothing of its events, so their objects go when they have run.
struct CountingSink : EventSink {
    void Invoke(const SdkEvent&) override { ++count; }
    int count = 0;
};

TEST_F(KeltoSdkTest, EveryEventsObjectIsReleasedAfterABurstAloneAndWhenKept) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    CountingSink counting;
    const std::uint32_t cookie = api.Advise(&counting);
    const std::size_t before = peer_.ObjectCount();

    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{c}", peer::TextContent(std::to_string(i)))), 1);
    }
    ASSERT_TRUE(queue_.WaitForTasks(40));
    EXPECT_EQ(peer_.ObjectCount(), before + 40);
    queue_.RunAll();
    EXPECT_EQ(counting.count, 40);
    EXPECT_TRUE(peer_.WaitForObjectsAtMost(before, kWait)) << peer_.ObjectCount() - before;

    // One event with nothing behind it: its object goes at once.
    ASSERT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{c}", peer::TextContent("lone"))), 1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    queue_.RunAll();
    EXPECT_TRUE(peer_.WaitForObjectsAtMost(before, kWait));
    api.Unadvise(cookie);

    // An object a sink kept goes after its last handle does, with the
    // releases of the events queued then.
    RecordingSink keeping;
    const std::uint32_t kept_cookie = api.Advise(&keeping);
    ASSERT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{c}", peer::TextContent("kept"))), 1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    queue_.RunAll();
    ASSERT_EQ(keeping.events.size(), 1u);
    ASSERT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{c}", peer::TextContent("behind"))), 1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    keeping.events.clear();
    queue_.RunAll();
    keeping.events.clear();
    EXPECT_TRUE(peer_.WaitForObjectsAtMost(before, kWait));
    api.Unadvise(kept_cookie);
}

TEST(KeltoWireFrame, FramesAreReadWholeHoweverTheBytesArrive) {
    wire::ClientFrame small;
    small.mutable_release()->set_object_id(7);
    wire::ClientFrame large;
    large.mutable_request()->set_operation(std::string(100 * 1024, 'x'));
    std::string three;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(AppendFrame(small, three));
    }
    std::string big;
    ASSERT_TRUE(AppendFrame(large, big));
    std::string over("\x01\x00\x00\x01", 4);  // 16 MiB + 1

    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each sent on its own, then the end
        std::size_t frames;                // read before the reader sees the end
    };
    const std::vector<Case> cases = {
        {"three in one write", {three}, 3},
        {"one in three writes", {three.substr(0, 2), three.substr(2, 5), three.substr(7)}, 3},
        {"a large one after small ones", {three, big.substr(0, 5000), big.substr(5000)}, 4},
        {"over the bound", {over}, 0},
        {"ended inside a body", {three.substr(0, three.size() - 1)}, 2},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        std::thread writer([&] {
            for (const std::string& bytes : c.writes) {
                WriteBytes(ends[1], bytes);
                std::this_thread::sleep_for(5ms);
            }
            ::shutdown(ends[1], SHUT_WR);
        });
        FrameBuffer buffer;
        std::size_t read = 0;
        wire::ClientFrame frame;
        while (ReadFrame(ends[0], frame, buffer)) {
            ++read;
            if (frame.has_request()) {
                EXPECT_EQ(frame.request().operation().size(), 100u * 1024) << c.name;
            } else {
                EXPECT_EQ(frame.release().object_id(), 7u) << c.name;
            }
        }
        writer.join();
        EXPECT_EQ(read, c.frames) << c.name;
        // A large frame's room is not kept once it is read.
        EXPECT_LE(buffer.bytes.size(), 16u * 1024) << c.name;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST_F(KeltoSdkTest, DisconnectedSinkGetsNothingAlsoOfEventsAlreadyQueued) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    RecordingSink sink;
    const std::uint32_t cookie = api.Advise(&sink);
    ASSERT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{c}", peer::TextContent("x"))), 1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    api.Unadvise(cookie);
    EXPECT_EQ(queue_.RunAll(), 1u);
    EXPECT_TRUE(sink.events.empty());
    // Nobody listens now: the peer no longer counts the application as advised.
    EXPECT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{c}", peer::TextContent("y"))), 0);
    EXPECT_THROW(api.Unadvise(cookie), SdkError);
}

TEST_F(KeltoSdkTest, PeerEchoesTextDeliveriesWithOrWithoutAMessageId) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    RecordingSink sink;
    api.Advise(&sink);
    for (bool with_id : {false, true}) {
        sink.events.clear();
        peer_.SetEcho({true, with_id, 1ms});
        root.SendMessage(u"alice", u"", u"bob", u"echo me", u"{conv}");
        ASSERT_TRUE(queue_.WaitForTasks(1));
        queue_.RunAll();
        ASSERT_EQ(sink.events.size(), 1u);
        KeltoSdkDataObject data;
        ASSERT_EQ(sink.events[0].argument.QueryDataObject(data), kSOk);
        EXPECT_EQ(data.GetSender(), u"alice");
        EXPECT_EQ(data.GetReceivers(), u"bob");
        KeltoSdkContentDataObject content = root.CreateContentDataObject();
        content.Load(data.GetContentData());
        EXPECT_EQ(content.GetTextProperty(u"Content"), u"<Msg><Txt>echo me</Txt></Msg>");
        EXPECT_EQ(content.GetXml().find(u"im_message_id") != std::u16string::npos, with_id);
    }
    peer_.SetEcho({});
    root.SendMessage(u"alice", u"", u"bob", u"no echo", u"{conv}");
    root.GetVersion();  // answers come in order: an echo would be queued by now
    EXPECT_EQ(queue_.RunAll(), 0u);
}

TEST_F(KeltoSdkTest, ApiSetupOutOfOrderIsRefusedByThePeer) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = root.GetApiObject();
    api.PutApplicationId(u"{6F1C3A52-8E4B-4D9A-9C27-3B5E7A1D2F40}");
    try {
        api.PutServerAddress(u"127.0.0.1");
        FAIL() << "a step was skipped";
    } catch (const SdkError& error) {
        EXPECT_EQ(error.code(), static_cast<HResult>(0x8000FFFF));
    }
    ASSERT_EQ(peer_.SetupChecks().size(), 1u);
    EXPECT_NE(peer_.SetupChecks()[0].find("expected PutApplicationName"), std::string::npos);
}

// The peer answers the data object's four reads with the event, so reading a
// message makes no round trip: the answers outlive the connection, a failure
// queued for a read comes with the event, and a read the peer leaves out is a
// real call. The content-data object is parsed and read in the client alone.
TEST_F(KeltoSdkTest, DataObjectReadsComeWithTheEventAndContentIsReadHere) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    RecordingSink sink;
    api.Advise(&sink);
    peer_.FailNext("GetSender", 1, kEFail);
    peer_.DropOnNext("GetReceivers");
    ASSERT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{conv-1}", peer::TextContent("x"),
                                               "", 7)),
              1);
    ASSERT_TRUE(queue_.WaitForTasks(1));
    queue_.RunAll();
    ASSERT_EQ(sink.events.size(), 1u);
    KeltoSdkDataObject data;
    ASSERT_EQ(sink.events[0].argument.QueryDataObject(data), kSOk);
    EXPECT_EQ(CodeOf([&] { data.GetSender(); }), kEFail);
    EXPECT_EQ(CodeOf([&] { data.GetReceivers(); }), kServerUnavailable) << "a real call";
    EXPECT_EQ(data.GetType(), u"Corvane.KELTO.IM") << "answered although the connection is gone";
    const std::u16string content_data = data.GetContentData();
    ASSERT_EQ(peer_.CallsOf("GetType").size(), 1u);
    EXPECT_EQ(peer_.CallsOf("GetSender").at(0).hresult, kEFail);

    KeltoSdkContentDataObject content = root.CreateContentDataObject();
    EXPECT_EQ(CodeOf([&] { content.GetXml(); }), kUnexpected);
    EXPECT_EQ(CodeOf([&] { content.Load(u"<Data><Key>"); }), kEInvalidArg);
    content.Load(content_data);
    EXPECT_EQ(content.GetXml(), content_data);
    EXPECT_EQ(content.GetTextProperty(u"Key"), u"{conv-1}");
    EXPECT_EQ(content.GetIntProperty(u"DisGroupId"), 7);
    EXPECT_EQ(CodeOf([&] { content.GetIntProperty(u"Key"); }), kTypeMismatch);
    EXPECT_EQ(CodeOf([&] { content.GetTextProperty(u"Title"); }), kMemberNotFound);
    KeltoSdkContentDataObject copy = content;
    copy.Load(u"<Data><Title>t</Title></Data>");
    EXPECT_EQ(content.GetTextProperty(u"Title"), u"t") << "a copy is the same object";
    EXPECT_TRUE(peer_.CallsOf("Load").empty());
}

// The non-throwing reads give the code the throwing reads throw, and the
// value only with kSOk.
TEST_F(KeltoSdkTest, PropertyReadsWithoutExceptionsAgreeWithTheThrowingOnes) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    struct Case {
        std::u16string value;  // the text of <N>, or absent when null
        bool present;
        HResult int_code;
        std::int32_t number;
    };
    const std::vector<Case> cases = {
        {u"12", true, kSOk, 12},
        {u"-2147483648", true, kSOk, INT32_MIN},
        {u"2147483647", true, kSOk, INT32_MAX},
        // What strtoll takes: blanks before the number and a sign.
        {u" \t+7", true, kSOk, 7},
        {u"", false, kMemberNotFound, 0},
        {u"", true, kTypeMismatch, 0},
        {u"12a", true, kTypeMismatch, 0},
        {u"12 ", true, kTypeMismatch, 0},
        {u"0x1F", true, kTypeMismatch, 0},
        {u"2147483648", true, kTypeMismatch, 0},
        {u"-2147483649", true, kTypeMismatch, 0},
        {u"99999999999999999999999", true, kTypeMismatch, 0},
        {u"\uFF11\uFF12", true, kTypeMismatch, 0},  // full-width digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::WideToUtf8(c.value) + (c.present ? " present" : " absent"));
        const std::u16string xml = c.present ? u"<D><A>a</A><N>" + c.value + u"</N></D>"
                                             : u"<D><A>a</A></D>";
        KeltoSdkContentDataObject content = root.CreateContentDataObject();
        content.Load(xml);
        std::int32_t number = -99;
        EXPECT_EQ(content.TryGetIntProperty(u"N", number), c.int_code);
        EXPECT_EQ(number, c.int_code == kSOk ? c.number : -99) << "left as it was on a failure";
        EXPECT_EQ(CodeOf([&] { content.GetIntProperty(u"N"); }), c.int_code);
        if (c.int_code == kSOk) {
            EXPECT_EQ(content.GetIntProperty(u"N"), c.number);
        }

        std::u16string text = u"before";
        const HResult text_code = c.present ? kSOk : kMemberNotFound;
        EXPECT_EQ(content.TryGetTextProperty(u"N", text), text_code);
        EXPECT_EQ(text, c.present ? c.value : u"before");
        EXPECT_EQ(CodeOf([&] { content.GetTextProperty(u"N"); }), text_code);
        EXPECT_EQ(content.TryGetTextProperty(u"A", text), kSOk);
        EXPECT_EQ(text, u"a");
    }

    // Before a Load, and through an empty handle.
    std::int32_t number = 5;
    std::u16string text = u"kept";
    KeltoSdkContentDataObject unloaded = root.CreateContentDataObject();
    EXPECT_EQ(unloaded.TryGetIntProperty(u"N", number), kUnexpected);
    EXPECT_EQ(unloaded.TryGetTextProperty(u"N", text), kUnexpected);
    EXPECT_EQ(CodeOf([&] { unloaded.GetIntProperty(u"N"); }), kUnexpected);
    EXPECT_EQ(KeltoSdkContentDataObject().TryGetIntProperty(u"N", number), kEPointer);
    EXPECT_EQ(KeltoSdkContentDataObject().TryGetTextProperty(u"N", text), kEPointer);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(text, u"kept");
}

TEST_F(KeltoSdkTest, CallThroughAnEmptyObjectGivesEPointer) {
    EXPECT_EQ(CodeOf([] { KeltoSdkRootObject().GetVersion(); }), kEPointer);
    EXPECT_EQ(CodeOf([] { KeltoSdkApiObject().Start(); }), kEPointer);
    EXPECT_EQ(CodeOf([] { KeltoSdkGroupObject().GetName(1); }), kEPointer);
    EXPECT_EQ(CodeOf([] { KeltoSdkContentDataObject().GetXml(); }), kEPointer);
    EXPECT_EQ(CodeOf([] { KeltoSdkStateObject().Start(); }), kEPointer);
    EXPECT_EQ(CodeOf([] { KeltoSdkDataObject().GetType(); }), kEPointer);
}

TEST_F(KeltoSdkTest, FailedCallsCarryThePeersCodeAndOnlyTheNextN) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    peer_.FailNext("SendMessage", 2, static_cast<HResult>(0xFFFFBAA0));
    for (int i = 0; i < 2; ++i) {
        try {
            root.SendMessage(u"a", u"", u"b", u"t", u"c");
            FAIL();
        } catch (const SdkError& error) {
            EXPECT_EQ(error.code(), static_cast<HResult>(0xFFFFBAA0));
        }
    }
    root.SendMessage(u"a", u"", u"b", u"t", u"c");
    EXPECT_EQ(peer_.Deliveries().size(), 1u);
    EXPECT_EQ(peer_.CallsOf("SendMessage").size(), 3u);
}

TEST_F(KeltoSdkTest, RefusedRootAndAbsentServerAreSdkErrors) {
    peer_.FailNext("CreateRoot", 1, kClassNotRegistered);
    try {
        KeltoSdkRootObject::Create(queue_.dispatcher());
        FAIL();
    } catch (const SdkError& error) {
        EXPECT_EQ(error.code(), kClassNotRegistered);
    }
    EXPECT_TRUE(KeltoSdkRootObject::Create(queue_.dispatcher()));

    // A port nobody listens on.
    const test::ReservedPort closed;
    SdkSettings settings;
    settings.connect_to = {"127.0.0.1:8006:127.0.0.1:" + std::to_string(closed.port())};
    SetSdkSettings(settings);
    try {
        KeltoSdkRootObject::Create(queue_.dispatcher());
        FAIL();
    } catch (const SdkError& error) {
        EXPECT_EQ(error.code(), kServerUnavailable);
    }
}

TEST_F(KeltoSdkTest, ServerThatDiesMidCallFailsThatCallAndEveryLaterOne) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkGroupObject group = root.GetGroupObject();
    peer_.DropOnNext("SendMessage");
    try {
        root.SendMessage(u"a", u"", u"b", u"t", u"c");
        FAIL();
    } catch (const SdkError& error) {
        EXPECT_EQ(error.code(), kServerUnavailable);
    }
    EXPECT_THROW(root.GetVersion(), SdkError);
    EXPECT_THROW(group.GetName(1), SdkError);
    // Objects made again reach the server again.
    root = KeltoSdkRootObject::Create(queue_.dispatcher());
    EXPECT_NO_THROW(root.GetVersion());

    peer_.DropConnections();
    try {
        root.GetVersion();
        FAIL();
    } catch (const SdkError& error) {
        EXPECT_EQ(error.code(), kServerUnavailable);
    }
}

TEST_F(KeltoSdkTest, UnansweredCallEndsWithTheTimeOut) {
    SdkSettings settings;
    settings.connect_to = {peer_.ConnectTo()};
    settings.call_timeout = 300ms;
    SetSdkSettings(settings);
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    peer_.HoldNext("GetVersion");
    try {
        root.GetVersion();
        FAIL();
    } catch (const SdkError& error) {
        EXPECT_EQ(error.code(), kCallTimedOut);
    }
    // The connection still serves the next call.
    EXPECT_NO_THROW(root.GetVersion());
}

// A dispatcher that runs each task at once, on the reader thread, whose event
// task drops the last handle: the connection ends after the task, not under
// it, and is freed.
TEST(KeltoConnection, AnInlineTaskThatDropsTheLastHandleEndsTheConnectionAfterIt) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::mutex mutex;
    std::shared_ptr<detail::Connection> connection;
    std::atomic<int> tasks{0};
    Dispatcher run_inline = [&](Task task) {
        task();
        std::shared_ptr<detail::Connection> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last.swap(connection);
        }
        last.reset();
        ++tasks;
    };
    std::weak_ptr<detail::Connection> observed;
    {
        auto adopted = detail::Connection::Adopt(ends[0], run_inline, 5s);
        observed = adopted;
        std::lock_guard<std::mutex> lock(mutex);
        connection = std::move(adopted);
    }
    // An event from source 1 (dispid 2) carrying data object 9.
    const std::string frame("\x00\x00\x00\x0a\x12\x08\x08\x01\x10\x02\x20\x09\x28\x01", 14);
    ASSERT_EQ(::send(ends[1], frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    // The release of object 9, then the close.
    char buffer[256];
    while (::recv(ends[1], buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(ends[1]);
    EXPECT_EQ(tasks.load(), 1);
    EXPECT_TRUE(observed.expired());
}

// A sink run inline on the reader thread that drops the owner's last handle,
// while an event or the loss report is dispatched: the connection ends on the
// reader thread, and never frees the dispatcher while it still runs.
TEST(KeltoConnection, AnInlineSinkThatDropsTheLastHandleNeverFreesTheRunningDispatcher) {
    struct Case {
        const char* name;
        bool sends_event;  // before the server's close
        std::int32_t dispid;
    };
    const std::vector<Case> cases = {
        {"event", true, 3},
        {"loss", false, kApplicationStopDispid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        keltofuzz::ConnectionEnd end;
        struct Owner : EventSink {
            void Invoke(const SdkEvent& event) override {
                dispids.push_back(event.dispid);
                std::shared_ptr<detail::Connection> last;
                std::lock_guard<std::mutex> lock(mutex);
                last.swap(connection);
            }
            std::mutex mutex;
            std::shared_ptr<detail::Connection> connection;
            std::shared_future<void> ended;
            std::vector<std::int32_t> dispids;  // reader thread until the end
            std::atomic<int> running{0};  // dispatcher calls under way
            std::atomic<int> freed_while_running{0};
        } owner;
        owner.ended = end.ended;
        Dispatcher run_inline = [&owner, token = std::move(end.token)](Task task) {
            // Read before the task, which may free this closure.
            Owner* const watching = &owner;
            const std::shared_future<void> ended = watching->ended;
            ++watching->running;
            task();
            if (ended.wait_for(0s) == std::future_status::ready) {
                ++watching->freed_while_running;
            }
            --watching->running;
        };
        {
            auto adopted = detail::Connection::Adopt(ends[0], std::move(run_inline), 5s);
            adopted->AddSink(1, &owner);
            std::lock_guard<std::mutex> lock(owner.mutex);
            owner.connection = std::move(adopted);
        }
        if (c.sends_event) {
            wire::ServerFrame frame;
            frame.mutable_event()->set_source_id(1);
            frame.mutable_event()->set_dispid(c.dispid);
            ASSERT_TRUE(WriteFrame(ends[1], frame));
        }
        ::shutdown(ends[1], SHUT_WR);
        ASSERT_EQ(end.ended.wait_for(kWait), std::future_status::ready);
        ::close(ends[1]);
        // A dispatcher freed under its call is still running here.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (owner.running.load() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(owner.running.load(), 0);
        EXPECT_EQ(owner.freed_while_running.load(), 0);
        EXPECT_EQ(owner.dispids, std::vector<std::int32_t>{c.dispid});
    }
}

// A server that sends what is not a frame of ours: a length over the bound
// (dropped before anything is allocated), a body that is not a message, an
// answer to a call nobody made, a header cut short. The client drops the
// connection and the call fails; nothing hangs.
TEST_F(KeltoSdkTest, BadFramesFromTheServerAreProtocolErrors) {
    const std::vector<std::string> replies = {
        std::string("\x7f\xff\xff\xff", 4),
        std::string("\x01\x00\x00\x01", 4),  // 16 MiB + 1
        std::string("\x00\x00\x00\x03\xff\xff\xff", 7),
        std::string("\x00\x00\x00\x04\x0a\x02\x08\x63", 8),  // answer to call 99
        std::string("\x00\x00", 2),
    };
    for (const std::string& reply : replies) {
        const LoopbackListener loopback = ListenOnLoopback();
        const int listener = loopback.fd;
        std::thread server([listener, reply] {
            const int client = ::accept(listener, nullptr, nullptr);
            char request[256];
            ::recv(client, request, sizeof(request), 0);
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            while (::recv(client, request, sizeof(request), 0) > 0) {
            }
            ::close(client);
        });
        SetSdkSettings(loopback.Settings());
        try {
            KeltoSdkRootObject::Create(queue_.dispatcher());
            ADD_FAILURE() << reply.size();
        } catch (const SdkError& error) {
            EXPECT_EQ(error.code(), kServerUnavailable) << reply.size();
        }
        server.join();
        ::close(listener);
    }
}

// A server that answers the root and then stops reading: a large call fails
// within the call time-out instead of blocking in its send.
TEST_F(KeltoSdkTest, ServerThatStopsReadingFailsTheSendWithinTheTimeOut) {
    const LoopbackListener loopback = ListenOnLoopback();
    const int listener = loopback.fd;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread server([&] {
        const int client = ::accept(listener, nullptr, nullptr);
        char request[256];
        ::recv(client, request, sizeof(request), 0);
        // The answer to call 1: a root object with id 1.
        const std::string answer("\x00\x00\x00\x06\x0a\x04\x08\x01\x28\x01", 10);
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::unique_lock<std::mutex> lock(mutex);
        done_changed.wait(lock, [&] { return done; });
        ::close(client);
    });
    SdkSettings settings = loopback.Settings();
    // Long enough for the root's answer on a loaded machine; a failure here
    // must still reach the join below.
    settings.call_timeout = 3s;
    SetSdkSettings(settings);
    KeltoSdkRootObject root;
    EXPECT_NO_THROW(root = KeltoSdkRootObject::Create(queue_.dispatcher()));
    try {
        root.SendMessage(u"a", u"", u"b", std::u16string(6u * 1024u * 1024u, u'x'), u"c");
        ADD_FAILURE();
    } catch (const SdkError& error) {
        EXPECT_TRUE(error.code() == kServerUnavailable || error.code() == kCallTimedOut)
            << std::hex << error.code();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    done_changed.notify_all();
    server.join();
    ::close(listener);
}

// The system refuses a new connection its reader thread: no root object, as
// when there is no server (kServerUnavailable, which its callers retry as a
// failed connect), with the thread and why; the socket it had connected is
// closed, so the server sees the connection end and nothing is left open.
TEST_F(KeltoSdkTest, AConnectionRefusedItsReaderThreadFailsAsNoServerAndClosesItsSocket) {
    if (!test::ThreadShortageTestable()) {
        GTEST_SKIP() << test::kThreadShortageUntestable;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A server of the test's own: the peer would need a thread for the
    // connection.
    const LoopbackListener loopback = ListenOnLoopback();
    const int listener = loopback.fd;
    SetSdkSettings(loopback.Settings());
    EXPECT_EXIT(
        {
            const int descriptors = test::ReadProcessUsage().descriptors;
            test::RefuseEveryNewThread();
            try {
                KeltoSdkRootObject::Create(queue_.dispatcher());
                std::_Exit(10);
            } catch (const SdkThreadRefused& refused) {
                std::fprintf(stderr, "%x %s, %s: %s\n", static_cast<std::uint32_t>(refused.code()),
                             refused.thread().c_str(), refused.reason().c_str(), refused.what());
            }
            const int server = ::accept(listener, nullptr, nullptr);
            char byte = 0;
            if (server < 0 || ::recv(server, &byte, 1, 0) != 0) {
                std::_Exit(11);
            }
            ::close(server);
            if (test::ReadProcessUsage().descriptors != descriptors) {
                std::_Exit(12);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "800706ba KeltoSdkReader, Resource temporarily unavailable: the system refused "
        "KeltoSdkReader a resource: Resource temporarily unavailable\n");
    ::close(listener);
}

// The peer drops a client that sends what is not a frame, and goes on serving.
TEST_F(KeltoSdkTest, PeerDropsAClientThatSendsGarbage) {
    for (const std::string& garbage : {std::string("\x7f\xff\xff\xff", 4),
                                      std::string("\x00\x00\x00\x02\xff\xff", 6)}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(peer_.port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the peer closes the connection";
        ::close(fd);
    }
    EXPECT_NO_THROW(KeltoSdkRootObject::Create(queue_.dispatcher()).GetVersion());
}

// The ways a KELTO server goes that the client must see by itself, without a
// call of its own: the reader reports each as the application stopping to
// every sink still connected, once, and every call then fails at once.
TEST_F(KeltoSdkTest, LostConnectionReachesEverySinkAsAnApplicationStopAndCallsFailAtOnce) {
    struct Case {
        const char* name;
        std::function<void(peer::KeltoPeer&)> lose;
        bool refuses_connects;
    };
    const std::vector<Case> cases = {
        {"closed", [](peer::KeltoPeer& p) { p.DropConnections(); }, false},
        {"reset", [](peer::KeltoPeer& p) { p.ResetConnections(); }, false},
        {"server gone", [](peer::KeltoPeer& p) { p.GoDown(); }, true},
        {"server gone, reset", [](peer::KeltoPeer& p) { p.GoDown(true); }, true},
    };
    // Long enough that a call left to its time-out would stand out.
    SdkSettings settings;
    settings.connect_to = {peer_.ConnectTo()};
    settings.call_timeout = 60s;
    SetSdkSettings(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
        KeltoSdkApiObject api = StartApi(root);
        KeltoSdkStateObject state = root.GetStateObject();
        RecordingSink api_sink;
        RecordingSink state_sink;
        RecordingSink gone_sink;
        api.Advise(&api_sink);
        state.Advise(&state_sink);
        const std::uint32_t gone = state.Advise(&gone_sink);
        state.Unadvise(gone);

        c.lose(peer_);
        ASSERT_TRUE(queue_.WaitForTasks(1)) << "noticed without a call";
        EXPECT_EQ(queue_.RunAll(), 1u);
        for (const RecordingSink* sink : {&api_sink, &state_sink}) {
            ASSERT_EQ(sink->events.size(), 1u);
            EXPECT_EQ(sink->events[0].dispid, kApplicationStopDispid);
            EXPECT_EQ(sink->events[0].code, kConnectionLostStopCode);
        }
        EXPECT_TRUE(gone_sink.events.empty());

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CodeOf([&] { root.GetVersion(); }), kServerUnavailable);
        EXPECT_EQ(CodeOf([&] { root.SendMessage(u"a", u"", u"b", u"t", u"c"); }),
                  kServerUnavailable);
        EXPECT_EQ(CodeOf([&] { KeltoSdkRootObject::Create(queue_.dispatcher()); }),
                  c.refuses_connects ? kServerUnavailable : kSOk);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not after the time-out";
        // Failed calls report nothing more.
        EXPECT_EQ(queue_.RunAll(), 0u);

        peer_.ComeBack();
        EXPECT_NO_THROW(KeltoSdkRootObject::Create(queue_.dispatcher()).GetVersion());
    }
}

// A server that is down keeps its port: otherwise another socket of the
// machine (an outgoing connection, another test's peer) could take it, be
// reached by this peer's clients, and leave the peer unable to come back.
TEST_F(KeltoSdkTest, AServerThatIsDownKeepsItsPortFromEveryOtherSocket) {
    const auto try_port = [&](bool connect) { return test::TryLoopbackPort(peer_.port(), connect); };
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        peer_.GoDown(reset);
        EXPECT_FALSE(peer_.listening());
        EXPECT_EQ(try_port(false), EADDRINUSE);
        EXPECT_EQ(try_port(true), ECONNREFUSED);
        EXPECT_EQ(CodeOf([&] { KeltoSdkRootObject::Create(queue_.dispatcher()); }), kServerUnavailable);
        peer_.ComeBack();
        EXPECT_TRUE(peer_.listening());
        EXPECT_NO_THROW(KeltoSdkRootObject::Create(queue_.dispatcher()).GetVersion());
    }
}

// Objects the owner lets go end their connection without a stop event: nobody
// is told of an end they made themselves.
TEST_F(KeltoSdkTest, ConnectionClosedByItsOwnerReportsNoStop) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    RecordingSink sink;
    api.Advise(&sink);
    ASSERT_TRUE(peer_.WaitForApplications(1, kWait));
    api.Reset();
    // The last handle joins the reader: what it would post is posted by now.
    root.Reset();
    EXPECT_EQ(queue_.RunAll(), 0u);
    EXPECT_TRUE(sink.events.empty());
}

// Takes the number of each burst message it gets, from the event's own data.
struct BurstSink : EventSink {
    explicit BurstSink(KeltoSdkRootObject root) : root(std::move(root)) {}
    void Invoke(const SdkEvent& event) override {
        KeltoSdkDataObject data;
        if (event.dispid != kDataEventDispid || event.argument.QueryDataObject(data) != kSOk) {
            ++others;
            return;
        }
        KeltoSdkContentDataObject content = root.CreateContentDataObject();
        content.Load(data.GetContentData());
        const auto number =
            peer::BurstWriter::Number(base::WideToUtf8(content.GetTextProperty(u"im_message_id")));
        number ? numbers.push_back(*number) : void(++others);
        taken.store(numbers.size());
    }
    KeltoSdkRootObject root;
    std::vector<std::uint64_t> numbers;
    // How many it took, for a writer on another thread.
    std::atomic<std::size_t> taken{0};
    int others = 0;
};

// KELTO users write without pause while the application is ended: every
// message the peer wrote to it before the stop has been handed to the
// dispatcher when Stop returns (none lost, doubled or out of order, none
// arriving later), and no write after it reaches the application.
TEST_F(KeltoSdkTest, StopHandsOnEveryEventWrittenBeforeItAndNoneIsWrittenAfter) {
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    BurstSink sink(root);
    api.Advise(&sink);
    ASSERT_EQ(peer_.Applications().size(), 1u);
    const std::uint64_t application = peer_.Applications()[0].object_id;

    // The stream runs through the connection when the end comes: the writer
    // goes in rounds of what the sink has taken, so it cannot make all its
    // writes first however the CPU is shared.
    peer::BurstWriter writer(peer_, 200000, {[&sink] { return sink.taken.load(); }});
    ASSERT_TRUE(queue_.RunUntil([&] { return sink.numbers.size() >= 2000; }));
    api.Stop();
    // What the dispatcher holds when Stop returns.
    queue_.RunAll();
    const std::vector<std::uint64_t> taken = sink.numbers;
    // The end is over (KELTO let the application go before it answered): the
    // writer's later writes reach nothing, however many it made by now.
    writer.Finish();
    EXPECT_EQ(peer_.Write(peer::InstantMessage("alice", "bob", "{burst}", peer::TextContent("late"))),
              0)
        << "a write after the end reached the application";

    const std::vector<std::uint64_t> written = writer.Reached();
    EXPECT_EQ(peer::CompareBurst(taken, written), "");
    EXPECT_EQ(peer_.EventsWritten(application), written.size());
    EXPECT_EQ(writer.ReachedAfterUnreached(), 0u);
    EXPECT_EQ(sink.others, 0);
    EXPECT_TRUE(peer_.Applications().empty());
    // An answer is read behind everything the peer wrote before it: nothing
    // more was on its way.
    EXPECT_NO_THROW(root.GetVersion());
    EXPECT_EQ(queue_.RunAll(), 0u);
    EXPECT_EQ(sink.numbers.size(), taken.size());
}

// An ended application, of either kind, is no longer registered and gets no
// later event, while the other stays; its objects still serve, its sink can
// still be disconnected, and a second Stop is no error.
TEST_F(KeltoSdkTest, AnEndedApplicationGetsNoLaterEventAndItsObjectsStillServe) {
    peer_.AddAccount("alice", "Offline");
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkApiObject api = StartApi(root);
    KeltoSdkStateObject state = StartState(root);
    RecordingSink api_sink;
    RecordingSink state_sink;
    const std::uint32_t api_cookie = api.Advise(&api_sink);
    const std::uint32_t state_cookie = state.Advise(&state_sink);
    ASSERT_EQ(peer_.Applications().size(), 2u);

    struct Case {
        const char* kind;
        std::function<void()> stop;
        std::function<void()> write;
        RecordingSink* sink;
    };
    int presence = 0;
    const std::vector<Case> cases = {
        {"api", [&] { api.Stop(); },
         [&] { peer_.Write(peer::InstantMessage("alice", "bob", "{c}", "x")); }, &api_sink},
        {"state", [&] { state.Stop(); },
         [&] { peer_.SetPresence("alice", ++presence % 2 ? "Online" : "Offline"); }, &state_sink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::uint64_t id = 0;
        for (const auto& application : peer_.Applications()) {
            if (application.kind == c.kind) {
                id = application.object_id;
            }
        }
        ASSERT_NE(id, 0u);
        // Before the end, the same write reaches the sink.
        c.write();
        ASSERT_TRUE(queue_.WaitForTasks(1));
        queue_.RunAll();
        ASSERT_EQ(c.sink->events.size(), 1u);
        EXPECT_EQ(peer_.EventsWritten(id), 1u);

        c.stop();
        EXPECT_NO_THROW(c.stop());
        c.write();
        EXPECT_NO_THROW(root.GetVersion());
        EXPECT_EQ(queue_.RunAll(), 0u);
        EXPECT_EQ(c.sink->events.size(), 1u);
        EXPECT_EQ(peer_.EventsWritten(id), 1u);
        for (const auto& application : peer_.Applications()) {
            EXPECT_NE(application.kind, c.kind);
        }
    }
    EXPECT_TRUE(peer_.Applications().empty());
    EXPECT_EQ(peer_.CallsOf("Stop").size(), 4u);
    EXPECT_NO_THROW(api.Unadvise(api_cookie));
    EXPECT_NO_THROW(state.Unadvise(state_cookie));
    EXPECT_NO_THROW(root.SendMessage(u"alice", u"", u"bob", u"after the end", u"{c}"));
}

TEST_F(KeltoSdkTest, PresenceChangeReachesAnAdvisedStateObject) {
    peer_.AddAccount("alice", "Offline");
    KeltoSdkRootObject root = KeltoSdkRootObject::Create(queue_.dispatcher());
    KeltoSdkStateObject state = StartState(root);
    RecordingSink sink;
    state.Advise(&sink);
    EXPECT_EQ(peer_.SetupChecks(), std::vector<std::string>{"ok"});

    peer_.SetPresence("alice", "Online");
    ASSERT_TRUE(queue_.WaitForTasks(1));
    queue_.RunAll();
    ASSERT_EQ(sink.events.size(), 1u);
    KeltoSdkDataObject data;
    ASSERT_EQ(sink.events[0].argument.QueryDataObject(data), kSOk);
    KeltoSdkContentDataObject content = root.CreateContentDataObject();
    content.Load(data.GetContentData());
    EXPECT_EQ(content.GetTextProperty(u"UserName"), u"alice");
    EXPECT_EQ(content.GetTextProperty(u"NewState"), u"Online");
}

}  // namespace
}  // namespace taliq::platform::kelto
