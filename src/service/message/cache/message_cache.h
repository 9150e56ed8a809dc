#pragma once

// Remembers, for about a minute, the keys of message events already passed on
// (so an event reported twice is dropped) and of messages the service itself
// delivered into KELTO (so their echo is not sent back to Taliq). Memory only.
//
// The sets are read and written on the UIThread only. The prune timer waits on
// the LogicThread's I/O loop and only posts Prune to the UIThread, which prunes
// both sets and arms the timer again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/thread/thread.h"
#include "service/message/model/kelto_message.h"

struct evp_mac_ctx_st;

namespace taliq::logic {

// Keys with the time they were last stored; an entry older than the maximum
// age goes at the next prune (one exactly that old stays). The set only
// answers "seen?", so it keeps a 48-bit keyed digest of each key (HMAC-SHA-256
// under a key drawn at random for the set, so no text can be made to collide
// with another's) and a 16-bit time in one 8-byte slot whatever the key's
// length, in one open-addressing table that a prune rebuilds at the
// survivors' size, so its memory follows the keys of the last minute or two
// and goes back when they do. Two different keys share a digest with a chance
// of about 2^-48 per stored key: one message in about 3 * 10^9 taken for a repeat
// with 100,000 keys held. The time counts from an epoch each prune moves up to
// before the oldest time it keeps, in steps of a second (of more when the age
// and the prune period together pass four and a half hours), rounded up: a key
// is never taken for older than it is.
class TimedKeySet {
public:
    explicit TimedKeySet(std::int64_t max_age_seconds, std::int64_t prune_period_seconds = 60);
    ~TimedKeySet();
    TimedKeySet(const TimedKeySet&) = delete;
    TimedKeySet& operator=(const TimedKeySet&) = delete;
    // Stores the key with the time, replacing the time of an equal key.
    void Add(const std::u16string& key, std::int64_t now);
    // Stores the key unless it is there; false when it was (its time stays).
    bool AddIfAbsent(const std::u16string& key, std::int64_t now);
    bool Contains(const std::u16string& key) const;
    void Prune(std::int64_t now);
    std::size_t size() const { return size_; }
    // Slots of the table (for tests: it shrinks with the keys).
    std::size_t capacity() const { return slots_.size(); }

private:
    std::uint64_t DigestOf(const std::u16string& key) const;
    // The slot that holds the digest, or the empty slot where it belongs.
    // The table is never full.
    std::size_t Find(std::uint64_t digest) const;
    void Rebuild(std::size_t capacity);
    // The slot for the key, the table grown first when a new key would fill
    // it past 3/4.
    std::size_t SlotFor(const std::u16string& key, std::int64_t now, std::uint64_t& digest);
    void Store(std::size_t index, std::uint64_t digest, std::int64_t now);
    // `time` in steps since `epoch_`, rounded up, within the 16 bits.
    std::uint64_t Steps(std::int64_t time) const;

    // The digest in the high 48 bits, the time's steps in the low 16; 0 marks
    // an empty slot, and a key's digest is never 0.
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
    std::int64_t epoch_ = 0;
    bool has_epoch_ = false;
    std::int64_t max_age_;
    // Seconds a time step holds.
    std::int64_t step_;
    // The set's HMAC, keyed once with its random key and restarted for each
    // digest: fetching the algorithm and making a context per key cost more
    // than the digest itself.
    struct MacContextFree {
        void operator()(evp_mac_ctx_st* context) const;
    };
    std::unique_ptr<evp_mac_ctx_st, MacContextFree> mac_;
};

// The delivery key: the kind in decimal, part1 to part3 lower-cased, part4 and
// part5 with blanks around them cut and line ends made "\n".
std::u16string MakeMessageKey(std::int32_t kind, const std::u16string& part1,
                              const std::u16string& part2, const std::u16string& part3,
                              const std::u16string& part4, const std::u16string& part5);
// The received key of a parsed message (every field lower-cased).
std::u16string MakeReceivedKey(const model::KeltoMessage& message);
// Blank-only text becomes empty; otherwise cut to the first and last character
// that is not ' ', '\t', '\r' or '\n', then "\r\n" and "\r" become "\n".
std::u16string NormaliseKeyText(const std::u16string& text);

class MessageCache : public std::enable_shared_from_this<MessageCache> {
public:
    // Seconds on a clock that only moves forward (the default is the steady
    // clock; tests give their own).
    using Clock = std::function<std::int64_t()>;

    struct Options {
        std::chrono::seconds max_age{60};
        std::chrono::seconds prune_period{60};
        Clock clock;
    };

    // Delivery kinds of the sent keys.
    enum SentKind : std::int32_t { kText = 0, kImage = 1, kFile = 2, kNotification = 3 };

    MessageCache(std::shared_ptr<base::Thread> logic_thread,
                 std::shared_ptr<base::Thread> ui_thread, Options options);
    MessageCache(std::shared_ptr<base::Thread> logic_thread,
                 std::shared_ptr<base::Thread> ui_thread)
        : MessageCache(std::move(logic_thread), std::move(ui_thread), Options()) {}
    // Cancels the pending wait.
    ~MessageCache();

    MessageCache(const MessageCache&) = delete;
    MessageCache& operator=(const MessageCache&) = delete;

    // True when the message's received key is known; otherwise remembers it
    // (the time of a known key is never refreshed). UIThread.
    bool IsDuplicated(const std::shared_ptr<model::KeltoMessage>& message);
    // Remembers a delivery, replacing the time of an equal key. UIThread.
    void AddSentKey(std::int32_t kind, const std::u16string& part1, const std::u16string& part2,
                    const std::u16string& part3, const std::u16string& part4,
                    const std::u16string& part5);
    // True while the delivery is remembered; removes nothing, so every echo
    // within its life is recognised. UIThread.
    bool IsSentKey(std::int32_t kind, const std::u16string& part1, const std::u16string& part2,
                   const std::u16string& part3, const std::u16string& part4,
                   const std::u16string& part5) const;

    // Replaces any earlier timer and arms it. Any thread.
    void StartPruneTimer();
    // Prunes the sent keys, then the received keys, then arms the timer
    // again. UIThread (the timer posts it there).
    void Prune();

    std::size_t sent_key_count() const { return sent_keys_.size(); }
    std::size_t received_key_count() const { return received_keys_.size(); }

private:
    struct Timer;
    void ArmTimer();
    std::int64_t Now() const;

    const std::shared_ptr<base::Thread> logic_thread_;
    const std::shared_ptr<base::Thread> ui_thread_;
    const Options options_;
    TimedKeySet sent_keys_;
    TimedKeySet received_keys_;
    // Touched on the LogicThread only (every use is posted there).
    std::shared_ptr<Timer> timer_;
};

}  // namespace taliq::logic
