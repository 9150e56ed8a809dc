#include "common/base/ipc/interprocess_message_receiver.h"

#include <cstring>

#include "common/base/ipc/global_event.h"
#include "common/base/log/log.h"
#include "common/base/thread/thread.h"
#include "platform/mailslot/mailslot.h"
#include "platform/named_event/named_event.h"

namespace taliq::base {

InterprocessMessageReceiver::InterprocessMessageReceiver(const std::string& queue_name,
                                                         std::shared_ptr<Thread> dispatch_thread)
    : dispatch_thread_(std::move(dispatch_thread)), mailslot_name_(queue_name + ".MessageQueue") {
    std::error_code error;
    mailslot_ = platform::MailslotReader::Create("\\\\.\\mailslot\\" + mailslot_name_, error);
    if (!mailslot_) {
        LogRecord() << "Create mail slot failed. Error: " << error.value() << ".";
        // This end receives nothing; a waiter here would only take the wakes
        // meant for the instance that holds the mailslot.
        return;
    }
    auto event = CreateGlobalEvent(queue_name);
    auto io = dispatch_thread_ ? dispatch_thread_->GetIoService() : nullptr;
    if (event && io) {
        waiter_ = std::make_shared<platform::EventWaiter>(std::move(event), std::move(io));
    } else if (event) {
        LogRecord() << "Message receiver has no I/O loop to wait on. Queue: " << queue_name << ".";
    }
}

InterprocessMessageReceiver::~InterprocessMessageReceiver() {
    if (waiter_) {
        waiter_->Close();
    }
}

void InterprocessMessageReceiver::Start() {
    // What was written before this end started is stale.
    InterprocessMessage record;
    while (ReadRecord(record)) {
    }
    ArmWait();
}

void InterprocessMessageReceiver::Close() {
    if (waiter_) {
        waiter_->Close();
    }
}

void InterprocessMessageReceiver::AddHandler(InterprocessMessageHandler handler) {
    bool flush = false;
    {
        std::lock_guard lock(mutex_);
        handlers_.push_back(std::move(handler));
        flush = handlers_.size() == 1 && !pending_.empty();
    }
    if (flush && dispatch_thread_) {
        dispatch_thread_->Post([self = shared_from_this()] { self->FlushPending(); });
    }
}

void InterprocessMessageReceiver::ArmWait() {
    if (!waiter_) {
        return;
    }
    // The pending wait holds the receiver weakly: the receiver holds its
    // dispatch thread, whose loop holds the wait, and a strong hold here would
    // keep all of them alive for good once the loop stops.
    waiter_->AsyncWait([weak = weak_from_this()](const std::error_code& error) {
        if (auto self = weak.lock()) {
            self->OnSignalled(static_cast<bool>(error));
        }
    });
}

void InterprocessMessageReceiver::OnSignalled(bool cancelled) {
    if (cancelled) {
        return;
    }
    std::vector<InterprocessMessageHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        if (handlers_.empty()) {
            // Kept for the first handler. Read under the lock, so a handler
            // added meanwhile either is seen here or sees these records.
            InterprocessMessage record;
            while (ReadRecord(record)) {
                if (pending_.size() == kMaxPendingRecords) {
                    LogRecord() << "Drop message, no handler. Id: " << pending_.front().id << ".";
                    pending_.pop_front();
                }
                pending_.push_back(record);
            }
        } else {
            handlers = handlers_;
        }
    }
    if (!handlers.empty()) {
        FlushPending();
        InterprocessMessage record;
        while (ReadRecord(record)) {
            Deliver(handlers, record);
        }
    }
    ArmWait();
}

void InterprocessMessageReceiver::FlushPending() {
    std::vector<InterprocessMessageHandler> handlers;
    std::deque<InterprocessMessage> pending;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
        pending.swap(pending_);
    }
    for (const auto& record : pending) {
        Deliver(handlers, record);
    }
}

bool InterprocessMessageReceiver::ReadRecord(InterprocessMessage& record) {
    if (!mailslot_) {
        return false;
    }
    for (;;) {
        unsigned char bytes[sizeof(InterprocessMessage)] = {};
        std::size_t size = 0;
        std::uint32_t sender = platform::kUnknownUserId;
        std::error_code error;
        if (!mailslot_->Read(bytes, sizeof(bytes), size, sender, error)) {
            if (error) {
                LogRecord() << "Read mail slot failed. Error: " << error.value() << ".";
            }
            return false;
        }
        if (sender != platform::CurrentUserId()) {
            LogRecord() << "Drop message from another user. Uid: " << sender << ".";
            continue;
        }
        if (size != sizeof(bytes)) {
            // Only 8-byte records are written; anything else is skipped.
            continue;
        }
        std::memcpy(&record, bytes, sizeof(record));
        return true;
    }
}

void InterprocessMessageReceiver::Deliver(const std::vector<InterprocessMessageHandler>& handlers,
                                          const InterprocessMessage& record) {
    for (const auto& handler : handlers) {
        handler(record);
    }
}

}  // namespace taliq::base
