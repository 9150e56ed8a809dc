#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/cgi_response_package.h"
#include "common/protocol/model/taliq_message.h"

namespace message {
class tq_MsgItem;
}  // namespace message

namespace taliq::protocol {

// "tq_sendmsg": the answer body is never read; the error code is the outcome.
struct SendMessageResponsePackage : CgiResponsePackage {};

// "tq_fetchmsg"
struct FetchMessagesResponsePackage : CgiResponsePackage {
    // One message per item, in the server's order.
    std::vector<std::shared_ptr<model::TaliqMessage>> messages;
};

// False, with the package untouched, when the body does not parse as the
// wrapper. No item is ever dropped.
bool DecodeFetchMessagesResponsePackage(
    const std::string& body, const std::shared_ptr<FetchMessagesResponsePackage>& package);

// A fetched or pushed item as a new message; never null.
std::shared_ptr<model::TaliqMessage> ConvertMsgItem(const message::tq_MsgItem& item);

// The attachment of a file content type (7, 14, 15, 20); null for any other
// content type or content that does not parse.
std::shared_ptr<model::TaliqFile> DecodeFileMessage(std::uint32_t content_type,
                                                    const std::string& content);

std::string EncodeSendMessageRequestPackage(
    const std::shared_ptr<model::TaliqMessage>& taliq_message);
std::string EncodeFileMessage(const std::shared_ptr<model::TaliqFile>& file);
std::string EncodeKeltoNotificationMessage(
    const std::shared_ptr<model::TaliqMessage>& taliq_message);
std::string EncodeFetchMessagesRequestPackage(std::uint64_t begin_id, std::uint64_t end_id);

// Decimal text of a signed 32-bit value, such as a group id.
std::string IntToString(std::int32_t value);

}  // namespace taliq::protocol
