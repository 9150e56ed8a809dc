/*
 * Runs posted messages in order on dedicated threads. StartQueueThread files a record under the
 * new thread's id, Post appends to its list and wakes the loop, and the loop pops one message at a
 * time and calls the handlers whose id matches. Stopping sets a flag; the queue's own thread then
 * leaves the loop and removes the record. The registry mutex guards this state and is released
 * before popped or cancelled messages are destroyed, since what they hold may call back in here.
 */
#include "cdn/comm/message_queue.h"

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "cdn/comm/condition.h"
#include "cdn/comm/mutex.h"
#include "cdn/comm/spinlock.h"
#include "cdn/comm/thread.h"
#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"
#include "platform/threads/threads.h"

namespace MessageQueue {
namespace {

struct MessageWrapper {
    PostId postid;
    Message message;
};

struct HandlerWrapper {
    HandlerId reg;
    MessageHandler handler;
};

// Held by shared_ptr, so a waiter in WaitUntilIdle can keep using its condition after the queue
// was erased from the registry.
struct QueueRecord {
    HandlerId callHandler;
    bool breakflag = false;
    bool released = false;
    std::list<MessageWrapper> messages;
    std::list<HandlerWrapper> handlers;
    // Copies of the handlers now being called, with runningPost naming their message; both are
    // reset at the top of each loop pass.
    std::vector<HandlerWrapper> runningHandlers;
    PostId runningPost;
    int64_t anrTimeout = kDefaultAnrTimeoutMs;
    // loopCondition wakes the queue's thread, finishedCondition wakes those who wait for a handler
    // to end.
    Condition loopCondition;
    Condition finishedCondition;
};

struct Registry {
    Mutex mutex;
    std::map<MessageQueueId, std::shared_ptr<QueueRecord>> queues;
    int32_t seq = 0;
};

// Never destroyed: detached queue threads may still use it while the process exits.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

// Needs the registry mutex. After INT32_MAX it starts again at 1, as 0 marks a null id.
int32_t nextSeq(Registry& r) {
    if (r.seq == INT32_MAX)
        r.seq = 0;
    return ++r.seq;
}

std::shared_ptr<QueueRecord> findQueue(Registry& r, MessageQueueId id) {
    auto it = r.queues.find(id);
    return it == r.queues.end() ? nullptr : it->second;
}

MessageQueueId currentThreadQueueId() {
    return static_cast<MessageQueueId>(taliq::platform::CurrentThreadId());
}

void runCall(const PostId&, Message& message) {
    // The pointer form of any_cast gives null for another type instead of throwing.
    auto* call = std::any_cast<std::function<void()>>(&message.body1);
    if (call == nullptr || !*call) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "call message without a function");
        return;
    }
    (*call)();
}

HandlerId addHandlerLocked(Registry& r, QueueRecord& record, MessageQueueId id,
                           const MessageHandler& handler) {
    HandlerWrapper wrapper;
    wrapper.reg.queue = id;
    wrapper.reg.seq = nextSeq(r);
    wrapper.handler = handler;
    record.handlers.push_back(wrapper);
    return wrapper.reg;
}

void runLoop(MessageQueueId id) {
    if (id == 0) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 != id");
        return;
    }
    Registry& r = registry();
    while (true) {
        ScopedLock lock(r.mutex);
        std::shared_ptr<QueueRecord> record = findQueue(r, id);
        if (!record)
            return;
        // Done after each message and before the stop check, so waiters are released even when the
        // last call asked the loop to stop.
        record->runningPost = PostId();
        record->runningHandlers.clear();
        record->finishedCondition.notifyAll(lock);
        // Checked between messages only: a stopped queue finishes the current one and leaves the
        // rest to releaseQueue, which drops them unrun.
        if (record->breakflag)
            return;
        if (record->messages.empty()) {
            // The result is not needed: a timeout, like a notification, just leads to another look
            // at the record.
            record->loopCondition.wait(lock, kIdleWaitMs);
            continue;
        }
        MessageWrapper message = std::move(record->messages.front());
        record->messages.pop_front();
        // Matching happens now, not when posting, so a message whose handler was removed meanwhile
        // is dropped without a call.
        for (const HandlerWrapper& handler : record->handlers) {
            if (handler.reg == message.postid.reg)
                record->runningHandlers.push_back(handler);
        }
        // A private copy, because the calls below run without the mutex that guards the record.
        std::vector<HandlerWrapper> running = record->runningHandlers;
        record->runningPost = message.postid;
        int64_t anrTimeout = record->anrTimeout;
        lock.unlock();

        for (HandlerWrapper& handler : running) {
            int64_t timestart = nowMilliseconds();
            try {
                handler.handler(message.postid, message.message);
            } catch (...) {
                // A task's exception must not end the queue's thread.
                __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "no exception escapes a task");
            }
            int64_t timeend = nowMilliseconds();
            // Measured after the call returned, so a call that never ends is not reported. With a
            // limit of 120000, a cost of 125000 is reported and 120000 is not; a limit of 0 or
            // below turns this off.
            if (!(0 >= anrTimeout || anrTimeout >= timeend - timestart)) {
                __ASSERTF(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                          "0 >= anr_timeout || anr_timeout >= (int)(timeend - timestart)",
                          "anr_timeout:%d < cost:%llu, timestart:%llu, timeend:%llu",
                          static_cast<int>(anrTimeout),
                          static_cast<unsigned long long>(timeend - timestart),
                          static_cast<unsigned long long>(timestart),
                          static_cast<unsigned long long>(timeend));
            }
        }
        // The message (and whatever its call holds) is destroyed here, unlocked.
    }
}

void releaseQueue() {
    Registry& r = registry();
    MessageQueueId id = currentThreadQueueId();
    // Declared outside the locked block, so whatever the messages hold is destroyed after the
    // mutex is free; a destructor that posts would otherwise lock it twice.
    std::list<MessageWrapper> messages;
    std::list<HandlerWrapper> handlers;
    {
        ScopedLock lock(r.mutex);
        std::shared_ptr<QueueRecord> record = findQueue(r, id);
        if (!record)
            return;
        messages.swap(record->messages);
        handlers.swap(record->handlers);
        record->runningHandlers.clear();
        record->runningPost = PostId();
        // A waiter still holding the record sees this and stops waiting.
        record->released = true;
        record->finishedCondition.notifyAll(lock);
        r.queues.erase(id);
    }
}

void reportUnknownQueue(MessageQueueId id, const char* func) {
    __ASSERTF(__FILE__, __LINE__, func, "false", "%llu", static_cast<unsigned long long>(id));
}

}  // namespace

MessageQueueId StartQueueThread() {
    // Shared with the thread's lambda, as the starter may return before the thread has unlocked
    // it.
    auto gate = std::make_shared<SpinLock>();
    gate->lock();
    Thread thread([gate] {
        // Waits until the starter has filed this queue.
        gate->lock();
        gate->unlock();
        runLoop(currentThreadQueueId());
        releaseQueue();
    });
    if (thread.start() != 0) {
        gate->unlock();
        return 0;
    }
    // The id is read only after the start, so the record cannot be filed earlier; without the
    // gate, runLoop could find no record and end at once.
    MessageQueueId id = static_cast<MessageQueueId>(thread.tid());
    {
        Registry& r = registry();
        ScopedLock lock(r.mutex);
        if (!findQueue(r, id)) {
            auto record = std::make_shared<QueueRecord>();
            r.queues[id] = record;
            record->callHandler = addHandlerLocked(r, *record, id, &runCall);
        }
    }
    gate->unlock();
    return id;
}

HandlerId AddHandler(const MessageHandler& handler, MessageQueueId id) {
    if (!handler) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "bool(_handler)");
        return HandlerId();
    }
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, id);
    if (!record) {
        reportUnknownQueue(id, __PRETTY_FUNCTION__);
        return HandlerId();
    }
    return addHandlerLocked(r, *record, id, handler);
}

HandlerId AddCallHandler(MessageQueueId id) {
    if (id == 0) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 != id");
        return HandlerId();
    }
    return AddHandler(&runCall, id);
}

// Checks the queue, not the handler. After StopLoop a message is still accepted until the record
// is gone, but it never runs.
PostId Post(const HandlerId& handlerid, const Message& message) {
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, handlerid.queue);
    if (!record) {
        reportUnknownQueue(handlerid.queue, __PRETTY_FUNCTION__);
        return PostId();
    }
    MessageWrapper wrapper;
    wrapper.postid.reg = handlerid;
    wrapper.postid.seq = nextSeq(r);
    wrapper.message = message;
    PostId postid = wrapper.postid;
    record->messages.push_back(std::move(wrapper));
    record->loopCondition.notifyAll(lock);
    return postid;
}

PostId PostCall(const HandlerId& handlerid, std::function<void()> call) {
    if (!call) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "bool(_func)");
        return PostId();
    }
    Message message;
    message.title = Message::kCall;
    // Must hold exactly std::function<void()>, the type runCall asks for.
    message.body1 = std::move(call);
    return Post(handlerid, message);
}

// Removes messages that still wait; one already popped runs on.
void Cancel(const HandlerId& handlerid) {
    if (handlerid.queue == 0) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 != _handlerid.queue");
        return;
    }
    std::list<MessageWrapper> removed;
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, handlerid.queue);
    if (!record)
        return;
    for (auto it = record->messages.begin(); it != record->messages.end();) {
        // Taken first, because after the splice `it` belongs to the other list.
        auto next = std::next(it);
        if (it->postid.reg == handlerid)
            removed.splice(removed.end(), record->messages, it);
        it = next;
    }
    lock.unlock();
}

// Leaves waiting messages in place; they are dropped when their turn comes. A call in progress
// finishes on the loop's copy.
void RemoveHandler(const HandlerId& handlerid) {
    if (handlerid.queue == 0) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 != _handlerid.queue");
        return;
    }
    if (handlerid.seq == 0) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 != _handlerid.seq");
        return;
    }
    std::list<HandlerWrapper> removed;
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, handlerid.queue);
    if (!record)
        return;
    for (auto it = record->handlers.begin(); it != record->handlers.end(); ++it) {
        if (it->reg == handlerid) {
            removed.splice(removed.end(), record->handlers, it);
            break;
        }
    }
    lock.unlock();
}

void StopLoop(MessageQueueId id) {
    if (id == 0) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "0 != _messagequeueid");
        return;
    }
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, id);
    if (!record) {
        reportUnknownQueue(id, __PRETTY_FUNCTION__);
        return;
    }
    record->breakflag = true;
    record->loopCondition.notifyAll(lock);
}

// Waits for the call in progress only, not for messages still queued. On the queue's own thread it
// returns at once, as a call cannot wait for its own end.
void WaitUntilIdle(const HandlerId& handlerid) {
    if (handlerid.queue == currentThreadQueueId())
        return;
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, handlerid.queue);
    if (!record)
        return;
    auto isRunning = [&] {
        if (record->released)
            return false;
        for (const HandlerWrapper& handler : record->runningHandlers) {
            if (handler.reg == handlerid)
                return true;
        }
        return false;
    };
    // If post 7 was running and post 8 for the same handler has begun by the time the waiter
    // wakes, the ids differ and the wait ends, so a busy queue cannot hold it forever.
    const PostId running = record->runningPost;
    while (isRunning() && record->runningPost == running) {
        record->finishedCondition.wait(lock);
    }
}

MessageQueueId CurrentQueue() {
    MessageQueueId id = currentThreadQueueId();
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    // A thread id counts only if it is filed, so threads that run no queue get 0.
    return findQueue(r, id) ? id : 0;
}

HandlerId DefaultCallHandler(MessageQueueId id) {
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, id);
    return record ? record->callHandler : HandlerId();
}

void SetAnrTimeout(MessageQueueId id, int64_t milliseconds) {
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    // The loop reads the limit when it pops a message, so a change applies from the next message
    // on.
    if (std::shared_ptr<QueueRecord> record = findQueue(r, id))
        record->anrTimeout = milliseconds;
}

bool IsRegistered(MessageQueueId id) {
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    return findQueue(r, id) != nullptr;
}

// Excludes the message being run, which was popped before its handler was called.
size_t PendingCount(MessageQueueId id) {
    Registry& r = registry();
    ScopedLock lock(r.mutex);
    std::shared_ptr<QueueRecord> record = findQueue(r, id);
    return record ? record->messages.size() : 0;
}

}  // namespace MessageQueue
