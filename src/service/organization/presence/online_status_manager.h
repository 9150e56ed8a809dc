#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "service/organization/orgsync/presence_components.h"
#include "service/organization/presence/kelto_status_session.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {


// Keeps every KELTO account that is activated on the Taliq side shown as
// mobile online in KELTO: when the activated set grows, each activated account
// KELTO shows offline is changed to mobile online, and an activated account
// that goes offline is changed back at once. Owns the presence session.
//
// Threads: the monitor's listener runs on the LogicThread and only posts; the
// queries, changes and presence events run on the UIThread. Accounts come in
// two forms: the monitor's (Taliq form, ';' for every ',' of the KELTO account,
// lower case) and KELTO's own.
class OnlineStatusManager : public OnlineStatusManagerInterface,
                            public std::enable_shared_from_this<OnlineStatusManager> {
public:
    explicit OnlineStatusManager(KeltoStatusSessionOptions session_options = {});
    ~OnlineStatusManager() override;

    OnlineStatusManager(const OnlineStatusManager&) = delete;
    OnlineStatusManager& operator=(const OnlineStatusManager&) = delete;

    // Makes the presence session and listens to it and to the monitor.
    // Always true.
    bool Initialize(const std::shared_ptr<ActivatedAccountMonitorInterface>& monitor) override;
    // Starts the presence session, then the monitor. A second Start starts
    // both again.
    void Start() override;
    // Stops both; the organisation manager's stop does not call it (presence
    // keeping goes on while the service runs): for the end of the service.
    void Stop();

    // LogicThread, as the monitor's listener.
    void OnActivatedAccountsReported();
    // UIThread.
    void OnActivatedAccountsChanged();
    // UIThread, for every presence event.
    void OnUserStatusChanged(const std::u16string& account, bool offline);

    const std::shared_ptr<KeltoStatusSession>& presence_session() const { return session_; }
    // Reports of a grown set handled on the UIThread. For tests and
    // diagnostics.
    std::uint32_t reports_handled() const { return reports_handled_.load(); }

private:
    const KeltoStatusSessionOptions session_options_;
    std::shared_ptr<base::Thread> ui_thread_;
    std::shared_ptr<KeltoStatusSession> session_;
    std::shared_ptr<ActivatedAccountMonitorInterface> monitor_;
    std::atomic<std::uint32_t> reports_handled_{0};
};

}  // namespace taliq::logic
