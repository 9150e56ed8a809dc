#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/message/journal/message_journal.h"

namespace taliq::base {
class Thread;
}

namespace taliq::logic {

// The journal items a manager holds in memory, queued or under way, by key.
// Both directions keep their items here, so two rules hold for both alike: a
// read of the journal passes by every key held (none is loaded twice), and
// what the journal's bound took is found wherever it is in memory. The owner's
// thread only.
template <typename Item>
class HeldItems {
public:
    using Pointer = std::shared_ptr<Item>;

    // False, and nothing changes, for key 0 or a key held already: the
    // caller's copy is not to be kept.
    bool Hold(JournalKey key, Pointer item) {
        return key != 0 && items_.emplace(key, std::move(item)).second;
    }
    void Release(JournalKey key) { items_.erase(key); }
    bool Holds(JournalKey key) const { return items_.count(key) != 0; }
    Pointer Find(JournalKey key) const {
        auto found = items_.find(key);
        return found == items_.end() ? nullptr : found->second;
    }
    std::size_t size() const { return items_.size(); }

    // What the journal's bound took of this direction, sorted: the items
    // memory holds (released here: they are out of the journal) and those
    // that waited in the journal only, with what they held.
    struct Discards {
        std::vector<Pointer> held;
        std::vector<JournalItem> waiting;
    };
    Discards TakeDiscarded(const std::vector<JournalItem>& discarded) {
        Discards discards;
        for (const JournalItem& item : discarded) {
            auto found = items_.find(item.key);
            if (found == items_.end()) {
                discards.waiting.push_back(item);
                continue;
            }
            discards.held.push_back(std::move(found->second));
            items_.erase(found);
        }
        return discards;
    }

private:
    std::unordered_map<JournalKey, Pointer> items_;
};

// The line of every message a memory or journal bound discards, in both
// directions: "<tag>Queue item exceeds max count. Discard message: <id>."
// `id` is the message's own id, as its manager names it.
void LogDiscard(std::string_view tag, std::string_view id);
// That line, for the journal to say once the message's removal is in its file.
DiscardLine DiscardLineFor(std::string_view tag, std::string_view id);
// Any other discard line, as it stands.
DiscardLine LineSaying(std::string text);
// `line`, then `then` posted to `thread`: the journal says a line on
// whichever thread wrote the removal, and the owner hears of it on its own.
DiscardLine ThenPost(DiscardLine line, std::shared_ptr<base::Thread> thread,
                     std::function<void()> then);

// Per conversation, the discards whose removal is not in the journal's file
// yet (a full disk): nothing newer of such a conversation starts, so a run
// that ends first leaves its messages to the next in their order. The
// owner's thread only.
class UnwrittenDiscards {
public:
    // After a discard of `key`, once its removal was committed if it could
    // be: held while the journal still waits to write it.
    void Hold(const MessageJournal& journal, const std::string& conversation, JournalKey key) {
        if (key != 0 && journal.RemovalPending(key)) {
            keys_[conversation].insert(key);
        }
    }
    bool Holds(const std::string& conversation) const { return keys_.count(conversation) != 0; }
    // The removal of `key` is in the file: true when that was the last the
    // conversation waited for (it goes on).
    bool Written(const std::string& conversation, JournalKey key) {
        auto found = keys_.find(conversation);
        if (found == keys_.end() || found->second.erase(key) == 0 || !found->second.empty()) {
            return false;
        }
        keys_.erase(found);
        return true;
    }

private:
    std::unordered_map<std::string, std::set<JournalKey>> keys_;
};

}  // namespace taliq::logic
