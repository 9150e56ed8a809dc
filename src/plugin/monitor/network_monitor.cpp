/*
 * Turns GIO connectivity signals into lost and made calls on a list of observers. Start connects a
 * signal handler; each signal reaches the static OnNotify, which maps GIO's state to flags and
 * hands them to OnConnectivityChanged in the base class. That method copies the observer list
 * under the mutex and calls the observers from the copy. Stop disconnects the handler and drops
 * the GIO object, after which Start can attach again.
 */
#include "plugin/monitor/network_monitor.h"

#include <gio/gio.h>

#include <algorithm>

namespace taliq::network {

bool NetworkMonitorImpl::AddObserver(INetworkEventAdviseSink* observer) {
    if (observer == nullptr) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // Only the pointer is kept, so an observer must be removed before it is destroyed.
    observers_.push_back(observer);
    return true;
}

bool NetworkMonitorImpl::RemoveObserver(INetworkEventAdviseSink* observer) {
    if (observer == nullptr) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // Erases the first match only, so an observer added twice needs two removals.
    auto found = std::find(observers_.begin(), observers_.end(), observer);
    if (found == observers_.end()) {
        return false;
    }
    observers_.erase(found);
    return true;
}

void NetworkMonitorImpl::OnConnectivityChanged(std::uint32_t flags) {
    // Lost means exactly zero, while made needs just one internet bit: 0x41 counts as made, 0x1 as
    // neither.
    const bool lost = flags == kDisconnected;
    const bool made = (flags & (kIpv4Internet | kIpv6Internet)) != 0;
    if (!lost && !made) {
        return;
    }
    std::vector<INetworkEventAdviseSink*> observers;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
    }
    for (INetworkEventAdviseSink* observer : observers) {
        if (lost) {
            observer->OnConnectionLost();
        } else {
            observer->OnConnectionMade();
        }
    }
}

namespace {

class GioNetworkMonitor : public NetworkMonitorImpl,
                          public std::enable_shared_from_this<GioNetworkMonitor> {
public:
    ~GioNetworkMonitor() override { Stop(); }

    bool Start() override {
        if (monitor_ == nullptr) {
            monitor_ = g_network_monitor_get_default();
            if (monitor_ != nullptr) {
                // GIO keeps ownership of the default monitor, so this takes a reference of its
                // own, which Stop releases.
                g_object_ref(monitor_);
            }
        }
        // A second Start finds handler_ set and connects nothing more, so changes are not reported
        // twice.
        if (monitor_ != nullptr && handler_ == 0) {
            // The handler holds a weak reference: a change after the monitor
            // is gone is dropped.
            auto* weak = new std::weak_ptr<GioNetworkMonitor>(weak_from_this());
            handler_ = g_signal_connect_data(
                monitor_, "notify::connectivity", G_CALLBACK(&GioNetworkMonitor::OnNotify), weak,
                [](gpointer data, GClosure*) {
                    // GLib runs this when the handler's closure goes away, so the weak pointer
                    // lives as long as the handler can use it.
                    delete static_cast<std::weak_ptr<GioNetworkMonitor>*>(data);
                },
                GConnectFlags(0));
        }
        return handler_ != 0;
    }

    bool IsConnected() override {
        if (monitor_ == nullptr) {
            // Without a monitor, before Start or after Stop, the machine is assumed to be online.
            return true;
        }
        return g_network_monitor_get_connectivity(monitor_) == G_NETWORK_CONNECTIVITY_FULL;
    }

    bool Stop() override {
        const bool attached = handler_ != 0;
        if (attached) {
            // Disconnecting needs the object, so it comes before the reference is released.
            g_signal_handler_disconnect(monitor_, handler_);
            handler_ = 0;
        }
        if (monitor_ != nullptr) {
            g_object_unref(monitor_);
            monitor_ = nullptr;
        }
        return attached;
    }

private:
    static void OnNotify(GNetworkMonitor* monitor, GParamSpec*, gpointer data) {
        // The locked pointer also keeps the monitor alive while the observers run, even if one of
        // them drops the last outside reference.
        auto self = static_cast<std::weak_ptr<GioNetworkMonitor>*>(data)->lock();
        if (!self) {
            return;
        }
        std::uint32_t flags = kDisconnected;
        switch (g_network_monitor_get_connectivity(monitor)) {
            case G_NETWORK_CONNECTIVITY_FULL:
                // Stands for either internet family, since both flags have the same effect on
                // observers.
                flags = kIpv4Internet;
                break;
            case G_NETWORK_CONNECTIVITY_LOCAL:
                // No route beyond this machine: as good as no network.
                flags = g_network_monitor_get_network_available(monitor) ? kLocalNetwork
                                                                         : kDisconnected;
                break;
            default:
                // A captive portal or a limited route reaches no server.
                flags = kLocalNetwork;
                break;
        }
        self->OnConnectivityChanged(flags);
    }

    GNetworkMonitor* monitor_ = nullptr;
    gulong handler_ = 0;
};

}  // namespace

std::shared_ptr<NetworkMonitor> MakeNetworkMonitor() {
    return std::make_shared<GioNetworkMonitor>();
}

}  // namespace taliq::network
