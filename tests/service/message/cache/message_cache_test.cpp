#include "service/message/cache/message_cache.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/base/system/text.h"
#include "common/base/thread/asio_thread.h"
#include "common/base/thread/ui_thread.h"
#include "platform/message_loop/message_loop.h"

namespace taliq::logic {
namespace {

using model::KeltoMessage;

std::shared_ptr<KeltoMessage> Im(const std::u16string& sender, const std::u16string& text) {
    auto message = std::make_shared<KeltoMessage>();
    message->type = KeltoMessage::kInstantMessage;
    message->conversationId = u"{Conv}";
    message->sender = sender;
    message->receivers = u"bob";
    message->text = text;
    return message;
}

// A cache on a clock the test moves; prunes are run by hand (the timer has a
// test of its own below).
class MessageCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<MessageCache> MakeCache() {
        MessageCache::Options options;
        options.clock = [this] { return now_; };
        return std::make_shared<MessageCache>(nullptr, nullptr, options);
    }
    std::int64_t now_ = 1'000'000;
};

TEST_F(MessageCacheTest, DuplicateWithinItsLifeIsDroppedAndPassedAgainAfterItsPrune) {
    auto cache = MakeCache();
    EXPECT_FALSE(cache->IsDuplicated(Im(u"alice", u"hi")));
    now_ += 30;
    EXPECT_TRUE(cache->IsDuplicated(Im(u"alice", u"hi")));
    now_ += 30;  // exactly 60 s after it was stored
    cache->Prune();
    EXPECT_TRUE(cache->IsDuplicated(Im(u"alice", u"hi"))) << "an entry 60 s old survives a prune";
    now_ += 1;
    cache->Prune();
    EXPECT_EQ(cache->received_key_count(), 0u);
    EXPECT_FALSE(cache->IsDuplicated(Im(u"alice", u"hi")));
}

TEST_F(MessageCacheTest, ReceivedKeysIgnoreCase) {
    auto cache = MakeCache();
    EXPECT_FALSE(cache->IsDuplicated(Im(u"Alice.Smith", u"Hi")));
    EXPECT_TRUE(cache->IsDuplicated(Im(u"alice.smith", u"hi")));
    EXPECT_FALSE(cache->IsDuplicated(Im(u"alice.smith", u"hi!")));
}

TEST(MessageKeys, ReceivedKeyFollowsTheMessageKind) {
    auto im = Im(u"A", u"T");
    im->messageId = u"ID";
    auto file = std::make_shared<model::KeltoFile>();
    file->fileName = u"F.png";
    im->files.push_back(file);
    im->p2pFileNames = {u"P.doc"};
    EXPECT_EQ(MakeReceivedKey(*im), u"id{conv}abobtf.pngp.doc");
    im->groupId = 42;
    EXPECT_EQ(MakeReceivedKey(*im), u"id{conv}a42tf.pngp.doc");

    KeltoMessage alert;
    alert.type = KeltoMessage::kAlert;
    alert.sender = u"S";
    alert.receivers = u"R";
    alert.title = u"Ti";
    alert.text = u"Te";
    EXPECT_EQ(MakeReceivedKey(alert), u"3srtite");
}

TEST(MessageKeys, DeliveryKeyTextIsNormalised) {
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"  hello \r\n", u"hello"},
        {u"a\r\nb\rc\nd", u"a\nb\nc\nd"},
        {u"a\r\r\nb", u"a\n\nb"},
        {u" \t\r\n ", u""},
        {u"", u""},
        {u"\tx y\t", u"x y"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(NormaliseKeyText(text), expected);
    }
    EXPECT_EQ(MakeMessageKey(0, u"{C}", u"Alice", u"Bob;Carol", u"", u" Hi\r\n"),
              u"0{c}alicebob;carolHi");
    // Parts 4 and 5 keep their case.
    EXPECT_NE(MakeMessageKey(3, u"", u"", u"r", u"Title", u"x"),
              MakeMessageKey(3, u"", u"", u"r", u"title", u"x"));
}

TEST_F(MessageCacheTest, DeliveredTextIsRecognisedForEveryEchoWithinItsLife) {
    auto cache = MakeCache();
    cache->AddSentKey(MessageCache::kText, u"{c}", u"Alice", u"bob", u"", u"line one\r\nline two ");
    for (int echo = 0; echo < 3; ++echo) {
        now_ += 10;
        EXPECT_TRUE(cache->IsSentKey(MessageCache::kText, u"{C}", u"alice", u"BOB", u"",
                                     u"\nline one\nline two"));
        EXPECT_TRUE(cache->IsSentKey(MessageCache::kText, u"{c}", u"alice", u"bob", u"",
                                     u"line one\rline two"));
    }
    EXPECT_FALSE(cache->IsSentKey(MessageCache::kImage, u"{c}", u"alice", u"bob", u"",
                                  u"line one\nline two"));
    cache->AddSentKey(MessageCache::kText, u"{c}", u"a", u"b", u"", u"   ");
    EXPECT_TRUE(cache->IsSentKey(MessageCache::kText, u"{c}", u"a", u"b", u"", u""));
    now_ += 31;  // 61 s after the first delivery
    cache->Prune();
    EXPECT_FALSE(cache->IsSentKey(MessageCache::kText, u"{c}", u"alice", u"bob", u"",
                                  u"line one\nline two"));
    EXPECT_TRUE(cache->IsSentKey(MessageCache::kText, u"{c}", u"a", u"b", u"", u""));
}

TEST_F(MessageCacheTest, AddingAgainRefreshesTheTimeOfASentKey) {
    auto cache = MakeCache();
    cache->AddSentKey(MessageCache::kNotification, u"", u"", u"r", u"t", u"x");
    now_ += 50;
    cache->AddSentKey(MessageCache::kNotification, u"", u"", u"r", u"t", u"x");
    now_ += 50;
    cache->Prune();
    EXPECT_TRUE(cache->IsSentKey(MessageCache::kNotification, u"", u"", u"r", u"t", u"x"));
}

// The set keeps digests in a table that grows with its keys and shrinks back
// at the prune that forgets them; keys that share a long prefix or differ in
// one character stay apart, and a key is never confused with its prefix.
TEST(TimedKeySetTest, ManyKeysAreKeptApartAndTheTableShrinksWithThem) {
    TimedKeySet set(60);
    const std::u16string prefix(2000, u'x');
    auto key = [&](int i) { return prefix + base::Utf8ToWide(std::to_string(i)); };
    constexpr int kOld = 20000;
    constexpr int kYoung = 100;
    for (int i = 0; i < kOld; ++i) {
        set.Add(key(i), 0);
    }
    for (int i = kOld; i < kOld + kYoung; ++i) {
        set.Add(key(i), 30);
    }
    set.Add(key(0), 0);  // again: still one entry
    EXPECT_FALSE(set.AddIfAbsent(key(1), 30)) << "known: its time stays";
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kOld + kYoung));
    for (int i = 0; i < kOld + kYoung; i += 97) {
        EXPECT_TRUE(set.Contains(key(i))) << i;
    }
    EXPECT_FALSE(set.Contains(key(kOld + kYoung)));
    EXPECT_FALSE(set.Contains(prefix));
    EXPECT_FALSE(set.Contains(prefix + u"1x"));
    const std::size_t grown = set.capacity();
    EXPECT_GT(grown, static_cast<std::size_t>(kOld + kYoung));

    set.Prune(61);  // the old keys are 61 s old, the young ones 31 s
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kYoung));
    EXPECT_LT(set.capacity() * 50, grown);
    EXPECT_FALSE(set.Contains(key(0)));
    EXPECT_FALSE(set.Contains(key(1))) << "kept its first time";
    for (int i = kOld; i < kOld + kYoung; ++i) {
        ASSERT_TRUE(set.Contains(key(i))) << i;
    }
    set.Prune(200);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.capacity(), 0u);
    EXPECT_FALSE(set.Contains(key(kOld)));
    set.Add(u"", 200);
    EXPECT_TRUE(set.Contains(u""));
}

// A key stays up to its age exactly and goes after it, however long the set
// has run (the times are kept as 16-bit steps from an epoch the prunes move)
// and however long the age (steps of more than a second round up, never down).
TEST(TimedKeySetTest, AKeyLivesItsWholeAgeAfterAnyNumberOfPrunes) {
    struct Case {
        std::int64_t max_age;
        std::int64_t period;
        std::int64_t late;  // how much longer than its age a key may stay
    };
    for (const Case& c : {Case{60, 60, 0}, Case{2, 1, 0}, Case{12 * 3600, 600, 4}}) {
        TimedKeySet set(c.max_age, c.period);
        std::int64_t now = 1'700'000'000;
        // Keys written at each prune and half-way between, for long enough that
        // the seconds since the first key would not fit 16 bits many times over.
        std::vector<std::pair<std::u16string, std::int64_t>> written;
        for (int round = 0; round < 600; ++round) {
            for (std::int64_t at : {now, now + c.period / 2}) {
                const std::u16string key = base::Utf8ToWide(std::to_string(at));
                set.Add(key, at);
                written.emplace_back(key, at);
            }
            now += c.period;
            set.Prune(now);
            for (const auto& [key, at] : written) {
                const std::int64_t age = now - at;
                if (age <= c.max_age) {
                    ASSERT_TRUE(set.Contains(key)) << c.max_age << " age " << age;
                } else if (age > c.max_age + c.late) {
                    ASSERT_FALSE(set.Contains(key)) << c.max_age << " age " << age;
                }
            }
            std::erase_if(written, [&](const auto& entry) {
                return now - entry.second > c.max_age + c.late;
            });
        }
    }
}

// The timer waits on a LogicThread and hands the prune to the UIThread (this
// test's thread), which arms it again.
TEST(MessageCacheTimer, PruneRunsOnTheUiThreadAgainAndAgain) {
    auto logic = std::make_shared<base::AsioThread>("LogicThread");
    logic->Start();
    auto ui = std::make_shared<base::UIThread>("UIThread");
    ui->Start();
    std::int64_t now = 0;
    MessageCache::Options options;
    options.prune_period = std::chrono::seconds(0);
    options.clock = [&now] { return now; };
    auto cache = std::make_shared<MessageCache>(logic, ui, options);
    cache->StartPruneTimer();

    auto pump_until = [](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            platform::MessageLoop::Current()->RunPending(std::chrono::milliseconds(20));
        }
        return done();
    };
    for (int round = 0; round < 3; ++round) {
        cache->AddSentKey(0, u"c", u"s", u"r", u"", u"t");
        now += 61;
        EXPECT_TRUE(pump_until([&] { return !cache->IsSentKey(0, u"c", u"s", u"r", u"", u"t"); }))
            << "round " << round;
    }
    // Dropping the cache with a wait pending ends the cycle.
    std::weak_ptr<MessageCache> weak = cache;
    cache.reset();
    EXPECT_TRUE(pump_until([&] { return weak.expired(); }));
    ui->Stop();
    logic->Stop();
    logic->Join();
}

}  // namespace
}  // namespace taliq::logic
