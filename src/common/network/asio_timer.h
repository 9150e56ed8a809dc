#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/network/curlion/timer.h"

namespace boost::asio {
class io_context;
}

namespace taliq::network {

// libcurl's one time-out, on an I/O loop's steady clock.
class AsioTimer : public curlion::Timer {
public:
    explicit AsioTimer(boost::asio::io_context& io_service);
    ~AsioTimer() override;

    void Start(std::int32_t timeout_ms, const std::function<void()>& callback) override;
    // A wait that already completed but whose handler has not run yet does not
    // call its callback either.
    void Stop() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace taliq::network
