#pragma once

// Tells the wizard's main window when the machine loses and regains its
// internet connection, so it shows or clears its connection error at once.
// Created, started and stopped on the main thread; observers are called there.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace taliq::network {

class INetworkEventAdviseSink {
public:
    virtual ~INetworkEventAdviseSink() = default;
    virtual void OnConnectionLost() = 0;
    virtual void OnConnectionMade() = 0;
};

class NetworkMonitor {
public:
    virtual ~NetworkMonitor() = default;
    // Whether changes are reported from now on.
    virtual bool Start() = 0;
    virtual bool IsConnected() = 0;
    // A null observer is refused; the same observer may be added twice and then
    // hears each change twice.
    virtual bool AddObserver(INetworkEventAdviseSink* observer) = 0;
    // Removes one registration; false when there is none.
    virtual bool RemoveObserver(INetworkEventAdviseSink* observer) = 0;
    // Whether the reporting that Start began was ended.
    virtual bool Stop() = 0;
};

// Connectivity as the system reports it.
enum ConnectivityFlags : std::uint32_t {
    kDisconnected = 0,
    kLocalNetwork = 0x1,
    kIpv4Internet = 0x40,
    kIpv6Internet = 0x400,
};

// The observer list and what a change means to the observers.
class NetworkMonitorImpl : public NetworkMonitor {
public:
    bool AddObserver(INetworkEventAdviseSink* observer) override;
    bool RemoveObserver(INetworkEventAdviseSink* observer) override;

protected:
    // No flags: lost; an internet flag: made; anything else (a local network
    // only) tells nobody. Observers are called without the lock held, so they
    // may add or remove observers.
    void OnConnectivityChanged(std::uint32_t flags);

private:
    std::recursive_mutex mutex_;
    std::vector<INetworkEventAdviseSink*> observers_;
};

// The system's network state through GIO's network monitor, whose changes
// arrive in the main loop.
std::shared_ptr<NetworkMonitor> MakeNetworkMonitor();

}  // namespace taliq::network
