/*
 * Runs MessageSender one attempt at a time against a test peer and a fake file manager, and checks
 * the Result that each attempt ends with. A test sets up the upload answer or the server's answer
 * first, then calls Run, which builds the sender on the send-message thread and blocks the test
 * thread until the callback has come. After that it compares the Result with what the peer
 * recorded for tq_sendmsg and with the statistic counts. The peer, the received messages and the
 * file manager come from the fixture and keep their state between the attempts of one test.
 */
#include "service/message/sender/message_sender.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/network/cgi_session.h"
#include "common/protocol/model/taliq_message.h"
#include "sender_fixture.h"

namespace taliq::logic {
namespace {

using test::FakeFileSendingManager;
using test::MakeKeltoFile;
namespace events = statistic_event;

// What Run hands back; result stays null if no callback came before Run gave up waiting.
struct Attempt {
    std::shared_ptr<Result> result;
    // The callback came after Send had returned.
    bool after_send = false;
};

class MessageSenderTest : public test::SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        login_ = MakeLoginSession();
        login_->Start();
        // Login is polled for because Start may return before it is complete. If it does not come
        // in time, the ASSERT fails SetUp and gtest skips the test body.
        ASSERT_TRUE(test::WaitUntil([&] { return login_->IsLoggedIn(); }));
    }

    static std::shared_ptr<model::TaliqMessage> MakeMessage(
        std::vector<std::string> receivers = {"bob"}) {
        auto message = std::make_shared<model::TaliqMessage>();
        message->kind = model::TaliqMessage::kInstantMessage;
        message->sender = "alice";
        message->conversationId = "conversation-1";
        message->sourceMessageId = "kelto-1";
        message->receivers = std::move(receivers);
        message->text = "hello";
        return message;
    }

    // One attempt, made and started on the send-message thread as the
    // manager does.
    Attempt Run(const std::shared_ptr<model::TaliqMessage>& message,
                const std::shared_ptr<model::KeltoFile>& file = nullptr,
                std::shared_ptr<std::int32_t> send_counted = std::make_shared<std::int32_t>(0),
                std::shared_ptr<network::CgiSession> cgi = nullptr) {
        // Shared rather than on the stack: if the wait below gives up, Run returns while the task
        // or the callback may still write to these.
        auto attempt = std::make_shared<Attempt>();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::promise<void>>();
        auto thread = Threads()->send_message_thread;
        // A default argument cannot name a non-static member, so null stands for the fixture's
        // session.
        if (!cgi) {
            cgi = cgi_session_;
        }
        // files_ is a member, so a plain [=] would capture this and read it later; the init
        // capture puts a copy into the task.
        thread->Post([=, files = files_] {
            auto sender = std::make_shared<MessageSender>(cgi, files, thread);
            sender->message = message;
            sender->file = file;
            sender->sendCounted = send_counted;
            sender->callback = [=](const std::shared_ptr<Result>& result) {
                attempt->result = result;
                // Still false when the callback is made from inside Send, since the flag is set
                // only once Send has come back.
                attempt->after_send = returned->load();
                // Comes last, so the waiting thread sees both fields filled in. A second callback
                // would throw here, as a promise takes one value only.
                done->set_value();
            };
            sender->Send();
            returned->store(true);
        });
        // EXPECT and not ASSERT, because ASSERT needs a function returning void; after a timeout
        // the attempt is returned as it stands.
        EXPECT_EQ(done->get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
        return *attempt;
    }
};

// The message carries an image so that an upload made before the receivers are checked would show.
// Even with no request to wait for, the callback must not come from inside Send, and no statistic
// is counted.
TEST_F(MessageSenderTest, WithoutReceiversNothingIsUploadedOrSentAndTheCodeIs12) {
    Attempt attempt = Run(MakeMessage({}), MakeKeltoFile("a.png", model::KeltoFile::kImage));
    ASSERT_TRUE(attempt.result);
    EXPECT_EQ(attempt.result->code, kResultNoReceivers);
    EXPECT_TRUE(attempt.after_send);
    EXPECT_EQ(files_->uploads(), 0);
    EXPECT_TRUE(peer_.cgi().RecordsFor("tq_sendmsg").empty());
    EXPECT_TRUE(StatisticCounters::TakeCounts().empty());
}

TEST_F(MessageSenderTest, TheUploadedFileGoesIntoTheMessageFromTheNamedValues) {
    struct Case {
        std::string name;
        std::function<void(Result&)> add;
        std::string file_id;
        std::string key;
        std::uint32_t content_type;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {"all values", [](Result& r) {
             r.SetValue(kResultFileId, std::string("brel-9"));
             r.SetValue(kResultFileKey, std::string("aes"));
             r.SetValue(kResultFileType, model::TaliqFile::kBrelFile);
             r.SetValue(kResultFileSize, std::uint64_t{99});
         }, "brel-9", "aes", 20, 99},
        // Without a size of its own the KELTO size stands.
        {"no size", [](Result& r) {
             r.SetValue(kResultFileId, std::string("cdn-1"));
             r.SetValue(kResultFileType, model::TaliqFile::kCdnImage);
         }, "cdn-1", "", 14, 1234},
        // Values of another type count as absent.
        {"wrong types", [](Result& r) {
             r.SetValue(kResultFileId, 42);
             // The string is not parsed: the size stays 1234 and does not become 99.
             r.SetValue(kResultFileSize, std::string("99"));
             // A plain int is not the enum type the other cases store, so it is passed over and
             // the content type comes out as 7, not 2.
             r.SetValue(kResultFileType, 2);
         }, "", "", 7, 1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        files_->SetAnswer([&c](const model::KeltoFile&) {
            auto result = MakeResult();
            c.add(*result);
            return result;
        });
        // Messages of earlier cases stay in the list, so each pass expects exactly one more and
        // looks at the last.
        const std::size_t before = messages_.Messages().size();
        Attempt attempt = Run(MakeMessage(), MakeKeltoFile("report.pdf"));
        ASSERT_TRUE(attempt.result);
        EXPECT_TRUE(attempt.result->Succeeded());
        auto sent = messages_.Messages();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().content_type, c.content_type);
        EXPECT_EQ(sent.back().file_id, c.file_id);
        EXPECT_EQ(sent.back().aes_key, c.key);
        EXPECT_EQ(sent.back().file_size, c.size);
        EXPECT_EQ(sent.back().file_name, "report.pdf");
    }
}

// Both the code and the transfer error of the upload must reach the caller unchanged.
TEST_F(MessageSenderTest, AFailedUploadIsPassedOnAndNothingIsSent) {
    files_->SetAnswer([](const model::KeltoFile&) {
        auto result = MakeErrorResult(kResultFileNotFound);
        result->transferError = -21005;
        return result;
    });
    Attempt attempt = Run(MakeMessage(), MakeKeltoFile("gone.doc"));
    ASSERT_TRUE(attempt.result);
    EXPECT_EQ(attempt.result->code, kResultFileNotFound);
    EXPECT_EQ(attempt.result->transferError, -21005);
    EXPECT_TRUE(peer_.cgi().RecordsFor("tq_sendmsg").empty());
}

// A failure shows in one of two fields while code and transferError stay 0. An error code or HTTP
// status from the server goes into serverStatus, so Code(-2) gives -2 and Status(500) gives 500; a
// connection closed without an answer gives CURLE_GOT_NOTHING in transportError and leaves
// serverStatus 0.
TEST_F(MessageSenderTest, CgiFailuresBecomeTheResultOfTheAttempt) {
    struct Case {
        std::string name;
        peer::CgiAnswer answer;
        std::int32_t transport_error;
        std::int32_t server_status;
    };
    const std::vector<Case> cases = {
        {"session key expired", peer::CgiAnswer::Code(-2), 0, -2},
        {"refused", peer::CgiAnswer::Code(-1), 0, -1},
        {"status 500", peer::CgiAnswer::Status(500), 0, 500},
        {"closed without answer", peer::CgiAnswer::Close(), CURLE_GOT_NOTHING, 0},
        // A 200 that does not come from Taliq (a proxy's or portal's page)
        // says nothing of the message: never taken for sent.
        {"200 without Error-Code", peer::CgiAnswer::Raw("", std::nullopt), 0,
         network::kCgiErrorCodeUnreadable},
        {"a portal's page", peer::CgiAnswer::Raw("<html>sign in</html>", std::nullopt), 0,
         network::kCgiErrorCodeUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.cgi().Script("tq_sendmsg", c.answer);
        Attempt attempt = Run(MakeMessage());
        ASSERT_TRUE(attempt.result);
        EXPECT_EQ(attempt.result->code, 0);
        EXPECT_EQ(attempt.result->transportError, c.transport_error);
        EXPECT_EQ(attempt.result->serverStatus, c.server_status);
        EXPECT_EQ(attempt.result->transferError, 0);
    }
    EXPECT_TRUE(messages_.Messages().empty());
    // One request for each case: an attempt does not send again by itself after a failure.
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), cases.size());
}

// The three image attempts share one counter, as retries of one item do: the first is refused and
// the other two succeed, giving one begin and two successes for pictures. The text and the
// document each get a fresh counter from Run's default, so each adds one begin and one success of
// its own kind.
TEST_F(MessageSenderTest, BeginSendIsCountedOncePerItemAndEverySuccessOnce) {
    auto counted = std::make_shared<std::int32_t>(0);
    auto image = MakeKeltoFile("a.png", model::KeltoFile::kImage);
    peer_.cgi().Script("tq_sendmsg", peer::CgiAnswer::Code(-1));
    EXPECT_FALSE(Run(MakeMessage(), image, counted).result->Succeeded());
    EXPECT_TRUE(Run(MakeMessage(), image, counted).result->Succeeded());
    EXPECT_TRUE(Run(MakeMessage(), image, counted).result->Succeeded());
    EXPECT_TRUE(Run(MakeMessage()).result->Succeeded());
    EXPECT_TRUE(Run(MakeMessage(), MakeKeltoFile("b.doc")).result->Succeeded());
    const std::map<std::int32_t, std::int32_t> expected = {
        {events::kMsgSendKeltoSend, 1},     {events::kMsgSendTaliqBack, 1},
        {events::kMsgSendKeltoSendPicture, 1}, {events::kMsgSendTaliqBackPicture, 2},
        {events::kMsgSendKeltoSendFile, 1}, {events::kMsgSendTaliqBackFile, 1},
    };
    EXPECT_EQ(StatisticCounters::TakeCounts(), expected);
}

TEST_F(MessageSenderTest, AnAnswerHeldPastTheTimeOutLeavesTheMessageOnceOnTheServer) {
    network::NetworkSettings settings;
    settings.ca_file = dir_.path() / "cacert.pem";
    settings.expected_ca_md5 = peer_.WriteCaBundle(settings.ca_file);
    settings.connect_to = peer_.ConnectTo();
    // A session of its own with a 300 ms limit, so the fixture's session keeps its options; it
    // takes the vid and session key straight from the peer instead of logging in.
    network::CgiSessionOptions impatient_options;
    impatient_options.total_timeout_ms = 300;
    auto impatient = std::make_shared<network::CgiSession>(Threads()->network_thread, nullptr,
                                                           settings, impatient_options);
    impatient->SetVidAndSessionKey(peer_.cgi().account().vid, peer_.cgi().session_key());

    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.gate = gate});
    Attempt attempt = Run(MakeMessage(), nullptr, std::make_shared<std::int32_t>(0), impatient);
    ASSERT_TRUE(attempt.result);
    EXPECT_EQ(attempt.result->transportError, CURLE_OPERATION_TIMEDOUT);
    // Opened only after the attempt has failed, so the time-out is certain to have come before the
    // answer.
    gate->Open();
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), 1u);
    // The server has the message although the attempt reported an error: a time-out does not prove
    // that nothing was delivered.
    ASSERT_EQ(messages_.Messages().size(), 1u);
    EXPECT_EQ(messages_.Messages()[0].text, "hello");
    // The local session works on the shared network thread, so that thread is drained before the
    // session and the gate go out of scope.
    test::DrainThread(Threads()->network_thread);
}

}  // namespace
}  // namespace taliq::logic
