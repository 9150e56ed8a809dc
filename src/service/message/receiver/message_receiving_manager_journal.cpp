// The receiving manager's journal: a fetched list recorded with the id it
// moves to before anything of it is done, items routed by the memory bounds
// and read back in order, their attempt counts and progress kept, and what
// memory holds without a key kept at the stop.
#include <algorithm>
#include <set>

#include "common/base/log/log.h"
#include "common/network/cgi_session.h"
#include "service/config/config_manager.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/receiver/message_receiving_manager.h"

namespace taliq::logic {
namespace {

constexpr const char* kJournalTag = "[MessageReceivingManager] ";
// Items read from the journal at once.
constexpr std::size_t kJournalPage = 256;

// The conversation a message keeps its order in: a discussion group's texts,
// files and member changes are one, whatever their chat ids.
std::string ConversationOf(const model::TaliqMessage& message) {
    if (message.groupId != 0) {
        return "group:" + std::to_string(message.groupId);
    }
    return "chat:" + message.conversationId;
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

// What a discard line names: the message id a journal item carries, or its
// key when its payload cannot be read.
std::string DiscardedName(const JournalItem& item) {
    auto payload = DecodeJournalPayload(item.entry.payload);
    return payload ? std::to_string(payload->message->id)
                   : "journal item " + std::to_string(item.key);
}

}  // namespace

std::optional<std::vector<JournalKey>> MessageReceivingManager::RecordList(
    const std::vector<std::shared_ptr<model::TaliqMessage>>& deliveries, std::uint64_t new_last_id,
    std::vector<JournalItem>& discarded) {
    // What memory holds without a key goes in first: the id must not move
    // past an item the journal does not hold.
    const std::vector<ItemPointer> memory_only = MemoryOnly();
    std::vector<JournalEntry> entries = EntriesOf(memory_only);
    entries.reserve(memory_only.size() + deliveries.size());
    for (const auto& message : deliveries) {
        entries.push_back(EntryFor(*message));
    }
    auto keys = options_.journal->RecordFetched(entries, new_last_id, &discarded);
    if (!keys && options_.journal->IsOpen()) {
        // The journal is there but cannot write: Taliq keeps the list.
        if (!journal_refusal_told_) {
            journal_refusal_told_ = true;
            base::LogRecord() << kJournalTag
                              << "Fetched messages not taken: the message journal cannot keep "
                                 "them now. They are fetched again after a wait.";
        }
        if (options_.journal->IsShort()) {
            // Its disk is full: that is no trouble of Taliq's fetches.
            FetchWhenRoom();
        } else {
            FetchLater();
        }
        return std::nullopt;
    }
    journal_last_id_ = new_last_id;
    if (!keys) {
        // No journal to write into yet: the list goes on in memory, the id
        // it moves to with it; both go into the journal once it opens. Until
        // then the fetch position the next run reads moves past it once
        // KELTO has taken it.
        TakeListInMemory(new_last_id);
        return std::vector<JournalKey>(deliveries.size(), 0);
    }
    journal_refusal_told_ = false;
    // Also for the wizard and the log bundle, once the journal holds it.
    config_manager_->SetLocalMaxMessageId(new_last_id);
    for (std::size_t index = 0; index < memory_only.size(); ++index) {
        SetKey(memory_only[index], (*keys)[index]);
        WatchProgress(memory_only[index]);
        SaveAttempts(memory_only[index]);
    }
    ListsKeptInJournal();
    SayWhatTheIdCovers();
    // What a late open could not write went in with this list.
    FinishAdoption();
    return std::vector<JournalKey>(keys->begin() + static_cast<std::ptrdiff_t>(memory_only.size()),
                                   keys->end());
}

void MessageReceivingManager::Enqueue(const std::shared_ptr<model::TaliqMessage>& message,
                                      JournalKey key) {
    auto item = std::make_shared<ReceiveItem>();
    item->message = message;
    item->conversation = ConversationOf(*message);
    if (key == 0 && taking_list_ != 0) {
        item->list = taking_list_;
        if (message->id != 0) {
            untaken_.insert(message->id);
        } else {
            // Without an id it has no place a fetch could give it again from.
            ++untaken_without_id_;
        }
    }
    Watch(*item);
    Route(item, key);
}

void MessageReceivingManager::Route(const ItemPointer& item, JournalKey key) {
    if (key != 0) {
        if (held_.Holds(key)) {
            // In memory already.
            return;
        }
        if (journal_only_) {
            // Behind items that wait in the journal: read back in its turn.
            PublishCounts();
            return;
        }
        auto waiting = waiting_.find(item->conversation);
        auto conversation = conversations_.find(item->conversation);
        if (waiting != waiting_.end() ||
            (conversation != conversations_.end() &&
             conversation->second.items.size() >= options_.max_conversation_items_in_memory)) {
            // Its conversation is over its own bound: it waits with it, the
            // others go on.
            waiting_[item->conversation].push_back(key);
            loaded_up_to_ = std::max(loaded_up_to_, key);
            PublishCounts();
            return;
        }
        if (items_ >= options_.max_items_in_memory) {
            journal_only_ = true;
            PublishCounts();
            return;
        }
        loaded_up_to_ = std::max(loaded_up_to_, key);
    }
    SetKey(item, key);
    if (key == 0) {
        ++memory_only_;
    }
    PutInMemory(item);
}

void MessageReceivingManager::PutInMemory(const ItemPointer& item) {
    WatchProgress(item);
    Conversation& conversation = conversations_[item->conversation];
    if (item->attempts.negative_rounds > 0) {
        // Still in negative retry after a restart.
        ++negative_items_;
    }
    conversation.items.push_back(item);
    ++items_;
    // A new item is not in negative retry: the conversation goes on.
    if (conversation.wait == Wait::kNextList && item->attempts.negative_rounds == 0) {
        conversation.wait = Wait::kTurn;
    }
    Schedule(item->conversation);
    PublishCounts();
}

MessageReceivingManager::ItemPointer MessageReceivingManager::TakeFromJournal(
    const JournalItem& journal_item) {
    if (held_.Holds(journal_item.key)) {
        // In memory already: never loaded twice.
        return nullptr;
    }
    auto payload = DecodeJournalPayload(journal_item.entry.payload);
    if (!payload) {
        RemoveFromJournal(
            journal_item.key, false,
            LineSaying(std::string(kJournalTag) + "Unreadable journal item, discard it. Key: " +
                       std::to_string(journal_item.key) + "."),
            journal_item.entry.conversation);
        return nullptr;
    }
    if (journal_item.attempts.failed_exits >= 2) {
        // It was failing each time the process ended itself for failed
        // deliveries: it must not end the next one too.
        RemoveFromJournal(journal_item.key, false,
                          LineSaying(std::string(kJournalTag) +
                                     "Failed at two exits of the service, discard message: " +
                                     std::to_string(payload->message->id) + "."),
                          journal_item.entry.conversation);
        return nullptr;
    }
    auto item = std::make_shared<ReceiveItem>();
    item->message = payload->message;
    item->conversation = ConversationOf(*item->message);
    item->attempts = journal_item.attempts;
    item->progress->delivered_pieces = PiecesOf(journal_item.entry.progress);
    Watch(*item);
    if (item->attempts.lone_unreachable != 0) {
        // When the last was counted is not kept: the spacing starts afresh.
        item->lone.last_counted = std::chrono::steady_clock::now();
    }
    return item;
}

void MessageReceivingManager::Refill() {
    if (!journal_only_ || !options_.journal || stopped_) {
        return;
    }
    // In batches of at least a quarter of the bound, not one read per item.
    std::size_t room =
        options_.max_items_in_memory > items_ ? options_.max_items_in_memory - items_ : 0;
    if (room == 0 || (items_ != 0 && room < options_.max_items_in_memory / 4)) {
        return;
    }
    journal_only_ = false;
    while (room > 0) {
        const std::size_t limit = std::min(room, kJournalPage);
        const auto pending = options_.journal->Pending(JournalDirection::kToKelto, loaded_up_to_, limit);
        for (const JournalItem& journal_item : pending) {
            auto item = TakeFromJournal(journal_item);
            if (!item) {
                // In memory already, or dropped.
                loaded_up_to_ = journal_item.key;
                continue;
            }
            Route(item, journal_item.key);
            if (journal_only_) {
                // Memory holds its bound in all: the rest waits.
                return;
            }
        }
        if (pending.size() < limit) {
            return;
        }
        room = options_.max_items_in_memory > items_ ? options_.max_items_in_memory - items_ : 0;
        if (room == 0) {
            // More may wait: read again once these are under way.
            journal_only_ = true;
        }
    }
}

void MessageReceivingManager::RefillConversation(const std::string& conversation_key) {
    auto waiting = waiting_.find(conversation_key);
    if (waiting == waiting_.end() || !options_.journal || stopped_) {
        return;
    }
    auto& keys = waiting->second;
    auto size = [&] {
        auto conversation = conversations_.find(conversation_key);
        return conversation == conversations_.end() ? std::size_t{0} : conversation->second.items.size();
    };
    // A page's worth of room first: not a read per delivered item.
    const std::size_t bound = options_.max_conversation_items_in_memory;
    const std::size_t least = std::min(keys.size(), std::max<std::size_t>(1, bound / 4));
    if (size() != 0 && bound - std::min(bound, size()) < least) {
        return;
    }
    ReadWaiting(
        *options_.journal, JournalDirection::kToKelto, keys, kJournalPage,
        [&] {
            return items_ < options_.max_items_in_memory ? bound - std::min(bound, size()) : 0;
        },
        [&](const JournalItem& journal_item) {
            if (auto item = TakeFromJournal(journal_item)) {
                SetKey(item, journal_item.key);
                PutInMemory(item);
            }
        });
    if (keys.empty()) {
        waiting_.erase(waiting);
    }
}

void MessageReceivingManager::Recover() {
    if (!options_.journal || !options_.journal->IsOpen()) {
        // Read back once it opens (its opened listener).
        WaitForTheFile();
        return;
    }
    // Read back now: a fetch held for it goes once that is done.
    wait_for_file_ = false;
    const bool fetch_held = std::exchange(fetch_when_readable_, false);
    const auto file_id = options_.journal->LastReceivedId();
    // The fetches go on from the furthest of the file's id, "Config.cfg"'s
    // (which a run without the file, or without a journal, moved past what
    // KELTO had taken) and memory's: never back below what KELTO has taken.
    // What the file holds undelivered is read back below and goes first.
    const std::uint64_t config_id = config_manager_->GetLocalMaxMessageId();
    if (file_id && *file_id > config_id) {
        config_manager_->SetLocalMaxMessageId(*file_id);
    }
    const std::uint64_t known = std::max(file_id.value_or(0), config_id);
    if ((file_id || known != 0) && (!journal_last_id_ || known > *journal_last_id_)) {
        journal_last_id_ = known;
    }
    // After a late open, memory may have gone further: what it took
    // meanwhile goes into the file, with the id it got to, behind what the
    // file held and ahead of any list taken from now on.
    const std::vector<ItemPointer> memory_only = MemoryOnly();
    const std::vector<JournalEntry> entries = EntriesOf(memory_only);
    std::optional<std::uint64_t> memory_id;
    if (journal_last_id_ && (!file_id || *journal_last_id_ > *file_id)) {
        memory_id = journal_last_id_;
    }
    std::vector<JournalItem> discarded;
    const std::vector<JournalKey> keys =
        options_.journal->Adopt(JournalDirection::kToKelto, entries, memory_id, &discarded);
    if (memory_id && options_.journal->LastReceivedId() == memory_id) {
        // The file holds the id memory got to: "Config.cfg" follows, or a
        // next run whose journal opens late fetches from the older id and
        // delivers what lies between twice. Not before: a failed write
        // leaves it where the file has it.
        config_manager_->SetLocalMaxMessageId(*memory_id);
    }
    SayWhatTheIdCovers();
    std::size_t kept = 0;
    for (std::size_t index = 0; index < memory_only.size(); ++index) {
        if (keys[index] != 0) {
            SetKey(memory_only[index], keys[index]);
            SaveAttempts(memory_only[index]);
            --memory_only_;
            ++kept;
        }
    }
    if (kept == memory_only.size() && (!memory_id || options_.journal->LastReceivedId() == memory_id)) {
        ListsKeptInJournal();
    }
    if (!memory_only.empty()) {
        base::LogRecord() << kJournalTag << "Kept " << kept << " of " << memory_only.size()
                          << " messages held in memory only in the journal.";
    }
    if (kept != memory_only.size()) {
        // What memory took alone is newer than all the file holds: nothing
        // starts until it has its place behind it (a full disk).
        adoption_pending_ = true;
        base::LogRecord() << kJournalTag
                          << "Deliveries wait until the messages held in memory only are "
                             "in the journal, behind what it holds.";
        DropDiscarded(discarded);
        PublishCounts();
        if (fetch_held) {
            RequestFetch();
        }
        return;
    }
    ReadBackInJournalOrder();
    DropDiscarded(discarded);
    ProcessNext();
    if (fetch_held) {
        RequestFetch();
    }
}

void MessageReceivingManager::WaitForTheFile() {
    if (!options_.journal || wait_for_file_ || journal_last_id_) {
        // No journal, said already, or memory has fetched on its own.
        return;
    }
    if (options_.journal->MayHoldUnread(JournalDirection::kToKelto)) {
        wait_for_file_ = true;
        base::LogRecord() << kJournalTag
                          << "The message journal cannot be read yet and may hold messages the "
                             "last run did not deliver: no messages are fetched until it opens, "
                             "so those go first.";
        return;
    }
    // It holds none to deliver; its last received id is where the fetches
    // go on from, though "Config.cfg" may not have caught up with it.
    const auto left = options_.journal->LastReceivedIdLeft();
    if (left && *left > config_manager_->GetLocalMaxMessageId()) {
        journal_last_id_ = *left;
    }
}

void MessageReceivingManager::FinishAdoption() {
    if (!adoption_pending_ || (MemoryAheadOfFile() && !KeepMemoryOnly())) {
        return;
    }
    adoption_pending_ = false;
    ReadBackInJournalOrder();
    ProcessNext();
}

void MessageReceivingManager::ReadBackInJournalOrder() {
    // Each conversation in the journal's order from here: what waits in
    // memory leaves it (the journal holds it) and is read back behind what
    // the file held; a delivery under way stays first.
    std::set<std::string> evicted;
    for (auto& [key, conversation] : conversations_) {
        auto& items = conversation.items;
        for (auto it = items.begin(); it != items.end();) {
            const ItemPointer& item = *it;
            const bool under_way = conversation.delivering && it == items.begin();
            if (under_way || item->key == 0) {
                ++it;
                continue;
            }
            held_.Release(item->key);
            if (item->attempts.negative_rounds > 0) {
                --negative_items_;
            }
            it = items.erase(it);
            --items_;
            evicted.insert(key);
        }
    }
    waiting_.clear();
    journal_only_ = true;
    loaded_up_to_ = 0;
    const std::size_t before = items_;
    Refill();
    for (const std::string& conversation : evicted) {
        Schedule(conversation);
    }
    if (items_ != before || journal_only_ || !waiting_.empty()) {
        base::LogRecord() << kJournalTag << "Recovered " << items_ - std::min(items_, before)
                          << " messages from the journal"
                          << (journal_only_ || !waiting_.empty() ? ", more wait there." : ".");
    }
    PublishCounts();
}

void MessageReceivingManager::DropDiscarded(const std::vector<JournalItem>& discarded) {
    if (discarded.empty()) {
        return;
    }
    // Removed by this manager after the bound took them: delivered or
    // dropped already (with their line, if any), so no line here.
    std::vector<JournalItem> notices;
    notices.reserve(discarded.size());
    for (const JournalItem& item : discarded) {
        if (left_before_notice_.erase(item.key) != 0) {
            continue;
        }
        notices.push_back(item);
    }
    if (notices.empty()) {
        return;
    }
    std::set<std::string> touched;
    // Each row leaves the file now, its line said once that is in the file;
    // a delivery's under way stays until the delivery ends.
    std::vector<std::pair<JournalKey, DiscardLine>> decided;
    // Each decided one's conversation, which holds until its removal is in.
    std::vector<std::string> decided_in;
    // Those whose delivery is under way: their rows stay until it ends.
    std::vector<JournalKey> kept;
    auto discards = held_.TakeDiscarded(notices);
    for (const ItemPointer& item : discards.held) {
        const JournalKey key = item->key;
        item->key = 0;
        item->progress->journal_key.store(0);
        touched.insert(item->conversation);
        auto conversation = conversations_.find(item->conversation);
        auto position = conversation == conversations_.end()
                            ? std::deque<ItemPointer>::iterator{}
                            : std::find(conversation->second.items.begin(),
                                        conversation->second.items.end(), item);
        const DiscardLine line =
            DiscardOf(item->conversation, key,
                      DiscardLineFor(kJournalTag, std::to_string(item->message->id)));
        if (conversation == conversations_.end() || position == conversation->second.items.end()) {
            decided.emplace_back(key, line);
            decided_in.push_back(item->conversation);
            continue;
        }
        auto& items = conversation->second.items;
        if (item->under_way || (conversation->second.delivering && position == items.begin())) {
            // Under way: it is already on its way into KELTO. Its notice was
            // on its way before the delivery was marked; its row stays until
            // that delivery ends, and its line comes only if it fails, which
            // never retries it.
            item->discarded_in_flight = true;
            item->taken_key = key;
            kept.push_back(key);
        } else {
            decided.emplace_back(key, line);
            decided_in.push_back(item->conversation);
            if (item->attempts.negative_rounds > 0) {
                --negative_items_;
            }
            const bool head = position == items.begin();
            items.erase(position);
            --items_;
            if (head) {
                EndWaitOfTakenHead(conversation->first, conversation->second);
            }
        }
        Schedule(item->conversation);
    }
    for (const JournalItem& waiting : discards.waiting) {
        // Waiting in the journal: out of its conversation's keys.
        touched.insert(waiting.entry.conversation);
        auto keys = waiting_.find(waiting.entry.conversation);
        if (keys != waiting_.end()) {
            keys->second.erase(std::remove(keys->second.begin(), keys->second.end(), waiting.key),
                               keys->second.end());
            if (keys->second.empty()) {
                waiting_.erase(keys);
            }
        }
        decided.emplace_back(waiting.key,
                             DiscardOf(waiting.entry.conversation, waiting.key,
                                       DiscardLineFor(kJournalTag, DiscardedName(waiting))));
        decided_in.push_back(waiting.entry.conversation);
    }
    options_.journal->DropTaken(decided, kept);
    for (std::size_t index = 0; index < decided.size(); ++index) {
        HoldUntilWritten(decided_in[index], decided[index].first);
    }
    // Room freed: what waits behind goes on.
    for (const std::string& conversation : touched) {
        RefillConversation(conversation);
    }
    Refill();
    PublishCounts();
    ProcessNext();
}

void MessageReceivingManager::EndWaitOfTakenHead(const std::string& key,
                                                 Conversation& conversation) {
    const bool same_server = (conversation.wait == Wait::kCdn && HeadCalls(conversation, kCdn)) ||
                             (conversation.wait == Wait::kBrel && HeadCalls(conversation, kBrel));
    if ((conversation.wait == Wait::kCdn || conversation.wait == Wait::kBrel ||
         conversation.wait == Wait::kAlone) &&
        !same_server) {
        if (conversation.wait != Wait::kAlone) {
            // Out of the server's list too: a later wait there starts at its back.
            LeaveFileServerList(key, conversation.wait == Wait::kCdn ? kCdn : kBrel);
        }
        conversation.wait = Wait::kTurn;
    }
}

void MessageReceivingManager::SetKey(const ItemPointer& item, JournalKey key) {
    if (item->key != 0) {
        held_.Release(item->key);
    }
    // The mark follows the key: a key given while the delivery runs (what
    // memory held alone goes into the journal) is passed over too.
    const bool move_mark = item->under_way && item->key != key && options_.journal;
    if (move_mark && item->key != 0) {
        options_.journal->SetUnderWay(item->key, false);
    }
    item->key = key;
    item->progress->journal_key.store(key);
    held_.Hold(key, item);
    if (move_mark && key != 0) {
        options_.journal->SetUnderWay(key, true);
    }
}

void MessageReceivingManager::MarkUnderWay(const ItemPointer& item, bool under_way) {
    item->under_way = under_way;
    if (item->key != 0 && options_.journal) {
        options_.journal->SetUnderWay(item->key, under_way);
    }
}

void MessageReceivingManager::WatchProgress(const ItemPointer& item) {
    if (!options_.journal || item->progress->piece_delivered) {
        return;
    }
    // Each piece of a long text as it goes in, and each delivery call while
    // it is under way (UIThread), under the key the item has then.
    ReceiveProgress* progress = item->progress.get();
    progress->piece_delivered = [journal = options_.journal, progress](std::size_t pieces) {
        const JournalKey key = progress->journal_key.load();
        if (key != 0) {
            // A failed write is kept by the journal and written again (the
            // journal timer): a crash before that delivers these pieces twice.
            journal->UpdateProgress(key, ProgressText(pieces));
        }
    };
    progress->call_under_way = [journal = options_.journal, progress](bool under_way) {
        journal->SetDeliveryUnderWay(under_way ? progress->journal_key.load() : 0);
    };
    progress->taken = [journal = options_.journal, progress] {
        journal->SetTakenByKelto(progress->journal_key.load());
    };
}

void MessageReceivingManager::SaveAttempts(const ItemPointer& item) {
    if (item->key != 0 && options_.journal) {
        options_.journal->UpdateAttempts(item->key, item->attempts);
    }
}

JournalEntry MessageReceivingManager::EntryFor(const model::TaliqMessage& message) const {
    JournalEntry entry;
    entry.conversation = ConversationOf(message);
    entry.payload = EncodeJournalPayload(message);
    return entry;
}

void MessageReceivingManager::Leave(const ItemPointer& item, bool delivered, DiscardLine line) {
    if (item->key == 0) {
        if (item->discarded_in_flight) {
            // The bound took it: its line goes with the row it took.
            return;
        }
        // Counted neither way once discarded: the journal let it go.
        if (memory_only_ > 0) {
            --memory_only_;
        }
        TakenByKelto(*item);
        SayOnceIdKept(item->message->id, std::move(line));
        return;
    }
    const JournalKey key = item->key;
    SetKey(item, 0);
    RemoveFromJournal(key, delivered, std::move(line), item->conversation);
}

void MessageReceivingManager::RemoveFromJournal(JournalKey key, bool delivered, DiscardLine line,
                                                const std::string& conversation) {
    if (!options_.journal) {
        if (line) {
            line();
        }
        return;
    }
    // Committed at once; a failure stays with the journal, which writes it
    // again (with the next write, or from the journal timer) and leaves the
    // item out of every read meanwhile. The line waits for it.
    bool taken_by_bound = false;
    const bool discarded = !delivered && line;
    if (delivered) {
        options_.journal->Delivered(key, JournalCommit::kNow, &taken_by_bound);
    } else {
        options_.journal->Dropped(
            key, JournalCommit::kNow, &taken_by_bound,
            discarded ? DiscardOf(conversation, key, std::move(line)) : DiscardLine{});
    }
    if (taken_by_bound) {
        // Its notice is on its way (or comes with the write that took it):
        // it is about a message handed on already.
        left_before_notice_.insert(key);
    }
    if (discarded) {
        HoldUntilWritten(conversation, key);
    }
}

DiscardLine MessageReceivingManager::DiscardOf(const std::string& conversation, JournalKey key,
                                               DiscardLine line) {
    return ThenPost(std::move(line), receive_thread_, [weak = weak_self_, conversation, key] {
        if (auto self = weak.lock()) {
            self->DiscardWritten(conversation, key);
        }
    });
}

void MessageReceivingManager::HoldUntilWritten(const std::string& conversation, JournalKey key) {
    if (options_.journal) {
        // Said later: until then nothing newer of the conversation starts
        // (StartWhatCan), or the next run could deliver what follows ahead
        // of a message it reads back from the file.
        unwritten_discards_.Hold(*options_.journal, conversation, key);
    }
}

void MessageReceivingManager::DiscardWritten(const std::string& conversation, JournalKey key) {
    if (!unwritten_discards_.Written(conversation, key)) {
        return;
    }
    auto found = conversations_.find(conversation);
    if (found != conversations_.end() && found->second.wait == Wait::kRemoval) {
        found->second.wait = Wait::kTurn;
        Schedule(conversation);
    }
    // The try kept for it while it held (KELTO's, or its file server's
    // among those waiting there) goes now.
    ProcessNext();
}

void MessageReceivingManager::SayOnceIdKept(std::uint64_t id, DiscardLine line) {
    if (!line) {
        return;
    }
    if (!options_.journal || CoveredId() >= id) {
        line();
        return;
    }
    // Taken while the file could not be written: until the id past it is in
    // the file, the next run is given it again, and gives it its outcome.
    unsaid_until_id_.emplace_back(id, std::move(line));
}

std::uint64_t MessageReceivingManager::CoveredId() const {
    const auto file_id = options_.journal && options_.journal->IsOpen()
                             ? options_.journal->LastReceivedId()
                             : std::nullopt;
    return std::max(file_id.value_or(0), config_manager_->GetLocalMaxMessageId());
}

void MessageReceivingManager::SayWhatTheIdCovers() {
    if (unsaid_until_id_.empty() || !options_.journal) {
        return;
    }
    const std::uint64_t covered_id = CoveredId();
    auto covered =
        std::stable_partition(unsaid_until_id_.begin(), unsaid_until_id_.end(),
                              [&](const auto& unsaid) { return unsaid.first > covered_id; });
    for (auto it = covered; it != unsaid_until_id_.end(); ++it) {
        it->second();
    }
    unsaid_until_id_.erase(covered, unsaid_until_id_.end());
}

std::vector<MessageReceivingManager::ItemPointer> MessageReceivingManager::MemoryOnly() const {
    std::vector<ItemPointer> items;
    if (memory_only_ == 0) {
        return items;
    }
    for (const auto& [key, conversation] : conversations_) {
        for (const auto& item : conversation.items) {
            if (item->key == 0 && !item->discarded_in_flight) {
                items.push_back(item);
            }
        }
    }
    return items;
}

std::vector<JournalEntry> MessageReceivingManager::EntriesOf(
    const std::vector<ItemPointer>& memory_only) const {
    std::vector<JournalEntry> entries;
    entries.reserve(memory_only.size());
    for (const auto& item : memory_only) {
        JournalEntry entry = EntryFor(*item->message);
        entry.progress = ProgressText(item->progress->delivered_pieces);
        // A delivery under way: the write's own bound must not take it, or
        // a crash before it ends leaves it with no row and no line.
        entry.under_way = item->under_way;
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool MessageReceivingManager::MemoryAheadOfFile() const {
    if (!options_.journal || !options_.journal->IsOpen() ||
        options_.journal->AwaitingAdoption(JournalDirection::kToKelto)) {
        return false;
    }
    if (!MemoryOnly().empty()) {
        return true;
    }
    const auto file_id = options_.journal->LastReceivedId();
    return journal_last_id_ && (!file_id || *file_id < *journal_last_id_);
}

bool MessageReceivingManager::KeepMemoryOnly(bool at_stop) {
    if (!MemoryAheadOfFile()) {
        return true;
    }
    const std::vector<ItemPointer> memory_only = MemoryOnly();
    const std::vector<JournalEntry> entries = EntriesOf(memory_only);
    // The id goes in with them, or alone when memory delivered all it took
    // after a write failed: a kill would otherwise have Taliq give it all
    // again.
    std::vector<JournalItem> discarded;
    auto keys = options_.journal->RecordFetched(entries, LastReceivedId(), &discarded);
    if (!keys) {
        if (at_stop && !memory_only.empty()) {
            base::LogRecord() << kJournalTag << memory_only.size()
                              << " messages held in memory only could not be kept; the last "
                                 "received id stays where the journal has it, so Taliq gives "
                                 "them again.";
        }
        return false;
    }
    if (journal_last_id_) {
        // The next run fetches on from it even if its journal opens late.
        config_manager_->SetLocalMaxMessageId(*journal_last_id_);
    }
    for (std::size_t index = 0; index < memory_only.size(); ++index) {
        SetKey(memory_only[index], (*keys)[index]);
        WatchProgress(memory_only[index]);
        SaveAttempts(memory_only[index]);
    }
    memory_only_ = 0;
    ListsKeptInJournal();
    if (!memory_only.empty()) {
        base::LogRecord() << kJournalTag << "Kept " << memory_only.size()
                          << " messages held in memory only in the journal.";
    }
    SayWhatTheIdCovers();
    // What the bound took to make room for them, each with its line.
    DropDiscarded(discarded);
    return true;
}

void MessageReceivingManager::TakeListInMemory(std::uint64_t list) {
    taking_list_ = list;
}

void MessageReceivingManager::ListInMemoryTaken() {
    lists_taken_ = std::max(lists_taken_, std::exchange(taking_list_, 0));
    SaveFetchPosition(MemoryPosition());
}

void MessageReceivingManager::TakenByKelto(ReceiveItem& item) {
    if (std::exchange(item.list, 0) == 0) {
        return;
    }
    if (item.message->id == 0) {
        untaken_without_id_ -= untaken_without_id_ != 0 ? 1 : 0;
    } else if (auto id = untaken_.find(item.message->id); id != untaken_.end()) {
        untaken_.erase(id);
    }
    SaveFetchPosition(MemoryPosition());
}

std::uint64_t MessageReceivingManager::MemoryPosition() const {
    // Ids grow from list to list: everything before the first untaken one
    // has been taken, whichever list it came in.
    return untaken_.empty() ? lists_taken_ : std::min(lists_taken_, *untaken_.begin() - 1);
}

void MessageReceivingManager::ListsKeptInJournal() {
    untaken_.clear();
    untaken_without_id_ = 0;
    lists_taken_ = 0;
}

void MessageReceivingManager::SaveFetchPosition(std::uint64_t id) {
    if (id > config_manager_->GetLocalMaxMessageId()) {
        config_manager_->SetLocalMaxMessageId(id);
        SayWhatTheIdCovers();
    }
}

bool MessageReceivingManager::HoldsUntaken() const {
    return !untaken_.empty() || untaken_without_id_ != 0 || (!options_.journal && items_ != 0);
}

}  // namespace taliq::logic
