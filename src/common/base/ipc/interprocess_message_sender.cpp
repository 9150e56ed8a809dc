#include "common/base/ipc/interprocess_message_sender.h"

#include <cstring>

#include "common/base/ipc/global_event.h"
#include "common/base/log/log.h"
#include "common/base/thread/thread.h"
#include "platform/mailslot/mailslot.h"
#include "platform/named_event/named_event.h"

namespace taliq::base {

InterprocessMessageSender::InterprocessMessageSender(const std::string& queue_name,
                                                     std::chrono::milliseconds full_queue_wait)
    : mailslot_name_(queue_name + ".MessageQueue"),
      full_queue_wait_(full_queue_wait),
      event_(CreateGlobalEvent(queue_name)) {}

InterprocessMessageSender::~InterprocessMessageSender() = default;

void InterprocessMessageSender::Send(std::int32_t id, std::int32_t parameter) {
    Send(InterprocessMessage{id, parameter});
}

void InterprocessMessageSender::Send(const InterprocessMessage& message) {
    // No lock: each send has its own socket, and a send that waits for room
    // must not hold up one from a thread that may not wait.
    std::error_code error;
    auto mailslot = platform::MailslotWriter::Open("\\\\.\\mailslot\\" + mailslot_name_, error);
    if (!mailslot) {
        // The peer program is not running: not an error, and nothing is kept.
        if (error != std::errc::no_such_file_or_directory) {
            LogRecord() << "Open mail slot failed. Error: " << error.value() << ".";
        }
        return;
    }
    unsigned char bytes[sizeof(InterprocessMessage)];
    std::memcpy(bytes, &message, sizeof(bytes));
    const auto wait =
        CurrentThreadMayBlock() ? full_queue_wait_ : std::chrono::milliseconds::zero();
    bool written = mailslot->Write(bytes, sizeof(bytes), error, wait);
    mailslot.reset();
    if (written) {
        if (event_) {
            std::error_code ignored;
            event_->Set(ignored);
        }
    } else if (error != std::errc::no_such_file_or_directory) {
        LogRecord() << "Write message to mail slot failed. Error: " << error.value() << ".";
    }
}

}  // namespace taliq::base
