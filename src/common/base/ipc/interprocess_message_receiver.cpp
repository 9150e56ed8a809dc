#include "common/base/ipc/interprocess_message_receiver.h"

#include <cstring>

#include "common/base/ipc/global_event.h"
#include "common/base/log/log.h"
#include "common/base/thread/asio_thread.h"
#include "platform/mailslot/mailslot.h"
#include "platform/named_event/named_event.h"

namespace taliq::base {

InterprocessMessageReceiver::InterprocessMessageReceiver(const std::string& queue_name,
                                                         std::shared_ptr<Thread> dispatch_thread)
    : dispatch_thread_(std::move(dispatch_thread)),
      mailslot_name_(queue_name + ".MessageQueue"),
      run_group_(platform::RunFolderGroup()) {
    std::error_code error;
    mailslot_ = platform::MailslotReader::Create("\\\\.\\mailslot\\" + mailslot_name_, error);
    if (!mailslot_) {
        LogRecord() << "Create mail slot failed. Error: " << error.value() << ".";
        // This end receives nothing; a waiter here would only take the wakes
        // meant for the instance that holds the mailslot.
        return;
    }
    auto event = CreateGlobalEvent(queue_name);
    if (event) {
        auto reader = std::make_shared<AsioThread>("MessageReader");
        if (auto refused = reader->TryStart()) {
            // Said by the owner, which decides what a deaf end means.
            refused_ = std::move(refused);
            return;
        }
        reader_thread_ = std::move(reader);
        waiter_ = std::make_shared<platform::EventWaiter>(std::move(event),
                                                          reader_thread_->GetIoService());
    }
}

InterprocessMessageReceiver::~InterprocessMessageReceiver() {
    if (waiter_) {
        waiter_->Close();
    }
    if (reader_thread_) {
        reader_thread_->Stop();
        reader_thread_->Join();  // returns at once when run on that thread
    }
}

void InterprocessMessageReceiver::Start() {
    // What was written before this end started is stale.
    {
        std::lock_guard lock(mutex_);
        InterprocessMessage record;
        while (ReadRecord(record)) {
        }
    }
    ArmWait();
}

void InterprocessMessageReceiver::Close() {
    if (waiter_) {
        waiter_->Close();
    }
    if (reader_thread_) {
        // Ends once the cancelled wait has completed.
        reader_thread_->Finish();
    }
}

void InterprocessMessageReceiver::AddHandler(InterprocessMessageHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
    if (!queue_.empty()) {
        PostDispatchLocked();
    }
}

void InterprocessMessageReceiver::ArmWait() {
    if (!waiter_) {
        return;
    }
    // The pending wait holds the receiver weakly: a strong hold would keep it
    // and its reader thread alive for good once the loop stops.
    waiter_->AsyncWait([weak = weak_from_this()](const std::error_code& error) {
        if (auto self = weak.lock()) {
            self->OnSignalled(static_cast<bool>(error));
        }
    });
}

// On the reader thread.
void InterprocessMessageReceiver::OnSignalled(bool cancelled) {
    if (cancelled) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (PullRecordsLocked()) {
            PostDispatchLocked();
        }
    }
    ArmWait();
}

bool InterprocessMessageReceiver::PullRecordsLocked() {
    bool any = false;
    InterprocessMessage record;
    while (ReadRecord(record)) {
        if (queue_.size() == kMaxQueuedRecords) {
            LogRecord() << "Drop message, queue full. Id: " << queue_.front().id << ".";
            queue_.pop_front();
        }
        queue_.push_back(record);
        any = true;
    }
    return any;
}

void InterprocessMessageReceiver::PostDispatchLocked() {
    if (dispatch_posted_ || handlers_.empty() || !dispatch_thread_) {
        return;
    }
    dispatch_posted_ = true;
    dispatch_thread_->Post([self = shared_from_this()] { self->Dispatch(); });
}

// On the dispatch thread: hands over everything queued, including what is
// still in the mailslot, so records written before one wake are one pass.
void InterprocessMessageReceiver::Dispatch() {
    for (;;) {
        std::vector<InterprocessMessageHandler> handlers;
        std::deque<InterprocessMessage> records;
        {
            std::lock_guard lock(mutex_);
            PullRecordsLocked();
            if (queue_.empty() || handlers_.empty()) {
                dispatch_posted_ = false;
                return;
            }
            handlers = handlers_;
            records.swap(queue_);
        }
        for (const auto& record : records) {
            for (const auto& handler : handlers) {
                handler(record);
            }
        }
    }
}

bool InterprocessMessageReceiver::SenderAllowed(const platform::MailslotSender& sender) const {
    if (sender.uid == 0 || sender.uid == platform::CurrentUserId()) {
        return true;
    }
    return run_group_ != platform::kUnknownUserId &&
           platform::IsGroupMember(sender.uid, sender.gid, run_group_);
}

bool InterprocessMessageReceiver::ReadRecord(InterprocessMessage& record) {
    if (!mailslot_) {
        return false;
    }
    for (;;) {
        unsigned char bytes[sizeof(InterprocessMessage)] = {};
        std::size_t size = 0;
        platform::MailslotSender sender;
        std::error_code error;
        if (!mailslot_->Read(bytes, sizeof(bytes), size, sender, error)) {
            if (error) {
                LogRecord() << "Read mail slot failed. Error: " << error.value() << ".";
            }
            return false;
        }
        if (!SenderAllowed(sender)) {
            LogRecord() << "Drop message from another user. Uid: " << sender.uid << ".";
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

}  // namespace taliq::base
