/*
 * Forwards texts, files, notifications and group member changes to the KELTO SDK, turning a thrown
 * SdkError into a logged line and a return value. The sends and member changes take the caller's
 * SdkFailureCounters, shared between them, so failures of different calls add up until a
 * successful set-up resets it. The two group reads take no counter and answer a failure with an
 * empty string. Exceptions of other types pass through to the caller.
 */
#include "service/message/sdk/kelto_sdk_calls.h"

#include <filesystem>

#include "common/base/log/log.h"
#include "common/base/system/text.h"
#include "common/protocol/base64.h"

namespace taliq::logic {
namespace {

// Writes each UTF-16 unit low byte first, whatever the machine's byte order, then encodes the
// bytes: u"A" becomes 41 00 and is logged as "QQA=". This keeps the log line plain ASCII for a
// sender in any script.
std::string SenderBase64(const std::u16string& sender) {
    std::string bytes;
    bytes.reserve(sender.size() * 2);
    for (char16_t unit : sender) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    }
    return base::Base64Encode(bytes);
}

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::u16string FileNameOf(const std::u16string& path) {
    const auto slash = path.find_last_of(u"/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool SendTextToKelto(const sdk::KeltoSdkRootObject& root, const std::u16string& sender,
                     const std::u16string& receivers, std::int32_t group_id,
                     const std::u16string& text, const std::u16string& conversation_id,
                     SdkFailureCounters& counters, HResult* failure) {
    try {
        if (group_id != 0) {
            root.SendGroupMessage(sender, u"", group_id, text, text, conversation_id);
        } else {
            root.SendMessage(sender, u"", receivers, text, conversation_id);
        }
        return true;
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] Send message failed. " << "Sender: "
                          << SenderBase64(sender) << ", " << "GroupId: " << group_id << ", "
                          << "Error: " << FormatHResult(error.code()) << ".";
        // Stored before the counter runs, since ApplyCallFailure may end the process or call the
        // injected end. On success `failure` is left untouched, so its value means something only
        // after false.
        if (failure) {
            *failure = error.code();
        }
        counters.ApplyCallFailure(error.code());
        return false;
    }
}

bool SendFileToKelto(const sdk::KeltoSdkRootObject& root, std::int32_t group_id,
                     const std::u16string& conversation_id, const std::u16string& sender,
                     const std::u16string& receivers, const std::u16string& path, bool is_image,
                     SdkFailureCounters& counters, HResult* failure) {
    // The SDK's file kind: 0 for an image, 1 for any other file.
    const std::int32_t kind = is_image ? 0 : 1;
    try {
        if (group_id != 0) {
            // Only the group call takes the display name as an argument of its own; the direct
            // call below gets just the path.
            root.SendGroupFile(sender, u"include_sender", group_id, FileNameOf(path), path, kind,
                               conversation_id);
        } else {
            root.SendFile(sender, u"", receivers, path, kind, conversation_id);
        }
        return true;
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] Send file failed. GroupId: " << group_id
                          << ", Error: " << FormatHResult(error.code()) << ".";
        if (failure) {
            *failure = error.code();
        }
        counters.ApplyCallFailure(error.code());
        return false;
    }
}

bool SendNotificationToKelto(const sdk::KeltoSdkRootObject& root, const std::u16string& receivers,
                             const std::u16string& title, const std::u16string& text,
                             std::int32_t lifetime, SdkFailureCounters& counters,
                             HResult* failure) {
    try {
        root.SendNotification(receivers, title, lifetime, text);
        return true;
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] Send notification failed. Error: "
                          << FormatHResult(error.code()) << ".";
        if (failure) {
            *failure = error.code();
        }
        counters.ApplyCallFailure(error.code());
        return false;
    }
}

bool AddGroupMemberInKelto(const sdk::KeltoSdkRootObject& root, std::int32_t group_id,
                           const std::u16string& account, SdkFailureCounters& counters,
                           HResult* failure) {
    try {
        // GetGroupObject stands inside the try as well, so an error in getting the group object is
        // handled like one from AddMember.
        root.GetGroupObject().AddMember(group_id, account);
        return true;
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] Add group member failed. Error: "
                          << FormatHResult(error.code()) << ".";
        // The wanted state already holds, so this returns before `failure` is written and before
        // the counter sees the code.
        if (error.code() == kGroupCodeNoChange || error.code() == kAddMemberAlreadyThere) {
            return true;
        }
        if (failure) {
            *failure = error.code();
        }
        counters.ApplyCallFailure(error.code());
        return false;
    }
}

bool RemoveGroupMemberInKelto(const sdk::KeltoSdkRootObject& root, std::int32_t group_id,
                              const std::u16string& account, SdkFailureCounters& counters,
                           HResult* failure) {
    try {
        root.GetGroupObject().RemoveMember(group_id, account);
        return true;
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] Remove group member failed. Error: "
                          << FormatHResult(error.code()) << ".";
        // Removal accepts its own "not there" code; kAddMemberAlreadyThere would still be a
        // failure here.
        if (error.code() == kGroupCodeNoChange || error.code() == kRemoveMemberNotThere) {
            return true;
        }
        if (failure) {
            *failure = error.code();
        }
        counters.ApplyCallFailure(error.code());
        return false;
    }
}

std::u16string GetKeltoGroupName(const sdk::KeltoSdkRootObject& root, std::int32_t group_id) {
    try {
        return root.GetGroupObject().GetName(group_id);
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoListener] Get group name failed. Error: "
                          << FormatHResult(error.code()) << ".";
        // A caller cannot tell this from a group whose name is empty.
        return {};
    }
}

// Traced for "<User>a</User><User>b</User>": the last closing tag is found and cut off, the last
// opening tag before it gives "b", and the text shrinks to a's item; the next round appends ";a",
// giving "b;a". Text outside the tags is skipped.
std::u16string JoinGroupMembersFromEnd(const std::u16string& member_text) {
    static const std::u16string kOpen = u"<User>";
    static const std::u16string kClose = u"</User>";
    std::u16string rest = member_text;
    std::u16string result;
    for (;;) {
        const auto close = rest.rfind(kClose);
        if (close == std::u16string::npos) {
            break;
        }
        rest.resize(close);
        const auto open = rest.rfind(kOpen);
        // A closing tag with no opening tag before it ends the scan, keeping the accounts gathered
        // so far.
        if (open == std::u16string::npos) {
            break;
        }
        // Tests the text gathered, not the number of items: an empty last item leaves no leading
        // ';', while an empty first item does leave a trailing one.
        if (!result.empty()) {
            result += u';';
        }
        result += rest.substr(open + kOpen.size());
        // Drops the item just read, so each round works on a shorter text and the loop must end.
        rest.resize(open);
    }
    return result;
}

std::u16string GetKeltoGroupMembers(const sdk::KeltoSdkRootObject& root, std::int32_t group_id) {
    try {
        return JoinGroupMembersFromEnd(root.GetGroupObject().GetMembers(group_id));
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoListener] Get group members failed. Error: "
                          << FormatHResult(error.code()) << ".";
        return {};
    }
}

}  // namespace taliq::logic
