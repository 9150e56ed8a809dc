/*
 * Turns a Taliq message, with an optional KELTO file, into the bytes of a protobuf payload and
 * back. Encoding stamps the codec version and fills one record per part; decoding checks size,
 * parse, version and presence of the message before it builds any model object. A refusal deeper
 * down travels up as a null pointer and ends as an empty optional, so a caller gets a whole item
 * or none. The encoders and decoders mirror each other field by field: a field added to one side
 * only is lost when an item is read back. No state is shared between calls.
 */
#include "service/message/journal/journal_codec.h"

#include "journal_payload.pb.h"

namespace taliq::logic {
namespace {

// Compared for equality on decoding, so raising it makes the payloads already written under the
// old number unreadable too.
constexpr std::uint32_t kCodecVersion = 1;

// Each UTF-16 unit becomes two bytes, low byte first, whatever the byte order of the machine:
// 0x4E2D gives 2D 4E. Units are not checked or converted, so even an unpaired surrogate comes back
// as it was.
std::string WideBytes(const std::u16string& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xff));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// The inverse of WideBytes: 2D 4E gives 0x2D | 0x4E << 8 = 0x4E2D. Empty input gives an empty
// text.
std::u16string BytesWide(const std::string& bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // Comparing i + 1 drops an odd last byte instead of reading past the end: of 3 bytes, only the
    // first 2 make a unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Without the unsigned casts, a byte from 0x80 up could be sign-extended where char is
        // signed, and a low byte would then overwrite the high one.
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return text;
}

void EncodeFile(const model::TaliqFile& file, journal::TaliqFileRecord& record) {
    record.set_type(file.type);
    record.set_id(file.id);
    record.set_name(file.name);
    record.set_aes_key(file.aesKey);
    record.set_size(file.size);
    record.set_is_hd(file.isHd);
}

void EncodeMessage(const model::TaliqMessage& message, journal::TaliqMessageRecord& record) {
    record.set_id(message.id);
    record.set_kind(message.kind);
    record.set_time(message.time);
    record.set_sender(message.sender);
    record.set_conversation_id(message.conversationId);
    record.set_conversation_name(message.conversationName);
    record.set_group_id(message.groupId);
    for (const auto& receiver : message.receivers) {
        record.add_receivers(receiver);
    }
    record.set_receivers_text(message.receiversText);
    record.set_text(message.text);
    // The mutable accessor marks the record as present, so it is called only when there is a file;
    // has_file() tells the two cases apart on decoding.
    if (message.file) {
        EncodeFile(*message.file, *record.mutable_file());
    }
    record.set_title(message.title);
    for (const auto& member : message.addedMembers) {
        record.add_added_members(member);
    }
    for (const auto& member : message.removedMembers) {
        record.add_removed_members(member);
    }
    record.set_is_chat(message.isChat);
    record.set_is_notice(message.isNotice);
    record.set_is_log_upload_command(message.isLogUploadCommand);
    record.set_is_proxy_change(message.isProxyChange);
    record.set_is_upgrade_notice(message.isUpgradeNotice);
    record.set_source_message_id(message.sourceMessageId);
}

void EncodeKeltoFile(const model::KeltoFile& file, journal::KeltoFileRecord& record) {
    record.set_file_id(WideBytes(file.fileId));
    record.set_key(WideBytes(file.key));
    record.set_kind(file.kind);
    record.set_file_name(WideBytes(file.fileName));
    record.set_file_size(file.fileSize);
    record.set_transfer_type(WideBytes(file.transferType));
    record.set_sequence(WideBytes(file.sequence));
    record.set_file_server_ip(WideBytes(file.fileServerIp));
    record.set_file_server_port(WideBytes(file.fileServerPort));
    record.set_file_server_domain(WideBytes(file.fileServerDomain));
}

// Null for a type outside the known range, which makes DecodeMessage refuse the whole message.
std::shared_ptr<model::TaliqFile> DecodeFile(const journal::TaliqFileRecord& record) {
    auto file = std::make_shared<model::TaliqFile>();
    // Only the known types: the value decides how the file is fetched.
    if (record.type() < model::TaliqFile::kUrlImage || record.type() > model::TaliqFile::kBrelFile) {
        return nullptr;
    }
    file->type = static_cast<model::TaliqFile::Type>(record.type());
    file->id = record.id();
    file->name = record.name();
    file->aesKey = record.aes_key();
    file->size = record.size();
    file->isHd = record.is_hd();
    return file;
}

std::shared_ptr<model::TaliqMessage> DecodeMessage(const journal::TaliqMessageRecord& record) {
    auto message = std::make_shared<model::TaliqMessage>();
    message->id = record.id();
    message->kind = record.kind();
    message->time = record.time();
    message->sender = record.sender();
    message->conversationId = record.conversation_id();
    message->conversationName = record.conversation_name();
    message->groupId = record.group_id();
    message->receivers.assign(record.receivers().begin(), record.receivers().end());
    message->receiversText = record.receivers_text();
    message->text = record.text();
    if (record.has_file()) {
        message->file = DecodeFile(record.file());
        // A file that is there but was refused fails the message, so it is not passed on as if it
        // never had one.
        if (!message->file) {
            return nullptr;
        }
    }
    message->title = record.title();
    message->addedMembers.assign(record.added_members().begin(), record.added_members().end());
    message->removedMembers.assign(record.removed_members().begin(),
                                   record.removed_members().end());
    message->isChat = record.is_chat();
    message->isNotice = record.is_notice();
    message->isLogUploadCommand = record.is_log_upload_command();
    message->isProxyChange = record.is_proxy_change();
    message->isUpgradeNotice = record.is_upgrade_notice();
    message->sourceMessageId = record.source_message_id();
    return message;
}

// Never null: unlike DecodeFile, it takes the values as they stand, `kind` included.
std::shared_ptr<model::KeltoFile> DecodeKeltoFile(const journal::KeltoFileRecord& record) {
    auto file = std::make_shared<model::KeltoFile>();
    file->fileId = BytesWide(record.file_id());
    file->key = BytesWide(record.key());
    file->kind = record.kind();
    file->fileName = BytesWide(record.file_name());
    file->fileSize = record.file_size();
    file->transferType = BytesWide(record.transfer_type());
    file->sequence = BytesWide(record.sequence());
    file->fileServerIp = BytesWide(record.file_server_ip());
    file->fileServerPort = BytesWide(record.file_server_port());
    file->fileServerDomain = BytesWide(record.file_server_domain());
    return file;
}

}  // namespace

std::string EncodeJournalPayload(const model::TaliqMessage& message,
                                 const model::KeltoFile* kelto_file) {
    journal::JournalPayload payload;
    payload.set_version(kCodecVersion);
    // Marks the message as present even if all its fields are empty, which the has_message() check
    // on decoding relies on.
    EncodeMessage(message, *payload.mutable_message());
    if (kelto_file) {
        EncodeKeltoFile(*kelto_file, *payload.mutable_kelto_file());
    }
    return payload.SerializeAsString();
}

std::optional<JournalPayload> DecodeJournalPayload(std::string_view bytes) {
    // Done before the size is narrowed to int below; the limit of 16777216 bytes itself is still
    // accepted and fits.
    if (bytes.size() > kMaxJournalPayload) {
        return std::nullopt;
    }
    journal::JournalPayload payload;
    // The version is looked at only after a successful parse. Empty input is refused here as well,
    // since it holds no message.
    if (!payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
        payload.version() != kCodecVersion || !payload.has_message()) {
        return std::nullopt;
    }
    JournalPayload decoded;
    decoded.message = DecodeMessage(payload.message());
    if (!decoded.message) {
        return std::nullopt;
    }
    if (payload.has_kelto_file()) {
        decoded.kelto_file = DecodeKeltoFile(payload.kelto_file());
    }
    return decoded;
}

}  // namespace taliq::logic
