/*
 * Tests the way of one message from the bridge into KELTO: cutting long texts, cleaning file
 * names, and whole delivery attempts by MessageReceiver. An attempt gets its message, progress and
 * callback, is started with Receive, and reports through the callback. A fake session records the
 * calls it gets and can refuse chosen ones, so the tests compare both the result and the calls.
 * File tests also check that nothing is left in the download folder.
 */
#include "service/message/receiver/message_receiver.h"

#include <gtest/gtest.h>

#include "common/base/statistic/statistic_event.h"
#include "common/protocol/message_package.h"
#include "receiver_fixture.h"
#include "service/statistic/statistic_manager.h"

namespace taliq::test {
namespace {

using logic::ReceiveProgress;
using logic::Result;
using model::KeltoMessage;
using model::TaliqMessage;
using Kind = SessionCall::Kind;

// ---- Splitting long texts ----------------------------------------------------

std::u16string Units(std::size_t count, char16_t unit = u'a') {
    return std::u16string(count, unit);
}

// The expected sizes are counted in UTF-16 units and not in characters, so an emoji counts as two.
struct SplitCase {
    const char* name;
    std::u16string text;
    std::vector<std::size_t> piece_units;
};

// When the cut would fall inside a pair, the piece ends one unit early: with 599 letters before
// it, the pair moves to the next piece, giving 599 and 2 + 10 = 12. With 598 letters it ends
// exactly at 600 and stays. Empty text gives one empty piece, not zero pieces, so the message is
// not lost.
TEST(SplitLongTextTest, PiecesOfAtMost600UnitsNeverInsideASurrogatePair) {
    const std::u16string pair = u"\U0001F600";  // two UTF-16 units
    const std::vector<SplitCase> cases = {
        {"fits", Units(600), {600}},
        {"one over", Units(601), {600, 1}},
        {"1500 units", Units(1500), {600, 600, 300}},
        {"pair across the cut", Units(599) + pair + Units(10), {599, 12}},
        {"pair ends at the cut", Units(598) + pair + Units(10), {600, 10}},
        {"only pairs", [&] {
             std::u16string text;
             for (int i = 0; i < 400; ++i) {
                 text += pair;
             }
             return text;
         }(), {600, 200}},
        {"empty", u"", {0}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = std::make_shared<KeltoMessage>();
        message->text = c.text;
        const auto pieces = logic::SplitLongText(message);
        ASSERT_EQ(pieces.size(), c.piece_units.size());
        std::u16string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i]->text.size(), c.piece_units[i]);
            joined += pieces[i]->text;
        }
        // Joining the pieces must give the input back, which catches lost, doubled or reordered
        // units that the sizes alone would not show.
        EXPECT_EQ(joined, c.text);
    }
}

TEST(SplitLongTextTest, PiecesKeepTheGroupConversationAndReceivers) {
    auto message = std::make_shared<KeltoMessage>();
    message->groupId = 42;
    message->conversationId = u"{conv}";
    message->conversationName = u"Team";
    message->sender = u"alice";
    message->receivers = u"bob;carol";
    message->taliqMessageId = 7;
    message->text = Units(1300);
    const auto pieces = logic::SplitLongText(message);
    ASSERT_EQ(pieces.size(), 3u);
    for (const auto& piece : pieces) {
        // This compares pointers: each piece is an object of its own, so setting its text does not
        // change the message passed in.
        EXPECT_NE(piece, message);
        EXPECT_EQ(piece->groupId, 42);
        EXPECT_EQ(piece->conversationId, u"{conv}");
        EXPECT_EQ(piece->conversationName, u"Team");
        EXPECT_EQ(piece->sender, u"alice");
        EXPECT_EQ(piece->receivers, u"bob;carol");
        EXPECT_EQ(piece->taliqMessageId, 7u);
    }
}

// ---- File names from a message -------------------------------------------------

TEST(SafeReceivedFileNameTest, OnlyTheLastComponentOfAPlainName) {
    // 304 bytes in all. The cut at 255 keeps the front of the name, so the extension is lost.
    const std::string long_name = std::string(300, 'x') + ".txt";
    const std::string chinese = "报告.doc";
    // 300 bytes in all. Since 255 divided by 3 is 85, the limit falls exactly between two
    // characters here.
    const std::string long_chinese = [] {
        std::string name;
        for (int i = 0; i < 100; ++i) {
            name += "报";  // three bytes each
        }
        return name;
    }();
    // Both slash kinds separate components, whatever the platform. If the last component is empty,
    // a dot name, not valid UTF-8, or holds a control character or the direction override U+202E,
    // the whole name becomes empty; bad characters are not just taken out. The caller must then
    // find a name of its own. The name with a NUL needs its length given, or the string would end
    // at "nul".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"../../config/Config.cfg", "Config.cfg"},
        {"..\\..\\config\\Config.cfg", "Config.cfg"},
        {"/etc/passwd", "passwd"},
        {chinese, chinese},
        {"a b (1).txt", "a b (1).txt"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"dir/", ""},
        {"dir/..", ""},
        {"bad\nname.txt", ""},
        {"bad\x7fname", ""},
        {"HOSTILE-\xe2\x80\xaenib.exe", ""},
        {std::string("nul\0name", 8), ""},
        {"\xff\xfe.txt", ""},
        {long_name, std::string(255, 'x')},
        {long_chinese, long_chinese.substr(0, 255)},  // 85 whole characters
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(logic::SafeReceivedFileName(name), expected);
    }
}

// ---- One delivery attempt ------------------------------------------------------

class MessageReceiverTest : public ReceiverFixture {
protected:
    // Runs one attempt and waits for its one completion.
    std::shared_ptr<Result> Deliver(const message::tq_MsgItem& item,
                                    std::shared_ptr<ReceiveProgress> progress = nullptr) {
        return Deliver(protocol::ConvertMsgItem(item), std::move(progress));
    }
    // The promise and the counter are shared with the callback and not held by reference, because
    // after a time-out the callback may still run when this function has returned. To repeat an
    // attempt, pass the same message and progress object again.
    std::shared_ptr<Result> Deliver(const std::shared_ptr<TaliqMessage>& message,
                                    std::shared_ptr<ReceiveProgress> progress = nullptr) {
        auto receiver = std::make_shared<logic::MessageReceiver>(
            session_, file_receiver_, nullptr, ui_thread_, download_root());
        receiver->SetMessage(message);
        receiver->SetProgress(std::move(progress));
        auto done = std::make_shared<std::promise<std::shared_ptr<Result>>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        receiver->SetCallback([done, calls](const std::shared_ptr<Result>& result) {
            // Only the first completion sets the promise, since a second set_value would throw.
            // Later ones are still counted and fail the check below.
            if (++*calls == 1) {
                done->set_value(result);
            }
        });
        auto future = done->get_future();
        receiver->Receive();
        // The test gives up its own reference while the attempt may still be running, so the
        // receiver has to keep itself alive until it has reported.
        receiver.reset();
        if (future.wait_for(kGiveUp) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            // A result object is returned even here, because the tests use it without a null
            // check.
            return logic::MakeErrorResult(-1);
        }
        // Work still queued is let through before the count is read; otherwise a late second
        // completion would go unseen.
        Drain();
        EXPECT_EQ(calls->load(), 1);
        return future.get();
    }
};

TEST_F(MessageReceiverTest, LongGroupTextGoesInOrderedPiecesIntoItsGroup) {
    // The letters mark the first unit of each expected piece, at 0, 600 and 1200, so the check
    // shows the order of the pieces as well as their sizes.
    std::string text(1500, 'x');
    text[0] = 'A';
    text[600] = 'B';
    text[1200] = 'C';
    auto result = Deliver(TextItem(1, text, {"bob", "carol"}, "9"));
    EXPECT_TRUE(result->Succeeded());
    const auto calls = session_->Calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::vector<std::pair<std::size_t, char>> expected = {{600, 'A'}, {600, 'B'}, {300, 'C'}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, Kind::kMessage);
        EXPECT_EQ(calls[i].text.size(), expected[i].first);
        EXPECT_EQ(calls[i].text[0], expected[i].second);
        EXPECT_EQ(calls[i].group_id, 9);
        EXPECT_EQ(calls[i].receivers, "bob;carol");
        EXPECT_EQ(calls[i].sender, "alice");
    }
}

TEST_F(MessageReceiverTest, ARefusedPieceStopsTheRestAndTheRetryResumesThere) {
    auto message = protocol::ConvertMsgItem(TextItem(1, std::string(1500, 'x')));
    message->text.replace(600, 1, "B");
    message->text.replace(1200, 1, "C");
    auto progress = std::make_shared<ReceiveProgress>();
    // Calls are counted from 1, so the first piece passes, the second is refused and the third is
    // not tried.
    session_->RefuseCall(2);
    auto first = Deliver(message, progress);
    EXPECT_EQ(first->code, logic::kResultProcessFailed);
    EXPECT_EQ(session_->CallCount(), 2u);
    EXPECT_EQ(progress->delivered_pieces.load(), 1u);

    // The shared progress says that one piece is delivered, so this attempt starts at the second.
    // It makes calls 3 and 4, which gives four calls for three delivered pieces. With fresh
    // progress the first piece would reach the receivers twice.
    auto second = Deliver(message, progress);
    EXPECT_TRUE(second->Succeeded());
    const auto delivered = session_->Delivered();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1].text[0], 'B');
    EXPECT_EQ(delivered[2].text[0], 'C');
    EXPECT_EQ(session_->CallCount(), 4u);
}

TEST_F(MessageReceiverTest, TheSendEventCountsOncePerMessage) {
    // The counts are static and outlive a test, so whatever earlier tests left is taken out and
    // dropped first.
    logic::StatisticManager::TakeCounts();
    auto message = protocol::ConvertMsgItem(TextItem(1, "hello"));
    auto progress = std::make_shared<ReceiveProgress>();
    session_->RefuseCall(1);
    Deliver(message, progress);
    Deliver(message, progress);
    const auto counts = logic::StatisticManager::TakeCounts();
    // Two attempts ran, yet the send event stands at 1, because both were given the same progress
    // object. The call at() throws if the event was not counted at all.
    EXPECT_EQ(counts.at(logic::statistic_event::kMsgReceiveKeltoSend), 1);
    EXPECT_EQ(counts.at(logic::statistic_event::kMsgReceiveSdkBack), 1);
}

TEST_F(MessageReceiverTest, NoReceiversEndsWithCode12AndNoCall) {
    auto result = Deliver(TextItem(1, "hello", {}));
    EXPECT_EQ(result->code, logic::kResultNoReceivers);
    EXPECT_EQ(session_->CallCount(), 0u);
}

TEST_F(MessageReceiverTest, NoticeGoesAsNotificationWithDefaultTitleAndDuration) {
    struct Case {
        std::string title;
        std::string shown_title;
    };
    for (const Case& c : {Case{"", "通知"}, Case{"Maintenance", "Maintenance"}}) {
        SCOPED_TRACE(c.title);
        auto result = Deliver(NoticeItem(1, c.title, "Tonight at 10"));
        EXPECT_TRUE(result->Succeeded());
        // Both cases use one session, so the call of this case is the last one recorded.
        const auto call = session_->Calls().back();
        EXPECT_EQ(call.kind, Kind::kNotification);
        EXPECT_EQ(call.title, c.shown_title);
        EXPECT_EQ(call.text, "Tonight at 10");
        EXPECT_EQ(call.receivers, "bob;carol");
        EXPECT_EQ(call.duration, 86400000);
    }
}

TEST_F(MessageReceiverTest, GroupOperationAddsThenRemovesAndStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::size_t refused_call;  // 0: none
        std::vector<std::pair<Kind, std::string>> calls;
        bool succeeded;
    };
    // Calls are numbered from 1 with the additions first, so call 3 is the removal of "c". A
    // semicolon inside one entry reaches KELTO as a comma: "a;x" becomes "a,x" in a single call.
    const std::vector<Case> cases = {
        {"all pass", 0,
         {{Kind::kAddMember, "a,x"}, {Kind::kAddMember, "b"}, {Kind::kRemoveMember, "c"}}, true},
        {"first add refused", 1, {{Kind::kAddMember, "a,x"}}, false},
        {"remove refused", 3,
         {{Kind::kAddMember, "a,x"}, {Kind::kAddMember, "b"}, {Kind::kRemoveMember, "c"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case starts the call numbering again, so refused_call does not
        // depend on earlier cases.
        session_ = std::make_shared<FakeKeltoSession>();
        if (c.refused_call != 0) {
            session_->RefuseCall(c.refused_call);
        }
        auto result = Deliver(GroupItem(1, "77", {"a;x", "b"}, {"c", "d"}));
        EXPECT_EQ(result->Succeeded(), c.succeeded);
        const auto calls = session_->Calls();
        ASSERT_GE(calls.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(calls[i].kind, c.calls[i].first);
            EXPECT_EQ(calls[i].text, c.calls[i].second);
            EXPECT_EQ(calls[i].group_id, 77);
        }
        // The table lists three calls for the case that passes; the fourth, the removal of "d", is
        // checked only by this count. After a refusal no call may follow the refused one.
        if (c.succeeded) {
            EXPECT_EQ(calls.size(), 4u);
        } else {
            EXPECT_EQ(calls.size(), c.calls.size());
        }
    }
}

TEST_F(MessageReceiverTest, FileArrivesUnderItsNameAndItsFolderGoes) {
    const std::string url = ServeFile("quarterly numbers");
    auto result = Deliver(FileItem(1, 15, "report.pdf", url));
    ASSERT_TRUE(result->Succeeded());
    const auto calls = session_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::kFile);
    EXPECT_EQ(calls[0].file_path.filename(), "report.pdf");
    // The session has to take the content during the call, because the file is gone by the time
    // the test looks.
    EXPECT_EQ(calls[0].file_content, "quarterly numbers");
    EXPECT_FALSE(calls[0].is_image);
    EXPECT_EQ(calls[0].receivers, "bob");
    // Each delivery has its own folder directly under the download root, and the file lies in that
    // folder. The removal checked below takes the folder with it, not just the file.
    EXPECT_EQ(calls[0].file_path.parent_path().parent_path(), download_root());
    EXPECT_FALSE(std::filesystem::exists(calls[0].file_path.parent_path()));
    EXPECT_EQ(DownloadEntries(), 0u);
}

TEST_F(MessageReceiverTest, APathInTheNameNeverLeavesTheDeliveryFolder) {
    const auto config = install_root() / "config" / "Config.cfg";
    // A real file stands at the place the names aim for, so an overwrite would show when it is
    // read again at the end.
    WriteFile(config, "{\"Vid\":\"1\"}");
    const std::string url = ServeFile("attacker bytes");
    for (const char* name : {"../../config/Config.cfg", "..\\..\\config\\Config.cfg"}) {
        SCOPED_TRACE(name);
        auto result = Deliver(FileItem(1, 15, name, url));
        ASSERT_TRUE(result->Succeeded());
        const auto call = session_->Calls().back();
        EXPECT_EQ(call.file_path.filename(), "Config.cfg");
        EXPECT_EQ(call.file_path.parent_path().parent_path(), download_root());
        EXPECT_EQ(call.file_content, "attacker bytes");
    }
    EXPECT_EQ(ReadFile(config), "{\"Vid\":\"1\"}");
    EXPECT_EQ(DownloadEntries(), 0u);
}

TEST_F(MessageReceiverTest, TwoDeliveriesOfOneNameNeverTouchEachOthersFile) {
    // Held by KELTO while both are delivered: each needs its own file.
    const std::string first_url = ServeFile("first");
    const std::string second_url = ServeFile("second");
    auto first = protocol::ConvertMsgItem(FileItem(1, 15, "same.txt", first_url));
    auto second = protocol::ConvertMsgItem(FileItem(2, 15, "same.txt", second_url));
    std::vector<std::future<std::shared_ptr<Result>>> futures;
    // Deliver would wait for the first message before starting the second, so the receivers are
    // set up by hand and both are started before either is awaited.
    for (const auto& message : {first, second}) {
        auto receiver = std::make_shared<logic::MessageReceiver>(
            session_, file_receiver_, nullptr, ui_thread_, download_root());
        receiver->SetMessage(message);
        auto done = std::make_shared<std::promise<std::shared_ptr<Result>>>();
        futures.push_back(done->get_future());
        receiver->SetCallback([done](const std::shared_ptr<Result>& result) { done->set_value(result); });
        receiver->Receive();
    }
    for (auto& future : futures) {
        ASSERT_EQ(future.wait_for(kGiveUp), std::future_status::ready);
        EXPECT_TRUE(future.get()->Succeeded());
    }
    Drain();
    auto calls = session_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Which delivery finishes first is not fixed, so the contents are compared as a set and not by
    // index.
    std::set<std::string> contents = {calls[0].file_content, calls[1].file_content};
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
    EXPECT_NE(calls[0].file_path, calls[1].file_path);
    EXPECT_EQ(DownloadEntries(), 0u);
}

TEST_F(MessageReceiverTest, AnImageWithoutNameTakesTheExtensionOfItsBytes) {
    // The length is given because the bytes contain zeros, which would otherwise end the string
    // early. The first eight bytes are the PNG signature, and from the content comes the extension
    // that the empty name cannot give.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    auto result = Deliver(FileItem(1, 14, "", ServeFile(png)));
    ASSERT_TRUE(result->Succeeded());
    const auto call = session_->Calls().back();
    EXPECT_EQ(call.file_path.extension(), ".png");
    EXPECT_TRUE(call.is_image);
    EXPECT_EQ(call.file_content, png);
    EXPECT_EQ(DownloadEntries(), 0u);
}

TEST_F(MessageReceiverTest, AFailedDownloadIsReportedUnchangedAndNothingIsSent) {
    // The address itself works; the failure is put into the file receiver, so it comes before any
    // call to the session.
    file_receiver_->FailNext(1);
    auto result = Deliver(FileItem(1, 15, "a.txt", ServeFile("x")));
    EXPECT_EQ(result->code, logic::kResultProcessFailed);
    EXPECT_EQ(session_->CallCount(), 0u);
}

TEST_F(MessageReceiverTest, AFileKeltoRefusesIsStillRemoved) {
    session_->RefuseAll(true);
    auto result = Deliver(FileItem(1, 15, "a.txt", ServeFile("x")));
    // A refused file and a failed download end with the same code; only the call count, 1 here and
    // 0 there, tells them apart. Clean-up must not depend on success, or refused files would pile
    // up on disk.
    EXPECT_EQ(result->code, logic::kResultProcessFailed);
    ASSERT_EQ(session_->CallCount(), 1u);
    EXPECT_EQ(DownloadEntries(), 0u);
}

}  // namespace
}  // namespace taliq::test
