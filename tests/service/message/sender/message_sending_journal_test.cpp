// The sending manager with a real journal file: what it took survives the
// manager going away, comes back in order before anything new, leaves the
// journal with its fate, and the memory bounds keep the rest in the journal
// instead of dropping it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "common/base/system/text.h"
#include "common/base/thread/asio_thread.h"
#include "common/base/thread/thread_manager.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/journal/message_journal.h"
#include "peers/taliq/answer_gate.h"
#include "service/message/retry/taliq_failure.h"
#include "sender_fixture.h"
#include "support/backoff_allowance.h"
#include "support/small_disk.h"
#include "support/journal_holder.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

using test::Contains;
using test::MakeKeltoFile;
using test::MakeKeltoMessage;
using test::WaitUntil;
using Texts = std::map<std::string, std::vector<std::string>>;

class MessageSendingJournalTest : public test::SenderFixture {
protected:
    // A message of `conversation` a previous run left in the journal ("from
    // before", to bob).
    // c1's message "held" on the wire, Taliq's answer held back until the
    // returned gate opens; null if it never got there.
    std::shared_ptr<peer::AnswerGate> HeldOnTheWire() {
        auto gate = std::make_shared<peer::AnswerGate>();
        messages_.AddFault({.conversation_id = "c1", .text = "held", .gate = gate});
        message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "held"));
        return gate->WaitUntilWaiting(1, test::kGiveUpAfter) ? gate : nullptr;
    }
    void LeftFromBefore(const std::string& conversation) {
        journal_->Record(JournalDirection::kToTaliq,
                         {JournalEntry{conversation,
                                       EncodeJournalPayload(
                                           *ConvertKeltoMessage(MakeKeltoMessage(
                                                                    "m0", conversation, "bob", "from before"))
                                                .front()
                                                .first)}});
    }
    void TearDown() override {
        SenderFixture::TearDown();
        journal_.reset();
    }

    std::shared_ptr<MessageJournal> OpenJournal(std::uint64_t max_items = 1'000'000) {
        MessageJournalOptions options;
        options.file = dir_ / "journal" / "MessageJournal.db";
        options.max_items = max_items;
        journal_ = MessageJournal::Open(options);
        return journal_;
    }

    MessageSendingOptions JournalOptions() {
        auto options = Options();
        options.journal = journal_;
        return options;
    }

    // The manager goes as the service's does at a stop: what it holds is
    // dropped from memory, the journal closed.
    void DropManager() {
        manager_->Stop();
        ASSERT_TRUE(WaitUntil([&] {
            auto counters = manager_->counters();
            return counters.attempts_finished == counters.attempts_started;
        }));
        DrainSend();
        {
            // Its thread goes on: held, no outage's timer of this manager
            // fires while it is taken apart (the service takes its managers
            // apart once its threads have stopped).
            auto hold = test::HoldThread(Threads()->send_message_thread);
            manager_.reset();
            hold->set_value();
        }
        journal_.reset();
    }

    std::uint64_t InJournal() const { return journal_->Count(JournalDirection::kToTaliq); }

    // The other direction records `count` fetched items: past the journal's
    // bound they take this direction's oldest.
    void OtherDirectionRecords(std::size_t count) {
        JournalEntry fetched;
        fetched.conversation = "chat:x";
        fetched.payload = "x";
        ASSERT_TRUE(journal_->RecordFetched(std::vector<JournalEntry>(count, fetched), 9));
    }

    // The first upload finds the CDN away; every later one succeeds.
    void FirstUploadFindsTheCdnAway() {
        auto uploads = std::make_shared<std::atomic<int>>(0);
        files_->SetAnswer([uploads](const model::KeltoFile& file) {
            if (uploads->fetch_add(1) > 0) {
                return test::FakeFileSendingManager::Success(file);
            }
            auto result = MakeResult();
            result->transferError = kCdnPackNoRetriesLeft;
            return result;
        });
    }
    // KELTO hands the message over and the other direction's write of
    // `records` takes its row before its attempt starts (the bound keeps off
    // an attempt under way): the notice of it reaches the send thread once
    // the attempt is in flight.
    void DeliverTakenBeforeItStarts(const std::shared_ptr<model::KeltoMessage>& message,
                                    std::size_t records) {
        auto release = test::HoldThread(Threads()->send_message_thread);
        message_session_->Deliver(message);
        OtherDirectionRecords(records);
        EXPECT_EQ(InJournal(), 0u);
        release->set_value();
    }

    // The run before stops (journal_ closes, as at a stop), then another
    // program holds the file as the next run starts: journal_ is not open
    // until the holder returned lets go of it, and then tried again after
    // `retry_period`.
    std::unique_ptr<test::JournalFileHolder> HoldJournal(
        std::chrono::steady_clock::duration retry_period = {}) {
        const std::filesystem::path file = dir_ / "journal" / "MessageJournal.db";
        journal_.reset();
        auto holder = std::make_unique<test::JournalFileHolder>(file);
        EXPECT_TRUE(holder->holding());
        MessageJournalOptions late;
        late.file = file;
        late.open_wait = std::chrono::milliseconds(0);
        late.retry_period = retry_period;
        journal_ = MessageJournal::Open(late);
        EXPECT_FALSE(journal_->IsOpen());
        return holder;
    }

    // What a crash would leave: the items, read when every write is committed.
    std::size_t InFile() const {
        return journal_->Committed() ? journal_->Pending(JournalDirection::kToTaliq).size()
                                     : SIZE_MAX;
    }

    // What the file holds, in order: each item's text, or its attachment's
    // name.
    std::vector<std::string> TextsInFile() const {
        std::vector<std::string> texts;
        for (const auto& item : journal_->Pending(JournalDirection::kToTaliq)) {
            auto payload = DecodeJournalPayload(item.entry.payload);
            texts.push_back(!payload              ? "?"
                            : payload->kelto_file ? base::WideToUtf8(payload->kelto_file->fileName)
                                                  : payload->message->text);
        }
        return texts;
    }

    Texts SentByConversation() const {
        Texts texts;
        for (const auto& message : messages_.Messages()) {
            texts[message.conversation_id].push_back(
                message.content_type == 0 ? message.text : "file:" + message.file_id);
        }
        return texts;
    }

    bool WaitForIdle() { return WaitUntilIdle() && manager_->counters().queued == 0; }

    test::TempDir dir_;
    std::shared_ptr<MessageJournal> journal_;
};

TEST_F(MessageSendingJournalTest, WhatWasTakenComesBackFromTheFileInOrderBeforeAnythingNew) {
    OpenJournal();
    MakeManager(JournalOptions());
    // Nothing can be sent: no login yet.
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "a1", {MakeKeltoFile("a.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "b1"));
    // An item of the other direction, between them, is not this manager's.
    JournalEntry foreign;
    foreign.conversation = "c1";
    foreign.payload = "not ours";
    ASSERT_NE(journal_->Record(JournalDirection::kToKelto, {foreign}).front(), 0);
    message_session_->Deliver(MakeKeltoMessage("m3", "c1", "bob", "a2"));
    // Recorded before the event handler returned.
    EXPECT_EQ(InJournal(), 4u);
    DropManager();

    OpenJournal();
    MakeManager(JournalOptions());
    // A new message straight after the start goes after the recovered ones.
    message_session_->Deliver(MakeKeltoMessage("m4", "c1", "bob", "a3"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().recovered; }));
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(5, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"a1", "file:id-a.pdf", "a2", "a3"}}, {"c2", {"b1"}}}));
    EXPECT_EQ(messages_.Messages().size(), 5u);
    EXPECT_EQ(manager_->counters().journal_loaded, 4u);
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_EQ(journal_->Count(JournalDirection::kToKelto), 1u);
}

TEST_F(MessageSendingJournalTest, EachItemLeavesTheJournalWithItsFate) {
    OpenJournal();
    MakeManager(JournalOptions());
    Ready();
    // Sent; refused for good (no receivers); an attachment refused three
    // times, replaced by its notice text, which is sent; a text refused past
    // the hour and dropped with its line.
    messages_.AddFault({.conversation_id = "c3", .code = -1, .times = 3});
    messages_.AddFault({.conversation_id = "c4", .code = -1, .times = peer::SendFault::kAlways});
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "sent"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "eve", "nobody"));
    message_session_->Deliver(MakeKeltoMessage("m3", "c3", "bob", "", {MakeKeltoFile("x.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m4", "c4", "bob", "doomed"));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() == 6; }));
    ASSERT_TRUE(WaitUntilIdle());
    // The doomed text waits in negative retrying, in the journal.
    EXPECT_EQ(InJournal(), 1u);
    clock_.Advance(std::chrono::hours(2));
    ReloadAccounts({"alice", "bob"});
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"sent"}}, {"c3", {MakeTransferFailedText(false, true)}}}));
    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Cannot retry error, discard message: m2."));
    EXPECT_TRUE(Contains(
        lines, "[MessageSendingManager] Exceed max negative retry time. Discard message: m4."));
}

TEST_F(MessageSendingJournalTest, ASentItemLeavesTheFileBeforeTheNextOfItsConversationGoesOut) {
    OpenJournal();
    MakeManager(JournalOptions());
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .text = "third", .gate = gate});
    Ready();
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "first"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "second"));
    message_session_->Deliver(MakeKeltoMessage("m3", "c1", "bob", "third"));
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    // On the wire: at most it would come again after a crash, never the two
    // before it.
    EXPECT_EQ(InFile(), 1u);
    gate->Open();
    // The last removal is committed too, though nothing follows it.
    EXPECT_TRUE(WaitUntil([&] { return InFile() == 0; }));
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"first", "second", "third"}}}));
}

TEST_F(MessageSendingJournalTest, AnAnswerCountedAsHandledHasLeftTheFileWhileOthersAreInFlight) {
    OpenJournal();
    MakeManager(JournalOptions());
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c2", .gate = gate});
    Ready();
    message_session_->Deliver(MakeKeltoMessage("m1", "c2", "bob", "held"));
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "answered"));
    ASSERT_TRUE(WaitForAttemptsFinished(1));
    // Its removal is committed, not waiting behind the attempt still out.
    EXPECT_EQ(InFile(), 1u);
    gate->Open();
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(InFile(), 0u);
}

TEST_F(MessageSendingJournalTest, TheMemoryBoundsKeepTheRestInTheJournalAndReadItBackInOrder) {
    OpenJournal();
    auto options = JournalOptions();
    options.max_waiting_items = 4;
    options.max_queue_items = 2;
    options.journal_page = 3;
    MakeManager(options);
    // A long wait for a login: 12 messages, 8 in one conversation.
    std::vector<std::pair<std::string, std::string>> written;
    for (int i = 1; i <= 12; ++i) {
        const std::string conversation = i % 3 == 0 ? "c2" : "c1";
        const std::string text = "t" + std::to_string(i);
        written.emplace_back(conversation, text);
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(i), conversation, "bob", text));
    }
    DrainSend();
    EXPECT_LE(manager_->counters().queued, 4u);
    EXPECT_EQ(manager_->counters().dropped, 0u);
    EXPECT_EQ(InJournal(), 12u);

    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(12, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    Texts expected;
    for (const auto& [conversation, text] : written) {
        expected[conversation].push_back(text);
    }
    EXPECT_EQ(SentByConversation(), expected);
    EXPECT_EQ(messages_.Messages().size(), 12u);
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_EQ(manager_->counters().dropped, 0u);
    EXPECT_GE(manager_->counters().journal_loaded, 8u);
    EXPECT_LE(manager_->counters().most_queued, 4u);
}

TEST_F(MessageSendingJournalTest, AConversationOverItsBoundIsReadBackAPageAtATimeInOrder) {
    OpenJournal();
    auto options = JournalOptions();
    options.max_queue_items = 16;
    options.journal_page = 4;
    MakeManager(options);
    // 16 wait in memory, 32 in the journal behind them.
    std::vector<std::string> written;
    for (int i = 1; i <= 48; ++i) {
        written.push_back("t" + std::to_string(i));
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(i), "c1", "bob", written.back()));
    }
    DrainSend();
    EXPECT_EQ(manager_->counters().queued, 16u);
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(48, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation()["c1"], written);
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_EQ(manager_->counters().journal_loaded, 32u);
    // A read when a page's room has freed, not one per item sent.
    EXPECT_LE(manager_->counters().journal_reads, 32u / 4 + 1);
    EXPECT_LE(manager_->counters().most_queued, 16u);
}

TEST_F(MessageSendingJournalTest, TheMemoryBoundHoldsWhileSendingAndRecovering) {
    // Recovered past the bound, with new messages coming while it drains.
    OpenJournal();
    MakeManager(JournalOptions());
    for (int i = 1; i <= 9; ++i) {
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(i), "c1", "bob",
                                                   "old" + std::to_string(i)));
    }
    DropManager();
    OpenJournal();
    auto options = JournalOptions();
    options.max_waiting_items = 3;
    options.journal_page = 2;
    MakeManager(options);
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().recovered; }));
    EXPECT_EQ(manager_->counters().queued, 3u);
    Ready();
    for (int i = 1; i <= 3; ++i) {
        message_session_->Deliver(MakeKeltoMessage("n" + std::to_string(i), "c1", "bob",
                                                   "new" + std::to_string(i)));
    }
    ASSERT_TRUE(messages_.WaitForMessages(12, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    std::vector<std::string> expected;
    for (int i = 1; i <= 9; ++i) {
        expected.push_back("old" + std::to_string(i));
    }
    for (int i = 1; i <= 3; ++i) {
        expected.push_back("new" + std::to_string(i));
    }
    EXPECT_EQ(SentByConversation()["c1"], expected);
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_LE(manager_->counters().most_queued, 3u);
}

TEST_F(MessageSendingJournalTest, OnlyTheJournalsOwnBoundDropsTheOldestWithTheDiscardLine) {
    OpenJournal(3);
    MakeManager(JournalOptions());
    for (int i = 1; i <= 5; ++i) {
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(i), i % 2 ? "c1" : "c2",
                                                   "bob", "t" + std::to_string(i)));
    }
    DrainSend();
    EXPECT_EQ(InJournal(), 3u);
    EXPECT_EQ(manager_->counters().queued, 3u);
    EXPECT_EQ(manager_->counters().dropped, 2u);
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"t3", "t5"}}, {"c2", {"t4"}}}));
    const auto lines = log_.Texts();
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Queue item exceeds max count. Discard message: m1."));
    EXPECT_TRUE(Contains(lines, "[MessageSendingManager] Queue item exceeds max count. Discard message: m2."));
}

// A message handed over behind its conversation's message on the wire is
// taken by that message's answer; while the answer is held, by the tick
// (true) or, without one, once max_batch of them wait (false). Other
// conversations go on meanwhile.
class HeldAnswerTest : public MessageSendingJournalTest,
                       public ::testing::WithParamInterface<bool> {};

TEST_P(HeldAnswerTest, MessagesBehindAHeldAnswerAreTakenAndOtherConversationsGo) {
    const bool by_tick = GetParam();
    OpenJournal();
    auto options = JournalOptions();
    options.max_batch = 4;
    if (!by_tick) {
        options.tick_period = std::chrono::hours(1);
    }
    MakeManager(options);
    Ready();
    auto gate = HeldOnTheWire();
    ASSERT_TRUE(gate);
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "bob", "other"));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    // Its answer handled: it takes nothing handed over after this.
    ASSERT_TRUE(WaitForAttemptsFinished(1));

    const int behind = by_tick ? 1 : 4;
    std::vector<std::string> c1 = {"held"};
    for (int i = 1; i <= behind; ++i) {
        c1.push_back("behind" + std::to_string(i));
        message_session_->Deliver(
            MakeKeltoMessage("b" + std::to_string(i), "c1", "bob", c1.back()));
    }
    // In their queue (the held one counts there too) before the answer.
    ASSERT_TRUE(WaitUntil([&] {
        return manager_->counters().queued == static_cast<std::uint64_t>(1 + behind);
    }));
    EXPECT_EQ(gate->waiting(), 1u);

    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(2 + behind, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", c1}, {"c2", {"other"}}}));
    EXPECT_EQ(messages_.Messages().size(), static_cast<std::size_t>(2 + behind));
    EXPECT_EQ(InJournal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TickOrBound, HeldAnswerTest, ::testing::Bool());

// Messages handed over while the answers of their conversation come and go
// all go, in order: none waits for an answer that never comes (no tick and
// no bound here to find it).
TEST_F(MessageSendingJournalTest, MessagesHandedOverAsAnswersComeAreNeverLeftBehind) {
    OpenJournal();
    auto options = JournalOptions();
    options.tick_period = std::chrono::hours(1);
    options.max_batch = 1'000'000;
    MakeManager(options);
    Ready();
    constexpr int kMessages = 300;
    std::vector<std::string> written;
    for (int i = 1; i <= kMessages; ++i) {
        written.push_back("t" + std::to_string(i));
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(i), "c1", "bob", written.back()));
        // Now and then one waits for the answers to catch up, so hand-overs
        // meet answers in every state.
        if (i % 3 == 0) {
            ASSERT_TRUE(messages_.WaitForMessages(static_cast<std::size_t>(i - 1), test::kGiveUpAfter));
        }
    }
    ASSERT_TRUE(messages_.WaitForMessages(kMessages, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation()["c1"], written);
    EXPECT_EQ(messages_.Messages().size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(InJournal(), 0u);
}


// An attachment uploaded once is not uploaded again: not when its message is
// retried through an outage, and not after a restart, the transfer kept with
// its item.
TEST_F(MessageSendingJournalTest, AnUploadedAttachmentGoesAgainOnlyAsItsMessage) {
    OpenJournal();
    {
        auto options = JournalOptions();
        options.unreachable_first_retry = std::chrono::milliseconds(1);
        options.unreachable_longest_retry = std::chrono::milliseconds(20);
        MakeManager(options);
    }
    Ready();
    messages_.AddFault({.conversation_id = "c1", .http_status = 503, .times = 3});
    message_session_->Deliver(
        MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("a.png", model::KeltoFile::kImage)}));
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"file:id-a.png"}));
    EXPECT_EQ(files_->uploads(), 1);
    ASSERT_TRUE(WaitForIdle());

    // Across a restart: Taliq away from the first try on.
    messages_.AddFault({.conversation_id = "c2", .http_status = 503, .times = peer::SendFault::kAlways});
    message_session_->Deliver(
        MakeKeltoMessage("m2", "c2", "bob", "", {MakeKeltoFile("b.png", model::KeltoFile::kImage)}));
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() >= 5; }));
    EXPECT_EQ(files_->uploads(), 2);
    DropManager();
    messages_.ClearFaults();
    OpenJournal();
    MakeManager(JournalOptions());
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"file:id-a.png", "file:id-b.png"}));
    EXPECT_EQ(files_->uploads(), 2);
}

// Attempt counts live with the item: after a restart a refused text goes on
// with its negative retrying where it was, and the hour it may take counts
// the time before the restart too.
TEST_F(MessageSendingJournalTest, ARestartGoesOnWithTheAttemptCountsTheJournalKept) {
    OpenJournal();
    MakeManager(JournalOptions());
    Ready();
    messages_.AddFault({.text = "bad", .code = -1, .times = peer::SendFault::kAlways});
    message_session_->Deliver(MakeKeltoMessage("m-bad", "c1", "bob", "bad"));
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() == 3; }));
    ASSERT_TRUE(WaitUntilIdle());
    // Forty minutes on, one more round (a new message restarts the queue).
    clock_.Advance(std::chrono::minutes(40));
    message_session_->Deliver(MakeKeltoMessage("m-next", "c1", "bob", "next"));
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() == 4; }));
    ASSERT_TRUE(WaitUntilIdle());
    auto kept = journal_->Pending(JournalDirection::kToTaliq);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].attempts.retries, 2u);
    EXPECT_EQ(kept[0].attempts.negative_rounds, 2u);
    EXPECT_EQ(kept[0].attempts.negative_ms, 40 * 60 * 1000);
    DropManager();

    // Twenty-five minutes more after the restart: past the hour, so its next
    // failure drops it; no immediate retries again.
    OpenJournal();
    MakeManager(JournalOptions());
    Ready();
    ASSERT_TRUE(WaitUntil([&] { return messages_.refused() == 5; }));
    // Its refusal handled before the clock moves on.
    ASSERT_TRUE(WaitUntilIdle());
    clock_.Advance(std::chrono::minutes(25));
    message_session_->Deliver(MakeKeltoMessage("m-last", "c1", "bob", "last"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(messages_.refused(), 6u);
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_TRUE(Contains(log_.Texts(), "[MessageSendingManager] Exceed max negative retry time. "
                                       "Discard message: m-bad."));
}

// The journal's bound, passed by the other direction's write, takes this
// direction's oldest: each goes with its line, in memory or waiting in the
// journal only, and the rest is sent.
TEST_F(MessageSendingJournalTest, ItemsTheOtherDirectionsWriteDiscardedGoWithTheirLine) {
    OpenJournal(5);
    auto options = JournalOptions();
    options.max_queue_items = 1;
    MakeManager(options);
    for (int i = 1; i <= 4; ++i) {
        message_session_->Deliver(
            MakeKeltoMessage("m" + std::to_string(i), "c1", "bob", "t" + std::to_string(i)));
    }
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 4; }));
    OtherDirectionRecords(3);
    DrainSend();
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"t3", "t4"}));
    const auto lines = log_.Texts();
    for (const char* id : {"m1", "m2"}) {
        EXPECT_TRUE(Contains(lines, std::string("[MessageSendingManager] Queue item exceeds max count. "
                                                "Discard message: ") + id + "."))
            << id;
    }
    EXPECT_EQ(manager_->counters().dropped, 2u);
}

// One the other direction's write discards just before its attempt starts,
// whose notice comes once it is on the wire: that attempt may still deliver it
// (no line then); if it fails the item goes with its line, never tried again
// from memory, and its conversation goes on.
class DiscardedOnTheWireTest : public MessageSendingJournalTest,
                               public ::testing::WithParamInterface<int> {};

TEST_P(DiscardedOnTheWireTest, ItsAttemptInFlightDecides) {
    const int http_status = GetParam();  // 0: Taliq takes it
    OpenJournal(2);
    MakeManager(JournalOptions());
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .text = "held", .http_status = http_status, .gate = gate});
    DeliverTakenBeforeItStarts(MakeKeltoMessage("m1", "c1", "bob", "held"), 2);
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    // The discard reaches the manager before the answer does.
    DrainSend();
    gate->Open();
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
    const std::vector<std::string> expected =
        http_status == 0 ? std::vector<std::string>{"held", "after"} : std::vector<std::string>{"after"};
    ASSERT_TRUE(WaitUntil([&] { return SentTexts() == expected; })) << ::testing::PrintToString(SentTexts());
    ASSERT_TRUE(WaitForIdle());
    const auto texts = log_.Texts();
    const std::size_t lines = std::count(
        texts.begin(), texts.end(),
        "[MessageSendingManager] Queue item exceeds max count. Discard message: m1.");
    EXPECT_EQ(lines, http_status == 0 ? 0u : 1u);
    EXPECT_EQ(manager_->counters().dropped, http_status == 0 ? 0u : 1u);
    EXPECT_EQ(messages_.refused(), http_status == 0 ? 0u : 1u);
    EXPECT_EQ(InJournal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TakenOrAway, DiscardedOnTheWireTest, ::testing::Values(0, 503),
                         [](const auto& info) { return info.param == 0 ? "Taken" : "Answered503"; });

// The journal's bound keeps off a message whose attempt is under way (on the
// wire, or uploading its attachment) and takes the next oldest instead: a
// crash during the attempt leaves it in the file, for the next run to send,
// where it would vanish with no line. The one taken has its line.
class UnderWayTest : public MessageSendingJournalTest,
                     public ::testing::WithParamInterface<bool> {};

TEST_P(UnderWayTest, TheBoundTakesTheNextOldestInstead) {
    const bool uploading = GetParam();
    OpenJournal(2);
    MakeManager(JournalOptions());
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    if (uploading) {
        files_->SetHold(true);
        message_session_->Deliver(
            MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("slow.pdf")}));
        ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    } else {
        messages_.AddFault({.text = "held", .gate = gate});
        message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "held"));
        ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    }
    // Waits behind it in its conversation.
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
    DrainSend();
    OtherDirectionRecords(1);
    // Once its line is said, what a kill would leave in the file: the bound
    // took the next oldest.
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    EXPECT_EQ(TextsInFile(), (std::vector<std::string>{uploading ? "slow.pdf" : "held"}));
    files_->SetHold(false);
    files_->Release();
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return !messages_.Messages().empty(); }));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{uploading ? "file:id-slow.pdf" : "held"}));
    const auto texts = log_.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "[MessageSendingManager] Queue item exceeds max count. Discard message: m2."),
              1);
    EXPECT_FALSE(Contains(texts, "[MessageSendingManager] Queue item exceeds max count. Discard message: m1."));
    EXPECT_EQ(InJournal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OnTheWireOrUploading, UnderWayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Uploading" : "OnTheWire"; });

// The journal's bound takes a message that waits in memory in a write on the
// event thread, whose batch (and with it the notice of what it took) reaches
// the send thread only after that message has gone: sent, or dropped as
// refused for good with its own line. The notice then passes by: one line at
// most for each message, and `dropped` counts it once.
class TakenAfterItLeftTest : public MessageSendingJournalTest,
                             public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MessageSendingJournalTest::SetUp();
        event_thread_->Start();
    }
    void TearDown() override {
        MessageSendingJournalTest::TearDown();
        event_thread_->Stop();
        event_thread_->Join();
        event_thread_->Release();
    }

    std::shared_ptr<base::AsioThread> event_thread_ =
        std::make_shared<base::AsioThread>("EventThread");
};

TEST_P(TakenAfterItLeftTest, ItsNoticeGivesNoSecondLine) {
    const bool sent = GetParam();
    OpenJournal(2);
    auto options = JournalOptions();
    options.event_thread = event_thread_;
    MakeManager(options);
    // Not logged in: it waits in memory. Refused for good: no receiver left.
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", sent ? "bob" : "eve", "first"));
    DrainSend();
    // Recorded in the event thread's batch, which the thread holds; the
    // second takes m1's row.
    auto release = std::make_shared<std::promise<void>>();
    std::promise<void> recorded;
    event_thread_->Post([&, released = release->get_future().share()] {
        message_session_->Deliver(MakeKeltoMessage("m2", "c2", "bob", "two"));
        message_session_->Deliver(MakeKeltoMessage("m3", "c2", "bob", "three"));
        recorded.set_value();
        released.wait();
    });
    recorded.get_future().wait();
    Ready();
    ASSERT_TRUE(WaitForAttemptsFinished(1));
    DrainSend();
    release->set_value();
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().attempts_finished == 3; }));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              sent ? (Texts{{"c1", {"first"}}, {"c2", {"two", "three"}}})
                   : (Texts{{"c2", {"two", "three"}}}));
    const auto texts = log_.Texts();
    EXPECT_FALSE(Contains(texts, "[MessageSendingManager] Queue item exceeds max count. Discard message: m1."));
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "[MessageSendingManager] Cannot retry error, discard message: m1."),
              sent ? 0 : 1);
    EXPECT_EQ(manager_->counters().dropped, sent ? 0u : 1u);
    EXPECT_EQ(InJournal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SentOrRefused, TakenAfterItLeftTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sent" : "RefusedForGood"; });

// A journal busy at the start (another writer holds it) is not set aside:
// messages go on from memory meanwhile, and once it opens what it held goes
// out and what memory took is written into it; the stop keeps what memory
// took after that too.
TEST_F(MessageSendingJournalTest, AJournalThatOpensLateIsReadBackAndTakesWhatMemoryHeld) {
    OpenJournal();
    LeftFromBefore("c1");
    auto holder = HoldJournal();
    ASSERT_FALSE(journal_->IsOpen());
    MakeManager(JournalOptions());
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "in memory"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 1; }));
    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 2; }));
    DrainSend();
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    auto sent = SentTexts();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"from before", "in memory"}));
    EXPECT_EQ(InJournal(), 0u);
}

// The run before stopped leaving messages to Taliq in the file (Taliq away),
// and this run starts with another program holding it, everything else
// ready: nothing is sent while the file cannot be read, in any conversation
// (one line says why), and once it opens each conversation sends what the
// file held first, then what memory took. Had the run before left the file
// holding nothing to send, memory sends at once, as ever.
class LeftByTheRunBeforeTest : public MessageSendingJournalTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(LeftByTheRunBeforeTest, WhileTheFileMayHoldOlderMessagesNothingIsSent) {
    const bool left_holding = GetParam();
    OpenJournal();
    Texts expected;
    if (left_holding) {
        for (const std::string text : {"old1", "old2"}) {
            const auto converted = ConvertKeltoMessage(MakeKeltoMessage("j-" + text, "c1", "bob", text));
            journal_->Record(JournalDirection::kToTaliq,
                             {JournalEntry{"c1", EncodeJournalPayload(*converted.front().first)}});
            expected["c1"].push_back(text);
        }
    }
    auto holder = HoldJournal();
    MakeManager(JournalOptions());
    Ready();
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "new1"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "other"));
    expected["c1"].push_back("new1");
    expected["c2"].push_back("other");
    if (left_holding) {
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 2; }));
        // The tick's turns come and go too.
        clock_.Advance(std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        DrainSend();
        EXPECT_EQ(manager_->counters().attempts_started, 0u);
        EXPECT_TRUE(messages_.Messages().empty());
    } else {
        ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    }
    const auto texts = log_.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "[MessageSendingManager] The message journal cannot be read yet and may "
                         "hold messages the last run did not send: messages from KELTO wait in "
                         "memory until it opens, to go behind those."),
              left_holding ? 1 : 0);
    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    ASSERT_TRUE(messages_.WaitForMessages(left_holding ? 4 : 2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), expected);
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_EQ(manager_->counters().woken_by_tick, 0u);
}

INSTANTIATE_TEST_SUITE_P(HoldingOrNot, LeftByTheRunBeforeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Holding" : "Empty"; });

// A run whose file another program held from its start holds KELTO's texts
// in memory behind what the file holds. At its stop it tries the file at
// once (not at the next timer): let go by then, the file takes them behind
// its own, and nothing goes. Still held, the stop sends them, saying they
// may go ahead of what the file holds; only what Taliq does not take within
// the stop's wait is lost, and the stop's line counts it. A Taliq that
// refuses every try is asked again at each round of the stop, no more often.
class StopWithoutTheFileTest : public MessageSendingJournalTest,
                               public ::testing::WithParamInterface<int> {};

TEST_P(StopWithoutTheFileTest, WhatMemoryHoldsGoesIntoTheFileOrToTaliq) {
    enum { kLetGo = 0, kHeldTaliqAnswering = 1, kHeldTaliqClosing = 2 };
    const int how = GetParam();
    constexpr std::chrono::milliseconds kFirst(100);
    constexpr std::chrono::milliseconds kStopWait(1000);
    OpenJournal();
    LeftFromBefore("c1");
    // Only a try at once opens it: no timer's turn comes during the test.
    auto holder = HoldJournal(std::chrono::hours(1));
    auto options = RetryOptions(kFirst, std::chrono::seconds(60));
    options.journal = journal_;
    options.stop_answer_wait = kStopWait;
    // Moved: the journal closes with the manager.
    MakeManager(std::move(options));
    Ready();
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "new1"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 1; }));
    DrainSend();
    EXPECT_TRUE(messages_.Messages().empty());
    if (how == kLetGo) {
        holder.reset();
    }
    if (how == kHeldTaliqClosing) {
        messages_.AddFault({.close = true, .times = peer::SendFault::kAlways});
    }
    manager_->BeginStop();
    manager_->KeepForStop();
    ASSERT_TRUE(WaitUntilIdle());
    const auto lines = log_.Texts();
    const bool sent_line = test::AnyLineContains(
        lines, "[MessageSendingManager] The message journal cannot keep the 1 messages held in "
               "memory only: they are sent before the stop ends, and may go ahead of older "
               "messages it holds.");
    const bool lost_line = test::AnyLineContains(
        lines, "[MessageSendingManager] 1 of 1 messages held in memory only could not be kept in "
               "the journal and are lost with the stop.");
    EXPECT_EQ(SentTexts(), how == kHeldTaliqAnswering ? std::vector<std::string>{"new1"}
                                                      : std::vector<std::string>{});
    EXPECT_EQ(sent_line, how != kLetGo) << ::testing::PrintToString(lines);
    EXPECT_EQ(lost_line, how == kHeldTaliqClosing) << ::testing::PrintToString(lines);
    const std::uint64_t attempts = manager_->counters().attempts_started;
    if (how == kHeldTaliqClosing) {
        // Tried again within the wait, once a round of the stop at most.
        EXPECT_GE(attempts, 2u);
        EXPECT_LE(attempts, test::StopTries(kStopWait, kFirst));
    } else {
        EXPECT_EQ(attempts, how == kLetGo ? 0u : 1u);
    }
    DropManager();

    // The next run reads the file.
    holder.reset();
    messages_.ClearFaults();
    OpenJournal();
    const std::vector<std::string> in_file =
        how == kLetGo ? std::vector<std::string>{"from before", "new1"}
                      : std::vector<std::string>{"from before"};
    EXPECT_EQ(TextsInFile(), in_file);
}

INSTANTIATE_TEST_SUITE_P(
    HowTheStopFindsIt, StopWithoutTheFileTest, ::testing::Values(0, 1, 2),
    [](const auto& info) {
        return info.param == 0   ? std::string("LetGoBeforeTheStop")
               : info.param == 1 ? std::string("StillHeldTaliqAnswering")
                                 : std::string("StillHeldTaliqClosingEverySend");
    });

// What no journal keeps (the file held by another program, or no journal at
// all) is handed on at the stop whatever it waited for: conversations waiting
// on Taliq's outage (its wait grown long) are tried at once, and a text
// refused into negative retrying goes again; refused once more at the stop,
// each is tried again on the next step within the wait. Taliq answering again
// then takes everything, each conversation in its order, once; nothing is
// lost, and the stop ends before its wait is over.
struct StopHandOnCase {
    const char* name;
    bool journal;
    bool outage;  // else a refusal
};
void PrintTo(const StopHandOnCase& c, std::ostream* out) { *out << c.name; }

class StopHandsOnTest : public MessageSendingJournalTest,
                        public ::testing::WithParamInterface<StopHandOnCase> {};

TEST_P(StopHandsOnTest, EveryTextIsTriedWhateverItWaitedForAndGoesOnceTaliqAnswers) {
    const StopHandOnCase& c = GetParam();
    constexpr std::chrono::milliseconds kFirst(200);
    auto options = RetryOptions(kFirst, std::chrono::seconds(60));
    // Long enough that a stop which waited for its whole wait shows.
    options.stop_answer_wait = std::chrono::seconds(20);
    std::unique_ptr<test::JournalFileHolder> holder;
    if (c.journal) {
        OpenJournal();
        // Closed as at a stop, holding nothing: the next run sends at once.
        holder = HoldJournal(std::chrono::hours(1));
        options.journal = journal_;
    }
    MakeManager(std::move(options));
    Ready();
    Texts expected;
    if (c.outage) {
        messages_.AddFault({.close = true, .times = peer::SendFault::kAlways});
        for (const std::string conversation : {"c1", "c2", "c3"}) {
            for (int n = 1; n <= 3; ++n) {
                const std::string text = conversation + "-" + std::to_string(n);
                message_session_->Deliver(MakeKeltoMessage("m-" + text, conversation, "bob", text));
                expected[conversation].push_back(text);
            }
        }
        // The outage's wait grows past the stop's first steps.
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures >= 3; }));
    } else {
        // Twice at once, then into negative retrying: the conversation waits
        // for its next start, which no new message brings.
        messages_.AddFault({.text = "refused", .code = -1, .times = 4});
        message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "refused"));
        expected["c1"].push_back("refused");
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().refused_failures == 3; }));
    }
    DrainSend();
    const auto before = manager_->counters();
    manager_->BeginStop();
    auto stop = std::async(std::launch::async, [&] { manager_->KeepForStop(); });
    // The stop's first try is refused; Taliq answers the next.
    ASSERT_TRUE(WaitUntil([&] {
        const auto now = manager_->counters();
        return now.unreachable_failures + now.refused_failures >
               before.unreachable_failures + before.refused_failures;
    }));
    messages_.ClearFaults();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stop.get();
    EXPECT_EQ(SentByConversation(), expected);
    const auto lines = log_.Texts();
    EXPECT_FALSE(test::AnyLineContains(lines, "lost with the stop")) << ::testing::PrintToString(lines);
    // One try at the stop while Taliq refused, then one for each message.
    const auto after = manager_->counters();
    EXPECT_EQ(after.unreachable_failures + after.refused_failures,
              before.unreachable_failures + before.refused_failures + 1);
    EXPECT_EQ(after.attempts_started - before.attempts_started, 1 + messages_.Messages().size());
    DropManager();
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndWaits, StopHandsOnTest,
    ::testing::Values(StopHandOnCase{"FileHeldTaliqOut", true, true},
                      StopHandOnCase{"FileHeldARefusedText", true, false},
                      StopHandOnCase{"NoJournalTaliqOut", false, true},
                      StopHandOnCase{"NoJournalARefusedText", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal that opens late, with more in it than memory's bound and memory
// holding more than its bound: each conversation sends what the file held
// first, then what memory took meanwhile, then what came after the open;
// each once.
TEST_F(MessageSendingJournalTest, AJournalThatOpensLateSendsWhatItHeldFirstAndNothingTwice) {
    OpenJournal();
    auto record = [&](const std::string& conversation, const std::string& text) {
        const auto converted =
            ConvertKeltoMessage(MakeKeltoMessage("j-" + text, conversation, "bob", text));
        journal_->Record(JournalDirection::kToTaliq,
                         {JournalEntry{conversation, EncodeJournalPayload(*converted.front().first)}});
    };
    Texts expected;
    for (int i = 1; i <= 6; ++i) {
        record("c1", "old" + std::to_string(i));
        expected["c1"].push_back("old" + std::to_string(i));
    }
    record("c2", "old-c2");
    expected["c2"].push_back("old-c2");
    auto holder = HoldJournal();
    ASSERT_FALSE(journal_->IsOpen());
    auto options = JournalOptions();
    options.max_waiting_items = 4;
    options.max_queue_items = 3;
    options.journal_page = 2;
    MakeManager(options);
    auto write = [&](const std::string& conversation, const std::string& text) {
        message_session_->Deliver(MakeKeltoMessage("m-" + text, conversation, "bob", text));
        expected[conversation].push_back(text);
    };
    for (int i = 1; i <= 6; ++i) {
        write("c1", "new" + std::to_string(i));
    }
    write("c2", "new-c2");
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 7; }));

    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 14; }));
    write("c1", "after the open");
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 15; }));
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(15, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), expected);
    EXPECT_EQ(messages_.Messages().size(), 15u);
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_LE(manager_->counters().most_queued, 7u);
}

// c2's message is refused the one place in flight, which c1's send holds
// (its answer held), while the journal is held by another program (the run
// before left it holding nothing to send, so memory sends meanwhile). When it
// opens, c2's message leaves memory for the file, and c1's message behind
// its send fills memory's bound as the file is read back, so c2 waits
// emptied while places free for others. Read back once there is room, it
// asks for a place again and starts as the next one frees, with no help from
// the tick's last line of defence.
TEST_F(MessageSendingJournalTest, AConversationEmptiedWhileItWaitedForAPlaceStartsWhenOneFrees) {
    OpenJournal();
    auto holder = HoldJournal();
    auto options = JournalOptions();
    options.max_in_flight = 1;
    options.max_waiting_items = 2;
    MakeManager(options);
    Ready();
    auto gate = HeldOnTheWire();
    ASSERT_TRUE(gate);
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "next"));
    message_session_->Deliver(MakeKeltoMessage("m3", "c2", "carol", "refused a place"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().place_refusals == 1; }));
    DrainSend();
    EXPECT_EQ(manager_->counters().queued, 3u);

    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    // Adopted: what memory took is in the file; read back to the bound
    // beside c1's send, c1's next message comes first and c2's stays there.
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 3; }));
    DrainSend();
    EXPECT_EQ(manager_->counters().queued, 2u);

    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"held", "next"}}, {"c2", {"refused a place"}}}));
    EXPECT_EQ(manager_->counters().woken_by_tick, 0u);
    ExpectNothingForgotten();
    EXPECT_EQ(InJournal(), 0u);
}

// A message KELTO handed over while the journal could not be opened, still
// on its way to the send thread when the journal opens (in the inbox behind
// its conversation's message on the wire, or in the event thread's batch):
// the journal takes it in its place, ahead of what KELTO writes after the
// open, so a crash and a stop keep the order.
enum class HandOverAt { kInbox, kEventBatch };

class HandOverTest : public MessageSendingJournalTest,
                     public ::testing::WithParamInterface<HandOverAt> {
protected:
    void SetUp() override {
        MessageSendingJournalTest::SetUp();
        if (GetParam() == HandOverAt::kEventBatch) {
            event_thread_ = std::make_shared<base::AsioThread>("EventThread");
            event_thread_->Start();
        }
    }
    void TearDown() override {
        MessageSendingJournalTest::TearDown();
        if (event_thread_) {
            event_thread_->Stop();
            event_thread_->Join();
            event_thread_->Release();
        }
    }

    // KELTO's event, on the event thread when there is one.
    void Write(const std::string& text) {
        auto message = MakeKeltoMessage("m-" + text, "c1", "bob", text);
        if (GetParam() == HandOverAt::kInbox) {
            message_session_->Deliver(message);
            return;
        }
        std::promise<void> done;
        event_thread_->Post([&] {
            message_session_->Deliver(message);
            done.set_value();
        });
        done.get_future().wait();
    }

    // No tick takes a hand-over or writes what memory holds, and the stop
    // waits for no answer long.
    MessageSendingOptions HandOverOptions() {
        auto options = JournalOptions();
        options.tick_period = std::chrono::hours(1);
        options.stop_answer_wait = std::chrono::milliseconds(50);
        options.event_thread = event_thread_;
        return options;
    }

    std::shared_ptr<base::AsioThread> event_thread_;
};

TEST_P(HandOverTest, AMessageOnItsWayWhenTheJournalOpensKeepsItsPlace) {
    OpenJournal();
    auto holder = HoldJournal();
    MakeManager(HandOverOptions());
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .text = "first", .gate = gate});
    Write("first");
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    std::shared_ptr<std::promise<void>> event_thread;
    if (GetParam() == HandOverAt::kEventBatch) {
        // Recorded into the event thread's batch, which the thread holds
        // uncommitted until the journal has opened.
        event_thread = std::make_shared<std::promise<void>>();
        std::promise<void> recorded;
        event_thread_->Post(
            [&, released = event_thread->get_future().share()] {
                message_session_->Deliver(MakeKeltoMessage("m-second", "c1", "bob", "second"));
                recorded.set_value();
                released.wait();
            });
        recorded.get_future().wait();
    } else {
        Write("second");
    }
    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    if (event_thread) {
        event_thread->set_value();
    }
    Write("third");
    EXPECT_EQ(TextsInFile(), (std::vector<std::string>{"first", "second", "third"}));
    manager_->BeginStop();
    manager_->KeepForStop();
    EXPECT_EQ(TextsInFile(), (std::vector<std::string>{"first", "second", "third"}));
    gate->Open();
}

// A message whose record is refused while the journal that opened late is
// being adopted: the adoption writes it, or it is its conversation's
// memory-only tail, written in its place as soon as the send thread takes it,
// and what KELTO writes after it waits behind it. One by one, it is handed
// over after the adoption took the inbox (the adoption holds the send thread
// in the upload of a message it took); in the event thread's batch, its wait
// for the adoption runs out. The file never holds what follows it without
// it, while the service runs or after the stop.
TEST_P(HandOverTest, AMessageRefusedWhileTheJournalIsAdoptedKeepsItsPlace) {
    OpenJournal();
    auto holder = HoldJournal();
    auto options = HandOverOptions();
    options.adoption_wait = std::chrono::milliseconds(50);
    MakeManager(options);
    Ready();
    // Every send of c1 waits: what the file holds stays there.
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .gate = gate, .times = peer::SendFault::kAlways});
    auto send_thread = test::HoldThread(Threads()->send_message_thread);
    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    std::vector<std::string> expected;
    if (GetParam() == HandOverAt::kInbox) {
        std::promise<void> uploading;
        auto upload_ends = std::make_shared<std::promise<void>>();
        files_->SetUpload([&uploading, ends = upload_ends->get_future().share()](
                              const std::shared_ptr<model::KeltoFile>& file,
                              ResultCallback callback) {
            uploading.set_value();
            ends.wait();
            auto result = test::FakeFileSendingManager::Success(*file);
            base::ThreadManager::Instance()->send_file_thread->Post(
                [callback = std::move(callback), result] { callback(result); });
        });
        // Refused (the send thread is held): into the inbox, which the
        // adoption takes; its upload holds the adoption.
        message_session_->Deliver(
            MakeKeltoMessage("m-first", "c1", "bob", "", {MakeKeltoFile("first.pdf")}));
        send_thread->set_value();
        uploading.get_future().wait();
        Write("second");
        upload_ends->set_value();
        expected = {"first.pdf", "second", "third"};
    } else {
        Write("first");
        Write("second");
        send_thread->set_value();
        test::DrainThread(event_thread_);
        expected = {"first", "second", "third"};
    }
    DrainSend();
    ASSERT_FALSE(journal_->AwaitingAdoption(JournalDirection::kToTaliq));
    Write("third");
    DrainSend();
    EXPECT_EQ(TextsInFile(), expected);
    manager_->BeginStop();
    manager_->KeepForStop();
    EXPECT_EQ(TextsInFile(), expected);
    gate->Open();
}

// The tail of the test above, taken by another task than the hand-over's own:
// behind the adoption the send thread has an upload's answer queued (c2's
// image, its CDN away), and only then the take the hand-over of "second"
// posted. The answer's task takes the inbox with "second" in it, so the
// posted take finds it empty: "second" is in the file all the same once the
// answer's task has ended, not only at the next tick, where a kill -9 would
// lose it while the file holds what c1 wrote before it.
TEST_F(MessageSendingJournalTest, ATailAnAnswersTaskTakesIsInTheFileWhenTheTaskEnds) {
    OpenJournal();
    auto holder = HoldJournal();
    auto options = JournalOptions();
    options.tick_period = std::chrono::hours(1);
    options.stop_answer_wait = std::chrono::milliseconds(50);
    options.adoption_wait = std::chrono::milliseconds(50);
    options.unreachable_first_retry = std::chrono::hours(1);
    options.unreachable_longest_retry = std::chrono::hours(1);
    MakeManager(options);
    Ready();
    // Every send of c1 waits: what the file holds stays there.
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .gate = gate, .times = peer::SendFault::kAlways});
    std::promise<logic::ResultCallback> c2_upload;
    std::promise<void> uploading;
    auto upload_ends = std::make_shared<std::promise<void>>();
    files_->SetUpload([&, ends = upload_ends->get_future().share()](
                          const std::shared_ptr<model::KeltoFile>& file, ResultCallback callback) {
        if (base::WideToUtf8(file->fileName) == "c2.png") {
            c2_upload.set_value(std::move(callback));
            return;
        }
        // first.pdf, taken by the adoption: it holds the adoption.
        uploading.set_value();
        ends.wait();
        auto result = test::FakeFileSendingManager::Success(*file);
        Threads()->send_file_thread->Post([callback = std::move(callback), result] { callback(result); });
    });
    // Taken from memory while the journal is held: its upload under way.
    message_session_->Deliver(
        MakeKeltoMessage("m-c2", "c2", "bob", "", {MakeKeltoFile("c2.png", model::KeltoFile::kImage)}));
    auto c2_answer = c2_upload.get_future().get();
    DrainSend();

    auto send_thread = test::HoldThread(Threads()->send_message_thread);
    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    // Behind the adoption: c2's upload fails (the CDN away) ...
    auto failed = MakeResult();
    failed->transferError = kCdnPackNoRetriesLeft;
    Threads()->send_file_thread->Post([c2_answer, failed] { c2_answer(failed); });
    test::DrainThread(Threads()->send_file_thread);
    // ... then the take that first.pdf's hand-over posts.
    message_session_->Deliver(
        MakeKeltoMessage("m-first", "c1", "bob", "", {MakeKeltoFile("first.pdf")}));
    send_thread->set_value();
    uploading.get_future().wait();
    // Refused while the adoption is held in first.pdf's upload: a tail.
    message_session_->Deliver(MakeKeltoMessage("m-second", "c1", "bob", "second"));
    upload_ends->set_value();
    DrainSend();
    ASSERT_FALSE(journal_->AwaitingAdoption(JournalDirection::kToTaliq));
    EXPECT_EQ(TextsInFile(), (std::vector<std::string>{"c2.png", "first.pdf", "second"}));
    manager_->BeginStop();
    manager_->KeepForStop();
    EXPECT_EQ(TextsInFile(), (std::vector<std::string>{"c2.png", "first.pdf", "second"}));
    gate->Open();
}

INSTANTIATE_TEST_SUITE_P(InboxOrEventBatch, HandOverTest,
                         ::testing::Values(HandOverAt::kInbox, HandOverAt::kEventBatch));

// Once the stop has begun, nothing new goes on the wire: an upload that ends
// then, and a message waiting for its conversation's answer, stay in the
// journal (the upload's transfer with it) and go once after the restart.
TEST_F(MessageSendingJournalTest, AStopPutsNothingNewOnTheWireAndTheNextStartSendsItOnce) {
    OpenJournal();
    MakeManager(JournalOptions());
    Ready();
    // c1: a file waiting for the answer to the text after it.
    const auto gate = AnUploadWaitingForTheWire();
    ASSERT_FALSE(HasFailure());
    // c2: an upload under way when the stop begins.
    message_session_->Deliver(MakeKeltoMessage("m3", "c2", "carol", "", {MakeKeltoFile("other.pdf")}));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));

    manager_->BeginStop();
    files_->Release();
    gate->Open();
    manager_->KeepForStop();
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"after"}));
    EXPECT_EQ(manager_->counters().held_for_stop, 2u);
    EXPECT_EQ(InJournal(), 2u);
    DropManager();

    OpenJournal();
    MakeManager(JournalOptions());
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"after", "file:id-slow.pdf"}}, {"c2", {"file:id-other.pdf"}}}));
    EXPECT_EQ(peer_.cgi().RecordsFor("tq_sendmsg").size(), 3u);
    // Each uploaded once: the second start sent their messages only.
    EXPECT_EQ(files_->uploads(), 2);
    EXPECT_EQ(InJournal(), 0u);
}

// An attempt the tick took off its queue (a slow upload) whose row the
// journal's bound took just before it started: it goes on, and when it fails
// it goes with its one line, never tried again, and its conversation goes on.
TEST_F(MessageSendingJournalTest, AnAttemptTheTickLeftBehindAndTheBoundTookIsNeverTriedAgain) {
    OpenJournal(2);
    auto options = JournalOptions();
    options.unreachable_first_retry = std::chrono::milliseconds(1);
    options.unreachable_longest_retry = std::chrono::milliseconds(20);
    MakeManager(options);
    Ready();
    FirstUploadFindsTheCdnAway();
    files_->SetHold(true);
    DeliverTakenBeforeItStarts(
        MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("slow.pdf")}), 2);
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    clock_.Advance(std::chrono::seconds(2));
    // The tick took it off its queue; its upload goes on.
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended >= ticks + 2; }));
    DrainSend();
    files_->Release();
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"after"}));
    EXPECT_EQ(files_->uploads(), 1);
    const auto texts = log_.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "[MessageSendingManager] Queue item exceeds max count. Discard message: m1."),
              1);
    EXPECT_EQ(InJournal(), 0u);
}

// A slow upload the tick leaves behind still holds its place in memory until
// its attempt ends: its conversation's next message goes on meanwhile, but no
// read of the journal takes that place, so when the upload fails and the item
// goes back into its queue, memory holds no more than its bound.
TEST_F(MessageSendingJournalTest, AnAttemptTheTickLeftBehindKeepsItsPlaceInMemoryUntilItEnds) {
    OpenJournal();
    auto options = JournalOptions();
    options.max_waiting_items = 2;
    options.unreachable_first_retry = std::chrono::milliseconds(1);
    options.unreachable_longest_retry = std::chrono::milliseconds(20);
    MakeManager(options);
    Ready();
    FirstUploadFindsTheCdnAway();
    files_->SetHold(true);
    auto after = std::make_shared<peer::AnswerGate>();
    auto other = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.text = "after", .gate = after});
    messages_.AddFault({.text = "other", .gate = other});
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("slow.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
    // Past the bound in all: in the journal only.
    message_session_->Deliver(MakeKeltoMessage("m3", "c2", "bob", "other"));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    clock_.Advance(std::chrono::seconds(2));
    // The tick left the upload behind: the next of c1 is on the wire.
    ASSERT_TRUE(after->WaitUntilWaiting(1, test::kGiveUpAfter));
    DrainSend();
    files_->SetHold(false);
    files_->Release();
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    DrainSend();
    EXPECT_LE(manager_->counters().most_queued, 2u);
    after->Open();
    other->Open();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"after", "file:id-slow.pdf"}}, {"c2", {"other"}}}));
    EXPECT_LE(manager_->counters().most_queued, 2u);
    EXPECT_EQ(InJournal(), 0u);
    ExpectNothingForgotten();
}

// A conversation full at one item in memory: its slow upload, which the tick
// leaves behind, frees its room, and its next message, waiting in the journal,
// is read in that same tick, not left to the tick's last line of defence. It
// goes while the upload goes on, or, with the one place in flight still the
// upload's, is refused a place and goes when the upload's message is answered.
class LeftBehindRoomTest : public MessageSendingJournalTest,
                           public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LeftBehindRoomTest, TheNextMessageIsReadFromTheJournalInTheSameTick) {
    const std::size_t max_in_flight = GetParam();
    OpenJournal();
    auto options = JournalOptions();
    options.max_queue_items = 1;
    options.max_in_flight = max_in_flight;
    MakeManager(options);
    Ready();
    files_->SetHold(true);
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("slow.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    DrainSend();
    // Behind the upload, in the journal only.
    EXPECT_EQ(manager_->counters().queued, 1u);
    EXPECT_EQ(InJournal(), 2u);

    clock_.Advance(std::chrono::seconds(2));
    if (max_in_flight == 1) {
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().place_refusals == 1; }));
    } else {
        ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    }
    // The tick that left the upload behind has ended.
    DrainSend();
    EXPECT_EQ(manager_->counters().journal_loaded, 1u);
    EXPECT_EQ(manager_->counters().woken_by_tick, 0u);

    files_->Release();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    const std::vector<std::string> sent =
        max_in_flight == 1 ? std::vector<std::string>{"file:id-slow.pdf", "after"}
                           : std::vector<std::string>{"after", "file:id-slow.pdf"};
    EXPECT_EQ(SentTexts(), sent);
    EXPECT_EQ(InJournal(), 0u);
    ExpectNothingForgotten();
}

INSTANTIATE_TEST_SUITE_P(InFlightBound, LeftBehindRoomTest,
                         ::testing::Values(std::size_t{1}, MessageSendingOptions{}.max_in_flight),
                         [](const auto& info) {
                             return std::string(info.param == 1 ? "OnePlace" : "PlacesFree");
                         });

// One the bound took as its upload started, held for the stop when its upload
// ends: the stop keeps nothing of it, and its discard line says so.
TEST_F(MessageSendingJournalTest, AnUploadTheBoundTookThatTheStopHoldsHasItsDiscardLine) {
    OpenJournal(2);
    MakeManager(JournalOptions());
    Ready();
    files_->SetHold(true);
    DeliverTakenBeforeItStarts(
        MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("slow.pdf")}), 2);
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    DrainSend();
    manager_->BeginStop();
    files_->Release();
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().held_for_stop == 1; }));
    manager_->KeepForStop();
    EXPECT_EQ(InJournal(), 0u);
    const auto texts = log_.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "[MessageSendingManager] Queue item exceeds max count. Discard message: m1."),
              1);
    EXPECT_FALSE(Contains(texts, "[MessageSendingManager] The service is stopping: message m1 is "
                                 "sent after the next start."));
}

// ---- The journal's disk full ----

// The journal's disk fills: a message whose record failed waits in memory,
// and the later ones of its conversation wait with it rather than go into the
// journal ahead of it; once the disk has room again they go in behind it, so
// a stop and a restart keep each conversation's order.
TEST_F(MessageSendingJournalTest, AMessageTheFullDiskLeftInMemoryStaysAheadOfItsFollowers) {
    test::SmallDisk disk(dir_ / "disk", "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
    }
    MessageJournalOptions on_disk;
    on_disk.file = dir_ / "disk" / "journal" / "MessageJournal.db";
    on_disk.reserve_bytes = 0;
    // A full disk refuses every record at once: none fits a page's slack.
    on_disk.log_room = 0;
    on_disk.retry_period = std::chrono::milliseconds(0);
    journal_ = MessageJournal::Open(on_disk);
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    // Not logged in: nothing goes out, everything waits.
    MakeManager(JournalOptions());
    message_session_->Deliver(MakeKeltoMessage("m0", "c1", "bob", "zero"));
    ASSERT_EQ(InJournal(), 1u);
    journal_->Flush();
    disk.Fill();
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "other"));
    ASSERT_EQ(InJournal(), 1u) << "the disk never filled";
    disk.Free();
    message_session_->Deliver(MakeKeltoMessage("m3", "c1", "bob", "two"));
    message_session_->Deliver(MakeKeltoMessage("m4", "c2", "carol", "another"));
    DrainSend();
    manager_->BeginStop();
    manager_->KeepForStop();
    DropManager();
    journal_ = MessageJournal::Open(on_disk);
    ASSERT_EQ(InJournal(), 5u);
    MakeManager(JournalOptions());
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(5, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"zero", "one", "two"}}, {"c2", {"other", "another"}}}));
}

// Which memory bound keeps the rest of the messages in the journal only.
enum class Bound { kConversation, kAll };

// The journal on a small disk of its own, which a test fills and frees.
class FullDiskTest : public MessageSendingJournalTest {
protected:
    void SetUp() override {
        MessageSendingJournalTest::SetUp();
        disk_ = std::make_unique<test::SmallDisk>(dir_ / "disk", "2m");
        if (!disk_->mounted()) {
            GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
        }
        on_disk_.file = dir_ / "disk" / "journal" / "MessageJournal.db";
        on_disk_.reserve_bytes = 0;
        // A full disk refuses every write at once, removals too.
        on_disk_.log_room = 0;
        on_disk_.retry_period = std::chrono::milliseconds(0);
    }
    void TearDown() override {
        MessageSendingJournalTest::TearDown();
        disk_.reset();
    }

    void OpenOnDisk() {
        journal_ = MessageJournal::Open(on_disk_);
        ASSERT_TRUE(journal_ && journal_->IsOpen());
    }

    static MessageSendingOptions Bounded(MessageSendingOptions options, Bound bound) {
        if (bound == Bound::kConversation) {
            options.max_queue_items = 2;
        } else {
            options.max_waiting_items = 2;
        }
        return options;
    }

    void Write(const std::string& conversation, const std::string& text) {
        message_session_->Deliver(MakeKeltoMessage("m-" + text, conversation, "bob", text));
    }

    // Fills the disk with the journal's log written back and cut to nothing,
    // so that every write needs room.
    void Fill() {
        if (journal_) {
            journal_->Flush();
        }
        disk_->Fill();
    }

    // Not logged in: one and two wait in memory, three in the journal only
    // behind the bound; the full disk holds four in memory, and once it has
    // room again the tick writes four into the journal.
    void FourKeptByTheTick(Bound bound) {
        ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
        MakeManager(Bounded(JournalOptions(), bound));
        for (const char* text : {"one", "two", "three"}) {
            Write("c1", text);
        }
        ASSERT_EQ(InJournal(), 3u);
        Fill();
        Write("c1", "four");
        ASSERT_EQ(InJournal(), 3u) << "the disk never filled";
        disk_->Free();
        ASSERT_TRUE(WaitUntil([&] { return InJournal() == 4; }));
        // The tick that wrote it has ended.
        DrainSend();
    }

    // The other direction's write of `records` takes this direction's oldest
    // past the bound; its notice reaches the send thread once the disk is
    // full, with its write-ahead log emptied first so that every write needs
    // room.
    void BoundTakesAsTheDiskFills(std::size_t records) {
        auto release = test::HoldThread(Threads()->send_message_thread);
        OtherDirectionRecords(records);
        Fill();
        release->set_value();
    }

    // The stop keeps what memory holds and the manager goes; the file opens
    // again for the next.
    void Stop() {
        manager_->BeginStop();
        manager_->KeepForStop();
        DropManager();
        ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    }

    std::unique_ptr<test::SmallDisk> disk_;
    MessageJournalOptions on_disk_;
};

// Not logged in, the journal's own backlog fills its disk: more texts of
// its conversations than memory's bound may hold wait in memory only, behind
// older ones the file holds past that bound. Once Taliq is there, with the
// disk still full, the file's are read back and sent all the same, then the
// memory's behind them: each once, in its conversation's order.
TEST_F(FullDiskTest, TextsTheFullDiskLeftInMemoryPastItsBoundGoBehindTheFilesOwn) {
    on_disk_.log_room.reset();
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = JournalOptions();
    options.max_waiting_items = 4;
    options.max_queue_items = 2;
    MakeManager(std::move(options));
    Texts expected;
    std::size_t after_short = 0;
    for (int n = 0; after_short < 12 && n < 20000; ++n) {
        const std::string conversation = "c" + std::to_string(n % 2);
        const std::string text = std::to_string(n) + std::string(600, 't');
        Write(conversation, text);
        expected[conversation].push_back(text);
        after_short += journal_->IsShort() ? 1 : 0;
    }
    ASSERT_EQ(after_short, 12u) << "the disk never filled";
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued >= 12; }));
    Ready();
    std::size_t total = 0;
    for (const auto& [conversation, texts] : expected) {
        total += texts.size();
    }
    ASSERT_TRUE(messages_.WaitForMessages(total, test::kGiveUpAfter))
        << messages_.Messages().size() << " of " << total << " sent";
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), expected);
}

// A stop on a disk the journal's own backlog filled (Taliq away long enough,
// the journal's log keeping its room as shipped), with thousands of KELTO's
// texts in memory only: keeping them costs the stop one refused write, not
// one a text, so the stop ends within its wait. Taliq answering again at the
// stop takes every one of them, once; Taliq still away, the stop's line
// counts exactly what memory held, lost with it. The file keeps its own.
class FullOwnDiskStopTest : public FullDiskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullOwnDiskStopTest, KeepingWhatMemoryHoldsCostsOneRefusalAndTheStopEndsWithinItsWait) {
    const bool answering = GetParam();
    constexpr std::chrono::seconds kStopWait(2);
    on_disk_.log_room.reset();
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = RetryOptions(std::chrono::milliseconds(100), std::chrono::seconds(1));
    options.journal = journal_;
    options.stop_answer_wait = kStopWait;
    MakeManager(std::move(options));
    Ready();
    messages_.AddFault({.close = true, .times = peer::SendFault::kAlways});
    // Six conversations, until the journal is short and 3,000 more.
    std::set<std::string> in_memory_expected;
    std::size_t after_short = 0;
    std::size_t written = 0;
    for (; after_short < 3000 && written < 40000; ++written) {
        const std::string text = std::to_string(written) + std::string(600, 'k');
        Write("c" + std::to_string(written % 6), text);
        if (journal_->IsShort()) {
            ++after_short;
        }
    }
    ASSERT_EQ(after_short, 3000u) << "the disk never filled: " << InJournal() << " in the file, "
                                  << manager_->counters().queued << " in memory";
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued + InJournal() >= written; }));
    DrainSend();
    const std::uint64_t in_file = InJournal();
    const std::size_t held = written - in_file;
    ASSERT_GE(held, 3000u);
    if (answering) {
        messages_.ClearFaults();
    }
    const std::size_t sent_before = messages_.Messages().size();
    manager_->BeginStop();
    const auto began = std::chrono::steady_clock::now();
    manager_->KeepForStop();
    const auto took = std::chrono::steady_clock::now() - began;
    const std::size_t sent = messages_.Messages().size() - sent_before;
    const auto lines = log_.Texts();
    std::cout << "[ figures ] a stop with " << held << " texts in memory only beside " << in_file
              << " in a full journal, Taliq " << (answering ? "answering" : "away") << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, " << sent << " sent" << std::endl;
    EXPECT_LT(took, kStopWait + std::chrono::seconds(2));
    EXPECT_TRUE(test::AnyLineContains(
        lines, "[MessageSendingManager] The message journal cannot keep the " +
                   std::to_string(held) + " messages held in memory only: they are sent"))
        << ::testing::PrintToString(lines.size());
    // A conversation sends in its order: those of the file's texts memory
    // had read ahead of its memory-only ones go with them.
    const std::size_t sent_of_the_file = sent > held ? sent - held : 0;
    if (answering) {
        EXPECT_GE(sent, held);
        std::set<std::string> unique;
        for (const std::string& text : SentTexts()) {
            unique.insert(text);
        }
        EXPECT_EQ(unique.size(), SentTexts().size()) << "a text went twice";
        EXPECT_FALSE(test::AnyLineContains(lines, "lost with the stop"));
        EXPECT_TRUE(test::AnyLineContains(
            lines, "[MessageSendingManager] All " + std::to_string(held) +
                       " messages held in memory only were handed on before the stop ended"));
    } else {
        EXPECT_EQ(sent, 0u);
        EXPECT_TRUE(test::AnyLineContains(
            lines, "[MessageSendingManager] " + std::to_string(held) + " of " +
                       std::to_string(held) +
                       " messages held in memory only could not be kept in the journal and are "
                       "lost with the stop."));
    }
    DropManager();
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    EXPECT_EQ(InJournal(), in_file - sent_of_the_file);
}

INSTANTIATE_TEST_SUITE_P(TaliqAtTheStop, FullOwnDiskStopTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Answering" : "Away"; });

// A message the full disk held in memory while older ones of its conversation
// waited in the journal behind a memory bound goes in its place once the tick
// has written it, ahead of what came after it: sent so, and kept so by a stop.
class KeptTailTest : public FullDiskTest,
                     public ::testing::WithParamInterface<std::tuple<Bound, bool>> {};

TEST_P(KeptTailTest, AMessageTheFullDiskHeldGoesInItsPlace) {
    const auto [bound, restart] = GetParam();
    ASSERT_NO_FATAL_FAILURE(FourKeptByTheTick(bound));
    Write("c1", "five");
    ASSERT_EQ(InJournal(), 5u);
    if (restart) {
        ASSERT_NO_FATAL_FAILURE(Stop());
        MakeManager(Bounded(JournalOptions(), bound));
    }
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(5, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"one", "two", "three", "four", "five"}}}));
    EXPECT_EQ(InJournal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BoundAndStop, KeptTailTest,
                         ::testing::Combine(::testing::Values(Bound::kConversation, Bound::kAll),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Bound::kConversation
                                                    ? "ConversationBound"
                                                    : "BoundInAll") +
                                    (std::get<1>(info.param) ? "AfterARestart" : "Live");
                         });

// Discards on a full disk, and then the run ends before the disk has room:
// killed, or stopped as the service stops. No line is said while the removal
// waits, and nothing newer of the conversation goes meanwhile, so the next
// run gives each message its one outcome, in order: what the bound took
// (three) is sent, with no line; what had no receivers (three) is discarded
// again, with its one line.
enum class RunEnd { kKill, kStop };

class DiscardedOnAFullDiskTest : public FullDiskTest,
                                 public ::testing::WithParamInterface<RunEnd> {};

TEST_P(DiscardedOnAFullDiskTest, EachMessageHasOneOutcomeAcrossTheEndOfTheRun) {
    on_disk_.max_items = 6;
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    MakeManager(JournalOptions());
    // Not logged in: everything waits in the journal.
    for (const char* text : {"t1", "t2", "t3"}) {
        Write("c1", text);
    }
    for (const char* text : {"n1", "n2", "n3"}) {
        message_session_->Deliver(MakeKeltoMessage(std::string("m-") + text, "c2", "nobody", text));
    }
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 6; }));
    // The bound takes the three oldest.
    BoundTakesAsTheDiskFills(3);
    DrainSend();
    Ready();
    ASSERT_TRUE(WaitUntilIdle());
    ASSERT_EQ(SentTexts(), std::vector<std::string>{});
    // n1's removal waits: n2 and n3 wait behind it, so the next run finds
    // the conversation as it was.
    EXPECT_EQ(manager_->counters().queued, 2u);
    const auto said = [&](const std::string& prefix, const char* text) {
        const auto lines = log_.TextsSoFar();
        return std::count(lines.begin(), lines.end(),
                          "[MessageSendingManager] " + prefix + "m-" + text + ".");
    };
    for (const char* text : {"t1", "t2", "t3"}) {
        EXPECT_EQ(said("Queue item exceeds max count. Discard message: ", text), 0) << text;
    }
    for (const char* text : {"n1", "n2", "n3"}) {
        EXPECT_EQ(said("Cannot retry error, discard message: ", text), 0) << text;
    }
    EXPECT_EQ(manager_->counters().dropped, 0u) << "counted before its line";
    MessageJournalOptions next = on_disk_;
    if (GetParam() == RunEnd::kKill) {
        // The file as a kill -9 leaves it, where the next run opens it.
        const auto folder = dir_ / "killed";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        for (const char* name : {"MessageJournal.db", "MessageJournal.db-wal"}) {
            std::error_code error;
            std::filesystem::copy_file(on_disk_.file.parent_path() / name, folder / name, error);
        }
        next.file = folder / "MessageJournal.db";
        DropManager();
    } else {
        manager_->BeginStop();
        manager_->KeepForStop();
        DropManager();
    }
    disk_->Free();
    journal_ = MessageJournal::Open(next);
    ASSERT_TRUE(journal_ && journal_->IsOpen());
    MakeManager(JournalOptions());
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 0 && manager_->counters().dropped == 3; }));
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"t1", "t2", "t3"}}}));
    for (const char* text : {"t1", "t2", "t3"}) {
        EXPECT_EQ(said("Queue item exceeds max count. Discard message: ", text), 0) << text;
    }
    for (const char* text : {"n1", "n2", "n3"}) {
        EXPECT_EQ(said("Cannot retry error, discard message: ", text), 1) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(KillOrStop, DiscardedOnAFullDiskTest,
                         ::testing::Values(RunEnd::kKill, RunEnd::kStop), [](const auto& info) {
                             return info.param == RunEnd::kKill ? "Kill" : "Stop";
                         });

// The message a held conversation sends next: a text calls Taliq alone, an
// attachment its file server first.
enum class HeldNext { kText, kFile, kImage };

class HeldByADiscardTest : public FullDiskTest, public ::testing::WithParamInterface<HeldNext> {};

// Taliq's sends are away for the one conversation that waits on them, and the
// journal's bound takes its head, whose removal meets a full disk: the
// conversation holds until that is in the file. The try of each wait of the
// sends that ends meanwhile is kept for it rather than spent on a longer wait
// of nobody's, also when its next message uploads an attachment before its
// send: once the removal is in the file, that message goes with the try,
// before any further wait of the sends ends, and Taliq was asked nothing
// while it held.
TEST_P(HeldByADiscardTest, ItKeepsTaliqsTryForEveryNextMessage) {
    on_disk_.max_items = 3;
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = JournalOptions();
    options.unreachable_first_retry = std::chrono::milliseconds(100);
    options.unreachable_longest_retry = std::chrono::seconds(60);
    MakeManager(options);
    Ready();
    peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
    Write("c1", "t1");
    std::string sent_next = "t2";
    switch (GetParam()) {
        case HeldNext::kText:
            Write("c1", "t2");
            break;
        case HeldNext::kFile:
            message_session_->Deliver(MakeKeltoMessage("m-t2", "c1", "bob", "", {MakeKeltoFile("t2.pdf")}));
            sent_next = "file:id-t2.pdf";
            break;
        case HeldNext::kImage:
            message_session_->Deliver(MakeKeltoMessage(
                "m-t2", "c1", "bob", "", {MakeKeltoFile("t2.png", model::KeltoFile::kImage)}));
            sent_next = "file:id-t2.png";
            break;
    }
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    DrainSend();
    // The bound takes t1.
    BoundTakesAsTheDiskFills(2);
    DrainSend();
    ASSERT_TRUE(journal_->RemovalPending(1)) << "the removal found room";
    // Held well past the sends' first waits; then Taliq answers again, with
    // no word of it but a send that gets through.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    DrainSend();
    const std::size_t sends_held = peer_.cgi().RecordsFor("tq_sendmsg").size();
    peer_.cgi().ClearScripts();
    const std::uint64_t waits_ended = manager_->counters().outage_waits_ended;
    const auto freed = std::chrono::steady_clock::now();
    disk_->Free();
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntilIdle());
    std::cout << "[ figures ] the next message went "
              << std::chrono::duration_cast<std::chrono::milliseconds>(sent - freed).count()
              << " ms after the disk was freed, "
              << manager_->counters().outage_waits_ended - waits_ended
              << " waits of the sends' later" << std::endl;
    EXPECT_EQ(manager_->counters().outage_waits_ended, waits_ended)
        << "it waited for the sends' next wait: their try was spent while it was held";
    EXPECT_EQ(sends_held, 1u) << "Taliq was asked while the conversation held";
    EXPECT_EQ(SentTexts(), std::vector<std::string>{sent_next});
    const auto lines = log_.Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[MessageSendingManager] Queue item exceeds max count. Discard message: "
                         "m-t1."),
              1);
    ExpectNothingForgotten();
}

INSTANTIATE_TEST_SUITE_P(Next, HeldByADiscardTest,
                         ::testing::Values(HeldNext::kText, HeldNext::kFile, HeldNext::kImage),
                         [](const auto& info) {
                             switch (info.param) {
                                 case HeldNext::kText:
                                     return "Text";
                                 case HeldNext::kFile:
                                     return "File";
                                 case HeldNext::kImage:
                                     break;
                             }
                             return "Image";
                         });

// A try kept for a held conversation outlives the hold. c1's next message is
// an image (the CDN's upload, then Taliq's send); Taliq's try came due while
// c1 held and was kept. The hold lifts while the CDN's wait runs (c3 took the
// CDN's try and failed again), so c1 waits on the CDN, and an account reload
// offers Taliq's due try again: c1 still calls Taliq after its upload, so the
// try stays kept, and once the CDN's wait ends the image goes with no wait of
// the sends'.
TEST_F(FullDiskTest, AKeptTryOutlivesAHoldThatLiftsWhileTheUploadsWaitRuns) {
    on_disk_.max_items = 3;
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = JournalOptions();
    options.unreachable_first_retry = std::chrono::milliseconds(500);
    options.unreachable_longest_retry = std::chrono::seconds(60);
    MakeManager(options);
    Ready();
    auto cdn_away = std::make_shared<std::atomic<bool>>(true);
    files_->SetAnswer([cdn_away](const model::KeltoFile& file) {
        if (!*cdn_away || file.fileName != u"i3.png") {
            return test::FakeFileSendingManager::Success(file);
        }
        auto result = MakeResult();
        result->transferError = kCdnPackNoRetriesLeft;
        return result;
    });
    peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
    Write("c1", "t1");
    message_session_->Deliver(MakeKeltoMessage(
        "m-i2", "c1", "bob", "", {MakeKeltoFile("i2.png", model::KeltoFile::kImage)}));
    message_session_->Deliver(MakeKeltoMessage(
        "m-i3", "c3", "bob", "", {MakeKeltoFile("i3.png", model::KeltoFile::kImage)}));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 2; }));
    DrainSend();
    // The bound takes t1.
    BoundTakesAsTheDiskFills(1);
    DrainSend();
    ASSERT_TRUE(journal_->RemovalPending(1)) << "the removal found room";
    // The first waits end: the sends' try is kept for c1, c3 takes the CDN's
    // and its upload fails again.
    ASSERT_TRUE(WaitUntil([&] {
        const auto counters = manager_->counters();
        return counters.unreachable_failures == 3 && counters.outage_waits_ended == 2;
    }));
    DrainSend();
    // Taliq and the CDN answer again; the hold lifts while the CDN's next
    // wait runs.
    peer_.cgi().ClearScripts();
    *cdn_away = false;
    const std::uint64_t waits_ended = manager_->counters().outage_waits_ended;
    disk_->Free();
    ASSERT_TRUE(WaitUntil([&] { return !journal_->RemovalPending(1); }));
    DrainSend();
    ReloadAccounts({"alice", "bob", "carol", "dave"});
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(manager_->counters().outage_waits_ended, waits_ended + 1)
        << "beyond the CDN's wait under way, the sends' try kept while c1 held was given up";
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"file:id-i2.png"}}, {"c3", {"file:id-i3.png"}}}));
    ExpectNothingForgotten();
}

// The journal's bound takes the written tail with what was older: it is not
// sent and has its discard line, wherever it waited, and nothing of it is kept.
class KeptTailDiscardTest : public FullDiskTest, public ::testing::WithParamInterface<Bound> {};

TEST_P(KeptTailDiscardTest, ATailTheJournalsBoundTakesIsNotSent) {
    on_disk_.max_items = 5;
    ASSERT_NO_FATAL_FAILURE(FourKeptByTheTick(GetParam()));
    // The other direction's write takes the four oldest: one to four.
    OtherDirectionRecords(5);
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 4; }));
    Write("c1", "five");
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"five"}}}));
    const auto lines = log_.Texts();
    for (const char* text : {"one", "two", "three", "four"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             std::string("[MessageSendingManager] Queue item exceeds max count. "
                                         "Discard message: m-") +
                                 text + "."),
                  1)
            << text;
    }
    manager_->BeginStop();
    manager_->KeepForStop();
    EXPECT_EQ(InJournal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, KeptTailDiscardTest,
                         ::testing::Values(Bound::kConversation, Bound::kAll),
                         [](const auto& info) {
                             return info.param == Bound::kConversation ? "ConversationBound"
                                                                       : "BoundInAll";
                         });

// Both bounds at once: c1 full, with one of its messages behind the bound in
// all still unread in the journal when the tick writes the tail behind it.
// That one goes first, then the tail.
TEST_F(FullDiskTest, ATailBehindBothBoundsGoesInItsPlace) {
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = JournalOptions();
    options.max_queue_items = 2;
    options.max_waiting_items = 3;
    MakeManager(options);
    // c1: one and two in memory, three past its bound; c2: x in memory, y
    // past the bound in all, and so c1's four.
    for (const auto& [conversation, text] :
         std::vector<std::pair<std::string, std::string>>{{"c1", "one"},
                                                          {"c1", "two"},
                                                          {"c1", "three"},
                                                          {"c2", "x"},
                                                          {"c2", "y"},
                                                          {"c1", "four"}}) {
        Write(conversation, text);
    }
    Fill();
    // Longer than what the last page of the journal's files may still hold.
    const std::string five = "five" + std::string(4096, '.');
    Write("c1", five);
    ASSERT_EQ(InJournal(), 6u) << "the disk never filled";
    disk_->Free();
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 7; }));
    DrainSend();
    Write("c1", "six");
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(8, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"one", "two", "three", "four", five, "six"}}, {"c2", {"x", "y"}}}));
    EXPECT_EQ(InJournal(), 0u);
    EXPECT_LE(manager_->counters().most_queued, 4u);
}

// Behind the bound in all, the read of the journal stops at a message of
// another conversation still on its way from the event thread (it comes by
// itself): the tail the tick wrote behind it, which nothing hands over, is
// still read once that message has come, in its place.
class TailBehindAHandOverTest : public FullDiskTest {
protected:
    void SetUp() override {
        FullDiskTest::SetUp();
        event_thread_->Start();
    }
    void TearDown() override {
        FullDiskTest::TearDown();
        event_thread_->Stop();
        event_thread_->Join();
        event_thread_->Release();
    }

    std::shared_ptr<base::AsioThread> event_thread_ =
        std::make_shared<base::AsioThread>("EventThread");
};

TEST_F(TailBehindAHandOverTest, TheTailIsReadInItsPlaceOnceThatMessageHasCome) {
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = Bounded(JournalOptions(), Bound::kAll);
    options.event_thread = event_thread_;
    MakeManager(options);
    for (const char* text : {"one", "two", "three"}) {
        Write("c1", text);
    }
    Fill();
    Write("c1", "four");
    ASSERT_EQ(InJournal(), 3u) << "the disk never filled";
    DrainSend();
    // No tick writes four until c2's message is recorded ahead of it, in the
    // event thread's batch, which stays there until the thread is let go.
    auto send_thread = test::HoldThread(Threads()->send_message_thread);
    disk_->Free();
    auto release_events = std::make_shared<std::promise<void>>();
    std::promise<void> recorded;
    event_thread_->Post([&, released = release_events->get_future().share()] {
        Write("c2", "other");
        recorded.set_value();
        released.wait();
    });
    recorded.get_future().wait();
    send_thread->set_value();
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 5; }));
    DrainSend();
    Ready();
    // One, two and three go; the read stops at c2's message.
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    release_events->set_value();
    // Once c2's message has come, four is read in its place behind it.
    ASSERT_TRUE(messages_.WaitForMessages(5, test::kGiveUpAfter));
    Write("c1", "five");
    ASSERT_TRUE(messages_.WaitForMessages(6, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(),
              (Texts{{"c1", {"one", "two", "three", "four", "five"}}, {"c2", {"other"}}}));
    EXPECT_EQ(InJournal(), 0u);
}

// A journal that opens late on a full disk cannot take what memory held
// meanwhile: that waits in memory, behind what the file held, and the next
// messages of its conversations wait behind it, into the journal in that
// order once the disk has room. Sent so, and kept so by a stop.
class FailedAdoptionTest : public FullDiskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedAdoptionTest, WhatMemoryHeldStaysAheadOfWhatFollows) {
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    journal_->Record(
        JournalDirection::kToTaliq,
        {JournalEntry{"c1",
                      EncodeJournalPayload(
                          *ConvertKeltoMessage(MakeKeltoMessage("m-before", "c1", "bob", "before"))
                               .front()
                               .first)}});
    auto late = on_disk_;
    late.open_wait = std::chrono::milliseconds(0);
    auto holder = journal_;
    journal_ = MessageJournal::Open(late);
    ASSERT_FALSE(journal_->IsOpen());
    MakeManager(JournalOptions());
    Write("c1", "one");
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().queued == 1; }));
    // The adoption waits on the send thread until the disk is full.
    auto send_thread = test::HoldThread(Threads()->send_message_thread);
    holder.reset();
    ASSERT_TRUE(journal_->TryReopen());
    Fill();
    send_thread->set_value();
    ASSERT_TRUE(WaitUntil([&] { return !journal_->AwaitingAdoption(JournalDirection::kToTaliq); }));
    DrainSend();
    ASSERT_EQ(InJournal(), 1u) << "the disk never filled";
    disk_->Free();
    Write("c1", "two");
    DrainSend();
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(Stop());
        MakeManager(JournalOptions());
    }
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"before", "one", "two"}}}));
    EXPECT_EQ(InJournal(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LiveOrAfterARestart, FailedAdoptionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterARestart" : "Live"; });

// A disk left nearly full: a long tail the full disk held in memory would not
// fit in one write however long it waited, while single messages do. It goes
// into the journal a part at a time, in order, what it could not yet write
// stays in memory for the next tick, and the rest follows once there is room.
TEST_F(FullDiskTest, ALongTailGoesIntoANearlyFullJournalAPartAtATime) {
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    MakeManager(JournalOptions());
    std::vector<std::string> written;
    auto write = [&](const std::string& label) {
        written.push_back(label);
        message_session_->Deliver(
            MakeKeltoMessage("m-" + label, "c1", "bob", label + ":" + std::string(2000, 'x')));
    };
    // What the journal holds of c1, by label, in its order.
    auto labels = [](const std::vector<std::string>& texts) {
        std::vector<std::string> labels;
        for (const std::string& text : texts) {
            labels.push_back(text.substr(0, text.find(':')));
        }
        return labels;
    };
    auto in_file = [&] {
        std::vector<std::string> texts;
        for (const auto& item : journal_->Pending(JournalDirection::kToTaliq)) {
            auto payload = DecodeJournalPayload(item.entry.payload);
            texts.push_back(payload ? payload->message->text : "?");
        }
        return labels(texts);
    };
    write("zero");
    Fill();
    for (int i = 1; i <= 40; ++i) {
        write("t" + std::to_string(i));
    }
    DrainSend();
    ASSERT_EQ(InJournal(), 1u) << "the disk never filled";
    // Room for a few of them, far from all.
    const auto filler = dir_ / "disk" / "filler";
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 48 * 1024);
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended >= ticks + 2; }));
    DrainSend();
    const auto part = in_file();
    ASSERT_GT(part.size(), 1u);
    ASSERT_LT(part.size(), written.size());
    EXPECT_EQ(part, std::vector<std::string>(written.begin(), written.begin() + part.size()));

    disk_->Free();
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == written.size(); }));
    DrainSend();
    // The whole tail is in: the next message is recorded at once.
    write("after");
    EXPECT_EQ(in_file(), written);
    ASSERT_NO_FATAL_FAILURE(Stop());
    MakeManager(JournalOptions());
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(written.size(), test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(labels(SentTexts()), written);
    EXPECT_EQ(InJournal(), 0u);
}

// A message the full disk held in memory gets its key from the tick's write
// and stays in memory; a later one waits in the journal past memory's bound.
// With the disk full again they are sent and their removals cannot be
// written: the reads of the journal that the room freed do not bring one
// back, so each goes once. Once the disk has room the file catches up by
// itself, with nothing new written: a copy taken then (what a kill would
// leave) holds nothing that was sent.
TEST_F(FullDiskTest, WhatWasSentWhileTheDiskWasFullLeavesTheFileOnceItHasRoom) {
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = JournalOptions();
    options.max_waiting_items = 2;
    MakeManager(options);
    // Not logged in: everything waits.
    Write("c1", "a");
    Fill();
    Write("c2", "x");
    ASSERT_EQ(InJournal(), 1u) << "the disk never filled";
    disk_->Free();
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 2; }));
    DrainSend();
    // Memory is full: c waits in the journal only, behind x's key.
    Write("c3", "c");
    ASSERT_EQ(InJournal(), 3u);
    Fill();
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(3, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    // A few ticks on, nothing more goes.
    const auto ticks = manager_->counters().timer_waits_ended;
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().timer_waits_ended >= ticks + 3; }));
    DrainSend();
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"a"}}, {"c2", {"x"}}, {"c3", {"c"}}}));
    disk_->Free();
    ASSERT_TRUE(WaitUntil([&] { return InFile() == 0; }));
    ExpectNothingForgotten();
}

// ---- Room in memory is used to read the journal ----

// While the disk is full, messages written behind the journal wait in memory
// only, past memory's bound in all: they have nowhere else to be, and count
// not against it, or they would keep out of memory the older message the
// journal holds that they wait behind. So once Taliq answers, with the disk
// still full, that one is read and sent, then those behind it, each in its
// conversation's order, with no new message, login or restart; their
// removals go in once the disk has room.
TEST_F(FullDiskTest, WhatMemoryAloneHoldsBehindTheJournalKeepsNothingOutOfMemory) {
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = JournalOptions();
    options.max_waiting_items = 2;
    MakeManager(options);
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.text = "a", .gate = gate});
    Write("c1", "a");
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    // b in memory up to the bound, c in the journal only.
    Write("c1", "b");
    Write("c1", "c");
    ASSERT_EQ(InJournal(), 3u);
    Fill();
    // In memory only, behind what waits in the journal.
    Write("c2", "x");
    Write("c2", "y");
    ASSERT_EQ(InJournal(), 3u) << "the disk never filled";
    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(5, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(manager_->counters().journal_loaded, 1u);
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"a", "b", "c"}}, {"c2", {"x", "y"}}}));
    disk_->Free();
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 0; }));
    ExpectNothingForgotten();
}

// A message the full disk held in memory, refused for now (negative
// retrying), gets its key from the tick's write and stays in memory. A read
// of the journal passes that key as one in memory already, not as a message
// still on its way: another conversation's message the same write left to
// the journal is read and sent.
TEST_F(FullDiskTest, AKeyTheTickWroteForAMessageInMemoryDoesNotStopTheRead) {
    ASSERT_NO_FATAL_FAILURE(OpenOnDisk());
    auto options = JournalOptions();
    options.max_waiting_items = 2;
    options.immediate_retries = 0;
    MakeManager(options);
    messages_.AddFault({.text = "x", .code = -1, .times = peer::SendFault::kAlways});
    // Not logged in: everything waits. x in memory only, in its queue.
    Fill();
    Write("c1", "x");
    DrainSend();
    ASSERT_EQ(InJournal(), 0u) << "the disk never filled";
    {
        // No tick writes x while the others are recorded around it.
        auto release = test::HoldThread(Threads()->send_message_thread);
        disk_->Free();
        // a into memory up to the bound, b and c in the journal only.
        Write("c3", "a");
        Write("c3", "b");
        Write("c3", "c");
        Fill();
        // In memory only, behind what waits in the journal.
        Write("c2", "y");
        disk_->Free();
        release->set_value();
    }
    // The tick writes x and y: x stays in memory, y leaves it for the journal.
    ASSERT_TRUE(WaitUntil([&] { return InJournal() == 5; }));
    DrainSend();
    Ready();
    ASSERT_TRUE(messages_.WaitForMessages(4, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().refused_failures >= 1; }));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c2", {"y"}}, {"c3", {"a", "b", "c"}}}));
    EXPECT_EQ(InJournal(), 1u) << "x waits in negative retrying";
    ExpectNothingForgotten();
    messages_.ClearFaults();
}

// Messages in negative retrying wait in memory for their conversation's
// next start. With them holding all but a sliver of memory's bound (less than
// a read's worth), another conversation's message waiting in the journal is
// still read once nothing is in flight, and sent.
TEST_F(MessageSendingJournalTest, MessagesInNegativeRetryingDoNotKeepTheOthersInTheJournal) {
    OpenJournal();
    auto options = JournalOptions();
    // A read's worth of room is two places.
    options.max_waiting_items = 8;
    options.immediate_retries = 0;
    MakeManager(options);
    Ready();
    messages_.AddFault({.conversation_id = "c1", .code = -1, .times = peer::SendFault::kAlways});
    for (int n = 1; n <= 7; ++n) {
        message_session_->Deliver(MakeKeltoMessage("m" + std::to_string(n), "c1", "bob", "refused"));
    }
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().refused_failures == 7; }));
    ASSERT_TRUE(WaitUntilIdle());
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.text = "a", .gate = gate});
    message_session_->Deliver(MakeKeltoMessage("ma", "c2", "carol", "a"));
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    // Past the bound: in the journal only.
    message_session_->Deliver(MakeKeltoMessage("mb", "c2", "carol", "b"));
    DrainSend();
    ASSERT_EQ(manager_->counters().journal_loaded, 0u);
    gate->Open();
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c2", {"a", "b"}}}));
    EXPECT_EQ(manager_->counters().queued, 7u) << "the refused ones still wait";
    ExpectNothingForgotten();
    messages_.ClearFaults();
}

// The journal's bound takes a conversation's head while it waits for its
// delayed retry (its attachment could not be read): the message behind it
// goes at once, as it would behind any other head the bound took.
TEST_F(MessageSendingJournalTest, AHeadTheBoundTakesWhileItWaitsForItsDelayedRetryLetsTheRestGo) {
    OpenJournal(2);
    MakeManager(JournalOptions());
    Ready();
    files_->SetAnswer([](const model::KeltoFile&) {
        auto result = MakeResult();
        result->code = kResultFileNotFound;
        return result;
    });
    files_->SetHold(true);
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", {MakeKeltoFile("gone.pdf")}));
    message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "after"));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    files_->Release();
    // The manual clock stands: its delayed retry never comes due here.
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().refused_failures == 1; }));
    DrainSend();
    ASSERT_EQ(manager_->counters().attempts_started, 1u);
    // The bound takes the head.
    OtherDirectionRecords(1);
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"after"}}}));
    EXPECT_EQ(InJournal(), 0u);
    ExpectNothingForgotten();
}

// ---- The journal's bound and an outage's one try ----

// The bound takes the head of a conversation waiting on a server's outage:
// that conversation goes on with what is left, and the server's one try still
// goes to the next conversation waiting on it, so when the server is back the
// others' messages go within a step instead of waiting for traffic that
// happens to call it.
enum class OutFirst { kCdnAlone, kTaliqAndCdn };

void PrintTo(OutFirst out, std::ostream* os) {
    *os << (out == OutFirst::kCdnAlone ? "the CDN out" : "Taliq and the CDN out");
}

class HeadTakenWhileWaitingTest : public MessageSendingJournalTest,
                                  public ::testing::WithParamInterface<OutFirst> {};

TEST_P(HeadTakenWhileWaitingTest, TheOtherConversationStillGetsTheTry) {
    const bool taliq_out = GetParam() == OutFirst::kTaliqAndCdn;
    OpenJournal(3);
    auto options = RetryOptions(std::chrono::milliseconds(200), std::chrono::milliseconds(200));
    options.journal = journal_;
    MakeManager(options);
    Ready();
    std::atomic<bool> cdn_out{true};
    files_->SetAnswer([&](const model::KeltoFile& file) {
        if (!cdn_out.load() || file.kind != model::KeltoFile::kImage) {
            return test::FakeFileSendingManager::Success(file);
        }
        auto result = MakeResult();
        result->transferError = kCdnPackNoRetriesLeft;
        return result;
    });
    if (taliq_out) {
        peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
    }
    const auto image = [](const std::string& name) {
        return std::vector{MakeKeltoFile(name, model::KeltoFile::kImage)};
    };
    // c1's head finds its server out; c1's next item and c2's head wait.
    if (taliq_out) {
        message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "t1"));
    } else {
        message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "", image("i1.png")));
    }
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    if (taliq_out) {
        message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "", image("i1.png")));
        message_session_->Deliver(MakeKeltoMessage("m3", "c2", "carol", "t2"));
    } else {
        message_session_->Deliver(MakeKeltoMessage("m2", "c1", "bob", "t1"));
        message_session_->Deliver(MakeKeltoMessage("m3", "c2", "carol", "", image("i2.png")));
    }
    DrainSend();
    // The bound takes c1's head.
    OtherDirectionRecords(1);
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    // The other conversation's message, from its server's return.
    std::chrono::steady_clock::time_point back;
    if (taliq_out) {
        // Taliq back first; the CDN still out.
        back = std::chrono::steady_clock::now();
        peer_.cgi().ClearScripts();
        ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
        EXPECT_EQ(SentByConversation(), (Texts{{"c2", {"t2"}}}));
    } else {
        ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
        EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"t1"}}}));
    }
    const auto taliq_took = std::chrono::steady_clock::now() - back;
    if (!taliq_out) {
        back = std::chrono::steady_clock::now();
    }
    cdn_out = false;
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    const auto took = taliq_out ? taliq_took : std::chrono::steady_clock::now() - back;
    std::cout << "[ figures ] the other conversation's message went "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after its server's return; a step is 200 ms" << std::endl;
    ASSERT_TRUE(WaitForIdle());
    if (taliq_out) {
        EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"file:id-i1.png"}}, {"c2", {"t2"}}}));
    } else {
        EXPECT_EQ(SentByConversation(), (Texts{{"c1", {"t1"}}, {"c2", {"file:id-i2.png"}}}));
    }
    EXPECT_EQ(manager_->counters().dropped, 1u);
    EXPECT_EQ(manager_->counters().refused_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, HeadTakenWhileWaitingTest,
                         ::testing::Values(OutFirst::kCdnAlone, OutFirst::kTaliqAndCdn),
                         [](const auto& info) {
                             return info.param == OutFirst::kCdnAlone ? "CdnOut" : "TaliqAndCdnOut";
                         });

// At the in-flight bound, Taliq's wait ends with nobody waiting on it (the
// journal's bound took the head that waited) while a conversation refused a
// place has a message for Taliq: the try is kept for it, and when the place
// frees it goes at once with the try, not after a further step of the outage.
TEST_F(MessageSendingJournalTest, ATryKeptAtTheBoundGoesToOneRefusedAPlace) {
    OpenJournal(2);
    auto options = RetryOptions(std::chrono::milliseconds(500), std::chrono::hours(1));
    options.journal = journal_;
    options.max_in_flight = 1;
    MakeManager(options);
    Ready();
    files_->SetAnswer([](const model::KeltoFile&) {
        auto result = MakeResult();
        result->transferError = kCdnPackNoRetriesLeft;
        return result;
    });
    peer_.cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
    message_session_->Deliver(MakeKeltoMessage("m1", "c1", "bob", "one"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures == 1; }));
    peer_.cgi().ClearScripts();
    // c2's upload holds the one place in flight.
    files_->SetHold(true);
    message_session_->Deliver(
        MakeKeltoMessage("m2", "c2", "bob", "", {MakeKeltoFile("i.png", model::KeltoFile::kImage)}));
    ASSERT_TRUE(WaitUntil([&] { return files_->held() == 1; }));
    // The bound takes c1's head: nobody waits on Taliq.
    OtherDirectionRecords(1);
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    message_session_->Deliver(MakeKeltoMessage("m3", "c3", "bob", "three"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().place_refusals == 1; }));
    // Taliq's wait ends at the bound.
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().outage_waits_ended == 1; }));
    DrainSend();
    // The upload finds the CDN away: the place frees.
    files_->SetHold(false);
    files_->Release();
    ASSERT_TRUE(messages_.WaitForMessages(1, test::kGiveUpAfter));
    EXPECT_EQ(SentTexts(), (std::vector<std::string>{"three"}));
    // Before any further wait (Taliq's next is 1 s, the CDN's first 500 ms).
    EXPECT_EQ(manager_->counters().outage_waits_ended, 1u);
    files_->SetAnswer(nullptr);
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c2", {"file:id-i.png"}}, {"c3", {"three"}}}));
    ExpectNothingForgotten();
}

// An item the bound took while its send was on the wire fails with a 503 of
// its own while other sends get through: that says nothing of Taliq's sends,
// so no outage holds the other conversations.
TEST_F(MessageSendingJournalTest, ADiscardedSendFailingAloneHoldsNobody) {
    OpenJournal(2);
    auto options = RetryOptions(std::chrono::hours(1), std::chrono::hours(1));
    options.journal = journal_;
    MakeManager(options);
    Ready();
    auto gate = std::make_shared<peer::AnswerGate>();
    messages_.AddFault({.conversation_id = "c1", .http_status = 503, .gate = gate});
    DeliverTakenBeforeItStarts(MakeKeltoMessage("m1", "c1", "bob", "held"), 2);
    ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
    // Another send gets through while it is on the wire.
    const auto finished = manager_->counters().attempts_finished;
    message_session_->Deliver(MakeKeltoMessage("m2", "c2", "carol", "through"));
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().attempts_finished > finished; }));
    DrainSend();
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    message_session_->Deliver(MakeKeltoMessage("m3", "c3", "dave", "next"));
    ASSERT_TRUE(messages_.WaitForMessages(2, test::kGiveUpAfter));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(SentByConversation(), (Texts{{"c2", {"through"}}, {"c3", {"next"}}}));
}

// A conversation whose head failed alone waits its own backoff; the bound
// takes that head and the conversation is made again by a later message that
// fails alone too: the first head's wait ending does not cut the new one's
// short.
TEST_F(MessageSendingJournalTest, AnOwnBackoffIsNotCutShortByAnEarlierOnesEnd) {
    OpenJournal(2);
    constexpr auto kStep = std::chrono::milliseconds(1500);
    auto options = RetryOptions(kStep, kStep);
    options.journal = journal_;
    MakeManager(options);
    Ready();
    // A c1 message fails alone: its answer, a 503, waits until another send
    // got through.
    const auto fail_alone = [&](const std::string& id, const std::string& text) {
        auto gate = std::make_shared<peer::AnswerGate>();
        messages_.AddFault({.conversation_id = "c1", .text = text, .http_status = 503, .gate = gate});
        const auto failures = manager_->counters().unreachable_failures;
        message_session_->Deliver(MakeKeltoMessage(id, "c1", "bob", text));
        ASSERT_TRUE(gate->WaitUntilWaiting(1, test::kGiveUpAfter));
        // The other's answer handled (its send counted as through) before
        // this one's answer comes.
        const auto finished = manager_->counters().attempts_finished;
        message_session_->Deliver(MakeKeltoMessage(id + "-other", "c2", "carol", "other"));
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().attempts_finished > finished; }));
        gate->Open();
        ASSERT_TRUE(WaitUntil([&] { return manager_->counters().unreachable_failures > failures; }));
    };
    fail_alone("m1", "first");
    const auto first_failed = std::chrono::steady_clock::now();
    // The bound takes it while it waits its step.
    OtherDirectionRecords(2);
    ASSERT_TRUE(WaitUntil([&] { return manager_->counters().dropped == 1; }));
    // A third of its step later, c1 is made again by a message failing alone too.
    std::this_thread::sleep_until(first_failed + kStep / 3);
    fail_alone("m2", "second");
    messages_.AddFault({.conversation_id = "c1", .text = "second", .http_status = 503,
                        .times = peer::SendFault::kAlways});
    const auto tries_of_second = [&] {
        std::vector<std::chrono::steady_clock::time_point> tries;
        for (const auto& record : peer_.cgi().RecordsFor("tq_sendmsg")) {
            if (record.message_text.find("second") != std::string::npos) {
                tries.push_back(record.received);
            }
        }
        return tries;
    };
    ASSERT_TRUE(WaitUntil([&] { return tries_of_second().size() >= 2; }));
    const auto second = tries_of_second();
    // Its first try was answered after another send got through; its retry
    // comes a whole step after that answer at the earliest.
    EXPECT_GE(second[1] - second[0], kStep) << "retried after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(second[1] - second[0]).count() << " ms";
    messages_.ClearFaults();
    ASSERT_TRUE(WaitUntil([&] { return SentByConversation()["c1"] == std::vector<std::string>{"second"}; }));
}

}  // namespace
}  // namespace taliq::logic
