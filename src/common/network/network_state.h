#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace taliq::network {

// Whether the network is failing, kept per remote port, and the state last
// announced to the set-up wizard. One per process.
class NetworkState {
public:
    static std::shared_ptr<NetworkState> Instance();
    // Makes the process-wide instance (run during static initialisation; calling
    // it again replaces the instance with a fresh one).
    static void CreateInstance();

    void SetPortState(std::int32_t port, bool failing);
    // True while some port is marked failing.
    bool HasFailure();
    void SetConnected(bool connected);
    bool IsConnected();
    // Brings the announced state in line with the ports in one step: the new
    // state when it changed, nothing when it stands. Of callers racing on one
    // change exactly one gets it, so each change is announced once.
    std::optional<bool> TakeConnectedChange();

private:
    std::recursive_mutex mutex_;
    bool any_failure_ = false;
    bool connected_ = true;
    std::map<std::int32_t, bool> ports_;
};

}  // namespace taliq::network
