#pragma once

// The wizard's end of the interprocess channel, collecting the ids the
// service's end sends. Needs the base library of the test that includes it.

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
                ids_.push_back(message.id);
            }
            changed_.notify_all();
        });
    }
    ~WizardEnd() {
        source_.reset();
        thread_->Stop();
        thread_->Join();
    }
    // Every id received up to and including `last`.
    std::vector<std::int32_t> IdsUntil(std::int32_t last) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30),
                          [&] { return std::find(ids_.begin(), ids_.end(), last) != ids_.end(); });
        return ids_;
    }

private:
    std::shared_ptr<base::AsioThread> thread_ = std::make_shared<base::AsioThread>("WizardEnd");
    std::shared_ptr<base::InterprocessMessageSource> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int32_t> ids_;
};

}  // namespace taliq::test
