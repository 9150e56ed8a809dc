/*
 * Recognises messages that were sent or received before, within a limited age and without keeping
 * their text. A message's fields are joined into a key string, and one of two timed sets, for sent
 * or for received messages, stores a keyed digest of it with a coarse time. A timer on the logic
 * thread hands the pruning to the UIThread, which then arms the next wait. No lock is taken here,
 * so adding or looking up keys must not overlap with that pruning.
 */
#include "service/message/cache/message_cache.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common/base/proxy/proxy_config.h"
#include "common/base/system/text.h"

namespace taliq::logic {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string Decimal(std::int64_t value) { return base::Utf8ToWide(std::to_string(value)); }

}  // namespace

namespace {

// The table's smallest size, and its growth: doubled once it is over 3/4
// full, so a search ends at an empty slot after a few steps.
constexpr std::size_t kMinSlots = 16;

// Returns a power of two, which Find needs for its mask. With 11 keys, 16 / 4 * 3 = 12 covers 11 +
// 1 and 16 slots do; with 12 keys it takes 32.
std::size_t SlotsFor(std::size_t keys) {
    std::size_t slots = kMinSlots;
    while (slots / 4 * 3 < keys + 1) {
        slots *= 2;
    }
    return slots;
}

// A slot is one 64-bit number: the digest in the upper 48 bits, the steps since the epoch in the
// lower 16. Zero marks an empty slot.
constexpr int kTimeBits = 16;
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << kTimeBits) - 1;

std::uint64_t DigestPart(std::uint64_t slot) { return slot >> kTimeBits; }
std::int64_t StepsPart(std::uint64_t slot) { return static_cast<std::int64_t>(slot & kTimeMask); }

}  // namespace

// The + 1 keeps the step, a divisor in Steps and Prune, above zero. An age of 86400 and a period
// of 3600 give 90000 / 16383 = 5, so a step is 6 seconds and 65535 steps reach 393210 seconds.
TimedKeySet::TimedKeySet(std::int64_t max_age_seconds, std::int64_t prune_period_seconds)
    : max_age_(max_age_seconds),
      // Between prunes the times span the age and the period: a step leaves
      // room for four times that, so only a prune late by more than three
      // periods would find the latest times cut.
      step_((std::max<std::int64_t>(max_age_seconds, 0) +
             std::max<std::int64_t>(prune_period_seconds, 0)) / 16383 + 1) {
    // Each set draws its own key, so digests of different sets cannot be compared. Without random
    // bytes or a keyed HMAC the constructor throws.
    unsigned char secret[32];
    if (RAND_bytes(secret, sizeof(secret)) != 1) {
        throw std::bad_alloc();
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) {
        mac_.reset(EVP_MAC_CTX_new(mac));
        EVP_MAC_free(mac);  // the context holds its own reference
    }
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    const bool keyed = mac_ && EVP_MAC_init(mac_.get(), secret, sizeof(secret), params) == 1;
    // The key lives in the context alone.
    OPENSSL_cleanse(secret, sizeof(secret));
    if (!keyed) {
        throw std::bad_alloc();
    }
}

TimedKeySet::~TimedKeySet() = default;

void TimedKeySet::MacContextFree::operator()(evp_mac_ctx_st* context) const {
    EVP_MAC_CTX_free(context);
}

// Restarts and feeds the set's one context, so two calls on the same set must not overlap,
// although the method is const.
std::uint64_t TimedKeySet::DigestOf(const std::u16string& key) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    // No key given: the context starts again with the one it holds.
    if (EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(key.data()),
                       key.size() * sizeof(char16_t)) != 1 ||
        EVP_MAC_final(mac_.get(), digest, &length, sizeof(digest)) != 1 ||
        length < sizeof(std::uint64_t)) {
        throw std::bad_alloc();
    }
    std::uint64_t value = 0;
    std::memcpy(&value, digest, sizeof(value));
    // Makes room for the time. Two keys that agree in the remaining 48 bits count as the same key.
    value >>= kTimeBits;
    // A digest of 0 stored with a time of 0 would read as an empty slot.
    return value != 0 ? value : 1;
}

// Goes from the digest's home slot to the first that is empty or holds the digest, wrapping at the
// end: in 16 slots, 15 is followed by 0. The table must have a free slot, or an absent digest
// would be searched for endlessly.
std::size_t TimedKeySet::Find(std::uint64_t digest) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = static_cast<std::size_t>(digest) & mask;;
         index = (index + 1) & mask) {
        if (slots_[index] == 0 || DigestPart(slots_[index]) == digest) {
            return index;
        }
    }
}

void TimedKeySet::Rebuild(std::size_t capacity) {
    std::vector<std::uint64_t> old_slots = std::move(slots_);
    slots_.assign(capacity, 0);
    for (std::uint64_t slot : old_slots) {
        if (slot != 0) {
            slots_[Find(DigestPart(slot))] = slot;
        }
    }
}

std::size_t TimedKeySet::SlotFor(const std::u16string& key, std::int64_t now,
                                 std::uint64_t& digest) {
    if (!has_epoch_) {
        epoch_ = now;
        has_epoch_ = true;
    }
    // Growing comes before the search, because a rebuild moves the slots and would make the index
    // stale.
    if (slots_.size() / 4 * 3 < size_ + 1) {
        Rebuild(SlotsFor(size_ + 1));
    }
    digest = DigestOf(key);
    return Find(digest);
}

// Rounds up, so that below the cap a key never seems older than it is: 13 seconds after the epoch
// with a step of 6 are 3 steps, read back as 18. Times before the epoch count as 0.
std::uint64_t TimedKeySet::Steps(std::int64_t time) const {
    const std::int64_t since = time - epoch_;
    if (since <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::min<std::int64_t>((since + step_ - 1) / step_, static_cast<std::int64_t>(kTimeMask)));
}

void TimedKeySet::Store(std::size_t index, std::uint64_t digest, std::int64_t now) {
    if (slots_[index] == 0) {
        ++size_;
    }
    slots_[index] = (digest << kTimeBits) | Steps(now);
}

void TimedKeySet::Add(const std::u16string& key, std::int64_t now) {
    std::uint64_t digest = 0;
    const std::size_t index = SlotFor(key, now, digest);
    Store(index, digest, now);
}

bool TimedKeySet::AddIfAbsent(const std::u16string& key, std::int64_t now) {
    std::uint64_t digest = 0;
    const std::size_t index = SlotFor(key, now, digest);
    // A known key keeps its first time, unlike in Add, so repeats do not prolong its stay.
    if (slots_[index] != 0) {
        return false;
    }
    Store(index, digest, now);
    return true;
}

// The size check comes first because Find cannot search a table without slots. Age is not looked
// at: an expired key still counts until the next Prune.
bool TimedKeySet::Contains(const std::u16string& key) const {
    return size_ != 0 && slots_[Find(DigestOf(key))] != 0;
}

void TimedKeySet::Prune(std::int64_t now) {
    // The epoch moves up to before the oldest time a survivor can have, by
    // whole steps (so the survivors' times stay exact), to keep the times of
    // the keys to come within the 16 bits; never back.
    std::int64_t epoch = epoch_;
    // With an epoch of 0, an age of 86400, a step of 6 and now at 90001, floor is 3595 and the
    // epoch moves to 3594; survivors have times from 3601 on.
    if (const std::int64_t floor = now - max_age_ - step_; floor > epoch_) {
        epoch = epoch_ + (floor - epoch_) / step_ * step_;
    }
    std::size_t kept = 0;
    for (std::uint64_t& slot : slots_) {
        if (slot == 0) {
            continue;
        }
        // Decoded with the old epoch, which is why epoch_ changes only after the loop. A key
        // exactly max_age_ old survives.
        const std::int64_t time = epoch_ + StepsPart(slot) * step_;
        if (now - time > max_age_) {
            slot = 0;
            continue;
        }
        ++kept;
        const std::int64_t steps = (time - epoch) / step_;
        slot = (DigestPart(slot) << kTimeBits) |
               static_cast<std::uint64_t>(std::min<std::int64_t>(steps, kTimeMask));
    }
    epoch_ = epoch;
    size_ = kept;
    // Emptied slots would break the searches that pass over them: the
    // survivors go into a new table of their own size.
    if (kept == 0) {
        std::vector<std::uint64_t>().swap(slots_);
    } else {
        Rebuild(SlotsFor(kept));
    }
}

// Trims blanks at both ends and turns CR LF or a lone CR into LF, so texts that differ only in
// these give the same key.
std::u16string NormaliseKeyText(const std::u16string& text) {
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) {
        ++first;
    }
    if (first == text.size()) {
        return {};
    }
    std::size_t last = text.size() - 1;
    while (IsBlank(text[last])) {
        --last;
    }
    const std::u16string cut = text.substr(first, last - first + 1);
    std::u16string result;
    result.reserve(cut.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
        if (cut[i] == u'\r') {
            result += u'\n';
            if (i + 1 < cut.size() && cut[i + 1] == u'\n') {
                ++i;
            }
        } else {
            result += cut[i];
        }
    }
    return result;
}

// The first three parts ignore case; the last two keep it and are normalised instead. AddSentKey
// and IsSentKey must both build their keys here to match.
std::u16string MakeMessageKey(std::int32_t kind, const std::u16string& part1,
                              const std::u16string& part2, const std::u16string& part3,
                              const std::u16string& part4, const std::u16string& part5) {
    return Decimal(kind) + base::ToLowerWide(part1) + base::ToLowerWide(part2) +
           base::ToLowerWide(part3) + NormaliseKeyText(part4) + NormaliseKeyText(part5);
}

// For an instant message the key includes its id and file names, and a group id other than 0
// stands in for the receivers. Other types carry no id, so equal fields alone make a repeat.
// Entries of files must not be null.
std::u16string MakeReceivedKey(const model::KeltoMessage& message) {
    using base::ToLowerWide;
    std::u16string key;
    if (message.type == model::KeltoMessage::kInstantMessage) {
        key = ToLowerWide(message.messageId) + ToLowerWide(message.conversationId) +
              ToLowerWide(message.sender) +
              (message.groupId != 0 ? Decimal(message.groupId) : ToLowerWide(message.receivers)) +
              ToLowerWide(message.text);
        for (const auto& file : message.files) {
            key += ToLowerWide(file->fileName);
        }
        for (const auto& name : message.p2pFileNames) {
            key += ToLowerWide(name);
        }
        return key;
    }
    return Decimal(message.type) + ToLowerWide(message.conversationId) +
           ToLowerWide(message.sender) + ToLowerWide(message.receivers) +
           ToLowerWide(message.title) + ToLowerWide(message.text);
}

struct MessageCache::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// Members are initialised in declaration order, so options_ has to be declared before the two key
// sets that read it.
MessageCache::MessageCache(std::shared_ptr<base::Thread> logic_thread,
                           std::shared_ptr<base::Thread> ui_thread, Options options)
    : logic_thread_(std::move(logic_thread)),
      ui_thread_(std::move(ui_thread)),
      options_(std::move(options)),
      sent_keys_(options_.max_age.count(), options_.prune_period.count()),
      received_keys_(options_.max_age.count(), options_.prune_period.count()) {}

MessageCache::~MessageCache() {
    // The posted cancel holds its own reference to the timer, so it can run after the cache is
    // gone.
    if (timer_ && logic_thread_) {
        if (auto io = logic_thread_->GetIoService()) {
            boost::asio::post(*io, [timer = timer_] { timer->timer.cancel(); });
        }
    }
}

std::int64_t MessageCache::Now() const {
    if (options_.clock) {
        return options_.clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Asking also records: the first call for a message returns false, later ones true until its key
// is pruned.
bool MessageCache::IsDuplicated(const std::shared_ptr<model::KeltoMessage>& message) {
    return !received_keys_.AddIfAbsent(MakeReceivedKey(*message), Now());
}

void MessageCache::AddSentKey(std::int32_t kind, const std::u16string& part1,
                              const std::u16string& part2, const std::u16string& part3,
                              const std::u16string& part4, const std::u16string& part5) {
    sent_keys_.Add(MakeMessageKey(kind, part1, part2, part3, part4, part5), Now());
}

bool MessageCache::IsSentKey(std::int32_t kind, const std::u16string& part1,
                             const std::u16string& part2, const std::u16string& part3,
                             const std::u16string& part4, const std::u16string& part5) const {
    return sent_keys_.Contains(MakeMessageKey(kind, part1, part2, part3, part4, part5));
}

void MessageCache::StartPruneTimer() {
    auto io = logic_thread_ ? logic_thread_->GetIoService() : nullptr;
    if (!io) {
        return;
    }
    auto timer = std::make_shared<Timer>(*io);
    auto previous = std::move(timer_);
    timer_ = timer;
    if (previous) {
        boost::asio::post(*io, [previous] { previous->timer.cancel(); });
    }
    ArmTimer();
}

// Arms a single wait. The cache must be owned by a shared_ptr, or the weak reference is empty and
// no prune follows.
void MessageCache::ArmTimer() {
    auto io = logic_thread_ ? logic_thread_->GetIoService() : nullptr;
    if (!io || !timer_) {
        return;
    }
    // The wait holds the cache weakly, so destroying the cache is what cancels
    // it; the hand-off to the UIThread holds it strongly.
    std::weak_ptr<MessageCache> weak = weak_from_this();
    const auto period = options_.prune_period;
    boost::asio::post(*io, [timer = timer_, weak, period] {
        // A new expiry cancels a wait still pending on this timer, so arming twice leaves one
        // wait.
        timer->timer.expires_after(period);
        timer->timer.async_wait([weak](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            // A wait that had already expired when the cancel ran reports no error, so the cache
            // may be gone here.
            if (auto self = weak.lock()) {
                self->ui_thread_->Post([self] { self->Prune(); });
            }
        });
    });
}

// Arming comes last, so the period runs from the end of a prune and late prunes do not pile up.
void MessageCache::Prune() {
    const std::int64_t now = Now();
    sent_keys_.Prune(now);
    received_keys_.Prune(now);
    ArmTimer();
}

}  // namespace taliq::logic
