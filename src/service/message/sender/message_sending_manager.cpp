#include "service/message/sender/message_sending_manager.h"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/statistic/statistic_event.h"
#include "common/base/system/memory_trimmer.h"
#include "common/base/system/text.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/protocol/model/taliq_message.h"
#include "service/login/taliq_login_session.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/model/kelto_message.h"
#include "service/message/retry/taliq_failure.h"
#include "service/message/sender/message_sender.h"
#include "service/organization/model/kelto_records.h"
#include "service/util/secret_text.h"

namespace taliq::logic {

// Not owning the loop: a wait pending when the thread stops is dropped with
// the loop, and what its handler held goes with it.
struct MessageSendingManager::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

namespace {

constexpr std::int32_t kSessionKeyExpired = -2;


// KELTO text for a log line: it came from outside, so it is escaped and cut.
std::string LogText(const std::u16string& text) {
    return base::ServerTextForLog(base::WideToUtf8(text));
}

std::string DescribeFiles(const model::KeltoMessage& message) {
    std::string text;
    for (const auto& file : message.files) {
        text += "[Type: " + std::to_string(file->kind) + ", Size: " +
                std::to_string(file->fileSize) + ", Id: " + LogText(file->fileId) +
                ", Key: " + MaskSecret(base::WideToUtf8(file->key)) +
                ", TransferType: " + LogText(file->transferType) +
                ", Sequence: " + LogText(file->sequence) +
                ", FileServerIp: " + LogText(file->fileServerIp) +
                ", FileServerPort: " + LogText(file->fileServerPort) +
                ", FileServerDomain: " + LogText(file->fileServerDomain) + "] ";
    }
    return text;
}

// The event of a triple that fits the attachment: none, an image, another file.
std::int32_t ReceiveEventFor(const std::shared_ptr<model::KeltoFile>& file) {
    if (!file) {
        return statistic_event::kMsgSendKeltoReceive;
    }
    return file->kind == model::KeltoFile::kImage ? statistic_event::kMsgSendKeltoReceivePicture
                                                  : statistic_event::kMsgSendKeltoReceiveFile;
}

}  // namespace

MessageSendingManager::MessageSendingManager(MessageSendingOptions options)
    : options_(std::move(options)), journal_(options_.journal) {}

MessageSendingManager::~MessageSendingManager() = default;

bool MessageSendingManager::Initialize(
    const std::shared_ptr<TaliqLoginSession>& login_session,
    const std::shared_ptr<KeltoMessageSessionInterface>& message_session,
    const std::shared_ptr<network::CgiSession>& cgi_session,
    const std::shared_ptr<FileSendingManagerInterface>& file_sending_manager,
    const std::shared_ptr<DatabaseMonitorInterface>& database_monitor) {
    cgiSession_ = cgi_session;
    fileSendingManager_ = file_sending_manager;
    // Weak: the collaborators keep their listeners for ever, and the manager
    // keeps them.
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    loginSession_ = login_session;
    loginSession_->AddListener([weak] {
        if (auto self = weak.lock()) {
            self->OnLogin();
        }
    });
    keltoMessageSession_ = message_session;
    keltoMessageSession_->AddListener(
        [weak](const std::shared_ptr<model::KeltoMessage>& message) {
            if (auto self = weak.lock()) {
                self->OnKeltoMessage(message);
            }
        });
    databaseMonitor_ = database_monitor;
    databaseMonitor_->AddListener([weak] {
        if (auto self = weak.lock()) {
            self->OnDatabaseChanged();
        }
    });
    thread_ = base::ThreadManager::Instance()->send_message_thread;
    auto io_service = thread_ ? thread_->GetIoService() : nullptr;
    if (!io_service) {
        return false;
    }
    timer_ = std::make_unique<Timer>(*io_service);
    for (const Wait side : {Wait::kTaliq, Wait::kCdn, Wait::kBrel}) {
        outages_[static_cast<std::size_t>(side)] = std::make_unique<Outage>(
            *io_service, options_.unreachable_first_retry, options_.unreachable_longest_retry,
            [weak, side] {
                auto self = weak.lock();
                if (!self) {
                    return false;
                }
                // The waits that ran to their end, not the offers again of a
                // try kept or never used.
                std::uint64_t waits = 0;
                for (const auto& outage : self->outages_) {
                    waits += outage->waits_ended();
                }
                self->outageWaitsEnded_.store(waits);
                // Stopped: the try is kept for the next Start.
                return !self->running_.load() || self->ProbeOne(side);
            });
    }
    if (journal_) {
        // A journal that could not be opened at the start is read back once
        // it opens, behind what KELTO handed over before.
        journal_->AddOpenedListener([weak] {
            if (auto self = weak.lock()) {
                self->PostAdoption();
            }
        });
        // What the bound took from this direction in the other's write. What
        // it takes stays in the file until this thread has written the lines
        // (DropDiscarded): the event thread's records hear of their discards
        // first, and a crash before the lines must not lose them unsaid.
        journal_->SetDiscardListener(
            JournalDirection::kToTaliq,
            [weak, thread = thread_](const std::vector<JournalItem>& items) {
                thread->Post([weak, items] {
                    if (auto self = weak.lock()) {
                        self->DropDiscarded(items);
                    }
                });
            },
            true);
    }
    return true;
}

void MessageSendingManager::Start() {
    base::LogRecord() << "[MessageSendingManager] Start message sending manager.";
    running_.store(true);
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    // Before the KELTO session starts: what the journal kept goes first.
    thread_->Post([weak] {
        if (auto self = weak.lock()) {
            if (!self->recovered_) {
                self->recovered_ = true;
                self->Recover();
            }
            self->ArmTimer();
            // What a wait that ended while stopped left ready goes now, and
            // a probe that came due meanwhile.
            self->RetryAll();
        }
    });
    keltoMessageSession_->Start();
    fileSendingManager_->Start();
}

void MessageSendingManager::Stop() {
    base::LogRecord() << "[MessageSendingManager] Stop message sending manager.";
    running_.store(false);
    keltoMessageSession_->Stop();
    fileSendingManager_->Stop();
}

namespace {

// A task the main thread waits for on the send thread is waited for this
// long at most: a thread that no longer runs keeps nothing waiting.
constexpr auto kThreadWait = std::chrono::seconds(10);

// Runs `task` on `thread` and waits for it, a bounded while. True when it ran
// within that while.
bool RunAndWait(const std::shared_ptr<base::Thread>& thread, std::function<void()> task) {
    if (!thread) {
        return false;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    thread->Post([task = std::move(task), done] {
        task();
        done->set_value();
    });
    return ran.wait_for(kThreadWait) == std::future_status::ready;
}

}  // namespace

void MessageSendingManager::BeginStop() {
    RunAndWait(thread_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->stopping_ = true;
        }
    });
}

void MessageSendingManager::KeepForStop() {
    // Nothing new went out since BeginStop: what is on the wire is answered
    // in a moment, and an answer recorded is a message not sent again.
    const auto give_up = std::chrono::steady_clock::now() + options_.stop_answer_wait;
    // Shared: a task the bounded wait left behind may still run.
    auto waiting = std::make_shared<std::atomic<bool>>(true);
    auto wait = [&](std::function<bool(MessageSendingManager&)> still) {
        while (waiting->load() && std::chrono::steady_clock::now() < give_up) {
            RunAndWait(thread_, [weak = weak_from_this(), waiting, still] {
                if (auto self = weak.lock()) {
                    waiting->store(still(*self));
                }
            });
            if (waiting->load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    };
    wait([](MessageSendingManager& self) { return !self.wires_.empty(); });
    auto held = std::make_shared<std::size_t>(0);
    RunAndWait(thread_, [weak = weak_from_this(), waiting, held] {
        if (auto self = weak.lock()) {
            waiting->store(self->StartSendingForStop(*held));
        }
    });
    // Until everything memory alone holds is handed on, or the wait is over:
    // what waits for a step of its own (its backoff, a refusal's next round,
    // the login) or for an outage's try is tried again at each round, the
    // rounds at most the outages' first step apart and the last in the
    // wait's last half step.
    auto rounds = std::make_shared<StopRounds>(options_.unreachable_first_retry, give_up);
    wait([rounds](MessageSendingManager& self) {
        if (rounds->Due()) {
            self.TryAgainForStop();
        }
        return self.HandingOnForStop();
    });
    const bool counted = RunAndWait(thread_, [weak = weak_from_this(), held] {
        if (auto self = weak.lock()) {
            self->sendingForStop_ = false;
            self->TakeRecorded(false);
            self->CommitRemovals();
            const std::size_t lost =
                self->journal_ ? self->KeepMemoryOnly() : self->MemoryOnly().size();
            if (lost != 0) {
                base::LogRecord() << kTag << lost << " of " << std::max(*held, lost)
                                  << (self->journal_
                                          ? " messages held in memory only could not be kept in "
                                            "the journal and are lost with the stop."
                                          : " messages held in memory were not sent and are lost "
                                            "with the stop.");
            } else if (*held != 0) {
                base::LogRecord() << kTag << "All " << *held << " messages held in memory"
                                  << (self->journal_ ? " only were handed on before the stop "
                                                       "ended, or kept in the journal."
                                                     : " were handed on before the stop ended.");
            }
        }
    });
    if (!counted) {
        // Said here, before the process ends, whatever the thread still does.
        base::LogRecord() << kTag << "The send thread did not answer the stop within "
                          << kThreadWait.count()
                          << " s: what it held in memory only is lost with the stop, uncounted.";
    }
}

bool MessageSendingManager::StartSendingForStop(std::size_t& held) {
    // What KELTO handed over and no answer took yet is kept too.
    TakeRecorded(false);
    // What an answer's removal left open goes in with it.
    CommitRemovals();
    if (journal_ && !journal_->IsOpen() && journal_->TryReopen(true)) {
        // Let go of since the last try: what memory took goes behind what it
        // holds, as at any late open.
        AdoptLateJournal();
    }
    held = journal_ ? KeepMemoryOnly() : MemoryOnly().size();
    if (held == 0) {
        return false;
    }
    if (journal_) {
        base::LogRecord() << kTag << "The message journal cannot keep the " << held
                          << " messages held in memory only: they are sent before the stop "
                             "ends, and may go ahead of older messages it holds.";
    } else {
        base::LogRecord() << kTag << "No message journal keeps the " << held
                          << " messages held in memory: they are sent before the stop ends.";
    }
    sendingForStop_ = true;
    RetryAll();
    // Whatever each waits for, it is tried now, and again at each round.
    TryAgainForStop();
    return HandingOnForStop();
}

void MessageSendingManager::TryAgainForStop() {
    if (!sendingForStop_) {
        return;
    }
    // An outage's try comes now, also for a conversation that meets the
    // outage only later in the stop; its conversations follow it.
    for (const auto& outage : outages_) {
        outage->Hurry();
    }
    for (auto& [conversation_id, queue] : queues_) {
        // An outage's conversations wait for its try, and a hold for its
        // removal or a place in flight for those: the rest only for a time
        // or an event the stop cannot wait for.
        const bool own_step = queue.wait == Wait::kAlone || queue.wait == Wait::kRefused ||
                              queue.wait == Wait::kDelayed || queue.wait == Wait::kLogin;
        if (own_step && !queue.items.empty() && SendsForStop(queue)) {
            queue.wait = Wait::kNone;
            StartNext(queue);
        }
    }
}

bool MessageSendingManager::HandingOnForStop() const {
    if (!sending_.empty() || !wires_.empty()) {
        return true;
    }
    return sendingForStop_ &&
           std::any_of(queues_.begin(), queues_.end(),
                       [&](const auto& entry) { return HoldsMemoryOnly(entry.second); });
}

bool MessageSendingManager::HoldsMemoryOnly(const Queue& queue) const {
    return std::any_of(queue.items.begin(), queue.items.end(), [](const ItemPtr& item) {
        return item->journalKey == 0 && !item->discardedInFlight;
    });
}

bool MessageSendingManager::SendsForStop(const Queue& queue) const {
    return sendingForStop_ && running_.load() && !validAccounts_.empty() &&
           loginSession_->IsLoggedIn() && HoldsMemoryOnly(queue);
}

bool MessageSendingManager::SendsForStop(const std::string& conversation_id) const {
    const auto queue = queues_.find(conversation_id);
    return queue != queues_.end() && SendsForStop(queue->second);
}

MessageSendingManager::Counters MessageSendingManager::counters() const {
    Counters counters;
    counters.attempts_started = attemptsStarted_.load();
    counters.attempts_finished = attemptsFinished_.load();
    counters.dropped = dropped_->load();
    counters.queued = queued_.load();
    counters.most_queued = mostQueued_.load();
    counters.timer_waits_ended = timerWaitsEnded_.load();
    counters.timer_armed = timerArmed_.load();
    counters.account_reloads = accountReloads_.load();
    counters.unreachable_failures = unreachableFailures_.load();
    counters.refused_failures = refusedFailures_.load();
    counters.outage_retries = outageRetries_.load();
    counters.outage_waits_ended = outageWaitsEnded_.load();
    counters.probes = probes_.load();
    counters.held_for_stop = heldForStop_.load();
    counters.journal_loaded = journalLoaded_.load();
    counters.journal_reads = journalReads_.load();
    counters.waiting_for_wire = waitingForWire_.load();
    counters.recovered = recoveredFlag_.load();
    counters.woken_by_tick = wokenByTick_.load();
    counters.place_refusals = placeRefusals_.load();
    return counters;
}

void MessageSendingManager::OnKeltoMessage(const std::shared_ptr<model::KeltoMessage>& message) {
    if (!message) {
        return;
    }
    base::LogRecord() << "[MessageSendingManager] Receive kelto message. Type: " << message->type
                      << ", MessageId: " << LogText(message->messageId)
                      << ", ConversationId: " << LogText(message->conversationId)
                      << ", GroupId: " << message->groupId << ", Sender: " << LogText(message->sender)
                      << ", Receivers: " << LogText(message->receivers)
                      << ", HasP2pFile: " << (message->p2pFileNames.empty() ? 0 : 1)
                      << ", Files: " << DescribeFiles(*message) << ".";
    if (!running_.load()) {
        base::LogRecord() << "[MessageSendingManager] Not running, ignore message.";
        return;
    }
    if (journal_) {
        RecordKeltoMessage(message);
        return;
    }
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    thread_->Post([weak, message] {
        if (auto self = weak.lock()) {
            self->HandleKeltoMessage(message);
        }
    });
}

void MessageSendingManager::OnLogin() {
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    thread_->Post([weak] {
        if (auto self = weak.lock()) {
            // Sends held for the refresh go; a login says nothing of an
            // outage of the sends.
            self->loginNoticeDue_ = false;
            self->loginBackAt_.reset();
            self->RetryWaiting(Wait::kLogin);
            self->RetryAll();
        }
    });
}

void MessageSendingManager::OnDatabaseChanged() {
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    thread_->Post([weak] {
        if (auto self = weak.lock()) {
            self->ReloadAccounts();
        }
    });
}

void MessageSendingManager::HandleKeltoMessage(
    const std::shared_ptr<model::KeltoMessage>& message) {
    if (!running_.load()) {
        base::LogRecord() << "[MessageSendingManager] Not running, ignore message. MessageId: "
                          << LogText(message->messageId) << ".";
        return;
    }
    std::vector<NewItem> items;
    for (const ConvertedItem& converted : ConvertKeltoMessage(message)) {
        items.push_back({converted.first, converted.second, 0});
    }
    HandleRecorded(message, items, {});
}

void MessageSendingManager::HandleRecorded(const std::shared_ptr<model::KeltoMessage>& message,
                                           const std::vector<NewItem>& items,
                                           const std::vector<JournalItem>& discarded) {
    DropDiscarded(discarded);
    if (items.empty()) {
        base::LogRecord()
            << "[MessageSendingManager] Empty taliq messages after conversion. MessageId: "
            << LogText(message->messageId) << ".";
        return;
    }
    CountReceived(items);
    Enqueue(items);
}

void MessageSendingManager::CountReceived(const std::vector<NewItem>& items) {
    for (const NewItem& item : items) {
        StatisticCounters::IncreaseCount(ReceiveEventFor(item.file));
    }
}

void MessageSendingManager::Enqueue(const std::vector<NewItem>& items) {
    const std::string conversation_id = items.front().message->conversationId;
    Queue& queue = GetQueue(conversation_id);
    // Straight into memory unless older items wait in the journal (they go
    // first) or there is no room; then the refill reads it back in its turn.
    const bool direct = !moreInJournal_ && skipped_.count(conversation_id) == 0 &&
                        queue.items.size() + items.size() <= options_.max_queue_items &&
                        queued_.load() + items.size() <= options_.max_waiting_items;
    // Behind a full conversation, with nothing unread before it: the keys
    // join the ones waiting there, where a read of the journal would put them.
    const bool behind_full =
        !direct && !moreInJournal_ &&
        (skipped_.count(conversation_id) != 0 ||
         queue.items.size() + items.size() > options_.max_queue_items);
    // Recorded in memory only while older items of its conversation wait in
    // the journal: behind those, not ahead of them.
    const bool behind_journal =
        journal_ && (moreInJournal_ || skipped_.count(conversation_id) != 0 ||
                     behindJournal_.count(conversation_id) != 0);
    TakeMemoryOnly(conversation_id,
                   static_cast<std::size_t>(std::count_if(
                       items.begin(), items.end(), [](const NewItem& added) { return added.tail; })));
    for (const NewItem& added : items) {
        if (added.key != 0) {
            handedOverKey_ = std::max(handedOverKey_, added.key);
            if (takenOnItsWay_.erase(added.key) != 0) {
                // The journal's bound took it before it came: discarded
                // with its line already.
                continue;
            }
            if (behind_full) {
                skipped_[conversation_id].push_back(added.key);
                cursor_ = std::max(cursor_, added.key);
                continue;
            }
            if (!direct) {
                moreInJournal_ = true;
                continue;
            }
            cursor_ = std::max(cursor_, added.key);
        }
        auto item = std::make_shared<SendMessageItem>();
        item->message = added.message;
        item->file = added.file;
        item->journalKey = added.key;
        if (added.key != 0 && !held_.Hold(added.key, item)) {
            // A read of the journal brought it before its hand-over came.
            continue;
        }
        Watch(*item);
        item->sequence = nextSequence_++;
        if (added.key == 0 && behind_journal) {
            behindJournal_[conversation_id].push_back(std::move(item));
            CountQueued();
            continue;
        }
        Append(queue, std::move(item));
    }
    if (!journal_ && !CanSend()) {
        while (queued_.load() > options_.max_waiting_items && DropOldestWaiting(conversation_id)) {
        }
    }
    if (moreInJournal_) {
        Refill();
    }
    Queue& current = GetQueue(conversation_id);
    if (current.items.empty()) {
        queues_.erase(conversation_id);
        return;
    }
    StartNext(current);
}

void MessageSendingManager::CountQueued() {
    const std::uint64_t queued = queued_.fetch_add(1) + 1;
    if (queued > mostQueued_.load()) {
        mostQueued_.store(queued);
    }
}

MessageSendingManager::Queue& MessageSendingManager::GetQueue(const std::string& conversation_id) {
    return queues_[conversation_id];
}

bool MessageSendingManager::CanSend() const {
    if (!loginSession_->IsLoggedIn()) {
        loginNoticeDue_ = true;
        return false;
    }
    return running_.load() && !stopping_ && !validAccounts_.empty() && !waitForJournal_;
}

void MessageSendingManager::StartNext(Queue& queue) {
    // Any start may go before a delayed retry's or a refused message's time;
    // the others wait for what they wait for.
    const bool startable = queue.wait == Wait::kNone || queue.wait == Wait::kDelayed ||
                           queue.wait == Wait::kRefused || queue.wait == Wait::kPlace ||
                           queue.wait == Wait::kRemoval;
    if (!(CanSend() || SendsForStop(queue)) || queue.items.empty() || !startable) {
        return;
    }
    const ItemPtr& front = queue.items.front();
    if (front->sendStartTime) {
        queue.wait = Wait::kNone;
        return;
    }
    if (unwrittenDiscards_.Holds(front->message->conversationId)) {
        queue.wait = Wait::kRemoval;
        return;
    }
    const bool at_bound = sending_.size() >= options_.max_in_flight;
    if (at_bound || !PlacesItsTurn(queue, *front)) {
        // Below the bound only in the moment a place frees, before PlaceFreed
        // gives it to those refused first: it joins them, behind.
        if (queue.wait != Wait::kPlace) {
            if (at_bound) {
                base::LogRecord() << "[MessageSendingManager] Sending count exceedes max count. "
                                     "Cannot start new sending. Count: "
                                  << sending_.size() << ".";
            }
            WaitForPlace(queue);
        }
        return;
    }
    if (queue.wait == Wait::kPlace) {
        // Its turn has come: off the line, as it starts (or waits for its
        // server's try, which will wake it).
        if (FirstRefusedAPlace() == &queue) {
            placeOrder_.pop_front();
        }
        queue.wait = Wait::kNone;
    }
    // A server out of reach sees one try per wait, however many wait. The
    // attempt takes it only at its call to that server (SendItem for an
    // upload, GoOnWire for the send), after the receivers are sorted out: one
    // that ends before leaves it to the next waiting.
    const Wait side = FirstSideOf(*front);
    if (!OutageOf(side).MayStart()) {
        queue.wait = side;
        return;
    }
    queue.wait = Wait::kNone;
    front->sendStartTime = options_.now();
    MarkUnderWay(*front, true);
    SendItem(front);
}

void MessageSendingManager::WaitForPlace(Queue& queue) {
    placeRefusals_.fetch_add(1);
    queue.wait = Wait::kPlace;
    queue.placeTurn = ++placeTurns_;
    placeOrder_.emplace_back(queue.placeTurn, queue.items.front()->message->conversationId);
}

MessageSendingManager::Queue* MessageSendingManager::FirstRefusedAPlace() {
    while (!placeOrder_.empty()) {
        const auto& [turn, conversation_id] = placeOrder_.front();
        auto found = queues_.find(conversation_id);
        if (found != queues_.end() && found->second.wait == Wait::kPlace &&
            found->second.placeTurn == turn) {
            if (!found->second.items.empty()) {
                return &found->second;
            }
            // Emptied while it waited (its messages left for the journal or
            // were discarded): what comes back asks for a place anew.
            found->second.wait = Wait::kNone;
        }
        // Moved on since (started, dropped, waiting on something else).
        placeOrder_.pop_front();
    }
    return nullptr;
}

bool MessageSendingManager::PlacesItsTurn(Queue& queue, const SendMessageItem& head) {
    const Queue* first = FirstRefusedAPlace();
    if (first == nullptr || first == &queue) {
        return true;
    }
    return tryOffered_ != Wait::kNone && FirstSideOf(head) == tryOffered_;
}

Outage::Start MessageSendingManager::TakeTry(SendMessageItem& item, Wait side) {
    Outage::Ticket ticket;
    const Outage::Start start = OutageOf(side).TryStart(ticket);
    if (start == Outage::Start::kProbe) {
        item.probeSide = side;
        item.probe = ticket;
        probes_.fetch_add(1);
    }
    return start;
}

void MessageSendingManager::SendItem(const ItemPtr& item) {
    // Whatever was sent before is out of the journal before this goes out.
    CommitRemovals();
    RemoveInvalidAccounts(*item->message);
    auto sender = std::make_shared<MessageSender>(cgiSession_, fileSendingManager_, thread_);
    // An attachment an earlier attempt uploaded goes as its message only.
    item->uploading = item->file && !item->message->file;
    sender->message = item->message;
    sender->file = item->file;
    sender->sendCounted = item->sendCounted;
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    sender->callback = [weak, item](const std::shared_ptr<Result>& result) {
        if (auto self = weak.lock()) {
            self->OnItemFinished(item, result);
        }
    };
    sender->beforeWire = [weak, item](std::function<void()> go) {
        if (auto self = weak.lock()) {
            self->OnReadyForWire(item, std::move(go));
        }
    };
    sending_[item] = sender;
    attemptsStarted_.fetch_add(1);
    if (item->uploading && !item->message->receivers.empty()) {
        // The upload is the attempt's first call: its server's try, if one
        // is due, is taken now.
        TakeTry(*item, SideOf(*item));
    }
    sender->Send();
}

void MessageSendingManager::OnReadyForWire(const ItemPtr& item, std::function<void()> go) {
    if (item->uploading) {
        // An upload got through: its file server answers (its try, if it
        // held it, ends with the outage).
        const Wait server = SideOf(*item);
        item->uploading = false;
        if (item->probeSide == server) {
            item->probeSide = Wait::kNone;
            item->probe = {};
        }
        SeenThrough(server);
    }
    // Uploaded: from now on a retry sends only the message.
    KeepTransfer(*item);
    if (stopping_ && !SendsForStop(item->message->conversationId)) {
        HoldForStop(item);
        return;
    }
    // The count when the message goes out: an answer given after it, while
    // its failure is on the way here, still wakes it (FailedUnreached).
    go = [item, go = std::move(go)] {
        item->cgiAnswersAtSend = network::CgiAnswersSeen();
        go();
    };
    const std::string& conversation_id = item->message->conversationId;
    auto wire = wires_.find(conversation_id);
    if (wire != wires_.end()) {
        // An earlier attempt's message, left behind by the tick while it was
        // uploading, is still unanswered. No try is taken meanwhile: another
        // conversation may use it.
        wire->second.waiting.emplace_back(item, std::move(go));
        waitingForWire_.fetch_add(1);
        return;
    }
    {
        std::lock_guard lock(inboxMutex_);
        wires_.try_emplace(conversation_id);
    }
    item->onWire = true;
    GoOnWire(item, std::move(go));
}

void MessageSendingManager::GoOnWire(const ItemPtr& item, std::function<void()> go) {
    if (TakeTry(*item, Wait::kTaliq) == Outage::Start::kWait) {
        // Not its turn while Taliq's sends are away: it waits with its
        // conversation for the try's outcome, its upload kept.
        if (auto next = ReleaseWire(item)) {
            next();
        }
        HoldForOutage(item);
        return;
    }
    go();
}

void MessageSendingManager::HoldForStop(const ItemPtr& item) {
    // Its answer could come after the stop has kept what it holds, and the
    // journal would send it again after the restart: it goes then, once. Its
    // attempt ends here; the item stays where it is (its queue, or with its
    // sender) for the stop to keep it, still under way for the journal's
    // bound, which would otherwise take it with no line before the exit.
    if (item->discardedInFlight) {
        // The journal's bound took it while it uploaded: the stop keeps
        // nothing of it.
        const JournalKey key = item->takenKey;
        LeaveTaken(*item, DiscardOf(item->message->conversationId, key,
                                    DiscardLineFor(kTag, base::ServerTextForLog(
                                                             item->message->sourceMessageId))));
        HoldUntilWritten(item->message->conversationId, key);
    } else {
        base::LogRecord() << "[MessageSendingManager] The service is stopping: message "
                          << base::ServerTextForLog(item->message->sourceMessageId)
                          << " is sent after the next start.";
    }
    heldForStop_.fetch_add(1);
    EndProbe(*item);
    attemptsFinished_.fetch_add(1);
}

void MessageSendingManager::HoldForOutage(const ItemPtr& item) {
    sending_.erase(item);
    item->sendStartTime.reset();
    MarkUnderWay(*item, false);
    Queue& queue = GetQueue(item->message->conversationId);
    EndAttemptInMemory(queue, item);
    if (item->discardedInFlight) {
        // The journal's bound took it while it uploaded: kept only for that
        // attempt, which ends here.
        const JournalKey key = item->takenKey;
        LeaveTaken(*item, DiscardOf(item->message->conversationId, key,
                                    DiscardLineFor(kTag, base::ServerTextForLog(
                                                             item->message->sourceMessageId))));
        HoldUntilWritten(item->message->conversationId, key);
    } else {
        PutBack(queue, item);
    }
    if (IsHead(queue, *item)) {
        queue.wait = Wait::kTaliq;
    } else if (!queue.items.empty()) {
        // Behind an earlier item, or gone: the head says what its
        // conversation waits for.
        StartNext(queue);
    }
    if (moreInJournal_ || !skipped_.empty()) {
        Refill();
    }
    PlaceFreed();
    attemptsFinished_.fetch_add(1);
}

void MessageSendingManager::PlaceFreed() {
    if (sending_.size() >= options_.max_in_flight || !CanSend()) {
        return;
    }
    // A kept try first: it is one request of a step, and a long line of
    // conversations waiting for a place must not hold a server's return.
    for (const auto& outage : outages_) {
        outage->OfferAgain();
    }
    StartRefusedAPlace();
}

void MessageSendingManager::StartRefusedAPlace() {
    // Each start takes its entry off the line (StartNext); one that cannot
    // start now (sending stopped being possible) stays first in it.
    while (sending_.size() < options_.max_in_flight && CanSend()) {
        Queue* first = FirstRefusedAPlace();
        if (first == nullptr) {
            break;
        }
        const std::uint64_t turn = first->placeTurn;
        StartNext(*first);
        if (first->wait == Wait::kPlace && first->placeTurn == turn) {
            break;
        }
    }
}

std::function<void()> MessageSendingManager::ReleaseWire(const ItemPtr& item) {
    item->onWire = false;
    auto wire = wires_.find(item->message->conversationId);
    if (wire == wires_.end()) {
        return nullptr;
    }
    if (stopping_ && !SendsForStop(item->message->conversationId)) {
        // The stop waits for the answers on the wire: none goes out behind them.
        for (const auto& waiting : wire->second.waiting) {
            waitingForWire_.fetch_sub(1);
            HoldForStop(waiting.first);
        }
        wire->second.waiting.clear();
    }
    if (wire->second.waiting.empty()) {
        std::lock_guard lock(inboxMutex_);
        wires_.erase(wire);
        return nullptr;
    }
    auto [next, go] = std::move(wire->second.waiting.front());
    wire->second.waiting.pop_front();
    waitingForWire_.fetch_sub(1);
    next->onWire = true;
    return [this, next = std::move(next), go = std::move(go)]() mutable {
        GoOnWire(next, std::move(go));
    };
}

void MessageSendingManager::RemoveInvalidAccounts(model::TaliqMessage& message) const {
    std::string removed;
    std::vector<std::string> kept;
    for (std::string& receiver : message.receivers) {
        if (validAccounts_.count(base::ToLower(receiver)) != 0) {
            kept.push_back(std::move(receiver));
        } else {
            removed += receiver + ";";
        }
    }
    message.receivers = std::move(kept);
    if (!removed.empty()) {
        base::LogRecord() << "[MessageSendingManager] RemoveInvalidAccounts:"
                          << base::ServerTextForLog(removed);
    }
}

void MessageSendingManager::OnItemFinished(const ItemPtr& item,
                                           const std::shared_ptr<Result>& result) {
    sending_.erase(item);
    // This attempt's: a retry started below is an attempt of its own.
    const Wait probe_side = std::exchange(item->probeSide, Wait::kNone);
    const Outage::Ticket probe = std::exchange(item->probe, {});
    // Taken now: a retry of this item started below waits behind it.
    std::function<void()> next_on_wire = item->onWire ? ReleaseWire(item) : nullptr;
    // The messages handed over behind this one join their queues first. Taken
    // after the wire is let go: one handed over later finds no wire and
    // wakes the thread itself.
    TakeRecorded(false);
    const std::string conversation_id = item->message->conversationId;
    Queue& queue = GetQueue(conversation_id);
    // At the head, or further back when the tick let a later attempt start
    // and an outage put this one back before it; or left behind by the tick.
    EndAttemptInMemory(queue, item);
    bool start_next = true;
    // Whatever the server answered, it is there: Taliq's sends, or the file
    // server when the attempt ended in its upload. An expired session is an
    // answer of the sends too.
    const Wait side = SideOf(*item);
    bool answered = true;
    if (result->Succeeded()) {
        Finished(*item, true);
    } else {
        answered = result->transportError == 0 && result->serverStatus != 0 &&
                   (ClassifyTaliqFailure(*result) == FailureKind::kRefused ||
                    (side == Wait::kTaliq && result->serverStatus == kSessionKeyExpired));
        start_next =
            HandleFailure(item, *result, queue, probe_side == side ? probe : Outage::Ticket{});
    }
    item->uploading = false;
    if (answered) {
        SeenThrough(side);
    }
    if (probe_side != Wait::kNone) {
        // Its outcome told nothing of its server (Through and Failed took the
        // ticket already, and a stale one does nothing): the next wait, or,
        // for an upload that ended before it reached its server, the next
        // conversation waiting takes the try.
        GiveBack(probe_side, probe, !EndedBeforeItsCall(*result));
    }
    if (moreInJournal_ || !skipped_.empty()) {
        Refill();
    }
    Queue& current = GetQueue(conversation_id);
    if (current.items.empty()) {
        queues_.erase(conversation_id);
    } else if (start_next) {
        // Its send commits this answer's removal first.
        StartNext(current);
    }
    if (next_on_wire) {
        // What this answer took out of the journal is out before the next goes.
        CommitRemovals();
        next_on_wire();
    }
    // Committed now rather than once with the other answers queued: their
    // conversations' next items would wait for the whole batch, and the network
    // thread with them.
    CommitRemovals();
    PlaceFreed();
    // Counted once the answer is handled: whoever sees every attempt finished
    // sees the queues and the journal they left.
    attemptsFinished_.fetch_add(1);
    if (options_.memory_trimmer && queues_.empty() && sending_.empty() && !moreInJournal_ &&
        skipped_.empty() && behindJournal_.empty()) {
        options_.memory_trimmer->Drained();
    }
    // A tail the messages taken above brought is in the file before this
    // task ends: the hand-over's own task may find the inbox empty.
    KeepTakenTails();
}

bool MessageSendingManager::HandleFailure(const ItemPtr& item, const Result& result,
                                          Queue& queue, Outage::Ticket probe) {
    if (result.code == kResultNoReceivers) {
        refusedFailures_.fetch_add(1);
        const JournalKey key = item->takenKey != 0 ? item->takenKey : item->journalKey;
        Finished(
            *item, false,
            DiscardOf(item->message->conversationId, key,
                      LineSaying("[MessageSendingManager] Cannot retry error, discard message: " +
                                 base::ServerTextForLog(item->message->sourceMessageId) + ".")));
        HoldUntilWritten(item->message->conversationId, key);
        return true;
    }
    item->sendStartTime.reset();
    MarkUnderWay(*item, false);
    FailureKind kind = ClassifyTaliqFailure(result);
    const Wait side = SideOf(*item);
    // Its own answer while others got through: the server answers, so this
    // failure holds its conversation alone.
    const bool alone = kind == FailureKind::kUnreachable && IsOwnAnswerFailure(result) &&
                       item->lone.OthersThrough(static_cast<int>(side), OutageOf(side).through());
    if (item->discardedInFlight) {
        // Kept only for the attempt that was on the wire when the journal's
        // bound took it: no retry from memory. A failure of its own says
        // nothing of the server the others get through to.
        const JournalKey key = item->takenKey;
        LeaveTaken(*item, DiscardOf(item->message->conversationId, key,
                                    DiscardLineFor(kTag, base::ServerTextForLog(
                                                             item->message->sourceMessageId))));
        HoldUntilWritten(item->message->conversationId, key);
        if (kind == FailureKind::kUnreachable && result.serverStatus != kSessionKeyExpired &&
            !alone) {
            // Its server is away all the same; what the conversation waits
            // for is its head's to say.
            return !WaitFor(queue, *item, result, probe);
        }
        return true;
    }
    if (kind == FailureKind::kUnreachable &&
        CountLoneFailure(IsOwnAnswerFailure(result), static_cast<int>(side),
                         OutageOf(side).through(), options_.now(), options_.lone_failure_spacing,
                         item->lone, item->loneFailures)) {
        // Calls of its kind got through since this one last failed so: this
        // message's own doing, until it has been so kLoneFailuresRefused times.
        SaveAttempts(*item);
        if (item->loneFailures == kLoneFailuresRefused) {
            base::LogRecord() << "[MessageSendingManager] Message "
                              << base::ServerTextForLog(item->message->sourceMessageId)
                              << " failed " << kLoneFailuresRefused
                              << " times while Taliq answered the others: taken as refused.";
        }
    }
    if (kind == FailureKind::kUnreachable && IsOwnAnswerFailure(result) &&
        item->loneFailures >= kLoneFailuresRefused) {
        kind = FailureKind::kRefused;
    }
    if (kind == FailureKind::kRefused) {
        refusedFailures_.fetch_add(1);
        if (item->file && item->message->file) {
            // Refused with its attachment: the retry uploads it again.
            item->message->file.reset();
            item->transferKept = false;
        }
        return HandleRefused(item, result, queue);
    }
    // Not the message's fault: it keeps its place and its counters.
    unreachableFailures_.fetch_add(1);
    PutBack(queue, item);
    if (result.serverStatus == kSessionKeyExpired && result.transportError == 0) {
        // The login that follows a successful refresh lets it go again.
        loginNoticeDue_ = true;
        loginSession_->RefreshSessionKey();
        if (!IsHead(queue, *item)) {
            // The head before it says what the conversation waits for; the
            // login restarts every conversation anyway.
            return true;
        }
        queue.wait = Wait::kLogin;
        return false;
    }
    if (alone) {
        if (!IsHead(queue, *item)) {
            // Its own backoff holds nobody: the head before it goes on.
            return true;
        }
        WaitAlone(queue, *item);
        return false;
    }
    return !WaitFor(queue, *item, result, probe);
}

void MessageSendingManager::WaitAlone(Queue& queue, SendMessageItem& item) {
    queue.wait = Wait::kAlone;
    // Unique over the manager's life: a queue erased and made again must not
    // take an older wait's end for its own.
    const std::uint64_t id = ++aloneWaits_;
    queue.aloneWaitId = id;
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    WaitOwnStep(*thread_->GetIoService(), item.aloneWait, options_.unreachable_first_retry,
                options_.unreachable_longest_retry,
                [weak, id, conversation_id = item.message->conversationId] {
                    auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    auto found = self->queues_.find(conversation_id);
                    if (found == self->queues_.end() || found->second.wait != Wait::kAlone ||
                        found->second.aloneWaitId != id) {
                        return;
                    }
                    found->second.wait = Wait::kNone;
                    if (found->second.items.empty()) {
                        self->queues_.erase(found);
                        return;
                    }
                    // Stopped: the next Start starts every conversation.
                    self->StartNext(found->second);
                });
}

bool MessageSendingManager::HandleRefused(const ItemPtr& item, const Result& result,
                                          Queue& queue) {
    const std::string source_id = base::ServerTextForLog(item->message->sourceMessageId);
    const TimePoint now = options_.now();
    if (item->retryCount < options_.immediate_retries) {
        ++item->retryCount;
        SaveAttempts(*item);
        PutBack(queue, item);
        if (result.code == kResultFileNotFound) {
            // The file store may catch up: the tick restarts the queue once
            // it is the head.
            item->delayedRetryTime = now;
            if (IsHead(queue, *item)) {
                queue.wait = Wait::kDelayed;
                return false;
            }
        }
        return true;
    }
    if (item->file) {
        base::LogRecord() << "[MessageSendingManager] Send file message failed, generate a text "
                             "message for replaceing.";
        ReplaceWithText(item, queue);
        StatisticCounters::IncreaseCount(statistic_event::kMsgSendKeltoReceive);
        return true;
    }
    // With a journal the bound is memory's only: the rest of the
    // conversation waits there.
    if (!journal_ && queue.items.size() >= options_.max_queue_items) {
        Counted(DiscardLineFor(kTag, source_id))();
        return true;
    }
    if (!item->negativeRetryStartTime) {
        base::LogRecord() << "[MessageSendingManager] Enter negative retrying. MessageLocalId: "
                          << source_id << ".";
        item->negativeRetryStartTime = now;
    }
    if (now - *item->negativeRetryStartTime <= options_.negative_retry_limit) {
        ++item->negativeRetryCount;
        SaveAttempts(*item);
        // At the back: the later messages of its conversation go first. It is
        // tried again whenever its queue restarts (a completion in it, a new
        // message, a login, an account reload).
        PutBack(queue, item);
        if (std::any_of(queue.items.begin(), queue.items.end(),
                        [](const ItemPtr& queued) { return queued->negativeRetryCount == 0; })) {
            return true;
        }
        queue.wait = Wait::kRefused;
        return false;
    }
    const JournalKey key = item->takenKey != 0 ? item->takenKey : item->journalKey;
    Finished(*item, false,
             DiscardOf(item->message->conversationId, key,
                       LineSaying("[MessageSendingManager] Exceed max negative retry time. Discard "
                                  "message: " +
                                  source_id + ".")));
    HoldUntilWritten(item->message->conversationId, key);
    return true;
}

void MessageSendingManager::ReplaceWithText(const ItemPtr& item, Queue& queue) {
    const model::TaliqMessage& failed = *item->message;
    auto message = std::make_shared<model::TaliqMessage>();
    message->kind = model::TaliqMessage::kInstantMessage;
    message->sourceMessageId = failed.sourceMessageId;
    message->sender = failed.sender;
    message->receivers = failed.receivers;
    message->conversationId = failed.conversationId;
    message->conversationName = failed.conversationName;
    message->time = failed.time;
    message->text = MakeTransferFailedText(item->file->kind == model::KeltoFile::kImage, true);
    auto replacement = std::make_shared<SendMessageItem>();
    replacement->message = std::move(message);
    Watch(*replacement);
    // In the attachment's place, in memory and in the journal, its tries
    // begun afresh.
    replacement->sequence = item->sequence;
    replacement->journalKey = item->journalKey;
    if (replacement->journalKey != 0) {
        held_.Release(replacement->journalKey);
        held_.Hold(replacement->journalKey, replacement);
    }
    if (journal_ && replacement->journalKey != 0) {
        JournalEntry entry;
        entry.conversation = replacement->message->conversationId;
        entry.payload = EncodeJournalPayload(*replacement->message);
        journal_->Replace(replacement->journalKey, entry);
        SaveAttempts(*replacement);
    }
    PutBack(queue, std::move(replacement));
}

void MessageSendingManager::Append(Queue& queue, ItemPtr item) {
    // The items in negative retry are the queue's tail (PutBack keeps them
    // there), so their start is found from the back: a queue of thousands
    // costs an append nothing while none of them retries.
    auto last_fresh =
        std::find_if(queue.items.rbegin(), queue.items.rend(),
                     [](const ItemPtr& queued) { return queued->negativeRetryCount == 0; });
    queue.items.insert(last_fresh.base(), std::move(item));
    CountQueued();
}

void MessageSendingManager::PutBack(Queue& queue, ItemPtr item) {
    if (item->negativeRetryCount != 0) {
        queue.items.push_back(std::move(item));
    } else {
        auto place = std::find_if(
            queue.items.begin(), queue.items.end(), [&](const ItemPtr& queued) {
                return queued->negativeRetryCount != 0 || queued->sequence > item->sequence;
            });
        queue.items.insert(place, std::move(item));
    }
    CountQueued();
}

bool MessageSendingManager::Remove(Queue& queue, const ItemPtr& item) {
    auto it = std::find(queue.items.begin(), queue.items.end(), item);
    if (it == queue.items.end()) {
        return false;
    }
    queue.items.erase(it);
    queued_.fetch_sub(1);
    return true;
}

void MessageSendingManager::EndAttemptInMemory(Queue& queue, const ItemPtr& item) {
    if (!Remove(queue, item) && std::exchange(item->leftBehind, false)) {
        queued_.fetch_sub(1);
    }
}

MessageSendingManager::Wait MessageSendingManager::SideOf(const SendMessageItem& item) {
    if (!item.uploading) {
        return Wait::kTaliq;
    }
    // Images go to the CDN, other files to Brel.
    return item.file && item.file->kind == model::KeltoFile::kImage ? Wait::kCdn : Wait::kBrel;
}

MessageSendingManager::Wait MessageSendingManager::FirstSideOf(const SendMessageItem& item) {
    if (!item.file || item.message->file) {
        return Wait::kTaliq;
    }
    return item.file->kind == model::KeltoFile::kImage ? Wait::kCdn : Wait::kBrel;
}

bool MessageSendingManager::Calls(const SendMessageItem& item, Wait side) {
    // Every message ends with its send.
    return side == Wait::kTaliq || FirstSideOf(item) == side;
}

Outage& MessageSendingManager::OutageOf(Wait side) {
    return *outages_[static_cast<std::size_t>(side)];
}

void MessageSendingManager::Watch(SendMessageItem& item) {
    const Wait side = FirstSideOf(item);
    item.lone.Watch(static_cast<int>(side), OutageOf(side).through());
}

bool MessageSendingManager::WaitFor(Queue& queue, const SendMessageItem& item, const Result& result,
                                    Outage::Ticket probe) {
    const Wait side = SideOf(item);
    const bool head = IsHead(queue, item);
    if (head) {
        queue.wait = side;
    }
    if (side == Wait::kTaliq && IsTaliqUnreached(result)) {
        // Never reached Taliq: any answer it gives ends the wait.
        OutageOf(side).FailedUnreached(probe, item.cgiAnswersAtSend);
    } else {
        OutageOf(side).Failed(probe);
    }
    return head;
}

bool MessageSendingManager::IsHead(const Queue& queue, const SendMessageItem& item) {
    return !queue.items.empty() && queue.items.front().get() == &item;
}

void MessageSendingManager::SeenThrough(Wait side) {
    if (OutageOf(side).Through()) {
        outageRetries_.fetch_add(1);
        RetryWaiting(side);
    }
}

void MessageSendingManager::RetryWaiting(Wait wait) {
    for (auto& [conversation_id, queue] : queues_) {
        if (queue.wait == wait) {
            queue.wait = Wait::kNone;
            StartNext(queue);
        }
    }
}

bool MessageSendingManager::ProbeOne(Wait side) {
    outageRetries_.fetch_add(1);
    if (!CanSend() && !sendingForStop_) {
        // Nothing can start now: the try is kept, and offered again when
        // sends can start (RetryAll).
        return true;
    }
    if (sending_.size() >= options_.max_in_flight) {
        // Kept for a conversation that will call the server when a place
        // frees (PlaceFreed offers it first); with none, the next wait is
        // armed now rather than once a place has freed for nobody.
        return WantsTry(side, true);
    }
    Outage& outage = OutageOf(side);
    std::string& last = lastProbed_[static_cast<std::size_t>(side)];
    // From the conversation after the last one that tried, round to it: a
    // message refused for good cannot take every turn.
    std::vector<std::string> waiting;
    for (auto it = queues_.upper_bound(last); it != queues_.end(); ++it) {
        if (it->second.wait == side) {
            waiting.push_back(it->first);
        }
    }
    for (auto it = queues_.begin(); it != queues_.end() && it->first <= last; ++it) {
        if (it->second.wait == side) {
            waiting.push_back(it->first);
        }
    }
    // Whoever takes the try goes ahead of those refused a place.
    const Wait offered = std::exchange(tryOffered_, side);
    struct Restore {
        Wait& target;
        Wait value;
        ~Restore() { target = value; }
    } restore{tryOffered_, offered};
    for (const std::string& conversation_id : waiting) {
        if (sending_.size() >= options_.max_in_flight) {
            // The one before took the last place without the try (it called
            // another server first, or none): the rest keep waiting here and
            // the try is kept for the place that frees.
            return true;
        }
        auto found = queues_.find(conversation_id);
        if (found == queues_.end() || found->second.wait != side ||
            (!CanSend() && !SendsForStop(found->second))) {
            // Gone, moved on, or kept for the restart by the stop.
            continue;
        }
        found->second.wait = Wait::kNone;
        StartNext(found->second);
        if (!outage.probe_due()) {
            last = conversation_id;
            return true;
        }
        // Its head calls another server first (the journal's bound took the
        // one that waited, or its upload goes before its send), or cannot
        // start now: the try is this server's, and goes on to the next.
    }
    // Still due: kept for a conversation refused a place or held whose
    // message calls the server, which starts as the place frees (PlaceFreed)
    // or the hold lifts, rather than spent on a further step with nobody.
    return !outage.probe_due() || WantsTry(side, false);
}

bool MessageSendingManager::WantsTry(Wait side, bool waiting_on_it) {
    for (const auto& [conversation_id, queue] : queues_) {
        if (queue.items.empty()) {
            continue;
        }
        // Refused a place, held by a discard not yet in the file, or waiting
        // on another server's try (its upload's): it starts by itself and
        // takes the try of each server its message calls as it gets there
        // (the upload's, then the send's). So a try kept while it held
        // outlives the hold.
        const bool on_another = static_cast<std::size_t>(queue.wait) < kServers &&
                                queue.wait != side;
        const bool will_start =
            queue.wait == Wait::kPlace || queue.wait == Wait::kRemoval || on_another;
        if ((waiting_on_it && queue.wait == side) ||
            (will_start && Calls(*queue.items.front(), side))) {
            return true;
        }
    }
    return false;
}

void MessageSendingManager::EndProbe(SendMessageItem& item) {
    if (item.probeSide != Wait::kNone) {
        GiveBack(std::exchange(item.probeSide, Wait::kNone), std::exchange(item.probe, {}), true);
    }
}

void MessageSendingManager::GiveBack(Wait side, Outage::Ticket ticket, bool called) {
    if (called) {
        OutageOf(side).Ended(ticket);
    } else {
        // Not a try after all.
        probes_.fetch_sub(1);
        OutageOf(side).Unused(ticket);
    }
}

bool MessageSendingManager::DropOldestWaiting(const std::string& keep) {
    auto oldest_queue = queues_.end();
    std::deque<ItemPtr>::iterator oldest;
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
        for (auto item = it->second.items.begin(); item != it->second.items.end(); ++item) {
            if ((*item)->sendStartTime) {
                continue;
            }
            if (oldest_queue == queues_.end() || (*item)->sequence < (*oldest)->sequence) {
                oldest_queue = it;
                oldest = item;
            }
        }
    }
    if (oldest_queue == queues_.end()) {
        return false;
    }
    const ItemPtr item = *oldest;
    oldest_queue->second.items.erase(oldest);
    queued_.fetch_sub(1);
    if (oldest_queue->second.items.empty() && oldest_queue->first != keep) {
        queues_.erase(oldest_queue);
    }
    // No journal: nothing to leave first.
    Counted(DiscardLineFor(kTag, base::ServerTextForLog(item->message->sourceMessageId)))();
    return true;
}

void MessageSendingManager::ArmTimer() {
    // A new expiry cancels a wait still pending from before a Stop: that stale
    // wait ends as cancelled and does nothing.
    timer_->timer.expires_after(options_.tick_period);
    timerArmed_.store(true);
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    timer_->timer.async_wait([weak](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->OnTimer(error);
        }
    });
}

void MessageSendingManager::OnTimer(const boost::system::error_code& error) {
    // Behind an answer held for its time-out, a message waits a tick at most.
    TakeRecorded(false);
    timerWaitsEnded_.fetch_add(1);
    if (error != boost::asio::error::operation_aborted) {
        // A cancelled wait was replaced by a newer one, which is pending.
        timerArmed_.store(false);
    }
    if (error == boost::asio::error::operation_aborted || !running_.load()) {
        KeepTakenTails();
        return;
    }
    if (journal_) {
        // A journal that could not be opened, or has no room, is tried again.
        journal_->TryReopen();
        KeepMemoryOnlyTails();
    }
    const TimePoint now = options_.now();
    bool left_behind = false;
    for (auto& [conversation_id, queue] : queues_) {
        if (queue.items.empty()) {
            continue;
        }
        const ItemPtr front = queue.items.front();
        if (front->sendStartTime) {
            // While Taliq is out of reach a slow attempt is the outage's, and
            // the one behind it would only meet the same. Only an upload is
            // left behind: a message on the wire holds its conversation until
            // it is answered (two at once could both be repeated after a
            // crash, or overtake each other), and one waiting for the wire
            // keeps its place, or a refusal would send it after its successor.
            const bool any_away = std::any_of(outages_.begin(), outages_.end(),
                                              [](const auto& outage) { return outage->away(); });
            if (!any_away && front->uploading &&
                now - *front->sendStartTime >= options_.slow_attempt) {
                // Its attempt goes on and still reports; the conversation
                // goes on without it. It keeps its place in memory until it
                // ends: a failure puts it back into its queue.
                queue.items.pop_front();
                front->leftBehind = true;
                left_behind = true;
                StartNext(queue);
            }
        } else if (front->delayedRetryTime && front->negativeRetryCount == 0 &&
                   now - *front->delayedRetryTime >= options_.delayed_retry) {
            StartNext(queue);
        }
    }
    if (left_behind && (moreInJournal_ || !skipped_.empty())) {
        // Its conversation has room for what waits behind it in the journal.
        Refill();
    }
    WakeForgotten();
    ArmTimer();
}

const char* MessageSendingManager::NameOf(Wait wait) {
    struct Named {
        Wait wait;
        const char* name;
    };
    // In the enum's order, one for each: the build fails when they part.
    static constexpr Named kNames[] = {
        {Wait::kTaliq, "Taliq"},
        {Wait::kCdn, "the CDN"},
        {Wait::kBrel, "Brel"},
        {Wait::kLogin, "the login"},
        {Wait::kAlone, "its own backoff"},
        {Wait::kDelayed, "its delayed retry"},
        {Wait::kRefused, "its next start"},
        {Wait::kPlace, "a place"},
        {Wait::kRemoval, "a discard's removal"},
        {Wait::kNone, "nothing"},
    };
    static_assert(std::size(kNames) == static_cast<std::size_t>(Wait::kNone) + 1);
    static_assert([] {
        for (std::size_t index = 0; index < std::size(kNames); ++index) {
            if (kNames[index].wait != static_cast<Wait>(index)) {
                return false;
            }
        }
        return true;
    }());
    return kNames[static_cast<std::size_t>(wait)].name;
}

bool MessageSendingManager::WillWake(const Queue& queue) const {
    const SendMessageItem& head = *queue.items.front();
    switch (queue.wait) {
        case Wait::kTaliq:
        case Wait::kCdn:
        case Wait::kBrel:
            return outages_[static_cast<std::size_t>(queue.wait)]->away();
        case Wait::kLogin:
            return !loginSession_->IsLoggedIn();
        case Wait::kAlone:
            // Its own timer.
            return true;
        case Wait::kDelayed:
            return head.delayedRetryTime.has_value();
        case Wait::kRefused:
            // The items in negative retrying are the queue's tail.
            return head.negativeRetryCount != 0;
        case Wait::kPlace:
            return sending_.size() >= options_.max_in_flight;
        case Wait::kRemoval:
            return unwrittenDiscards_.Holds(head.message->conversationId);
        case Wait::kNone:
            return false;
    }
    return false;
}

void MessageSendingManager::WakeForgotten() {
    if (!CanSend()) {
        // Everything waits for the login, the reload or the Start.
        return;
    }
    if (loginNoticeDue_) {
        // Logged in again, its notice on its way here: it starts what
        // waited. Not forever: a notice that never comes is the check's.
        constexpr auto kNoticeWait = std::chrono::seconds(1);
        const auto now = std::chrono::steady_clock::now();
        if (!loginBackAt_) {
            loginBackAt_ = now;
        }
        if (now - *loginBackAt_ < kNoticeWait) {
            return;
        }
        loginNoticeDue_ = false;
        loginBackAt_.reset();
    }
    if (journal_ && (moreInJournal_ || !skipped_.empty()) && HasRoom()) {
        const std::uint64_t loaded = journalLoaded_.load();
        const std::uint64_t queued = queued_.load();
        const std::size_t in_flight = sending_.size();
        Refill();
        if (journalLoaded_.load() != loaded) {
            wokenByTick_.fetch_add(1);
            base::LogRecord() << "[MessageSendingManager] The tick's check found "
                              << journalLoaded_.load() - loaded
                              << " messages unread in the journal while memory had room: read. "
                                 "Memory held "
                              << queued << " of " << options_.max_waiting_items << ", "
                              << in_flight << " in flight.";
        }
    }
    std::set<std::string> in_flight;
    for (const auto& [item, sender] : sending_) {
        in_flight.insert(item->message->conversationId);
    }
    for (auto& [conversation_id, queue] : queues_) {
        if (queue.items.empty() || in_flight.count(conversation_id) != 0 || WillWake(queue)) {
            queue.idleTicks = 0;
            continue;
        }
        // Two ticks in a row: not a moment between a state's end and the
        // task that acts on it.
        if (++queue.idleTicks < 2) {
            continue;
        }
        queue.idleTicks = 0;
        wokenByTick_.fetch_add(1);
        base::LogRecord() << "[MessageSendingManager] The tick's check found conversation "
                          << base::ServerTextForLog(conversation_id)
                          << " holding messages with nothing in flight and nothing to wake it: "
                             "started. It waited for "
                          << NameOf(queue.wait) << ".";
        queue.wait = Wait::kNone;
        StartNext(queue);
    }
}

void MessageSendingManager::RetryAll() {
    // Those refused a place first, in their order; the rest join behind
    // them if the places run out.
    StartRefusedAPlace();
    for (auto& [conversation_id, queue] : queues_) {
        StartNext(queue);
    }
    // Sends may start again: what waits in the journal is read if nothing
    // that started will free the room for it.
    if (moreInJournal_ || !skipped_.empty()) {
        Refill();
    }
    // A try that came due while nothing could start goes to what waits.
    for (const auto& outage : outages_) {
        outage->Resume();
    }
}

void MessageSendingManager::ReloadAccounts() {
    const KeltoUserList users = databaseMonitor_->GetAccounts();
    validAccounts_.clear();
    for (const auto& user : users) {
        if (user && !user->excluded) {
            validAccounts_.insert(base::ToLower(base::WideToUtf8(user->account)));
        }
    }
    base::LogRecord() << "[MessageSendingManager] Database is changed, updated all accounts. "
                         "Account count: "
                      << validAccounts_.size() << ".";
    accountReloads_.fetch_add(1);
    RetryAll();
}

}  // namespace taliq::logic
