#include "service/message/session/kelto_message_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "common/base/system/text.h"
#include "common/base/thread/asio_thread.h"
#include "platform/message_loop/message_loop.h"
#include "platform/system_info/system_info.h"
#include "peers/kelto/kelto_burst.h"
#include "peers/kelto/kelto_echo.h"
#include "service/message/sdk/sdk_fixture.h"
#include "support/temp_dir.h"
#include "support/thread_shortage.h"

namespace taliq::logic {
namespace {

namespace kp = peer::kelto;
using model::KeltoMessage;

constexpr HResult kStartFailure = static_cast<HResult>(0xFFFFBACE);
constexpr HResult kCallCode = static_cast<HResult>(0xFFFFBAA0);
constexpr std::int32_t kDay = 86400000;
// A KELTO conversation id as KELTO makes them (38 characters).
const std::u16string kConversation = u"{0b7f3e2a-1c4d-4e5f-8a9b-0c1d2e3f4a5b}";

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

// A text for KELTO as the message receiver hands it over.
std::shared_ptr<KeltoMessage> Text(const std::u16string& conversation, const std::u16string& sender,
                                   const std::u16string& receivers, const std::u16string& text,
                                   std::int32_t group_id = 0) {
    auto message = std::make_shared<KeltoMessage>();
    message->conversationId = conversation;
    message->sender = sender;
    message->receivers = receivers;
    message->text = text;
    message->groupId = group_id;
    return message;
}

std::string Join(const std::vector<kp::CallArgument>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        text += (text.empty() ? "" : "|") + argument.ToString();
    }
    return text;
}

// A session on the KELTO test peer: the UIThread is the test's own thread
// (events run while the test pumps), the LogicThread a real one.
class KeltoMessageSessionTest : public ::testing::Test, public test::KeltoSdkFixture {
protected:
    KeltoMessageSessionTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    void SetUp() override {
        logic_thread_ = std::make_shared<base::AsioThread>("LogicThread");
        logic_thread_->Start();
    }
    void TearDown() override {
        session_.reset();
        logic_thread_->Stop();
        logic_thread_->Join();
        logic_thread_->Release();
    }

    // Short periods unless a test says otherwise; the process is never ended
    // outside a child: an end is recorded instead.
    KeltoMessageSessionOptions Options() {
        KeltoMessageSessionOptions options;
        options.restart_delay = std::chrono::milliseconds(20);
        options.logic_thread = logic_thread_;
        options.ui_thread = base::ThreadManager::Instance()->ui_thread;
        options.terminate = [this](int code) {
            std::lock_guard lock(ends_mutex_);
            ends_.push_back(code);
        };
        return options;
    }
    // For a child process: an end is a real `_exit`.
    KeltoMessageSessionOptions ExitingOptions() {
        auto options = Options();
        options.terminate = {};
        return options;
    }
    KeltoMessageSession& Make(KeltoMessageSessionOptions options) {
        session_ = std::make_shared<KeltoMessageSession>(std::move(options));
        EXPECT_TRUE(session_->Initialize());
        session_->AddListener([this](const std::shared_ptr<KeltoMessage>& message) {
            received_.push_back(message);
            threads_.push_back(std::this_thread::get_id());
            ++taken_;
        });
        return *session_;
    }
    KeltoMessageSession& Started(KeltoMessageSessionOptions options) {
        auto& session = Make(std::move(options));
        session.Start();
        EXPECT_TRUE(session.ready());
        return session;
    }
    // Writes a last message and pumps until it arrived: every event written
    // before it has been handled (events come in order on the connection).
    void WriteMarkerAndPump() {
        ASSERT_EQ(peer.Write(kp::InstantMessage("marker", "bob", "{m}", kp::TextContent("end"))), 1);
        // Earlier events may still be on their way: wait for the marker itself.
        ASSERT_TRUE(PumpUntil([&] { return !received_.empty() && received_.back()->sender == u"marker"; }));
        received_.pop_back();
        threads_.pop_back();
    }
    // Lines the log thread has still to write when the next line is posted:
    // a line that is not waited for is lost behind them at an `_exit`.
    static void FillTheLogQueue() {
        for (int i = 0; i < 20000; ++i) {
            base::LogRecord() << "filler " << i;
        }
    }
    std::size_t Registrations() {
        const auto checks = peer.SetupChecks();
        return static_cast<std::size_t>(std::count(checks.begin(), checks.end(), "ok"));
    }

    std::shared_ptr<base::AsioThread> logic_thread_;
    std::shared_ptr<KeltoMessageSession> session_;
    std::vector<std::shared_ptr<KeltoMessage>> received_;
    std::vector<std::thread::id> threads_;
    // How many the listener took, for a writer on another thread.
    std::atomic<std::size_t> taken_{0};
    // The ends recorded so far; the watchdog records them on its own thread.
    std::vector<int> Ends() {
        std::lock_guard lock(ends_mutex_);
        return ends_;
    }
    std::mutex ends_mutex_;
    std::vector<int> ends_;
};

TEST_F(KeltoMessageSessionTest, EveryMessageKindReachesTheListenerOnceOnTheUiThread) {
    auto& session = Started(Options());
    EXPECT_EQ(peer.Applications().at(0).name, "TaliqPlugin");
    peer.AddGroup(7, "Team", {"a", "b"});
    // A listener that adds a listener: the new one sees only later messages.
    int added_calls = 0;
    bool added = false;
    session.AddListener([&](const std::shared_ptr<KeltoMessage>&) {
        if (!added) {
            added = true;
            session.AddListener([&](const std::shared_ptr<KeltoMessage>&) { ++added_calls; });
        }
    });

    const auto im = kp::InstantMessage("alice", "bob", "{c1}", kp::TextContent("hello"), "kelto-id-1");
    ASSERT_EQ(peer.Write(im), 1);
    ASSERT_EQ(peer.Write(kp::InstantMessage("alice", "x", "{c2}", kp::TextContent("to the group"),
                                            "", 7)),
              1);
    ASSERT_EQ(peer.Write(kp::Broadcast("admin", "bob;carol", "News", "Body", "All staff")), 1);
    ASSERT_EQ(peer.Write(kp::Alert("monitor", "bob", "Disk", "Full")), 1);
    ASSERT_EQ(peer.Write(kp::SystemMessage("system", "bob", "{s1}", "Notice", "Maintenance")), 1);
    ASSERT_EQ(peer.Write(im), 1) << "the same event twice";
    // A group KELTO cannot read: the receivers of the event stay.
    ASSERT_EQ(peer.Write(kp::InstantMessage("alice", "x;y", "{c3}", kp::TextContent("lost group"),
                                            "", 99)),
              1);
    WriteMarkerAndPump();

    ASSERT_EQ(received_.size(), 6u);
    std::vector<std::int32_t> types;
    for (const auto& message : received_) {
        types.push_back(message->type);
    }
    EXPECT_EQ(types, (std::vector<std::int32_t>{1, 1, 2, 3, 4, 1}));
    for (const auto& thread : threads_) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(received_[0]->messageId, u"kelto-id-1");
    EXPECT_EQ(received_[0]->text, u"hello");
    const auto& group = *received_[1];
    EXPECT_EQ(group.receivers, u"b;a");
    EXPECT_EQ(group.conversationName, u"Team");
    // A message without an id of its own gets a random (version 4) UUID.
    EXPECT_TRUE(std::regex_match(base::WideToUtf8(group.messageId),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << base::WideToUtf8(group.messageId);
    EXPECT_EQ(received_[2]->receiversText, u"All staff");
    EXPECT_EQ(received_[3]->title, u"Disk");
    EXPECT_EQ(received_[4]->text, u"Maintenance");
    EXPECT_EQ(received_[5]->receivers, u"x;y");
    EXPECT_EQ(received_[5]->conversationName, u"");
    EXPECT_EQ(added_calls, 6) << "every message after the first, and the marker";

    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoListener] Ignore duplicated message."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoListener] Generate message id: " +
                                    base::WideToUtf8(group.messageId) + "."),
              1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Sdk objects started. Version: "
                                "KELTO Server 8.0.0 (test peer)."),
              1u);
}

TEST_F(KeltoMessageSessionTest, EchoesOfDeliveriesAreDroppedAndAnEchoWithAnIdIsPassedOn) {
    auto& session = Started(Options());
    peer.AddGroup(7, "Team", {"a", "b"});
    test::TempDir files("ktq-ksess");
    const auto image = files.path() / "photo.png";
    const auto report = files.path() / "report.pdf";
    std::ofstream(image) << "png";
    std::ofstream(report) << "pdf";

    auto text = Text(kConversation, u"Alice", u"bob", u"line one\nline two");
    auto group_text = std::make_shared<KeltoMessage>(*text);
    group_text->groupId = 7;
    ASSERT_TRUE(session.SendMessage(text));
    ASSERT_TRUE(session.SendMessage(group_text));
    ASSERT_TRUE(session.SendFile(0, kConversation, u"alice", u"bob", image, true));
    ASSERT_TRUE(session.SendFile(7, kConversation, u"alice", u"", report, false));
    ASSERT_TRUE(session.SendNotification(u"bob", u"Title", u"Body", kDay));
    const auto deliveries = peer.Deliveries();
    ASSERT_EQ(deliveries.size(), 5u);

    // KELTO reports each back with other line ends and blanks around the text.
    kp::EchoStyle changed;
    changed.text = [](const std::string& value) {
        std::string out = "  ";
        for (char c : value) {
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return out + " \t";
    };
    for (const auto& delivery : deliveries) {
        ASSERT_EQ(peer.Write(kp::EchoOf(delivery, changed)), 1) << delivery.operation;
    }
    kp::EchoStyle with_id;
    with_id.message_id = "echo-1";
    ASSERT_EQ(peer.Write(kp::EchoOf(deliveries[0], with_id)), 1);
    WriteMarkerAndPump();

    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0]->messageId, u"echo-1");
    EXPECT_EQ(CountLines(log.Texts(), "[KeltoListener] Ignore self sent message."), 5u);
}

TEST_F(KeltoMessageSessionTest, DeliveriesReachThePeerWithTheirArguments) {
    auto& session = Started(Options());
    peer.AddGroup(7, "Team", {"a", "b"});
    test::TempDir files("ktq-ksess");
    const auto image = files.path() / "photo.png";
    std::ofstream(image) << "png";
    const std::string path = image.string();
    const std::string conversation = base::WideToUtf8(kConversation);

    auto message = Text(kConversation, u"alice", u"bob;carol", u"hi");
    auto group_message = std::make_shared<KeltoMessage>(*message);
    group_message->groupId = 7;

    struct Case {
        const char* name;
        std::function<bool()> deliver;
        std::string operation;
        std::string arguments;
    };
    const std::vector<Case> cases = {
        {"text", [&] { return session.SendMessage(message); }, "SendMessage",
         "alice||bob;carol|hi|" + conversation},
        {"group text twice", [&] { return session.SendMessage(group_message); },
         "SendGroupMessage", "alice||7|hi|hi|" + conversation},
        {"image", [&] { return session.SendFile(0, kConversation, u"alice", u"bob", image, true); },
         "SendFile", "alice||bob|" + path + "|0|" + conversation},
        {"group file",
         [&] { return session.SendFile(7, kConversation, u"alice", u"", image, false); },
         "SendGroupFile", "alice|include_sender|7|photo.png|" + path + "|1|" + conversation},
        {"notification", [&] { return session.SendNotification(u"bob", u"T", u"Body", kDay); },
         "SendNotification", "bob|T|86400000|Body"},
        {"add member", [&] { return session.AddGroupMember(7, u"carol"); }, "AddMember",
         "7|carol"},
        {"remove member", [&] { return session.RemoveGroupMember(7, u"a"); }, "RemoveMember",
         "7|a"},
    };
    for (const auto& c : cases) {
        const std::size_t before = peer.Deliveries().size();
        EXPECT_TRUE(c.deliver()) << c.name;
        const auto deliveries = peer.Deliveries();
        ASSERT_EQ(deliveries.size(), before + 1) << c.name;
        EXPECT_EQ(deliveries.back().operation, c.operation) << c.name;
        EXPECT_EQ(Join(deliveries.back().arguments), c.arguments) << c.name;
    }
    EXPECT_EQ(peer.GroupMembers(7), (std::vector<std::string>{"b", "carol"}));
}

TEST_F(KeltoMessageSessionTest, NotReadyDeliveriesLogTheirSentenceSendNothingAndCountNothing) {
    auto& session = Started(Options());
    session.Stop();
    EXPECT_FALSE(session.ready());
    peer.AddGroup(7, "Team", {"a"});
    peer.FailNext("SendMessage", 4, kCallCode);
    auto message = Text(kConversation, u"alice", u"bob", u"hi");
    const std::vector<std::pair<std::function<bool()>, std::string>> cases = {
        {[&] { return session.SendMessage(message); }, "ignore the messsage."},
        {[&] { return session.SendFile(0, kConversation, u"a", u"b", "/etc/hostname", false); },
         "ignore the file."},
        {[&] { return session.SendNotification(u"b", u"T", u"t", kDay); },
         "ignore the notificaiton."},
        {[&] { return session.AddGroupMember(7, u"b"); }, "ignore the add group member operation."},
        {[&] { return session.RemoveGroupMember(7, u"a"); },
         "ignore the remove group member operation."},
    };
    for (const auto& [deliver, sentence] : cases) {
        EXPECT_FALSE(deliver()) << sentence;
    }
    EXPECT_TRUE(peer.Deliveries().empty());
    EXPECT_TRUE(peer.CallsOf("SendMessage").empty());
    EXPECT_EQ(session.counters().call_failures(), 0u);
    const auto lines = log.Texts();
    for (const auto& [deliver, sentence] : cases) {
        EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Not ready, " + sentence), 1u) << sentence;
    }
}

TEST(KeltoConversationIdTest, IdsShorterThanABracedGuidBecomeOneNameBasedUuid) {
    const std::u16string short37(37, u'x');
    const std::u16string guid38(38, u'y');
    EXPECT_EQ(KeltoConversationId(guid38), guid38);
    EXPECT_EQ(KeltoConversationId(kConversation + u"-more"), kConversation + u"-more");
    for (const std::u16string& id : {short37, std::u16string(u"chat-1"), std::u16string()}) {
        const std::u16string made = KeltoConversationId(id);
        ASSERT_EQ(made.size(), 38u);
        EXPECT_EQ(made.front(), u'{');
        EXPECT_EQ(made.back(), u'}');
        EXPECT_EQ(made[15], u'5') << "version 5";
        EXPECT_EQ(KeltoConversationId(id), made) << "the same id, the same conversation";
    }
    EXPECT_NE(KeltoConversationId(u"chat-1"), KeltoConversationId(u"chat-2"));
}

TEST_F(KeltoMessageSessionTest, MessagesOfOneShortConversationIdLandInOneKeltoConversation) {
    auto& session = Started(Options());
    auto first = Text(u"chat-1", u"alice", u"bob", u"one");
    auto second = std::make_shared<KeltoMessage>(*first);
    second->text = u"two";
    ASSERT_TRUE(session.SendMessage(first));
    ASSERT_TRUE(session.SendMessage(second));
    const auto deliveries = peer.Deliveries();
    ASSERT_EQ(deliveries.size(), 2u);
    const std::string made = deliveries[0].arguments.at(4).text;
    EXPECT_EQ(made, base::WideToUtf8(KeltoConversationId(u"chat-1")));
    EXPECT_EQ(deliveries[1].arguments.at(4).text, made);
    EXPECT_EQ(first->conversationId, u"chat-1") << "the message itself is not changed";

    // The echo comes back under the conversation the text was sent under.
    ASSERT_EQ(peer.Write(kp::EchoOf(deliveries[0])), 1);
    WriteMarkerAndPump();
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(CountLines(log.Texts(),
                         "[KeltoMessageSession] Replace conversation id chat-1 to " + made + "."),
              2u);
}

TEST_F(KeltoMessageSessionTest, ApplicationStopRestartsOnceAndAnEventCancelsTheWatchdog) {
    // The watchdog keeps its real period: the test shows its cancellation by
    // the timer's own completion, never by outwaiting it.
    auto& session = Started(Options());
    ASSERT_EQ(Registrations(), 1u);
    ASSERT_EQ(peer.StopApplication("TaliqPlugin", 5), 1);
    ASSERT_EQ(peer.StopApplication("TaliqPlugin", 6), 1);
    // A call on the same connection returns after both events were queued to
    // this thread: the second is handled before any restart can run.
    ASSERT_TRUE(session.SendNotification(u"bob", u"T", u"t", kDay));
    ASSERT_TRUE(PumpUntil([&] { return session.ready() && session.restart_triggers() == 1; }));
    EXPECT_EQ(Registrations(), 2u);
    EXPECT_TRUE(session.watchdog_armed()) << "a successful restart alone does not cancel it";

    // Even an event that cannot be parsed cancels it.
    kp::WrittenMessage broken = kp::InstantMessage("alice", "bob", "{c}", "");
    broken.raw_content_data = "<Message><Key>";
    ASSERT_EQ(peer.Write(broken), 1);
    ASSERT_TRUE(PumpUntil([&] { return session.watchdog_cancels() == 1; }));
    EXPECT_FALSE(session.watchdog_armed());
    EXPECT_TRUE(Ends().empty());

    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Receive OnApplicationStop with code: 5, "
                                "restart after a while."),
              1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Restarting, don't restart again."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Restart timer trigger."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Start."), 2u);
    EXPECT_EQ(CountLines(lines, "[KeltoListener] Parse kelto message failed."), 1u);
}

TEST_F(KeltoMessageSessionTest, NoEventForTheWatchdogPeriodAfterAStopEndsTheProcessWithCode3) {
    EXPECT_EXIT(
        {
            auto options = ExitingOptions();
            options.watchdog_period = std::chrono::milliseconds(200);
            auto& session = Started(options);
            if (peer.StopApplication("TaliqPlugin", 1) != 1) {
                std::_Exit(10);
            }
            PumpUntil([&] { return session.ready() && session.restart_triggers() == 1; });
            PumpUntil([] { return false; });
            std::_Exit(11);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(KeltoMessageSessionTest, StopCancelsAPendingRestartWhoseTimerStillLogs) {
    auto options = Options();
    options.restart_delay = std::chrono::seconds(10);
    auto& session = Make(options);
    peer.FailNext("CreateRoot", 1, sdk::kClassNotRegistered);
    session.Start();
    EXPECT_TRUE(session.restart_pending());
    session.Stop();
    EXPECT_FALSE(session.restart_pending());
    ASSERT_TRUE(PumpUntil([&] { return session.restart_triggers() == 1; }));
    EXPECT_FALSE(session.ready());
    EXPECT_EQ(Registrations(), 0u);
    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "Create kelto sdk root object failed. Error: 80040154."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Start failed. Retry after a while."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Restart timer trigger."), 1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Start."), 1u);
}

TEST_F(KeltoMessageSessionTest, FailedStartIsRetriedUntilItSucceeds) {
    struct Case {
        const char* operation;
        HResult code;
        std::uint32_t counted;
    };
    // Root creation failures never count; 0xFFFFBACE from the set-up does.
    for (const Case& c : {Case{"CreateRoot", sdk::kClassNotRegistered, 0},
                          Case{"Start", kStartFailure, 2}}) {
        SCOPED_TRACE(c.operation);
        auto& session = Make(Options());
        const std::size_t before = Registrations();
        peer.FailNext(c.operation, 2, c.code);
        session.Start();
        EXPECT_FALSE(session.ready());
        EXPECT_EQ(session.counters().start_failures(), std::min(c.counted, 1u));
        ASSERT_TRUE(PumpUntil([&] { return session.ready() && session.restart_triggers() == 2; }));
        EXPECT_EQ(Registrations(), before + 1);
        EXPECT_EQ(session.counters().start_failures(), 0u) << "a successful set-up resets it";
        session.Stop();
    }
}

TEST_F(KeltoMessageSessionTest, FailedStartWhileReadyIsRetried) {
    auto& session = Started(Options());
    peer.FailNext("GetApiObject", 1, sdk::kEFail);
    session.Start();
    EXPECT_FALSE(session.ready()) << "the objects are gone: nothing may be delivered";
    EXPECT_FALSE(session.SendNotification(u"bob", u"T", u"t", kDay));
    ASSERT_TRUE(PumpUntil([&] { return session.ready(); }));
    EXPECT_EQ(Registrations(), 2u);
    EXPECT_TRUE(session.SendNotification(u"bob", u"T", u"t", kDay));
    EXPECT_EQ(CountLines(log.Texts(), "[KeltoMessageSession] Still working, don't restart."), 0u);
}

TEST_F(KeltoMessageSessionTest, FourthCountedStartFailureEndsTheProcessWithCode1) {
    EXPECT_EXIT(
        {
            auto& session = Make(ExitingOptions());
            peer.FailNext("Start", 4, kStartFailure);
            session.Start();
            PumpUntil([&] { return session.ready(); });
            std::_Exit(10);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(KeltoMessageSessionTest, FourthCountedDeliveryFailureEndsTheProcessWithCode2) {
    EXPECT_EXIT(
        {
            auto& session = Started(ExitingOptions());
            peer.FailNext("SendMessage", 4, kCallCode);
            auto message = Text(kConversation, u"alice", u"bob", u"hi");
            for (int i = 0; i < 3; ++i) {
                if (session.SendMessage(message)) {
                    std::_Exit(10);
                }
            }
            if (session.counters().call_failures() != 3) {
                std::_Exit(11);
            }
            session.SendMessage(message);
            std::_Exit(12);
        },
        ::testing::ExitedWithCode(2), "");
}

// KELTO's side of the connection goes without an application-stop event: the
// session sees it at once (no delivery needed), refuses deliveries at once
// while KELTO is away, tries again on its timer and registers again on the
// first restart after KELTO is back.
TEST_F(KeltoMessageSessionTest, LostConnectionIsAStopAndTheSessionRegistersAgainWhenKeltoIsBack) {
    struct Case {
        const char* name;
        bool reset;
    };
    for (const Case& c : {Case{"server closed", false}, Case{"connection reset", true}}) {
        SCOPED_TRACE(c.name);
        auto options = Options();
        options.restart_delay = std::chrono::milliseconds(100);
        auto& session = Started(options);
        const std::size_t registered = Registrations();
        const std::uint32_t triggers = session.restart_triggers();

        peer.GoDown(c.reset);
        ASSERT_TRUE(PumpUntil([&] { return !session.ready(); }));
        EXPECT_TRUE(session.kelto_unreachable());
        EXPECT_TRUE(session.restart_pending());
        // Deliveries fail at once and reach nothing; the failed restarts
        // count nothing toward an exit.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.SendMessage(Text(kConversation, u"alice", u"bob", u"while away")));
        EXPECT_FALSE(session.SendNotification(u"bob", u"T", u"t", kDay));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_TRUE(PumpUntil([&] { return session.restart_triggers() >= triggers + 3; }));
        EXPECT_FALSE(session.ready());
        EXPECT_EQ(session.counters().start_failures(), 0u);

        const std::uint32_t at_return = session.restart_triggers();
        peer.ComeBack();
        ASSERT_TRUE(PumpUntil([&] { return session.ready(); }));
        // The restart that found KELTO back is the first one after its return
        // (or the one already under way).
        EXPECT_LE(session.restart_triggers(), at_return + 1);
        EXPECT_FALSE(session.kelto_unreachable());
        EXPECT_EQ(Registrations(), registered + 1);
        ASSERT_EQ(peer.Write(kp::InstantMessage("alice", "bob", "{c}", kp::TextContent("back"))), 1);
        ASSERT_TRUE(PumpUntil([&] { return !received_.empty(); }));
        EXPECT_EQ(received_.back()->text, u"back");
        EXPECT_TRUE(session.SendMessage(Text(kConversation, u"bob", u"alice", u"after")));
        session.Stop();
        received_.clear();
        // A stopped session keeps its connection (for the service's
        // EndApplication), and its timers' cancels on the LogicThread keep it
        // a moment: gone before the next case, so the peer's next fall
        // reaches only the next session.
        std::weak_ptr<KeltoMessageSession> stopped = session_;
        session_.reset();
        ASSERT_TRUE(PumpUntil([&] { return stopped.expired(); }));
    }
    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Receive OnApplicationStop with code: "
                                "-2147023174, restart after a while."),
              2u) << ::testing::PrintToString(lines);
    EXPECT_GE(CountLines(lines, "Create kelto sdk root object failed. Error: 800706ba."), 4u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Not ready, ignore the messsage."), 2u);
    EXPECT_TRUE(Ends().empty());
}

// The system refuses the session's KELTO connections their reader thread: a
// start fails as one that finds no server and leaves the refusal to its
// caller to say; each restart of the session's own says it in its line,
// counts nothing toward an exit and is followed by the next. Nothing crashes.
TEST_F(KeltoMessageSessionTest, StartsRefusedTheirConnectionsThreadFailAsNoServerAndRestartsSayWhy) {
    if (!test::ThreadShortageTestable()) {
        GTEST_SKIP() << test::kThreadShortageUntestable;
    }
    EXPECT_EXIT(
        {
            // A server of the test's own: the peer would need a thread for
            // each connection.
            const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::listen(listener, 16) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                std::_Exit(10);
            }
            sdk::SdkSettings settings;
            settings.connect_to = {"127.0.0.1:8006:127.0.0.1:" +
                                   std::to_string(ntohs(address.sin_port))};
            sdk::SetSdkSettings(settings);
            auto& session = Make(Options());
            // The log's file is opened while the process is still root's.
            base::LogRecord() << "Threads refused from here.";
            base::FlushLogging();
            test::RefuseEveryNewThread();
            session.Start();
            const auto refused = session.start_refused();
            if (session.ready() || !refused || refused->thread != "KeltoSdkReader" ||
                !session.kelto_unreachable()) {
                std::_Exit(11);
            }
            std::fprintf(stderr, "start refused %s: %s\n", refused->thread.c_str(),
                         refused->reason.c_str());
            if (!PumpUntil([&] { return session.restart_triggers() >= 3; })) {
                std::_Exit(12);
            }
            if (session.ready() || !session.kelto_unreachable() ||
                session.counters().start_failures() != 0 || !Ends().empty()) {
                std::_Exit(13);
            }
            test::ReadAsRoot();
            const auto lines = log.Texts();
            std::fprintf(stderr, "%zu starts said nothing of it, %zu restarts said why\n",
                         CountLines(lines, "[KeltoMessageSession] Start failed. Retry after a while."),
                         CountLines(lines, "[KeltoMessageSession] Start failed: the system refused "
                                           "KeltoSdkReader a resource: Resource temporarily "
                                           "unavailable. Retry after a while."));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "start refused KeltoSdkReader: Resource temporarily unavailable\n"
        "1 starts said nothing of it, [2-9] restarts said why\n");
}

// Deliveries made between the loss and its stop event fail at once with the
// code of a KELTO that is not there, which the exit counter never counts.
TEST_F(KeltoMessageSessionTest, DeliveriesFailingBecauseKeltoIsGoneCountNothing) {
    auto options = Options();
    options.restart_delay = std::chrono::seconds(30);
    auto& session = Started(options);
    peer.ResetConnections();
    auto message = Text(kConversation, u"alice", u"bob", u"hi");
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(session.SendMessage(message));
    }
    EXPECT_EQ(session.counters().call_failures(), 0u);
    EXPECT_TRUE(Ends().empty());
    EXPECT_GE(CountLines(log.Texts(), "[KeltoMessageSession] Send message failed. Sender: YQBsAGkAYwBlAA, "
                                      "GroupId: 0, Error: 800706ba."),
              1u);
}

// The watchdog counts only silence of a KELTO that can be reached: away for
// many of its periods, KELTO ends nothing; back, a whole period of silence
// still ends the process with 3.
TEST_F(KeltoMessageSessionTest, KeltoAwayLongerThanTheWatchdogEndsNothingUntilItIsBackAndSilent) {
    auto options = Options();
    options.restart_delay = std::chrono::milliseconds(50);
    options.watchdog_period = std::chrono::milliseconds(200);
    auto& session = Started(options);
    peer.GoDown(true);
    ASSERT_TRUE(PumpUntil([&] { return session.watchdog_postponed(); }));
    // Well past the period, and many failed restarts later.
    const std::uint32_t triggers = session.restart_triggers();
    ASSERT_TRUE(PumpUntil([&] { return session.restart_triggers() >= triggers + 8; }));
    EXPECT_TRUE(Ends().empty());
    EXPECT_FALSE(session.watchdog_armed());

    peer.ComeBack();
    ASSERT_TRUE(PumpUntil([&] { return session.ready(); }));
    EXPECT_TRUE(session.watchdog_armed()) << "armed afresh by the start";
    EXPECT_FALSE(session.watchdog_postponed());
    ASSERT_TRUE(PumpUntil([&] { return !Ends().empty(); }));
    EXPECT_EQ(Ends(), std::vector<int>{3});
    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Kelto unreachable, the watchdog waits for "
                                "the next start."),
              1u);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Kelto silent after a stop, exiting with 3: "
                                "no message event within 200 ms of the application stop."),
              1u);
}

// KELTO users write without pause while the service stops: when
// EndApplication returns, every message KELTO wrote to the application is
// queued on the UIThread ahead of a task posted after it, and reaches the
// listener once and in order when the queue runs; no later write reaches an
// application.
TEST_F(KeltoMessageSessionTest, EndApplicationLeavesEveryMessageKeltoWroteQueuedAheadOfLaterTasks) {
    auto& session = Started(Options());
    ASSERT_EQ(peer.Applications().size(), 1u);
    const std::uint64_t application = peer.Applications()[0].object_id;

    // The stream runs through the session when the end comes: the writer
    // goes in rounds of what the session has handed on, so it cannot make
    // all its writes first however the CPU is shared.
    kp::BurstWriter writer(peer, 200000, {[this] { return taken_.load(); }});
    ASSERT_TRUE(test::PumpUntil([&] { return received_.size() >= 2000; }, test::kWaitLimit));
    session.EndApplication();
    std::optional<std::size_t> received_before_later_task;
    base::ThreadManager::Instance()->ui_thread->Post(
        [&] { received_before_later_task = received_.size(); });
    ASSERT_TRUE(test::PumpUntil([&] { return received_before_later_task.has_value(); },
                                test::kWaitLimit));
    // The end is over (KELTO let the application go before it answered): the
    // writer's later writes reach nothing, however many it made by now.
    writer.Finish();
    EXPECT_EQ(peer.Write(kp::InstantMessage("alice", "bob", "{burst}", kp::TextContent("late"))), 0)
        << "a write after the end reached the application";

    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 0; i < *received_before_later_task; ++i) {
        const auto number = kp::BurstWriter::Number(base::WideToUtf8(received_[i]->messageId));
        ASSERT_TRUE(number.has_value()) << base::WideToUtf8(received_[i]->messageId);
        numbers.push_back(*number);
    }
    const std::vector<std::uint64_t> written = writer.Reached();
    EXPECT_EQ(kp::CompareBurst(numbers, written), "");
    EXPECT_EQ(peer.EventsWritten(application), written.size());
    EXPECT_EQ(writer.ReachedAfterUnreached(), 0u);
    EXPECT_TRUE(peer.Applications().empty());
    platform::MessageLoop::Current()->RunPending();
    EXPECT_EQ(received_.size(), *received_before_later_task);

    EXPECT_FALSE(session.ready());
    EXPECT_FALSE(session.restart_pending());
    EXPECT_FALSE(session.watchdog_armed());
    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] End application."), 1u);
    EXPECT_TRUE(Ends().empty());
}

// Whatever the session's state, ending throws nothing, a failure to end is
// logged (a KELTO that is gone at once, not after the call's time-out), and
// neither a restart (which would register the application again) nor the
// watchdog (which would end the process with 3) is left: each dropped timer's
// completion runs and does nothing.
TEST_F(KeltoMessageSessionTest, EndApplicationLeavesNoRestartOrWatchdogInAnyState) {
    // A call left to its time-out would fail with the time-out's code, not
    // with that of the lost connection.
    sdk::SdkSettings settings;
    settings.connect_to = {peer.ConnectTo()};
    settings.call_timeout = std::chrono::seconds(60);
    sdk::SetSdkSettings(settings);
    auto options = Options();
    options.restart_delay = std::chrono::seconds(10);

    struct Case {
        const char* name;
        // Makes the session and brings it into the state.
        std::function<KeltoMessageSession&()> arrange;
        bool restart_pending;
        bool watchdog_armed;
        std::size_t stop_calls;  // reaching the peer
        const char* failure;     // the logged code, or none
    };
    const std::vector<Case> cases = {
        {"registered", [&]() -> KeltoMessageSession& { return Started(options); }, false, false,
         1, nullptr},
        {"stopped by KELTO",
         [&]() -> KeltoMessageSession& {
             auto& session = Started(options);
             EXPECT_EQ(peer.StopApplication("TaliqPlugin", 5), 1);
             EXPECT_TRUE(PumpUntil([&] { return session.watchdog_armed(); }));
             return session;
         },
         true, true, 1, nullptr},
        {"KELTO refuses",
         [&]() -> KeltoMessageSession& {
             auto& session = Started(options);
             peer.FailNext("Stop", 1, sdk::kEFail);
             return session;
         },
         false, false, 1, "80004005"},
        {"KELTO gone",
         [&]() -> KeltoMessageSession& {
             auto& session = Started(options);
             peer.GoDown();
             EXPECT_TRUE(PumpUntil([&] { return session.watchdog_armed(); }));
             return session;
         },
         true, true, 0, "800706ba"},
        {"KELTO gone, not yet seen",
         [&]() -> KeltoMessageSession& {
             auto& session = Started(options);
             peer.GoDown(true);
             return session;
         },
         false, false, 0, "800706ba"},
        {"never registered",
         [&]() -> KeltoMessageSession& {
             auto& session = Make(options);
             peer.FailNext("CreateRoot", 1, sdk::kClassNotRegistered);
             session.Start();
             return session;
         },
         true, false, 0, nullptr},
    };
    std::vector<std::string> failures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t stop_calls = peer.CallsOf("Stop").size();
        auto& session = c.arrange();
        EXPECT_EQ(session.restart_pending(), c.restart_pending);
        EXPECT_EQ(session.watchdog_armed(), c.watchdog_armed);
        const std::uint32_t triggers = session.restart_triggers();
        const std::uint32_t cancels = session.watchdog_cancels();
        const std::size_t registrations = Registrations();

        EXPECT_NO_THROW(session.EndApplication());
        EXPECT_FALSE(session.ready());
        EXPECT_FALSE(session.restart_pending());
        EXPECT_FALSE(session.watchdog_armed());
        EXPECT_FALSE(session.watchdog_postponed());
        EXPECT_EQ(peer.CallsOf("Stop").size(), stop_calls + c.stop_calls);
        if (c.failure != nullptr) {
            failures.push_back(std::string("[KeltoMessageSession] End application failed. Error: ") +
                               c.failure + ".");
        }
        // The dropped timers' completions run, and start and end nothing.
        ASSERT_TRUE(PumpUntil([&] {
            return session.restart_triggers() == triggers + (c.restart_pending ? 1 : 0) &&
                   session.watchdog_cancels() == cancels + (c.watchdog_armed ? 1 : 0);
        }));
        platform::MessageLoop::Current()->RunPending();
        EXPECT_FALSE(session.ready());
        EXPECT_EQ(Registrations(), registrations);
        EXPECT_TRUE(Ends().empty());
        peer.ComeBack();
    }
    // Read once: reading ends the log.
    const auto lines = log.Texts();
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] End application."), cases.size());
    std::vector<std::string> logged_failures;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(logged_failures),
                 [](const std::string& line) {
                     return line.rfind("[KeltoMessageSession] End application failed.", 0) == 0;
                 });
    EXPECT_EQ(logged_failures, failures);
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Start."), cases.size()) << "one each";
    EXPECT_EQ(CountLines(lines, "[KeltoMessageSession] Restart timer trigger."), 3u);
}

// Each exit writes why into the log file, and the event log, before the
// process ends. The child logs into a folder of the parent's: a threadsafe
// death test runs the test again from its start in a new process, so the
// folder is handed down through the environment.
TEST_F(KeltoMessageSessionTest, EachExitWritesItsLineToTheLogFileBeforeTheProcessEnds) {
    constexpr const char* kHanded = "KTQ_SESSION_EXIT_DIR";
    std::optional<test::TempDir> made;
    std::filesystem::path folder;
    if (const char* handed = std::getenv(kHanded)) {
        folder = handed;
    } else {
        made.emplace("ktq-exit");
        folder = made->path();
        ::setenv(kHanded, folder.c_str(), 1);
    }
    struct Case {
        int code;
        std::string line;
        std::function<void()> fail;
    };
    const std::vector<Case> cases = {
        {1,
         "[KeltoMessageSession] Sdk keeps failing, exiting with 1: create or start api object "
         "failed with ffffbace 4 times since the last start.",
         [this] {
             auto options = ExitingOptions();
             options.restart_delay = std::chrono::seconds(60);
             auto& session = Make(options);
             peer.FailNext("Start", 4, kStartFailure);
             for (int i = 0; i < 3; ++i) {
                 session.Start();
             }
             FillTheLogQueue();
             session.Start();
         }},
        {2,
         "[KeltoMessageSession] Sdk keeps failing, exiting with 2: deliveries into kelto failed 4 "
         "times since the last start, the last with ffffbaa0.",
         [this] {
             auto& session = Started(ExitingOptions());
             peer.FailNext("SendMessage", 4, kCallCode);
             for (int i = 0; i < 4; ++i) {
                 if (i == 3) {
                     FillTheLogQueue();
                 }
                 session.SendMessage(Text(kConversation, u"alice", u"bob", u"hi"));
             }
         }},
        {3,
         "[KeltoMessageSession] Kelto silent after a stop, exiting with 3: no message event "
         "within 1 s of the application stop.",
         [this] {
             auto options = ExitingOptions();
             options.watchdog_period = std::chrono::seconds(1);
             Started(options);
             peer.StopApplication("TaliqPlugin", 1);
             PumpUntil([] { return false; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const auto root = folder / std::to_string(c.code);
        EXPECT_EXIT(
            {
                ::setenv("KELTO_TALIQ_MACHINE_ROOT", root.c_str(), 1);
                base::InitializeLogging(root / "Logs", "", false);
                c.fail();
                std::_Exit(10);
            },
            ::testing::ExitedWithCode(c.code), "");
        const auto lines = test::ReadLogTexts(root / "Logs");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line) << "the last line before the end";
        const auto event_log = root / "eventlog" /
                               (platform::ExecutablePath().filename().string() + ".log");
        EXPECT_NE(test::ReadFile(event_log).find(c.line), std::string::npos);
    }
    if (made) {
        ::unsetenv(kHanded);
    }
}

}  // namespace
}  // namespace taliq::logic
