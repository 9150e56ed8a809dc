// The installed bridge stopped, killed and ending itself in the middle of
// traffic, and started again: every message it had taken arrives on the other
// side, in order per conversation; a repeat only for what was on the wire at a
// kill; no partial file arrives and none is left behind. Each test counts
// what arrived on the other side and prints the figures.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/bridge_harness.h"
#include "e2e/journal_fixture.h"
#include "service/message/conversion/message_conversion.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/journal/message_journal.h"
#include "service/message/sdk/kelto_sdk_objects.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

// ---- kill -9 during texts both ways ----

TEST_F(JournalBridgeTest, KillsAtRandomMomentsDuringTrafficBothWaysLoseNothing) {
    constexpr int kKills = 25;
    constexpr int kPerDirection = 2000;
    constexpr int kConversations = 4;
    const std::uint32_t seed = FreshSeed();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    // The run of the service each KELTO message was written to; a message no
    // application took (the service was down) is not the bridge's.
    struct KeltoWrite {
        std::string conversation;
        std::string text;
        int run = 0;
        // A kill fell during the write: which run took it is not known.
        bool across_a_kill = false;
    };
    std::mutex mutex;
    std::vector<KeltoWrite> kelto_writes;
    Texts taliq_writes;
    std::atomic<int> run{0};
    std::atomic<bool> stop{false};

    std::thread kelto_writer([&] {
        for (int i = 0; i < kPerDirection && !stop.load(); ++i) {
            const std::string conversation = ConversationId(1 + i % kConversations);
            const std::string text = "k" + std::to_string(i);
            const int at = run.load();
            if (bridge_->KeltoWrites("alice", "bob", conversation, text) >= 1) {
                std::lock_guard lock(mutex);
                kelto_writes.push_back({conversation, text, at, run.load() != at});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    std::thread taliq_writer([&] {
        for (int i = 0; i < kPerDirection && !stop.load(); ++i) {
            const std::string conversation = ConversationId(1 + i % kConversations);
            const std::string text = "t" + std::to_string(i);
            bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
            {
                std::lock_guard lock(mutex);
                taliq_writes[conversation].push_back(text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });

    // What the journal held to Taliq at each kill: taken, so it must arrive.
    std::set<std::string> held_at_kills;
    for (int kill = 0; kill < kKills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 900));
        bridge_->Kill();
        // A write reaches the killed run's application until the KELTO peer
        // has seen its connection end; only then does the next run begin.
        const bool gone = test::WaitUntil(
            [&] {
                const auto apps = bridge_->kelto().Applications();
                return std::none_of(apps.begin(), apps.end(),
                                    [](const auto& app) { return app.kind == "api"; });
            },
            kLimit);
        run.fetch_add(1);
        for (const auto& message : Held(JournalDirection::kToTaliq)) {
            held_at_kills.insert(message->text);
        }
        EXPECT_TRUE(gone) << "the KELTO peer kept the killed run's application";
        Restart();
        if (HasFatalFailure() || !gone) {
            stop = true;
            break;
        }
    }
    kelto_writer.join();
    taliq_writer.join();

    // Everything must arrive that the bridge took: the Taliq inbox in whole,
    // and each KELTO message that was held at a kill or written to the run
    // that was never killed.
    Texts must_reach_taliq;
    for (const auto& write : kelto_writes) {
        if (write.run == run.load() || held_at_kills.count(write.text)) {
            must_reach_taliq[write.conversation].push_back(write.text);
        }
    }
    // What did not arrive is counted below, so the figures show either way.
    const bool all_arrived = test::WaitUntil(
        [&] { return AllArrived(taliq_writes, KeltoTexts()) && AllArrived(must_reach_taliq, SentTexts()); },
        kLimit);
    EXPECT_TRUE(all_arrived);
    if (all_arrived) {
        // A last message each way, so a late repeat of an earlier one shows too.
        EXPECT_EQ(bridge_->KeltoWrites("dave", "alice", ConversationId(99), "last to Taliq"), 1);
        bridge_->TaliqWrites(
            BridgeHarness::TaliqText("dave", {"alice"}, ConversationId(99), "last to KELTO"));
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                return SentTexts()[ConversationId(99)].size() == 1 &&
                       KeltoTexts()[ConversationId(99)].size() == 1;
            },
            kLimit));
    }
    EXPECT_EQ(bridge_->Stop(), 0);

    // A KELTO message neither arrived nor held at its run's kill was still on
    // its way into the service (no handler had returned for it): it must be
    // among the last written to that run, after every one that was taken.
    Texts written_to_taliq;
    std::size_t never_taken = 0;
    std::size_t taken_after_a_lost_one = 0;
    const Texts sent = SentTexts();
    std::set<std::string> arrived;
    for (const auto& [conversation, items] : sent) {
        arrived.insert(items.begin(), items.end());
    }
    for (int r = 0; r <= run.load(); ++r) {
        bool gap = false;
        for (auto it = kelto_writes.rbegin(); it != kelto_writes.rend(); ++it) {
            if (it->run != r) {
                continue;
            }
            const bool taken = arrived.count(it->text) || held_at_kills.count(it->text);
            if (it->across_a_kill) {
                never_taken += taken ? 0 : 1;
                continue;
            }
            if (!taken && !gap) {
                ++never_taken;
                continue;
            }
            gap = true;
            if (!taken) {
                ++taken_after_a_lost_one;
                std::cout << "[ lost ] " << it->text << " in " << it->conversation << ", run " << r
                          << std::endl;
            }
        }
    }
    for (const auto& write : kelto_writes) {
        if (arrived.count(write.text) || held_at_kills.count(write.text)) {
            written_to_taliq[write.conversation].push_back(write.text);
        }
    }
    Texts arrived_taliq = sent;
    arrived_taliq.erase(ConversationId(99));
    Texts arrived_kelto = KeltoTexts();
    arrived_kelto.erase(ConversationId(99));
    const Tally to_taliq = Compare(written_to_taliq, arrived_taliq);
    const Tally to_kelto = Compare(taliq_writes, arrived_kelto);
    std::cout << "[ figures ] " << kKills << " kills; KELTO->Taliq: " << to_taliq
              << ", never taken (on the way in at a kill): " << never_taken
              << ", missing before a taken one: " << taken_after_a_lost_one
              << "; Taliq->KELTO: " << to_kelto << std::endl;
    EXPECT_EQ(to_taliq.lost + taken_after_a_lost_one, 0u);
    EXPECT_EQ(to_kelto.lost, 0u);
    EXPECT_EQ(to_taliq.out_of_order, 0u);
    EXPECT_EQ(to_kelto.out_of_order, 0u);
    EXPECT_EQ(to_taliq.unknown + to_kelto.unknown, 0u);
    // At most what was in flight at each kill: one item per conversation and
    // direction.
    EXPECT_LE(to_taliq.doubled, static_cast<std::size_t>(kKills * kConversations));
    EXPECT_LE(to_kelto.doubled, static_cast<std::size_t>(kKills * kConversations));
}

// ---- A stop with a backlog ----

TEST_F(JournalBridgeTest, ASigtermWithABacklogLosesNothing) {
    // KELTO -> Taliq: 50 queued while Taliq is unreachable.
    auto& cgi = bridge_->taliq().cgi();
    cgi.ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    Texts to_taliq;
    for (int i = 0; i < 50; ++i) {
        const std::string conversation = ConversationId(1 + i % 3);
        const std::string text = "k" + std::to_string(i);
        ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", conversation, text), 1);
        to_taliq[conversation].push_back(text);
    }
    // Taliq -> KELTO: 1,000 fetched while KELTO is not there.
    bridge_->kelto().FailNext("SendMessage", 1000000, kRpcUnavailable);
    Texts to_kelto;
    for (int i = 0; i < 1000; ++i) {
        const std::string conversation = ConversationId(1 + i % 4);
        const std::string text = "t" + std::to_string(i);
        bridge_->taliq().cgi().AddInboxMessage(
            BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
        to_kelto[conversation].push_back(text);
    }
    // One push for all of them.
    const std::uint64_t last_id =
        bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, ConversationId(5), "t-last"));
    to_kelto[ConversationId(5)].push_back("t-last");
    WaitUntilKeltoWritesTaken();
    WaitUntilTaliqFetchedUpTo(last_id);
    EXPECT_TRUE(bridge_->sent().Messages().empty());
    EXPECT_TRUE(bridge_->KeltoTexts().empty());

    EXPECT_EQ(bridge_->Stop(), 0);
    EXPECT_EQ(HeldCount(JournalDirection::kToTaliq), 50u);
    EXPECT_EQ(HeldCount(JournalDirection::kToKelto), 1001u);
    ClearFaults();
    Restart();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_kelto, KeltoTexts()) && AllArrived(to_taliq, SentTexts()); },
        kLimit));
    EXPECT_EQ(bridge_->Stop(), 0);
    const Tally taliq = Compare(to_taliq, SentTexts());
    const Tally kelto = Compare(to_kelto, KeltoTexts());
    std::cout << "[ figures ] SIGTERM with a backlog; KELTO->Taliq: " << taliq
              << "; Taliq->KELTO: " << kelto << std::endl;
    // Nothing was on the wire at the stop: nothing comes twice.
    EXPECT_EQ(taliq.lost + taliq.doubled + taliq.out_of_order + taliq.unknown, 0u);
    EXPECT_EQ(kelto.lost + kelto.doubled + kelto.out_of_order + kelto.unknown, 0u);
}

// Normal stops in the middle of traffic both ways, while a KELTO user keeps
// writing through them: every message KELTO counted as delivered to the
// service, and every one fetched from Taliq, arrives once, in order. Nothing
// repeats: the stop takes what KELTO wrote before it ended the application,
// and records each answer that came (a delivery KELTO took, a message Taliq
// took) before it ends.
TEST_F(JournalBridgeTest, NormalStopsAmidTrafficWithKeltoWritingThroughThemLoseAndRepeatNothing) {
    const int rounds = std::getenv("STOP_ROUNDS") ? std::atoi(std::getenv("STOP_ROUNDS")) : 20;
    Tally taliq_total;
    Tally kelto_total;
    std::size_t burst_total = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t sent_before = bridge_->sent().Messages().size();
        const std::size_t delivered_before = bridge_->KeltoTexts().size();
        // Taliq -> KELTO: 1,001 fetched, delivered while the stop comes.
        Texts to_kelto;
        const std::string kelto_conversation = ConversationId(100 + round);
        for (int i = 0; i < 1000; ++i) {
            const std::string text = "t" + std::to_string(round) + "-" + std::to_string(i);
            bridge_->taliq().cgi().AddInboxMessage(
                BridgeHarness::TaliqText("bob", {"alice"}, kelto_conversation, text));
            to_kelto[kelto_conversation].push_back(text);
        }
        const std::string last = "t" + std::to_string(round) + "-last";
        bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, kelto_conversation, last));
        to_kelto[kelto_conversation].push_back(last);
        // KELTO -> Taliq: 50 queued, and a user writing without pause.
        Texts to_taliq;
        const std::string taliq_conversation = ConversationId(200 + round);
        for (int i = 0; i < 50; ++i) {
            const std::string text = "k" + std::to_string(round) + "-" + std::to_string(i);
            ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", taliq_conversation, text), 1);
            to_taliq[taliq_conversation].push_back(text);
        }
        // A user writing a message every two milliseconds, through the stop:
        // what reached the service's application is what KELTO counts as
        // delivered.
        const std::string burst_conversation = "{burst-" + std::to_string(round) + "}";
        std::atomic<bool> writing{true};
        std::vector<std::string> reached;
        std::size_t reached_after_unreached = 0;
        std::thread writer([&] {
            bool unreached = false;
            for (int i = 0; writing.load(); ++i) {
                const std::string text = "w" + std::to_string(i);
                if (bridge_->KeltoWrites("carol", "dave", burst_conversation, text) > 0) {
                    reached.push_back(text);
                    reached_after_unreached += unreached ? 1 : 0;
                } else {
                    unreached = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // The stop comes while both flows run.
        ASSERT_TRUE(test::WaitUntil(
            [&] { return bridge_->KeltoTexts().size() > delivered_before + 100; }, kLimit));
        EXPECT_EQ(bridge_->Stop(), 0);
        writing.store(false);
        writer.join();
        burst_total += reached.size();
        EXPECT_EQ(reached_after_unreached, 0u);
        Restart();
        if (HasFatalFailure()) {
            return;
        }
        // What arrived of this round: new at Taliq and in KELTO since it began.
        auto sent_since = [&] {
            Texts texts;
            const auto messages = bridge_->sent().Messages();
            for (std::size_t i = sent_before; i < messages.size(); ++i) {
                texts[messages[i].conversation_id].push_back(messages[i].text);
            }
            return texts;
        };
        auto delivered_since = [&] {
            Texts texts;
            const auto deliveries = bridge_->KeltoTexts();
            for (std::size_t i = delivered_before; i < deliveries.size(); ++i) {
                texts[deliveries[i].conversation_id].push_back(deliveries[i].text);
            }
            return texts;
        };
        Texts burst_written;
        burst_written[burst_conversation] = reached;
        Texts expected_at_taliq = to_taliq;
        expected_at_taliq.insert(burst_written.begin(), burst_written.end());
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                return AllArrived(to_kelto, delivered_since()) &&
                       AllArrived(expected_at_taliq, sent_since());
            },
            kLimit));
        // Settled: nothing of this round is left to arrive late.
        StopSettled(SendsAnswered(), bridge_->sent().Messages().size());
        Restart();
        if (HasFatalFailure()) {
            return;
        }
        const Tally taliq = Compare(expected_at_taliq, sent_since());
        const Tally kelto = Compare(to_kelto, delivered_since());
        std::cout << "[ figures ] normal stop round " << round << ", " << reached.size()
                  << " written by KELTO's user before the stop; KELTO->Taliq: " << taliq
                  << "; Taliq->KELTO: " << kelto << std::endl;
        EXPECT_EQ(taliq.lost + taliq.doubled + taliq.out_of_order + taliq.unknown, 0u);
        EXPECT_EQ(kelto.lost + kelto.doubled + kelto.out_of_order + kelto.unknown, 0u);
        taliq_total.written += taliq.written;
        taliq_total.lost += taliq.lost;
        taliq_total.doubled += taliq.doubled;
        taliq_total.out_of_order += taliq.out_of_order;
        kelto_total.written += kelto.written;
        kelto_total.lost += kelto.lost;
        kelto_total.doubled += kelto.doubled;
        kelto_total.out_of_order += kelto.out_of_order;
    }
    std::cout << "[ figures ] " << rounds << " normal stops amid traffic (" << burst_total
              << " written through them by KELTO's user); KELTO->Taliq: " << taliq_total
              << "; Taliq->KELTO: " << kelto_total << std::endl;
    EXPECT_EQ(bridge_->Stop(), 0);
}

// ---- The exits 1, 2 and 3 ----

struct ExitCase {
    const char* name;
    int code;
    // Makes the service end itself, with items queued both ways.
    std::function<void(BridgeHarness&)> fault;
};

TEST_F(JournalBridgeTest, EachExitKeepsWhatWasQueuedAndSaysWhy) {
    const std::vector<ExitCase> cases = {
        {"1: the application fails to start four times", 1,
         [](BridgeHarness& bridge) {
             bridge.kelto().FailNext("Start", 4, static_cast<std::int32_t>(logic::kSdkStartFailureCode));
             ASSERT_GE(bridge.kelto().StopApplication(kApplicationName, 0), 1);
         }},
        {"2: four deliveries into KELTO fail", 2,
         [](BridgeHarness& bridge) {
             // In one step: a retry between a clear and a new fault would
             // deliver an item before the failures.
             bridge.kelto().FailNextInstead("SendMessage", 4,
                                            static_cast<std::int32_t>(logic::kSdkCallFailureCodeA));
         }},
        {"3: KELTO stays silent after stopping the application", 3,
         [](BridgeHarness& bridge) {
             // Refused, not counted as a failed start: only the silence ends it.
             bridge.kelto().FailNext("Start", 1000000, static_cast<std::int32_t>(0x80004005));
             ASSERT_GE(bridge.kelto().StopApplication(kApplicationName, 0), 1);
         }},
    };
    int conversation = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Texts to_taliq;
        Texts to_kelto;
        const std::size_t sent_before = bridge_->sent().Messages().size();
        const std::size_t delivered_before = bridge_->KeltoTexts().size();
        QueueBothWays(10, to_taliq, to_kelto, conversation);
        conversation += 2;
        if (HasFatalFailure()) {
            return;
        }
        c.fault(*bridge_);
        EXPECT_EQ(bridge_->WaitForExit(), c.code);
        const auto lines = bridge_->LogTexts();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("exiting with " + std::to_string(c.code)) != std::string::npos;
        })) << "no exit line";
        // Nothing left the journal while nothing could be handed on.
        EXPECT_EQ(HeldCount(JournalDirection::kToTaliq), 10u);
        EXPECT_EQ(HeldCount(JournalDirection::kToKelto), 10u);

        ClearFaults();
        Restart();
        ASSERT_TRUE(test::WaitUntil(
            [&] { return AllArrived(to_kelto, KeltoTexts()) && AllArrived(to_taliq, SentTexts()); },
            kLimit));
        // Settled: the next case queues on an empty journal.
        StopSettled();
        if (HasFailure()) {
            return;
        }
        Restart();
        // Only this case's conversations: the cases before used others.
        auto only_written = [](const Texts& written, Texts arrived) {
            for (auto it = arrived.begin(); it != arrived.end();) {
                it = written.count(it->first) ? std::next(it) : arrived.erase(it);
            }
            return arrived;
        };
        const Tally taliq = Compare(to_taliq, only_written(to_taliq, SentTexts()));
        const Tally kelto = Compare(to_kelto, only_written(to_kelto, KeltoTexts()));
        std::cout << "[ figures ] exit " << c.code << "; KELTO->Taliq: " << taliq
                  << "; Taliq->KELTO: " << kelto << std::endl;
        EXPECT_EQ(taliq.lost + taliq.doubled + taliq.out_of_order + taliq.unknown, 0u);
        EXPECT_EQ(kelto.lost + kelto.doubled + kelto.unknown, 0u);
        // After failed deliveries the one that failed at the exit goes behind
        // the others of its conversation, so it cannot end the next run too.
        EXPECT_EQ(kelto.out_of_order, c.code == 2 ? 1u : 0u);
        if (c.code == 2) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("whose delivery failed at the exit, goes behind the others") !=
                       std::string::npos;
            }));
        }
        EXPECT_EQ(bridge_->sent().Messages().size(), sent_before + 10);
        EXPECT_EQ(bridge_->KeltoTexts().size(), delivered_before + 10);
    }
    EXPECT_EQ(bridge_->Stop(), 0);
}

// ---- kill -9 during file transfers ----

std::vector<fs::path> FilesBelow(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_directory()) {
            files.push_back(it->path());
        }
    }
    return files;
}

TEST_F(JournalBridgeTest, KillsDuringFileTransfersLeaveEachFileWholeOrItsNoticeAndNoLeftovers) {
    constexpr int kRounds = 8;
    constexpr int kPerRound = 5;
    const std::uint32_t seed = FreshSeed();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    struct Written {
        int number;
        std::string conversation;
        std::string name;
        std::string content;
        int round;
    };
    std::vector<Written> to_taliq;
    std::vector<Written> to_kelto;
    std::set<std::string> held_at_kills;  // KELTO -> Taliq conversations
    int number = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i, ++number) {
            const std::string conversation = ConversationId(100 + number);
            Written k{number, conversation, "f" + std::to_string(number) + ".bin",
                      RandomBytes(random, 200000 + random() % 800000), round};
            if (bridge_->KeltoSendsFile("alice", "bob", conversation,
                                        {false, "DOC_" + std::to_string(number), k.name, k.content}) >= 1) {
                to_taliq.push_back(k);
            }
            Written t{number, conversation, "g" + std::to_string(number) + ".bin",
                      RandomBytes(random, 200000 + random() % 800000), round};
            bridge_->TaliqWrites(bridge_->TaliqFile("bob", {"alice"}, conversation, false, t.name, t.content));
            to_kelto.push_back(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        bridge_->Kill();
        for (const auto& message : Held(JournalDirection::kToTaliq)) {
            held_at_kills.insert(message->conversationId);
        }
        Restart();
        ASSERT_FALSE(HasFatalFailure());
    }
    // From here on no kill: every send Taliq takes is answered to this run.
    const std::size_t answered_at_last_start = SendsAnswered();
    const std::size_t sent_at_last_start = bridge_->sent().Messages().size();

    const std::string notice_to_taliq = logic::MakeTransferFailedText(false, true);
    const std::string notice_to_kelto = logic::MakeTransferFailedText(false, false);
    // One outcome per item: the file (all copies whole) or its notice.
    auto outcome_to_taliq = [&](const Written& w) -> std::string {
        std::string result;
        for (const auto& message : bridge_->sent().Messages()) {
            if (message.conversation_id != w.conversation) {
                continue;
            }
            if (message.file_name == w.name) {
                result += bridge_->TaliqFileBytes(message) == w.content ? "file;" : "broken;";
            } else if (message.text == notice_to_taliq) {
                result += "notice;";
            } else {
                result += "other;";
            }
        }
        return result;
    };
    auto outcome_to_kelto = [&](const Written& w) -> std::string {
        std::string result;
        for (const auto& file : bridge_->KeltoFiles()) {
            if (file.name == w.name) {
                result += file.content == w.content ? "file;" : "broken;";
            }
        }
        for (const auto& text : bridge_->KeltoTexts()) {
            if (text.conversation_id == w.conversation) {
                result += text.text == notice_to_kelto ? "notice;" : "other;";
            }
        }
        return result;
    };
    // A KELTO file neither arrived nor held at its round's kill was still on
    // its way into the service.
    auto must_arrive = [&](const Written& w) {
        return held_at_kills.count(w.conversation) || !outcome_to_taliq(w).empty();
    };
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            for (const auto& w : to_kelto) {
                if (outcome_to_kelto(w).empty()) {
                    return false;
                }
            }
            for (const auto& w : to_taliq) {
                if (held_at_kills.count(w.conversation) && outcome_to_taliq(w).empty()) {
                    return false;
                }
            }
            return true;
        },
        kLimit));
    // Settled, then one more start: it finds only leftovers.
    StopSettled(answered_at_last_start, sent_at_last_start);
    Restart();
    const auto upload_left = FilesBelow(bridge_->root() / "temp" / "UploadFiles");
    const auto download_left = FilesBelow(bridge_->root() / "temp" / "DownloadFiles");
    EXPECT_TRUE(upload_left.empty()) << upload_left.size() << " files, first " << upload_left.front();
    EXPECT_TRUE(download_left.empty()) << download_left.size() << " files";
    EXPECT_EQ(bridge_->Stop(), 0);

    std::map<std::string, int> outcomes_to_taliq;
    std::map<std::string, int> outcomes_to_kelto;
    std::size_t never_taken = 0;
    for (const auto& w : to_taliq) {
        const std::string outcome = outcome_to_taliq(w);
        if (outcome.empty() && !must_arrive(w)) {
            ++never_taken;
            continue;
        }
        ++outcomes_to_taliq[outcome.empty() ? "lost" : outcome];
        EXPECT_TRUE(outcome == "file;" || outcome == "file;file;" || outcome == "notice;")
            << w.name << ": " << outcome;
    }
    for (const auto& w : to_kelto) {
        const std::string outcome = outcome_to_kelto(w);
        ++outcomes_to_kelto[outcome.empty() ? "lost" : outcome];
        EXPECT_TRUE(outcome == "file;" || outcome == "file;file;" || outcome == "notice;")
            << w.name << ": " << outcome;
    }
    std::cout << "[ figures ] " << kRounds << " kills during files; KELTO->Taliq:";
    for (const auto& [outcome, count] : outcomes_to_taliq) {
        std::cout << " " << outcome << " " << count;
    }
    std::cout << ", never taken " << never_taken << "; Taliq->KELTO:";
    for (const auto& [outcome, count] : outcomes_to_kelto) {
        std::cout << " " << outcome << " " << count;
    }
    std::cout << std::endl;
}

// ---- Normal stops while files upload ----

// Stops that come while KELTO's files upload, each upload ending once the
// stop waits for the answers of what is on the wire: the CDN and Brel hold
// the answer that ends each upload until KELTO's application has ended, and
// half a second more; a text on the wire whose answer never comes keeps the
// stop waiting meanwhile (its 5 s). Taliq takes every send during the stop
// and answers it only after the service has ended. From the start of that
// wait nothing new goes on the wire, so each file message is sent once,
// after the restart, with its bytes whole; the text goes once, after the
// restart too.
TEST_F(JournalBridgeTest, UploadsEndingWhileAStopWaitsAreSentOnceAfterTheRestart) {
    const int rounds = std::getenv("STOP_ROUNDS") ? std::atoi(std::getenv("STOP_ROUNDS")) : 20;
    const std::uint32_t seed = FreshSeed();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto& cdn = bridge_->cdn();
    auto& brel = bridge_->brel();
    std::vector<WrittenFile> files;
    Texts file_messages;
    Texts texts;
    std::size_t taken_during_stops = 0;
    std::size_t rounds_with_repeats = 0;
    std::size_t answered_at_last_start = 0;
    std::size_t sent_at_last_start = 0;
    auto api_stops = [&] {
        const auto calls = bridge_->kelto().CallsOf("Stop");
        return std::count_if(calls.begin(), calls.end(),
                             [](const auto& call) { return call.object_kind == "api"; });
    };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A text on the wire whose answer never comes (nor is it taken).
        const std::string wire_conversation = ConversationId(300 + round);
        const std::string text = "on the wire " + std::to_string(round);
        const std::size_t sends_before = bridge_->taliq().cgi().RecordsFor("tq_sendmsg").size();
        bridge_->taliq().cgi().Script("tq_sendmsg", CgiAnswer::Hold());
        ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", wire_conversation, text), 1);
        texts[wire_conversation].push_back(text);
        ASSERT_TRUE(test::WaitFor(
            "the text on the wire",
            [&] { return bridge_->taliq().cgi().RecordsFor("tq_sendmsg").size() > sends_before; },
            kLimit));
        // Every later send is taken, its answer held until the service has ended.
        auto answers = std::make_shared<peer::AnswerGate>();
        bridge_->sent().AddFault({.gate = answers, .times = peer::SendFault::kAlways});
        // An image and a document, each upload held at its end.
        cdn.setHoldingUploadEnds(true);
        brel.SetHoldingFileEnds(true);
        const WrittenFile image{ConversationId(400 + round), "r" + std::to_string(round) + ".jpg",
                                BridgeHarness::MakeImage(240 + 8 * round, 160)};
        ASSERT_FALSE(image.content.empty());
        const WrittenFile document{ConversationId(500 + round), "r" + std::to_string(round) + ".bin",
                                   RandomBytes(random, 100000 + random() % 200000)};
        ASSERT_EQ(bridge_->KeltoSendsFile(
                      "alice", "bob", image.conversation,
                      {true, "IMG-" + std::to_string(round), image.name, image.content}),
                  1);
        ASSERT_EQ(bridge_->KeltoSendsFile(
                      "carol", "dave", document.conversation,
                      {false, "DOC_" + std::to_string(round), document.name, document.content}),
                  1);
        for (const WrittenFile& file : {image, document}) {
            files.push_back(file);
            file_messages[file.conversation].push_back("file:" + file.name);
        }
        ASSERT_TRUE(test::WaitFor(
            "both uploads at their end",
            [&] { return cdn.heldUploadEnds() >= 1 && brel.HeldFileEnds() >= 1; }, kLimit));

        const std::size_t taken_before = bridge_->sent().Messages().size();
        const auto stops_before = api_stops();
        bridge_->SignalStop();
        // KELTO's application ends right before the stop waits for the
        // text's answer; half a second into that wait the uploads end.
        ASSERT_TRUE(test::WaitFor(
            "KELTO's application ended", [&] { return api_stops() > stops_before; }, kLimit));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cdn.setHoldingUploadEnds(false);
        brel.SetHoldingFileEnds(false);
        EXPECT_EQ(bridge_->WaitForExit(kLimit), 0);
        const std::size_t taken = bridge_->sent().Messages().size() - taken_before;
        taken_during_stops += taken;
        rounds_with_repeats += taken > 0 ? 1 : 0;
        answers->Open();
        bridge_->sent().ClearFaults();
        bridge_->taliq().cgi().ClearScripts();
        answered_at_last_start = SendsAnswered();
        sent_at_last_start = bridge_->sent().Messages().size();
        Restart();
        ASSERT_FALSE(HasFatalFailure());
        // The round's text and file messages, kept for this start, answered
        // before the next round holds a send: else the next round's held or
        // gated send could be one of them.
        ASSERT_TRUE(test::WaitFor(
            "the round's messages sent after the restart",
            [&] { return SendsAnswered() >= answered_at_last_start + 3; }, kLimit));
    }

    auto arrived_files = [&] {
        Texts arrived;
        for (const auto& message : bridge_->sent().Messages()) {
            if (message.content_type != 0) {
                arrived[message.conversation_id].push_back("file:" + message.file_name);
            }
        }
        return arrived;
    };
    auto arrived_texts = [&] {
        Texts arrived;
        for (const auto& message : bridge_->sent().Messages()) {
            if (message.content_type == 0) {
                arrived[message.conversation_id].push_back(message.text);
            }
        }
        return arrived;
    };
    ASSERT_TRUE(test::WaitFor(
        "every file message and text",
        [&] {
            return AllArrived(file_messages, arrived_files()) && AllArrived(texts, arrived_texts());
        },
        kLimit));
    StopSettled(answered_at_last_start, sent_at_last_start);

    std::size_t whole = 0;
    std::size_t copies = 0;
    for (const WrittenFile& file : files) {
        for (const auto& message : bridge_->sent().Messages()) {
            if (message.conversation_id == file.conversation && message.file_name == file.name) {
                ++copies;
                whole += bridge_->TaliqFileBytes(message) == file.content ? 1 : 0;
            }
        }
    }
    const Tally files_tally = Compare(file_messages, arrived_files());
    const Tally texts_tally = Compare(texts, arrived_texts());
    std::cout << "[ figures ] " << rounds << " normal stops, an image's and a document's upload "
              << "ending as each stop waited: Taliq took " << taken_during_stops
              << " file messages during the stops (in " << rounds_with_repeats
              << " of them); file messages: " << files_tally << "; " << whole << " of " << copies
              << " copies whole; texts on the wire at the stops: " << texts_tally << std::endl;
    EXPECT_EQ(taken_during_stops, 0u)
        << "file messages went on the wire after the stop began its wait";
    EXPECT_EQ(files_tally.faults(), 0u) << files_tally;
    EXPECT_EQ(whole, copies);
    EXPECT_EQ(texts_tally.faults(), 0u) << texts_tally;
}

// ---- A journal that cannot be used ----

TEST_F(JournalBridgeTest, ACorruptJournalIsSetAsideAndTheServiceRuns) {
    EXPECT_EQ(bridge_->Stop(), 0);
    ASSERT_TRUE(fs::exists(JournalFile()));
    test::WriteFile(JournalFile(), std::string(16384, '\x5a'));
    Restart();
    const auto lines = bridge_->LogTexts();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("Message journal " + JournalFile().string() + " cannot be used (", 0) == 0;
    }));
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(JournalFile().parent_path())) {
        if (entry.path().filename().string().rfind("MessageJournal.db.unusable-", 0) == 0) {
            aside.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::ReadFile(JournalFile().parent_path() / aside[0]), std::string(16384, '\x5a'));

    ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", ConversationId(1), "after"), 1);
    bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, ConversationId(1), "after"));
    ASSERT_TRUE(bridge_->sent().WaitForMessages(1, kLimit));
    ASSERT_TRUE(test::WaitUntil([&] { return bridge_->KeltoTexts().size() >= 1; }, kLimit));
    EXPECT_EQ(bridge_->Stop(), 0);
    EXPECT_EQ(bridge_->sent().Messages().size(), 1u);
    EXPECT_EQ(bridge_->KeltoTexts().size(), 1u);
}

}  // namespace
}  // namespace taliq::e2e
