#pragma once

// The presence components the organisation manager makes and starts: the monitor of
// the accounts activated on the Taliq side, the online status monitor (reports
// KELTO's online accounts) and the online status manager (keeps activated
// accounts shown online in KELTO). They are built in their own area; until a
// maker is given here, the manager runs their null forms.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace taliq::network {
class CgiSession;
}

namespace taliq::logic {

class ActivatedAccountMonitorInterface {
public:
    virtual ~ActivatedAccountMonitorInterface() = default;
    // Queries until the process ends; no stop.
    virtual void Start() = 0;
    // Any thread: the accounts in ascending byte order, lower case, with ';'
    // wherever the KELTO account has ','.
    virtual std::vector<std::string> GetActivatedAccounts() const = 0;
    virtual bool IsActivated(const std::string& account) const = 0;
    // Called when the set grew.
    virtual void AddListener(std::function<void()> listener) = 0;
    // No further query; for the end of the service only.
    virtual void Stop() {}
};

class OnlineStatusMonitorInterface {
public:
    virtual ~OnlineStatusMonitorInterface() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

class OnlineStatusManagerInterface {
public:
    virtual ~OnlineStatusManagerInterface() = default;
    virtual bool Initialize(const std::shared_ptr<ActivatedAccountMonitorInterface>& monitor) = 0;
    // Also starts the activated account monitor; no stop.
    virtual void Start() = 0;
};

// How the organisation manager makes each one; an empty maker makes the null
// form.
struct PresenceFactory {
    std::function<std::shared_ptr<ActivatedAccountMonitorInterface>(
        const std::shared_ptr<network::CgiSession>&)>
        make_activated_account_monitor;
    std::function<std::shared_ptr<OnlineStatusMonitorInterface>(
        const std::shared_ptr<network::CgiSession>&)>
        make_online_status_monitor;
    std::function<std::shared_ptr<OnlineStatusManagerInterface>()> make_online_status_manager;
};

// Null forms: no account is activated, nothing is reported or changed.
class NullActivatedAccountMonitor : public ActivatedAccountMonitorInterface {
public:
    void Start() override {}
    std::vector<std::string> GetActivatedAccounts() const override { return {}; }
    bool IsActivated(const std::string&) const override { return false; }
    void AddListener(std::function<void()>) override {}
};

class NullOnlineStatusMonitor : public OnlineStatusMonitorInterface {
public:
    void Start() override {}
    void Stop() override {}
};

class NullOnlineStatusManager : public OnlineStatusManagerInterface {
public:
    bool Initialize(const std::shared_ptr<ActivatedAccountMonitorInterface>&) override {
        return true;
    }
    void Start() override {}
};

}  // namespace taliq::logic
