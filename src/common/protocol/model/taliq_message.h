#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/model/taliq_file.h"

namespace taliq::model {

// One message as the Taliq side knows it, in both directions. A plain record,
// made with make_shared and held by shared pointer. Text is UTF-8.
struct TaliqMessage {
    // Values of `kind`.
    enum Kind : std::int32_t {
        kReceived = 0,        // a received message that is not a group operation
        kInstantMessage = 1,  // KELTO instant message
        kBroadcast = 2,       // KELTO broadcast
        kAlert = 3,           // KELTO alert
        kSystemMessage = 4,   // KELTO system message
        kGroupOperation = 5,  // change of a KELTO group's members
    };

    std::uint64_t id = 0;
    std::int32_t kind = kReceived;
    // Creation time as the server gives it; only the low 32 bits travel.
    std::uint64_t time = 0;
    std::string sender;
    std::string conversationId;
    std::string conversationName;
    // KELTO discussion group; 0 for none.
    std::int32_t groupId = 0;
    std::vector<std::string> receivers;
    // Receivers of a KELTO notification as one text.
    std::string receiversText;
    // Text of a chat message, notice or notification; for a proxy change the
    // serialised proxy settings.
    std::string text;
    std::shared_ptr<TaliqFile> file;
    std::string title;
    std::vector<std::string> addedMembers;
    std::vector<std::string> removedMembers;
    bool isChat = false;
    bool isNotice = false;
    bool isLogUploadCommand = false;
    bool isProxyChange = false;
    bool isUpgradeNotice = false;
    // Id of the KELTO message this one was made from, for log lines.
    std::string sourceMessageId;
};

}  // namespace taliq::model
