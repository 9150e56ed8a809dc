/*
 * Pins the state of newly made message and file records, before a parser or converter has filled
 * them. Code that reads such a record relies on these values to tell a field that was not set from
 * one that was, so a changed default changes the meaning of a partly filled record.
 */
#include <gtest/gtest.h>

#include <memory>

#include "service/message/model/kelto_message.h"
#include "common/protocol/model/taliq_file.h"
#include "common/protocol/model/taliq_message.h"

namespace taliq::model {
namespace {

TEST(MessageModels, FreshRecordsHoldTheirDefaults) {
    auto kelto = std::make_shared<KeltoMessage>();
    EXPECT_EQ(kelto->type, KeltoMessage::kUnknown);
    EXPECT_EQ(kelto->groupId, 0);
    EXPECT_EQ(kelto->taliqMessageId, 0u);
    // One expectation covers ten fields, so a failure here does not tell which of them was filled.
    EXPECT_TRUE(kelto->messageId.empty() && kelto->conversationId.empty() &&
                kelto->conversationName.empty() && kelto->sender.empty() &&
                kelto->receivers.empty() && kelto->title.empty() && kelto->text.empty() &&
                kelto->receiversText.empty() && kelto->files.empty() &&
                kelto->p2pFileNames.empty());
    auto kelto_file = std::make_shared<KeltoFile>();
    EXPECT_EQ(kelto_file->kind, KeltoFile::kFile);
    EXPECT_EQ(kelto_file->fileSize, 0u);
    EXPECT_TRUE(kelto_file->fileId.empty() && kelto_file->fileName.empty());

    auto taliq = std::make_shared<TaliqMessage>();
    EXPECT_EQ(taliq->id, 0u);
    EXPECT_EQ(taliq->kind, 0);
    EXPECT_EQ(taliq->time, 0u);
    EXPECT_EQ(taliq->groupId, 0);
    // The file pointer starts null, so a reader has to test it before use.
    EXPECT_FALSE(taliq->file);
    EXPECT_FALSE(taliq->isChat || taliq->isNotice || taliq->isLogUploadCommand ||
                 taliq->isProxyChange || taliq->isUpgradeNotice);
    auto taliq_file = std::make_shared<TaliqFile>();
    EXPECT_EQ(taliq_file->type, TaliqFile::kUrlImage);
    EXPECT_EQ(taliq_file->size, 0u);
    EXPECT_FALSE(taliq_file->isHd);
}

}  // namespace
}  // namespace taliq::model
