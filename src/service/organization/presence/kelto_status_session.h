#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/message/sdk/kelto_sdk_objects.h"
#include "service/message/sdk/sdk_event_sinks.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

class LoopTimer;

// The presence application's identifier and name.
inline constexpr const char16_t* kStatusApplicationId = u"{9A4E2C71-5B3D-4F86-A1C0-7D2E8B4F6A13}";
inline constexpr const char16_t* kStatusApplicationName = u"KeltoTaliqPluginStatus";
// KELTO's state "mobile online".
inline constexpr std::int32_t kMobileOnlineState = 4;

struct KeltoStatusSessionOptions {
    // A failed start, or an application stop, starts again after this long.
    std::chrono::steady_clock::duration restart_delay = std::chrono::seconds(25);
};

// The service's presence connection to KELTO: registers the second SDK
// application "KeltoTaliqPluginStatus" on the state object, reports every
// presence change to its listeners, and asks or changes one account's state.
// When the set-up fails, or KELTO stops the application, it starts again after
// the restart delay, for as long as the service runs; it never ends the
// process.
//
// Threads: the SDK objects, `started`, the events and the two account
// operations belong to the UIThread; Start may be called from any thread and
// runs there. The restart timer waits on the LogicThread and only posts the
// restart to the UIThread. Listeners are guarded by a recursive mutex and may
// be added from any thread (also from a listener).
class KeltoStatusSession : public StatusEventSink::Listener,
                           public std::enable_shared_from_this<KeltoStatusSession> {
public:
    // The account (as KELTO writes it) and whether its new state is "Offline".
    using Listener = std::function<void(const std::u16string& account, bool offline)>;

    // Takes the thread manager's UIThread and LogicThread.
    explicit KeltoStatusSession(KeltoStatusSessionOptions options = {});
    ~KeltoStatusSession() override;

    KeltoStatusSession(const KeltoStatusSession&) = delete;
    KeltoStatusSession& operator=(const KeltoStatusSession&) = delete;

    // Any thread: posts the start to the UIThread. Remakes every SDK object.
    void Start();
    // Any thread: posts to the UIThread. Drops a pending restart and every SDK
    // object; presence events stop. For the end of the service.
    void Stop();
    void AddListener(Listener listener);

    // UIThread. True only when KELTO shows the account with the state text
    // "Offline"; false otherwise and on any failure (logged).
    bool QueryUserOnlineStatus(const std::u16string& account);
    // UIThread. Sets the account to mobile online; false on failure (logged).
    bool ChangeUserOnlineStatus(const std::u16string& account);

    // SDK events (UIThread).
    void OnStatusChange(const sdk::KeltoSdkDataObject& data) override;
    void OnApplicationStop(std::int32_t code) override;

    // UIThread.
    bool started() const { return started_; }
    // Restart-timer completions, counted after they logged and posted. Any
    // thread.
    std::uint32_t restart_triggers() const { return restart_triggers_.load(); }

private:
    void StartOnUiThread();
    bool StartSdkObjects();
    bool StartStateObject();
    void ReleaseSdkObjects();
    void ScheduleRestart();
    void OnRestartTimer(bool aborted);
    void Restart();

    const KeltoStatusSessionOptions options_;
    const std::shared_ptr<base::Thread> ui_thread_;
    const std::shared_ptr<base::Thread> logic_thread_;

    // UIThread only.
    bool started_ = false;
    sdk::KeltoSdkRootObject root_object_;
    sdk::KeltoSdkStateObject state_object_;
    std::unique_ptr<StatusEventSink> event_sink_;
    bool stopped_ = false;

    // LogicThread only: the newest restart wait.
    std::shared_ptr<LoopTimer> restart_timer_;

    std::recursive_mutex listener_mutex_;
    std::vector<Listener> listeners_;

    std::atomic<std::uint32_t> restart_triggers_{0};
};

}  // namespace taliq::logic
