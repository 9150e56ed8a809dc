/*
 * Rebuilds, from the recorded arguments of a delivery, the message that KELTO would report back
 * for it. The operation name selects which argument positions hold the sender, receiver, group,
 * text and time, and the style may alter the text and add a message id. Files pass through
 * FileContent, which describes them as an XML element.
 */
#include "peers/kelto/kelto_echo.h"

#include <stdexcept>

namespace taliq::peer::kelto {

std::string FileContent(bool image, const std::string& file_name, const std::string& file_id,
                        std::uint64_t size) {
    const std::string element = image ? "Img" : "File";
    return "<Msg><" + element + " FileName=\"" + EscapeXml(file_name) + "\" FileSize=\"" +
           std::to_string(size) + "\" FID=\"" + EscapeXml(file_id) + "\"/></Msg>";
}

WrittenMessage EchoOf(const Delivery& delivery, const EchoStyle& style) {
    const auto& a = delivery.arguments;
    auto text = [&](const std::string& value) { return style.text ? style.text(value) : value; };
    // Recorded arguments are reached through this check, so a short delivery throws instead of
    // reading past the end.
    auto argument = [&](std::size_t index) -> const CallArgument& {
        if (index >= a.size()) {
            throw std::invalid_argument("delivery with too few arguments: " + delivery.operation);
        }
        return a[index];
    };
    const std::string& op = delivery.operation;
    if (op == "SendMessage") {
        return InstantMessage(argument(0).text, argument(2).text, argument(4).text,
                              TextContent(text(argument(3).text)), style.message_id);
    }
    if (op == "SendGroupMessage") {
        // A group message has no single receiver; the group's number from argument 2 goes last
        // instead.
        return InstantMessage(argument(0).text, "", argument(5).text,
                              TextContent(text(argument(3).text)), style.message_id,
                              static_cast<std::int32_t>(argument(2).number));
    }
    if (op == "SendFile" || op == "SendGroupFile") {
        const bool group = op == "SendGroupFile";
        // The group form has one more argument before the path, so path, image flag and the last
        // one used each sit one place later.
        const std::string path = argument(group ? 4 : 3).text;
        // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
        // the name.
        const std::string name = path.substr(path.find_last_of('/') + 1);
        const bool image = argument(group ? 5 : 4).number == 0;
        // Id and size are fixed; only the name and kind come from the delivery.
        const std::string content = FileContent(image, name, "echo-file", 1);
        return group ? InstantMessage(argument(0).text, "", argument(6).text, content,
                                      style.message_id,
                                      static_cast<std::int32_t>(argument(2).number))
                     : InstantMessage(argument(0).text, argument(2).text, argument(5).text,
                                      content, style.message_id);
    }
    if (op == "SendNotification") {
        // An alert carries no message id, so style.message_id has no effect here.
        return Alert("system", argument(0).text, argument(1).text, text(argument(3).text));
    }
    throw std::invalid_argument("no echo for " + op);
}

}  // namespace taliq::peer::kelto
