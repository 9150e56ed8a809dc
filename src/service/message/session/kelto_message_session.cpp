/*
 * Keeps a KELTO SDK session running and carries messages over it in both directions. Start builds
 * the root object, the API object and the event sink; a failed start or an application stop leads
 * to a timed restart, whose wait runs on the logic thread and whose work is posted to the UI
 * thread. A stop also arms a watchdog, which ends the process if no message event follows in time
 * while KELTO is reachable. Each successful text, file or notification send leaves a key in the
 * cache, and OnMessage looks those keys up to drop the session's own echoes before it calls the
 * listeners. Initialize must run first for that, since it makes the cache.
 */
#include "service/message/session/kelto_message_session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread_manager.h"
#include "service/message/parser/kelto_message_parser.h"
#include "service/message/retry/kelto_failure.h"
#include "service/message/sdk/kelto_sdk_calls.h"

namespace taliq::logic {
namespace {

using model::KeltoMessage;

// A braced GUID's length: ids this long or longer are KELTO's own.
constexpr std::size_t kBracedGuidLength = 38;

// The name space of the conversation ids made from short Taliq ids; fixed, so
// the same id always gives the same KELTO conversation.
const boost::uuids::uuid& ConversationNamespace() {
    // Parsed on the first call only; the language makes that first initialization thread-safe.
    static const boost::uuids::uuid id =
        boost::uuids::string_generator()("{3b0f6c1e-5a47-4e2d-9b8a-71c4d2e9f605}");
    return id;
}

std::u16string Decimal(std::int32_t value) { return base::Utf8ToWide(std::to_string(value)); }

// Part 3 of a delivery key: the group in decimal, or else the receivers.
std::u16string GroupOrReceivers(std::int32_t group_id, const std::u16string& receivers) {
    // Group 0 means no group: group 42 gives "42" whatever the receivers are, group 0 gives the
    // receivers string unchanged. Sending and echo checking both go through here, so their keys
    // agree.
    return group_id != 0 ? Decimal(group_id) : receivers;
}

std::string ServerText(const std::u16string& text) {
    return base::ServerTextForLog(base::WideToUtf8(text));
}

// A random (version 4) id from OpenSSL's generator, which asks the system for
// entropy only to seed itself, not once per id as Boost's generator does. Its
// bytes are drawn for many ids at once: each draw checks the process id with a
// system call of its own.
std::string NewMessageId() {
    constexpr std::size_t kIdsPerDraw = 64;
    // One buffer per thread, so no lock is needed: 16 * 64 = 1024 bytes, enough for 64 ids.
    thread_local std::array<unsigned char, 16 * kIdsPerDraw> drawn;
    // Starting at the end marks the buffer as used up, so a thread's first call draws before it
    // copies anything.
    thread_local std::size_t used = drawn.size();
    boost::uuids::uuid id;
    if (used == drawn.size()) {
        // On failure `used` stays at the end, so this id comes from Boost and the next call tries
        // the draw again.
        if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) {
            return boost::uuids::to_string(boost::uuids::random_generator()());
        }
        used = 0;
    }
    std::memcpy(id.data, drawn.data() + used, sizeof(id.data));
    // Each id's bytes are handed out once.
    OPENSSL_cleanse(drawn.data() + used, sizeof(id.data));
    // Steps of 16 divide 1024 exactly, so `used` lands on the buffer's end and a copy never runs
    // past it.
    used += sizeof(id.data);
    // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 hold the variant and must be 10: 0xFF becomes 0xBF.
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
    return boost::uuids::to_string(id);
}

}  // namespace

// Only the length is tested, not the form. 38 is 32 hex digits, 4 hyphens and 2 braces, so a made
// id is itself long enough to come back unchanged from a second call. An empty id is hashed like
// any other short one.
std::u16string KeltoConversationId(const std::u16string& conversation_id) {
    if (conversation_id.size() >= kBracedGuidLength) {
        return conversation_id;
    }
    boost::uuids::name_generator_sha1 generate(ConversationNamespace());
    // The hash runs over the UTF-8 bytes, so another encoding here would move existing short ids
    // to different conversations.
    const std::string name = base::WideToUtf8(conversation_id);
    return base::Utf8ToWide("{" + boost::uuids::to_string(generate(name.data(), name.size())) +
                            "}");
}

// The restart or watchdog timer. Used on the LogicThread only, except
// `cancelled`: set on the UIThread, so a wait that already expired but whose
// completion has not run yet is still treated as cancelled.
struct KeltoMessageSession::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
};

// The other initializers read options_, so it has to stay declared ahead of those members in the
// class. A thread missing from the options is taken from the ThreadManager.
KeltoMessageSession::KeltoMessageSession(KeltoMessageSessionOptions options)
    : options_(std::move(options)),
      ui_thread_(options_.ui_thread ? options_.ui_thread
                                    : base::ThreadManager::Instance()->ui_thread),
      logic_thread_(options_.logic_thread ? options_.logic_thread
                                          : base::ThreadManager::Instance()->logic_thread),
      counters_(options_.terminate) {}

KeltoMessageSession::~KeltoMessageSession() {
    // The sink goes first: no event reaches a half-destroyed session.
    event_sink_.reset();
    Cancel(std::move(restart_timer_));
    Cancel(std::move(watchdog_timer_));
}

// Until this has run there is no cache: echoes and duplicates are not filtered and deliveries are
// not remembered. A second call would start with an empty cache and forget the earlier keys.
bool KeltoMessageSession::Initialize() {
    cache_ = std::make_shared<MessageCache>(logic_thread_, ui_thread_, options_.cache);
    cache_->StartPruneTimer();
    return true;
}

// Builds a new list and swaps it in instead of changing the old one, because NotifyListeners walks
// its snapshot without the lock. A listener added during a notification gets its first call with
// the next message.
void KeltoMessageSession::AddListener(KeltoMessageListener listener) {
    std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
    auto listeners = listeners_ ? std::make_shared<std::vector<KeltoMessageListener>>(*listeners_)
                                : std::make_shared<std::vector<KeltoMessageListener>>();
    listeners->push_back(std::move(listener));
    listeners_ = std::move(listeners);
}

// A listener added while the session is already ready is not called at once; it waits for the next
// successful start.
void KeltoMessageSession::AddReadyListener(std::function<void()> listener) {
    std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
    ready_listeners_.push_back(std::move(listener));
}

void KeltoMessageSession::NotifyReadyListeners() {
    // The copy lets the listeners run without the lock, so one of them may add another without
    // disturbing this loop.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
        listeners = ready_listeners_;
    }
    for (const auto& listener : listeners) {
        listener();
    }
}

void KeltoMessageSession::Start() {
    StartObjects(false);
}

void KeltoMessageSession::StartObjects(bool say_refusal) {
    base::LogRecord() << "[KeltoMessageSession] Start.";
    if (StartSdkObjects()) {
        // Set before the ready listeners run, so that a listener can send straight away.
        ready_ = true;
        unreachable_.store(false);
        // Takes up a watchdog that PostponeWatchdog set aside and clears the flag in the same
        // step. The new watchdog gets a full period, counted from this start.
        if (std::exchange(watchdog_postponed_, false)) {
            ArmWatchdog();
        }
        NotifyReadyListeners();
        return;
    }
    // The SDK objects are gone: nothing can be delivered until the restart
    // below remakes them, and a set `ready` would make it do nothing.
    ready_ = false;
    if (say_refusal && start_refused_) {
        base::LogRecord() << "[KeltoMessageSession] Start failed: the system refused "
                          << start_refused_->thread << " a resource: " << start_refused_->reason
                          << ". Retry after a while.";
    } else {
        base::LogRecord() << "[KeltoMessageSession] Start failed. Retry after a while.";
    }
    // A failed restart comes back here, so attempts repeat at restart_delay until one succeeds or
    // the pending timer is cancelled.
    ScheduleRestart();
}

// Blocks sending and calls off the pending restart, but leaves the SDK objects and the watchdog as
// they are. Moving the timer out leaves restart_timer_ null, which also makes a Restart task
// already queued give up.
void KeltoMessageSession::Stop() {
    base::LogRecord() << "[KeltoMessageSession] Stop.";
    ready_ = false;
    Cancel(std::move(restart_timer_));
}

void KeltoMessageSession::EndApplication() {
    base::LogRecord() << "[KeltoMessageSession] End application.";
    // Has to come before the API object is stopped: an OnApplicationStop caused by that call then
    // finds the session not ready and schedules no restart.
    ready_ = false;
    Cancel(std::move(restart_timer_));
    DropWatchdog();
    if (!api_object_) {
        return;
    }
    try {
        // Returns after KELTO's last events for the application were posted
        // to this thread; the sink stays connected for them.
        api_object_.Stop();
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] End application failed. Error: "
                          << FormatHResult(error.code()) << ".";
    }
}

bool KeltoMessageSession::StartSdkObjects() {
    // The old objects go in reverse order of their making: the sink refers to the API object,
    // which was created from the root object.
    event_sink_.reset();
    api_object_.Reset();
    root_object_.Reset();

    // The task poster holds the thread weakly, so the SDK root object does not keep it alive;
    // tasks that come after the thread is gone are dropped.
    std::weak_ptr<base::Thread> ui = ui_thread_;
    HResult failure = sdk::kSOk;
    // Forgets the refusal of an earlier attempt, so the log cannot blame it for this one.
    start_refused_.reset();
    root_object_ = CreateKeltoSdkRootObject(
        [ui](sdk::Task task) {
            if (auto thread = ui.lock()) {
                thread->Post(std::move(task));
            }
        },
        &failure, &start_refused_);
    if (root_object_ && CreateAndStartApiObject(root_object_, api_object_, counters_, &failure)) {
        event_sink_ = MessageEventSink::Create(api_object_, this);
        if (!event_sink_->Advise()) {
            failure = event_sink_->advise_failure();
        }
    }
    // Success is judged by this code alone, so a creation step that fails must have written its
    // error here.
    if (failure != sdk::kSOk) {
        // Remembers whether the failure means KELTO is away; the watchdog reads this to choose
        // between waiting and ending the process.
        unreachable_.store(ClassifyKeltoFailure(failure) == FailureKind::kUnreachable);
        return false;
    }
    // The version is wanted only for the log, so failing to read it does not undo the start.
    try {
        const std::u16string version = root_object_.GetVersion();
        base::LogRecord() << "[KeltoMessageSession] Sdk objects started. Version: "
                          << ServerText(version) << ".";
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << "[KeltoMessageSession] Sdk objects started, but get version failed. "
                          << "Error: " << error.code() << ".";
    }
    return true;
}

// Sets the timer on the logic thread and calls `done` there once, with true if the wait was
// aborted or cancelled. Without an io_context nothing is armed and `done` is never called.
void KeltoMessageSession::Arm(const std::shared_ptr<Timer>& timer,
                              std::chrono::milliseconds after, std::function<void(bool)> done) {
    auto io = logic_thread_ ? logic_thread_->GetIoService() : nullptr;
    if (!io) {
        return;
    }
    boost::asio::post(*io, [timer, after, done = std::move(done)] {
        timer->timer.expires_after(after);
        // The handler holds the timer, which therefore outlives its wait even after the session
        // has let go of it.
        timer->timer.async_wait([timer, done](const boost::system::error_code& error) {
            done(error == boost::asio::error::operation_aborted || timer->cancelled.load());
        });
    });
}

// Taken by value so that callers can move their member in, which leaves the member null. Later
// identity checks and ArmWatchdog rely on that null. A null timer is accepted and ignored.
void KeltoMessageSession::Cancel(std::shared_ptr<Timer> timer) {
    if (!timer) {
        return;
    }
    // Set before the cancel is posted, so a completion that runs in between already reports itself
    // as aborted.
    timer->cancelled.store(true);
    // The last reference goes on the LogicThread with the timer's wait.
    if (auto io = logic_thread_ ? logic_thread_->GetIoService() : nullptr) {
        boost::asio::post(*io, [timer = std::move(timer)] { timer->timer.cancel(); });
    }
}

void KeltoMessageSession::ScheduleRestart() {
    auto io = logic_thread_ ? logic_thread_->GetIoService() : nullptr;
    if (!io) {
        return;
    }
    // Replaces a pending restart, so only the newest timer can lead to one and its delay starts
    // afresh.
    Cancel(std::move(restart_timer_));
    restart_timer_ = std::make_shared<Timer>(*io);
    // Needs a session owned by a shared_ptr. The callback keeps the session alive until the wait
    // has completed or been aborted.
    auto self = shared_from_this();
    std::weak_ptr<Timer> timer = restart_timer_;
    Arm(restart_timer_, options_.restart_delay,
        [self, timer](bool aborted) { self->OnRestartTimer(timer, aborted); });
}

// Runs on the logic thread, so it only counts and posts; the decision is left to Restart on the UI
// thread. Aborted waits are counted as well.
void KeltoMessageSession::OnRestartTimer(std::weak_ptr<Timer> timer, bool aborted) {
    base::LogRecord() << "[KeltoMessageSession] Restart timer trigger.";
    // Counted before the restart is posted: whoever sees the restart's effect
    // sees its trigger counted.
    ++restart_triggers_;
    if (!aborted && ui_thread_) {
        auto self = shared_from_this();
        ui_thread_->Post([self, timer] { self->Restart(timer); });
    }
}

void KeltoMessageSession::Restart(const std::weak_ptr<Timer>& timer) {
    // A Stop or a newer restart between the expiry and this task replaced it.
    if (timer.expired() || timer.lock() != restart_timer_) {
        return;
    }
    Cancel(std::move(restart_timer_));
    // Start may have succeeded while the timer was waiting, because it does not cancel a pending
    // restart.
    if (ready_) {
        base::LogRecord() << "[KeltoMessageSession] Still working, don't restart.";
        return;
    }
    // Nobody else is there to say a refusal.
    StartObjects(true);
}

void KeltoMessageSession::OnApplicationStop(std::int32_t code) {
    base::LogRecord() << "[KeltoMessageSession] Receive OnApplicationStop with code: " << code
                      << ", restart after a while.";
    // Recorded even when the session is not ready, so a watchdog already running learns that KELTO
    // is away. The next successful start clears it.
    if (code == sdk::kConnectionLostStopCode) {
        unreachable_.store(true);
    }
    if (!ready_) {
        base::LogRecord() << "[KeltoMessageSession] Restarting, don't restart again.";
        return;
    }
    // Must be cleared before the timer fires, or Restart would take the session for working and
    // leave it alone.
    ready_ = false;
    ScheduleRestart();
    ArmWatchdog();
}

void KeltoMessageSession::ArmWatchdog() {
    auto io = logic_thread_ ? logic_thread_->GetIoService() : nullptr;
    // A running watchdog keeps its deadline, so repeated stops cannot push it back. To begin a new
    // period the old timer must first be cancelled.
    if (watchdog_timer_ || !io) {
        return;
    }
    watchdog_timer_ = std::make_shared<Timer>(*io);
    auto self = shared_from_this();
    std::weak_ptr<Timer> timer = watchdog_timer_;
    Arm(watchdog_timer_, options_.watchdog_period,
        [self, timer](bool aborted) { self->OnWatchdogTimer(timer, aborted); });
}

// Runs on the logic thread. A cancelled wait is only counted, an unreachable KELTO passes the
// matter to the UI thread, and otherwise the silence ends the process.
void KeltoMessageSession::OnWatchdogTimer(std::weak_ptr<Timer> timer, bool aborted) {
    if (aborted) {
        ++watchdog_cancels_;
        return;
    }
    if (unreachable_.load()) {
        // No message can come while KELTO is away: its silence is not the
        // SDK's, and ending the service would not bring KELTO back.
        if (ui_thread_) {
            auto self = shared_from_this();
            ui_thread_->Post([self, timer] { self->PostponeWatchdog(timer); });
        }
        return;
    }
    // Whole seconds are shown as seconds: 120000 gives "120 s", while 1500 gives "1500 ms".
    const auto period = options_.watchdog_period.count();
    const std::string within = period % 1000 == 0 ? std::to_string(period / 1000) + " s"
                                                  : std::to_string(period) + " ms";
    EndProcessForSdk(kExitSdkSilentAfterStop,
                     "[KeltoMessageSession] Kelto silent after a stop, exiting with 3: no message "
                     "event within " + within + " of the application stop.",
                     options_.terminate);
}

void KeltoMessageSession::PostponeWatchdog(const std::weak_ptr<Timer>& timer) {
    // A message event since the expiry cancelled it.
    if (timer.expired() || timer.lock() != watchdog_timer_) {
        return;
    }
    // Empties watchdog_timer_ as well; otherwise the ArmWatchdog call below would find a timer
    // there and return without arming.
    Cancel(std::move(watchdog_timer_));
    base::LogRecord() << "[KeltoMessageSession] Kelto unreachable, the watchdog waits for the "
                         "next start.";
    if (ready_) {
        // KELTO came back between the expiry and this task.
        ArmWatchdog();
        return;
    }
    // StartObjects sees this flag at the next successful start and arms the watchdog then.
    watchdog_postponed_ = true;
}

// Clears both forms of the watchdog, the postponed one and the running one; leaving the flag would
// bring it back at the next start.
void KeltoMessageSession::DropWatchdog() {
    watchdog_postponed_ = false;
    Cancel(std::move(watchdog_timer_));
}

void KeltoMessageSession::OnMessage(const sdk::KeltoSdkDataObject& data) {
    // Comes before parsing because any message event shows that the SDK is delivering again, even
    // one that turns out to be unreadable, an echo or a duplicate.
    DropWatchdog();
    auto message = ParseKeltoMessage(root_object_, data);
    if (!message) {
        base::LogRecord() << "[KeltoListener] Parse kelto message failed.";
        return;
    }
    if (IsSelfSent(*message)) {
        base::LogRecord() << "[KeltoListener] Ignore self sent message.";
        return;
    }
    if (cache_ && cache_->IsDuplicated(message)) {
        base::LogRecord() << "[KeltoListener] Ignore duplicated message.";
        return;
    }
    // Group lookups wait until the filters have passed, so dropped messages cost no SDK calls.
    if (message->type == KeltoMessage::kInstantMessage && message->groupId != 0) {
        message->conversationName = GetKeltoGroupName(root_object_, message->groupId);
        std::u16string members = GetKeltoGroupMembers(root_object_, message->groupId);
        // An empty member list leaves the receivers from the parsed message in place.
        if (!members.empty()) {
            message->receivers = std::move(members);
        }
    }
    // Must stay after IsSelfSent, which takes an instant message with an id as not its own; an id
    // made earlier would let the session's text and file echoes through.
    if (message->messageId.empty()) {
        const std::string id = NewMessageId();
        base::LogRecord() << "[KeltoListener] Generate message id: " << id << ".";
        message->messageId = base::Utf8ToWide(id);
    }
    NotifyListeners(message);
}

// Rebuilds the key that the matching send method stored and looks it up. Kind, order of parts and
// blank parts must be the same on both sides, or the echo reaches the listeners as a new message.
bool KeltoMessageSession::IsSelfSent(const KeltoMessage& message) const {
    if (!cache_) {
        return false;
    }
    if (message.type == KeltoMessage::kAlert) {
        return cache_->IsSentKey(MessageCache::kNotification, u"", u"", message.receivers,
                                 message.title, message.text);
    }
    // Messages with an id, with peer-to-peer file names or with several files are passed on as not
    // self-sent, without a lookup.
    if (message.type != KeltoMessage::kInstantMessage || !message.messageId.empty() ||
        !message.p2pFileNames.empty() || message.files.size() > 1) {
        return false;
    }
    const std::u16string target = GroupOrReceivers(message.groupId, message.receivers);
    if (message.files.empty()) {
        return cache_->IsSentKey(MessageCache::kText, message.conversationId, message.sender,
                                 target, u"", message.text);
    }
    // With exactly one file the key carries the file's name and the message text is not compared.
    // A kind other than kImage counts as a plain file.
    const auto& file = *message.files.front();
    const std::int32_t kind =
        file.kind == model::KeltoFile::kImage ? MessageCache::kImage : MessageCache::kFile;
    return cache_->IsSentKey(kind, message.conversationId, message.sender, target, u"",
                             file.fileName);
}

void KeltoMessageSession::NotifyListeners(const std::shared_ptr<KeltoMessage>& message) {
    std::shared_ptr<const std::vector<KeltoMessageListener>> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
        // Taking the shared pointer is enough, since a published list is not changed again. The
        // calls are made outside the lock, and each listener gets the same message object.
        listeners = listeners_;
    }
    if (!listeners) {
        return;
    }
    for (const auto& listener : *listeners) {
        listener(message);
    }
}

// The parts are conversation, sender, group or receivers, title, and text or file name. Callers
// come here only after a successful send, so a failed one cannot hide a later message with the
// same content.
void KeltoMessageSession::RememberDelivery(std::int32_t kind, const std::u16string& part1,
                                           const std::u16string& part2,
                                           const std::u16string& part3,
                                           const std::u16string& part4,
                                           const std::u16string& part5) {
    if (cache_) {
        cache_->AddSentKey(kind, part1, part2, part3, part4, part5);
    }
}

bool KeltoMessageSession::SendMessage(const std::shared_ptr<KeltoMessage>& message) {
    if (!ready_) {
        base::LogRecord() << "[KeltoMessageSession] Not ready, ignore the messsage.";
        last_delivery_error_ = kKeltoSessionNotReady;
        return false;
    }
    // The mapped id is both sent and used in the key: an echo carries the id KELTO was given, not
    // the short one.
    const std::u16string conversation_id = KeltoConversationId(message->conversationId);
    if (conversation_id != message->conversationId) {
        base::LogRecord() << "[KeltoMessageSession] Replace conversation id "
                          << ServerText(message->conversationId) << " to "
                          << base::WideToUtf8(conversation_id) << ".";
    }
    if (!SendTextToKelto(root_object_, message->sender, message->receivers, message->groupId,
                         message->text, conversation_id, counters_,
                         &last_delivery_error_)) {
        return false;
    }
    RememberDelivery(MessageCache::kText, conversation_id, message->sender,
                     GroupOrReceivers(message->groupId, message->receivers), u"", message->text);
    return true;
}

bool KeltoMessageSession::SendFile(std::int32_t group_id, const std::u16string& conversation_id,
                                   const std::u16string& sender, const std::u16string& receivers,
                                   const std::filesystem::path& file_path, bool is_image) {
    if (!ready_) {
        base::LogRecord() << "[KeltoMessageSession] Not ready, ignore the file.";
        last_delivery_error_ = kKeltoSessionNotReady;
        return false;
    }
    if (!SendFileToKelto(root_object_, group_id, conversation_id, sender, receivers,
                         base::Utf8ToWide(file_path.string()), is_image, counters_,
                         &last_delivery_error_)) {
        return false;
    }
    // Only the last part of the path enters the key: /tmp/out/plan.pdf is remembered as plan.pdf,
    // to be compared with the file name in the echo.
    RememberDelivery(is_image ? MessageCache::kImage : MessageCache::kFile, conversation_id, sender,
                     GroupOrReceivers(group_id, receivers), u"",
                     base::Utf8ToWide(file_path.filename().string()));
    return true;
}

bool KeltoMessageSession::SendNotification(const std::u16string& receivers,
                                           const std::u16string& title,
                                           const std::u16string& text, std::int32_t duration) {
    if (!ready_) {
        base::LogRecord() << "[KeltoMessageSession] Not ready, ignore the notificaiton.";
        last_delivery_error_ = kKeltoSessionNotReady;
        return false;
    }
    if (!SendNotificationToKelto(root_object_, receivers, title, text, duration, counters_,
                         &last_delivery_error_)) {
        return false;
    }
    // Conversation and sender stay blank, as in the alert lookup of IsSelfSent. The duration is
    // not part of the key, so notifications differing only in that share one.
    RememberDelivery(MessageCache::kNotification, u"", u"", receivers, title, text);
    return true;
}

// Membership changes leave no key in the cache, so the SDK call's result is returned directly.
// When the session is not ready, the caller finds the reason in last_delivery_error_.
bool KeltoMessageSession::AddGroupMember(std::int32_t group_id, const std::u16string& account) {
    if (!ready_) {
        base::LogRecord()
            << "[KeltoMessageSession] Not ready, ignore the add group member operation.";
        last_delivery_error_ = kKeltoSessionNotReady;
        return false;
    }
    return AddGroupMemberInKelto(root_object_, group_id, account, counters_,
                         &last_delivery_error_);
}

bool KeltoMessageSession::RemoveGroupMember(std::int32_t group_id,
                                            const std::u16string& account) {
    if (!ready_) {
        base::LogRecord()
            << "[KeltoMessageSession] Not ready, ignore the remove group member operation.";
        last_delivery_error_ = kKeltoSessionNotReady;
        return false;
    }
    return RemoveGroupMemberInKelto(root_object_, group_id, account, counters_,
                         &last_delivery_error_);
}

}  // namespace taliq::logic
