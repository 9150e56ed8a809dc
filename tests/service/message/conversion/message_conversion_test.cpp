/*
 * Tests the conversion between KeltoMessage and TaliqMessage in both directions, along with the
 * string helpers it rests on. ConvertKeltoMessage fans one source message out into a list of
 * pairs, an item and an optional KeltoFile, and both the order of that list and the fields
 * repeated on the items are fixed here. MakeKeltoMessage goes the other way and yields a single
 * message. Account names change form on the way: a comma inside a KeltoMessage account becomes a
 * semicolon in a TaliqMessage and back again, because the semicolon separates accounts in the
 * KeltoMessage receiver string.
 */
#include "service/message/conversion/message_conversion.h"

#include <gtest/gtest.h>

namespace taliq::logic {
namespace {

using model::KeltoFile;
using model::KeltoMessage;
using model::TaliqMessage;

// The id is derived from the name, so u"a.doc" gets u"id-a.doc" and files with different names
// also have different ids.
std::shared_ptr<KeltoFile> File(const std::u16string& name, std::int32_t kind) {
    auto file = std::make_shared<KeltoFile>();
    file->fileId = u"id-" + name;
    file->fileName = name;
    file->kind = kind;
    return file;
}

TEST(ConvertKeltoMessageTest, TextThenStoredFilesThenDirectTransferNotices) {
    auto message = std::make_shared<KeltoMessage>();
    message->type = KeltoMessage::kInstantMessage;
    message->messageId = u"m1";
    message->conversationId = u"{c}";
    message->conversationName = u"Team";
    message->groupId = 5;
    message->sender = u"al,ice";
    // The sender is listed among the receivers on purpose: it must be dropped, which leaves bob
    // alone. The comma belongs to the account and is not a separator.
    message->receivers = u"bob;al,ice";
    message->title = u"ignored?";
    message->text = u"hi";
    message->files = {File(u"a.doc", KeltoFile::kFile), File(u"b.png", KeltoFile::kImage)};
    message->p2pFileNames = {u"direct.zip"};

    const auto items = ConvertKeltoMessage(message);
    // One text item, two stored files and one direct transfer notice make four.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].first->text, "hi");
    EXPECT_EQ(items[0].first->title, "ignored?");
    EXPECT_FALSE(items[0].second);
    EXPECT_TRUE(items[1].first->text.empty());
    // Pointers are compared here, so the pair has to carry the same file object as the source
    // message and not an equal copy.
    EXPECT_EQ(items[1].second, message->files[0]);
    EXPECT_TRUE(items[2].first->text.empty());
    EXPECT_EQ(items[2].second, message->files[1]);
    EXPECT_EQ(items[3].first->text, "[文件已通过局域网直传，请在KELTO中查看]");
    EXPECT_FALSE(items[3].second);
    for (const auto& [item, file] : items) {
        EXPECT_EQ(item->kind, TaliqMessage::kInstantMessage);
        EXPECT_EQ(item->sourceMessageId, "m1");
        EXPECT_EQ(item->conversationId, "{c}");
        EXPECT_EQ(item->conversationName, "Team");
        EXPECT_EQ(item->groupId, 5);
        EXPECT_EQ(item->sender, "al;ice");
        EXPECT_EQ(item->receivers, std::vector<std::string>{"bob"});
        // The conversion leaves id at 0 and file unset, even on items that stand for a file. The
        // KeltoFile travels in the second half of the pair.
        EXPECT_EQ(item->id, 0u);
        EXPECT_FALSE(item->file);
        EXPECT_FALSE(item->isChat || item->isNotice);
    }
}

TEST(ConvertKeltoMessageTest, NothingToSendGivesNoItems) {
    auto message = std::make_shared<KeltoMessage>();
    message->type = KeltoMessage::kInstantMessage;
    message->sender = u"a";
    // A sender alone yields an empty list, so a caller must check the size before it takes the
    // first item.
    EXPECT_TRUE(ConvertKeltoMessage(message).empty());
}

TEST(ConvertKeltoMessageTest, ReceiversAreSortedWithoutRepeatsSenderOrBlanks) {
    auto message = std::make_shared<KeltoMessage>();
    message->type = KeltoMessage::kInstantMessage;
    message->sender = u"a";
    // Splits into b, a, a blank, b and "x,y". The sender a and the blank go, the second b merges
    // with the first, and "x,y" turns into "x;y".
    message->receivers = u"b;a;;b;x,y";
    message->text = u"t";
    const auto items = ConvertKeltoMessage(message);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first->receivers, (std::vector<std::string>{"b", "x;y"}));
}

TEST(ConvertKeltoMessageTest, AlertAndSystemMessageHaveNoSenderSoKeepTheirReceivers) {
    for (std::int32_t type : {KeltoMessage::kAlert, KeltoMessage::kSystemMessage}) {
        auto message = std::make_shared<KeltoMessage>();
        message->type = type;
        // The sender is set although the result must have none. As no sender applies to these
        // types, nobody is excluded and "a" stays a receiver.
        message->sender = u"a";
        message->receivers = u"a;b";
        message->title = u"T";
        message->text = u"x";
        const auto items = ConvertKeltoMessage(message);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].first->kind, type);
        EXPECT_EQ(items[0].first->sender, "");
        EXPECT_EQ(items[0].first->receivers, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(items[0].first->title, "T");
    }
    // A broadcast follows the sender rule again, so "a" is removed, and its receiversText is
    // carried over.
    auto broadcast = std::make_shared<KeltoMessage>();
    broadcast->type = KeltoMessage::kBroadcast;
    broadcast->sender = u"a";
    broadcast->receivers = u"a;b";
    broadcast->text = u"x";
    broadcast->receiversText = u"Everyone";
    const auto items = ConvertKeltoMessage(broadcast);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first->receivers, std::vector<std::string>{"b"});
    EXPECT_EQ(items[0].first->receiversText, "Everyone");
    // An unknown type leaves kind 0.
    broadcast->type = 0;
    // Taking the first item works because the text is still "x", which yields an item whatever the
    // type.
    EXPECT_EQ(ConvertKeltoMessage(broadcast)[0].first->kind, 0);
}

TEST(SplitReceiversTest, SortsByUtf16Units) {
    // U+FF21 sorts after U+4E2D, and both after ASCII.
    EXPECT_EQ(SplitReceivers(u"\uff21;\u4e2d;B;a"),
              (std::vector<std::string>{"B", "a", "\xe4\xb8\xad", "\xef\xbc\xa1"}));
    // No input and bare separators both give an empty list, not a list of empty names.
    EXPECT_TRUE(SplitReceivers(u"").empty());
    EXPECT_TRUE(SplitReceivers(u";;").empty());
}

TEST(MakeKeltoMessageTest, AccountsGoBackToTheirKeltoForm) {
    auto message = std::make_shared<TaliqMessage>();
    // The id ends up in taliqMessageId, while messageId stays empty.
    message->id = 99;
    message->conversationId = "{c}";
    message->conversationName = "not copied";
    message->groupId = 3;
    message->sender = "x;y";
    message->receivers = {"x;y", "z"};
    message->title = "T";
    message->text = "\xe4\xbd\xa0\xe5\xa5\xbd";
    auto kelto = MakeKeltoMessage(message);
    EXPECT_EQ(kelto->type, 0);
    EXPECT_EQ(kelto->conversationId, u"{c}");
    EXPECT_TRUE(kelto->conversationName.empty());
    EXPECT_EQ(kelto->groupId, 3);
    EXPECT_EQ(kelto->sender, u"x,y");
    // Each account is converted before joining. Otherwise the semicolon inside "x;y" would read as
    // a separator and make two accounts of one.
    EXPECT_EQ(kelto->receivers, u"x,y;z");
    EXPECT_EQ(kelto->title, u"T");
    EXPECT_EQ(kelto->text, u"\u4f60\u597d");
    EXPECT_EQ(kelto->taliqMessageId, 99u);
    EXPECT_TRUE(kelto->messageId.empty() && kelto->files.empty() && kelto->p2pFileNames.empty());
    EXPECT_EQ(JoinReceivers({}), u"");
}

// The first flag picks the picture or the file wording, the second picks which application the
// user is sent to.
TEST(MakeTransferFailedTextTest, FourTexts) {
    EXPECT_EQ(MakeTransferFailedText(false, true), "[文件传输失败，请到KELTO中查看]");
    EXPECT_EQ(MakeTransferFailedText(true, true), "[图片传输失败，请到KELTO中查看]");
    EXPECT_EQ(MakeTransferFailedText(false, false), "[文件传输失败，请到Taliq中查看]");
    EXPECT_EQ(MakeTransferFailedText(true, false), "[图片传输失败，请到Taliq中查看]");
}

// Leading, doubled and trailing separators are the edge cases. One helper works on UTF-16 text,
// the other on narrow strings.
TEST(ReplaceHelpersTest, EveryOccurrenceIsReplaced) {
    EXPECT_EQ(ReplaceCommaWithSemicolon(u",a,,b,"), u";a;;b;");
    EXPECT_EQ(ReplaceSemicolonWithComma(";a;;b;"), ",a,,b,");
}

}  // namespace
}  // namespace taliq::logic
