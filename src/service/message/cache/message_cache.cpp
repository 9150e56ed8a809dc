#include "service/message/cache/message_cache.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/evp.h>

#include <cstring>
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

std::size_t SlotsFor(std::size_t keys) {
    std::size_t slots = kMinSlots;
    while (slots / 4 * 3 < keys + 1) {
        slots *= 2;
    }
    return slots;
}

}  // namespace

TimedKeySet::Slot TimedKeySet::DigestOf(const std::u16string& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size() * sizeof(char16_t), digest, &length, EVP_sha256(),
                   nullptr) != 1) {
        throw std::bad_alloc();
    }
    Slot slot;
    std::memcpy(&slot.high, digest, sizeof(slot.high));
    std::memcpy(&slot.low, digest + sizeof(slot.high), sizeof(slot.low));
    if (slot.empty()) {
        slot.low = 1;
    }
    return slot;
}

std::size_t TimedKeySet::Find(const Slot& digest) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = static_cast<std::size_t>(digest.low) & mask;;
         index = (index + 1) & mask) {
        const Slot& slot = slots_[index];
        if (slot.empty() || (slot.high == digest.high && slot.low == digest.low)) {
            return index;
        }
    }
}

void TimedKeySet::Rebuild(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot());
    for (const Slot& slot : old) {
        if (!slot.empty()) {
            slots_[Find(slot)] = slot;
        }
    }
}

void TimedKeySet::Add(const std::u16string& key, std::int64_t now) {
    if (slots_.size() / 4 * 3 < size_ + 1) {
        Rebuild(SlotsFor(size_ + 1));
    }
    Slot digest = DigestOf(key);
    Slot& slot = slots_[Find(digest)];
    if (slot.empty()) {
        ++size_;
    }
    digest.time = now;
    slot = digest;
}

bool TimedKeySet::Contains(const std::u16string& key) const {
    return size_ != 0 && !slots_[Find(DigestOf(key))].empty();
}

void TimedKeySet::Prune(std::int64_t now) {
    std::size_t kept = 0;
    for (Slot& slot : slots_) {
        if (slot.empty()) {
            continue;
        }
        if (now - slot.time > max_age_) {
            slot = Slot();
        } else {
            ++kept;
        }
    }
    size_ = kept;
    // Emptied slots would break the searches that pass over them: the
    // survivors go into a new table of their own size.
    if (kept == 0) {
        std::vector<Slot>().swap(slots_);
    } else {
        Rebuild(SlotsFor(kept));
    }
}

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

std::u16string MakeMessageKey(std::int32_t kind, const std::u16string& part1,
                              const std::u16string& part2, const std::u16string& part3,
                              const std::u16string& part4, const std::u16string& part5) {
    return Decimal(kind) + base::ToLowerWide(part1) + base::ToLowerWide(part2) +
           base::ToLowerWide(part3) + NormaliseKeyText(part4) + NormaliseKeyText(part5);
}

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

MessageCache::MessageCache(std::shared_ptr<base::Thread> logic_thread,
                           std::shared_ptr<base::Thread> ui_thread, Options options)
    : logic_thread_(std::move(logic_thread)),
      ui_thread_(std::move(ui_thread)),
      options_(std::move(options)),
      sent_keys_(options_.max_age.count()),
      received_keys_(options_.max_age.count()) {}

MessageCache::~MessageCache() {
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

bool MessageCache::IsDuplicated(const std::shared_ptr<model::KeltoMessage>& message) {
    const std::u16string key = MakeReceivedKey(*message);
    if (received_keys_.Contains(key)) {
        return true;
    }
    received_keys_.Add(key, Now());
    return false;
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
        timer->timer.expires_after(period);
        timer->timer.async_wait([weak](const boost::system::error_code& error) {
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (auto self = weak.lock()) {
                self->ui_thread_->Post([self] { self->Prune(); });
            }
        });
    });
}

void MessageCache::Prune() {
    const std::int64_t now = Now();
    sent_keys_.Prune(now);
    received_keys_.Prune(now);
    ArmTimer();
}

}  // namespace taliq::logic
