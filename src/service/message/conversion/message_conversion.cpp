/*
 * Converts messages between KELTO and Taliq in both directions. ConvertKeltoMessage works out
 * sender and receivers once, then builds a separate Taliq message for the text, for each
 * attachment and for each direct transfer, all with the same shared fields. MakeKeltoMessage goes
 * the other way, one message for one. Both rest on the account helpers, which swap ',' and ';'
 * inside an account so that ';' is free to separate accounts in KELTO's receiver list. The
 * functions keep no state between calls.
 */
#include "service/message/conversion/message_conversion.h"

#include <algorithm>

#include "common/base/system/text.h"

namespace taliq::logic {

using base::Utf8ToWide;
using base::WideToUtf8;
using model::KeltoMessage;
using model::TaliqMessage;

std::u16string ReplaceCommaWithSemicolon(std::u16string text) {
    std::replace(text.begin(), text.end(), u',', u';');
    return text;
}

std::string ReplaceSemicolonWithComma(std::string text) {
    // Working byte by byte is enough for UTF-8: no byte of a multi-byte character equals ';'.
    std::replace(text.begin(), text.end(), ';', ',');
    return text;
}

// The split comes before the commas are replaced; the other way round, an account's own comma
// would turn into a separator. "b,x;a;;b,x" gives "a" and "b;x".
std::vector<std::string> SplitReceivers(const std::u16string& receivers) {
    std::vector<std::u16string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = receivers.find(u';', start);
        // After a trailing ';' start equals the size, which substr accepts: it yields an empty
        // piece, dropped below.
        pieces.push_back(receivers.substr(start, end == std::u16string::npos ? end : end - start));
        if (end == std::u16string::npos) {
            break;
        }
        start = end + 1;
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    std::vector<std::string> accounts;
    for (const auto& piece : pieces) {
        if (!piece.empty()) {
            accounts.push_back(WideToUtf8(ReplaceCommaWithSemicolon(piece)));
        }
    }
    return accounts;
}

void RemoveSender(std::vector<std::string>& receivers, const std::string& sender) {
    receivers.erase(std::remove(receivers.begin(), receivers.end(), sender), receivers.end());
}

// Each account is rewritten before it is joined, so the only ';' left are separators: "a" and
// "b;x" give "a;b,x".
std::u16string JoinReceivers(const std::vector<std::string>& receivers) {
    std::string joined;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        if (i != 0) {
            joined += ';';
        }
        joined += ReplaceSemicolonWithComma(receivers[i]);
    }
    return Utf8ToWide(joined);
}

std::vector<ConvertedItem> ConvertKeltoMessage(const std::shared_ptr<KeltoMessage>& message) {
    std::string source_id = WideToUtf8(message->messageId);
    std::string conversation_id = WideToUtf8(message->conversationId);
    std::string conversation_name = WideToUtf8(message->conversationName);
    std::string receivers_text = WideToUtf8(message->receiversText);
    // For these two types the sender stays empty, and RemoveSender then removes nobody, since
    // SplitReceivers never returns an empty account.
    const bool no_sender =
        message->type == KeltoMessage::kAlert || message->type == KeltoMessage::kSystemMessage;
    std::string sender =
        no_sender ? std::string() : WideToUtf8(ReplaceCommaWithSemicolon(message->sender));
    std::vector<std::string> receivers = SplitReceivers(message->receivers);
    RemoveSender(receivers, sender);

    // Must equal the number of make() calls below. If it were too small, the shared texts would be
    // moved out early and later items would get emptied ones. With a text and two files it is 3:
    // two items copy, the third moves.
    const std::size_t count = (message->text.empty() ? 0 : 1) + message->files.size() +
                              message->p2pFileNames.size();
    std::size_t made = 0;
    // The last item takes the shared texts over (most messages make one).
    auto make = [&] {
        const bool last = ++made == count;
        auto take = [last](auto& value) { return last ? std::move(value) : value; };
        auto item = std::make_shared<TaliqMessage>();
        item->sourceMessageId = take(source_id);
        item->conversationId = take(conversation_id);
        item->conversationName = take(conversation_name);
        item->groupId = message->groupId;
        item->sender = take(sender);
        item->receivers = take(receivers);
        item->receiversText = take(receivers_text);
        // A type outside this range leaves the item's kind at its default.
        if (message->type >= KeltoMessage::kInstantMessage &&
            message->type <= KeltoMessage::kSystemMessage) {
            item->kind = message->type;
        }
        return item;
    };

    std::vector<ConvertedItem> items;
    items.reserve(count);
    if (!message->text.empty()) {
        auto item = make();
        item->title = WideToUtf8(message->title);
        item->text = WideToUtf8(message->text);
        items.emplace_back(std::move(item), nullptr);
    }
    for (const auto& file : message->files) {
        items.emplace_back(make(), file);
    }
    // The file names only set the number of notices; the names themselves are not passed on.
    for (std::size_t i = 0; i < message->p2pFileNames.size(); ++i) {
        auto item = make();
        item->text = kDirectTransferNotice;
        items.emplace_back(std::move(item), nullptr);
    }
    return items;
}

// The sender and receivers get their KELTO spelling here. The conversation name, receivers text
// and KELTO message id are not filled in; the Taliq id goes into taliqMessageId.
std::shared_ptr<KeltoMessage> MakeKeltoMessage(const std::shared_ptr<TaliqMessage>& message) {
    auto kelto = std::make_shared<KeltoMessage>();
    kelto->conversationId = Utf8ToWide(message->conversationId);
    kelto->groupId = message->groupId;
    kelto->sender = Utf8ToWide(ReplaceSemicolonWithComma(message->sender));
    kelto->receivers = JoinReceivers(message->receivers);
    kelto->title = Utf8ToWide(message->title);
    kelto->text = Utf8ToWide(message->text);
    kelto->taliqMessageId = message->id;
    return kelto;
}

// For example, true and false give "[图片传输失败，请到Taliq中查看]".
std::string MakeTransferFailedText(bool is_image, bool view_in_kelto) {
    return std::string("[") + (is_image ? "图片" : "文件") + "传输失败，请到" +
           (view_in_kelto ? "KELTO" : "Taliq") + "中查看]";
}

}  // namespace taliq::logic
