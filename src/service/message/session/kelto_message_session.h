#pragma once

// The service's message connection to KELTO: registers the application
// "TaliqPlugin" with the KELTO SDK, turns every message event into a
// KeltoMessage for its listeners (duplicates and echoes of its own deliveries
// dropped), and performs every delivery into KELTO.
//
// Threads: SDK events, Start, Stop, the restart and every delivery run on the
// UIThread, so the SDK objects, the counters and the cache need no lock. The
// restart timer and the watchdog wait on the LogicThread: the restart
// completion only posts Restart to the UIThread; the watchdog completion ends
// the process (exit code 3) from there. Listeners are guarded by a recursive
// mutex and may be added from any thread.
//
// The process ends when the SDK keeps failing (1: the api set-up, 2:
// deliveries) or stays silent after KELTO stopped the application (3), after
// writing why to the log; the service manager then starts the service afresh.
//
// A connection to KELTO that is lost (the server died or reset it) reaches the
// session as an application stop, so it restarts on its timer until KELTO
// answers and registers again. An absent KELTO never ends the process: the
// counters count only codes of a KELTO that answers, and the watchdog does not
// count silence while KELTO cannot be reached (it waits a whole period again
// from the next successful start).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/thread/thread.h"
#include "service/managers/bridge_managers.h"
#include "service/message/cache/message_cache.h"
#include "service/message/model/kelto_message.h"
#include "service/message/sdk/kelto_sdk_objects.h"
#include "service/message/sdk/sdk_event_sinks.h"

namespace taliq::logic {

inline constexpr int kExitSdkSilentAfterStop = 3;

struct KeltoMessageSessionOptions {
    // A failed start, or an application stop, restarts the SDK objects after
    // this long; only the newest restart is pending.
    std::chrono::milliseconds restart_delay{10000};
    // After an application stop the process ends unless a message event
    // arrives within this long (counted while KELTO can be reached).
    std::chrono::milliseconds watchdog_period{60000};
    MessageCache::Options cache;
    // Ends the process with the code; empty: the exit line, a log flush and
    // _exit (EndProcessForSdk).
    SdkFailureCounters::Terminate terminate;
    // Empty: the thread manager's.
    std::shared_ptr<base::Thread> ui_thread;
    std::shared_ptr<base::Thread> logic_thread;
};

class KeltoMessageSession : public KeltoMessageSessionInterface,
                            public MessageEventSink::Listener,
                            public std::enable_shared_from_this<KeltoMessageSession> {
public:
    explicit KeltoMessageSession(KeltoMessageSessionOptions options = {});
    ~KeltoMessageSession() override;

    KeltoMessageSession(const KeltoMessageSession&) = delete;
    KeltoMessageSession& operator=(const KeltoMessageSession&) = delete;

    // Makes the cache and starts its prune timer. Always true.
    bool Initialize() override;
    // Releases and remakes every SDK object; ready on success, otherwise a
    // restart is scheduled. A failed start also clears `ready`, so that
    // restart runs instead of finding the session "still working". A start
    // the system refused the connection's thread is such a failed start; the
    // refusal is the caller's to say (start_refused), while a restart of the
    // session's own says it in its failure line.
    void Start() override;
    std::optional<base::ThreadRefusal> start_refused() const override { return start_refused_; }
    // Clears `ready` and drops a pending restart. The SDK objects, the sink
    // and the watchdog stay: message events keep reaching the listeners.
    void Stop() override;
    // Ends the KELTO application for a normal stop, so that no message KELTO
    // counts as delivered is left unread. Called once by the service's stop
    // sequence on the UIThread, before it runs the UIThread's queued tasks.
    // Clears `ready` and drops a pending restart and the watchdog (an ended
    // application is no stop to recover from), then asks KELTO to end the
    // application, which writes no message event after that; an SDK error or
    // an absent KELTO is logged and ends nothing more (a lost connection has
    // nothing more to give). When it returns, every message event KELTO wrote
    // before it ended the application is queued on the UIThread ahead of
    // anything posted later. The SDK objects and the sink stay until the
    // session is released, so those events reach the listeners when the
    // UIThread runs them; releasing the session before then drops them.
    void EndApplication() override;
    void AddListener(KeltoMessageListener listener) override;

    bool SendMessage(const std::shared_ptr<model::KeltoMessage>& message) override;
    bool SendFile(std::int32_t group_id, const std::u16string& conversation_id,
                  const std::u16string& sender, const std::u16string& receivers,
                  const std::filesystem::path& file_path, bool is_image) override;
    bool SendNotification(const std::u16string& receivers, const std::u16string& title,
                          const std::u16string& text, std::int32_t duration) override;
    bool AddGroupMember(std::int32_t group_id, const std::u16string& account) override;
    bool RemoveGroupMember(std::int32_t group_id, const std::u16string& account) override;
    std::int32_t LastDeliveryError() const override { return last_delivery_error_; }
    void AddReadyListener(std::function<void()> listener) override;

    // SDK events (UIThread).
    void OnMessage(const sdk::KeltoSdkDataObject& data) override;
    void OnApplicationStop(std::int32_t code) override;

    // What tests and the module observe. UIThread.
    bool ready() const { return ready_; }
    bool restart_pending() const { return static_cast<bool>(restart_timer_); }
    bool watchdog_armed() const { return static_cast<bool>(watchdog_timer_); }
    // The watchdog found KELTO unreachable and waits for the next start.
    bool watchdog_postponed() const { return watchdog_postponed_; }
    // KELTO cannot be reached: its connection was lost, or the last start
    // found no server or got no answer; false again after a successful start.
    // Any thread.
    bool kelto_unreachable() const { return unreachable_.load(); }
    const SdkFailureCounters& counters() const { return counters_; }
    // Completions of the timers, counted after they acted. Any thread.
    std::uint32_t restart_triggers() const { return restart_triggers_.load(); }
    std::uint32_t watchdog_cancels() const { return watchdog_cancels_.load(); }

private:
    struct Timer;

    // Start; `say_refusal`: a refused thread is named in the failure line.
    void StartObjects(bool say_refusal);
    bool StartSdkObjects();
    void ScheduleRestart();
    void OnRestartTimer(std::weak_ptr<Timer> timer, bool aborted);
    // Runs the restart of `timer` unless it was cancelled or replaced since.
    void Restart(const std::weak_ptr<Timer>& timer);
    void ArmWatchdog();
    void OnWatchdogTimer(std::weak_ptr<Timer> timer, bool aborted);
    // UIThread: the watchdog `timer` expired while KELTO was unreachable.
    void PostponeWatchdog(const std::weak_ptr<Timer>& timer);
    void DropWatchdog();
    bool IsSelfSent(const model::KeltoMessage& message) const;
    // Remembers a delivery so that its echo is recognised (none before
    // Initialize).
    void RememberDelivery(std::int32_t kind, const std::u16string& part1,
                          const std::u16string& part2, const std::u16string& part3,
                          const std::u16string& part4, const std::u16string& part5);
    void NotifyListeners(const std::shared_ptr<model::KeltoMessage>& message);
    void NotifyReadyListeners();
    // Starts `timer` on the LogicThread; `done` gets whether it was cancelled.
    void Arm(const std::shared_ptr<Timer>& timer, std::chrono::milliseconds after,
             std::function<void(bool)> done);
    void Cancel(std::shared_ptr<Timer> timer);

    const KeltoMessageSessionOptions options_;
    const std::shared_ptr<base::Thread> ui_thread_;
    const std::shared_ptr<base::Thread> logic_thread_;

    bool ready_ = false;
    std::optional<base::ThreadRefusal> start_refused_;
    sdk::KeltoSdkRootObject root_object_;
    sdk::KeltoSdkApiObject api_object_;
    std::unique_ptr<MessageEventSink> event_sink_;
    std::shared_ptr<Timer> restart_timer_;
    SdkFailureCounters counters_;
    std::shared_ptr<Timer> watchdog_timer_;
    bool watchdog_postponed_ = false;
    // Written on the UIThread, read by the watchdog on the LogicThread.
    std::atomic<bool> unreachable_{false};
    std::recursive_mutex listener_mutex_;
    // Replaced, never changed, by AddListener: a message takes the list
    // without copying each listener.
    std::shared_ptr<const std::vector<KeltoMessageListener>> listeners_;
    std::vector<std::function<void()>> ready_listeners_;
    HResult last_delivery_error_ = kKeltoSessionNotReady;
    std::shared_ptr<MessageCache> cache_;

    std::atomic<std::uint32_t> restart_triggers_{0};
    std::atomic<std::uint32_t> watchdog_cancels_{0};
};

// The conversation id a text is sent under: one shorter than a braced GUID
// (38 characters) becomes the braced name-based UUID (version 5) of that id,
// so every message of one conversation stays in one KELTO conversation.
std::u16string KeltoConversationId(const std::u16string& conversation_id);

}  // namespace taliq::logic
