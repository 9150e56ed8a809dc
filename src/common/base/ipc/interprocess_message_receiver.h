#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/ipc/interprocess_message.h"
#include "common/base/thread/thread.h"

namespace taliq::platform {
class EventWaiter;
class MailslotReader;
struct MailslotSender;
}  // namespace taliq::platform

namespace taliq::base {

// The reading end of one queue: creates the queue's mailslot (one reader per
// queue) and calls every handler for every record on the dispatch thread.
//
// The kernel keeps only a dozen records per mailslot, so the receiver empties
// it on a thread of its own ("MessageReader") as soon as the queue's event is
// set, into a queue of up to kMaxQueuedRecords records; a slow handler makes
// that queue grow, never the writers wait. Records are handed to the handlers
// in the order they were written.
//
// Records are taken from root, from this program's own user and from members
// of the group that owns the machine's run/ folder (the service account's
// group); any other sender's records are dropped and logged.
class InterprocessMessageReceiver
    : public std::enable_shared_from_this<InterprocessMessageReceiver> {
public:
    // `dispatch_thread` runs the handlers.
    InterprocessMessageReceiver(const std::string& queue_name,
                                std::shared_ptr<Thread> dispatch_thread);
    ~InterprocessMessageReceiver();

    InterprocessMessageReceiver(const InterprocessMessageReceiver&) = delete;
    InterprocessMessageReceiver& operator=(const InterprocessMessageReceiver&) = delete;

    // Discards what was written before, then starts waiting. Call once.
    void Start();
    // Any thread. Records that arrived since Start while no handler was
    // registered are delivered to the first handler(s) on the dispatch thread.
    void AddHandler(InterprocessMessageHandler handler);
    // Cancels the wait and closes the event; the receiver is released once the
    // cancelled wait has completed.
    void Close();

    const std::string& mailslot_name() const { return mailslot_name_; }
    // The reader thread, when the system refused it one: this end then
    // receives nothing.
    const std::optional<ThreadRefusal>& refused() const { return refused_; }

    // Records held for the handlers, at most; beyond it the oldest is dropped
    // and logged.
    static constexpr std::size_t kMaxQueuedRecords = 4096;

private:
    void ArmWait();
    void OnSignalled(bool cancelled);
    // Moves what the mailslot holds into the queue; true when the dispatch
    // thread should be woken. Called with mutex_ held.
    bool PullRecordsLocked();
    void PostDispatchLocked();
    void Dispatch();
    // Reads the next record from an allowed sender; false when the mailslot
    // is empty.
    bool ReadRecord(InterprocessMessage& record);
    bool SenderAllowed(const platform::MailslotSender& sender) const;

    std::shared_ptr<Thread> dispatch_thread_;
    std::shared_ptr<Thread> reader_thread_;
    std::optional<ThreadRefusal> refused_;
    std::string mailslot_name_;
    std::unique_ptr<platform::MailslotReader> mailslot_;
    std::shared_ptr<platform::EventWaiter> waiter_;
    std::uint32_t run_group_;
    // Guards the fields below and the reads from the mailslot, so records
    // enter the queue in the order they were written.
    std::mutex mutex_;
    std::vector<InterprocessMessageHandler> handlers_;
    std::deque<InterprocessMessage> queue_;
    bool dispatch_posted_ = false;
};

}  // namespace taliq::base
