/*
 * Translates between the wire's message items and the model's messages, in both directions. On the
 * way in, the fetch decoder hands the parsed items to ConvertMsgItem, which copies the envelope
 * fields and lets the content type decide how the content bytes are read. On the way out, the
 * message's kind, and whether it has a file, decide the content type and the encoder used. For
 * files, notices, notifications and group operations the content is itself a serialised message
 * nested in the item, while chat text is stored as it is.
 */
#include "common/protocol/message_package.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>

#include "common/protocol/cgi/pb/message.pb.h"
#include "common/protocol/protobuf_support.h"

namespace taliq::protocol {

namespace {

// Content types of a message item.
constexpr std::uint32_t kContentText = 0;
// The four file types appear in ContentTypeOf, DecodeFileMessage and the case labels of
// ConvertMsgItem; a new one has to be added to all three to work both ways.
constexpr std::uint32_t kContentUrlImage = 7;
constexpr std::uint32_t kContentCdnImage = 14;
constexpr std::uint32_t kContentCdnFile = 15;
constexpr std::uint32_t kContentBrelFile = 20;
constexpr std::uint32_t kContentNotice = 11111;
constexpr std::uint32_t kContentLogUpload = 22222;
constexpr std::uint32_t kContentProxyChange = 33333;
constexpr std::uint32_t kContentUpgrade = 50000;
// Written when a notification is sent. ConvertMsgItem has no case for it, so a received item of
// this type takes the default branch.
constexpr std::uint32_t kContentKeltoNotification = 50001;
constexpr std::uint32_t kContentGroupOperation = 50002;

// An optional sign and decimal digits within the signed 32-bit range.
bool ParseGroupId(const std::string& text, std::int32_t& value) {
    // Parsing goes into a local so that `value` keeps its old content on failure. "42" gives 42,
    // while an empty text, "12a" or "2147483648" returns false. Callers rely on this by ignoring
    // the result.
    std::int32_t parsed = 0;
    if (!boost::conversion::try_lexical_convert(text, parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

std::uint32_t ContentTypeOf(model::TaliqFile::Type type) {
    switch (type) {
        case model::TaliqFile::kCdnImage:
            return kContentCdnImage;
        case model::TaliqFile::kCdnFile:
            return kContentCdnFile;
        case model::TaliqFile::kBrelFile:
            return kContentBrelFile;
        // kUrlImage lands here, as would a value outside the enum, so the result is always one of
        // the four file content types.
        default:
            return kContentUrlImage;
    }
}

std::uint32_t NotificationTypeOf(std::int32_t kind) {
    switch (kind) {
        case model::TaliqMessage::kBroadcast:
            return 1;
        case model::TaliqMessage::kAlert:
            return 2;
        case model::TaliqMessage::kSystemMessage:
            return 3;
        // Not reached through EncodeSendMessageRequestPackage, which tests IsNotificationKind
        // first; a direct call of EncodeKeltoNotificationMessage with another kind sends type 0.
        default:
            return 0;
    }
}

// Must accept the same kinds that NotificationTypeOf maps to a nonzero type; a kind added there
// alone would be sent without content.
bool IsNotificationKind(std::int32_t kind) {
    return kind == model::TaliqMessage::kBroadcast || kind == model::TaliqMessage::kAlert ||
           kind == model::TaliqMessage::kSystemMessage;
}

}  // namespace

bool DecodeFetchMessagesResponsePackage(
    const std::string& body, const std::shared_ptr<FetchMessagesResponsePackage>& package) {
    message::tq_FetchMsgRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    // Messages are appended to whatever the package already holds. An answer without data has an
    // empty list and still counts as success.
    for (const message::tq_MsgItem& item : wrapper.data().msglist()) {
        package->messages.push_back(ConvertMsgItem(item));
    }
    return true;
}

std::shared_ptr<model::TaliqMessage> ConvertMsgItem(const message::tq_MsgItem& item) {
    auto result = std::make_shared<model::TaliqMessage>();
    result->id = item.msg_id();
    result->time = item.create_time();
    result->sender = item.cur_userid();
    result->conversationId = item.chatid();
    result->conversationName = item.chatname();
    // An empty or malformed id leaves groupId at its default 0, which means no group. The sending
    // side mirrors this by omitting the field for 0.
    ParseGroupId(item.group_id(), result->groupId);
    result->receivers.assign(item.to_userid_list().begin(), item.to_userid_list().end());

    const std::uint32_t content_type = item.content_type();
    // Apart from a group operation, `kind` stays kReceived, and the flags set here tell the
    // received messages apart.
    switch (content_type) {
        case kContentText:
            result->isChat = true;
            result->text = item.content();
            break;
        case kContentUrlImage:
        case kContentCdnImage:
        case kContentCdnFile:
        case kContentBrelFile:
            result->isChat = true;
            // The file is null when the content does not parse, yet isChat is already set, so a
            // reader of a chat message must test `file` before using it.
            result->file = DecodeFileMessage(content_type, item.content());
            break;
        case kContentNotice: {
            // The flag is set before parsing, so a notice with unreadable content still arrives as
            // a notice, with empty title and text.
            result->isNotice = true;
            message::tq_NoticeMsg notice;
            if (ParseWholeMessage(notice, item.content())) {
                result->title = notice.title();
                result->text = notice.notice_content();
            }
            break;
        }
        case kContentLogUpload:
            result->isLogUploadCommand = true;
            break;
        case kContentProxyChange:
            result->isProxyChange = true;
            result->text = item.content();
            break;
        case kContentUpgrade:
            result->isUpgradeNotice = true;
            break;
        case kContentGroupOperation: {
            result->kind = model::TaliqMessage::kGroupOperation;
            message::tq_GroupOperationMessage operation;
            if (ParseWholeMessage(operation, item.content())) {
                // The id inside the operation takes precedence over the item's own, but replaces
                // it only if it parses. With "7" on the item and "9" here the result is 9; with an
                // empty text here it stays 7.
                ParseGroupId(operation.kelto_group_id(), result->groupId);
                result->addedMembers.insert(result->addedMembers.end(),
                                            operation.add_kelto_ids().begin(),
                                            operation.add_kelto_ids().end());
                result->removedMembers.insert(result->removedMembers.end(),
                                              operation.del_kelto_ids().begin(),
                                              operation.del_kelto_ids().end());
            }
            break;
        }
        // An unknown content type still yields a message with its id and envelope, but without
        // flags or content, so the fetched list keeps one entry per item.
        default:
            break;
    }
    return result;
}

std::shared_ptr<model::TaliqFile> DecodeFileMessage(std::uint32_t content_type,
                                                    const std::string& content) {
    // Left unset on purpose of the switch: every case assigns it and the default returns, so it
    // has a value before use.
    model::TaliqFile::Type type;
    switch (content_type) {
        case kContentUrlImage:
            type = model::TaliqFile::kUrlImage;
            break;
        case kContentCdnImage:
            type = model::TaliqFile::kCdnImage;
            break;
        case kContentCdnFile:
            type = model::TaliqFile::kCdnFile;
            break;
        case kContentBrelFile:
            type = model::TaliqFile::kBrelFile;
            break;
        default:
            return nullptr;
    }
    message::tq_FileMessage file_message;
    if (!ParseWholeMessage(file_message, content)) {
        return nullptr;
    }
    auto file = std::make_shared<model::TaliqFile>();
    file->type = type;
    file->id = file_message.file_id();
    // The id field serves both kinds of reference. A file id wins if both are present; otherwise
    // the URL takes its place, which is where EncodeFileMessage puts the id of a kUrlImage.
    if (file->id.empty()) {
        file->id = file_message.url();
    }
    file->aesKey = file_message.aes_key();
    file->name = file_message.file_name();
    file->size = file_message.size();
    file->isHd = file_message.is_hd();
    return file;
}

std::string EncodeSendMessageRequestPackage(
    const std::shared_ptr<model::TaliqMessage>& taliq_message) {
    message::tq_SendMsgReq request;
    // Taking the mutable pointer marks the item as present, so even a null message produces a
    // request containing an empty item. The request owns the item.
    message::tq_MsgItem* item = request.mutable_msgitem();
    if (!taliq_message) {
        return request.SerializeAsString();
    }
    item->set_msg_id(taliq_message->id);
    // The wire field is 32 bits wide.
    item->set_create_time(static_cast<std::uint32_t>(taliq_message->time));
    item->set_cur_userid(taliq_message->sender);
    item->set_chatid(taliq_message->conversationId);
    item->set_chatname(taliq_message->conversationName);
    if (taliq_message->groupId != 0) {
        item->set_group_id(IntToString(taliq_message->groupId));
    }
    for (const std::string& receiver : taliq_message->receivers) {
        item->add_to_userid_list(receiver);
    }

    // The remaining kinds, kReceived and kGroupOperation, match neither branch and go out with
    // envelope fields but no content type or content.
    if (taliq_message->kind == model::TaliqMessage::kInstantMessage) {
        if (taliq_message->file) {
            item->set_content_type(ContentTypeOf(taliq_message->file->type));
            item->set_content(EncodeFileMessage(taliq_message->file));
        } else {
            item->set_content_type(kContentText);
            item->set_content(taliq_message->text);
        }
    } else if (IsNotificationKind(taliq_message->kind)) {
        item->set_content_type(kContentKeltoNotification);
        item->set_content(EncodeKeltoNotificationMessage(taliq_message));
        // A notification without a sender borrows its first receiver as the item's user id, so the
        // receivers must have been added above. The nested notification was encoded from the model
        // and keeps its empty sender.
        if (item->cur_userid().empty() && item->to_userid_list_size() > 0) {
            item->set_cur_userid(item->to_userid_list(0));
        }
    }
    return request.SerializeAsString();
}

std::string EncodeFileMessage(const std::shared_ptr<model::TaliqFile>& file) {
    message::tq_FileMessage file_message;
    if (!file) {
        return file_message.SerializeAsString();
    }
    // The id travels in exactly one of two fields, chosen by type, so that the fallback in
    // DecodeFileMessage can restore it.
    if (file->type == model::TaliqFile::kUrlImage) {
        file_message.set_url(file->id);
    } else {
        file_message.set_file_id(file->id);
    }
    file_message.set_aes_key(file->aesKey);
    file_message.set_file_name(file->name);
    // Pictures are always marked HD, whatever isHd says; for other files the field stays unset.
    if (file->type == model::TaliqFile::kUrlImage || file->type == model::TaliqFile::kCdnImage) {
        file_message.set_is_hd(true);
    }
    file_message.set_size(file->size);
    return file_message.SerializeAsString();
}

std::string EncodeKeltoNotificationMessage(
    const std::shared_ptr<model::TaliqMessage>& taliq_message) {
    message::tq_KeltoNotificationMessage notification;
    if (!taliq_message) {
        return notification.SerializeAsString();
    }
    notification.set_title(taliq_message->title);
    notification.set_content(taliq_message->text);
    notification.set_sender(taliq_message->sender);
    // Uses the ready-made receiversText, not the receivers list, which goes into the enclosing
    // item; the caller has to fill both.
    notification.set_receivers(taliq_message->receiversText);
    notification.set_type(NotificationTypeOf(taliq_message->kind));
    return notification.SerializeAsString();
}

std::string EncodeFetchMessagesRequestPackage(std::uint64_t begin_id, std::uint64_t end_id) {
    message::tq_FetchMsgReq request;
    request.set_beg_msg_id(begin_id);
    request.set_end_msg_id(end_id);
    return request.SerializeAsString();
}

// The inverse of ParseGroupId: -5 becomes "-5" and parses back to the same value.
std::string IntToString(std::int32_t value) {
    return std::to_string(value);
}

}  // namespace taliq::protocol
