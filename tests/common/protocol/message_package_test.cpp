/*
 * Tests the conversion between wire messages and TaliqMessage in both directions. The receiving
 * half builds protobuf items, runs them through ConvertMsgItem, DecodeFileMessage or the fetch
 * decoder, and compares the resulting members. The sending half fills a TaliqMessage and compares
 * the encoded request with bytes assembled by ExpectedItem and ExpectedFile, which do not use the
 * generated protobuf classes. A final test joins the halves by feeding an encoded request back
 * into ConvertMsgItem.
 */
#include <gtest/gtest.h>

#include <optional>

#include "common/protocol/cgi/pb/message.pb.h"
#include "common/protocol/message_package.h"
#include "common/protocol/wire.h"

namespace taliq::protocol {
namespace {

using model::TaliqFile;
using model::TaliqMessage;
using test::wire::Hex;
using test::wire::LengthField;
using test::wire::VarintField;
using test::wire::Wrapper;

std::string Serialize(const google::protobuf::MessageLite& m) {
    return m.SerializeAsString();
}

// ---- receiving --------------------------------------------------------------

message::tq_MsgItem BaseItem() {
    message::tq_MsgItem item;
    // Wider than 32 bits, so a narrowed id would show. The create time below is the largest 32-bit
    // value, which would turn negative if it went through a signed type.
    item.set_msg_id(0xFFFFFFFFFFull);
    item.set_create_time(0xFFFFFFFFu);
    item.set_cur_userid("alice");
    item.set_chatid("chat");
    item.set_chatname("name");
    item.add_to_userid_list("bob");
    item.add_to_userid_list("carol");
    // Rows that expect group id 12 show that their content did not replace the item's own group
    // id.
    item.set_group_id("12");
    return item;
}

// The names of the flags that are set, space separated.
std::string FlagsOf(const TaliqMessage& m) {
    std::string out;
    // The order of this table fixes the order of names in the result, so a message with both the
    // chat and log flags would give "chat log". Expected strings must follow it.
    const std::pair<bool, const char*> flags[] = {
        {m.isChat, "chat"},         {m.isNotice, "notice"},         {m.isLogUploadCommand, "log"},
        {m.isProxyChange, "proxy"}, {m.isUpgradeNotice, "upgrade"},
    };
    for (const auto& [set, name] : flags) {
        if (set) {
            out += out.empty() ? name : std::string(" ") + name;
        }
    }
    return out;
}

// An empty argument leaves its field unset, which lets a caller choose whether the file is named
// by id, by url or by both. The remaining fields are the same for each call, so the tests can
// compare them with constants.
std::string FileBytes(const std::string& file_id, const std::string& url) {
    message::tq_FileMessage file;
    if (!file_id.empty()) {
        file.set_file_id(file_id);
    }
    if (!url.empty()) {
        file.set_url(url);
    }
    file.set_file_name("f.png");
    file.set_aes_key(std::string("k\0k", 3));
    // This is 2 to the power 32, which would become 0 if the size were cut to 32 bits.
    file.set_size(0x100000000ull);
    file.set_is_hd(true);
    file.set_path("ignored");
    return Serialize(file);
}

// Each row puts one content type and content into the base item and lists what the content should
// change. Content that fails to parse does not lose the message: the flag or kind chosen by the
// content type stays, and only the details from the content are missing.
TEST(ConvertMsgItem, ContentTypeDecidesFlagsKindTextAndFile) {
    message::tq_NoticeMsg notice;
    notice.set_title("T");
    notice.set_notice_content("body");
    message::tq_GroupOperationMessage group;
    group.set_kelto_group_id("-34");
    group.add_add_kelto_ids("a1");
    group.add_add_kelto_ids("a2");
    group.add_del_kelto_ids("d1");
    // Same member lists as the good group message but an id that is not a number, to show that the
    // id falls back to the item's 12 while the added and removed members are still taken.
    message::tq_GroupOperationMessage group_bad_id = group;
    group_bad_id.set_kelto_group_id("x");
    // Both bytes have the continuation bit set, so the tag varint never ends and no protobuf
    // message can be parsed from them.
    const std::string broken = "\xFF\xFF";

    struct Case {
        std::uint32_t content_type;
        std::string content;
        std::string flags;
        std::int32_t kind;
        std::string text;
        std::string title;
        std::optional<TaliqFile::Type> file;  // nullopt: no file
        std::int32_t group_id;
        std::vector<std::string> added;
        std::vector<std::string> removed;
    };
    const std::string none, chat = "chat";
    // Content type 50002 is the one that sets the kind, to 5, even with broken content. Its valid
    // group id "-34" overrides the item's "12". Type 33333 copies its content into the text
    // including the zero byte, and type 8 stands for a type with no handling of its own: no flag,
    // text or file.
    const Case cases[] = {
        {0, "hello", chat, 0, "hello", "", std::nullopt, 12, {}, {}},
        {0, "", chat, 0, "", "", std::nullopt, 12, {}, {}},
        {7, FileBytes("", "http://u"), chat, 0, "", "", TaliqFile::kUrlImage, 12, {}, {}},
        {14, FileBytes("id", ""), chat, 0, "", "", TaliqFile::kCdnImage, 12, {}, {}},
        {15, FileBytes("id", ""), chat, 0, "", "", TaliqFile::kCdnFile, 12, {}, {}},
        {20, FileBytes("id", ""), chat, 0, "", "", TaliqFile::kBrelFile, 12, {}, {}},
        {20, broken, chat, 0, "", "", std::nullopt, 12, {}, {}},
        {11111, Serialize(notice), "notice", 0, "body", "T", std::nullopt, 12, {}, {}},
        {11111, broken, "notice", 0, "", "", std::nullopt, 12, {}, {}},
        {22222, "x", "log", 0, "", "", std::nullopt, 12, {}, {}},
        {33333,
         std::string("p\0x", 3),
         "proxy",
         0,
         std::string("p\0x", 3),
         "",
         std::nullopt,
         12,
         {},
         {}},
        {50000, "x", "upgrade", 0, "", "", std::nullopt, 12, {}, {}},
        {50001, "x", none, 0, "", "", std::nullopt, 12, {}, {}},
        {50002, Serialize(group), none, 5, "", "", std::nullopt, -34, {"a1", "a2"}, {"d1"}},
        {50002, Serialize(group_bad_id), none, 5, "", "", std::nullopt, 12, {"a1", "a2"}, {"d1"}},
        {50002, broken, none, 5, "", "", std::nullopt, 12, {}, {}},
        {8, "x", none, 0, "", "", std::nullopt, 12, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "content type " << c.content_type << " content " << Hex(c.content));
        message::tq_MsgItem item = BaseItem();
        item.set_content_type(c.content_type);
        item.set_content(c.content);
        const auto m = ConvertMsgItem(item);
        // Ends the test on null, since the checks below dereference the pointer.
        ASSERT_TRUE(m);
        // The item's own fields come through whatever the content.
        EXPECT_EQ(m->id, 0xFFFFFFFFFFull);
        EXPECT_EQ(m->time, 0xFFFFFFFFull);
        EXPECT_EQ(m->sender, "alice");
        EXPECT_EQ(m->conversationId, "chat");
        EXPECT_EQ(m->conversationName, "name");
        EXPECT_EQ(m->receivers, (std::vector<std::string>{"bob", "carol"}));

        EXPECT_EQ(FlagsOf(*m), c.flags);
        EXPECT_EQ(m->kind, c.kind);
        EXPECT_EQ(m->text, c.text);
        EXPECT_EQ(m->title, c.title);
        EXPECT_EQ(m->groupId, c.group_id);
        EXPECT_EQ(m->addedMembers, c.added);
        EXPECT_EQ(m->removedMembers, c.removed);
        // Compares presence first, so that the block below can follow m->file whenever the row
        // expects a file.
        ASSERT_EQ(m->file != nullptr, c.file.has_value());
        if (c.file) {
            EXPECT_EQ(m->file->type, *c.file);
            // The url image row is the one built without a file id, so its id has to come from the
            // url field.
            EXPECT_EQ(m->file->id, *c.file == TaliqFile::kUrlImage ? "http://u" : "id");
            EXPECT_EQ(m->file->name, "f.png");
            EXPECT_EQ(m->file->aesKey, std::string("k\0k", 3));
            EXPECT_EQ(m->file->size, 0x100000000ull);
            EXPECT_TRUE(m->file->isHd);
        }
    }
}

// The whole text must be a number within range. One past either limit, such as 2147483648, gives 0
// instead of wrapping or stopping at the limit, and so does anything before or after the digits. A
// leading plus is accepted, but a sign alone is not.
TEST(ConvertMsgItem, GroupIdIsASigned32BitDecimalOrZero) {
    // The literal with the zero byte is split in two because "\02" would be read as a single octal
    // escape. Length 3 keeps '1', the zero and '2', and a parser that stopped at the zero would
    // wrongly return 1.
    const std::pair<std::string, std::int32_t> cases[] = {
        {"", 0},
        {"123", 123},
        {"-5", -5},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"12a45", 0},
        {" 12", 0},
        {"12 ", 0},
        {"0x10", 0},
        {"+", 0},
        {"-", 0},
        {std::string("1\0"
                     "2",
                     3),
         0},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("group id '" + text + "'");
        message::tq_MsgItem item;
        item.set_group_id(text);
        EXPECT_EQ(ConvertMsgItem(item)->groupId, expected);
    }
}

TEST(ConvertMsgItem, AnEmptyItemGivesAFreshMessage) {
    const auto m = ConvertMsgItem(message::tq_MsgItem());
    // Content type 0 is the text type, so even an empty item is a chat message.
    EXPECT_TRUE(m->isChat);
    EXPECT_EQ(m->id, 0u);
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->groupId, 0);
    EXPECT_FALSE(m->file);
    EXPECT_TRUE(m->receivers.empty());
}

// The bytes are the same valid file message in each row, so the content type alone decides between
// a file and null.
TEST(DecodeFileMessage, OnlyFileContentTypesGiveAFile) {
    const std::pair<std::uint32_t, std::optional<TaliqFile::Type>> cases[] = {
        {7, TaliqFile::kUrlImage},  {14, TaliqFile::kCdnImage}, {15, TaliqFile::kCdnFile},
        {20, TaliqFile::kBrelFile}, {0, std::nullopt},          {8, std::nullopt},
        {11111, std::nullopt},
    };
    for (const auto& [content_type, type] : cases) {
        SCOPED_TRACE(content_type);
        const auto file = DecodeFileMessage(content_type, FileBytes("id", ""));
        ASSERT_EQ(file != nullptr, type.has_value());
        if (file) {
            EXPECT_EQ(file->type, *type);
        }
    }
}

TEST(DecodeFileMessage, FileIdWinsOverUrlAndMissingFieldsDefault) {
    EXPECT_EQ(DecodeFileMessage(14, FileBytes("id", "http://u"))->id, "id");
    EXPECT_EQ(DecodeFileMessage(14, FileBytes("", "http://u"))->id, "http://u");

    // Zero bytes are a valid protobuf message with all fields unset. The result is therefore a
    // file with default members, not null.
    const auto empty = DecodeFileMessage(15, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type, TaliqFile::kCdnFile);
    EXPECT_EQ(empty->id, "");
    EXPECT_EQ(empty->size, 0u);
    EXPECT_FALSE(empty->isHd);

    // Tag 0A opens field 1 and 05 announces five bytes of which none follow, so the parse fails
    // and the result is null even for a file content type.
    EXPECT_FALSE(DecodeFileMessage(7, "\x0A\x05"));  // length past the end
}

// Covers a type with no chat flag, a file type with unreadable content and a text type in one
// answer. The unreadable file must not drop its item or fail the whole answer.
TEST(FetchMessagesResponse, EveryItemBecomesAMessageInServerOrder) {
    message::tq_FetchMsgRsp data;
    const std::uint32_t content_types[] = {50001, 20, 0};
    // Ids count down 3, 2, 1, so a list sorted by id would not match the expected order.
    std::uint64_t id = 3;
    for (std::uint32_t content_type : content_types) {
        auto* item = data.add_msglist();
        item->set_msg_id(id--);
        item->set_content_type(content_type);
        item->set_content("\xFF");  // no file content parses
    }
    auto package = std::make_shared<FetchMessagesResponsePackage>();
    ASSERT_TRUE(DecodeFetchMessagesResponsePackage(Wrapper(Serialize(data)), package));
    ASSERT_EQ(package->messages.size(), 3u);
    EXPECT_EQ(package->messages[0]->id, 3u);
    EXPECT_FALSE(package->messages[0]->isChat);
    EXPECT_EQ(package->messages[1]->id, 2u);
    EXPECT_TRUE(package->messages[1]->isChat);
    // The second item stays a chat message but has no file, because FF is not a complete protobuf
    // tag.
    EXPECT_FALSE(package->messages[1]->file);
    EXPECT_EQ(package->messages[2]->id, 1u);
    // For the text type the same byte is passed on unchanged, although it is not valid UTF-8.
    EXPECT_EQ(package->messages[2]->text, "\xFF");

    auto empty_list = std::make_shared<FetchMessagesResponsePackage>();
    // An answer with empty data is a success with no messages, not a refusal.
    EXPECT_TRUE(DecodeFetchMessagesResponsePackage(Wrapper(""), empty_list));
    EXPECT_TRUE(empty_list->messages.empty());
}

// ---- sending ------------------------------------------------------------------

// The expected msgitem, written field by field in number order.
struct ExpectedItem {
    // Members without optional are written even when zero or empty; the optional ones are left out
    // when unset. A default ExpectedItem thus describes the smallest request.
    std::uint64_t id = 0;
    std::string sender;
    std::string chat_id;
    std::string chat_name;
    std::vector<std::string> receivers;
    std::optional<std::uint32_t> content_type;
    std::optional<std::string> content;
    std::uint32_t time = 0;
    std::optional<std::string> group_id;

    // Joins the fields by rising number, with one entry of field 5 per receiver, since the
    // comparison is byte for byte and any other order would fail. The finished item is then
    // wrapped as field 1 of the request.
    std::string Request() const {
        std::string item = VarintField(1, id) + LengthField(2, sender) + LengthField(3, chat_id) +
                           LengthField(4, chat_name);
        for (const auto& receiver : receivers) {
            item += LengthField(5, receiver);
        }
        if (content_type) {
            item += VarintField(6, *content_type);
        }
        if (content) {
            item += LengthField(7, *content);
        }
        item += VarintField(8, time);
        if (group_id) {
            item += LengthField(9, *group_id);
        }
        return LengthField(1, item);
    }
};

// The id goes into field 1 as a file id or into field 3 as a url, never both. Because fields are
// written in number order, the url form places it after the name. The hd field is absent, not 0,
// when the flag is off.
std::string ExpectedFile(bool id_as_url, bool hd) {
    std::string out;
    if (!id_as_url) {
        out += LengthField(1, "fid");
    }
    out += LengthField(2, "doc.bin");
    if (id_as_url) {
        out += LengthField(3, "fid");
    }
    // The size needs more than 32 bits, so a narrowed value would change these bytes.
    out += VarintField(4, 5000000000ull) + LengthField(8, "key");
    if (hd) {
        out += VarintField(9, 1);
    }
    return out;
}

// The values here must match the constants in ExpectedFile and those checked by the round trip
// test.
std::shared_ptr<TaliqFile> MakeFile(TaliqFile::Type type) {
    auto file = std::make_shared<TaliqFile>();
    file->type = type;
    file->id = "fid";
    file->name = "doc.bin";
    file->aesKey = "key";
    file->size = 5000000000ull;
    file->isHd = false;  // never read when sending
    return file;
}

TEST(SendMessageRequest, KindOneSendsTheFileByTypeOrElseTheText) {
    struct Case {
        // A plain integer, so that rows can also hold 9 and -1, values treated as unknown types,
        // before the cast to the enum.
        std::optional<std::int32_t> file_type;  // nullopt: no file
        std::uint32_t content_type;
        bool id_as_url;
        bool hd;
    };
    // An unknown file type travels as content type 7, but with its id as a
    // file id and without the hd flag, as the file encoder decides by type.
    const Case cases[] = {
        {0, 7, true, true},
        {1, 14, false, true},
        {2, 15, false, false},
        {3, 20, false, false},
        {9, 7, false, false},
        {-1, 7, false, false},
        {std::nullopt, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_type ? std::to_string(*c.file_type) : "no file");
        auto m = std::make_shared<TaliqMessage>();
        m->kind = 1;
        m->id = 77;
        // Only the low 32 bits are sent: 0x100000005 becomes 5, the time expected below.
        m->time = 0x1'0000'0005ull;
        m->sender = "me";
        m->conversationId = "c";
        m->conversationName = "n";
        m->receivers = {"r1", "r2"};
        m->text = "text sent only without a file";
        if (c.file_type) {
            m->file = MakeFile(static_cast<TaliqFile::Type>(*c.file_type));
            // Checks the file bytes alone first, so a failure shows whether the file encoder or
            // the surrounding request is wrong.
            EXPECT_EQ(Hex(EncodeFileMessage(m->file)), Hex(ExpectedFile(c.id_as_url, c.hd)));
        }
        ExpectedItem expected;
        expected.id = 77;
        expected.sender = "me";
        expected.chat_id = "c";
        expected.chat_name = "n";
        expected.receivers = {"r1", "r2"};
        expected.content_type = c.content_type;
        // A file replaces the text completely; the text is the content only in the row without a
        // file, where the content type is 0.
        expected.content = c.file_type ? ExpectedFile(c.id_as_url, c.hd) : m->text;
        expected.time = 5;
        EXPECT_EQ(Hex(EncodeSendMessageRequestPackage(m)), Hex(expected.Request()));
    }
}

// The sender appears twice in the bytes and the two may differ. With an empty sender and receivers
// a and b, the item's sender becomes "a" while field 3 of the notification stays empty. A sender
// that is set, such as "boss", is used in both places, and with no receivers to borrow from both
// stay empty.
TEST(SendMessageRequest, NotificationKindsCarryTheNotificationAndBorrowTheFirstReceiver) {
    struct Case {
        std::int32_t kind;
        std::uint32_t type;
        std::string sender;
        std::vector<std::string> receivers;
        std::string item_sender;
    };
    // The notification type is the kind less one, so kinds 2, 3 and 4 travel as 1, 2 and 3.
    const Case cases[] = {
        {2, 1, "", {"a", "b"}, "a"},        {3, 2, "", {"a", "b"}, "a"}, {4, 3, "", {"a"}, "a"},
        {3, 2, "boss", {"a", "b"}, "boss"}, {2, 1, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto m = std::make_shared<TaliqMessage>();
        m->kind = c.kind;
        m->sender = c.sender;
        m->receivers = c.receivers;
        m->title = "Title";
        m->text = "Body";
        m->receiversText = "a,b";
        m->file = MakeFile(TaliqFile::kCdnFile);  // not looked at
        // The notification keeps the message's own sender, even when empty.
        const std::string notification = LengthField(1, "Title") + LengthField(2, "Body") +
                                         LengthField(3, c.sender) + LengthField(4, "a,b") +
                                         VarintField(5, c.type);
        EXPECT_EQ(Hex(EncodeKeltoNotificationMessage(m)), Hex(notification));
        ExpectedItem expected;
        expected.sender = c.item_sender;
        expected.receivers = c.receivers;
        // The three kinds share one content type; the type in field 5 of the notification is what
        // tells them apart.
        expected.content_type = 50001;
        expected.content = notification;
        EXPECT_EQ(Hex(EncodeSendMessageRequestPackage(m)), Hex(expected.Request()));
    }
}

TEST(SendMessageRequest, OtherKindsSendNoContentAndTheFiveFieldsAreAlwaysPresent) {
    // Kind 5, which ConvertMsgItem sets for group operations, is among them, so such a message
    // sent back out carries neither content nor content type.
    for (std::int32_t kind : {0, 5, 6, -1}) {
        SCOPED_TRACE(kind);
        auto m = std::make_shared<TaliqMessage>();
        m->kind = kind;
        m->text = "unsent";
        // The first 0A is the tag of the msgitem and the second its length, 10: five fields of two
        // bytes each, a tag and a zero.
        m->isChat = true;
        // msg_id, chatid, chatname, cur_userid and create_time, all empty or 0.
        EXPECT_EQ(Hex(EncodeSendMessageRequestPackage(m)), "0A 0A 08 00 12 00 1A 00 22 00 40 00");
    }
}

// The smallest 32-bit number is included because its positive counterpart does not fit the type,
// which breaks a conversion that simply negates.
TEST(SendMessageRequest, GroupIdIsSentAsDecimalTextUnlessZero) {
    const std::pair<std::int32_t, std::optional<std::string>> cases[] = {
        {0, std::nullopt},          {-1, "-1"}, {12, "12"}, {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},
    };
    for (const auto& [group_id, text] : cases) {
        SCOPED_TRACE(group_id);
        auto m = std::make_shared<TaliqMessage>();
        m->groupId = group_id;
        ExpectedItem expected;
        expected.group_id = text;
        EXPECT_EQ(Hex(EncodeSendMessageRequestPackage(m)), Hex(expected.Request()));
        if (text) {
            EXPECT_EQ(IntToString(group_id), *text);
        }
    }
    // The conversion itself does write zero, so leaving out group id 0 is the request encoder's
    // decision.
    EXPECT_EQ(IntToString(0), "0");
}

TEST(SendMessageRequest, LargeIdsTakeFullVarintsAndTheTimeItsLow32Bits) {
    auto m = std::make_shared<TaliqMessage>();
    m->id = UINT64_MAX;
    // All 64 bits are set, so the low 32 that are sent read 0xFFFFFFFF.
    m->time = 0xFFFFFFFF'FFFFFFFFull;
    ExpectedItem expected;
    expected.id = UINT64_MAX;
    expected.time = 0xFFFFFFFFu;
    const std::string body = EncodeSendMessageRequestPackage(m);
    EXPECT_EQ(Hex(body), Hex(expected.Request()));
    // Parses the body with the generated class as well, a check that does not depend on the
    // hand-built expectation.
    message::tq_SendMsgReq parsed;
    ASSERT_TRUE(parsed.ParseFromString(body));
    EXPECT_EQ(parsed.msgitem().msg_id(), UINT64_MAX);
    EXPECT_EQ(parsed.msgitem().create_time(), 0xFFFFFFFFu);
}

TEST(FetchMessagesRequest, BothIdsAreAlwaysPresent) {
    EXPECT_EQ(Hex(EncodeFetchMessagesRequestPackage(0, 0)), "08 00 10 00");
    EXPECT_EQ(Hex(EncodeFetchMessagesRequestPackage(1, UINT64_MAX)),
              Hex(VarintField(1, 1) + VarintField(2, UINT64_MAX)));
}

// Kind 1 is needed for the file to be sent at all. The kind is not compared afterwards, because
// content type 14 comes back with kind 0.
TEST(SentMessage, SurvivesTheRoundTripThroughConvertMsgItem) {
    auto m = std::make_shared<TaliqMessage>();
    m->kind = 1;
    m->id = 9;
    m->time = 1700000000;
    m->sender = "s";
    m->conversationId = "c";
    m->conversationName = "n";
    // Travels as the text "-77" and is parsed back into a number, so the sign has to survive both
    // steps.
    m->groupId = -77;
    m->receivers = {"x", "y"};
    m->file = MakeFile(TaliqFile::kCdnImage);
    message::tq_SendMsgReq request;
    ASSERT_TRUE(request.ParseFromString(EncodeSendMessageRequestPackage(m)));
    const auto back = ConvertMsgItem(request.msgitem());
    EXPECT_EQ(back->id, 9u);
    EXPECT_EQ(back->time, 1700000000u);
    EXPECT_EQ(back->sender, "s");
    EXPECT_EQ(back->conversationId, "c");
    EXPECT_EQ(back->conversationName, "n");
    EXPECT_EQ(back->groupId, -77);
    EXPECT_EQ(back->receivers, m->receivers);
    ASSERT_TRUE(back->file);
    EXPECT_EQ(back->file->type, TaliqFile::kCdnImage);
    EXPECT_EQ(back->file->id, "fid");
    EXPECT_EQ(back->file->aesKey, "key");
    EXPECT_EQ(back->file->size, 5000000000ull);
    // MakeFile sets isHd to false, yet it comes back true: the encoder writes the flag from the
    // file type, and a CDN image has it set.
    EXPECT_TRUE(back->file->isHd);
}

}  // namespace
}  // namespace taliq::protocol
