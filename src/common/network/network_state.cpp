/*
 * Folds per-port failure flags into one flag and compares it with the last announced state under
 * the instance's mutex, while a separate mutex guards the shared instance pointer.
 */
#include "common/network/network_state.h"

namespace taliq::network {
namespace {

std::shared_ptr<NetworkState>& Global() {
    static std::shared_ptr<NetworkState> instance;
    return instance;
}

std::mutex& GlobalMutex() {
    static std::mutex mutex;
    return mutex;
}

// The statics this reaches are function-local, built on first use, so initialisation order across
// files does not matter.
const bool kCreated = (NetworkState::CreateInstance(), true);

}  // namespace

std::shared_ptr<NetworkState> NetworkState::Instance() {
    std::lock_guard lock(GlobalMutex());
    if (!Global()) {
        Global() = std::make_shared<NetworkState>();
    }
    return Global();
}

void NetworkState::CreateInstance() {
    auto instance = std::make_shared<NetworkState>();
    std::lock_guard lock(GlobalMutex());
    Global() = std::move(instance);
}

void NetworkState::SetPortState(std::int32_t port, bool failing) {
    std::lock_guard lock(mutex_);
    // Recomputed over all ports, so one port's recovery does not hide another that still fails.
    any_failure_ = false;
    ports_[port] = failing;
    for (const auto& [known, port_failing] : ports_) {
        if (port_failing) {
            any_failure_ = true;
        }
    }
}

bool NetworkState::HasFailure() {
    std::lock_guard lock(mutex_);
    return any_failure_;
}

void NetworkState::SetConnected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
}

bool NetworkState::IsConnected() {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::optional<bool> NetworkState::TakeConnectedChange() {
    std::lock_guard lock(mutex_);
    // The two flags have opposite senses: connected true with failure false is already in line, so
    // nothing is announced.
    if (connected_ != any_failure_) {
        return std::nullopt;
    }
    connected_ = !any_failure_;
    return connected_;
}

}  // namespace taliq::network
