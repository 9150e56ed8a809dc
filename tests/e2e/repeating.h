#pragma once

// A step run again and again on a thread of its own while the test goes on
// (a user who keeps writing), until Stop or the end of its scope, so that a
// failed assertion never leaves the thread running.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace taliq::e2e {

class Repeating {
public:
    // `step` gets the number of its run, from 0; `pause` goes between runs.
    Repeating(std::function<void(int)> step, std::chrono::milliseconds pause)
        : thread_([this, step = std::move(step), pause] {
              for (int run = 0; running_.load(); ++run) {
                  step(run);
                  std::this_thread::sleep_for(pause);
              }
          }) {}
    ~Repeating() { Stop(); }

    Repeating(const Repeating&) = delete;
    Repeating& operator=(const Repeating&) = delete;

    // Returns once the run under way has ended: what the step wrote may be
    // read from then on.
    void Stop() {
        running_.store(false);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace taliq::e2e
