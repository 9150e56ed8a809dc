/*
 * Reads one SDK message event into a message record. ParseKeltoMessage loads the content data into
 * an SDK object, maps the type string to a number and lets that number choose the properties to
 * read. An instant message goes further: its id is searched for in the raw content data, and its
 * "Content" property is parsed as XML for the text and attachments. Both XML readers go through
 * LoadXml, which limits and screens the input, and find their elements with WalkBelow. A failed
 * load or an unknown type gives null, while the simpler types keep whatever properties could be
 * read.
 */
#include "service/message/parser/kelto_message_parser.h"

#include <limits>
#include <pugixml.hpp>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/system/text.h"
#include "service/message/sdk/kelto_sdk_objects.h"

namespace taliq::logic {
namespace {

using model::KeltoFile;
using model::KeltoMessage;

// Loads XML without DTDs: a DOCTYPE is parsed only to be seen and refused.
// pugixml never expands entities other than the five predefined ones and
// character references, and never touches the network.
// `utf8` holds the text while the document is used: it is parsed in place.
bool LoadXml(const std::u16string& text, std::string& utf8, pugi::xml_document& document) {
    // Checked before conversion so that the copy is bounded as well. One UTF-16 unit becomes at
    // most three UTF-8 bytes, so 2^20 units need no more than 3 MiB.
    if (text.size() > kMaxKeltoContentLength) {
        return false;
    }
    utf8 = base::WideToUtf8(text);
    const pugi::xml_parse_result result = document.load_buffer_inplace(
        utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!result) {
        return false;
    }
    // Looking at the top level is enough, because pugixml reports a DOCTYPE inside an element as a
    // parse error. The parse_doctype flag is needed for this check, as parse_default alone skips
    // the declaration and leaves no node to find.
    for (pugi::xml_node child : document.children()) {
        if (child.type() == pugi::node_doctype) {
            return false;
        }
    }
    return true;
}

// Calls `visit` for every node below `top`, in document order, without
// recursion: content may nest as deep as its length allows.
template <typename Visit>
void WalkBelow(pugi::xml_node top, Visit visit) {
    // A node is visited before its children. For a top that holds a (with child b) and then c, the
    // order is a, b, c.
    pugi::xml_node node = top.first_child();
    while (node) {
        visit(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbs to the nearest ancestor that has a next sibling. Stopping at `top` keeps the walk
        // from running on into the siblings of `top` itself.
        while (node && node != top && !node.next_sibling()) {
            node = node.parent();
        }
        if (!node || node == top) {
            return;
        }
        node = node.next_sibling();
    }
}

// The node's text as a DOM's text property gives it: every text below it.
std::string NodeText(pugi::xml_node node) {
    std::string text;
    WalkBelow(node, [&](pugi::xml_node child) {
        // Text in nested elements and CDATA sections is joined in document order: x, then a child
        // element holding y, then a CDATA section holding z gives xyz. Comments are skipped, and
        // text made only of white space is not in the tree under parse_default.
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    });
    return text;
}

void CollectElements(pugi::xml_node node, const char* name, std::vector<pugi::xml_node>& found) {
    WalkBelow(node, [&](pugi::xml_node child) {
        // The string_view makes this a comparison of characters, not of pointers. It is exact, so
        // case and any namespace prefix count, and matches are found at every depth, also inside
        // another match.
        if (child.type() == pugi::node_element && std::string_view(child.name()) == name) {
            found.push_back(child);
        }
    });
}

std::u16string Attribute(pugi::xml_node node, const char* name, bool& present) {
    pugi::xml_attribute attribute = node.attribute(name);
    // `present` tells an absent attribute from an empty one, since both return an empty string.
    present = static_cast<bool>(attribute);
    return present ? base::Utf8ToWide(attribute.value()) : std::u16string();
}

void ReadFiles(const pugi::xml_document& document, const char* element, std::int32_t kind,
               KeltoMessage& message) {
    std::vector<pugi::xml_node> nodes;
    CollectElements(document, element, nodes);
    for (pugi::xml_node node : nodes) {
        auto file = std::make_shared<KeltoFile>();
        file->kind = kind;
        bool has_name = false;
        bool has_size = false;
        bool present = false;
        file->fileName = Attribute(node, "FileName", has_name);
        const std::u16string size = Attribute(node, "FileSize", has_size);
        // An element without a name or a readable size is skipped and the others are still read.
        // An empty FileName attribute passes, while an empty FileSize fails in ParseFileSize.
        if (!has_name || !has_size || !ParseFileSize(size, file->fileSize)) {
            continue;
        }
        file->fileId = Attribute(node, "FID", present);
        file->key = Attribute(node, "KEY", present);
        file->transferType = Attribute(node, "TransType", present);
        file->sequence = Attribute(node, "FSeq", present);
        file->fileServerIp = Attribute(node, "FSIP", present);
        file->fileServerPort = Attribute(node, "FSP", present);
        file->fileServerDomain = Attribute(node, "FSDomain", present);
        // An absent FID and an empty one are treated alike: only the name is kept, and the rest of
        // the record is dropped.
        if (file->fileId.empty()) {
            message.p2pFileNames.push_back(file->fileName);
        } else {
            message.files.push_back(std::move(file));
        }
    }
}

// `content` holds `content_data`, loaded.
bool ReadInstantMessage(const platform::kelto::KeltoSdkContentDataObject& content,
                        const std::u16string& content_data, KeltoMessage& message) {
    // An absent id is no failure and leaves the field empty. The conversation key read next is
    // required, and without it the whole message is refused.
    message.messageId = ReadMessageId(content_data);
    if (content.TryGetTextProperty(u"Key", message.conversationId) != platform::kelto::kSOk) {
        base::LogRecord() << "Cannot get conversation id from kelto_message.";
        return false;
    }
    // Absent outside a discussion group: asked without an exception, which
    // would cost more than the rest of the message's reading.
    std::int32_t group_id = 0;
    if (content.TryGetIntProperty(u"DisGroupId", group_id) != platform::kelto::kSOk) {
        // A failed read counts as no group, whatever it may have left in group_id.
        group_id = 0;
    }
    message.groupId = group_id;
    // Unlike the two Try calls above, this read reports failure by throwing SdkError, which
    // ParseKeltoMessage catches and turns into null.
    return ParseInstantMessageContent(content.GetTextProperty(u"Content"), message);
}

// Reads the properties in order; the first failing read ends the reading and
// keeps what was read.
void ReadProperties(const platform::kelto::KeltoSdkContentDataObject& content,
                    std::initializer_list<std::pair<const char16_t*, std::u16string*>> fields) {
    // The order of the list therefore decides what survives: for a broadcast whose "Content"
    // cannot be read, the title is kept and "receivers" is not even asked for.
    for (const auto& [name, field] : fields) {
        if (content.TryGetTextProperty(name, *field) != platform::kelto::kSOk) {
            return;
        }
    }
}

}  // namespace

std::int32_t KeltoMessageTypeFromString(const std::u16string& type) {
    const std::u16string lower = base::ToLowerWide(type);
    if (lower == u"corvane.kelto.im") {
        return KeltoMessage::kInstantMessage;
    }
    if (lower == u"corvane.kelto.broadcast") {
        return KeltoMessage::kBroadcast;
    }
    if (lower == u"corvane.kelto.alert") {
        return KeltoMessage::kAlert;
    }
    if (lower == u"corvane.kelto.sysmsg") {
        return KeltoMessage::kSystemMessage;
    }
    return KeltoMessage::kUnknown;
}

std::u16string RemoveControlSpans(std::u16string text) {
    for (;;) {
        const auto open = text.find(u'\u0018');
        if (open == std::u16string::npos) {
            return text;
        }
        // A span ends at the first closing mark, so further opening marks inside it go with it.
        // Text a, U+0018, b, U+0019, c becomes ac. Every pass removes at least the two marks or
        // returns, so the loop ends.
        const auto close = text.find(u'\u0019', open + 1);
        if (close == std::u16string::npos) {
            return text;
        }
        text.erase(open, close - open + 1);
    }
}

bool ParseFileSize(const std::u16string& text, std::uint64_t& size) {
    std::size_t index = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        index = 1;
    }
    // Refuses empty text and a lone sign. `size` is written only at the end, so a refused text
    // leaves the caller's value as it was.
    if (index >= text.size()) {
        return false;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; index < text.size(); ++index) {
        const char16_t c = text[index];
        if (c < u'0' || c > u'9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - u'0');
        // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
        // value 1844674407370955161, digit 5 gives exactly 2^64-1 and passes; digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    // Unsigned subtraction wraps by definition: "-5" gives 18446744073709551611 and "-0" gives 0.
    size = negative ? 0 - value : value;
    return true;
}

std::u16string ReadMessageId(const std::u16string& xml) {
    // An element's name stands in its start tag as written (a name holds no
    // references), so a text without the name has no such element: the
    // usual case, which then costs no second parse of the content data.
    if (xml.find(u"im_message_id") == std::u16string::npos) {
        return {};
    }
    std::string utf8;
    pugi::xml_document document;
    if (!LoadXml(xml, utf8, document)) {
        return {};
    }
    std::vector<pugi::xml_node> found;
    CollectElements(document, "im_message_id", found);
    return found.empty() ? std::u16string() : base::Utf8ToWide(NodeText(found.front()));
}

bool ParseInstantMessageContent(const std::u16string& content, KeltoMessage& message) {
    // Declared before the document and so destroyed after it, because the document's strings point
    // into this buffer.
    std::string utf8;
    pugi::xml_document document;
    if (!LoadXml(content, utf8, document)) {
        base::LogRecord() << "Load kelto message xml content failed.";
        return false;
    }
    std::vector<pugi::xml_node> texts;
    CollectElements(document, "Txt", texts);
    // Only the first "Txt" element counts. Without one the text stays as it was and the parse
    // still succeeds, which allows a message made of attachments alone.
    if (!texts.empty()) {
        message.text = RemoveControlSpans(base::Utf8ToWide(NodeText(texts.front())));
    }
    ReadFiles(document, "File", KeltoFile::kFile, message);
    ReadFiles(document, "Img", KeltoFile::kImage, message);
    return true;
}

std::shared_ptr<KeltoMessage> ParseKeltoMessage(const platform::kelto::KeltoSdkRootObject& root,
                                                const platform::kelto::KeltoSdkDataObject& data) {
    namespace sdk = platform::kelto;
    auto message = std::make_shared<KeltoMessage>();
    try {
        const std::u16string content_data = data.GetContentData();
        sdk::KeltoSdkContentDataObject content = root.CreateContentDataObject();
        // Load has a handler of its own only to log a more exact line; either handler ends in
        // null.
        try {
            content.Load(content_data);
        } catch (const sdk::SdkError& error) {
            base::LogRecord() << "Create content data failed. Error: "
                              << FormatHResult(error.code()) << ".";
            return nullptr;
        }
        const std::u16string type = data.GetType();
        message->type = KeltoMessageTypeFromString(type);
        switch (message->type) {
        case KeltoMessage::kInstantMessage:
            if (!ReadInstantMessage(content, content_data, *message)) {
                return nullptr;
            }
            break;
        case KeltoMessage::kBroadcast:
            // ReadProperties reports nothing back, so a message of this type is passed on even if
            // none of these could be read.
            ReadProperties(content, {{u"Title", &message->title},
                                     {u"Content", &message->text},
                                     {u"receivers", &message->receiversText}});
            break;
        case KeltoMessage::kAlert:
            ReadProperties(content, {{u"Title", &message->title}, {u"Content", &message->text}});
            break;
        case KeltoMessage::kSystemMessage:
            ReadProperties(content, {{u"SYSMSG_DT", &message->conversationId},
                                     {u"Title", &message->title},
                                     {u"SYSMSG_MSG", &message->text}});
            break;
        default:
            base::LogRecord() << "Unknown message type: " << base::ServerTextForLog(base::WideToUtf8(type)) << ".";
            return nullptr;
        }
        // Sender and receivers are common to the four known types. They are read last, after an
        // unknown type or an unusable instant message has already returned.
        message->sender = data.GetSender();
        message->receivers = data.GetReceivers();
    } catch (const sdk::SdkError& error) {
        // The reads around the ones above (content data, content-data object,
        // XML text, "Content", type, sender, receivers).
        base::LogRecord() << "Read kelto message failed. Error: " << FormatHResult(error.code())
                          << ".";
        return nullptr;
    }
    return message;
}

}  // namespace taliq::logic
