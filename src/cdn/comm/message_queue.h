#pragma once

// Message queues that run posted calls one after the other, each on a thread of
// its own. All queue state is process-wide under one mutex; handlers are called
// with it released, so a handler may post to its own queue.

#include <any>
#include <cstdint>
#include <functional>

namespace MessageQueue {

// The kernel id of the thread that runs the queue's loop; 0 is none.
typedef uint64_t MessageQueueId;

struct HandlerId {
    MessageQueueId queue = 0;
    int32_t seq = 0;
    bool isNull() const { return queue == 0 && seq == 0; }
    bool operator==(const HandlerId& other) const {
        return queue == other.queue && seq == other.seq;
    }
};

struct PostId {
    HandlerId reg;
    int32_t seq = 0;
    bool isNull() const { return reg.isNull() && seq == 0; }
    bool operator==(const PostId& other) const { return reg == other.reg && seq == other.seq; }
};

struct Message {
    static constexpr int32_t kCall = 0;
    int32_t title = kCall;
    std::any body1;
    std::any body2;
};

typedef std::function<void(const PostId&, Message&)> MessageHandler;

constexpr int64_t kDefaultAnrTimeoutMs = 120000;
constexpr int64_t kIdleWaitMs = 600000;

MessageQueueId StartQueueThread();
HandlerId AddCallHandler(MessageQueueId id);
HandlerId AddHandler(const MessageHandler& handler, MessageQueueId id);
PostId Post(const HandlerId& handlerid, const Message& message);
PostId PostCall(const HandlerId& handlerid, std::function<void()> call);
void Cancel(const HandlerId& handlerid);
void RemoveHandler(const HandlerId& handlerid);
void StopLoop(MessageQueueId id);
void WaitUntilIdle(const HandlerId& handlerid);
MessageQueueId CurrentQueue();

// The built-in call handler of a running queue (null when not registered).
HandlerId DefaultCallHandler(MessageQueueId id);
// A running call that takes longer than this is reported; -1 turns it off.
void SetAnrTimeout(MessageQueueId id, int64_t milliseconds);
bool IsRegistered(MessageQueueId id);
size_t PendingCount(MessageQueueId id);

}  // namespace MessageQueue
