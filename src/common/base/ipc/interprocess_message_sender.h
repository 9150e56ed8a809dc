#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/ipc/interprocess_message.h"

namespace taliq::platform {
class NamedEvent;
}

namespace taliq::base {

// The writing end of one queue. Every Send opens the reader's mailslot, writes
// one record, closes it and sets the queue's event; nothing stays open between
// messages. When the reading program is not running the record is dropped
// silently: the channel keeps no backlog for an absent peer.
//
// The reader empties its mailslot as records arrive; should it fall behind
// anyway, a Send waits up to `full_queue_wait` for room, except on a thread
// marked non-blocking (the network thread), where the record is dropped and
// logged at once. Sends do not wait for each other.
class InterprocessMessageSender {
public:
    static constexpr std::chrono::milliseconds kDefaultFullQueueWait{2000};

    explicit InterprocessMessageSender(const std::string& queue_name,
                                       std::chrono::milliseconds full_queue_wait =
                                           kDefaultFullQueueWait);
    ~InterprocessMessageSender();

    InterprocessMessageSender(const InterprocessMessageSender&) = delete;
    InterprocessMessageSender& operator=(const InterprocessMessageSender&) = delete;

    // Any thread.
    void Send(const InterprocessMessage& message);
    void Send(std::int32_t id, std::int32_t parameter);

    const std::string& mailslot_name() const { return mailslot_name_; }

private:
    std::string mailslot_name_;
    std::chrono::milliseconds full_queue_wait_;
    std::unique_ptr<platform::NamedEvent> event_;
};

}  // namespace taliq::base
