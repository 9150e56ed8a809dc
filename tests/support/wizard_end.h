#pragma once

// The wizard's end of the interprocess channel (the secondary end), on a
// thread of its own, collecting what the service's end sends. Header-only: the
// test that includes it links the base library.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/thread/asio_thread.h"

namespace taliq::test {

class WizardEnd {
public:
    WizardEnd() {
        thread_->Start();
        source_ = std::make_shared<base::InterprocessMessageSource>(base::kInterprocessChannelName,
                                                                    false, thread_);
        source_->AddHandler([this](const base::InterprocessMessage& message) {
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
            }
            changed_.notify_all();
        });
    }
    ~WizardEnd() {
        source_.reset();
        thread_->Stop();
        thread_->Join();
    }

    // Every message received so far, once `last` has arrived (waits up to
    // 30 s for it).
    std::vector<base::InterprocessMessage> MessagesUntil(const base::InterprocessMessage& last) {
        return WaitFor([&](const base::InterprocessMessage& m) { return m == last; });
    }
    // The ids received so far, once one of id `last` has arrived.
    std::vector<std::int32_t> IdsUntil(std::int32_t last) {
        std::vector<std::int32_t> ids;
        for (const auto& message :
             WaitFor([&](const base::InterprocessMessage& m) { return m.id == last; })) {
            ids.push_back(message.id);
        }
        return ids;
    }

private:
    template <typename Match>
    std::vector<base::InterprocessMessage> WaitFor(Match match) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(messages_.begin(), messages_.end(), match);
        });
        return messages_;
    }

    std::shared_ptr<base::AsioThread> thread_ = std::make_shared<base::AsioThread>("WizardLogic");
    std::shared_ptr<base::InterprocessMessageSource> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<base::InterprocessMessage> messages_;
};

}  // namespace taliq::test
