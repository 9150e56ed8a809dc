/*
 * Pins how KELTO events become KeltoMessage records, on two levels. The first tests hand strings
 * straight to the parsing functions: type names, control spans, file sizes, content XML and
 * message ids. The later ones send a whole message through the test peer, collect the event that
 * the sink reports and give it to ParseKeltoMessage together with the root object. The log lines
 * written on refusal are checked as well, so a changed wording breaks tests here.
 */
#include "service/message/parser/kelto_message_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/base/system/text.h"
#include "service/message/sdk/kelto_sdk_objects.h"
#include "service/message/sdk/sdk_event_sinks.h"
#include "service/message/sdk/sdk_fixture.h"
#include "support/log_capture.h"

namespace taliq::logic {
namespace {

using model::KeltoFile;
using model::KeltoMessage;
namespace kelto_peer = peer::kelto;

// The whole string has to match, with only letter case ignored: one trailing space already turns
// type 1 into 0. Zero is the answer for an empty or unlisted name, so it cannot serve as the
// number of a real type.
TEST(KeltoMessageTypeFromStringTest, TypeStringsMatchInAnyCase) {
    const std::vector<std::pair<std::u16string, std::int32_t>> cases = {
        {u"Corvane.KELTO.IM", 1},        {u"corvane.kelto.im", 1},
        {u"Corvane.KELTO.BroadCast", 2}, {u"CORVANE.KELTO.ALERT", 3},
        {u"corvane.kelto.Alert", 3},     {u"Corvane.KELTO.SYSMSG", 4},
        {u"Corvane.KELTO.IM ", 0},       {u"", 0},
        {u"Corvane.KELTO.State", 0},
    };
    for (const auto& [text, type] : cases) {
        EXPECT_EQ(KeltoMessageTypeFromString(text), type) << base::WideToUtf8(text);
    }
}

// A span runs from a U+0018 to the nearest U+0019 after it, and both marks go with it. In the
// fifth case the first U+0018 is at index 1 and the nearest U+0019 at index 4, so units 1 to 4 are
// cut; the second U+0019 then has no opener and stays. Spans therefore do not nest, and an
// unpaired mark is kept as text.
TEST(KeltoContentParsing, ControlSpansAreRemoved) {
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"a\u0018x\u0019b\u0018y\u0019c", u"abc"},
        {u"a\u0018b", u"a\u0018b"},                  // no U+0019 after it
        {u"\u0019a\u0018b\u0019", u"\u0019a"},
        {u"\u0018\u0019", u""},
        {u"a\u0018\u0018x\u0019\u0019b", u"a\u0019b"},
        {u"plain", u"plain"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(RemoveControlSpans(text), expected) << base::WideToUtf8(text);
    }
}

// The whole text must be one optional sign followed by ASCII digits; blanks, exponents and other
// digit forms refuse it. A value above the 64-bit range is refused, yet a minus sign is accepted
// and wraps, so "-1" gives the largest value and not an error.
TEST(KeltoContentParsing, FileSizeIsReadStrictly) {
    struct Case {
        std::u16string text;
        bool valid;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {u"12", true, 12},
        {u"+12", true, 12},
        {u"0", true, 0},
        {u"18446744073709551615", true, UINT64_MAX},
        {u"-1", true, UINT64_MAX},  // 0 minus 1, modulo 2^64
        {u"-0", true, 0},
        {u"12 ", false, 0},
        {u" 12", false, 0},
        {u"", false, 0},
        {u"+", false, 0},
        {u"+-1", false, 0},
        {u"18446744073709551616", false, 0},
        {u"99999999999999999999", false, 0},  // twenty nines
        {u"1e3", false, 0},
        {u"\uff11", false, 0},  // a full-width digit
    };
    for (const auto& c : cases) {
        std::uint64_t size = 0;
        EXPECT_EQ(ParseFileSize(c.text, size), c.valid) << base::WideToUtf8(c.text);
        // The size is compared only for accepted text; what the output holds after a refusal is
        // left open, so callers must look at the result first.
        if (c.valid) {
            EXPECT_EQ(size, c.size) << base::WideToUtf8(c.text);
        }
    }
}

// An element without FID is a direct transfer and leaves only its name in p2pFileNames. Of those
// with an FID, f2, f3 and f4 are dropped for a size that does not parse and f6 for its missing
// name, which leaves f1, f5 and i1. One bad file does not fail the whole content.
TEST(KeltoContentParsing, FilesThenImagesWithDirectTransfersApart) {
    KeltoMessage message;
    ASSERT_TRUE(ParseInstantMessageContent(
        u"<Msg><Txt>see <b>attached</b></Txt>"
        u"<Img FID='i1' FileName='pic.png' FileSize='5'/>"
        u"<File FileName='direct.doc' FileSize='7'/>"
        u"<File FID='f1' KEY='k' FileName='../store.zip' FileSize='+12' TransType='2' FSeq='3'"
        u" FSIP='10.0.0.1' FSP='8080' FSDomain='files.local'/>"
        u"<File FID='f2' FileName='trailing' FileSize='12 '/>"
        u"<File FID='f3' FileName='empty' FileSize=''/>"
        u"<File FID='f4' FileName='nines' FileSize='99999999999999999999'/>"
        u"<File FID='f5' FileName='minus' FileSize='-1'/>"
        u"<File FID='f6' FileSize='1'/>"
        u"<Txt>second text</Txt></Msg>",
        message));
    // Text inside nested elements is joined in document order, "see " plus "attached", and a
    // second Txt element adds nothing.
    EXPECT_EQ(message.text, u"see attached");
    EXPECT_EQ(message.p2pFileNames, std::vector<std::u16string>{u"direct.doc"});
    ASSERT_EQ(message.files.size(), 3u);
    const KeltoFile& stored = *message.files[0];
    EXPECT_EQ(stored.fileId, u"f1");
    EXPECT_EQ(stored.kind, KeltoFile::kFile);
    // The name is kept as it came: it becomes a path only where it is checked.
    EXPECT_EQ(stored.fileName, u"../store.zip");
    EXPECT_EQ(stored.fileSize, 12u);
    EXPECT_EQ(stored.key, u"k");
    EXPECT_EQ(stored.transferType, u"2");
    EXPECT_EQ(stored.sequence, u"3");
    EXPECT_EQ(stored.fileServerIp, u"10.0.0.1");
    EXPECT_EQ(stored.fileServerPort, u"8080");
    EXPECT_EQ(stored.fileServerDomain, u"files.local");
    EXPECT_EQ(message.files[1]->fileName, u"minus");
    EXPECT_EQ(message.files[1]->fileSize, UINT64_MAX);
    // The image comes last although it is the first element in the XML, because File elements are
    // gathered before Img elements. Code that uses the index of a file depends on this order.
    EXPECT_EQ(message.files[2]->fileId, u"i1");
    EXPECT_EQ(message.files[2]->kind, KeltoFile::kImage);
}

// Content nested as deep as its bound allows is read without recursion, so
// a hostile client cannot end the service by its stack.
TEST(KeltoContentParsing, ContentNestedAsDeepAsItsBoundIsReadWithoutRecursion) {
    // One level costs 7 units, 3 to open and 4 to close. The 200 units held back cover the fixed
    // text around the nest, which takes 67: 10 before it, 4 for "deep" and 53 after it. Longer
    // fixed text must stay within that reserve.
    constexpr std::size_t kDepth = (kMaxKeltoContentLength - 200) / 7;  // "<a>" and "</a>"
    std::u16string content = u"<Msg><Txt>";
    for (std::size_t i = 0; i < kDepth; ++i) {
        content += u"<a>";
    }
    content += u"deep";
    for (std::size_t i = 0; i < kDepth; ++i) {
        content += u"</a>";
    }
    content += u"</Txt><File FID='f' FileName='n' FileSize='1'/></Msg>";
    // Checked first, so that a refusal below points to the depth and not to the length.
    ASSERT_LE(content.size(), kMaxKeltoContentLength);
    KeltoMessage message;
    ASSERT_TRUE(ParseInstantMessageContent(content, message));
    EXPECT_EQ(message.text, u"deep");
    ASSERT_EQ(message.files.size(), 1u);
    EXPECT_EQ(message.files[0]->fileName, u"n");
    // The id element stands after the nest, so the reader has to get through the full depth to
    // find it. The wrapper adds 39 units, which still fit in the 200 held back.
    EXPECT_EQ(ReadMessageId(u"<x>" + content + u"<im_message_id>7</im_message_id></x>"), u"7");
}

TEST(KeltoContentParsing, HostileXmlIsRefusedWithoutExpansion) {
    test::LogCapture log;
    // If entities were expanded, &lol3; would become 10 times 10 copies of "lol", 300 characters
    // from a short input. The last entry puts as many letters as the bound allows inside 22 units
    // of tags, so it is over the limit by exactly those 22.
    const std::vector<std::u16string> refused = {
        // Billion laughs.
        u"<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
        u"<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>"
        u"<!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>]>"
        u"<Msg><Txt>&lol3;</Txt></Msg>",
        // An external entity.
        u"<!DOCTYPE Msg [<!ENTITY xxe SYSTEM 'file:///etc/passwd'>]><Msg><Txt>&xxe;</Txt></Msg>",
        u"<!DOCTYPE Msg SYSTEM 'http://127.0.0.1:1/x.dtd'><Msg><Txt>t</Txt></Msg>",
        u"<Msg><Txt>unclosed</Msg>",
        u"",
        u"<Msg><Txt>" + std::u16string(kMaxKeltoContentLength, u'a') + u"</Txt></Msg>",
    };
    for (const auto& content : refused) {
        KeltoMessage message;
        EXPECT_FALSE(ParseInstantMessageContent(content, message)) << content.size();
        EXPECT_TRUE(message.text.empty());
    }
    // Six refusals must give exactly six lines, so neither a silent refusal nor a doubled line
    // passes. The lines are taken before the parse below, whose outcome is left open and must not
    // change the count.
    const auto lines = log.Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Load kelto message xml content failed."),
              static_cast<long>(refused.size()));

    // An undefined entity is not expanded either (it is not well-formed XML
    // to others; pugixml keeps it as text).
    KeltoMessage message;
    if (ParseInstantMessageContent(u"<Msg><Txt>a&undefined;b</Txt></Msg>", message)) {
        EXPECT_EQ(message.text, u"a&undefined;b");
    }
}

// Mutated content (units changed, cut, repeated) never crashes the parser, and
// a stored file always has its id.
TEST(KeltoContentParsing, MutatedContentIsParsedOrRefusedCleanly) {
    // The seed brings together a control span, two character references, a signed size, a file
    // with an id, an image without one, and a File element inside CDATA, which is text and must
    // not be read as a file.
    test::LogCapture log;
    const std::u16string seed =
        u"<Msg><Txt>a\u0018x\u0019b &amp; &#x4f60;</Txt><File FID='1' FileName='n' FileSize='+3'/>"
        u"<Img FileName='i' FileSize='4' FSIP='h'/><![CDATA[<File FileName='c' FileSize='1'/>]]></Msg>";
    // The standard fixes the output of mt19937 for a given seed, so the same 3000 inputs come up
    // in each run and a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::u16string content = seed;
        const int edits = 1 + static_cast<int>(random() % 4);
        // The check for empty content guards the modulo below: cutting at index 0 or erasing all
        // units leaves a size of zero, and a further edit would then divide by it.
        for (int e = 0; e < edits && !content.empty(); ++e) {
            const std::size_t at = random() % content.size();
            switch (random() % 4) {
            case 0: content[at] = static_cast<char16_t>(random() % 0x80); break;
            case 1: content.erase(at, 1 + random() % 8); break;
            case 2: content.insert(at, content.substr(at, random() % 16)); break;
            default: content.resize(at); break;
            }
        }
        model::KeltoMessage message;
        if (ParseInstantMessageContent(content, message)) {
            for (const auto& file : message.files) {
                EXPECT_FALSE(file->fileId.empty());
            }
        }
    }
}

// The first matching element in document order wins at any depth, so "deep" is chosen over the
// later sibling "second". The name must match exactly, in case and without a prefix. A missing
// element, an empty one and broken XML all give an empty string, so the caller cannot tell them
// apart.
TEST(KeltoContentParsing, MessageIdIsTheFirstElementsText) {
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"<Message><im_message_id>abc-1</im_message_id><Key>k</Key></Message>", u"abc-1"},
        {u"<Message><Key>im_message_id</Key><im_message_id>x</im_message_id></Message>", u"x"},
        {u"<Message><a><im_message_id>deep</im_message_id></a>"
         u"<im_message_id>second</im_message_id></Message>",
         u"deep"},
        {u"<Message><im_message_id/></Message>", u""},
        {u"<Message><Key>k</Key></Message>", u""},
        {u"<Message>im_message_id", u""},  // no '>' after it: not XML either
        // The name in a comment, in text or in another case is no element.
        {u"<Message><!--<im_message_id>c</im_message_id>--><Key>k</Key></Message>", u""},
        {u"<Message><![CDATA[<im_message_id>d</im_message_id>]]></Message>", u""},
        {u"<Message><IM_MESSAGE_ID>u</IM_MESSAGE_ID><x:im_message_id>n</x:im_message_id>"
         u"</Message>",
         u""},
        {u"", u""},
    };
    for (const auto& [xml, id] : cases) {
        EXPECT_EQ(ReadMessageId(xml), id) << base::WideToUtf8(xml);
    }
}

// Events from the KELTO test peer, parsed through the SDK stand-in.
class ParseFromPeerTest : public ::testing::Test,
                          public test::KeltoSdkFixture,
                          public MessageEventSink::Listener {
protected:
    // The order matters: the API object is made from the root, and the sink from the API object. A
    // failed ASSERT here makes GoogleTest skip the test body, so the tests can use these objects
    // without checking them again.
    void SetUp() override {
        root_ = CreateKeltoSdkRootObject();
        ASSERT_TRUE(root_);
        ASSERT_TRUE(CreateAndStartApiObject(root_, api_, counters_));
        sink_ = MessageEventSink::Create(api_, this);
        ASSERT_TRUE(sink_->Advise());
    }
    void OnMessage(const sdk::KeltoSdkDataObject& data) override { events_.push_back(data); }
    void OnApplicationStop(std::int32_t) override {}

    // Events of earlier writes are cleared first, so front() belongs to this message. Null means
    // either that no event came or that the parser refused it; in the first case the EXPECT on the
    // pump has already failed the test, so tests of refusals can rely on a null result.
    std::shared_ptr<KeltoMessage> WriteAndParse(const kelto_peer::WrittenMessage& written) {
        events_.clear();
        EXPECT_EQ(peer.Write(written), 1);
        EXPECT_TRUE(PumpUntil([&] { return !events_.empty(); }));
        return events_.empty() ? nullptr : ParseKeltoMessage(root_, events_.front());
    }

    // Members are destroyed in reverse order: the events and the sink go first, then the API
    // object and the root they depend on, and the counters last. Keep this order when adding a
    // member.
    SdkFailureCounters counters_;
    sdk::KeltoSdkRootObject root_;
    sdk::KeltoSdkApiObject api_;
    std::unique_ptr<MessageEventSink> sink_;
    std::vector<sdk::KeltoSdkDataObject> events_;
};

TEST_F(ParseFromPeerTest, InstantMessageWithItsIdGroupTextAndFiles) {
    // A \x escape takes in as many hex digits as follow it. Here the "s" of "secret" and the blank
    // before "there" end it; a letter from a to f in that place would change the character.
    auto message = WriteAndParse(kelto_peer::InstantMessage(
        "alice", "bob;carol", "{conv}",
        "<Msg><Txt>hi\x18secret\x19 there</Txt><File FileName='d.txt' FileSize='3'/>"
        "<Img FID='7' FileName='p.png' FileSize='9'/></Msg>",
        "mid-42", 17));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, KeltoMessage::kInstantMessage);
    EXPECT_EQ(message->messageId, u"mid-42");
    EXPECT_EQ(message->conversationId, u"{conv}");
    EXPECT_EQ(message->groupId, 17);
    EXPECT_EQ(message->text, u"hi there");
    EXPECT_EQ(message->sender, u"alice");
    EXPECT_EQ(message->receivers, u"bob;carol");
    EXPECT_EQ(message->p2pFileNames, std::vector<std::u16string>{u"d.txt"});
    ASSERT_EQ(message->files.size(), 1u);
    EXPECT_EQ(message->files[0]->fileName, u"p.png");

    // Without id and group.
    message = WriteAndParse(
        kelto_peer::InstantMessage("alice", "bob", "{c2}", kelto_peer::TextContent("x")));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->messageId.empty());
    EXPECT_EQ(message->groupId, 0);
}

// Zero stands for an absent group id, an empty one, trailing letters and a number too large for 32
// bits alike. The rest of the message is still read, so a bad group id costs the group and not the
// text.
TEST_F(ParseFromPeerTest, GroupIdIsTheNumberGivenAndZeroForAnyOtherText) {
    const std::vector<std::pair<const char*, std::int32_t>> cases = {
        {nullptr, 0}, {"12", 12}, {"-3", -3}, {"", 0}, {"12x", 0}, {"99999999999", 0},
    };
    for (const auto& [text, group_id] : cases) {
        SCOPED_TRACE(text ? text : "absent");
        kelto_peer::WrittenMessage written =
            kelto_peer::InstantMessage("alice", "bob", "{c}", kelto_peer::TextContent("x"));
        if (text != nullptr) {
            // Inserted at index 1, so that "Key" stays the first property. This needs a list that
            // is not empty.
            written.properties.insert(written.properties.begin() + 1, {"DisGroupId", text});
        }
        auto message = WriteAndParse(written);
        ASSERT_TRUE(message) << "a group id that is no number is no failure";
        EXPECT_EQ(message->groupId, group_id);
        EXPECT_EQ(message->conversationId, u"{c}");
        EXPECT_EQ(message->text, u"x");
    }
}

TEST_F(ParseFromPeerTest, BroadcastAlertAndSystemMessageProperties) {
    auto broadcast = WriteAndParse(kelto_peer::Broadcast("boss", "a;b", "T", "body", "all staff"));
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(broadcast->type, KeltoMessage::kBroadcast);
    EXPECT_EQ(broadcast->title, u"T");
    EXPECT_EQ(broadcast->text, u"body");
    EXPECT_EQ(broadcast->receiversText, u"all staff");

    kelto_peer::WrittenMessage alert = kelto_peer::Alert("sys", "a", "Alarm", "fire");
    // Mixed case in the type has to survive the whole way through peer, sink and parser, not just
    // the name lookup tested above.
    alert.type = "corvane.kelto.ALERT";
    auto parsed = WriteAndParse(alert);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, KeltoMessage::kAlert);
    EXPECT_EQ(parsed->text, u"fire");

    auto system = WriteAndParse(kelto_peer::SystemMessage("sys", "a", "{dt}", "Note", "text"));
    ASSERT_TRUE(system);
    EXPECT_EQ(system->type, KeltoMessage::kSystemMessage);
    EXPECT_EQ(system->conversationId, u"{dt}");
    EXPECT_EQ(system->title, u"Note");
    EXPECT_EQ(system->text, u"text");
}

TEST_F(ParseFromPeerTest, BroadcastWhoseContentReadFailsIsStillPassedOn) {
    kelto_peer::WrittenMessage written = kelto_peer::Broadcast("boss", "a", "T", "body", "r");
    // The title is read before the missing property and the receivers text after it, which is why
    // one is filled and the other stays empty although it was sent. The sender does not come from
    // this list and is kept.
    written.properties = {{"Title", "T"}, {"receivers", "r"}};  // no "Content"
    auto message = WriteAndParse(written);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->title, u"T");
    EXPECT_TRUE(message->text.empty());
    EXPECT_TRUE(message->receiversText.empty()) << "reading ends at the first failure";
    EXPECT_EQ(message->sender, u"boss");
}

// Five events fail at five different steps, and each step has its own log line. The line break in
// the unknown type must appear as \x0A, so that text from a message cannot start a new log line.
TEST_F(ParseFromPeerTest, UnusableEventsGiveNothingAndOneLineEach) {
    kelto_peer::WrittenMessage unknown = kelto_peer::Alert("s", "a", "t", "x");
    unknown.type = "Corvane.KELTO.Other\n";
    unknown.ignore_type_filter = true;
    EXPECT_FALSE(WriteAndParse(unknown));
    EXPECT_FALSE(WriteAndParse(kelto_peer::InstantMessage("a", "b", "{c}", "<Msg><Txt>x</Msg>")));
    kelto_peer::WrittenMessage no_key = kelto_peer::InstantMessage("a", "b", "{c}", "<Msg/>");
    no_key.properties.erase(no_key.properties.begin());  // "Key"
    EXPECT_FALSE(WriteAndParse(no_key));
    kelto_peer::WrittenMessage broken = kelto_peer::InstantMessage("a", "b", "{c}", "<Msg/>");
    broken.raw_content_data = "<Data><Key>{c}</Key>";  // not XML: the content-data Load fails
    EXPECT_FALSE(WriteAndParse(broken));
    // The code injected here has to come back unchanged in the last expected line, so the log
    // shows the error of the SDK call itself.
    peer.FailNext("GetSender", 1, static_cast<HResult>(0x80004005));
    EXPECT_FALSE(WriteAndParse(kelto_peer::InstantMessage("a", "b", "{c}", "<Msg/>")));
    const auto lines = log.Texts();
    EXPECT_TRUE(test::Contains(lines, "Unknown message type: Corvane.KELTO.Other\\x0A."));
    EXPECT_TRUE(test::Contains(lines, "Load kelto message xml content failed."));
    EXPECT_TRUE(test::Contains(lines, "Cannot get conversation id from kelto_message."));
    EXPECT_TRUE(test::Contains(lines, "Create content data failed. Error: 80070057."));
    EXPECT_TRUE(test::Contains(lines, "Read kelto message failed. Error: 80004005."));
}

}  // namespace
}  // namespace taliq::logic
