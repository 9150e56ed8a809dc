#pragma once

// Turns a KELTO message event into a KeltoMessage: the message type, the type's
// properties read through an SDK content-data object, and for an instant
// message the "Content" XML with its text and attachments. Runs on the thread
// that owns the SDK objects (the UIThread).
//
// Content XML is parsed with pugixml: no DTD is accepted (a document with a
// DOCTYPE is refused, so no entity is ever defined or expanded) and its length
// is bounded before parsing. File names and ids are kept as text; whoever
// makes a path from one checks it there.

#include <cstdint>
#include <memory>
#include <string>

#include "common/kelto_sdk/kelto_sdk.h"
#include "service/message/model/kelto_message.h"

namespace taliq::logic {

// Longest content (in UTF-16 units) the parser reads as XML; longer content is
// refused like content that does not load.
inline constexpr std::size_t kMaxKeltoContentLength = 1u << 20;

// The message, or null when it cannot be used (each cause logs one line). An
// SDK error never leaves it.
std::shared_ptr<model::KeltoMessage> ParseKeltoMessage(
    const platform::kelto::KeltoSdkRootObject& root,
    const platform::kelto::KeltoSdkDataObject& data);

// The type value of a type string, compared without regard to case; 0 for any
// other text.
std::int32_t KeltoMessageTypeFromString(const std::u16string& type);

// The pieces of the instant-message parse, for tests.

// Removes every span from a U+0018 to the next U+0019 (both included),
// starting again from the beginning after each; an unmatched U+0018 stays.
std::u16string RemoveControlSpans(std::u16string text);

// "FileSize": one or more decimal digits with at most one leading '+' or '-'
// and nothing else, at most 2^64-1; '-' gives 0 minus the value modulo 2^64.
bool ParseFileSize(const std::u16string& text, std::uint64_t& size);

// The text of the first "im_message_id" element of the content data's XML, or
// "" when there is none or the XML does not load.
std::u16string ReadMessageId(const std::u16string& xml);

// Fills `text`, `files` and `p2pFileNames` from the "Content" XML; false
// (after logging "Load kelto message xml content failed.") when it does not
// load, is too long or holds a DTD.
bool ParseInstantMessageContent(const std::u16string& content, model::KeltoMessage& message);

}  // namespace taliq::logic
