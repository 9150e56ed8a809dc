/*
 * Starts the program's fixed threads, lends out pool threads and shuts them all down. Each worker,
 * fixed or generic, goes through CreateThread, which records it by thread id so that running code
 * can look up its own thread. The pool and the id map have a mutex each; the public slots have
 * none here. TryStart fills the slots that the other calls rely on, with ui_thread as the fallback
 * answer, so it comes first.
 */
#include "common/base/thread/thread_manager.h"

#include <future>
#include <stdexcept>
#include <utility>

#include "common/base/log/log.h"
#include "common/base/thread/asio_thread.h"
#include "common/base/thread/ui_thread.h"
#include "platform/message_loop/message_loop.h"

namespace taliq::base {

std::shared_ptr<ThreadManager> ThreadManager::Instance() {
    static const std::shared_ptr<ThreadManager> instance = std::make_shared<ThreadManager>();
    return instance;
}

void ThreadManager::Start() {
    if (const auto refused = TryStart()) {
        throw std::runtime_error("The system refused " + refused->thread + " a resource: " +
                                 refused->reason);
    }
}

std::optional<ThreadRefusal> ThreadManager::TryStart() {
    ui_thread = std::make_shared<UIThread>("UIThread");
    auto refused = ui_thread->TryStart();
    // Pointers to the member slots, so that the loop fills the members themselves.
    const std::pair<const char*, std::shared_ptr<Thread>*> workers[] = {
        {"LogicThread", &logic_thread},
        {"SendMessageThread", &send_message_thread},
        {"ReceiveMessageThread", &receive_message_thread},
        {"SendFileThread", &send_file_thread},
        {"ReceiveFileThread", &receive_file_thread},
        {"NetworkThread", &network_thread},
    };
    // The first refusal, the UIThread's included, keeps the remaining workers from being started.
    for (const auto& [name, slot] : workers) {
        if (refused) {
            break;
        }
        refused = CreateThread(name, *slot);
    }
    if (refused) {
        Stop();
        // Stop has cleared the id map but leaves the slots set; they would still keep the thread
        // objects alive.
        for (auto* slot : {&ui_thread, &logic_thread, &send_message_thread,
                           &receive_message_thread, &send_file_thread, &receive_file_thread,
                           &network_thread}) {
            slot->reset();
        }
        return refused;
    }
    // Before any component can post to it.
    network_thread->Post(MarkCurrentThreadNonBlocking);
    return std::nullopt;
}

std::optional<ThreadRefusal> ThreadManager::CreateThread(const char* name,
                                                         std::shared_ptr<Thread>& slot) {
    auto thread = std::make_shared<AsioThread>(name);
    if (auto refused = thread->TryStart()) {
        return refused;
    }
    slot = thread;
    // A generic thread gets here with pool_mutex_ held, so the lock order is pool, then map.
    // Nesting them the other way round could deadlock.
    std::lock_guard lock(map_mutex_);
    threads_by_id_[thread->id()] = thread;
    return std::nullopt;
}

std::shared_ptr<Thread> ThreadManager::GetCurrentThread() {
    std::lock_guard lock(map_mutex_);
    // The UIThread does not pass through CreateThread, so its own lookup misses and ends at the
    // fallback too.
    auto it = threads_by_id_.find(platform::CurrentThreadId());
    return it != threads_by_id_.end() ? it->second : ui_thread;
}

std::shared_ptr<Thread> ThreadManager::GetGenericThread(const char* job_name) {
    if (stopping_) {
        return ui_thread;
    }
    std::lock_guard lock(pool_mutex_);
    if (pool_.empty()) {
        if (auto thread = AddGenericThread(job_name)) {
            return thread;
        }
        return ui_thread;
    }
    // Ties keep the lowest index: loads 2, 1, 1 give index 1.
    std::size_t least = 0;
    for (std::size_t i = 1; i < pool_.size(); ++i) {
        if (pool_[i].load < pool_[least].load) {
            least = i;
        }
    }
    // Below the limit each request gets a new thread, even if others have little load. With 20
    // entries at load 1, the next request shares entry 0 and raises it to 2.
    if (pool_.size() < kMaxGenericThreads) {
        LogRecord() << "Increase generic thread for " << job_name
                    << ". Current count: " << pool_.size();
        if (auto thread = AddGenericThread(job_name)) {
            return thread;
        }
    }
    // A refused creation adds nothing to the pool, so the index found above still holds.
    ++pool_[least].load;
    return pool_[least].thread;
}

std::shared_ptr<Thread> ThreadManager::AddGenericThread(const char* job_name) {
    std::shared_ptr<Thread> thread;
    if (const auto refused = CreateThread("GenericThread", thread)) {
        LogRecord() << "The system refused a generic thread for " << job_name << ": "
                    << refused->reason << ". Sharing one.";
        return nullptr;
    }
    pool_.push_back(PoolEntry{thread, 1});
    return thread;
}

void ThreadManager::RunUiThreadPending() {
    if (ui_thread && ui_thread->id() == platform::CurrentThreadId()) {
        platform::MessageLoop::Current()->RunPending();
    }
}

void ThreadManager::RunQueued(int rounds, std::chrono::milliseconds bound) {
    for (int round = 0; round < rounds; ++round) {
        RunUiThreadPending();
        for (const auto* slot : {&network_thread, &send_message_thread, &receive_message_thread,
                                 &send_file_thread, &receive_file_thread, &logic_thread}) {
            if (!*slot) {
                continue;
            }
            // Shared with the task, which may run after the wait has given up and this scope has
            // ended.
            auto done = std::make_shared<std::promise<void>>();
            auto ran = done->get_future();
            (*slot)->Post([done] { done->set_value(); });
            // With the default arguments these waits can add up to 3 x 6 x 5 s = 90 s.
            ran.wait_for(bound);
        }
    }
}

void ThreadManager::Stop() {
    stopping_ = true;
    // Collected first, so that no pool lock is held during the joins: a task waiting for that lock
    // could not finish.
    std::vector<std::shared_ptr<Thread>> threads;
    {
        std::lock_guard lock(pool_mutex_);
        for (const auto& entry : pool_) {
            threads.push_back(entry.thread);
        }
    }
    for (const auto* slot :
         {&ui_thread, &logic_thread, &send_message_thread, &receive_message_thread,
          &send_file_thread, &receive_file_thread, &network_thread}) {
        if (*slot) {
            threads.push_back(*slot);
        }
    }
    // All are told to stop before the first join, so they wind down side by side.
    for (const auto& thread : threads) {
        thread->Stop();
    }
    for (const auto& thread : threads) {
        LogRecord() << "Waiting " << thread->name() << "(" << thread->id() << ").";
        thread->Join();
    }
    // Only once all have ended: a task destroyed here may hold objects that
    // another of these threads used.
    for (const auto& thread : threads) {
        thread->Release();
    }
    // Cleared after the joins, so a task still finishing can find its own thread.
    std::lock_guard lock(map_mutex_);
    threads_by_id_.clear();
}

}  // namespace taliq::base
