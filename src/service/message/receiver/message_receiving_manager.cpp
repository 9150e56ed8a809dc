#include "service/message/receiver/message_receiving_manager.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "common/base/ipc/interprocess_message.h"
#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/proxy/proxy_config.h"
#include "common/base/statistic/statistic_event.h"
#include "common/base/system/memory_trimmer.h"
#include "common/base/thread/thread.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/session.h"
#include "common/protocol/cgi/pb/proxy_config.pb.h"
#include "common/protocol/protobuf_support.h"
#include "service/config/config_manager.h"
#include "service/login/taliq_login_session.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/journal/message_journal.h"
#include "service/message/retry/kelto_failure.h"
#include "service/message/retry/taliq_failure.h"
#include "service/result/cgi_result.h"
#include "service/statistic/statistic_manager.h"

namespace taliq::logic {

namespace {

constexpr const char* kReceivingManagerTag = "[MessageReceivingManager] ";

bool IsImageFile(const model::TaliqFile& file) {
    return file.type == model::TaliqFile::kUrlImage || file.type == model::TaliqFile::kCdnImage;
}

// A download from Taliq's own services (Brel, the CDN) that found Taliq out of
// reach: the file is not at fault, as ClassifyTaliqFailure tells for a send.
// A picture at a plain address may live anywhere: a host that is gone for good
// must not hold its conversation, so it keeps the retry rules of a refusal.
bool DownloadFoundTaliqAway(const model::TaliqFile& file, const Result& result) {
    return file.type != model::TaliqFile::kUrlImage &&
           ClassifyTaliqFailure(result) == FailureKind::kUnreachable;
}

// A download that failed with an answer of its server: the server is there,
// if only to refuse it.
bool DownloadAnswered(const Result& result) {
    return result.transportError == 0 && result.serverStatus != 0 &&
           ClassifyTaliqFailure(result) == FailureKind::kRefused;
}

}  // namespace

struct MessageReceivingManager::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

MessageReceivingManager::MessageReceivingManager(MessageReceivingManagerOptions options)
    : options_(std::move(options)) {}

MessageReceivingManager::~MessageReceivingManager() = default;

template <typename Task>
void MessageReceivingManager::PostHere(Task task) {
    receive_thread_->Post([weak = weak_self_, task = std::move(task)]() mutable {
        if (auto self = weak.lock()) {
            task(*self);
        }
    });
}

bool MessageReceivingManager::Initialize(
    const std::shared_ptr<TaliqLoginSession>& login_session,
    const std::shared_ptr<TaliqListenerInterface>& taliq_listener,
    const std::shared_ptr<network::CgiSession>& cgi_session,
    const std::shared_ptr<ConfigManager>& config_manager,
    const std::shared_ptr<KeltoMessageSessionInterface>& message_session,
    const std::shared_ptr<FileReceivingManagerInterface>& file_receiving_manager,
    const std::shared_ptr<StatisticManager>& statistic_manager,
    std::shared_ptr<base::InterprocessMessageSource> message_source) {
    weak_self_ = weak_from_this();
    login_session_ = login_session;
    taliq_listener_ = taliq_listener;
    cgi_session_ = cgi_session;
    config_manager_ = config_manager;
    message_session_ = message_session;
    file_receiving_manager_ = file_receiving_manager;
    statistic_manager_ = statistic_manager;
    message_source_ = std::move(message_source);
    auto threads = base::ThreadManager::Instance();
    ui_thread_ = options_.ui_thread ? options_.ui_thread : threads->ui_thread;
    receive_thread_ = options_.receive_thread ? options_.receive_thread
                                              : threads->receive_message_thread;
    auto network_thread = options_.network_thread ? options_.network_thread
                                                  : threads->network_thread;
    if (!receive_thread_ || !receive_thread_->GetIoService() || !ui_thread_ || !network_thread ||
        !cgi_session_ || !config_manager_ || !message_session_ || !file_receiving_manager_) {
        return false;
    }
    auto& io = *receive_thread_->GetIoService();
    timer_ = std::make_unique<Timer>(io);
    journal_timer_ = std::make_unique<Timer>(io);
    // Each side's retry on its own backoff; `offer` runs on this thread.
    auto outage = [&](std::function<bool(MessageReceivingManager&)> offer) {
        return std::make_unique<Outage>(
            io, options_.unreachable_first_wait, options_.unreachable_longest_wait,
            [weak = weak_self_, offer = std::move(offer)] {
                auto self = weak.lock();
                return self && offer(*self);
            });
    };
    kelto_outage_ = outage(&MessageReceivingManager::OnKeltoWaitEnded);
    fetch_outage_ = outage(&MessageReceivingManager::OnFetchWaitEnded);
    for (const Server server : {kCdn, kBrel}) {
        FileServerFor(server).outage = outage([server](MessageReceivingManager& manager) {
            return manager.OnFileServerWaitEnded(server);
        });
    }
    network_session_ = std::make_shared<network::Session>(network_thread, message_source_);
    max_delivering_ = options_.max_concurrent_deliveries != 0
                          ? options_.max_concurrent_deliveries
                          : std::max<std::size_t>(1, file_receiving_manager_->concurrent_limit());

    // First of all on the ReceiveMessageThread, before any trigger below can
    // fetch: what a stopped or killed run held, and the id it got to.
    PostHere([](MessageReceivingManager& manager) { manager.Recover(); });
    if (options_.journal) {
        // A journal that could not be opened at the start is read back once
        // it opens.
        options_.journal->AddOpenedListener([weak = weak_self_] {
            if (auto self = weak.lock()) {
                self->PostHere([](MessageReceivingManager& manager) { manager.Recover(); });
            }
        });
        // A fetch the full disk held back goes as soon as any write finds
        // room, not at the journal timer's next turn.
        options_.journal->AddRoomListener([weak = weak_self_] {
            if (auto self = weak.lock()) {
                self->PostHere([](MessageReceivingManager& manager) { manager.FetchIfRoom(); });
            }
        });
        // What the bound took from this direction in the other's write. Its
        // rows stay until this thread has handled the notice (DropDiscarded),
        // and a delivery's found under way until it ends: the bound can take
        // an item in the moment its delivery starts, and a kill during that
        // delivery must leave it to the next run, not gone unsaid.
        options_.journal->SetDiscardListener(
            JournalDirection::kToKelto,
            [weak = weak_self_](const std::vector<JournalItem>& items) {
                if (auto self = weak.lock()) {
                    self->PostHere([items](MessageReceivingManager& manager) {
                        manager.DropDiscarded(items);
                    });
                }
            },
            true);
    }

    message_session_->AddReadyListener([weak = weak_self_] {
        if (auto self = weak.lock()) {
            self->PostHere([](MessageReceivingManager& manager) {
                manager.OnKeltoBack(false);
                manager.ProcessNext();
            });
        }
    });

    if (login_session_) {
        login_session_->AddListener([weak = weak_self_] {
            if (auto self = weak.lock()) {
                self->PostHere([](MessageReceivingManager& manager) { manager.OnLoginFinished(); });
            }
        });
    }
    if (taliq_listener_) {
        taliq_listener_->AddSubscriber([weak = weak_self_](const PushedMessage& pushed) {
            if (auto self = weak.lock()) {
                self->PostHere([pushed](MessageReceivingManager& manager) {
                    manager.OnPushedMessage(pushed);
                });
            }
        });
    }
    return true;
}

void MessageReceivingManager::Start() {
    if (taliq_listener_) {
        taliq_listener_->Start();
    }
    PostHere([](MessageReceivingManager& manager) {
        manager.started_ = true;
        manager.ProcessNext();
        manager.ArmTimer();
        if (manager.options_.journal) {
            manager.ArmJournalTimer();
        }
    });
}

void MessageReceivingManager::Stop() {
    if (taliq_listener_) {
        taliq_listener_->Stop();
    }
    PostHere([](MessageReceivingManager& manager) {
        manager.stopped_ = true;
        manager.timer_->timer.cancel();
        manager.journal_timer_->timer.cancel();
        manager.StopOutages();
    });
}

void MessageReceivingManager::RunHereAndWait(std::function<void(MessageReceivingManager&)> task) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    receive_thread_->Post([weak = weak_self_, ran, task = std::move(task)] {
        if (auto self = weak.lock()) {
            task(*self);
        }
        ran->set_value();
    });
    // Bounded: a thread that no longer runs keeps nothing waiting.
    done.wait_for(std::chrono::seconds(10));
}

void MessageReceivingManager::HandOnForStop() {
    if (!receive_thread_) {
        return;
    }
    const auto give_up = std::chrono::steady_clock::now() + options_.stop_delivery_wait;
    // Shared: a task the bounded wait left behind may still run.
    auto delivering = std::make_shared<std::atomic<bool>>(false);
    RunHereAndWait([delivering](MessageReceivingManager& manager) {
        delivering->store(manager.StartHandingOn());
    });
    // What waits for a time of its own (its backoff, the next list after a
    // refusal) or for a server's try is tried again at each round, the
    // rounds at most the first step apart and the last in the wait's last
    // half step.
    auto rounds = std::make_shared<StopRounds>(options_.unreachable_first_wait, give_up);
    while (delivering->load() && std::chrono::steady_clock::now() < give_up) {
        // The deliveries' calls into KELTO run on the UIThread, which the
        // service's stop holds here.
        base::ThreadManager::Instance()->RunUiThreadPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Each delivery's end starts the next that can go: the stop waits
        // until KELTO has taken everything, or the wait is over.
        RunHereAndWait([delivering, rounds](MessageReceivingManager& manager) {
            if (rounds->Due()) {
                manager.TryAgainForStop();
            }
            delivering->store(manager.delivering_ != 0 || manager.HoldsUntaken());
        });
    }
    RunHereAndWait([](MessageReceivingManager& manager) {
        manager.delivering_for_stop_ = false;
        manager.StopOutages();
    });
}

bool MessageReceivingManager::StartHandingOn() {
    if (options_.journal && !options_.journal->IsOpen()) {
        // At once, not at the journal timer's next turn: the other program
        // may have let go of it since.
        options_.journal->TryReopen(true);
    }
    if (options_.journal && options_.journal->IsOpen()) {
        if (options_.journal->AwaitingAdoption(JournalDirection::kToKelto)) {
            // What memory took goes into it behind what it held (KeepForStop
            // writes what this could not).
            Recover();
        }
        return false;
    }
    if (!HoldsUntaken()) {
        return false;
    }
    std::size_t held = 0;
    for (const auto& [key, conversation] : conversations_) {
        held += conversation.items.size();
    }
    if (options_.journal) {
        base::LogRecord() << kReceivingManagerTag
                          << "The message journal cannot be read at the stop: the " << held
                          << " messages held in memory only are delivered into KELTO first.";
    } else {
        base::LogRecord() << kReceivingManagerTag << "No message journal keeps the " << held
                          << " messages held in memory: they are delivered into KELTO first.";
    }
    delivering_for_stop_ = true;
    // Whatever each waits for, it is tried now, and again at each round.
    TryAgainForStop();
    return delivering_ != 0 || HoldsUntaken();
}

void MessageReceivingManager::TryAgainForStop() {
    if (!delivering_for_stop_) {
        return;
    }
    // A server's try comes now; its conversations follow it.
    kelto_outage_->Hurry();
    for (auto& file_server : file_servers_) {
        file_server.outage->Hurry();
    }
    // Memory alone holds every item now. A server's conversations wait for
    // its try, one of a removal for its line; the rest for a list or a time
    // the stop cannot wait for.
    for (auto& [key, conversation] : conversations_) {
        if (conversation.wait == Wait::kNextList || conversation.wait == Wait::kAlone) {
            conversation.wait = Wait::kTurn;
            Schedule(key);
        }
    }
    ProcessNext();
}

void MessageReceivingManager::StopOutages() {
    kelto_outage_->Stop();
    fetch_outage_->Stop();
    for (auto& file_server : file_servers_) {
        file_server.outage->Stop();
    }
}

void MessageReceivingManager::KeepForStop() {
    if (!receive_thread_) {
        return;
    }
    RunHereAndWait([](MessageReceivingManager& manager) {
        if (manager.options_.journal) {
            manager.KeepMemoryOnly(true);
            manager.DiscardTakenUnderWay();
        }
        manager.SaveForStop();
    });
}

void MessageReceivingManager::SaveForStop() {
    if (!HoldsUntaken()) {
        return;
    }
    // The first message KELTO has not taken, and how many more it has not;
    // one without an id has no place to fetch it again from, and hides none.
    std::uint64_t first = UINT64_MAX;
    std::size_t untaken = 0;
    std::size_t without_id = 0;
    for (const auto& [key, conversation] : conversations_) {
        for (const ItemPointer& item : conversation.items) {
            // With no journal every item is memory's alone.
            if (!options_.journal ||
                (item->list != 0 && item->key == 0 && !item->discarded_in_flight)) {
                ++untaken;
                if (item->message->id == 0) {
                    ++without_id;
                } else {
                    first = std::min(first, item->message->id);
                }
            }
        }
    }
    if (untaken == 0) {
        return;
    }
    const char* taken = options_.journal
                            ? " messages taken while the message journal could not be read "
                            : " messages taken with no message journal ";
    if (first == UINT64_MAX) {
        base::LogRecord() << kReceivingManagerTag << untaken << taken
                          << "were not delivered before the stop and are lost with it: they came "
                             "without an id, so no fetch gives them again.";
        return;
    }
    if (options_.journal) {
        SaveFetchPosition(first - 1);
    } else if (config_manager_->GetLocalMaxMessageId() > first - 1) {
        // With no journal the position moved as each list was fetched: back
        // to before the first KELTO has not taken, so the next run fetches
        // it again rather than lose it.
        config_manager_->SetLocalMaxMessageId(first - 1);
    }
    base::LogRecord line;
    line << kReceivingManagerTag << untaken << taken
         << "were not delivered before the stop: the next run fetches them again from message "
         << first << ", with those after it that were";
    if (without_id != 0) {
        line << "; " << without_id
             << " of them came without an id, and come again only if they came after it";
    }
    line << ".";
}

void MessageReceivingManager::DiscardTakenUnderWay() {
    for (auto& [key, conversation] : conversations_) {
        if (!conversation.delivering || conversation.items.empty() ||
            !conversation.items.front()->discarded_in_flight) {
            continue;
        }
        // The journal's bound took it as its delivery began, and the stop
        // ends that delivery: its row leaves now, its line once that is in
        // the file (a full disk leaves both to the next run). A late answer
        // finds it gone.
        const ItemPointer item = conversation.items.front();
        if (item->attempts.negative_rounds > 0) {
            --negative_items_;
        }
        conversation.items.pop_front();
        --items_;
        options_.journal->Dropped(
            std::exchange(item->taken_key, 0), JournalCommit::kNow, nullptr,
            DiscardLineFor(kReceivingManagerTag, std::to_string(item->message->id)));
    }
}

void MessageReceivingManager::ArmTimer() {
    if (stopped_) {
        return;
    }
    timer_->timer.expires_after(options_.fetch_period);
    timer_->timer.async_wait([weak = weak_self_](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->OnTimer(error);
        }
    });
}

void MessageReceivingManager::OnTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || stopped_) {
        return;
    }
    base::LogRecord() << kReceivingManagerTag << "Fetch messages timer triggered.";
    if (options_.journal) {
        // A journal that could not be opened, or has no room, is tried again.
        options_.journal->TryReopen();
    }
    RequestFetch();
    ArmTimer();
}

void MessageReceivingManager::ArmJournalTimer() {
    if (stopped_) {
        return;
    }
    journal_timer_->timer.expires_after(options_.journal_retry_period);
    journal_timer_->timer.async_wait([weak = weak_self_](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->OnJournalTimer(error);
        }
    });
}

void MessageReceivingManager::OnJournalTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || stopped_) {
        return;
    }
    // Writes again what failed, whichever path asked for it (the fetch
    // timer's call is a minute apart): nothing else may write while the
    // bridge is idle, and a crash would bring back what was delivered or
    // discarded meanwhile. Also looks for room again, and opens a file that
    // could not be opened.
    options_.journal->TryReopen();
    if (adoption_pending_) {
        FinishAdoption();
    } else if (MemoryAheadOfFile()) {
        // What memory took while the file could not be written (an adoption
        // on a full disk): no list may come to carry it in.
        KeepMemoryOnly();
    }
    FetchIfRoom();
    ArmJournalTimer();
}

void MessageReceivingManager::OnLoginFinished() {
    if (fetching_ || stopped_) {
        return;
    }
    base::LogRecord() << kReceivingManagerTag << "Login finished.";
    // A login is no answer of the fetches: one that failed keeps its wait.
    RequestFetch();
}

void MessageReceivingManager::OnPushedMessage(const PushedMessage& pushed) {
    const std::uint64_t id = pushed.message_id;
    if (stopped_) {
        // Nothing.
    } else if (fetching_) {
        base::LogRecord() << kReceivingManagerTag << "Fetching messages, ignore the pushed message.";
    } else {
        const std::uint64_t last_id = LastReceivedId();
        if (id > last_id) {
            // Even the very next id is fetched: what a push carries is not
            // authenticated, so it is never delivered or obeyed as it stands.
            if (id == last_id + 1) {
                base::LogRecord() << kReceivingManagerTag << "Receive new message notification. MessageId: " << id
                                  << ".";
            } else {
                base::LogRecord() << kReceivingManagerTag << "New message id(" << id << "), local max message id("
                                  << last_id << "), fetch messages from server.";
            }
            // Says that messages wait, not that the fetches are answered:
            // while they fail, the fetch comes when their wait ends.
            RequestFetch();
        } else {
            base::LogRecord() << kReceivingManagerTag << "New message id(" << id << "), local max message id("
                              << last_id << "), ignore the pushed message.";
        }
    }
    ++pushes_handled_;
}

void MessageReceivingManager::RequestFetch() {
    if (fetching_ || stopped_) {
        return;
    }
    if (wait_for_file_) {
        // Before the fetches' try is taken: a due one stays due for then.
        fetch_when_readable_ = true;
        return;
    }
    if (options_.journal && options_.journal->IsShort()) {
        // Before the fetches' try is taken: a due one stays due for then.
        FetchWhenRoom();
        return;
    }
    if (fetch_outage_->TryStart(fetch_probe_) == Outage::Start::kWait) {
        fetch_after_wait_ = true;
        return;
    }
    Fetch(LastReceivedId());
}

void MessageReceivingManager::Fetch(std::uint64_t last_id) {
    fetching_ = true;
    fetch_cgi_answers_ = network::CgiAnswersSeen();
    ++fetches_started_;
    base::LogRecord() << kReceivingManagerTag << "Begin fetching messages. LastMessageId: " << last_id << ".";
    const std::uint64_t begin = last_id == 0 ? 0 : last_id + 1;
    cgi_session_->FetchMessages(
        begin, last_id + options_.fetch_window,
        [weak = weak_self_](const std::shared_ptr<network::Response>& response,
                            const std::shared_ptr<protocol::FetchMessagesResponsePackage>& package) {
            if (auto self = weak.lock()) {
                self->OnFetchMessagesResponse(response, package);
            }
        });
}

void MessageReceivingManager::OnFetchMessagesResponse(
    const std::shared_ptr<network::Response>& response,
    const std::shared_ptr<protocol::FetchMessagesResponsePackage>& package) {
    fetching_ = false;
    const bool succeeded = response && response->curl_code == 0 &&
                           response->http_status == 200 && package && package->error_code == 0;
    const Outage::Ticket probe = std::exchange(fetch_probe_, {});
    if (!succeeded) {
        base::LogRecord() << kReceivingManagerTag << "Fetch taliq messages failed. "
                          << network::FormatCgiResult(response, package) << ".";
        const auto result = MakeCgiResult(response, package);
        const bool expired = result->transportError == 0 && package &&
                             package->error_code == network::kCgiSessionKeyExpired;
        if (expired && login_session_) {
            // The fetch after the login that follows the refresh takes it.
            login_session_->RefreshSessionKey();
        }
        if (!expired && ClassifyTaliqFailure(*result) == FailureKind::kUnreachable) {
            fetch_after_wait_ = true;
            ++taliq_unreachable_;
            if (IsTaliqUnreached(*result)) {
                fetch_outage_->FailedUnreached(probe, fetch_cgi_answers_);
            } else {
                fetch_outage_->Failed(probe);
            }
        } else {
            // Answered, if only to refuse: the fetches are there.
            fetch_outage_->Through();
        }
    } else {
        fetch_after_wait_ = false;
        fetch_outage_->Through();
        if (package->messages.empty()) {
            base::LogRecord() << kReceivingManagerTag << "Fetched empty messages.";
        } else {
            const bool taken = OnMessagesFetched(package->messages);
            if (taken && package->messages.size() >= options_.fetch_window && !stopped_) {
                RequestFetch();
            }
        }
    }
    fetch_outage_->Ended(probe);
    ++fetches_answered_;
}

bool MessageReceivingManager::OnMessagesFetched(
    const std::vector<std::shared_ptr<model::TaliqMessage>>& messages) {
    if (stopped_ && (!options_.journal || !options_.journal->IsOpen())) {
        // Memory alone would hold it, and nothing delivers it any more: Taliq
        // keeps it for the next run.
        base::LogRecord() << kReceivingManagerTag
                          << "The service is stopping: the fetched messages are left with Taliq.";
        return false;
    }
    std::uint64_t greatest = 0;
    const bool upgraded = config_manager_->HasUpgradedToTaliq();
    std::vector<std::shared_ptr<model::TaliqMessage>> deliveries;
    for (const auto& message : messages) {
        if (IsDelivery(*message, upgraded)) {
            deliveries.push_back(message);
        }
        greatest = std::max(greatest, message->id);
    }
    const std::uint64_t last_id = LastReceivedId();
    const std::uint64_t new_last_id = std::max(greatest, last_id);
    // The list and the id it moves to go into the journal together, before
    // anything of it is done: after a crash either both are there or
    // neither, so nothing taken is lost, and a list the journal cannot keep
    // is left with Taliq.
    std::vector<JournalKey> keys(deliveries.size(), 0);
    std::vector<JournalItem> discarded;
    if (options_.journal && (!deliveries.empty() || greatest > last_id)) {
        auto recorded = RecordList(deliveries, new_last_id, discarded);
        if (!recorded) {
            return false;
        }
        keys = std::move(*recorded);
    }
    if (greatest > last_id) {
        base::LogRecord() << kReceivingManagerTag << "Update local max message id to " << greatest << ".";
        if (!options_.journal) {
            config_manager_->SetLocalMaxMessageId(greatest);
        }
    }
    std::size_t delivery = 0;
    for (const auto& message : messages) {
        const bool queued = IsDelivery(*message, upgraded);
        Dispatch(message, upgraded, queued ? keys[delivery] : 0);
        delivery += queued ? 1 : 0;
    }
    if (taking_list_ != 0) {
        // What it had to deliver is counted now; what it did not is taken
        // as it stands.
        ListInMemoryTaken();
    }
    DropDiscarded(discarded);
    // A taken list brings the items in negative retry round again.
    Wake(Wait::kNextList);
    ProcessNext();
    return true;
}

bool MessageReceivingManager::IsDelivery(const model::TaliqMessage& message, bool upgraded) const {
    if (message.isChat) {
        return !upgraded;
    }
    if (message.isNotice) {
        return true;
    }
    if (message.isLogUploadCommand || message.isProxyChange || message.isUpgradeNotice) {
        return false;
    }
    return message.kind == model::TaliqMessage::kGroupOperation;
}

void MessageReceivingManager::Dispatch(const std::shared_ptr<model::TaliqMessage>& message,
                                       bool upgraded, JournalKey key) {
    if (message->isChat) {
        if (!message->file) {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoReceive);
        } else if (IsImageFile(*message->file)) {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoReceivePicture);
        } else {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoReceiveFile);
        }
        if (upgraded) {
            base::LogRecord() << kReceivingManagerTag << "Has upgrade to taliq, ignore the message. MessageId: "
                              << message->id << ".";
        } else {
            Enqueue(message, key);
        }
    } else if (message->isNotice) {
        Enqueue(message, key);
    } else if (message->isLogUploadCommand) {
        UploadLog();
    } else if (message->isProxyChange) {
        ChangeProxy(*message);
    } else if (message->isUpgradeNotice) {
        base::LogRecord() << kReceivingManagerTag << "Receive upgrade notification.";
        if (message_source_) {
            message_source_->Send(base::CheckUpgrade, 0);
        }
    } else if (message->kind == model::TaliqMessage::kGroupOperation) {
        Enqueue(message, key);
    } else {
        base::LogRecord() << kReceivingManagerTag << "Discard unknown message. MessageId: " << message->id << ".";
    }
}

void MessageReceivingManager::ChangeProxy(const model::TaliqMessage& message) {
    proxy_config::ProxyConfigItem item;
    if (!protocol::ParseWholeMessage(item, message.text)) {
        base::LogRecord() << kReceivingManagerTag << "proxy change, parse fail.";
        return;
    }
    // The item carries the proxy's password: the line names the proxy only.
    base::LogRecord() << kReceivingManagerTag << "proxy change: " << base::ServerTextForLog(item.address()) << ':'
                      << item.port() << ".";
    base::ProxyConfig::Instance()->Set(item.address(), static_cast<std::int32_t>(item.port()),
                                       item.username(), item.password());
}

void MessageReceivingManager::Schedule(const std::string& key) {
    auto it = conversations_.find(key);
    if (it == conversations_.end()) {
        return;
    }
    Conversation& conversation = it->second;
    if (conversation.items.empty() && !conversation.delivering) {
        conversations_.erase(it);
        if (conversations_.empty() && options_.memory_trimmer) {
            options_.memory_trimmer->Drained();
        }
        return;
    }
    if (conversation.delivering || conversation.wait != Wait::kTurn || conversation.items.empty()) {
        return;
    }
    if (!conversation.in_ready) {
        conversation.in_ready = true;
        ready_.push_back(key);
    }
}

void MessageReceivingManager::ProcessNext() {
    StartWhatCan();
    // A due try that nobody waits for any more (the bound took the heads
    // that waited, a hold lifted onto another server) is not kept due: its
    // next wait offers one.
    if (kelto_outage_->probe_due() && !WantsKeltosTry()) {
        kelto_outage_->NoneWaiting();
    }
    for (const Server server : {kCdn, kBrel}) {
        Outage& outage = *FileServerFor(server).outage;
        if (outage.probe_due() && !AnyWaitingOn(server) && !WillCall(server)) {
            outage.NoneWaiting();
        }
    }
}

void MessageReceivingManager::StartWhatCan() {
    while (delivering_ < max_delivering_ && started_ && (!stopped_ || delivering_for_stop_) &&
           !adoption_pending_) {
        // While KELTO is away only the one try after each wait starts, alone:
        // if it gets through, KELTO is back.
        if (kelto_outage_->away() && (!kelto_outage_->probe_due() || delivering_ != 0)) {
            return;
        }
        // A file server's due try goes to the conversation waiting on it
        // first, before anything else takes the place.
        std::optional<std::string> key = TakeFileServerWaiter();
        if (!key) {
            if (ready_.empty()) {
                return;
            }
            key = ready_.front();
            ready_.pop_front();
        }
        auto it = conversations_.find(*key);
        if (it == conversations_.end()) {
            continue;
        }
        Conversation& conversation = it->second;
        conversation.in_ready = false;
        if (conversation.delivering || conversation.items.empty() ||
            conversation.wait != Wait::kTurn) {
            continue;
        }
        ReceiveItem& head = *conversation.items.front();
        const auto server = FileServerOf(head);
        if (unwritten_discards_.Holds(*key)) {
            // A discard of it is not in the journal's file yet: nothing newer
            // of it starts. It waits where it would have started, so the try
            // it would have taken is kept for it: among those waiting on its
            // file server while that is away, else for the hold to lift
            // (KELTO's try).
            if (server && FileServerFor(*server).outage->away()) {
                WaitOnFileServer(*key, conversation, *server);
            } else {
                conversation.wait = Wait::kRemoval;
            }
            continue;
        }
        if (server) {
            // Its download: while that server is away, only the one try
            // after its wait.
            FileServer& file_server = FileServerFor(*server);
            if (file_server.outage->TryStart(head.file_probe) == Outage::Start::kWait) {
                WaitOnFileServer(*key, conversation, *server);
                continue;
            }
        }
        // KELTO's try, while it is away, goes with the one delivery that
        // starts: no other starts beside it, and the try is spent only by a
        // call into KELTO (given back when the delivery ends before one).
        kelto_outage_->TryStart(head.kelto_probe);
        StartDelivery(conversation);
    }
}

std::optional<std::string> MessageReceivingManager::TakeFileServerWaiter() {
    for (const Server server : {kCdn, kBrel}) {
        FileServer& file_server = FileServerFor(server);
        if (!file_server.outage->probe_due()) {
            continue;
        }
        auto& waiting = file_server.waiting;
        for (auto waiter = waiting.begin(); waiter != waiting.end();) {
            const std::string key = *waiter;
            auto it = conversations_.find(key);
            if (it == conversations_.end() || it->second.wait != WaitFor(server) ||
                it->second.delivering) {
                waiter = waiting.erase(waiter);
                continue;
            }
            if (!HeadCalls(it->second, server)) {
                // Its head no longer calls this server (the journal's bound
                // took the one that waited): it goes in its turn, and the try
                // stays this server's, for the next that waits on it.
                waiter = waiting.erase(waiter);
                it->second.wait = Wait::kTurn;
                Schedule(key);
                continue;
            }
            if (unwritten_discards_.Holds(key)) {
                // Held by a discard not yet in the file: it keeps its place,
                // and the try goes to the next that can take it, or waits
                // for it (DiscardWritten).
                ++waiter;
                continue;
            }
            waiting.erase(waiter);
            it->second.wait = Wait::kTurn;
            return key;
        }
    }
    return std::nullopt;
}

void MessageReceivingManager::StartDelivery(Conversation& conversation) {
    ItemPointer item = conversation.items.front();
    conversation.delivering = true;
    ++delivering_;
    if (item->attempts.negative_rounds > 0) {
        ++delivering_negative_;
    }
    most_delivering_ = std::max(most_delivering_.load(), delivering_);
    PublishCounts();
    // The journal's bound passes over it until the delivery ends: a crash
    // meanwhile leaves it for the next run, not gone without a line.
    MarkUnderWay(item, true);
    auto receiver = std::make_shared<MessageReceiver>(message_session_, file_receiving_manager_,
                                                      statistic_manager_, ui_thread_,
                                                      options_.download_root);
    receiver->SetMessage(item->message);
    receiver->SetProgress(item->progress);
    receiver->SetCallback([weak = weak_self_, item](const std::shared_ptr<Result>& result) {
        if (auto self = weak.lock()) {
            self->PostHere([item, result](MessageReceivingManager& manager) {
                manager.OnReceiveResult(item, result);
            });
        }
    });
    receiver->Receive();
}

void MessageReceivingManager::OnReceiveResult(const ItemPointer& item,
                                              const std::shared_ptr<Result>& result) {
    Conversation& conversation = conversations_[item->conversation];
    conversation.delivering = false;
    --delivering_;
    // Its key as the delivery ended; the mark stays on it until what becomes
    // of the item is decided below (Delivered and Dropped end it).
    item->under_way = false;
    const JournalKey under_way_key = item->key;
    if (item->attempts.negative_rounds > 0) {
        --delivering_negative_;
    }
    const auto kelto_error = result->GetValue<std::int32_t>(kResultKeltoError);
    const bool kelto_away = kelto_error && ClassifyKeltoFailure(*kelto_error) == FailureKind::kUnreachable;
    // KELTO answered, if only to refuse.
    const bool kelto_answered = result->Succeeded() || (kelto_error && !kelto_away);
    const auto server = FileServerOf(*item);
    // Its download got through (KELTO is called only after it), or its
    // server answered it with a refusal.
    const bool download_answered =
        server && (result->Succeeded() || kelto_error || DownloadAnswered(*result));
    // Its server answered it with a failure while others of its kind got
    // through: the failure holds its conversation alone.
    const bool kelto_alone = item->lone.OthersThrough(kKelto, kelto_outage_->through());
    const bool download_alone =
        server && IsOwnAnswerFailure(*result) &&
        item->lone.OthersThrough(*server, FileServerFor(*server).outage->through());
    if (conversation.items.empty() || conversation.items.front() != item) {
        // Discarded while under way: it is gone already.
    } else if (result->Succeeded()) {
        RemoveHead(conversation, true);
    } else if (item->discarded_in_flight) {
        // Kept only for the delivery under way when the journal's bound took
        // it: no retry from memory, and its line goes with its row (below).
        // Its own failure while KELTO answers the others says nothing of
        // KELTO.
        RemoveHead(conversation, false);
        if (kelto_away && !kelto_alone) {
            OnKeltoUnreachable(item->kelto_probe);
        }
    } else if (kelto_away && !FailedAlone(item, true, kKelto, kelto_outage_->through(), "KELTO")) {
        // Not the message's fault: it keeps its place and its counts.
        if (kelto_alone) {
            ++kelto_unreachable_;
            WaitAlone(conversation, *item);
        } else {
            OnKeltoUnreachable(item->kelto_probe);
        }
    } else if (!kelto_error && server && DownloadFoundTaliqAway(*item->message->file, *result) &&
               !FailedAlone(item, IsOwnAnswerFailure(*result), *server,
                            FileServerFor(*server).outage->through(),
                            *server == kCdn ? "the CDN" : "Brel")) {
        // Its file server out of reach: it waits for it, on its backoff.
        ++taliq_unreachable_;
        if (download_alone) {
            WaitAlone(conversation, *item);
        } else {
            WaitOnFileServer(item->conversation, conversation, *server);
            FileServerFor(*server).outage->Failed(item->file_probe);
        }
    } else if (!HandleFailure(conversation, item, result)) {
        conversation.wait = Wait::kNextList;
    }
    // What the servers told, once the item has its place.
    if (download_answered) {
        OnFileServerThrough(*server);
    }
    if (kelto_answered) {
        OnKeltoBack(true);
    }
    // A try whose end brought no word of its server (Through and Failed
    // took the ticket already): that server's next wait, or, when the
    // delivery never called it, the next conversation waiting takes it.
    // KELTO is not called when the download fails first or there are no
    // receivers; a file server is not when the download fails in a step of
    // its own before its request (its folder or target cannot be made). One
    // that cannot tell (a write failing after its server answered) spent it.
    if (const Outage::Ticket ticket = std::exchange(item->kelto_probe, {})) {
        if (result->GetValue<bool>(kResultKeltoCalled).value_or(false)) {
            kelto_outage_->Ended(ticket);
        } else {
            kelto_outage_->Unused(ticket);
        }
    }
    if (const Outage::Ticket ticket = std::exchange(item->file_probe, {})) {
        Outage& outage = *FileServerFor(*server).outage;
        if (result->code == kResultNoReceivers ||
            !result->GetValue<bool>(kResultServerCalled).value_or(true)) {
            outage.Unused(ticket);
        } else {
            outage.Ended(ticket);
        }
    }
    if (item->taken_key != 0 && options_.journal) {
        // The delivery the bound's notice found under way has ended: the row
        // the bound took leaves the file, and a failed one's line is said
        // once it has.
        const bool discarded = !result->Succeeded() && item->discarded_in_flight;
        const JournalKey key = std::exchange(item->taken_key, 0);
        options_.journal->Dropped(
            key, JournalCommit::kNow, nullptr,
            discarded
                ? DiscardOf(item->conversation, key,
                            DiscardLineFor(kReceivingManagerTag, std::to_string(item->message->id)))
                : DiscardLine{});
        if (discarded) {
            HoldUntilWritten(item->conversation, key);
        }
    }
    if (under_way_key != 0 && held_.Holds(under_way_key) && options_.journal) {
        // Still in the journal (waiting again, or its notice in its place):
        // the bound may take it again.
        options_.journal->SetUnderWay(under_way_key, false);
    }
    Schedule(item->conversation);
    PublishCounts();
    ProcessNext();
    ++deliveries_ended_;
}

bool MessageReceivingManager::FailedAlone(const ItemPointer& item, bool own_answer, Server server,
                                          std::uint64_t through, const char* side) {
    if (CountLoneFailure(own_answer, server, through, std::chrono::steady_clock::now(),
                         options_.lone_failure_spacing, item->lone,
                         item->attempts.lone_unreachable)) {
        SaveAttempts(item);
        if (item->attempts.lone_unreachable == kLoneFailuresRefused) {
            base::LogRecord() << kReceivingManagerTag << "Message " << item->message->id << " found "
                              << side << " away " << kLoneFailuresRefused
                              << " times while it answered the others: taken as refused.";
        }
    }
    return own_answer && item->attempts.lone_unreachable >= kLoneFailuresRefused;
}

bool MessageReceivingManager::HandleFailure(Conversation& conversation, const ItemPointer& item,
                                            const std::shared_ptr<Result>& result) {
    const model::TaliqMessage& message = *item->message;
    if (result->code == kResultNoReceivers) {
        RemoveHead(conversation, false,
                   LineSaying(std::string(kReceivingManagerTag) +
                              "Cannot retry failure. Discard message: " +
                              std::to_string(message.id) + "."));
        return true;
    }
    if (item->attempts.retries < options_.immediate_retries) {
        // Tried again at once, still at the head: a retry never lets a later
        // message of its conversation overtake it.
        ++item->attempts.retries;
        SaveAttempts(item);
        return true;
    }
    if (message.file) {
        base::LogRecord() << kReceivingManagerTag
                          << "Receive file message failed, generate a text message for replacing";
        // In the file's place, so the conversation keeps its order.
        conversation.items.front() = MakeReplacement(item);
        StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoReceive);
        return true;
    }
    if (item->attempts.negative_rounds >= options_.max_negative_retries) {
        RemoveHead(conversation, false,
                   LineSaying(std::string(kReceivingManagerTag) +
                              "Exceeds max negative retry count, discard message: " +
                              std::to_string(message.id) + "."));
    } else {
        base::LogRecord() << kReceivingManagerTag << "Enter negateive retrying. MessageId: " << message.id << ".";
        if (item->attempts.negative_rounds++ == 0) {
            ++negative_items_;
        }
        SaveAttempts(item);
        conversation.items.pop_front();
        conversation.items.push_back(item);
    }
    return std::any_of(conversation.items.begin(), conversation.items.end(),
                       [](const ItemPointer& queued) { return queued->attempts.negative_rounds == 0; });
}

std::uint64_t MessageReceivingManager::LastReceivedId() const {
    return journal_last_id_ ? *journal_last_id_ : config_manager_->GetLocalMaxMessageId();
}

MessageReceivingManager::ItemPointer MessageReceivingManager::MakeReplacement(
    const ItemPointer& item) {
    const model::TaliqMessage& failed = *item->message;
    auto replacement = std::make_shared<model::TaliqMessage>();
    replacement->id = failed.id;
    replacement->time = failed.time;
    replacement->sender = failed.sender;
    replacement->conversationId = failed.conversationId;
    replacement->conversationName = failed.conversationName;
    replacement->receivers = failed.receivers;
    // The group too, so the notice lands where the file would have.
    replacement->groupId = failed.groupId;
    replacement->text = MakeTransferFailedText(IsImageFile(*failed.file), false);
    auto next = std::make_shared<ReceiveItem>();
    next->message = std::move(replacement);
    next->conversation = item->conversation;
    // Its list is taken once the notice is.
    next->list = item->list;
    Watch(*next);
    // The notice takes the file's place in the journal too, its tries begun
    // afresh.
    if (item->key != 0 && options_.journal) {
        // Kept also when the write fails: the notice's delivery then takes the
        // file's entry out.
        options_.journal->Replace(item->key, EntryFor(*next->message));
        const JournalKey key = item->key;
        SetKey(item, 0);
        SetKey(next, key);
        WatchProgress(next);
        SaveAttempts(next);
    } else {
        ++memory_only_;
    }
    return next;
}

void MessageReceivingManager::RemoveHead(Conversation& conversation, bool delivered,
                                         DiscardLine line) {
    if (conversation.items.empty()) {
        return;
    }
    const ItemPointer item = conversation.items.front();
    if (item->attempts.negative_rounds > 0) {
        --negative_items_;
    }
    conversation.items.pop_front();
    --items_;
    Leave(item, delivered, std::move(line));
    RefillConversation(item->conversation);
    Refill();
}

void MessageReceivingManager::Wake(Wait wait) {
    for (auto& [key, conversation] : conversations_) {
        if (conversation.wait == wait) {
            conversation.wait = Wait::kTurn;
            if (!conversation.delivering && !conversation.items.empty() && !conversation.in_ready) {
                conversation.in_ready = true;
                ready_.push_back(key);
            }
        }
    }
}

void MessageReceivingManager::OnKeltoUnreachable(Outage::Ticket probe) {
    ++kelto_unreachable_;
    kelto_outage_->Failed(probe);
}

void MessageReceivingManager::WaitAlone(Conversation& conversation, ReceiveItem& item) {
    conversation.wait = Wait::kAlone;
    // Unique over the manager's life: a conversation erased and made again
    // must not take an older wait's end for its own.
    const std::uint64_t id = ++alone_waits_;
    conversation.alone_wait_id = id;
    WaitOwnStep(*receive_thread_->GetIoService(), item.alone_wait, options_.unreachable_first_wait,
                options_.unreachable_longest_wait, [weak = weak_self_, id, key = item.conversation] {
                    auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    auto found = self->conversations_.find(key);
                    if (found == self->conversations_.end() || found->second.wait != Wait::kAlone ||
                        found->second.alone_wait_id != id) {
                        return;
                    }
                    found->second.wait = Wait::kTurn;
                    self->Schedule(key);
                    self->ProcessNext();
                });
}

bool MessageReceivingManager::OnKeltoWaitEnded() {
    // The waits that ran to their end, not the offers again of a try kept or
    // never used.
    kelto_retries_ = kelto_outage_->waits_ended();
    ProcessNext();
    return !kelto_outage_->probe_due() || WantsKeltosTry();
}

bool MessageReceivingManager::WantsKeltosTry() const {
    // A conversation ready to take it once the delivery under way (or the
    // start) lets it, or one that starts by itself later.
    return !ready_.empty() || WillCall(kKelto);
}

bool MessageReceivingManager::WillCall(Server server) const {
    return std::any_of(conversations_.begin(), conversations_.end(), [&](const auto& entry) {
        const Conversation& conversation = entry.second;
        if (conversation.items.empty() || conversation.delivering) {
            return false;
        }
        // Ready; held by a discard not yet in the file, wherever it waits
        // meanwhile; or waiting on a file server's try, which starts it.
        const bool starts = (conversation.wait == Wait::kTurn && conversation.in_ready) ||
                            unwritten_discards_.Holds(entry.first) ||
                            conversation.wait == Wait::kCdn || conversation.wait == Wait::kBrel;
        // Every delivery ends with its call into KELTO; a file's download
        // comes first.
        return starts && (server == kKelto || HeadCalls(conversation, server));
    });
}

void MessageReceivingManager::OnKeltoBack(bool through) {
    const bool ended = through ? kelto_outage_->Through() : kelto_outage_->Back();
    if (ended) {
        base::LogRecord() << kReceivingManagerTag << "KELTO is back, deliver again.";
    }
}

void MessageReceivingManager::FetchLater() {
    fetch_after_wait_ = true;
    fetch_outage_->Failed(std::exchange(fetch_probe_, {}));
}

void MessageReceivingManager::FetchWhenRoom() {
    // Taliq keeps the messages until the journal has room to keep them.
    fetch_when_room_ = true;
    if (!journal_refusal_told_) {
        journal_refusal_told_ = true;
        base::LogRecord() << kReceivingManagerTag
                          << "The message journal is short of room: no messages are fetched "
                             "until it has room again.";
    }
}

void MessageReceivingManager::FetchIfRoom() {
    if (fetch_when_room_ && !stopped_ && !options_.journal->IsShort()) {
        fetch_when_room_ = false;
        RequestFetch();
    }
}

bool MessageReceivingManager::OnFetchWaitEnded() {
    if (fetch_after_wait_ && !fetching_ && !stopped_) {
        fetch_after_wait_ = false;
        RequestFetch();
    }
    // A fetch begun before the outage is still out: its end offers the try
    // again if it fails. One held back for the journal's room, or for its
    // file to be read, takes it then.
    return !fetch_outage_->probe_due() || fetching_ || fetch_when_room_ || fetch_when_readable_;
}

std::optional<MessageReceivingManager::Server> MessageReceivingManager::FileServerOf(
    const ReceiveItem& item) {
    const auto& file = item.message->file;
    if (!file) {
        return std::nullopt;
    }
    switch (file->type) {
        case model::TaliqFile::kCdnImage:
        case model::TaliqFile::kCdnFile:
            return kCdn;
        case model::TaliqFile::kBrelFile:
            return kBrel;
        case model::TaliqFile::kUrlImage:
            break;
    }
    return std::nullopt;
}

MessageReceivingManager::FileServer& MessageReceivingManager::FileServerFor(Server server) {
    return file_servers_[server == kCdn ? 0 : 1];
}

void MessageReceivingManager::WaitOnFileServer(const std::string& key, Conversation& conversation,
                                               Server server) {
    conversation.wait = WaitFor(server);
    // At the back, once: its turn comes after those that waited before it.
    LeaveFileServerList(key, server);
    FileServerFor(server).waiting.push_back(key);
}

void MessageReceivingManager::LeaveFileServerList(const std::string& key, Server server) {
    auto& waiting = FileServerFor(server).waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), key), waiting.end());
}

Outage& MessageReceivingManager::OutageOf(Server server) {
    return server == kKelto ? *kelto_outage_ : *FileServerFor(server).outage;
}

MessageReceivingManager::Wait MessageReceivingManager::WaitFor(Server server) {
    return server == kCdn ? Wait::kCdn : Wait::kBrel;
}

void MessageReceivingManager::Watch(ReceiveItem& item) {
    const Server first = FileServerOf(item).value_or(kKelto);
    item.lone.Watch(first, OutageOf(first).through());
}

void MessageReceivingManager::OnFileServerThrough(Server server) {
    FileServer& file_server = FileServerFor(server);
    if (file_server.outage->Through()) {
        file_server.waiting.clear();
        Wake(WaitFor(server));
    }
}

bool MessageReceivingManager::OnFileServerWaitEnded(Server server) {
    file_server_waits_ = FileServerFor(kCdn).outage->waits_ended() +
                         FileServerFor(kBrel).outage->waits_ended();
    ProcessNext();
    // Not taken: kept while a conversation waits on this server, to go as
    // soon as a delivery can start (KELTO's turn, the bound of deliveries).
    return !FileServerFor(server).outage->probe_due() || AnyWaitingOn(server) ||
           WillCall(server);
}

bool MessageReceivingManager::HeadCalls(const Conversation& conversation, Server server) {
    return !conversation.items.empty() && FileServerOf(*conversation.items.front()) == server;
}

bool MessageReceivingManager::AnyWaitingOn(Server server) const {
    const auto& waiting = file_servers_[server == kCdn ? 0 : 1].waiting;
    return std::any_of(waiting.begin(), waiting.end(), [&](const std::string& key) {
        auto it = conversations_.find(key);
        return it != conversations_.end() && it->second.wait == WaitFor(server) &&
               !it->second.delivering && HeadCalls(it->second, server);
    });
}

void MessageReceivingManager::PublishCounts() {
    queued_ = items_ - delivering_;
    queued_negative_ = negative_items_ - delivering_negative_;
    delivering_count_ = delivering_;
}

void MessageReceivingManager::UploadLog() {
    if (log_uploader_) {
        base::LogRecord() << kReceivingManagerTag << "Uploading log, ignore the command.";
        return;
    }
    base::LogRecord() << kReceivingManagerTag << "Begin uploading log.";
    log_uploader_ = std::make_shared<LogUploader>(network_session_, options_.log_uploader);
    log_uploader_->vid = config_manager_->GetVid();
    log_uploader_->deviceId = config_manager_->GetClientKey();
    log_uploader_->sourcePath = options_.log_folder.empty() ? GetLogsDir() : options_.log_folder;
    log_uploader_->callback = [weak = weak_self_](const std::shared_ptr<Result>& result) {
        if (auto self = weak.lock()) {
            self->OnUploadLogFinished(result);
        }
    };
    // Held in a local: an uploader that finishes at once must not release
    // itself while its own call runs.
    auto uploader = log_uploader_;
    uploader->Upload();
}

void MessageReceivingManager::OnUploadLogFinished(const std::shared_ptr<Result>&) {
    base::LogRecord() << kReceivingManagerTag << "Upload log finished.";
    PostHere([](MessageReceivingManager& manager) {
        manager.log_uploader_.reset();
        ++manager.log_uploads_ended_;
    });
}

std::filesystem::path GetLogsDir() {
    return GetServiceLogDir().parent_path();
}

}  // namespace taliq::logic
