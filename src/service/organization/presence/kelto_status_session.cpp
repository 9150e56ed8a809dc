#include "service/organization/presence/kelto_status_session.h"

#include "common/base/log/log.h"
#include "common/base/thread/thread_manager.h"
#include "service/organization/presence/loop_timer.h"

namespace taliq::logic {

KeltoStatusSession::KeltoStatusSession(KeltoStatusSessionOptions options)
    : options_(options),
      ui_thread_(base::ThreadManager::Instance()->ui_thread),
      logic_thread_(base::ThreadManager::Instance()->logic_thread) {}

KeltoStatusSession::~KeltoStatusSession() {
    // The sink goes first: no event reaches a half-destroyed session.
    ReleaseSdkObjects();
}

void KeltoStatusSession::AddListener(Listener listener) {
    std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
    listeners_.push_back(std::move(listener));
}

void KeltoStatusSession::Start() {
    // The objects are used by the events and the account operations on the
    // UIThread: a start from the LogicThread would change them under those.
    if (!ui_thread_) {
        return;
    }
    auto self = shared_from_this();
    ui_thread_->Post([self] {
        self->stopped_ = false;
        self->StartOnUiThread();
    });
}

void KeltoStatusSession::Stop() {
    if (!ui_thread_) {
        return;
    }
    auto self = shared_from_this();
    ui_thread_->Post([self] {
        self->stopped_ = true;
        self->started_ = false;
        self->ReleaseSdkObjects();
        if (self->logic_thread_) {
            self->logic_thread_->Post([self] { self->restart_timer_.reset(); });
        }
    });
}

void KeltoStatusSession::StartOnUiThread() {
    base::LogRecord() << "[KeltoStatusSession] Start.";
    if (StartSdkObjects()) {
        started_ = true;
        return;
    }
    // The objects may be half made: nothing may rely on them until the
    // restart remakes them.
    started_ = false;
    base::LogRecord() << "[KeltoStatusSession] Start failed. Retry after a while.";
    ScheduleRestart();
}

void KeltoStatusSession::ReleaseSdkObjects() {
    event_sink_.reset();
    state_object_.Reset();
    root_object_.Reset();
}

bool KeltoStatusSession::StartSdkObjects() {
    ReleaseSdkObjects();
    // Logs its own failure and gives an empty object.
    root_object_ = CreateKeltoSdkRootObject();
    if (!root_object_) {
        return false;
    }
    if (!StartStateObject()) {
        return false;
    }
    event_sink_ = StatusEventSink::Create(state_object_, this);
    return event_sink_->Advise();
}

bool KeltoStatusSession::StartStateObject() {
    try {
        state_object_ = root_object_.GetStateObject();
        state_object_.PutServerAddress(u"127.0.0.1");
        state_object_.PutServerPort(sdk::kDefaultServerPort);
        state_object_.PutApplicationId(kStatusApplicationId);
        state_object_.PutApplicationName(kStatusApplicationName);
        state_object_.PutWatchScope(u"anyone");
        state_object_.Start();
        state_object_.PutClientInfo(u"", 1);
        return true;
    } catch (const sdk::SdkError& error) {
        // Signed decimal, unlike the other lines of the session.
        base::LogRecord() << "[KeltoStatusSession] Start state object failed. Error: "
                          << error.code() << ".";
        return false;
    }
}

void KeltoStatusSession::ScheduleRestart() {
    std::shared_ptr<LoopTimer> timer = LoopTimer::On(logic_thread_);
    if (!timer) {
        return;
    }
    auto self = shared_from_this();
    timer->Post([self, timer] {
        // Replacing the timer cancels the wait of the one before.
        self->restart_timer_ = timer;
        timer->Wait(self->options_.restart_delay,
                    [self](bool aborted) { self->OnRestartTimer(aborted); });
    });
}

void KeltoStatusSession::OnRestartTimer(bool aborted) {
    base::LogRecord() << "[KeltoStatusSession] Restart timer trigger.";
    // Counted before the restart is posted: whoever sees the restart's effect
    // sees its trigger counted.
    restart_triggers_.fetch_add(1);
    if (!aborted && ui_thread_) {
        auto self = shared_from_this();
        ui_thread_->Post([self] { self->Restart(); });
    }
}

void KeltoStatusSession::Restart() {
    if (stopped_) {
        return;
    }
    if (started_) {
        base::LogRecord() << "[KeltoStatusSession] Still working, don't restart.";
        return;
    }
    StartOnUiThread();
}

void KeltoStatusSession::OnApplicationStop(std::int32_t code) {
    base::LogRecord() << "[KeltoStatusSession] Receive OnApplicationStop with code: " << code
                      << ", restart after a while.";
    if (!started_) {
        base::LogRecord() << "[KeltoStatusSession] Restarting, don't restart again.";
        return;
    }
    started_ = false;
    ScheduleRestart();
}

void KeltoStatusSession::OnStatusChange(const sdk::KeltoSdkDataObject& data) {
    std::u16string account;
    std::u16string state;
    try {
        const std::u16string content = data.GetContentData();
        const sdk::KeltoSdkContentDataObject parsed = root_object_.CreateContentDataObject();
        parsed.Load(content);
        account = parsed.GetTextProperty(u"UserName");
        state = parsed.GetTextProperty(u"NewState");
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoStatusSession] Read status failed. Error: "
                          << FormatHResult(error.code()) << ".";
        return;
    }
    // Only this exact text: "offline", "Offline " and the like are not.
    const bool offline = state == u"Offline";
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        listener(account, offline);
    }
}

bool KeltoStatusSession::QueryUserOnlineStatus(const std::u16string& account) {
    try {
        return root_object_.GetUserState(account) == u"Offline";
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoStatusSession] Query user online status failed. Error: "
                          << FormatHResult(error.code()) << ".";
        return false;
    }
}

bool KeltoStatusSession::ChangeUserOnlineStatus(const std::u16string& account) {
    try {
        root_object_.ChangeUserState(account, kMobileOnlineState);
        return true;
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoStatusSession] Change user online status failed. Error: "
                          << FormatHResult(error.code()) << ".";
        return false;
    }
}

}  // namespace taliq::logic
