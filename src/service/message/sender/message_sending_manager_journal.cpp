// The sending manager's journal: recording a KELTO message (in one batch with
// the events queued behind it) before it is handed on, reading items back into
// the queues (at the first start and as room frees) and taking them out with
// their fate, committed in batches too.
#include <algorithm>
#include <utility>
#include <map>
#include <set>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/thread/thread.h"
#include "common/network/cgi_session.h"
#include "common/protocol/model/taliq_message.h"
#include "platform/threads/threads.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/model/kelto_message.h"
#include "service/message/sender/message_sending_manager.h"

namespace taliq::logic {

void MessageSendingManager::RecordKeltoMessage(
    const std::shared_ptr<model::KeltoMessage>& message) {
    std::vector<NewItem> items;
    std::vector<JournalEntry> entries;
    for (const ConvertedItem& converted : ConvertKeltoMessage(message)) {
        JournalEntry entry;
        entry.conversation = converted.first->conversationId;
        entry.payload = EncodeJournalPayload(*converted.first, converted.second.get());
        entries.push_back(std::move(entry));
        items.push_back({converted.first, converted.second, 0});
    }
    // On the event thread the message joins the batch of the events queued
    // there; anywhere else it is committed now.
    const bool batched = options_.event_thread &&
                         options_.event_thread->id() == platform::CurrentThreadId();
    const JournalCommit commit = batched ? JournalCommit::kWithBatch : JournalCommit::kNow;
    std::vector<JournalItem> discarded;
    bool behind_memory_only = false;
    // The adoption is posted ahead of this message's batch: refused, the
    // message reaches the send thread only after the adoption has written
    // what memory held.
    bool adoption_ahead = false;
    // A journal that has just opened late takes this behind what memory
    // held, once the send thread has handed that in: what this thread handed
    // over before goes first.
    auto wait_for_adoption = [&] {
        if (batched && journal_->AwaitingAdoption(JournalDirection::kToTaliq)) {
            PostAdoption();
            adoption_ahead = true;
        }
        journal_->WaitForAdoption(JournalDirection::kToTaliq, options_.adoption_wait);
        // Behind an item of its conversation held in memory only, it is not
        // recorded either: it would go into the journal ahead of that one.
        // Asked after the adoption, which marks what it failed to write.
        behind_memory_only = HasMemoryOnlyTail(entries.front().conversation);
    };
    auto record = [&] {
        // Until the first key is known a refill cannot tell this message
        // from the ones recorded before the start: it waits for the key.
        // Only this thread writes liveFloor_, so it reads it unlocked, and
        // once it is known the lock is not taken again.
        const bool first = liveFloor_ == 0;
        std::unique_lock lock(liveMutex_, std::defer_lock);
        if (first) {
            lock.lock();
        }
        auto keys = journal_->Record(JournalDirection::kToTaliq, entries, &discarded, commit);
        if (first && !keys.empty() && keys.front() != 0) {
            liveFloor_ = keys.front();
        }
        return keys;
    };
    if (!entries.empty()) {
        wait_for_adoption();
    }
    if (!entries.empty() && !behind_memory_only) {
        std::vector<JournalKey> keys = record();
        if (!keys.empty() && keys.front() == 0 &&
            journal_->AwaitingAdoption(JournalDirection::kToTaliq)) {
            // Refused because the file opened between this thread's look and
            // its write: it waits for the adoption as it would have, and goes
            // into the file behind what memory held, not into memory only,
            // where a kill would lose it while later ones are in the file.
            wait_for_adoption();
            if (!behind_memory_only) {
                keys = record();
            }
        }
        for (std::size_t i = 0; i < items.size() && i < keys.size(); ++i) {
            items[i].key = keys[i];
        }
    }
    // A write the open journal failed (a full disk), or one refused for a
    // late open whose adoption will not see it: the conversation's later
    // items wait in memory behind it, and it is written in its place once
    // there is room. One taken while the journal is closed, or not yet
    // adopted, is written behind what the file held by the adoption (Adopt),
    // unless its hand-over comes too late for that (HandOver).
    if (!items.empty() && items.front().key == 0 &&
        (behind_memory_only || adoption_ahead ||
         (journal_->IsOpen() && !journal_->AwaitingAdoption(JournalDirection::kToTaliq)))) {
        std::lock_guard lock(tailsMutex_);
        tails_[entries.front().conversation].issued += items.size();
        for (NewItem& item : items) {
            item.tail = true;
        }
    }
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    if (batched) {
        recorded_.push_back({message, std::move(items), std::move(discarded)});
        if (recorded_.size() >= options_.max_batch) {
            // A burst is committed in slices: the transaction's pages and the
            // messages held here stay small.
            CommitRecorded();
            return;
        }
        if (!commitPosted_) {
            commitPosted_ = true;
            options_.event_thread->Post([weak] {
                if (auto self = weak.lock()) {
                    self->commitPosted_ = false;
                    self->CommitRecorded();
                }
            });
        }
        return;
    }
    HandOver({message, std::move(items), std::move(discarded)});
}

void MessageSendingManager::HandOver(Recorded recorded) {
    bool wake = false;
    {
        std::lock_guard lock(inboxMutex_);
        // Refused before the late journal was adopted, and handed over after
        // the adoption took the inbox: the adoption does not write it. It is
        // its conversation's memory-only tail from now, before this thread
        // records the conversation's next message, and is written in its
        // place as soon as the send thread takes it.
        const bool missed_adoption = adoptionTookInbox_ && !recorded.items.empty() &&
                                     recorded.items.front().key == 0 &&
                                     !recorded.items.front().tail;
        if (missed_adoption) {
            std::lock_guard tails(tailsMutex_);
            tails_[recorded.items.front().message->conversationId].issued +=
                recorded.items.size();
            for (NewItem& item : recorded.items) {
                item.tail = true;
            }
        }
        // Behind a message on the wire the item could not start before its
        // answer, whose task takes it: a wake of its own would do nothing more,
        // but for a tail to write.
        wake = !takePosted_ &&
               (recorded.items.empty() || inbox_.size() + 1 >= options_.max_batch ||
                missed_adoption ||
                wires_.count(recorded.items.front().message->conversationId) == 0);
        takePosted_ = takePosted_ || wake;
        inbox_.push_back(std::move(recorded));
    }
    if (wake) {
        std::weak_ptr<MessageSendingManager> weak = weak_from_this();
        thread_->Post([weak] {
            if (auto self = weak.lock()) {
                self->TakeRecorded(true);
            }
        });
    }
}

void MessageSendingManager::TakeRecorded(bool posted) {
    std::vector<Recorded> taken = std::move(taken_);
    {
        std::lock_guard lock(inboxMutex_);
        if (posted) {
            takePosted_ = false;
        }
        taken.swap(inbox_);
    }
    for (const Recorded& recorded : taken) {
        HandleRecorded(recorded.message, recorded.items, recorded.discarded);
        tailsTaken_ = tailsTaken_ || HasTail(recorded.items);
    }
    taken.clear();
    taken_ = std::move(taken);
    if (posted) {
        // A task of its own: nothing else is half done here.
        KeepTakenTails();
    }
}

void MessageSendingManager::KeepTakenTails() {
    if (std::exchange(tailsTaken_, false)) {
        KeepTailsNow();
    }
}

bool MessageSendingManager::HasTail(const std::vector<NewItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const NewItem& item) { return item.tail; });
}

void MessageSendingManager::KeepTailsNow() {
    // While the disk is short the tick tries again; a write now would only
    // be refused.
    if (!journal_->IsShort()) {
        KeepMemoryOnlyTails();
    }
}

void MessageSendingManager::CommitRecorded() {
    if (recorded_.empty()) {
        return;
    }
    // Failed: logged by the journal; the messages go on in memory only.
    journal_->Commit();
    std::vector<Recorded> batch;
    batch.swap(recorded_);
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    thread_->Post([weak, batch = std::move(batch)] {
        if (auto self = weak.lock()) {
            bool tails = false;
            for (const Recorded& recorded : batch) {
                self->HandleRecorded(recorded.message, recorded.items, recorded.discarded);
                tails = tails || HasTail(recorded.items);
            }
            if (tails) {
                self->KeepTailsNow();
            }
        }
    });
}

void MessageSendingManager::CommitRemovals() {
    if (removalsToCommit_) {
        removalsToCommit_ = false;
        journal_->Commit();
    }
}

void MessageSendingManager::PostAdoption() {
    std::weak_ptr<MessageSendingManager> weak = weak_from_this();
    auto adopt = [weak, thread = thread_] {
        thread->Post([weak] {
            if (auto self = weak.lock()) {
                self->AdoptLateJournal();
            }
        });
    };
    if (!options_.event_thread) {
        adopt();
    } else if (options_.event_thread->id() == platform::CurrentThreadId()) {
        CommitRecorded();
        adopt();
    } else {
        options_.event_thread->Post([weak, adopt] {
            if (auto self = weak.lock()) {
                self->CommitRecorded();
                adopt();
            }
        });
    }
}

void MessageSendingManager::AdoptLateJournal() {
    if (!journal_->AwaitingAdoption(JournalDirection::kToTaliq)) {
        // Adopted already (the event thread and the opened listener both ask).
        return;
    }
    {
        // What is handed over from now on comes too late for the write below
        // (HandOver); what is in the inbox now goes into it.
        std::lock_guard lock(inboxMutex_);
        adoptionTookInbox_ = true;
    }
    TakeRecorded(false);
    Recover();
}

void MessageSendingManager::Recover() {
    if (!journal_ || !journal_->IsOpen()) {
        // Read back once it opens (its opened listener). Until then, what
        // it may hold of a conversation goes first: nothing is sent.
        if (journal_ && !waitForJournal_ && journal_->MayHoldUnread(JournalDirection::kToTaliq)) {
            waitForJournal_ = true;
            base::LogRecord() << kTag
                              << "The message journal cannot be read yet and may hold messages "
                                 "the last run did not send: messages from KELTO wait in memory "
                                 "until it opens, to go behind those.";
        }
        recoveredFlag_.store(true);
        return;
    }
    // Read back below, before anything is started again.
    waitForJournal_ = false;
    // Taken while the journal could not be opened: into it now, behind what
    // it held and ahead of anything recorded from now on.
    const std::vector<ItemPtr> memory_only = MemoryOnly();
    std::vector<JournalEntry> entries;
    for (const ItemPtr& item : memory_only) {
        JournalEntry entry;
        entry.conversation = item->message->conversationId;
        entry.payload = EncodeJournalPayload(*item->message, item->file.get());
        entries.push_back(std::move(entry));
    }
    std::vector<JournalItem> discarded;
    std::vector<JournalKey> keys;
    {
        // A write that fails (a full disk) leaves them in memory only: their
        // conversations' next messages wait behind them, and the tick writes
        // them in order once there is room. Marked before a record that waited
        // for this adoption asks (RecordKeltoMessage).
        std::lock_guard lock(tailsMutex_);
        keys = journal_->Adopt(JournalDirection::kToTaliq, entries, std::nullopt, &discarded);
        for (std::size_t i = 0; i < memory_only.size(); ++i) {
            if (keys[i] == 0) {
                // On the send thread already: taken as soon as issued.
                MemoryOnlyTail& tail = tails_[memory_only[i]->message->conversationId];
                ++tail.issued;
                ++tail.taken;
            }
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < memory_only.size(); ++i) {
        Keyed(memory_only[i], keys[i]);
        kept += keys[i] != 0 ? 1 : 0;
    }
    // Those that waited behind the journal are in it now, in their place.
    for (auto it = behindJournal_.begin(); it != behindJournal_.end();) {
        auto& items = it->second;
        for (auto item = items.begin(); item != items.end();) {
            if ((*item)->journalKey == 0) {
                ++item;
                continue;
            }
            held_.Release((*item)->journalKey);
            item = items.erase(item);
            queued_.fetch_sub(1);
        }
        it = items.empty() ? behindJournal_.erase(it) : std::next(it);
    }
    if (!memory_only.empty()) {
        base::LogRecord() << "[MessageSendingManager] Kept " << kept << " of " << memory_only.size()
                          << " messages held in memory only in the journal.";
    }
    // Each conversation in the journal's order from here: what waits in
    // memory leaves it (the journal holds it) and is read back behind what
    // the file held; what is on its way already stays first. What the
    // journal could not take waits behind what the file held all the same.
    for (auto& [conversation_id, queue] : queues_) {
        std::deque<ItemPtr> not_kept;
        for (auto it = queue.items.begin(); it != queue.items.end();) {
            const ItemPtr& item = *it;
            if (item->sendStartTime) {
                ++it;
                continue;
            }
            if (item->journalKey == 0) {
                // Still counted as queued, behind the journal.
                not_kept.push_back(item);
            } else {
                held_.Release(item->journalKey);
                queued_.fetch_sub(1);
            }
            it = queue.items.erase(it);
        }
        if (!not_kept.empty()) {
            auto& behind = behindJournal_[conversation_id];
            behind.insert(behind.end(), not_kept.begin(), not_kept.end());
            std::sort(behind.begin(), behind.end(),
                      [](const ItemPtr& a, const ItemPtr& b) { return a->sequence < b->sequence; });
        }
    }
    skipped_.clear();
    moreInJournal_ = true;
    cursor_ = 0;
    Refill();
    DropDiscarded(discarded);
    // What memory took while the journal was closed is in it now: those
    // conversations record again.
    KeepMemoryOnlyTails();
    recoveredFlag_.store(true);
    RetryAll();
}

std::vector<MessageSendingManager::ItemPtr> MessageSendingManager::MemoryOnly() const {
    // In the queues and on their way, in the order they were taken.
    std::vector<ItemPtr> memory_only;
    for (const auto& [conversation_id, queue] : queues_) {
        for (const ItemPtr& item : queue.items) {
            if (item->journalKey == 0 && !item->discardedInFlight) {
                memory_only.push_back(item);
            }
        }
    }
    for (const auto& [item, sender] : sending_) {
        if (item->journalKey == 0 && !item->discardedInFlight &&
            std::find(memory_only.begin(), memory_only.end(), item) == memory_only.end()) {
            memory_only.push_back(item);
        }
    }
    for (const auto& [conversation_id, items] : behindJournal_) {
        for (const ItemPtr& item : items) {
            if (item->journalKey == 0) {
                memory_only.push_back(item);
            }
        }
    }
    std::sort(memory_only.begin(), memory_only.end(),
              [](const ItemPtr& a, const ItemPtr& b) { return a->sequence < b->sequence; });
    return memory_only;
}

void MessageSendingManager::Keyed(const ItemPtr& item, JournalKey key) {
    if (key == 0) {
        return;
    }
    item->journalKey = key;
    held_.Hold(key, item);
    // Recorded with none: only counts it has are written.
    if (item->retryCount != 0 || item->negativeRetryCount != 0 || item->negativeRetryStartTime ||
        item->loneFailures != 0) {
        SaveAttempts(*item);
    }
    if (item->sendStartTime) {
        // Its attempt is in flight already.
        MarkUnderWay(*item, true);
    }
}

void MessageSendingManager::SaveAttempts(const SendMessageItem& item) {
    if (!journal_ || item.journalKey == 0) {
        return;
    }
    JournalAttempts attempts;
    attempts.retries = item.retryCount;
    attempts.negative_rounds = static_cast<std::uint32_t>(item.negativeRetryCount);
    if (item.negativeRetryStartTime) {
        attempts.negative_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   options_.now() - *item.negativeRetryStartTime)
                                   .count();
    }
    attempts.lone_unreachable = item.loneFailures;
    journal_->UpdateAttempts(item.journalKey, attempts);
}

void MessageSendingManager::KeepTransfer(SendMessageItem& item) {
    if (!journal_ || item.journalKey == 0 || item.transferKept || !item.file || !item.message->file) {
        return;
    }
    JournalEntry entry;
    entry.conversation = item.message->conversationId;
    entry.payload = EncodeJournalPayload(*item.message, item.file.get());
    item.transferKept = journal_->Replace(item.journalKey, entry);
}

bool MessageSendingManager::HasMemoryOnlyTail(const std::string& conversation) const {
    std::lock_guard lock(tailsMutex_);
    return tails_.count(conversation) != 0;
}

void MessageSendingManager::TakeMemoryOnly(const std::string& conversation, std::size_t count) {
    if (!journal_ || count == 0) {
        return;
    }
    std::lock_guard lock(tailsMutex_);
    tails_[conversation].taken += count;
}

void MessageSendingManager::KeepMemoryOnlyTails() {
    // Every tail taken so far is written here, or waits for the disk.
    tailsTaken_ = false;
    std::vector<std::string> marked;
    {
        std::lock_guard lock(tailsMutex_);
        for (const auto& [conversation, tail] : tails_) {
            marked.push_back(conversation);
        }
    }
    if (marked.empty() || !journal_->IsOpen() ||
        journal_->AwaitingAdoption(JournalDirection::kToTaliq)) {
        return;
    }
    std::map<std::string, std::vector<ItemPtr>> tails;
    for (const ItemPtr& item : MemoryOnly()) {
        tails[item->message->conversationId].push_back(item);
    }
    std::vector<JournalItem> discarded;
    bool full = false;
    for (const std::string& conversation : marked) {
        auto tail = tails.find(conversation);
        if (tail != tails.end()) {
            // The conversation's items after its last keyed one, in their
            // order. A slice at a time: on a disk that stays nearly full a
            // long tail in one write might never fit while single messages
            // of other conversations take the room.
            const std::vector<ItemPtr>& items = tail->second;
            std::size_t slice = std::max<std::size_t>(1, options_.max_batch);
            for (std::size_t done = 0; done < items.size() && !full;) {
                const std::size_t count = std::min(slice, items.size() - done);
                std::vector<JournalEntry> entries;
                for (std::size_t i = done; i < done + count; ++i) {
                    JournalEntry entry;
                    entry.conversation = conversation;
                    entry.payload = EncodeJournalPayload(*items[i]->message, items[i]->file.get());
                    entries.push_back(std::move(entry));
                }
                const std::vector<JournalKey> keys =
                    journal_->Record(JournalDirection::kToTaliq, entries, &discarded);
                if (keys.empty() || keys.front() == 0) {
                    // A slice that found no room goes one at a time; a single
                    // one that found none waits for the next tick, with what
                    // follows it.
                    full = slice == 1;
                    slice = 1;
                    continue;
                }
                for (std::size_t i = 0; i < count; ++i) {
                    Keyed(items[done + i], keys[i]);
                }
                done += count;
            }
        }
        if (full) {
            // Still no room: the next tick tries again.
            break;
        }
        // Recorded again from now on, unless one of its items is still on
        // its way here in memory only.
        std::lock_guard lock(tailsMutex_);
        auto marked_tail = tails_.find(conversation);
        if (marked_tail != tails_.end() && marked_tail->second.taken == marked_tail->second.issued) {
            tails_.erase(marked_tail);
        }
    }
    LeaveKeptToJournal();
    DropDiscarded(discarded);
    // What left memory for the journal made room: it is read back in order.
    if (moreInJournal_ || !skipped_.empty()) {
        Refill();
    }
}

void MessageSendingManager::LeaveKeptToJournal() {
    for (auto it = behindJournal_.begin(); it != behindJournal_.end();) {
        auto skipped = skipped_.find(it->first);
        if (skipped == skipped_.end() && !moreInJournal_) {
            // Nothing of its conversation waits in the journal: it goes into
            // its queue (ReleaseBehindJournal, below).
            ++it;
            continue;
        }
        // Those written since, ahead of any still in memory only, in order.
        auto& items = it->second;
        while (!items.empty() && items.front()->journalKey != 0) {
            const JournalKey key = items.front()->journalKey;
            held_.Release(key);
            keptHere_.insert(key);
            // Its conversation's later keys are recorded only once its tail
            // is in. With nothing unread past the bound in all, every older
            // one waiting is in skipped_; otherwise that read puts this one
            // there in its turn, behind older ones it has not reached yet.
            if (skipped != skipped_.end() && !moreInJournal_) {
                skipped->second.push_back(key);
            }
            items.pop_front();
            queued_.fetch_sub(1);
        }
        it = items.empty() ? behindJournal_.erase(it) : std::next(it);
    }
    ReleaseBehindJournal();
}

std::size_t MessageSendingManager::KeepMemoryOnly() {
    if (!journal_) {
        return 0;
    }
    const std::vector<ItemPtr> memory_only = MemoryOnly();
    if (memory_only.empty()) {
        return 0;
    }
    // A slice at a time, in the order they were taken, until the journal
    // refuses one: on a full disk that one refusal says so, not a write per
    // message (a stop has seconds, and memory may hold tens of thousands),
    // and nothing is kept behind a message that stays in memory only.
    std::size_t kept = 0;
    std::vector<JournalItem> discarded;
    const std::size_t slice = std::max<std::size_t>(1, options_.max_batch);
    while (kept < memory_only.size()) {
        const std::size_t count = std::min(slice, memory_only.size() - kept);
        std::vector<JournalEntry> entries;
        entries.reserve(count);
        for (std::size_t i = kept; i < kept + count; ++i) {
            JournalEntry entry;
            entry.conversation = memory_only[i]->message->conversationId;
            entry.payload = EncodeJournalPayload(*memory_only[i]->message, memory_only[i]->file.get());
            entries.push_back(std::move(entry));
        }
        const std::vector<JournalKey> keys =
            journal_->Record(JournalDirection::kToTaliq, entries, &discarded);
        if (keys.empty() || keys.front() == 0) {
            break;
        }
        for (std::size_t i = 0; i < count; ++i) {
            Keyed(memory_only[kept + i], keys[i]);
        }
        kept += count;
    }
    LeaveKeptToJournal();
    DropDiscarded(discarded);
    if (kept != 0) {
        base::LogRecord() << "[MessageSendingManager] Kept " << kept << " of " << memory_only.size()
                          << " messages held in memory only in the journal.";
    }
    return memory_only.size() - kept;
}

std::size_t MessageSendingManager::Bounded() const {
    std::size_t behind = 0;
    for (const auto& [conversation_id, items] : behindJournal_) {
        behind += items.size();
    }
    const std::size_t queued = queued_.load();
    return queued > behind ? queued - behind : 0;
}

bool MessageSendingManager::HasRoom() const {
    return Bounded() < options_.max_waiting_items;
}

std::size_t MessageSendingManager::WorthARead(std::size_t bound) const {
    return std::min(options_.journal_page, std::max<std::size_t>(1, bound / 4));
}

void MessageSendingManager::Refill() {
    if (!journal_) {
        return;
    }
    if (refilling_) {
        refillAgain_ = true;
        return;
    }
    refilling_ = true;
    do {
        refillAgain_ = false;
        RefillOnce();
    } while (refillAgain_);
    refilling_ = false;
}

void MessageSendingManager::RefillOnce() {
    // Conversations that were full, oldest item first, read back a page at a
    // time from the first of their keys (the page may hold other
    // conversations' items too, which are passed over). A conversation still
    // holding most of its items waits until a page's worth of room has freed:
    // a read per sent item would cost a read transaction each.
    const std::size_t least_in_queue = WorthARead(options_.max_queue_items);
    for (auto it = skipped_.begin(); it != skipped_.end() && HasRoom();) {
        Queue& queue = GetQueue(it->first);
        auto& keys = it->second;
        auto has_room = [&] { return queue.items.size() < options_.max_queue_items && HasRoom(); };
        const std::size_t queue_room =
            options_.max_queue_items - std::min(options_.max_queue_items, queue.items.size());
        const bool worth_a_read =
            queue.items.empty() || queue_room >= std::min(least_in_queue, keys.size());
        if (!worth_a_read) {
            ++it;
            continue;
        }
        journalReads_.fetch_add(ReadWaiting(
            *journal_, JournalDirection::kToTaliq, keys, options_.journal_page,
            [&]() -> std::size_t {
                if (!has_room()) {
                    return 0;
                }
                return std::min(options_.max_queue_items - queue.items.size(),
                                options_.max_waiting_items - Bounded());
            },
            [&](const JournalItem& item) { LoadFromJournal(item, queue); }));
        StartNext(queue);
        it = keys.empty() ? skipped_.erase(it) : std::next(it);
    }
    // A page at a time, not a read per freed place; but with nothing in
    // flight no send will free more, and what memory holds (messages in
    // negative retrying, waiting for their conversation's restart) must not
    // keep every other conversation in the journal.
    const std::size_t least = WorthARead(options_.max_waiting_items);
    const bool idle = sending_.empty() && CanSend();
    std::set<std::string> touched;
    keptHere_.erase(keptHere_.begin(), keptHere_.upper_bound(cursor_));
    bool on_its_way = false;
    while (!on_its_way && moreInJournal_ && HasRoom() &&
           (Bounded() == 0 || idle || options_.max_waiting_items - Bounded() >= least)) {
        const std::size_t limit =
            std::min(options_.journal_page, options_.max_waiting_items - Bounded());
        std::vector<JournalItem> items;
        JournalKey live_floor = 0;
        {
            std::lock_guard guard(liveMutex_);
            journalReads_.fetch_add(1);
            items = journal_->Pending(JournalDirection::kToTaliq, cursor_, limit);
            live_floor = liveFloor_;
        }
        if (items.size() < limit) {
            moreInJournal_ = false;
        }
        for (const JournalItem& item : items) {
            // In memory already (a message the full disk held there, which the
            // tick wrote since): passed, never waited for.
            const bool held = held_.Holds(item.key);
            if (!held && live_floor != 0 && item.key >= live_floor && item.key > handedOverKey_ &&
                keptHere_.count(item.key) == 0) {
                // Its message is still on its way here and comes in order. What
                // this thread wrote beyond it is read once it has come.
                on_its_way = true;
                moreInJournal_ = keptHere_.upper_bound(cursor_) != keptHere_.end();
                break;
            }
            cursor_ = item.key;
            keptHere_.erase(item.key);
            if (held) {
                continue;
            }
            Queue& queue = GetQueue(item.entry.conversation);
            auto skipped = skipped_.find(item.entry.conversation);
            if (skipped != skipped_.end() || queue.items.size() >= options_.max_queue_items) {
                // In order, once: a key this thread wrote may be there
                // already (LeaveKeptToJournal).
                auto& keys = skipped_[item.entry.conversation];
                auto place = std::lower_bound(keys.begin(), keys.end(), item.key);
                if (place == keys.end() || *place != item.key) {
                    keys.insert(place, item.key);
                }
                continue;
            }
            LoadFromJournal(item, queue);
            touched.insert(item.entry.conversation);
        }
    }
    for (const std::string& conversation_id : touched) {
        auto queue = queues_.find(conversation_id);
        if (queue != queues_.end()) {
            StartNext(queue->second);
        }
    }
    ReleaseBehindJournal();
}

bool MessageSendingManager::OnItsWay(JournalKey key) const {
    JournalKey live_floor = 0;
    {
        std::lock_guard guard(liveMutex_);
        live_floor = liveFloor_;
    }
    return live_floor != 0 && key >= live_floor && key > handedOverKey_ &&
           keptHere_.count(key) == 0;
}

void MessageSendingManager::ReleaseBehindJournal() {
    if (moreInJournal_) {
        return;
    }
    for (auto it = behindJournal_.begin(); it != behindJournal_.end();) {
        if (skipped_.count(it->first) != 0) {
            ++it;
            continue;
        }
        Queue& queue = GetQueue(it->first);
        for (ItemPtr& item : it->second) {
            // Behind what the journal gave its conversation meanwhile.
            item->sequence = nextSequence_++;
            queued_.fetch_sub(1);
            Append(queue, std::move(item));
        }
        StartNext(queue);
        it = behindJournal_.erase(it);
    }
}

bool MessageSendingManager::LoadFromJournal(const JournalItem& journal_item, Queue& queue) {
    if (held_.Holds(journal_item.key)) {
        return false;
    }
    auto payload = DecodeJournalPayload(journal_item.entry.payload);
    if (!payload) {
        LeaveJournal(
            journal_item.key, false,
            DiscardOf(journal_item.entry.conversation, journal_item.key,
                      LineSaying("[MessageSendingManager] Journal item unreadable, discard "
                                 "it. Key: " +
                                 std::to_string(journal_item.key) + ".")));
        HoldUntilWritten(journal_item.entry.conversation, journal_item.key);
        return false;
    }
    auto item = std::make_shared<SendMessageItem>();
    item->message = payload->message;
    item->file = payload->kelto_file;
    item->journalKey = journal_item.key;
    held_.Hold(journal_item.key, item);
    item->sequence = nextSequence_++;
    // Its tries go on where they were; an attachment already uploaded is
    // not uploaded again.
    const JournalAttempts& attempts = journal_item.attempts;
    item->retryCount = attempts.retries;
    item->negativeRetryCount = static_cast<std::int32_t>(attempts.negative_rounds);
    if (attempts.negative_rounds != 0) {
        item->negativeRetryStartTime =
            options_.now() - std::chrono::milliseconds(std::max<std::int64_t>(0, attempts.negative_ms));
    }
    item->loneFailures = attempts.lone_unreachable;
    Watch(*item);
    if (item->loneFailures != 0) {
        // When the last was counted is not kept: the spacing starts afresh.
        item->lone.last_counted = options_.now();
    }
    item->transferKept = item->file && item->message->file;
    if (item->negativeRetryCount != 0) {
        // Still in negative retrying: at the back, as it was.
        queue.items.push_back(std::move(item));
        CountQueued();
    } else {
        Append(queue, std::move(item));
    }
    journalLoaded_.fetch_add(1);
    return true;
}

void MessageSendingManager::LeaveTaken(SendMessageItem& item, DiscardLine line) {
    if (!journal_ || item.takenKey == 0) {
        // In memory only: no row to leave first.
        if (line) {
            line();
        }
        return;
    }
    journal_->Dropped(std::exchange(item.takenKey, 0), JournalCommit::kNow, nullptr,
                      std::move(line));
}

DiscardLine MessageSendingManager::Counted(DiscardLine line) const {
    return [line = std::move(line), dropped = dropped_] {
        line();
        dropped->fetch_add(1);
    };
}

DiscardLine MessageSendingManager::DiscardOf(const std::string& conversation, JournalKey key,
                                             DiscardLine line) {
    return ThenPost(Counted(std::move(line)), thread_,
                    [weak = weak_from_this(), conversation, key] {
                        if (auto self = weak.lock()) {
                            self->DiscardWritten(conversation, key);
                        }
                    });
}

void MessageSendingManager::HoldUntilWritten(const std::string& conversation, JournalKey key) {
    if (!journal_ || key == 0) {
        return;
    }
    CommitRemovals();
    // Said later: until then nothing newer of the conversation goes
    // (StartNext), or the next run could send what follows ahead of a
    // message it reads back from the file.
    unwrittenDiscards_.Hold(*journal_, conversation, key);
}

void MessageSendingManager::DiscardWritten(const std::string& conversation, JournalKey key) {
    if (!unwrittenDiscards_.Written(conversation, key)) {
        return;
    }
    auto queue = queues_.find(conversation);
    if (queue == queues_.end() || queue->second.wait != Wait::kRemoval) {
        return;
    }
    queue->second.wait = Wait::kNone;
    if (queue->second.items.empty()) {
        queues_.erase(queue);
        return;
    }
    StartNext(queue->second);
}

void MessageSendingManager::Finished(SendMessageItem& item, bool sent, DiscardLine line) {
    if (item.takenKey != 0) {
        // The bound took it under way: its line goes with that row.
        LeaveTaken(item, std::exchange(line, nullptr));
    }
    if (!journal_ || item.journalKey == 0) {
        if (line) {
            line();
        }
        return;
    }
    held_.Release(item.journalKey);
    LeaveJournal(item.journalKey, sent, std::move(line));
}

void MessageSendingManager::LeaveJournal(JournalKey key, bool sent, DiscardLine line) {
    // Committed when the answer has been handled (OnItemFinished), and
    // before anything further is sent (SendItem); a line once it has been.
    bool taken_by_bound = false;
    if (sent) {
        journal_->Delivered(key, JournalCommit::kWithBatch, &taken_by_bound);
    } else {
        journal_->Dropped(key, JournalCommit::kWithBatch, &taken_by_bound, std::move(line));
    }
    if (taken_by_bound) {
        takenAfterLeaving_.insert(key);
    }
    removalsToCommit_ = true;
}

void MessageSendingManager::MarkUnderWay(const SendMessageItem& item, bool under_way) {
    if (journal_ && item.journalKey != 0) {
        journal_->SetUnderWay(item.journalKey, under_way);
    }
}

void MessageSendingManager::DropDiscarded(const std::vector<JournalItem>& taken) {
    if (taken.empty()) {
        return;
    }
    // Those sent or dropped already (with their own line, if any) pass by.
    std::vector<JournalItem> items;
    for (const JournalItem& item : taken) {
        if (takenAfterLeaving_.erase(item.key) == 0) {
            items.push_back(item);
        }
    }
    // Each row leaves the file now, its line said once that is in the file;
    // one whose attempt is under way stays until the attempt ends.
    std::vector<std::pair<JournalKey, DiscardLine>> decided;
    // Each decided one's conversation, which holds until its removal is in.
    std::vector<std::string> conversations;
    // Those whose attempt is under way: their rows stay until it ends.
    std::vector<JournalKey> kept;
    auto discards = held_.TakeDiscarded(items);
    // The conversations whose head, not in flight, the bound took.
    std::set<std::string> heads_taken;
    for (const ItemPtr& item : discards.held) {
        if (item->sendStartTime) {
            // An attempt in flight goes on: it may still deliver the item; a
            // failure drops it with its line, never to be tried again. Its
            // row stays (marked under way) until then.
            item->takenKey = item->journalKey;
            kept.push_back(item->journalKey);
            item->journalKey = 0;
            item->discardedInFlight = true;
            continue;
        }
        // Its row leaves with its line: the journal keeps no mark of it either.
        MarkUnderWay(*item, false);
        decided.emplace_back(
            item->journalKey,
            DiscardOf(
                item->message->conversationId, item->journalKey,
                DiscardLineFor(kTag, base::ServerTextForLog(item->message->sourceMessageId))));
        conversations.push_back(item->message->conversationId);
        item->journalKey = 0;
        auto queue = queues_.find(item->message->conversationId);
        bool removed = false;
        if (queue != queues_.end()) {
            if (!queue->second.items.empty() && queue->second.items.front() == item) {
                heads_taken.insert(queue->first);
            }
            removed = Remove(queue->second, item);
        }
        auto behind = behindJournal_.find(item->message->conversationId);
        if (!removed && behind != behindJournal_.end()) {
            // Written from memory, still waiting behind the journal.
            auto found = std::find(behind->second.begin(), behind->second.end(), item);
            if (found != behind->second.end()) {
                behind->second.erase(found);
                queued_.fetch_sub(1);
                if (behind->second.empty()) {
                    behindJournal_.erase(behind);
                }
            }
        }
    }
    // What waited in the journal only, behind a full conversation or past
    // the bound in all.
    std::set<JournalKey> waiting;
    for (const JournalItem& item : discards.waiting) {
        if (OnItsWay(item.key)) {
            takenOnItsWay_.insert(item.key);
        }
        waiting.insert(item.key);
        keptHere_.erase(item.key);
        auto payload = DecodeJournalPayload(item.entry.payload);
        decided.emplace_back(
            item.key,
            DiscardOf(item.entry.conversation, item.key,
                      DiscardLineFor(
                          kTag, payload ? base::ServerTextForLog(payload->message->sourceMessageId)
                                        : "journal item " + std::to_string(item.key))));
        conversations.push_back(item.entry.conversation);
    }
    if (journal_) {
        // What the bound took stayed in the file until now, so a crash
        // before left it to be sent; its line follows its removal, and its
        // conversation holds until then.
        journal_->DropTaken(decided, kept);
        for (std::size_t index = 0; index < decided.size(); ++index) {
            HoldUntilWritten(conversations[index], decided[index].first);
        }
    }
    // A head that waited is gone: its conversation goes on unless its new
    // head waits for the same (the same server's try, its own delayed retry,
    // negative retrying), or the whole conversation waits (the login, a place).
    for (const std::string& conversation_id : heads_taken) {
        auto queue = queues_.find(conversation_id);
        if (queue == queues_.end()) {
            continue;
        }
        if (queue->second.items.empty()) {
            // Nothing left to wait for: erased below.
            queue->second.wait = Wait::kNone;
            continue;
        }
        const Wait wait = queue->second.wait;
        const SendMessageItem& head = *queue->second.items.front();
        const bool still = wait == Wait::kLogin || wait == Wait::kPlace ||
                           (wait == Wait::kDelayed && head.delayedRetryTime) ||
                           (wait == Wait::kRefused && head.negativeRetryCount != 0) ||
                           (static_cast<std::size_t>(wait) < kServers && FirstSideOf(head) == wait);
        if (!still) {
            queue->second.wait = Wait::kNone;
            StartNext(queue->second);
        }
    }
    for (auto it = skipped_.begin(); it != skipped_.end();) {
        auto& keys = it->second;
        keys.erase(std::remove_if(keys.begin(), keys.end(),
                                  [&](JournalKey key) { return waiting.count(key) != 0; }),
                   keys.end());
        it = keys.empty() ? skipped_.erase(it) : std::next(it);
    }
    for (auto it = queues_.begin(); it != queues_.end();) {
        it = it->second.items.empty() && it->second.wait == Wait::kNone ? queues_.erase(it)
                                                                         : std::next(it);
    }
    // Room freed: what waits in the journal behind it goes on, and what
    // waited behind what the bound took.
    if (moreInJournal_ || !skipped_.empty()) {
        Refill();
    } else {
        ReleaseBehindJournal();
    }
}

}  // namespace taliq::logic
