// The KELTO message content parser: the input, as UTF-16 little-endian units,
// is an instant message's "Content" XML (and the content data's XML).
#include <string>

#include "service/message/model/kelto_message.h"
#include "service/message/parser/kelto_message_parser.h"
#include "support/fuzz_entry.h"

namespace taliq::fuzz {

int contentXmlOne(const uint8_t* data, size_t size) {
    std::u16string content(size / 2, u'\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    model::KeltoMessage message;
    if (logic::ParseInstantMessageContent(content, message)) {
        for (const auto& file : message.files) {
            Require(file != nullptr && !file->fileId.empty(), "a store file without an id");
        }
        Require(message.text.find(u'\u0018') == std::u16string::npos ||
                    message.text.find(u'\u0019', message.text.find(u'\u0018')) ==
                        std::u16string::npos,
                "a control span left in the text");
    }
    logic::ReadMessageId(content);
    std::uint64_t file_size = 0;
    logic::ParseFileSize(content, file_size);
    return 0;
}

}  // namespace taliq::fuzz
