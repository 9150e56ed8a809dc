#include "service/message/receiver/message_receiving_manager.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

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

// The conversation a message keeps its order in: a discussion group's texts,
// files and member changes are one, whatever their chat ids.
std::string ConversationOf(const model::TaliqMessage& message) {
    if (message.groupId != 0) {
        return "group:" + std::to_string(message.groupId);
    }
    return "chat:" + message.conversationId;
}

// A download from Taliq's own services (Brel, the CDN) that found Taliq out of
// reach: the file is not at fault, as ClassifyTaliqFailure tells for a send.
// A picture at a plain address may live anywhere: a host that is gone for good
// must not hold its conversation, so it keeps the retry rules of a refusal.
bool DownloadFoundTaliqAway(const model::TaliqFile& file, const Result& result) {
    return file.type != model::TaliqFile::kUrlImage &&
           ClassifyTaliqFailure(result) == FailureKind::kUnreachable;
}

// A fetch that found Taliq out of reach, or an expired session that is being
// refreshed.
bool FetchFoundTaliqAway(const std::shared_ptr<network::Response>& response,
                         const std::shared_ptr<protocol::FetchMessagesResponsePackage>& package) {
    return ClassifyTaliqFailure(*MakeCgiResult(response, package)) == FailureKind::kUnreachable;
}

// How far a long text got, as the journal keeps it.
std::string ProgressText(std::size_t pieces) {
    return "pieces=" + std::to_string(pieces);
}

std::size_t PiecesOf(const std::string& progress) {
    constexpr std::string_view kPrefix = "pieces=";
    if (progress.rfind(kPrefix, 0) != 0 || progress.size() > kPrefix.size() + 9) {
        return 0;
    }
    std::size_t pieces = 0;
    for (char digit : progress.substr(kPrefix.size())) {
        if (digit < '0' || digit > '9') {
            return 0;
        }
        pieces = pieces * 10 + static_cast<std::size_t>(digit - '0');
    }
    return pieces;
}

}  // namespace

struct MessageReceivingManager::Timer {
    explicit Timer(base::IoService& io) : timer(io) {}
    boost::asio::steady_timer timer;
    bool armed = false;
};

MessageReceivingManager::MessageReceivingManager(MessageReceivingManagerOptions options)
    : options_(std::move(options)),
      kelto_backoff_(options_.unreachable_first_wait, options_.unreachable_longest_wait),
      taliq_backoff_(options_.unreachable_first_wait, options_.unreachable_longest_wait) {}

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
    timer_ = std::make_unique<Timer>(*receive_thread_->GetIoService());
    kelto_timer_ = std::make_unique<Timer>(*receive_thread_->GetIoService());
    taliq_timer_ = std::make_unique<Timer>(*receive_thread_->GetIoService());
    network_session_ = std::make_shared<network::Session>(network_thread, message_source_);
    max_delivering_ = options_.max_concurrent_deliveries != 0
                          ? options_.max_concurrent_deliveries
                          : std::max<std::size_t>(1, file_receiving_manager_->concurrent_limit());

    // First of all on the ReceiveMessageThread, before any trigger below can
    // fetch: what a stopped or killed run held, and the id it got to.
    PostHere([](MessageReceivingManager& manager) { manager.Recover(); });

    message_session_->AddReadyListener([weak = weak_self_] {
        if (auto self = weak.lock()) {
            self->PostHere([](MessageReceivingManager& manager) { manager.OnKeltoBack(); });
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
    });
}

void MessageReceivingManager::Stop() {
    if (taliq_listener_) {
        taliq_listener_->Stop();
    }
    PostHere([](MessageReceivingManager& manager) {
        manager.stopped_ = true;
        manager.timer_->timer.cancel();
        manager.kelto_timer_->timer.cancel();
        manager.taliq_timer_->timer.cancel();
    });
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
    if (!fetching_) {
        Fetch(LastReceivedId());
    }
    ArmTimer();
}

void MessageReceivingManager::OnLoginFinished() {
    if (fetching_ || stopped_) {
        return;
    }
    base::LogRecord() << kReceivingManagerTag << "Login finished.";
    Fetch(LastReceivedId());
    OnTaliqBack();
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
            Fetch(last_id);
        } else {
            base::LogRecord() << kReceivingManagerTag << "New message id(" << id << "), local max message id("
                              << last_id << "), ignore the pushed message.";
        }
        OnTaliqBack();
    }
    ++pushes_handled_;
}

void MessageReceivingManager::Fetch(std::uint64_t last_id) {
    fetching_ = true;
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
    if (!succeeded) {
        base::LogRecord() << kReceivingManagerTag << "Fetch taliq messages failed. "
                          << network::FormatCgiResult(response, package) << ".";
        if (package && package->error_code == -2 && login_session_) {
            login_session_->RefreshSessionKey();
        }
        if (FetchFoundTaliqAway(response, package)) {
            fetch_after_wait_ = true;
            OnTaliqUnreachable();
        }
    } else if (package->messages.empty()) {
        base::LogRecord() << kReceivingManagerTag << "Fetched empty messages.";
        fetch_after_wait_ = false;
        OnTaliqBack();
    } else {
        fetch_after_wait_ = false;
        OnTaliqBack();
        OnMessagesFetched(package->messages);
        if (package->messages.size() >= options_.fetch_window && !stopped_) {
            Fetch(LastReceivedId());
        }
    }
    ++fetches_answered_;
}

void MessageReceivingManager::OnMessagesFetched(
    const std::vector<std::shared_ptr<model::TaliqMessage>>& messages) {
    std::uint64_t greatest = 0;
    std::vector<std::shared_ptr<model::TaliqMessage>> deliveries;
    for (const auto& message : messages) {
        Dispatch(message, deliveries);
        greatest = std::max(greatest, message->id);
    }
    const std::uint64_t last_id = LastReceivedId();
    const std::uint64_t new_last_id = std::max(greatest, last_id);
    // The list and the id it moves to go into the journal together: after a
    // crash either both are there or neither, so nothing taken is lost.
    std::vector<JournalKey> keys(deliveries.size(), 0);
    std::vector<JournalKey> discarded;
    if (options_.journal && (!deliveries.empty() || greatest > last_id)) {
        std::vector<JournalEntry> entries;
        entries.reserve(deliveries.size());
        for (const auto& message : deliveries) {
            entries.push_back(EntryFor(*message));
        }
        keys = options_.journal->RecordFetched(entries, new_last_id, &discarded);
        keys.resize(deliveries.size(), 0);
        // Also when the write failed: the items go on in memory, as without a
        // journal.
        journal_last_id_ = new_last_id;
    }
    if (greatest > last_id) {
        base::LogRecord() << kReceivingManagerTag << "Update local max message id to " << greatest << ".";
        // Also for the wizard and the log bundle, after the journal.
        config_manager_->SetLocalMaxMessageId(greatest);
    }
    for (std::size_t index = 0; index < deliveries.size(); ++index) {
        Enqueue(deliveries[index], keys[index]);
    }
    DropDiscarded(discarded);
    // A taken list brings the items in negative retry round again.
    Wake(Wait::kNextList);
    ProcessNext();
}

void MessageReceivingManager::Dispatch(
    const std::shared_ptr<model::TaliqMessage>& message,
    std::vector<std::shared_ptr<model::TaliqMessage>>& deliveries) {
    if (message->isChat) {
        if (!message->file) {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoReceive);
        } else if (IsImageFile(*message->file)) {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoReceivePicture);
        } else {
            StatisticManager::IncreaseCount(statistic_event::kMsgReceiveKeltoReceiveFile);
        }
        if (config_manager_->HasUpgradedToTaliq()) {
            base::LogRecord() << kReceivingManagerTag << "Has upgrade to taliq, ignore the message. MessageId: "
                              << message->id << ".";
        } else {
            deliveries.push_back(message);
        }
    } else if (message->isNotice) {
        deliveries.push_back(message);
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
        deliveries.push_back(message);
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

void MessageReceivingManager::Enqueue(const std::shared_ptr<model::TaliqMessage>& message,
                                      JournalKey key, std::size_t delivered_pieces) {
    auto item = std::make_shared<ReceiveItem>();
    item->message = message;
    item->conversation = ConversationOf(*message);
    item->key = key;
    item->progress->delivered_pieces = delivered_pieces;
    if (key != 0 && !KeepInMemory(item->conversation)) {
        // Waits in the journal only, with everything after it; refilled in
        // order as memory frees.
        journal_only_ = true;
        PublishCounts();
        return;
    }
    if (key != 0) {
        loaded_up_to_ = key;
        by_key_[key] = item;
    }
    WatchProgress(item);
    Conversation& conversation = conversations_[item->conversation];
    conversation.items.push_back(item);
    ++items_;
    // A new item is not in negative retry: the conversation goes on.
    if (conversation.wait == Wait::kNextList) {
        conversation.wait = Wait::kTurn;
    }
    Schedule(item->conversation);
    PublishCounts();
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
    while (!ready_.empty() && delivering_ < max_delivering_ && started_ && !stopped_) {
        // While KELTO is away only the one try after each wait starts, alone:
        // if it gets through, KELTO is back.
        if (kelto_away_ && (!kelto_try_ || delivering_ != 0)) {
            return;
        }
        const std::string key = ready_.front();
        ready_.pop_front();
        auto it = conversations_.find(key);
        if (it == conversations_.end()) {
            continue;
        }
        Conversation& conversation = it->second;
        conversation.in_ready = false;
        if (conversation.delivering || conversation.items.empty() ||
            conversation.wait != Wait::kTurn) {
            continue;
        }
        kelto_try_ = false;
        StartDelivery(conversation);
    }
}

void MessageReceivingManager::StartDelivery(Conversation& conversation) {
    ItemPointer item = conversation.items.front();
    conversation.delivering = true;
    ++delivering_;
    if (item->negative_retry_count > 0) {
        ++delivering_negative_;
    }
    most_delivering_ = std::max(most_delivering_.load(), delivering_);
    PublishCounts();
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
    if (item->negative_retry_count > 0) {
        --delivering_negative_;
    }
    const auto kelto_error = result->GetValue<std::int32_t>(kResultKeltoError);
    if (conversation.items.empty() || conversation.items.front() != item) {
        // Discarded while under way: it is gone already.
    } else if (result->Succeeded()) {
        RemoveHead(conversation, true);
        if (kelto_away_) {
            OnKeltoBack();
        }
        if (item->message->file) {
            taliq_backoff_.Reset();
        }
    } else if (kelto_error && ClassifyKeltoFailure(*kelto_error) == FailureKind::kUnreachable) {
        // Not the message's fault: it keeps its place and its counts.
        OnKeltoUnreachable();
    } else if (!kelto_error && item->message->file &&
               DownloadFoundTaliqAway(*item->message->file, *result)) {
        conversation.wait = Wait::kTaliq;
        OnTaliqUnreachable();
    } else {
        if (kelto_away_ && kelto_error) {
            // KELTO answered, if only to refuse.
            OnKeltoBack();
        }
        if (!HandleFailure(conversation, item, result)) {
            conversation.wait = Wait::kNextList;
        }
    }
    Schedule(item->conversation);
    PublishCounts();
    ProcessNext();
    ++deliveries_ended_;
}

bool MessageReceivingManager::HandleFailure(Conversation& conversation, const ItemPointer& item,
                                            const std::shared_ptr<Result>& result) {
    const model::TaliqMessage& message = *item->message;
    if (result->code == kResultNoReceivers) {
        base::LogRecord() << kReceivingManagerTag << "Cannot retry failure. Discard message: " << message.id << ".";
        RemoveHead(conversation, false);
        return true;
    }
    if (item->retry_count < options_.immediate_retries) {
        // Tried again at once, still at the head: a retry never lets a later
        // message of its conversation overtake it.
        ++item->retry_count;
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
    if (item->negative_retry_count >= options_.max_negative_retries) {
        base::LogRecord() << kReceivingManagerTag << "Exceeds max negative retry count, discard message: "
                          << message.id << ".";
        RemoveHead(conversation, false);
    } else {
        base::LogRecord() << kReceivingManagerTag << "Enter negateive retrying. MessageId: " << message.id << ".";
        if (item->negative_retry_count++ == 0) {
            ++negative_items_;
        }
        conversation.items.pop_front();
        conversation.items.push_back(item);
    }
    return std::any_of(conversation.items.begin(), conversation.items.end(),
                       [](const ItemPointer& queued) { return queued->negative_retry_count == 0; });
}

bool MessageReceivingManager::KeepInMemory(const std::string& key) const {
    if (journal_only_ || items_ >= options_.max_items_in_memory) {
        return false;
    }
    auto it = conversations_.find(key);
    return it == conversations_.end() ||
           it->second.items.size() < options_.max_conversation_items_in_memory;
}

void MessageReceivingManager::Refill() {
    if (!journal_only_ || !options_.journal || stopped_) {
        return;
    }
    // In batches of at least a quarter of the bound, not one read per item.
    const std::size_t room =
        options_.max_items_in_memory > items_ ? options_.max_items_in_memory - items_ : 0;
    if (room == 0 || room < options_.max_items_in_memory / 4) {
        return;
    }
    const auto pending = options_.journal->Pending(JournalDirection::kToKelto, loaded_up_to_, room);
    journal_only_ = false;
    for (std::size_t index = 0; index < pending.size(); ++index) {
        const JournalItem& item = pending[index];
        auto payload = DecodeJournalPayload(item.entry.payload);
        if (!payload) {
            base::LogRecord() << kReceivingManagerTag << "Unreadable journal item, discard it. Key: " << item.key
                              << ".";
            options_.journal->Dropped(item.key);
            loaded_up_to_ = item.key;
            continue;
        }
        Enqueue(payload->message, item.key, PiecesOf(item.entry.progress));
        if (journal_only_) {
            return;
        }
    }
    if (pending.size() == room) {
        // More may wait: read again once these are under way.
        journal_only_ = true;
    }
}

void MessageReceivingManager::Recover() {
    if (!options_.journal) {
        return;
    }
    if (auto id = options_.journal->LastReceivedId()) {
        journal_last_id_ = *id;
        if (*id != config_manager_->GetLocalMaxMessageId()) {
            config_manager_->SetLocalMaxMessageId(*id);
        }
    }
    journal_only_ = true;
    loaded_up_to_ = 0;
    const std::size_t before = items_;
    Refill();
    if (items_ != before || journal_only_) {
        base::LogRecord() << kReceivingManagerTag << "Recovered " << items_ - before
                          << " messages from the journal" << (journal_only_ ? ", more wait there." : ".");
    }
    ProcessNext();
}

void MessageReceivingManager::DropDiscarded(const std::vector<JournalKey>& discarded) {
    for (JournalKey key : discarded) {
        auto found = by_key_.find(key);
        if (found == by_key_.end()) {
            base::LogRecord() << kReceivingManagerTag << "Queue item exceeds max count. Discard journal item: "
                              << key << ".";
            continue;
        }
        ItemPointer item = found->second;
        base::LogRecord() << kReceivingManagerTag << "Queue item exceeds max count. Discard message: "
                          << item->message->id << ".";
        by_key_.erase(found);
        item->key = 0;
        auto conversation = conversations_.find(item->conversation);
        if (conversation == conversations_.end()) {
            continue;
        }
        auto& items = conversation->second.items;
        // One under way goes on: it is already on its way into KELTO.
        const bool under_way = conversation->second.delivering && !items.empty() && items.front() == item;
        auto position = std::find(items.begin(), items.end(), item);
        if (position != items.end() && !under_way) {
            if (item->negative_retry_count > 0) {
                --negative_items_;
            }
            items.erase(position);
            --items_;
        }
        Schedule(item->conversation);
    }
    PublishCounts();
}

void MessageReceivingManager::WatchProgress(const ItemPointer& item) {
    if (item->key == 0 || !options_.journal) {
        return;
    }
    // Each piece of a long text as it goes in (UIThread): a restart goes on
    // after it.
    item->progress->piece_delivered = [journal = options_.journal,
                                       key = item->key](std::size_t pieces) {
        journal->UpdateProgress(key, ProgressText(pieces));
    };
}

JournalEntry MessageReceivingManager::EntryFor(const model::TaliqMessage& message) const {
    JournalEntry entry;
    entry.conversation = ConversationOf(message);
    entry.payload = EncodeJournalPayload(message);
    return entry;
}

void MessageReceivingManager::Leave(const ItemPointer& item, bool delivered) {
    if (item->key == 0 || !options_.journal) {
        return;
    }
    by_key_.erase(item->key);
    if (delivered) {
        options_.journal->Delivered(item->key);
    } else {
        options_.journal->Dropped(item->key);
    }
    item->key = 0;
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
    // The notice takes the file's place in the journal too.
    if (item->key != 0 && options_.journal) {
        // Kept also when the write fails: the notice's delivery then takes the
        // file's entry out.
        options_.journal->Replace(item->key, EntryFor(*next->message));
        next->key = item->key;
        by_key_[next->key] = next;
        item->key = 0;
    }
    return next;
}

void MessageReceivingManager::RemoveHead(Conversation& conversation, bool delivered) {
    if (conversation.items.empty()) {
        return;
    }
    const ItemPointer item = conversation.items.front();
    if (item->negative_retry_count > 0) {
        --negative_items_;
    }
    conversation.items.pop_front();
    --items_;
    Leave(item, delivered);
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

void MessageReceivingManager::OnKeltoUnreachable() {
    ++kelto_unreachable_;
    kelto_away_ = true;
    kelto_try_ = false;
    if (!kelto_timer_->armed && !stopped_) {
        ArmRetry(*kelto_timer_, kelto_backoff_, &MessageReceivingManager::OnKeltoWaitEnded);
    }
}

void MessageReceivingManager::OnKeltoWaitEnded() {
    ++kelto_retries_;
    if (kelto_away_) {
        kelto_try_ = true;
        ProcessNext();
    }
}

void MessageReceivingManager::OnKeltoBack() {
    kelto_backoff_.Reset();
    if (!kelto_away_) {
        return;
    }
    base::LogRecord() << kReceivingManagerTag << "KELTO is back, deliver again.";
    kelto_away_ = false;
    kelto_try_ = false;
    kelto_timer_->armed = false;
    kelto_timer_->timer.cancel();
    ProcessNext();
}

void MessageReceivingManager::OnTaliqUnreachable() {
    ++taliq_unreachable_;
    if (!taliq_timer_->armed && !stopped_) {
        ArmRetry(*taliq_timer_, taliq_backoff_, &MessageReceivingManager::OnTaliqWaitEnded);
    }
}

void MessageReceivingManager::OnTaliqWaitEnded() {
    if (fetch_after_wait_ && !fetching_) {
        fetch_after_wait_ = false;
        Fetch(LastReceivedId());
    }
    Wake(Wait::kTaliq);
    ProcessNext();
}

void MessageReceivingManager::OnTaliqBack() {
    taliq_backoff_.Reset();
    if (fetch_after_wait_ && !fetching_) {
        fetch_after_wait_ = false;
        Fetch(LastReceivedId());
    }
    if (taliq_timer_->armed) {
        taliq_timer_->armed = false;
        taliq_timer_->timer.cancel();
    }
    Wake(Wait::kTaliq);
    ProcessNext();
}

void MessageReceivingManager::ArmRetry(Timer& timer, RetryBackoff& backoff,
                                       void (MessageReceivingManager::*done)()) {
    timer.armed = true;
    timer.timer.expires_after(backoff.Next());
    timer.timer.async_wait(
        [weak = weak_self_, timer = &timer, done](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || error == boost::asio::error::operation_aborted || self->stopped_) {
                return;
            }
            timer->armed = false;
            ((*self).*done)();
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
