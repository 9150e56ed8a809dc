#pragma once

// Conversion between the two products' message models. A KELTO account's ','
// is ';' on the Taliq side, so every account that crosses is rewritten.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/message/model/kelto_message.h"
#include "common/protocol/model/taliq_message.h"

namespace taliq::logic {

// A Taliq message and the attachment still to upload for it (or none).
using ConvertedItem =
    std::pair<std::shared_ptr<model::TaliqMessage>, std::shared_ptr<model::KeltoFile>>;

// The text first, then one item per stored attachment, then one notice per
// attachment sent directly between clients; empty when there is nothing.
std::vector<ConvertedItem> ConvertKeltoMessage(const std::shared_ptr<model::KeltoMessage>& message);

// The KELTO form of a received Taliq message.
std::shared_ptr<model::KeltoMessage> MakeKeltoMessage(
    const std::shared_ptr<model::TaliqMessage>& message);

// "[图片传输失败，请到KELTO中查看]" and its three siblings.
std::string MakeTransferFailedText(bool is_image, bool view_in_kelto);

// The notice that replaces a file sent directly between KELTO clients.
inline constexpr const char* kDirectTransferNotice = "[文件已通过局域网直传，请在KELTO中查看]";

std::u16string ReplaceCommaWithSemicolon(std::u16string text);
std::string ReplaceSemicolonWithComma(std::string text);

// Splits at ';', sorts by UTF-16 units, drops repeats and empty pieces, and
// gives each in its Taliq form (UTF-8, ',' made ';').
std::vector<std::string> SplitReceivers(const std::u16string& receivers);
// Removes every entry equal to the sender, byte for byte.
void RemoveSender(std::vector<std::string>& receivers, const std::string& sender);
// The accounts in their KELTO form joined by ';'.
std::u16string JoinReceivers(const std::vector<std::string>& receivers);

}  // namespace taliq::logic
