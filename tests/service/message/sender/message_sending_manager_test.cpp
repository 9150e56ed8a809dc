#include "service/message/sender/message_sending_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "common/base/system/memory_trimmer.h"
#include "common/network/network_state.h"
#include "common/network/session.h"
#include "peers/taliq/brel/brel_service.h"
#include "service/file/brel/brel_uploader.h"
#include "service/message/journal/message_journal.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/retry/taliq_failure.h"
#include "sender_fixture.h"
#include "support/backoff_allowance.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

using test::Contains;
using test::MakeKeltoFile;
using test::MakeKeltoMessage;
using test::WaitUntil;
namespace events = statistic_event;

class MessageSendingManagerTest : public test::SenderFixture {
protected:
    // Ready, and c1's "one" waits on Taliq's sends: its first send was
    // answered 503.
    void OneWaitsOnTaliq(MessageSendingOptions options) {
        MakeManager(std::move(options));
        Ready();
        messages_.AddFault({.conversation_id = "c1", .http_status = 503});
        message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    }
};

TEST_F(MessageSendingManagerTest, TextAndTwoFilesGoOutInOrderWithTheUploadedFileIds) {
    MakeManager();
    Ready();
    message_session_->Deliver(MakeKeltoMessage(
        "m1", "c1", "alice;bob", "hi",
        {MakeKeltoFile("a.png", model::KeltoFile::kImage), MakeKeltoFile("b.pdf")}));
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(3));

    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"hi", "file:id-a.png", "file:id-b.pdf"}));
    for (const auto& sent : messages_.Messages()) {
        EXPECT_EQ(sent.conversation_id, "c1");
        EXPECT_EQ(sent.sender, "alice");
        EXPECT_EQ(sent.receivers, (std::vector<std::string>{"bob"}));
    }
    EXPECT_EQ(messages_.Messages()[1].content_type, 14u);
    EXPECT_EQ(messages_.Messages()[1].aes_key, "key-a.png");
    EXPECT_EQ(messages_.Messages()[2].content_type, 15u);
    EXPECT_EQ(message_session_->starts, 1);
    EXPECT_EQ(files_->starts, 1);
    const auto counts = StatisticCounters::TakeCounts();
    EXPECT_EQ(counts.at(events::kMsgSendKeltoReceive), 1);
    EXPECT_EQ(counts.at(events::kMsgSendKeltoReceivePicture), 1);
    EXPECT_EQ(counts.at(events::kMsgSendKeltoReceiveFile), 1);
    EXPECT_EQ(counts.at(events::kMsgSendTaliqBackPicture), 1);
}

TEST_F(MessageSendingManagerTest, TheNextItemWaitsForTheFirstOrForItsSlowAttemptEscape) {
    MakeManager();
    Ready();
    files_->SetHold(true);
    message_session_->Deliver(
        MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("slow.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    // The tick runs, but the clock has not moved: the conversation waits.
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended > ticks + 2; }));
    EXPECT_EQ(manager_->counters().attempts_started, 1u);
    EXPECT_TRUE(messages_.Messages().empty());

    // Two seconds on, the slow attempt no longer holds its conversation.
    clock_.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"after"}));
    files_->Release();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(2));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"after", "file:id-slow.pdf"}));
}

// The peer holds every answer of the conversation: what it holds at once is
// what the conversation has on the wire at once.
TEST_F(MessageSendingManagerTest, AMessageOnTheWireHoldsItsConversationUntilItsAnswer) {
    MakeManager();
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .gate = gate, .times = peer::SendFault::kAlways});
    for (const char* text : {"first", "second", "third"}) {
        message_session_->Deliver(MakeKeltoMessage(std::string("m-") + text, "c1", "bob", text));
    }
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    // Far past the slow attempt's 2 s, and several ticks on.
    clock_.Advance(std::chrono::seconds(30));
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended > ticks + 3; }));
    DrainSend();
    EXPECT_EQ(gate->waiting(), 1u);
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), 1u);
    EXPECT_EQ(manager_->counters().attempts_started, 1u);

    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"first", "second", "third"}));
    // Each went once.
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), 3u);
    EXPECT_EQ(manager_->counters().queued, 0u);
}

// A message in negative retrying goes on the wire again at the back of its
// conversation and its answer is slow. The texts written after it start
// ahead of it; the first waits for the wire, which is no slow upload: the
// tick leaves it in its place however long the answer takes, so when Taliq
// refuses it once it goes again before the text after it.
TEST_F(MessageSendingManagerTest, ATextWaitingForTheWireKeepsItsPlaceBehindASlowAnswer) {
    MakeManager();
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    // Refused at once and twice more: negative retrying; its next try's
    // answer is held, then taken.
    messages_.AddFault({.text = "zero", .code = -1, .times = 3});
    messages_.AddFault({.text = "zero", .gate = gate});
    messages_.AddFault({.text = "one", .code = -1});
    message_session_->Deliver(MakeKeltoMessage("m-zero", "c1", "bob", "zero"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().refused_failures == 3; }));
    ASSERT_TRUE(WaitUntilIdle());
    // Its conversation restarts: alone in it, it goes on the wire again.
    ReloadAccounts({"alice", "bob", "carol", "dave"});
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    message_session_->Deliver(MakeKeltoMessage("m-one", "c1", "bob", "one"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().waiting_for_wire == 1; }));
    message_session_->Deliver(MakeKeltoMessage("m-two", "c1", "bob", "two"));
    // Past the slow attempt's 2 s, and several ticks on.
    clock_.Advance(std::chrono::seconds(3));
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended > ticks + 3; }));
    DrainSend();
    EXPECT_EQ(manager_->counters().waiting_for_wire, 1u);

    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"zero", "one", "two"}));
    EXPECT_EQ(manager_->counters().queued, 0u);
}

// The tick lets the text after a slow upload go; when the upload ends while
// that text is unanswered, the file's message waits for its answer.
TEST_F(MessageSendingManagerTest, AnUploadLeftBehindByTheTickWaitsForTheWire) {
    MakeManager();
    Ready();
    const auto gate = AnUploadWaitingForTheWire();
    ASSERT_FALSE(HasFailure());
    DrainSend();
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), 1u);
    EXPECT_EQ(gate->waiting(), 1u);

    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"after", "file:id-slow.pdf"}));
    EXPECT_EQ(manager_->counters().waiting_for_wire, 0u);
    EXPECT_EQ(manager_->counters().queued, 0u);
}

// The head decides what its conversation waits for. c1: a file whose upload
// the tick leaves behind as slow, then a file missing from the store. The
// first upload finds Brel away and goes back to the head, waiting on Brel;
// then the second, behind it, finds its file missing: its delayed retry is
// its own, not the conversation's, which still waits on Brel and goes with
// Brel's try, with nothing left for the tick's check to find.
TEST_F(MessageSendingManagerTest, AFailureBehindTheHeadLeavesTheConversationWaitingForTheHead) {
    // Brel's first wait outlasts the two answers below.
    MakeManager(RetryOptions(std::chrono::seconds(1), std::chrono::seconds(60)));
    Ready();
    std::mutex mutex;
    std::map<std::string, ResultCallback> held;
    files_->SetUpload([&](const std::shared_ptr<model::KeltoFile>& file, ResultCallback done) {
        std::lock_guard lock(mutex);
        held[base::WideToUtf8(file->fileName)] = std::move(done);
    });
    auto is_held = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return held.count(name) != 0;
    };
    auto answer = [&](const std::string& name, std::shared_ptr<Result> result) {
        ResultCallback done;
        {
            std::lock_guard lock(mutex);
            done = std::move(held.at(name));
            held.erase(name);
        }
        Threads()->send_file_thread->Post([done, result] { done(result); });
    };
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("a.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "", {MakeKeltoFile("b.pdf")}));
    ASSERT_TRUE(WaitUntil([&] { return is_held("a.pdf"); }));
    clock_.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(WaitUntil([&] { return is_held("b.pdf"); })) << "the tick left nothing behind";
    auto away = MakeResult();
    away->transportError = 7;  // CURLE_COULDNT_CONNECT
    answer("a.pdf", away);
    ASSERT_TRUE(WaitForAttemptsFinished(1));
    // From here on Brel takes what it is given, once its wait is over.
    files_->SetUpload(nullptr);
    answer("b.pdf", MakeErrorResult(kResultFileNotFound));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"file:id-a.pdf", "file:id-b.pdf"}));
    ExpectNothingForgotten();
}

TEST_F(MessageSendingManagerTest, TwoConversationsGoIndependently) {
    MakeManager();
    Ready();
    messages_.AddFault({.conversation_id = "broken", .code = -1, .times = peer::SendFault::kAlways});
    message_session_->Deliver(MakeKeltoMessage("b1", "broken", "bob", "never"));
    for (int i = 1; i <= 3; ++i) {
        message_session_->Deliver(MakeKeltoMessage("w" + std::to_string(i), "works", "bob",
                                                   "text " + std::to_string(i)));
    }
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"text 1", "text 2", "text 3"}));
    // The broken one was tried three times and waits in negative retrying.
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() == 3; }));
    ASSERT_TRUE(WaitForAttemptsFinished(6));
    messages_.ClearFaults();
}

// Memory goes back to the system when nothing is left to send, not while a
// conversation still holds an item.
TEST_F(MessageSendingManagerTest, MemoryIsGivenBackOnceEveryQueueHasDrained) {
    std::atomic<int> trims{0};
    base::MemoryTrimmerOptions trimming;
    trimming.min_interval = std::chrono::milliseconds(1);
    trimming.trim = [&] { ++trims; };
    auto trimmer = std::make_shared<base::MemoryTrimmer>(Threads()->logic_thread, trimming);
    auto options = Options();
    options.memory_trimmer = trimmer;
    MakeManager(options);
    Ready();
    messages_.AddFault({.conversation_id = "broken", .code = -1, .times = peer::SendFault::kAlways});
    message_session_->Deliver(MakeKeltoMessage("b1", "broken", "bob", "never"));
    message_session_->Deliver(MakeKeltoMessage("w1", "works", "bob", "sent"));
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() == 3; }));
    ASSERT_TRUE(WaitForAttemptsFinished(4));
    DrainSend();
    test::DrainThread(Threads()->logic_thread);
    // The refused one waits in negative retrying.
    EXPECT_EQ(trims.load(), 0);

    message_session_->Deliver(MakeKeltoMessage("w2", "works", "bob", "also sent"));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(5));
    DrainSend();
    test::DrainThread(Threads()->logic_thread);
    EXPECT_EQ(trims.load(), 0);

    // Once the refused one is sent too (an account reload restarts its
    // queue), the queues are empty.
    messages_.ClearFaults();
    ReloadAccounts({"alice", "bob"});
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntil([&] { return trims.load() >= 1; }));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"sent", "also sent", "never"}));
}

TEST_F(MessageSendingManagerTest, NothingIsSentBeforeTheFirstLoginAndAccountReload) {
    MakeManager();
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "two"));
    LogIn();
    EXPECT_EQ(manager_->counters().attempts_started, 0u);
    EXPECT_EQ(manager_->counters().queued, 2u);
    ReloadAccounts({"alice", "bob", "carol"});
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(2));
    auto texts = SentTexts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

TEST_F(MessageSendingManagerTest, InvalidReceiversAreRemovedAndAMessageWithNoneLeftIsDropped) {
    MakeManager();
    Ready();
    // "BOB" is bob in other letters; "eve" has no account; "dave" is excluded.
    ReloadAccounts({"alice", "bob", "!dave"});
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "BOB;eve;dave", "kept"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "eve", "nobody"));
    message_session_->Deliver(MakeKeltoMessage("m3", "c1", "bob", "last"));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(3));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"kept", "last"}));
    EXPECT_EQ(messages_.Messages()[0].receivers, (std::vector<std::string>{"BOB"}));
    EXPECT_EQ(manager_->counters().dropped, 1u);
    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] RemoveInvalidAccounts:dave;eve;"));
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] RemoveInvalidAccounts:eve;"));
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Cannot retry error, discard message: m2."));
}

TEST_F(MessageSendingManagerTest, AnExpiredSessionIsRefreshedAndNeverCountsAsARetry) {
    MakeManager();
    Ready();
    // Three expiries, then two failures: were an expiry a retry, the file
    // would have given way to the notice text.
    messages_.AddFault({.code = -2, .times = 3});
    messages_.AddFault({.code = -1, .times = 2});
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("x.pdf")}));
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(6));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"file:id-x.pdf"}));
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_refresh_skey").size(), 3u);
    EXPECT_EQ(messages_.refused(), 5u);
    // Each attempt after an expiry carried the key of the refresh before it.
    auto records = peer_.cgi().RecordsFor("tq_sendmsg");
    ASSERT_EQ(records.size(), 6u);
    EXPECT_NE(records[0].skey, records[1].skey);
    EXPECT_EQ(records.back().skey, peer_.cgi().session_key());
}

TEST_F(MessageSendingManagerTest, ARefusedMessageHoldsTheLaterOnesOnlyForItsImmediateRetries) {
    MakeManager();
    Ready();
    messages_.AddFault({.text = "bad", .code = -1, .times = peer::SendFault::kAlways});
    for (const char* text : {"one", "bad", "three", "four"}) {
        message_session_->Deliver(MakeKeltoMessage(std::string("m-") + text, "c1", "bob", text));
    }
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"one", "three", "four"}));
    // What Taliq saw: the refused one three times at once, then the later
    // ones, and it again after each completion in its conversation.
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() >= 4; }));
    ASSERT_TRUE(WaitUntilIdle());
    std::vector<std::string> attempts;
    for (const auto& record : peer_.cgi().RecordsFor("tq_sendmsg")) {
        for (const char* text : {"one", "bad", "three", "four"}) {
            if (record.message_text.find(std::string("\"") + text + "\"") != std::string::npos) {
                attempts.push_back(text);
            }
        }
    }
    ASSERT_GE(attempts.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(attempts.begin(), attempts.begin() + 5),
              (std::vector<std::string>{"one", "bad", "bad", "bad", "three"}));
    EXPECT_EQ(manager_->counters().unreachable_failures, 0u);

    // Once accepted, it goes after what was written after it.
    messages_.ClearFaults();
    message_session_->Deliver(MakeKeltoMessage("m-five", "c1", "bob", "five"));
    ASSERT_TRUE(messages_.WaitForMessages(5, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"one", "three", "four", "five", "bad"}));
    EXPECT_EQ(manager_->counters().dropped, 0u);
    EXPECT_TRUE(Contains(log_.Texts(),
                         "[MessageSendingManager] Enter negative retrying. MessageLocalId: m-bad."));
}

// A message whose own answer keeps being a 503 while Taliq answers the others
// is taken as refused at its fifth such failure: the messages behind it in
// its conversation go on, and it waits in negative retry.
TEST_F(MessageSendingManagerTest, AMessageWhoseOwnAnswerKeepsBeingA503IsTakenAsRefused) {
    auto options = RetryOptions(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    MakeManager(options);
    Ready();
    messages_.AddFault({.text = "bad", .http_status = 503, .times = peer::SendFault::kAlways});
    for (const char* text : {"bad", "f1", "f2"}) {
        message_session_->Deliver(MakeKeltoMessage(std::string("m-") + text, "c1", "bob", text));
    }
    // Another conversation goes on meanwhile: Taliq answers it.
    int others = 0;
    auto sent_in = [&](const std::string& conversation) {
        std::vector<std::string> texts;
        for (const auto& message : messages_.Messages()) {
            if (message.conversation_id == conversation) {
                texts.push_back(message.text);
            }
        }
        return texts;
    };
    ASSERT_TRUE(WaitUntil([&] {
        if (sent_in("c1").size() == 2) {
            return true;
        }
        if (static_cast<int>(sent_in("c2").size()) == others) {
            ++others;
            message_session_->Deliver(
                MakeKeltoMessage("m-o" + std::to_string(others), "c2", "carol", "o" + std::to_string(others)));
        }
        return false;
    }));
    EXPECT_EQ(sent_in("c1"), (std::vector<std::string>{"f1", "f2"}));
    ASSERT_TRUE(WaitUntilIdle());
    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Message m-bad failed 5 times while Taliq "
                                "answered the others: taken as refused."));
    EXPECT_TRUE(Contains(lines,
                         "[MessageSendingManager] Enter negative retrying. MessageLocalId: m-bad."));
}

// Taliq out of reach in each way it can be: the items keep their places and
// counters however long it lasts, nothing is replaced or dropped, and when it
// is back each goes once, in the order written.
enum class Outage { kConnectionRefused, kServerError, kClosedWithoutAnswer, kCodeUnreadable };

class OutageTest : public test::SenderFixture, public ::testing::WithParamInterface<Outage> {
protected:
    void Begin() {
        switch (GetParam()) {
            case Outage::kConnectionRefused:
                peer_.peer().SetRefusing(true);
                break;
            case Outage::kServerError:
                peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
                break;
            case Outage::kClosedWithoutAnswer:
                peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Close());
                break;
            case Outage::kCodeUnreadable: {
                // A 200 that is no cgi answer (a proxy's page, say).
                auto answer = peer::CgiAnswer::Raw("<html>", std::nullopt);
                answer.raw_header_lines.push_back("Error-Code:<none>");
                peer_.cgi().ScriptAlways("tq_sendmsg", answer);
                break;
            }
        }
    }
    void End() {
        peer_.peer().SetRefusing(false);
        peer_.cgi().ClearScripts();
    }
    void TearDown() override {
        SenderFixture::TearDown();
        journal_.reset();
    }

    test::TempDir dir_;
    std::shared_ptr<MessageJournal> journal_ =
        MessageJournal::Open({.file = dir_ / "journal" / "MessageJournal.db"});
};

TEST_P(OutageTest, AnOutageKeepsTheOrderAndSendsEachOnceWhenTaliqIsBack) {
    auto options = RetryOptions(std::chrono::milliseconds(5), std::chrono::milliseconds(40));
    options.journal = journal_;
    MakeManager(options);
    Ready();
    Begin();
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "a1",
                                               {MakeKeltoFile("a.png", model::KeltoFile::kImage)}));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "b1"));
    message_session_->Deliver(MakeKeltoMessage("m3", "c1", "bob", "a2"));
    message_session_->Deliver(MakeKeltoMessage("m4", "c2", "carol", "b2"));
    // Many rounds of retries: more than the immediate retries and the file's
    // replacement would take, and the hour of negative retrying passes.
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures >= 12; }));
    clock_.Advance(std::chrono::hours(2));
    const auto failures = manager_->counters().unreachable_failures;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures >= failures + 4; }));
    EXPECT_TRUE(messages_.Messages().empty());
    EXPECT_EQ(manager_->counters().queued, 5u);
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
    EXPECT_EQ(journal_->Count(JournalDirection::kToTaliq), 5u);

    End();
    ASSERT_TRUE(messages_.WaitForMessages(5, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    std::map<std::string, std::vector<std::string>> sent;
    for (const auto& message : messages_.Messages()) {
        sent[message.conversation_id].push_back(message.content_type == 0 ? message.text
                                                                          : "file:" + message.file_id);
    }
    EXPECT_EQ(sent["c1"], (std::vector<std::string>{"a1", "file:id-a.png", "a2"}));
    EXPECT_EQ(sent["c2"], (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(messages_.Messages().size(), 5u);
    EXPECT_EQ(manager_->counters().dropped, 0u);
    EXPECT_EQ(manager_->counters().queued, 0u);
    EXPECT_EQ(journal_->Count(JournalDirection::kToTaliq), 0u);
    const auto lines = log_.Texts();
    EXPECT_FALSE(Contains(lines, "[MessageSendingManager] Send file message failed, generate a text "
                                 "message for replaceing."));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("Enter negative retrying") != std::string::npos;
              }),
              0);
}

// However Taliq fails, while it is out each wait ends in one try, the
// waiting conversations taking turns: the server sees one send per backoff
// step, not one per waiting conversation; and once a try gets through the
// rest follow at once.
TEST_P(OutageTest, WhileTaliqIsOutEachWaitEndsInOneTryTakingTurns) {
    auto options = RetryOptions(std::chrono::milliseconds(20), std::chrono::milliseconds(80));
    MakeManager(options);
    Ready();
    Begin();
    // The first goes and fails; the others find Taliq out and wait.
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "t1"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    constexpr int kConversations = 4;
    for (int c = 2; c <= kConversations; ++c) {
        const std::string n = std::to_string(c);
        message_session_->Deliver(MakeKeltoMessage("m" + n, "c" + n, "bob", "t" + n));
    }
    constexpr std::uint64_t kWaits = 3 * kConversations;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures >= kWaits; }));
    DrainSend();
    const auto counters = manager_->counters();
    // One try per wait that ended, none beside it.
    EXPECT_EQ(counters.attempts_started, counters.probes + 1);
    EXPECT_LE(counters.probes, counters.outage_waits_ended);
    // Every conversation had its turns.
    const auto lines = log_.Texts();
    for (int c = 1; c <= kConversations; ++c) {
        const std::string id = "KeltoMessageId: m" + std::to_string(c) + ",";
        const auto tries = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("Begin send taliq message") != std::string::npos &&
                   line.find(id) != std::string::npos;
        });
        EXPECT_GE(tries, 2) << "m" << c;
    }
    End();
    ASSERT_TRUE(messages_.WaitForMessages(kConversations, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(messages_.Messages().size(), static_cast<std::size_t>(kConversations));
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(EachKind, OutageTest,
                         ::testing::Values(Outage::kConnectionRefused, Outage::kServerError,
                                           Outage::kClosedWithoutAnswer, Outage::kCodeUnreadable));

TEST_F(MessageSendingManagerTest, TheOutageRetryBacksOffAndAnUploadOutOfReachIsNotReplaced) {
    auto options = RetryOptions(std::chrono::milliseconds(20), std::chrono::milliseconds(160));
    MakeManager(options);
    Ready();
    // The CDN out of reach: the upload fails, the message is not replaced.
    files_->SetAnswer([](const model::KeltoFile&) {
        auto result = MakeResult();
        result->transferError = kCdnPackNoRetriesLeft;
        return result;
    });
    message_session_->Deliver(
        MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("p.png", model::KeltoFile::kImage)}));
    // Rounds at about 20, 40, 80, 160, 160 ms: no more than the doubling
    // allows in the time (a loaded machine only makes them fewer).
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return files_->uploads() >= 7; }));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(20 + 40 + 80 + 160 + 160));
    EXPECT_TRUE(messages_.Messages().empty());

    files_->SetAnswer(nullptr);
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"file:id-p.png"}));
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
}

// A send that reached Taliq and got no answer waits for its own backoff:
// answers to other calls, a login and ticks say nothing of the sends, and a
// new message in another conversation waits with it rather than try the
// server in trouble. One that could not reach Taliq at all is woken by any
// answer (SeenBackTest).
TEST_F(MessageSendingManagerTest, ASendLeftUnansweredHoldsEverySendUntilItsWaitEnds) {
    auto options = RetryOptions(std::chrono::hours(1), std::chrono::hours(1));
    MakeManager(options);
    Ready();
    peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Close());
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    // Taliq answers other calls and a login, and ticks pass.
    for (int i = 0; i < 3; ++i) {
        std::promise<void> answered;
        Threads()->logic_thread->Post([&] {
            cgi_session_->QueryActivatedUser([&](const auto&, const auto&) { answered.set_value(); });
        });
        ASSERT_EQ(answered.get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
    }
    const auto logins = peer_.cgi().RecordsFor("tq_refresh_skey").size();
    login_->RefreshSessionKey();
    ASSERT_TRUE(WaitUntil([&] { return peer_.cgi().RecordsFor("tq_refresh_skey").size() > logins; }));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "two"));
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended > ticks + 3; }));
    test::DrainThread(Threads()->logic_thread);
    DrainSend();
    EXPECT_EQ(manager_->counters().attempts_started, 1u);
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), 1u);
    EXPECT_EQ(manager_->counters().queued, 2u);
}

// An upload that finds the CDN out of reach waits for the CDN: the texts
// Taliq answers meanwhile do not send it again, a new image waits with it, and
// a document going to Brel, the other file server, goes and says nothing of
// the CDN.
TEST_F(MessageSendingManagerTest, AnUploadOutOfReachWaitsForItsOwnFileServerAlone) {
    auto options = RetryOptions(std::chrono::hours(1), std::chrono::hours(1));
    MakeManager(options);
    Ready();
    files_->SetAnswer([&](const model::KeltoFile& file) {
        if (file.kind != model::KeltoFile::kImage) {
            return test::FakeFileSendingManager::Success(file);
        }
        auto result = MakeResult();
        result->transferError = kCdnPackNoRetriesLeft;
        return result;
    });
    message_session_->Deliver(
        MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("p.png", model::KeltoFile::kImage)}));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    for (int i = 1; i <= 5; ++i) {
        message_session_->Deliver(
            MakeKeltoMessage("t" + std::to_string(i), "c2", "carol", "text " + std::to_string(i)));
        ASSERT_TRUE(messages_.WaitForMessages(static_cast<std::size_t>(i), test::kGiveUpAfter));
    }
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(files_->uploads(), 1);

    message_session_->Deliver(
        MakeKeltoMessage("m3", "c3", "dave", "", {MakeKeltoFile("q.png", model::KeltoFile::kImage)}));
    message_session_->Deliver(MakeKeltoMessage("m4", "c4", "dave", "", {MakeKeltoFile("d.pdf")}));
    ASSERT_TRUE(messages_.WaitForMessages(6, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(files_->uploads(), 2);
    EXPECT_EQ(SentTexts().back(), "file:id-d.pdf");
    EXPECT_EQ(manager_->counters().queued, 2u);
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
}

TEST_F(MessageSendingManagerTest, ABare200AnswerIsNoSendAndTheMessageKeepsItsPlace) {
    auto options = RetryOptions(std::chrono::milliseconds(20), std::chrono::milliseconds(40));
    MakeManager(options);
    Ready();
    // Something between this side and Taliq answers twice with its own page.
    for (int i = 0; i < 2; ++i) {
        peer_.cgi().Script("tq_sendmsg", peer::CgiAnswer::Raw("<html>sign in</html>", std::nullopt));
    }
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "two"));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(manager_->counters().unreachable_failures, 2u);
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
    EXPECT_EQ(manager_->counters().dropped, 0u);
}

// Taliq seen back ends the wait at once, however long the backoff has grown.
class SeenBackTest : public test::SenderFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(SeenBackTest, TaliqSeenBackResumesEveryWaitingConversationAtOnce) {
    const bool by_login = GetParam();
    auto options = RetryOptions(std::chrono::hours(1), std::chrono::hours(1));
    MakeManager(options);
    Ready();
    peer_.peer().SetRefusing(true);
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "two"));
    // The other conversation tried too, or held behind the outage the first
    // failure began.
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures >= 1; }));
    ASSERT_TRUE(WaitUntilIdle());
    const auto failures = manager_->counters().unreachable_failures;
    peer_.peer().SetRefusing(false);
    // Back, but nothing says so yet: the retry is an hour away.
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended > ticks + 3; }));
    EXPECT_TRUE(messages_.Messages().empty());

    if (by_login) {
        login_->RefreshSessionKey();
    } else {
        // Any other transfer that gets through after the network failed.
        std::promise<void> answered;
        Threads()->logic_thread->Post([&] {
            cgi_session_->QueryActivatedUser([&](const auto&, const auto&) { answered.set_value(); });
        });
        ASSERT_EQ(answered.get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
    }
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    EXPECT_EQ(manager_->counters().unreachable_failures, failures);
}

INSTANTIATE_TEST_SUITE_P(LoginOrTransfer, SeenBackTest, ::testing::Bool());

// Sends that went out before Taliq was known out fail one by one while the
// probe is on the wire (as sends held to their time-out do): none of them
// arms a wait of its own, so no try goes beside the probe, however many fail
// and however many steps they take; the probe's own end decides.
TEST_F(MessageSendingManagerTest, ASendFailingLateBesideTheProbeStartsNoSecondTry) {
    constexpr auto kStep = std::chrono::milliseconds(100);
    MakeManager(RetryOptions(kStep, kStep));
    Ready();
    constexpr int kLate = 5;
    std::vector<std::shared_ptr<peer::AnswerGate>> late;
    for (int c = 2; c <= kLate + 1; ++c) {
        late.push_back(std::make_shared<peer::AnswerGate>());
        messages_.AddFault(
            {.conversation_id = "c" + std::to_string(c), .http_status = 503, .gate = late.back()});
    }
    messages_.AddFault({.conversation_id = "c1", .http_status = 503});
    // Every later try is held, then answered 503: the probe stays out.
    auto held = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.http_status = 503, .gate = held, .times = peer::SendFault::kAlways});
    for (int c = 2; c <= kLate + 1; ++c) {
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(c), "c" + std::to_string(c),
                                                   "bob", "t" + std::to_string(c)));
        ASSERT_TRUE(late[static_cast<std::size_t>(c - 2)]->WaitUntilWaiting(1, test::kGiveUpAfter));
    }
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "t1"));
    ASSERT_TRUE(held->WaitUntilWaiting(1, test::kGiveUpAfter)) << "no probe";
    for (const auto& gate : late) {
        const auto failures = manager_->counters().unreachable_failures;
        gate->Open();
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures > failures; }));
        // Longer than a step: a wait armed by this failure would have ended.
        std::this_thread::sleep_for(2 * kStep);
    }
    DrainSend();
    const std::size_t beside = held->waiting() - 1;
    EXPECT_EQ(held->waiting(), 1u) << "tries beside the probe";
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), static_cast<std::size_t>(kLate + 2));
    // The probe fails: from then on one try per step, taking turns.
    messages_.ClearFaults();
    messages_.AddFault({.http_status = 503, .times = peer::SendFault::kAlways});
    const auto before = manager_->counters();
    held->Open();
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().outage_waits_ended >= before.outage_waits_ended + 10; }));
    DrainSend();
    const auto after = manager_->counters();
    EXPECT_LE(after.attempts_started - before.attempts_started,
              after.outage_waits_ended - before.outage_waits_ended + 1);
    std::cout << "[ figures ] " << kLate << " sends under way before the outage failed beside the probe: "
              << beside << " tries went beside it; then "
              << after.attempts_started - before.attempts_started << " tries in "
              << after.outage_waits_ended - before.outage_waits_ended << " steps" << std::endl;
    messages_.ClearFaults();
    ASSERT_TRUE(messages_.WaitForMessages(kLate + 1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(messages_.Messages().size(), static_cast<std::size_t>(kLate + 1));
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
}

// The server flaps: outage 1's try (c1's retry) is out when a send begun
// before it gets through, and the next send's failure begins outage 2, whose
// try goes too. Outage 1's try then fails (its connection closed) or fails
// alone (its own 503 while others got through): no try goes beside outage
// 2's, however many steps pass, and once Taliq is back each message arrives
// once, in order.
class FlapTest : public test::SenderFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(FlapTest, ATryOfAnEndedOutageEndingLateStartsNoTryBesideTheNext) {
    const bool alone = GetParam();
    constexpr auto kStep = std::chrono::milliseconds(150);
    MakeManager(RetryOptions(kStep, kStep));
    Ready();
    auto before_outage = std::make_shared<peer::AnswerGate>();
    auto first_try = std::make_shared<peer::AnswerGate>();
    auto later = std::make_shared<peer::AnswerGate>();
    struct OpenAtEnd {
        std::vector<std::shared_ptr<peer::AnswerGate>> gates;
        ~OpenAtEnd() {
            for (const auto& gate : gates) {
                gate->Open();
            }
        }
    } open_at_end{{before_outage, first_try, later}};
    messages_.AddFault({.conversation_id = "c0", .gate = before_outage});
    messages_.AddFault({.conversation_id = "c1", .http_status = 503});
    if (alone) {
        messages_.AddFault({.conversation_id = "c1", .http_status = 503, .gate = first_try});
    } else {
        messages_.AddFault({.conversation_id = "c1", .close = true, .gate = first_try});
    }
    messages_.AddFault({.conversation_id = "c2", .http_status = 503});
    messages_.AddFault({.http_status = 503, .gate = later, .times = peer::SendFault::kAlways});

    message_session_->Deliver(MakeKeltoMessage("m0", "c0", "bob", "zero"));
    ASSERT_TRUE(before_outage->WaitUntilWaiting(1, test::kGiveUpAfter));
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    ASSERT_TRUE(first_try->WaitUntilWaiting(1, test::kGiveUpAfter)) << "outage 1's try";
    // The send begun before outage 1 gets through: the outage is over.
    before_outage->Open();
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(2));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "bob", "two"));
    ASSERT_TRUE(later->WaitUntilWaiting(1, test::kGiveUpAfter)) << "outage 2's try";
    // A conversation waits on Taliq: a wait armed beside the try out would
    // end in a try of its.
    message_session_->Deliver(MakeKeltoMessage("m3", "c3", "bob", "three"));
    DrainSend();
    first_try->Open();
    ASSERT_TRUE(WaitForAttemptsFinished(4));
    std::this_thread::sleep_for(4 * kStep);
    DrainSend();
    std::cout << "[ figures ] outage 1's try " << (alone ? "failing alone" : "failing")
              << " while outage 2's is out: " << later->waiting() << " held at the peer, "
              << peer_.cgi().RecordsFor("tq_sendmsg").size() << " requests" << std::endl;
    EXPECT_EQ(later->waiting(), 1u) << "tries beside outage 2's";
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), 5u);

    messages_.ClearFaults();
    later->Open();
    ASSERT_TRUE(messages_.WaitForMessages(4, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    std::map<std::string, std::vector<std::string>> sent;
    for (const auto& message : messages_.Messages()) {
        sent[message.conversation_id].push_back(message.text);
    }
    EXPECT_EQ(sent, (std::map<std::string, std::vector<std::string>>{
                        {"c0", {"zero"}}, {"c1", {"one"}}, {"c2", {"two"}}, {"c3", {"three"}}}));
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(FailsOrFailsAlone, FlapTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FailsAlone" : "Fails"; });

// While Taliq is out, the step's try comes to a conversation whose message
// has no receivers left once the non-accounts are taken out: it calls no
// server, so the try goes on to the next conversation waiting, whose message
// goes at the same wait's end rather than a doubled step later.
TEST_F(MessageSendingManagerTest, AMessageWithNoAccountAmongItsReceiversLeavesTheTryToTheNext) {
    constexpr auto kStep = std::chrono::milliseconds(1000);
    ASSERT_NO_FATAL_FAILURE(OneWaitsOnTaliq(RetryOptions(kStep, 20 * kStep)));
    // First in the turn: its receiver is no account.
    message_session_->Deliver(MakeKeltoMessage("m0", "a-none", "zed", "nobody"));
    DrainSend();
    ASSERT_EQ(manager_->counters().attempts_started, 1u) << "Taliq is out: it waits";
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    const auto counters = manager_->counters();
    std::cout << "[ figures ] c1's retry went after " << counters.outage_waits_ended
              << " wait(s) of the outage" << std::endl;
    EXPECT_EQ(counters.outage_waits_ended, 1u);
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"one"}));
    EXPECT_EQ(counters.dropped, 1u);
    EXPECT_TRUE(Contains(log_.Texts(), "[MessageSendingManager] Cannot retry error, discard message: m0."));
}

// Documents go to the Brel test peer through the real uploader, each attempt
// from a file of its own ("<name>.<attempt>" under `documents_`), as the file
// sending manager copies one for each; the waits of the outages that had
// ended when each upload began are kept.
class BrelUploadTest : public test::SenderFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        files_->SetUpload(
            [this](const std::shared_ptr<model::KeltoFile>& file, ResultCallback done) {
                const std::string name = base::WideToUtf8(file->fileName);
                auto uploader = std::make_shared<BrelUploader>(cgi_session_, session_);
                {
                    std::lock_guard lock(mutex_);
                    const int attempt = ++attempts_[name];
                    uploads_.push_back({name + "." + std::to_string(attempt),
                                        manager_->counters().outage_waits_ended});
                    uploader->SetPath(documents_.path() / uploads_.back().first);
                }
                uploader->SetCallback([done](const std::shared_ptr<Result>& result) {
                    if (result->Succeeded()) {
                        result->SetValue(kResultFileType, model::TaliqFile::kBrelFile);
                    }
                    done(result);
                });
                Threads()->send_file_thread->Post([uploader] { uploader->Upload(); });
            });
    }

    std::filesystem::path Document(const std::string& name) const {
        return documents_.path() / name;
    }
    // Each upload begun: its file, and the outage waits ended by then.
    std::vector<std::pair<std::string, std::uint64_t>> Uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

    test::TempDir documents_{"ktq-docs"};
    peer::BrelService brel_{peer_.cgi()};
    std::shared_ptr<network::Session> session_ = std::make_shared<network::Session>(
        Threads()->network_thread, std::shared_ptr<base::InterprocessMessageSource>());
    std::mutex mutex_;
    std::map<std::string, int> attempts_;
    std::vector<std::pair<std::string, std::uint64_t>> uploads_;
};

// Brel out: both documents' first uploads are answered 503. The one try after
// Brel's first wait goes to c1's document, whose upload cannot read its file.
// Gone before the upload's first request, Brel was never asked: c2's document
// takes the try at the same wait's end. Shrunk once the upload was under way
// (its first piece went, the next cannot be read), Brel was asked: c2's waits
// for the next step. Brel is asked once per step either way, and c1's
// document goes whole at its delayed retry, as an unreadable file always has.
TEST_P(BrelUploadTest, AnUnreadableDocumentSpendsBrelsTryOnlyOnceItsUploadAskedBrel) {
    const bool shrinks = GetParam();
    constexpr auto kStep = std::chrono::milliseconds(300);
    MakeManager(RetryOptions(kStep, kStep));
    Ready();
    std::string content(1200000, 'd');
    for (std::size_t i = 0; i < content.size(); i += 4096) {
        content[i] = static_cast<char>(i / 4096);
    }
    for (const char* name : {"one.pdf.1", "one.pdf.3", "two.pdf.1", "two.pdf.2"}) {
        test::WriteFile(Document(name), content);
    }
    if (shrinks) {
        test::WriteFile(Document("one.pdf.2"), content);
        // Once its upload was made, before the first piece goes.
        brel_.SetCreatedHook([&] {
            std::error_code ignored;
            std::filesystem::resize_file(Document("one.pdf.2"), 600000, ignored);
        });
    }
    // The two first uploads go side by side before Brel is known out.
    auto first_answers = std::make_shared<peer::AnswerGate>();
    for (int i = 0; i < 2; ++i) {
        peer::CgiAnswer answer = peer::CgiAnswer::Status(503);
        answer.gate = first_answers;
        peer_.cgi().Script("tq_brelcreate", answer);
    }
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("one.pdf")}));
    message_session_->Deliver(
        MakeKeltoMessage("m2", "c2", "carol", "", {MakeKeltoFile("two.pdf")}));
    ASSERT_TRUE(first_answers->WaitUntilWaiting(2, test::kGiveUpAfter));
    first_answers->Open();
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    const auto uploads = Uploads();
    std::uint64_t c2_waits = 0;
    for (const auto& [file, waits] : uploads) {
        c2_waits = file == "two.pdf.2" ? waits : c2_waits;
    }
    const auto pieces = brel_.Pieces();
    std::cout << "[ figures ] the try after Brel's first wait went to a document "
              << (shrinks ? "that shrank after its first piece went" : "gone before its upload")
              << ": " << pieces.size() << " piece(s) at Brel, tq_brelcreate asked "
              << peer_.cgi().RecordsFor("tq_brelcreate").size()
              << " times; the next document's upload began after " << c2_waits
              << " wait(s) of Brel's outage" << std::endl;
    ASSERT_EQ(uploads.size(), 4u);
    EXPECT_EQ(uploads[2].first, "one.pdf.2");
    EXPECT_EQ(uploads[3].first, "two.pdf.2");
    EXPECT_EQ(c2_waits, shrinks ? 2u : 1u);
    ASSERT_EQ(messages_.Messages().size(), 1u);
    EXPECT_EQ(messages_.Messages()[0].conversation_id, "c2");

    // Its delayed retry: the tick tries it two seconds on.
    clock_.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    std::map<std::string, int> sent;
    for (const auto& message : messages_.Messages()) {
        ++sent[message.conversation_id];
        const auto stored = brel_.File(message.file_id);
        ASSERT_TRUE(stored) << message.file_id;
        EXPECT_TRUE(stored->complete);
        EXPECT_TRUE(stored->content == content);
    }
    EXPECT_EQ(sent, (std::map<std::string, int>{{"c1", 1}, {"c2", 1}}));
    // The shrunk upload's first piece only, its file never complete.
    EXPECT_EQ(brel_.Files().size(), shrinks ? 3u : 2u);
    EXPECT_EQ(manager_->counters().refused_failures, 1u);
    EXPECT_FALSE(Contains(log_.Texts(),
                          "[MessageSendingManager] Send file message failed, "
                          "generate a text message for replaceing."));
}

INSTANTIATE_TEST_SUITE_P(GoneOrShrunk, BrelUploadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shrunk" : "Gone"; });

// With room for one attempt in flight, Taliq's try comes due while an upload
// holds that room; the upload then fails against the CDN, which stays out.
// The kept try goes as soon as the room frees: the text waiting on Taliq is
// sent then, not whenever unrelated traffic happens to restart it.
TEST_F(MessageSendingManagerTest, ATryKeptAtTheInFlightBoundGoesWhenThePlaceFrees) {
    constexpr auto kStep = std::chrono::milliseconds(1000);
    auto options = RetryOptions(kStep, kStep);
    options.max_in_flight = 1;
    ASSERT_NO_FATAL_FAILURE(OneWaitsOnTaliq(options));
    files_->SetHold(true);
    files_->SetAnswer([](const model::KeltoFile&) {
        auto result = MakeResult();
        result->transferError = kCdnPackNoRetriesLeft;
        return result;
    });
    message_session_->Deliver(
        MakeKeltoMessage("m2", "c2", "carol", "", {MakeKeltoFile("p.png", model::KeltoFile::kImage)}));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    // Taliq's wait ends while the upload holds the one place: the try is kept.
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().outage_waits_ended >= 1; }));
    DrainSend();
    ASSERT_EQ(manager_->counters().attempts_started, 2u);
    const auto released = std::chrono::steady_clock::now();
    files_->Release();
    files_->SetHold(false);
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - released);
    std::cout << "[ figures ] the text went " << after.count() << " ms after the place freed (a step is "
              << kStep.count() << " ms)" << std::endl;
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"one"}));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_GE(manager_->counters().unreachable_failures, 2u) << "the upload failed against the CDN";
}

// Taliq answers another call after a send failed to reach it and before the
// send thread handled that failure: the answer still ends the wait, though
// nothing was waiting for it yet when it came.
TEST_F(MessageSendingManagerTest, AnAnswerBetweenASendsFailureAndItsHandlingIsNotLost) {
    auto options = RetryOptions(std::chrono::hours(1), std::chrono::hours(1));
    MakeManager(options);
    Ready();
    // A fresh state: the failure below is the one marked.
    network::NetworkState::CreateInstance();
    peer_.peer().SetRefusing(true);
    // The send goes out while the network thread is held, so it fails only
    // once the send thread is held too.
    auto network = test::HoldThread(Threads()->network_thread);
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().attempts_started == 1; }));
    auto send = test::HoldThread(Threads()->send_message_thread);
    network->set_value();
    ASSERT_TRUE(WaitUntil([&] { return network::NetworkState::Instance()->HasFailure(); }));
    // Its failure waits on the held send thread while Taliq answers.
    peer_.peer().SetRefusing(false);
    std::promise<void> answered;
    Threads()->logic_thread->Post([&] {
        cgi_session_->QueryActivatedUser([&](const auto&, const auto&) { answered.set_value(); });
    });
    ASSERT_EQ(answered.get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
    send->set_value();
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    EXPECT_EQ(manager_->counters().unreachable_failures, 1u);
    EXPECT_EQ(manager_->counters().outage_waits_ended, 1u);
}

// A message whose own answer is a 503 while other sends get through counts
// such failures minutes apart only: a server shedding load fails one now and
// then, and that must not make a refusal of it within seconds.
TEST_F(MessageSendingManagerTest, AMessagesLoneFailuresCountMinutesApart) {
    test::TempDir dir;
    auto journal = MessageJournal::Open({.file = dir / "journal" / "MessageJournal.db"});
    auto options = RetryOptions(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    options.lone_failure_spacing = std::chrono::minutes(2);
    options.journal = journal;
    MakeManager(options);
    Ready();
    messages_.AddFault({.text = "bad", .http_status = 503, .times = peer::SendFault::kAlways});
    message_session_->Deliver(MakeKeltoMessage("m-bad", "c1", "bob", "bad"));
    message_session_->Deliver(MakeKeltoMessage("m-f1", "c1", "bob", "f1"));
    auto lone_failures = [&] {
        const auto pending = journal->Pending(JournalDirection::kToTaliq);
        return pending.empty() ? 0u : pending.front().attempts.lone_unreachable;
    };
    // Another conversation's send gets through before each of its tries.
    int others = 0;
    auto one_round = [&] {
        const auto refused = messages_.refused();
        ++others;
        const std::string n = std::to_string(others);
        message_session_->Deliver(MakeKeltoMessage("m-o" + n, "c2", "carol", "o" + n));
        ASSERT_TRUE(messages_.WaitForMessages(static_cast<std::size_t>(others), test::kGiveUpAfter));
        ASSERT_TRUE(WaitUntil([&] { return messages_.refused() > refused; }));
        ASSERT_TRUE(WaitUntilIdle());
    };
    for (int round = 0; round < 8; ++round) {
        one_round();
    }
    EXPECT_EQ(lone_failures(), 1u);
    for (std::uint32_t counted = 2; counted <= kLoneFailuresRefused; ++counted) {
        clock_.Advance(std::chrono::minutes(2));
        ASSERT_TRUE(WaitUntil([&] {
            if (lone_failures() >= counted || HasFatalFailure()) {
                return true;
            }
            one_round();
            return false;
        }));
        EXPECT_EQ(lone_failures(), counted);
    }
    // Taken as refused at the fifth: the one behind it goes.
    ASSERT_TRUE(WaitUntil([&] {
        const auto texts = SentTexts();
        return std::find(texts.begin(), texts.end(), "f1") != texts.end();
    }));
    EXPECT_TRUE(Contains(log_.Texts(), "[MessageSendingManager] Message m-bad failed 5 times while "
                                       "Taliq answered the others: taken as refused."));
    manager_->Stop();
    ASSERT_TRUE(WaitUntilIdle());
    manager_.reset();
}

// A message Taliq answers 503 while the sends of another conversation get
// through fails alone: it waits its own backoff, doubling, and holds nobody
// else. It is not tried again after each of the others' answers, and no
// outage of the sends is armed, so the others go as they come.
TEST_F(MessageSendingManagerTest, AMessageFailingAloneWaitsItsOwnBackoffAndHoldsNobody) {
    using std::chrono::milliseconds;
    const milliseconds first(100);
    auto options = RetryOptions(first, milliseconds(1600));
    // Never counted twice here: it stays a message that fails alone.
    options.lone_failure_spacing = std::chrono::hours(1);
    MakeManager(options);
    Ready();
    messages_.AddFault({.text = "bad", .http_status = 503, .times = peer::SendFault::kAlways});
    // Its first failure: no other send got through since it came, so that
    // may be the sends' outage, and the next send waits for it.
    message_session_->Deliver(MakeKeltoMessage("m-bad", "c1", "bob", "bad"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    // Another conversation's send gets through (as the probe, or after it):
    // the outage is over and the bad one, tried again, now fails alone.
    message_session_->Deliver(MakeKeltoMessage("m-o0", "c2", "carol", "o0"));
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    const auto probes = manager_->counters().probes;
    const auto tries_before = messages_.refused();
    const auto begun = std::chrono::steady_clock::now();
    // The others: one every 50 ms for 1.5 s, each through.
    constexpr std::size_t kOthers = 30;
    for (std::size_t n = 1; n <= kOthers; ++n) {
        message_session_->Deliver(
            MakeKeltoMessage("m-o" + std::to_string(n), "c2", "carol", "o" + std::to_string(n)));
        ASSERT_TRUE(messages_.WaitForMessages(n + 1, test::kGiveUpAfter)) << n;
        std::this_thread::sleep_for(milliseconds(50));
    }
    const auto tries = messages_.refused() - tries_before;
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    // One try after each of its waits, the first of them under way at the
    // start.
    const std::size_t allowed = test::MostRequests(
        std::chrono::duration_cast<milliseconds>(elapsed), first, milliseconds(1600), 0);
    EXPECT_LE(tries, allowed) << "tried again on the others' answers";
    EXPECT_GE(tries, 2u) << "never tried again";
    EXPECT_EQ(manager_->counters().probes, probes) << "its failures held the others";
    EXPECT_EQ(manager_->counters().dropped, 0u);
    manager_->Stop();
    ASSERT_TRUE(WaitUntilIdle());
    manager_.reset();
}

// Sends answered 503 while Taliq answers every other call (logins, queries,
// as fetches are): an outage of the sends, however long. Twice the negative
// retry limit passes, and nothing is taken as refused, dropped or reordered.
TEST_F(MessageSendingManagerTest, ASendOutageTwiceTheNegativeRetryLimitDiscardsNothing) {
    auto options = RetryOptions(std::chrono::milliseconds(1), std::chrono::milliseconds(10));
    options.negative_retry_limit = std::chrono::minutes(1);
    MakeManager(options);
    Ready();
    peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
    for (const auto& [id, conversation] :
         std::vector<std::pair<std::string, std::string>>{{"a1", "c1"}, {"b1", "c2"}, {"a2", "c1"}}) {
        message_session_->Deliver(MakeKeltoMessage(id, conversation, "bob", id));
    }
    for (int round = 0; round < 12; ++round) {
        const auto failures = manager_->counters().unreachable_failures;
        std::promise<void> answered;
        Threads()->logic_thread->Post([&] {
            cgi_session_->QueryActivatedUser([&](const auto&, const auto&) { answered.set_value(); });
        });
        ASSERT_EQ(answered.get_future().wait_for(test::kGiveUpAfter), std::future_status::ready);
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures > failures; }));
        clock_.Advance(std::chrono::seconds(10));
    }
    peer_.cgi().ClearScripts();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    std::map<std::string, std::vector<std::string>> sent;
    for (const auto& message : messages_.Messages()) {
        sent[message.conversation_id].push_back(message.text);
    }
    EXPECT_EQ(sent["c1"], (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(sent["c2"], (std::vector<std::string>{"b1"}));
    EXPECT_EQ(messages_.Messages().size(), 3u);
    EXPECT_EQ(manager_->counters().dropped, 0u);
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
    EXPECT_FALSE(Contains(log_.Texts(), "[MessageSendingManager] Enter negative retrying. MessageLocalId: a1."));
}

TEST_F(MessageSendingManagerTest, ATextFailingForGoodIsRetriedForTheHourThenDropped) {
    MakeManager();
    Ready();
    messages_.AddFault({.code = -1, .times = peer::SendFault::kAlways});
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "doomed"));
    // The first attempt and two at once; then it waits in negative retrying.
    ASSERT_TRUE(WaitForAttemptsFinished(3));
    DrainSend();
    EXPECT_EQ(manager_->counters().attempts_started, 3u);
    EXPECT_EQ(manager_->counters().queued, 1u);

    // An account reload restarts the queue: tried again within the hour.
    clock_.Advance(std::chrono::minutes(59));
    ReloadAccounts({"alice", "bob"});
    ASSERT_TRUE(WaitForAttemptsFinished(4));
    DrainSend();
    EXPECT_EQ(manager_->counters().queued, 1u);

    // Past the hour, the next failure drops it.
    clock_.Advance(std::chrono::minutes(2));
    ReloadAccounts({"alice", "bob"});
    ASSERT_TRUE(WaitForAttemptsFinished(5));
    DrainSend();
    EXPECT_EQ(manager_->counters().queued, 0u);
    EXPECT_EQ(manager_->counters().dropped, 1u);
    ReloadAccounts({"alice", "bob"});
    EXPECT_EQ(manager_->counters().attempts_started, 5u);
    messages_.ClearFaults();

    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Enter negative retrying. MessageLocalId: m1."));
    EXPECT_TRUE(
        Contains(lines, "[MessageSendingManager] Exceed max negative retry time. Discard message: m1."));
}

// An image that fails three times is replaced by the notice text, sent to
// the same receivers in the same conversation; the image is not tried again.
class AttachmentFailureTest : public test::SenderFixture,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(AttachmentFailureTest, AnAttachmentFailingThreeTimesGivesWayToTheNoticeText) {
    const bool upload_unreadable = GetParam();
    MakeManager();
    Ready();
    if (upload_unreadable) {
        files_->SetAnswer(
            [](const model::KeltoFile&) { return MakeErrorResult(kResultFileNotFound); });
    } else {
        messages_.AddFault({.code = -1, .times = 3});
    }
    message_session_->Deliver(MakeKeltoMessage(
        "m1", "c1", "bob", "", {MakeKeltoFile("p.png", model::KeltoFile::kImage)}));
    for (std::uint64_t attempt = 1; attempt < 3; ++attempt) {
        ASSERT_TRUE(WaitForAttemptsFinished(attempt));
        if (upload_unreadable) {
            // An unreadable file is tried again by the tick, two seconds on.
            DrainSend();
            EXPECT_EQ(manager_->counters().attempts_started, attempt);
            clock_.Advance(std::chrono::seconds(2));
        }
    }
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(4));
    EXPECT_EQ(files_->uploads(), 3);
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{MakeTransferFailedText(true, true)}));
    EXPECT_EQ(messages_.Messages()[0].receivers, (std::vector<std::string>{"bob"}));
    EXPECT_EQ(messages_.Messages()[0].conversation_id, "c1");
    EXPECT_EQ(StatisticCounters::TakeCounts().at(events::kMsgSendKeltoReceive), 1);
    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines,
                         "[MessageSendingManager] Send file message failed, generate a text "
                         "message for replaceing."));
}

INSTANTIATE_TEST_SUITE_P(UnreadableOrRefused, AttachmentFailureTest, ::testing::Bool());

TEST_F(MessageSendingManagerTest, StopAndStartKeepTheQueuesAndAStaleTickDoesNothing) {
    MakeManager();
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "queued before"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 1; }));
    manager_->Stop();
    EXPECT_FALSE(manager_->IsRunning());
    EXPECT_EQ(message_session_->stops, 1);
    EXPECT_EQ(files_->stops, 1);
    // While stopped: a login and a reload start nothing; new messages are ignored.
    Ready();
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "ignored"));
    DrainSend();
    EXPECT_EQ(manager_->counters().attempts_started, 0u);
    EXPECT_EQ(manager_->counters().queued, 1u);

    manager_->Start();
    EXPECT_EQ(message_session_->starts, 2);
    LogIn();
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"queued before"}));
    ASSERT_TRUE(WaitForAttemptsFinished(1));

    // A slow attempt in flight; the manager stops; the tick's wait that was
    // pending ends without freeing the conversation.
    files_->SetHold(true);
    message_session_->Deliver(MakeKeltoMessage("m3", "c2", "bob", "", {MakeKeltoFile("s.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m4", "c2", "bob", "behind"));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 2; }));
    manager_->Stop();
    // A tick under way when Stop came has ended; every later one sees it.
    DrainSend();
    clock_.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(WaitUntil([&] { return !manager_->counters().timer_armed; }));
    DrainSend();
    EXPECT_EQ(manager_->counters().attempts_started, 2u);
    // Started again, the tick frees the conversation.
    manager_->Start();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts().back(), "behind");
    files_->Release();
    ASSERT_TRUE(WaitForAttemptsFinished(3));
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));

    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Not running, ignore message."));
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Stop message sending manager."));
}

TEST_F(MessageSendingManagerTest, WhileNothingCanBeSentTheOldestBeyondTheCapAreDropped) {
    auto options = Options();
    options.max_waiting_items = 3;
    MakeManager(options);
    for (int i = 1; i <= 5; ++i) {
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(i),
                                                   i % 2 ? "odd" : "even", "bob",
                                                   "text " + std::to_string(i)));
    }
    DrainSend();
    EXPECT_EQ(manager_->counters().queued, 3u);
    EXPECT_EQ(manager_->counters().dropped, 2u);
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForAttemptsFinished(3));
    auto texts = SentTexts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"text 3", "text 4", "text 5"}));
    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Queue item exceeds max count. Discard message: m1."));
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Queue item exceeds max count. Discard message: m2."));
}

// At the bound no attempt starts, and the line says so once for each
// conversation refused. Those refused start as places free, in the order they
// were refused (not the conversations' order), with no restart from outside.
TEST_F(MessageSendingManagerTest, ConversationsRefusedAtTheInFlightBoundStartInTurnAsPlacesFree) {
    auto options = Options();
    options.max_in_flight = 1;
    MakeManager(options);
    Ready();
    files_->SetHold(true);
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("h.pdf")}));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    message_session_->Deliver(MakeKeltoMessage("m3", "c3", "bob", "three"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "bob", "two"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 3; }));
    DrainSend();
    EXPECT_EQ(manager_->counters().attempts_started, 1u);
    files_->Release();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"file:id-h.pdf", "three", "two"}));
    const auto lines = log_.Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[MessageSendingManager] Sending count exceedes max count. Cannot start "
                         "new sending. Count: 1."),
              2);
    ExpectNothingForgotten();
}

// A place that frees goes to the conversation refused first: the finishing
// conversation's next message, handed over behind its answer and taken with
// it, joins the line behind, so a busy conversation cannot keep a refused one
// waiting.
TEST_F(MessageSendingManagerTest, AFreedPlaceGoesToTheConversationRefusedFirst) {
    auto options = Options();
    options.max_in_flight = 1;
    // No tick takes the hand-over before the answer does.
    options.tick_period = std::chrono::hours(1);
    MakeManager(options);
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .gate = gate});
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "bob", "two"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().place_refusals == 1; }));
    // Behind c1's message on the wire: taken with its answer.
    message_session_->Deliver(MakeKeltoMessage("m3", "c1", "bob", "one more"));
    DrainSend();
    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"one", "two", "one more"}));
    ExpectNothingForgotten();
}

// While Taliq is out, with one place in flight, the step's try comes first to
// a conversation whose message has no account among its receivers: it takes
// the place but not the try. The conversations after it in the round keep
// waiting for the try, which goes as soon as that place frees, and the rest
// follow once Taliq answers: the round cut short by the bound leaves nobody
// out of the waiting.
TEST_F(MessageSendingManagerTest, ATryRoundCutShortByTheInFlightBoundLeavesNobodyOut) {
    constexpr auto kStep = std::chrono::milliseconds(1000);
    auto options = RetryOptions(kStep, 20 * kStep);
    options.max_in_flight = 1;
    ASSERT_NO_FATAL_FAILURE(OneWaitsOnTaliq(options));
    // First in the round: its receiver is no account.
    message_session_->Deliver(MakeKeltoMessage("m0", "a-none", "zed", "nobody"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "two"));
    DrainSend();
    ASSERT_EQ(manager_->counters().attempts_started, 1u) << "Taliq is out: they wait";
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().outage_waits_ended >= 1; }));
    const auto wait_ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - wait_ended);
    ASSERT_TRUE(WaitUntilIdle());
    const auto counters = manager_->counters();
    std::cout << "[ figures ] both went " << after.count() << " ms after the wait's end, after "
              << counters.outage_waits_ended << " wait(s) of the outage (a step is "
              << kStep.count() << " ms)" << std::endl;
    EXPECT_EQ(counters.outage_waits_ended, 1u);
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(counters.dropped, 1u);
    ExpectNothingForgotten();
}

// A message failing alone waits its own step, and when the step ends every
// place in flight is taken (two uploads held). It goes as soon as a place
// frees, not at some later, unrelated start.
TEST_F(MessageSendingManagerTest, AnOwnStepEndingAtTheInFlightBoundGoesWhenAPlaceFrees) {
    using std::chrono::milliseconds;
    // Long enough for both uploads to be held before it ends.
    auto options = RetryOptions(milliseconds(1500), milliseconds(1500));
    options.lone_failure_spacing = std::chrono::hours(1);
    options.max_in_flight = 2;
    MakeManager(options);
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.text = "bad", .http_status = 503, .gate = gate});
    message_session_->Deliver(MakeKeltoMessage("m-bad", "c1", "bob", "bad"));
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    // Another send gets through while it is out: its 503 is its own.
    message_session_->Deliver(MakeKeltoMessage("m-ok", "c2", "carol", "ok"));
    ASSERT_TRUE(WaitForAttemptsFinished(1));
    files_->SetHold(true);
    message_session_->Deliver(MakeKeltoMessage("m3", "c3", "dave", "", {MakeKeltoFile("a.pdf")}));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    message_session_->Deliver(MakeKeltoMessage("m4", "c4", "dave", "", {MakeKeltoFile("b.pdf")}));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 2; }));
    // Its step ends while both places are taken.
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().place_refusals == 1; }));
    EXPECT_EQ(manager_->counters().probes, 0u) << "no outage of the sends";
    files_->Release();
    ASSERT_TRUE(messages_.WaitForMessages(4, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    auto sent = SentTexts();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"bad", "file:id-a.pdf", "file:id-b.pdf", "ok"}));
    EXPECT_TRUE(Contains(log_.Texts(), "[MessageSendingManager] Sending count exceedes max count. "
                                       "Cannot start new sending. Count: 2."));
    ExpectNothingForgotten();
}

TEST_F(MessageSendingManagerTest, ReceivedMessageIsLoggedWithItsFilesAndTheStoreKeyMasked) {
    MakeManager();
    manager_->Stop();
    auto message = MakeKeltoMessage("m\x01id", "c1", "bob", "x", {MakeKeltoFile("f.doc")});
    message->p2pFileNames.push_back(u"direct.txt");
    message_session_->Deliver(message);
    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(
        lines,
        "[MessageSendingManager] Receive kelto message. Type: 1, MessageId: m\\x01id, "
        "ConversationId: c1, GroupId: 0, Sender: alice, Receivers: bob, HasP2pFile: 1, Files: "
        "[Type: 0, Size: 1234, Id: fid-f.doc, Key: stor***(20), TransferType: , Sequence: , "
        "FileServerIp: , FileServerPort: , FileServerDomain: ] ."));
}

}  // namespace
}  // namespace taliq::logic
