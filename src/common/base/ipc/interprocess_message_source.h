#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/ipc/interprocess_message.h"
#include "common/base/ipc/interprocess_message_receiver.h"
#include "common/base/ipc/interprocess_message_sender.h"

namespace taliq::base {

class Thread;

// The channel's base name and queue suffixes. The primary end (the service)
// writes ".Primary" and reads ".Secondly"; the secondary end (the wizard) the
// other way round.
inline constexpr const char* kInterprocessChannelName = "Corvane.KeltoTaliqPlugin";
inline constexpr const char* kPrimaryQueueSuffix = ".Primary";
inline constexpr const char* kSecondaryQueueSuffix = ".Secondly";

// One program's end of the two-way channel.
class InterprocessMessageSource {
public:
    // Handlers run on `dispatch_thread` (an AsioThread, running).
    InterprocessMessageSource(const std::string& base_name, bool is_primary,
                              std::shared_ptr<Thread> dispatch_thread);
    ~InterprocessMessageSource();

    InterprocessMessageSource(const InterprocessMessageSource&) = delete;
    InterprocessMessageSource& operator=(const InterprocessMessageSource&) = delete;

    void Send(std::int32_t id, std::int32_t parameter);
    void SendMessage(const InterprocessMessage& message);
    // No removal.
    void AddHandler(InterprocessMessageHandler handler);

    // For components that only send (NetworkError, NetworkSuccess).
    const std::shared_ptr<InterprocessMessageSender>& sender() const { return sender_; }
    const std::shared_ptr<InterprocessMessageReceiver>& receiver() const { return receiver_; }

private:
    std::shared_ptr<InterprocessMessageSender> sender_;
    std::shared_ptr<InterprocessMessageReceiver> receiver_;
};

}  // namespace taliq::base
