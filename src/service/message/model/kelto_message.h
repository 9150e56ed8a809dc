#pragma once

// The KELTO side's message model: plain records, made with make_shared and held
// by shared pointer, filled right after creation and only read once handed on.
// Text is UTF-16, as the KELTO SDK gives it (lengths count UTF-16 units).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace taliq::model {

// One attachment, described by the KELTO file server's coordinates. Each field
// comes from the content attribute named beside it.
struct KeltoFile {
    // Values of `kind`: the content element the file came from.
    enum Kind : std::int32_t {
        kFile = 0,   // "File"
        kImage = 1,  // "Img"
    };

    std::u16string fileId;  // "FID"; empty for a file sent directly between clients
    std::u16string key;     // "KEY"
    std::int32_t kind = kFile;
    std::u16string fileName;        // "FileName"
    std::uint64_t fileSize = 0;     // "FileSize"
    std::u16string transferType;    // "TransType"
    std::u16string sequence;        // "FSeq"
    std::u16string fileServerIp;    // "FSIP"
    std::u16string fileServerPort;  // "FSP"
    std::u16string fileServerDomain;  // "FSDomain"
};

// One KELTO instant message, broadcast, alert or system message.
struct KeltoMessage {
    // Values of `type`.
    enum Type : std::int32_t {
        kUnknown = 0,  // never passed on; also a message made from a Taliq message
        kInstantMessage = 1,
        kBroadcast = 2,
        kAlert = 3,
        kSystemMessage = 4,
    };

    std::int32_t type = kUnknown;
    std::u16string messageId;
    // "Key" of an instant message, "SYSMSG_DT" of a system message.
    std::u16string conversationId;
    // Name of the discussion group, filled in by the message session.
    std::u16string conversationName;
    std::u16string sender;
    // Accounts joined by ';'.
    std::u16string receivers;
    std::u16string title;
    std::u16string text;
    // A broadcast's "receivers" property, passed on unchanged.
    std::u16string receiversText;
    // "DisGroupId" of a message written in a discussion group; 0 for none.
    std::int32_t groupId = 0;
    // Attachments in the KELTO file store: every "File" element, then every
    // "Img" element, in content order. Shared with the items made from them.
    std::vector<std::shared_ptr<KeltoFile>> files;
    // Names of attachments sent directly between clients (no file id).
    std::vector<std::u16string> p2pFileNames;
    // Set only on a message made from a Taliq message.
    std::uint64_t taliqMessageId = 0;
};

}  // namespace taliq::model
