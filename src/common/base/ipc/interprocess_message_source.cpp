/*
 * Joins a sender on one queue to a receiver on the other; sends run on the caller's thread,
 * received records on the dispatch thread.
 */
#include "common/base/ipc/interprocess_message_source.h"

#include "common/base/thread/thread.h"

namespace taliq::base {

InterprocessMessageSource::InterprocessMessageSource(const std::string& base_name, bool is_primary,
                                                     std::shared_ptr<Thread> dispatch_thread) {
    const std::string primary = base_name + kPrimaryQueueSuffix;
    const std::string secondary = base_name + kSecondaryQueueSuffix;
    sender_ = std::make_shared<InterprocessMessageSender>(is_primary ? primary : secondary);
    receiver_ = std::make_shared<InterprocessMessageReceiver>(is_primary ? secondary : primary,
                                                              std::move(dispatch_thread));
    // Cannot move into the receiver's constructor: arming the wait uses weak_from_this(), which is
    // empty until make_shared returns, so a wake would find no receiver.
    receiver_->Start();
}

InterprocessMessageSource::~InterprocessMessageSource() {
    // A dispatch already posted holds the receiver itself, so handlers may still run after this
    // destructor returns.
    receiver_->Close();
}

void InterprocessMessageSource::Send(std::int32_t id, std::int32_t parameter) {
    sender_->Send(id, parameter);
}

void InterprocessMessageSource::SendMessage(const InterprocessMessage& message) {
    sender_->Send(message);
}

void InterprocessMessageSource::AddHandler(InterprocessMessageHandler handler) {
    receiver_->AddHandler(std::move(handler));
}

}  // namespace taliq::base
