#pragma once

// The payload bytes of a journal item (message_journal.h): a Taliq message with
// its file, and for an item written in KELTO the KELTO attachment it is sent
// from. Versioned: a payload of a newer codec is not read. Plain functions, any
// thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol/model/taliq_message.h"
#include "service/message/model/kelto_message.h"

namespace taliq::logic {

// A payload larger than this is not read: no item the bridge makes comes
// near it (a text is bounded far below), so a larger one is damage.
inline constexpr std::size_t kMaxJournalPayload = 16 * 1024 * 1024;

struct JournalPayload {
    std::shared_ptr<model::TaliqMessage> message;
    // Null for an item without a KELTO attachment.
    std::shared_ptr<model::KeltoFile> kelto_file;
};

std::string EncodeJournalPayload(const model::TaliqMessage& message,
                                 const model::KeltoFile* kelto_file = nullptr);
// None for bytes that are no payload of this codec (garbage, a newer version,
// over kMaxJournalPayload); the message is never null otherwise.
std::optional<JournalPayload> DecodeJournalPayload(std::string_view bytes);

}  // namespace taliq::logic
