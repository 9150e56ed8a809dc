/*
 * Checks that a journal payload gives back exactly what was encoded, and that bytes which are not
 * such a payload are turned away. Two builders fill a message and a file description with values
 * that are easily damaged, and a field-by-field comparison is run on the decoded copy. The refusal
 * cases start from a good payload and spoil one thing or are written by hand; the last test feeds
 * the decoder random and altered bytes. A new message field has to be added to both the builder
 * and the comparison, or its loss goes unnoticed.
 */
#include "service/message/journal/journal_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace taliq::logic {
namespace {

using model::KeltoFile;
using model::TaliqFile;
using model::TaliqMessage;

// Returns a message with a file object of its own on each call, so a test may change one result
// without touching another.
TaliqMessage FullMessage() {
    TaliqMessage message;
    // The top bit is set, so a signed or narrower field on the way would change the value. The
    // negative group id and the file size above 32 bits serve the same purpose.
    message.id = 0xfedcba9876543210ull;
    message.kind = TaliqMessage::kBroadcast;
    message.time = 1'700'000'000'123ull;
    message.sender = "alice";
    message.conversationId = "{Conv-1}";
    message.conversationName = "Équipe \xe4\xb8\xad";
    message.groupId = -7;
    // The empty name in the middle must keep its place; dropping it would make the list shorter.
    message.receivers = {"bob", "", "carol"};
    message.receiversText = "bob;carol";
    // The length is given because the text has a NUL inside: 4 + 1 + 3 + 2 = 10 bytes. Without it
    // the string would end at "line". The AES key needs its length for the same reason, as its
    // first byte is 0.
    message.text = std::string("line\0two\r\n", 10);
    message.file = std::make_shared<TaliqFile>();
    message.file->type = TaliqFile::kBrelFile;
    message.file->id = "file-id";
    message.file->name = "report.pdf";
    message.file->aesKey = std::string("\x00\xff\x10", 3);
    message.file->size = 5'000'000'000ull;
    message.file->isHd = true;
    message.title = "title";
    message.addedMembers = {"dave"};
    message.removedMembers = {"erin", "frank"};
    message.isChat = true;
    message.isNotice = true;
    message.isLogUploadCommand = true;
    message.isProxyChange = true;
    message.isUpgradeNotice = true;
    message.sourceMessageId = "{Msg-9}";
    return message;
}

KeltoFile FullKeltoFile() {
    KeltoFile file;
    file.fileId = u"FID-1";
    // A character outside the BMP and a lone surrogate: both kept unit for unit.
    file.key = u"k\U0001F600";
    file.key.push_back(static_cast<char16_t>(0xd800));
    file.kind = KeltoFile::kImage;
    file.fileName = u"\u56fe\u7247.png";
    file.fileSize = 12345;
    file.transferType = u"1";
    file.sequence = u"7";
    file.fileServerIp = u"10.0.0.1";
    file.fileServerPort = u"8001";
    file.fileServerDomain = u"files.example";
    return file;
}

void ExpectSame(const TaliqMessage& a, const TaliqMessage& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.sender, b.sender);
    EXPECT_EQ(a.conversationId, b.conversationId);
    EXPECT_EQ(a.conversationName, b.conversationName);
    EXPECT_EQ(a.groupId, b.groupId);
    EXPECT_EQ(a.receivers, b.receivers);
    EXPECT_EQ(a.receiversText, b.receiversText);
    EXPECT_EQ(a.text, b.text);
    // Compares only whether each side has a file. It has to be an assertion, because the block
    // below reads both. The files are then compared by content, since the decoded message owns a
    // different object.
    ASSERT_EQ(!a.file, !b.file);
    if (a.file) {
        EXPECT_EQ(a.file->type, b.file->type);
        EXPECT_EQ(a.file->id, b.file->id);
        EXPECT_EQ(a.file->name, b.file->name);
        EXPECT_EQ(a.file->aesKey, b.file->aesKey);
        EXPECT_EQ(a.file->size, b.file->size);
        EXPECT_EQ(a.file->isHd, b.file->isHd);
    }
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.addedMembers, b.addedMembers);
    EXPECT_EQ(a.removedMembers, b.removedMembers);
    EXPECT_EQ(a.isChat, b.isChat);
    EXPECT_EQ(a.isNotice, b.isNotice);
    EXPECT_EQ(a.isLogUploadCommand, b.isLogUploadCommand);
    EXPECT_EQ(a.isProxyChange, b.isProxyChange);
    EXPECT_EQ(a.isUpgradeNotice, b.isUpgradeNotice);
    EXPECT_EQ(a.sourceMessageId, b.sourceMessageId);
}

TEST(JournalCodecTest, EveryFieldSurvivesTheRoundTrip) {
    const auto message = FullMessage();
    const auto kelto_file = FullKeltoFile();
    // The second argument is a pointer so that it can be left out; the next test does that and
    // expects no file description back.
    const auto decoded = DecodeJournalPayload(EncodeJournalPayload(message, &kelto_file));
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->message);
    ExpectSame(message, *decoded->message);
    ASSERT_TRUE(decoded->kelto_file);
    EXPECT_EQ(decoded->kelto_file->fileId, kelto_file.fileId);
    EXPECT_EQ(decoded->kelto_file->key, kelto_file.key);
    EXPECT_EQ(decoded->kelto_file->kind, kelto_file.kind);
    EXPECT_EQ(decoded->kelto_file->fileName, kelto_file.fileName);
    EXPECT_EQ(decoded->kelto_file->fileSize, kelto_file.fileSize);
    EXPECT_EQ(decoded->kelto_file->transferType, kelto_file.transferType);
    EXPECT_EQ(decoded->kelto_file->sequence, kelto_file.sequence);
    EXPECT_EQ(decoded->kelto_file->fileServerIp, kelto_file.fileServerIp);
    EXPECT_EQ(decoded->kelto_file->fileServerPort, kelto_file.fileServerPort);
    EXPECT_EQ(decoded->kelto_file->fileServerDomain, kelto_file.fileServerDomain);
}

TEST(JournalCodecTest, AnEmptyMessageWithoutFilesStaysWithoutThem) {
    const auto decoded = DecodeJournalPayload(EncodeJournalPayload(TaliqMessage{}));
    ASSERT_TRUE(decoded);
    ExpectSame(TaliqMessage{}, *decoded->message);
    EXPECT_FALSE(decoded->kelto_file);
}

TEST(JournalCodecTest, BytesThatAreNoPayloadOfThisCodecAreNotRead) {
    const std::string good = EncodeJournalPayload(FullMessage());
    TaliqMessage unknown_type = FullMessage();
    // A number outside the named types. The encoder still writes it and the decoder has to refuse
    // it. `good` was encoded from another message and is not affected.
    unknown_type.file->type = static_cast<TaliqFile::Type>(9);
    // Field 1 (the version) = 2, then a message.
    std::string newer = good;
    // 0x08 is the protobuf tag of field 1 as a varint, so the byte after it is the version. The
    // assertion makes sure that the next line changes the version and not some other field.
    ASSERT_EQ(newer[0], '\x08');
    newer[1] = 2;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"text", "hello, journal"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"a newer version", newer},
        {"an unknown file type", EncodeJournalPayload(unknown_type)},
        {"a version without a message", std::string("\x08\x01", 2)},
        {"over the bound", std::string(kMaxJournalPayload + 1, '\0')},
    };
    for (const auto& c : cases) {
        // Refusal is an empty result, the same for every case, so the name is what tells a failing
        // case apart.
        EXPECT_FALSE(DecodeJournalPayload(c.bytes)) << c.name;
    }
}

TEST(JournalCodecTest, RandomAndMutatedBytesNeverCrashTheDecoder) {
    // The seed is fixed and mt19937 gives the same numbers everywhere, so a failure at some step
    // can be repeated.
    std::mt19937 random(48);
    const std::string good = EncodeJournalPayload(FullMessage(), nullptr);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes;
        // Even steps use 0 to 299 random bytes, which are mostly refused early. Odd steps
        // overwrite one to four bytes of a good payload and so get deeper into the decoder.
        if (i % 2 == 0) {
            bytes.resize(random() % 300);
            for (auto& byte : bytes) {
                byte = static_cast<char>(random());
            }
        } else {
            bytes = good;
            for (int flips = 1 + random() % 4; flips > 0; --flips) {
                bytes[random() % bytes.size()] = static_cast<char>(random());
            }
        }
        const auto decoded = DecodeJournalPayload(bytes);
        // An altered payload may still be valid, for instance when one letter of the text has
        // changed, so success is allowed. What must hold then is that a message is present.
        if (decoded) {
            EXPECT_TRUE(decoded->message);
        }
    }
}

}  // namespace
}  // namespace taliq::logic
