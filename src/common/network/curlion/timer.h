#pragma once

#include <cstdint>
#include <functional>

namespace curlion {

// One pending time-out at a time.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void Start(std::int32_t timeout_ms, const std::function<void()>& callback) = 0;
    virtual void Stop() = 0;
};

}  // namespace curlion
