#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
class InterprocessMessageSender {
public:
    explicit InterprocessMessageSender(const std::string& queue_name);
    ~InterprocessMessageSender();

    InterprocessMessageSender(const InterprocessMessageSender&) = delete;
    InterprocessMessageSender& operator=(const InterprocessMessageSender&) = delete;

    // Any thread; sends are serialised.
    void Send(const InterprocessMessage& message);
    void Send(std::int32_t id, std::int32_t parameter);

    const std::string& mailslot_name() const { return mailslot_name_; }

private:
    std::string mailslot_name_;
    std::mutex mutex_;
    std::unique_ptr<platform::NamedEvent> event_;
};

}  // namespace taliq::base
