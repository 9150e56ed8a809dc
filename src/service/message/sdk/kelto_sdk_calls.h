#pragma once

// Deliveries into KELTO and group reads through a root object, with the call
// policy: each catches the SDK error itself, logs its own sentence with the
// code, and returns its failure value; delivery failures go through the
// call-failure counter (which may end the process) and, when `failure` is
// given, leave their code there. UIThread only.

#include <cstdint>
#include <string>

#include "service/message/sdk/kelto_sdk_objects.h"

namespace taliq::logic {

// A text to the receivers, or to the discussion group when `group_id` is not 0
// (the group call takes the text twice).
bool SendTextToKelto(const sdk::KeltoSdkRootObject& root, const std::u16string& sender,
                     const std::u16string& receivers, std::int32_t group_id,
                     const std::u16string& text, const std::u16string& conversation_id,
                     SdkFailureCounters& counters, HResult* failure = nullptr);

// A file from `path` (its name is the path's last component).
bool SendFileToKelto(const sdk::KeltoSdkRootObject& root, std::int32_t group_id,
                     const std::u16string& conversation_id, const std::u16string& sender,
                     const std::u16string& receivers, const std::u16string& path, bool is_image,
                     SdkFailureCounters& counters, HResult* failure = nullptr);

bool SendNotificationToKelto(const sdk::KeltoSdkRootObject& root, const std::u16string& receivers,
                             const std::u16string& title, const std::u16string& text,
                             std::int32_t lifetime, SdkFailureCounters& counters,
                             HResult* failure = nullptr);

// 0xFFFFBAA5 and 0xFFFFBB0D (add) or 0xFFFFBB0E (remove) are logged as
// failures but report true and are not counted.
bool AddGroupMemberInKelto(const sdk::KeltoSdkRootObject& root, std::int32_t group_id,
                           const std::u16string& account, SdkFailureCounters& counters,
                           HResult* failure = nullptr);
bool RemoveGroupMemberInKelto(const sdk::KeltoSdkRootObject& root, std::int32_t group_id,
                              const std::u16string& account, SdkFailureCounters& counters,
                              HResult* failure = nullptr);

// Reads, never counted; "" on failure (an empty root object fails with
// E_POINTER).
std::u16string GetKeltoGroupName(const sdk::KeltoSdkRootObject& root, std::int32_t group_id);
// The members as "b;a" for a member text with the items of a and b, in this
// order (taken from the end).
std::u16string GetKeltoGroupMembers(const sdk::KeltoSdkRootObject& root, std::int32_t group_id);
// The member text's accounts, from the end, joined by ';'.
std::u16string JoinGroupMembersFromEnd(const std::u16string& member_text);

}  // namespace taliq::logic
