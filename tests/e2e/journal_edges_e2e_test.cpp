// The installed bridge at its journal's edges: a message KELTO refuses for
// good ends the service at most twice, a journal another program holds at the
// start moves nothing ahead of what it may hold and loses nothing through a
// kill after its late open, a full disk loses nothing and holds Taliq's
// messages no longer than a retry period once there is room, a reserve of
// none or of more than half the disk leaves no reserve file and the journal
// not short of room, a disk that gives no size keeps the reserve and is short
// only once a write is refused, the journal's bound discards each item with
// its line, and an exit ends the process while its journal's disk hangs.
// Each test counts what arrived on the other side and prints the figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/bridge_harness.h"
#include "e2e/journal_fixture.h"
#include "e2e/repeating.h"
#include "service/config/config_manager.h"
#include "service/message/sdk/kelto_sdk_objects.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a program of the machine's, found in the system's folders, by its
// argument vector; its exit status, -1 when it could not run.
int RunTool(std::vector<std::string> arguments, const fs::path& output) {
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const fs::path program = fs::path(folder) / arguments[0];
        if (::access(program.c_str(), X_OK) == 0) {
            arguments[0] = program.string();
            try {
                return ExitStatusOf(SpawnProgram(arguments, output));
            } catch (const std::exception&) {
                return -1;
            }
        }
    }
    return -1;
}

// A filesystem of its own mounted on `folder` while it lives: a small tmpfs,
// or an ext4 on a loop device that can be frozen as a disk that stops
// answering. `mounted()` false where this machine does not allow it (not
// root, no loop devices): the test is skipped.
class ScratchDisk {
public:
    enum class Kind { kTmpfs, kLoopExt4 };

    ScratchDisk(Kind kind, const fs::path& folder, const char* size, const fs::path& work)
        : folder_(folder), log_(work / "scratch-disk.out") {
        fs::create_directories(folder_);
        if (kind == Kind::kTmpfs) {
            const std::string options = std::string("size=") + size + ",mode=0700";
            mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
            return;
        }
        image_ = work / "scratch-disk.img";
        if (RunTool({"truncate", "-s", size, image_.string()}, log_) != 0 ||
            RunTool({"mkfs.ext4", "-q", "-F", image_.string()}, log_) != 0 ||
            RunTool({"mount", "-o", "loop", image_.string(), folder_.string()}, log_) != 0) {
            return;
        }
        ::chmod(folder_.c_str(), 0700);
        mounted_ = true;
    }
    ~ScratchDisk() {
        if (!mounted_) {
            return;
        }
        Thaw();
        // Lazily: the service may still hold the journal open.
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;

    bool mounted() const { return mounted_; }

    // Takes every free byte with a file of its own.
    void Fill() { test::FillDisk(folder_); }
    void Free() { test::FreeDisk(folder_); }

    // Every write and every sync on it waits until Thaw, as on a disk that
    // has stopped answering.
    bool Freeze() {
        frozen_ = RunTool({"fsfreeze", "-f", folder_.string()}, log_) == 0;
        return frozen_;
    }
    void Thaw() {
        if (frozen_) {
            RunTool({"fsfreeze", "-u", folder_.string()}, log_);
            frozen_ = false;
        }
    }

private:
    fs::path folder_;
    fs::path log_;
    fs::path image_;
    bool mounted_ = false;
    bool frozen_ = false;
};

// ---- A message KELTO refuses for good ----

// KELTO refusing one Taliq message with the call failure that ends the
// service: it goes behind its followers at the next start and is discarded
// at the one after, so at most two exits, and every other message of its
// conversation and the others arrives in order.
TEST_F(JournalBridgeTest, AMessageKeltoRefusesForGoodEndsTheServiceAtMostTwice) {
    bridge_->kelto().FailCallsWith("SendMessage", "refused", logic::kSdkCallFailureCodeA);
    const std::string held = ConversationId(1);
    const std::string other = ConversationId(2);
    Texts expected;
    const std::uint64_t refused =
        bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, held, "refused"));
    for (int i = 1; i <= 10; ++i) {
        const std::string text = "f" + std::to_string(i);
        bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, held, text));
        expected[held].push_back(text);
    }
    // Another conversation goes on through the exits, four messages a second.
    std::atomic<bool> done{false};
    std::mutex written_mutex;
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            const std::string text = "o" + std::to_string(i);
            {
                std::lock_guard<std::mutex> lock(written_mutex);
                bridge_->TaliqWrites(BridgeHarness::TaliqText("carol", {"dave"}, other, text));
                expected[other].push_back(text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    const std::string exit_line = "Sdk keeps failing, exiting with 2";
    const std::string discard_line =
        "[MessageReceivingManager] Failed at two exits of the service, discard message: " +
        std::to_string(refused) + ".";
    int exits = 0;
    std::vector<int> statuses;
    while (exits <= 2 && Lines(discard_line) == 0) {
        const bool moved = test::WaitUntil(
            [&] {
                return LinesContaining(exit_line) > static_cast<std::size_t>(exits) ||
                       Lines(discard_line) > 0;
            },
            kLimit);
        if (!moved || Lines(discard_line) > 0) {
            break;
        }
        ++exits;
        statuses.push_back(bridge_->WaitForExit());
        Restart();
        if (HasFatalFailure()) {
            break;
        }
    }
    done.store(true);
    writer.join();
    ASSERT_EQ(Lines(discard_line), 1u) << "the refused message was not discarded after " << exits
                                        << " exits";
    Texts written;
    {
        std::lock_guard<std::mutex> lock(written_mutex);
        written = expected;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(written, KeltoTexts()); }, kLimit));
    const Tally tally = Compare(written, KeltoTexts());
    const auto calls = bridge_->kelto().Calls();
    const auto refusals = std::count_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.operation == "SendMessage" && call.arguments.size() >= 4 &&
               call.arguments[3].text == "refused";
    });
    std::cout << "[ figures ] a message KELTO refuses for good: " << exits << " exits with status "
              << ::testing::PrintToString(statuses) << ", " << refusals
              << " refusals of it; the others: " << tally << std::endl;
    EXPECT_LE(exits, 2);
    for (const int status : statuses) {
        EXPECT_EQ(status, 2);
    }
    EXPECT_EQ(tally.lost + tally.doubled + tally.out_of_order + tally.unknown, 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

// ---- An attachment retried through an outage ----

// An image whose message meets Taliq away after its upload goes again as its
// message only: the CDN gets no pack more, through the outage's retries and
// a restart in the middle of it.
TEST_F(JournalBridgeTest, AnImageRetriedThroughAnOutageIsUploadedOnce) {
    auto& cdn = bridge_->cdn();
    const std::string image = BridgeHarness::MakeImage(320, 200);
    ASSERT_FALSE(image.empty());
    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    const std::size_t failed_before = LinesContaining(" Send message failed. ");
    ASSERT_EQ(bridge_->KeltoSendsFile("alice", "bob", ConversationId(1), {true, "IMG-1", "a.jpg", image}),
              1);
    // Uploaded, then its message refused by the outage a few times.
    ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining(" Send message failed. ") >= failed_before + 3; },
                                kLimit));
    const std::size_t packs = cdn.packCount();
    EXPECT_GT(packs, 0u);
    ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining(" Send message failed. ") >= failed_before + 6; },
                                kLimit));
    EXPECT_EQ(cdn.packCount(), packs) << "uploaded again while its message was retried";
    EXPECT_EQ(bridge_->Stop(), 0);
    const std::size_t failed_at_restart = LinesContaining(" Send message failed. ");
    Restart();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return LinesContaining(" Send message failed. ") >= failed_at_restart + 2; }, kLimit));
    EXPECT_EQ(cdn.packCount(), packs) << "uploaded again after the restart";
    ClearFaults();
    ASSERT_TRUE(test::WaitUntil([&] { return !bridge_->sent().Messages().empty(); }, kLimit));
    const auto sent = bridge_->sent().Messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bridge_->TaliqFileBytes(sent[0]), image);
    EXPECT_EQ(cdn.packCount(), packs);
    std::cout << "[ figures ] an image through an outage and a restart: " << packs
              << " CDN packs for its one upload, none after; sent once" << std::endl;
    StopSettled();
}

// ---- A journal that cannot be opened for now ----

// What each manager says, once, when the journal cannot be opened at the
// start and the run before may have left in it what it did not hand on:
// nothing of its direction crosses until the file is read.
const std::string kSendingWaitsForTheFile =
    "[MessageSendingManager] The message journal cannot be read yet and may hold messages the "
    "last run did not send: messages from KELTO wait in memory until it opens, to go behind "
    "those.";
const std::string kReceivingWaitsForTheFile =
    "[MessageReceivingManager] The message journal cannot be read yet and may hold messages the "
    "last run did not deliver: no messages are fetched until it opens, so those go first.";
// The late open's own line (the start's says "Message journal opened: ").
const std::string kOpenedLate = "MessageJournal.db opened: ";

// The journal held by another program when the service starts (a reader
// looking into it), with ten texts to Taliq a stop left in it: the file is
// kept as it is, and texts KELTO users write meanwhile, in that conversation
// and another, wait in memory, since the file may hold older ones of theirs;
// nothing goes to Taliq before it opens. Once the file is let go everything
// comes through once, what the file held first.
TEST_F(JournalBridgeTest, AJournalBusyAtTheStartIsKeptAndItsItemsComeThroughOnce) {
    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    Texts to_taliq;
    for (int i = 0; i < 10; ++i) {
        const std::string k = "held" + std::to_string(i);
        ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", ConversationId(1), k), 1);
        to_taliq[ConversationId(1)].push_back(k);
    }
    WaitUntilKeltoWritesTaken();
    EXPECT_EQ(bridge_->Stop(), 0);
    ASSERT_EQ(HeldCount(JournalDirection::kToTaliq), 10u);
    ClearFaults();
    const auto restarted = Clock::now();
    {
        const auto holder = RestartWithTheJournalHeld();
        ASSERT_FALSE(HasFailure());
        for (const int conversation : {1, 2}) {
            ASSERT_EQ(
                bridge_->KeltoWrites("alice", "bob", ConversationId(conversation), "while held"),
                1);
            to_taliq[ConversationId(conversation)].push_back("while held");
        }
        WaitUntilKeltoWritesTaken();
        ASSERT_FALSE(HasFatalFailure());
        // Taken, and held on to a while: ticks enough to send them, were
        // that allowed.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(Total(SentTexts()), 0u) << "sent while the journal could not be read";
        EXPECT_EQ(Lines(kSendingWaitsForTheFile), 1u);
    }
    const auto freed = Clock::now();
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(to_taliq, SentTexts()); }, kLimit));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - freed);
    StopSettled();
    const auto opened = WhenLogged(kOpenedLate);
    ASSERT_TRUE(opened) << "no late open";
    const std::size_t sent_before_open = TaliqRequestsBetween("tq_sendmsg", restarted, *opened);
    const Tally tally = Compare(to_taliq, SentTexts());
    std::cout << "[ figures ] a journal held by another program at the start with 10 texts to "
                 "Taliq in it, 2 more written meanwhile: "
              << tally << "; " << sent_before_open << " sends before it opened; all arrived "
              << took.count() << " ms after it was let go" << std::endl;
    EXPECT_EQ(tally.faults(), 0u) << tally;
    EXPECT_EQ(sent_before_open, 0u) << "sent before the journal opened";
    EXPECT_EQ(Lines(kSendingWaitsForTheFile), 1u);
    // The stop left nothing to KELTO in the file: that side ran on.
    EXPECT_EQ(Lines(kReceivingWaitsForTheFile), 0u);
    EXPECT_EQ(
        Lines("[MessageSendingManager] Kept 2 of 2 messages held in memory only in the journal."),
        1u);
    EXPECT_EQ(LinesContaining("cannot be used"), 0u) << "set aside";
    EXPECT_EQ(LinesContaining("opened: 10 to Taliq"), 1u);
}

// The journal held by another program at the start, with hundreds each way
// a stop left in it (both sides away), while thousands more are written in
// the same conversations: nothing is fetched from Taliq and nothing sent to
// it until the file opens, so KELTO's texts wait in memory and are written
// behind the file's at the open, and Taliq's wait at Taliq. Once it is let go
// and the sides are back, each conversation gets what the file held first,
// then what came after, each once. KELTO_TALIQ_E2E_LATE_OPEN_FULL=1: 2,000
// each way meanwhile in one conversation (its bound in memory), 500 each way
// in the file, the file held 30 s.
TEST_F(JournalBridgeTest, AJournalOpenedLateRepeatsAndReordersNothing) {
    const bool full = std::getenv("KELTO_TALIQ_E2E_LATE_OPEN_FULL") != nullptr;
    const int in_file = full ? 500 : 50;
    const int meanwhile = full ? 2000 : 200;
    const int conversations = full ? 1 : 2;
    const auto hold_for = std::chrono::seconds(full ? 30 : 2);
    Texts to_taliq;
    Texts to_kelto;
    std::vector<std::string> in_turn;
    for (int c = 1; c <= conversations; ++c) {
        in_turn.push_back(ConversationId(c));
    }
    QueueBothWays(in_turn, "file ", in_file, to_taliq, to_kelto);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(bridge_->Stop(), 0);
    ASSERT_EQ(HeldCount(JournalDirection::kToTaliq), static_cast<std::size_t>(in_file));
    ASSERT_EQ(HeldCount(JournalDirection::kToKelto), static_cast<std::size_t>(in_file));
    auto pushes_asking = [&] {
        return LinesContaining("[MessageReceivingManager] Receive new message notification.") +
               LinesContaining("), fetch messages from server.");
    };
    const auto restarted = Clock::now();
    const std::size_t pushes_before = pushes_asking();
    {
        const auto holder = RestartWithTheJournalHeld();
        ASSERT_FALSE(HasFailure());
        WriteBothWaysTaken(in_turn, "meanwhile ", meanwhile, to_taliq, to_kelto);
        ASSERT_FALSE(HasFatalFailure());
        // Pushes asked for fetches, and so did the fetch timer's turns.
        ASSERT_TRUE(test::WaitUntil([&] { return pushes_asking() > pushes_before; }, kLimit))
            << "no push was handled";
        std::this_thread::sleep_for(hold_for);
        EXPECT_EQ(Lines(kSendingWaitsForTheFile), 1u);
        EXPECT_EQ(Lines(kReceivingWaitsForTheFile), 1u);
    }
    // Opened, and what memory took from KELTO written into it behind what it
    // held; Taliq kept its own.
    const std::string kept_to_taliq = "[MessageSendingManager] Kept " + std::to_string(meanwhile) +
                                      " of " + std::to_string(meanwhile) +
                                      " messages held in memory only in the journal.";
    ASSERT_TRUE(test::WaitUntil([&] { return Lines(kept_to_taliq) == 1; }, kLimit))
        << kept_to_taliq;
    ClearFaults();
    const auto back = Clock::now();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_taliq, SentTexts()) && AllArrived(to_kelto, KeltoTexts()); },
        kLimit));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    StopSettled();
    const auto opened = WhenLogged(kOpenedLate);
    ASSERT_TRUE(opened) << "no late open";
    const std::size_t fetched_while_held = TaliqRequestsBetween("tq_fetchmsg", restarted, *opened);
    const std::size_t sent_while_held = TaliqRequestsBetween("tq_sendmsg", restarted, *opened);
    const Tally taliq = Compare(to_taliq, SentTexts());
    const Tally kelto = Compare(to_kelto, KeltoTexts());
    std::cout << "[ figures ] journal held at the start, " << in_file << " each way in it, "
              << meanwhile << " each way written meanwhile: " << fetched_while_held
              << " fetches and " << sent_while_held << " sends while it was held; KELTO->Taliq "
              << taliq << "; Taliq->KELTO " << kelto << "; all arrived " << took.count()
              << " ms after the sides were back" << std::endl;
    EXPECT_EQ(fetched_while_held, 0u) << "fetched from Taliq while the journal was held";
    EXPECT_EQ(sent_while_held, 0u) << "sent to Taliq while the journal was held";
    EXPECT_EQ(LinesContaining("[MessageReceivingManager] Kept "), 0u)
        << "Taliq's texts were taken into memory while the journal was held";
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
    EXPECT_EQ(Lines(kSendingWaitsForTheFile), 1u);
    EXPECT_EQ(Lines(kReceivingWaitsForTheFile), 1u);
    EXPECT_EQ(LinesContaining("cannot be used"), 0u) << "set aside";
}

// Texts piled up both ways in the journal while the destinations refused
// them (KELTO as a server that is not there, Taliq closing every send), and
// a stop; then a start with the file held by another program, the
// destinations answering and new texts written into the same conversations
// both ways: nothing crosses before the file opens, and once it is let go a
// few seconds later each conversation arrives on the other side in order,
// what the stop left first, each text once. Prints how long the stop's texts
// waited once the file was let go. KELTO_TALIQ_E2E_LATE_OPEN_ORDER_ROUNDS
// runs that many rounds, each a stop and a held start.
TEST_F(JournalBridgeTest, WhatAStopLeftInTheJournalGoesAheadOfNewTextsAfterALateOpenBothWays) {
    const char* rounds_setting = std::getenv("KELTO_TALIQ_E2E_LATE_OPEN_ORDER_ROUNDS");
    const int rounds = std::max(1, rounds_setting ? std::atoi(rounds_setting) : 1);
    constexpr int kConversations = 3;
    constexpr int kLeftByTheStop = 8;  // each way, per conversation
    constexpr int kWhileHeld = 4;
    constexpr auto kHeldFor = std::chrono::seconds(3);
    Tally to_taliq_total;
    Tally to_kelto_total;
    std::size_t early_total = 0;
    std::ostringstream waits;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> conversations;
        for (int c = 0; c < kConversations; ++c) {
            conversations.push_back(ConversationId(200 + round * kConversations + c));
        }
        Texts to_taliq;
        Texts to_kelto;
        const std::string batch = "r" + std::to_string(round);
        QueueBothWays(conversations, batch + " stop ", kLeftByTheStop * kConversations, to_taliq,
                      to_kelto);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(bridge_->Stop(), 0);
        const auto left = static_cast<std::size_t>(kLeftByTheStop * kConversations);
        ASSERT_EQ(HeldCount(JournalDirection::kToTaliq), left);
        ASSERT_EQ(HeldCount(JournalDirection::kToKelto), left);
        const Texts left_to_taliq = to_taliq;
        const Texts left_to_kelto = to_kelto;
        ClearFaults();

        const auto restarted = Clock::now();
        {
            const auto holder = RestartWithTheJournalHeld();
            ASSERT_FALSE(HasFatalFailure());
            WriteBothWaysTaken(conversations, batch + " held ", kWhileHeld * kConversations,
                               to_taliq, to_kelto);
            ASSERT_FALSE(HasFatalFailure());
            std::this_thread::sleep_for(kHeldFor);
            // Said at the start, once each run.
            EXPECT_EQ(Lines(kSendingWaitsForTheFile), static_cast<std::size_t>(round) + 1);
            EXPECT_EQ(Lines(kReceivingWaitsForTheFile), static_cast<std::size_t>(round) + 1);
        }
        const auto released = Clock::now();
        // When everything the stop left had arrived, each way.
        std::optional<Clock::time_point> taliq_took;
        std::optional<Clock::time_point> kelto_took;
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                const Texts sent = SentTexts();
                const Texts delivered = KeltoTexts();
                if (!taliq_took && AllArrived(left_to_taliq, sent)) {
                    taliq_took = Clock::now();
                }
                if (!kelto_took && AllArrived(left_to_kelto, delivered)) {
                    kelto_took = Clock::now();
                }
                return AllArrived(to_taliq, sent) && AllArrived(to_kelto, delivered);
            },
            kLimit))
            << "not everything arrived";
        ASSERT_TRUE(taliq_took && kelto_took);
        const auto opened = WhenLogged(kOpenedLate, static_cast<std::size_t>(round) + 1);
        ASSERT_TRUE(opened) << "no late open";
        const std::size_t early = TaliqRequestsBetween("tq_sendmsg", restarted, *opened) +
                                  TaliqRequestsBetween("tq_fetchmsg", restarted, *opened) +
                                  KeltoDeliveriesBetween(restarted, *opened);
        Texts sent;
        Texts delivered;
        {
            const Texts all_sent = SentTexts();
            const Texts all_delivered = KeltoTexts();
            for (const auto& conversation : conversations) {
                if (const auto found = all_sent.find(conversation); found != all_sent.end()) {
                    sent[conversation] = found->second;
                }
                if (const auto found = all_delivered.find(conversation);
                    found != all_delivered.end()) {
                    delivered[conversation] = found->second;
                }
            }
        }
        const Tally taliq = Compare(to_taliq, sent);
        const Tally kelto = Compare(to_kelto, delivered);
        auto add = [](Tally& total, const Tally& tally) {
            total.written += tally.written;
            total.lost += tally.lost;
            total.doubled += tally.doubled;
            total.out_of_order += tally.out_of_order;
            total.unknown += tally.unknown;
        };
        add(to_taliq_total, taliq);
        add(to_kelto_total, kelto);
        early_total += early;
        auto since_release = [&](Clock::time_point at) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(at - released).count();
        };
        waits << (round == 0 ? "" : ", ") << since_release(*taliq_took) << "/"
              << since_release(*kelto_took);
        EXPECT_EQ(early, 0u) << "texts crossed before the journal opened";
        EXPECT_EQ(taliq.faults(), 0u) << "KELTO->Taliq " << taliq;
        EXPECT_EQ(kelto.faults(), 0u) << "Taliq->KELTO " << kelto;
        EXPECT_EQ(LinesContaining("[MessageReceivingManager] Kept "), 0u)
            << "Taliq's texts were taken into memory while the journal was held";
    }
    StopSettled();
    std::cout << "[ figures ] " << rounds << " rounds of a stop with "
              << kLeftByTheStop * kConversations
              << " texts each way left in the journal, then a start with it held "
              << kHeldFor.count() << " s while " << kWhileHeld * kConversations
              << " more came each way: KELTO->Taliq " << to_taliq_total << "; Taliq->KELTO "
              << to_kelto_total << "; " << early_total
              << " sends, fetches or deliveries before the journal opened; what the stop left "
                 "arrived, after the release (ms, to Taliq/to KELTO): "
              << waits.str() << std::endl;
}

// The journal held at the start while KELTO's and Taliq's users write
// steadily, through the moment it is let go and after: then a stop, and a
// kill with both sides away and everything held. Every message arrives once,
// in its conversation's order: none recorded while the journal opened lost
// its place to one recorded after the open.
TEST_F(JournalBridgeTest, MessagesWrittenThroughALateOpenKeepTheirPlaceThroughAStopAndAKill) {
    constexpr int kConversations = 3;
    std::mutex written_mutex;
    Texts to_taliq;
    Texts to_kelto;
    int kelto_runs = 0;
    int taliq_runs = 0;
    auto kelto_write = [&](const std::string& prefix) {
        const std::string conversation = ConversationId(1 + kelto_runs % kConversations);
        const std::string text = prefix + "k" + std::to_string(kelto_runs++);
        if (bridge_->KeltoWrites("alice", "bob", conversation, text) == 1) {
            std::lock_guard lock(written_mutex);
            to_taliq[conversation].push_back(text);
        }
    };
    std::uint64_t last_taliq_id = 0;
    auto taliq_write = [&](const std::string& prefix) {
        const std::string conversation = ConversationId(11 + taliq_runs % kConversations);
        const std::string text = prefix + "t" + std::to_string(taliq_runs++);
        last_taliq_id =
            bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
        std::lock_guard lock(written_mutex);
        to_kelto[conversation].push_back(text);
    };
    EXPECT_EQ(bridge_->Stop(), 0);
    {
        auto holder = RestartWithTheJournalHeld();
        ASSERT_FALSE(HasFailure());
        Repeating kelto_writer([&](int) { kelto_write("open "); }, std::chrono::milliseconds(5));
        Repeating taliq_writer([&](int) { taliq_write("open "); }, std::chrono::milliseconds(10));
        // Memory takes a share while the journal is held; the writes go on
        // through the open and a while after it.
        ASSERT_TRUE(test::WaitUntil([&] { return bridge_->sent().Messages().size() >= 50; }, kLimit));
        const std::size_t opened = LinesContaining(" opened: ");
        holder.reset();
        ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining(" opened: ") > opened; }, kLimit));
        const auto sent_at_open = bridge_->sent().Messages().size();
        ASSERT_TRUE(test::WaitUntil(
            [&] { return bridge_->sent().Messages().size() >= sent_at_open + 100; }, kLimit));
    }
    WaitUntilKeltoWritesTaken();
    WaitUntilTaliqFetchedUpTo(last_taliq_id);
    EXPECT_EQ(bridge_->Stop(), 0);

    // Both sides away: what the stop kept and what comes now is all held
    // when the service is killed.
    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    bridge_->kelto().FailNext("SendMessage", 100000000, kRpcUnavailable);
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 30; ++i) {
        kelto_write("held ");
        taliq_write("held ");
    }
    WaitUntilKeltoWritesTaken();
    WaitUntilTaliqFetchedUpTo(last_taliq_id);
    bridge_->Kill();
    ClearFaults();
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    const auto [taliq, kelto] = SettleAndCompare(to_taliq, to_kelto);
    std::cout << "[ figures ] writing through a late open, a stop and a kill: KELTO->Taliq "
              << taliq << "; Taliq->KELTO " << kelto << std::endl;
    EXPECT_EQ(taliq.faults(), 0u);
    EXPECT_EQ(kelto.faults(), 0u);
    // The stop before the late open left the file empty: both sides ran on.
    EXPECT_EQ(Lines(kSendingWaitsForTheFile) + Lines(kReceivingWaitsForTheFile), 0u);
}

// ---- Kills after a late open ----

// The service's own log files read as they grow, from when this is made: a
// look reads only what was added since the one before, so a test may look
// every millisecond for a line it must act on at once.
class LogTail {
public:
    explicit LogTail(fs::path folder) : folder_(std::move(folder)) { Read(); }

    // The first line added since this was made that contains `text`.
    std::optional<std::string> Find(const std::string& text) {
        Read();
        for (; looked_ < lines_.size(); ++looked_) {
            if (lines_[looked_].find(text) != std::string::npos) {
                return lines_[looked_];
            }
        }
        return std::nullopt;
    }

private:
    struct File {
        std::uintmax_t read = 0;
        std::string partial;
    };
    void Read() {
        std::error_code error;
        for (fs::directory_iterator it(folder_, error), end; !error && it != end;
             it.increment(error)) {
            if (!it->is_regular_file(error) || it->path().extension() != ".log") {
                continue;
            }
            const std::uintmax_t size = it->file_size(error);
            auto [file, added] = files_.try_emplace(it->path());
            if (added && !started_) {
                // What was there before is not looked at.
                file->second.read = size;
            }
            if (error || size <= file->second.read) {
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            in.seekg(static_cast<std::streamoff>(file->second.read));
            std::string gained(size - file->second.read, '\0');
            in.read(gained.data(), static_cast<std::streamsize>(gained.size()));
            gained.resize(static_cast<std::size_t>(in.gcount()));
            file->second.read += gained.size();
            std::string& partial = file->second.partial;
            partial += gained;
            std::size_t begin = 0;
            for (auto end = partial.find('\n'); end != std::string::npos;
                 end = partial.find('\n', begin)) {
                lines_.push_back(partial.substr(begin, end - begin));
                begin = end + 1;
            }
            partial.erase(0, begin);
        }
        started_ = true;
    }

    const fs::path folder_;
    bool started_ = false;
    std::map<fs::path, File> files_;
    std::vector<std::string> lines_;
    std::size_t looked_ = 0;
};

// Where a late open's kill -9 falls. Either way the journal is held by
// another program from the start while a KELTO user writes every few
// milliseconds, through the moment it opens and the service writes what
// memory took into it; Taliq closes every send, so everything stays with the
// service, and nothing on the wire at the kill can come twice.
struct LateOpenKill {
    // The variable that sets how many times the scenario runs, and how many
    // times it runs without it.
    const char* repeats_variable;
    int default_repeats;
    // The conversations the writer takes in turn.
    int conversations;
    std::chrono::milliseconds write_pause;
    // True: 0 to 100 ms after the sending manager's line of its adoption is
    // seen, the writer still writing, so the texts last written may still be
    // on their way in. False: 2 to 4 s after the open, once the service has
    // taken everything written.
    bool right_after_the_adoption;
};

class LateOpenKillTest : public JournalBridgeTest {
protected:
    // Runs the scenario the phase's number of times, each kill's moment drawn
    // in turn from one fixed seed (a repeat's moment is the same whatever the
    // count); after each kill a start with Taliq answering. Every text the
    // service took arrives once and in its conversation's order; texts memory
    // held while no journal was open may be lost only when the adoption's
    // line says it kept fewer than it held. Prints the figures.
    void KillAfterLateOpens(const LateOpenKill& phase);
};

void LateOpenKillTest::KillAfterLateOpens(const LateOpenKill& phase) {
    const char* repeats_setting = std::getenv(phase.repeats_variable);
    const int repeats =
        std::max(1, repeats_setting ? std::atoi(repeats_setting) : phase.default_repeats);
    constexpr std::uint32_t kSeed = 20240611;
    constexpr auto kHeldFor = std::chrono::seconds(6);
    // Texts memory takes before the file is let go in the adoption's phase.
    constexpr std::size_t kTakenBeforeTheOpen = 20;
    std::mt19937 random(kSeed);
    const std::string kept_line = "[MessageSendingManager] Kept ";
    const std::string received_line = "[MessageSendingManager] Receive kelto message.";
    Tally total;
    std::size_t arrived_total = 0;
    std::size_t lost_held = 0;
    std::size_t lost_on_the_way_in = 0;
    std::size_t lost_taken_total = 0;
    std::ostringstream per_repeat;
    EXPECT_EQ(bridge_->Stop(), 0);
    for (int repeat = 0; repeat < repeats; ++repeat) {
        SCOPED_TRACE("repeat " + std::to_string(repeat));
        const std::chrono::milliseconds kill_after(
            phase.right_after_the_adoption ? random() % 101 : 2000 + random() % 2001);
        std::vector<std::string> conversations;
        for (int c = 0; c < phase.conversations; ++c) {
            conversations.push_back(ConversationId(100 + repeat * phase.conversations + c));
        }
        const std::string tag = "r" + std::to_string(repeat) + "-";
        // In writing order; the writer's thread only, until it has stopped.
        struct Written {
            std::string conversation;
            std::string text;
        };
        std::vector<Written> written;
        std::size_t unreached = 0;
        bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
        const std::size_t opened = LinesContaining(" opened: ");
        const std::size_t refused = LinesContaining("cannot be opened (");
        const std::size_t kept_before = LinesContaining(kept_line);
        // What the adoption's line says: kept of held in memory.
        std::size_t kept = 0;
        std::size_t held = 0;
        {
            const auto held_since = Clock::now();
            auto holder = RestartWithTheJournalHeld();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(holder);
            const std::size_t received_before = LinesContaining(received_line);
            Repeating writer(
                [&](int run) {
                    const std::string& conversation = conversations[run % conversations.size()];
                    const std::string text = tag + std::to_string(run);
                    if (bridge_->KeltoWrites("alice", "bob", conversation, text) == 1) {
                        written.push_back({conversation, text});
                    } else {
                        ++unreached;
                    }
                },
                phase.write_pause);
            if (phase.right_after_the_adoption) {
                // Memory has taken a share: the file opens at the service's
                // next try, the writer still writing.
                ASSERT_TRUE(test::WaitUntil(
                    [&] {
                        return LinesContaining(received_line) >=
                               received_before + kTakenBeforeTheOpen;
                    },
                    kLimit))
                    << "the service took no texts while its journal was held";
            } else {
                // Held until the service's first try again has failed too, so
                // on a slow start as well the file opens a retry period
                // later, with memory taking the texts meanwhile.
                ASSERT_TRUE(test::WaitUntil(
                    [&] { return LinesContaining("cannot be opened (") >= refused + 2; }, kLimit))
                    << "the service did not try its journal again";
                std::this_thread::sleep_until(held_since + kHeldFor);
            }
            LogTail tail(bridge_->log_folder());
            holder.reset();
            if (phase.right_after_the_adoption) {
                std::optional<std::string> adopted;
                const auto give_up = Clock::now() + kLimit;
                while (!(adopted = tail.Find(kept_line)) && Clock::now() < give_up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_TRUE(adopted) << "the journal was not adopted once let go";
                std::this_thread::sleep_for(kill_after);
                bridge_->Kill();
                writer.Stop();
                const auto at = adopted->find(kept_line);
                EXPECT_EQ(std::sscanf(adopted->c_str() + at,
                                      "[MessageSendingManager] Kept %zu of %zu", &kept, &held),
                          2)
                    << *adopted;
            } else {
                ASSERT_TRUE(
                    test::WaitUntil([&] { return LinesContaining(" opened: ") > opened; }, kLimit))
                    << "the journal did not open once let go";
                std::this_thread::sleep_for(kill_after);
                writer.Stop();
            }
        }
        if (!phase.right_after_the_adoption) {
            EXPECT_EQ(unreached, 0u) << "KELTO writes that reached no application";
            // Every text written is the service's before the kill: one it
            // then loses is its own fault.
            WaitUntilKeltoWritesTaken();
            ASSERT_FALSE(HasFatalFailure());
            if (LinesContaining(kept_line) > kept_before) {
                const auto lines = bridge_->LogTexts();
                for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
                    if (std::sscanf(line->c_str(), "[MessageSendingManager] Kept %zu of %zu", &kept,
                                    &held) == 2) {
                        break;
                    }
                }
            }
            bridge_->Kill();
        }
        {
            const Texts sent = SentTexts();
            EXPECT_TRUE(
                std::none_of(conversations.begin(), conversations.end(),
                             [&](const auto& conversation) { return sent.count(conversation); }))
                << "Taliq took a text before the kill";
        }
        // The last texts below must reach the next run's application only.
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                const auto apps = bridge_->kelto().Applications();
                return std::none_of(apps.begin(), apps.end(),
                                    [](const auto& app) { return app.kind == "api"; });
            },
            kLimit))
            << "the KELTO peer kept the killed run's application";
        ClearFaults();
        const std::size_t answered_before = SendsAnswered();
        const std::size_t sent_before = bridge_->sent().Messages().size();
        Restart();
        ASSERT_FALSE(HasFatalFailure());
        // A last text in each conversation, taken after what the journal
        // gave back: once they have arrived, whatever the service still held
        // went ahead of them, so a lost text shows without waiting out a
        // limit.
        Texts expected;
        for (const auto& write : written) {
            expected[write.conversation].push_back(write.text);
        }
        const std::string last = tag + "last";
        for (const auto& conversation : conversations) {
            ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", conversation, last), 1);
            expected[conversation].push_back(last);
        }
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                const Texts arrived = SentTexts();
                return std::all_of(
                    conversations.begin(), conversations.end(), [&](const auto& conversation) {
                        const auto found = arrived.find(conversation);
                        return found != arrived.end() &&
                               std::find(found->second.begin(), found->second.end(), last) !=
                                   found->second.end();
                    });
            },
            kLimit))
            << "the last texts did not arrive";
        StopSettled(answered_before, sent_before);
        Texts arrived;
        for (const auto& conversation : conversations) {
            arrived[conversation] = SentTexts()[conversation];
        }
        const Tally tally = Compare(expected, arrived);
        // The lost, by where they were written: among the first `held`, which
        // memory held while no journal was open; after the last text the
        // service is known to have taken, still on their way in at the kill
        // (only where the writer wrote through it); or before a text the
        // service kept, which it had taken then.
        std::set<std::string> got;
        for (const auto& [conversation, texts] : arrived) {
            got.insert(texts.begin(), texts.end());
        }
        std::size_t last_taken = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (got.count(written[i].text)) {
                last_taken = i + 1;
            }
        }
        std::size_t held_lost = 0;
        std::size_t on_the_way_in = 0;
        std::size_t taken_lost = 0;
        std::ostringstream lost_taken;
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (got.count(written[i].text)) {
                continue;
            }
            if (i < held) {
                ++held_lost;
            } else if (phase.right_after_the_adoption && i >= last_taken) {
                ++on_the_way_in;
            } else {
                ++taken_lost;
                // Whether its own conversation went on after it, or lost
                // everything from it on.
                bool followed = false;
                for (std::size_t j = i + 1; j < written.size(); ++j) {
                    followed = followed || (written[j].conversation == written[i].conversation &&
                                            got.count(written[j].text));
                }
                lost_taken << " " << written[i].text << " (written " << i - held + 1
                           << " after what memory held; its conversation "
                           << (followed ? "went on" : "lost the rest") << ")";
            }
        }
        per_repeat << (repeat == 0 ? "" : ", ") << kill_after.count() << " ms/" << kept << " of "
                   << held << "/" << tally.written << "/" << Total(arrived) << "/" << tally.lost
                   << "/" << tally.doubled << "/" << tally.out_of_order;
        total.written += tally.written;
        total.lost += tally.lost;
        total.doubled += tally.doubled;
        total.out_of_order += tally.out_of_order;
        total.unknown += tally.unknown;
        arrived_total += Total(arrived);
        lost_held += held_lost;
        lost_on_the_way_in += on_the_way_in;
        lost_taken_total += taken_lost;
        EXPECT_GT(held, 0u) << "memory took nothing while the journal was held";
        EXPECT_LE(held_lost, held - std::min(kept, held))
            << "texts memory held lost though the adoption kept them all";
        EXPECT_EQ(taken_lost, 0u) << "lost though a text written after it was kept:"
                                  << lost_taken.str();
        EXPECT_EQ(tally.doubled + tally.out_of_order + tally.unknown, 0u) << tally;
    }
    std::cout << "[ figures ] " << repeats << " late opens under a writer of "
              << phase.conversations << " conversations, each with a kill -9 "
              << (phase.right_after_the_adoption ? "0-100 ms after the adoption's line"
                                                 : "2-4 s after the open")
              << ": in all " << repeats << " kills, " << total.written << " written, "
              << arrived_total << " arrived, " << total.lost << " lost (" << lost_held
              << " of those memory held, " << lost_on_the_way_in << " on their way in at the kill, "
              << lost_taken_total << " before a text that was kept), " << total.doubled
              << " doubled, " << total.out_of_order << " out of order, " << total.unknown
              << " unknown; per repeat (kill after/kept of held in memory/written/arrived/lost/"
                 "doubled/out of order): "
              << per_repeat.str() << std::endl;
}

// A kill two to four seconds after the open, once the service has taken
// every text written: a text recorded while the open's writing ran goes into
// the file ahead of the ones after it, never stays in memory only, where the
// kill would lose it or let those after it go first. The race is narrow:
// KELTO_TALIQ_E2E_LATE_OPEN_KILL_REPEATS runs the scenario that many times
// (20 to look for it).
TEST_F(LateOpenKillTest, TextsWrittenThroughALateOpenArriveOnceInOrderAfterAKill) {
    KillAfterLateOpens({.repeats_variable = "KELTO_TALIQ_E2E_LATE_OPEN_KILL_REPEATS",
                        .default_repeats = 1,
                        .conversations = 1,
                        .write_pause = std::chrono::milliseconds(5),
                        .right_after_the_adoption = false});
}

// A kill within 100 ms of the adoption, with six conversations written
// through it: the texts taken while memory's were being written into the
// file, and handed to the send thread behind them, are in the file before
// the task that took them ends, so none is lost where a later one was kept.
// KELTO_TALIQ_E2E_ADOPTION_KILL_REPEATS runs the scenario that many times
// (40 to look for it).
TEST_F(LateOpenKillTest, TextsTakenRightAfterTheAdoptionArriveOnceInOrderAfterAKill) {
    KillAfterLateOpens({.repeats_variable = "KELTO_TALIQ_E2E_ADOPTION_KILL_REPEATS",
                        .default_repeats = 2,
                        .conversations = 6,
                        .write_pause = std::chrono::milliseconds(3),
                        .right_after_the_adoption = true});
}

// ---- The journal's disk full ----

// The journal on a filesystem of its own, small unless a test says, which a
// test fills.
class JournalDiskTest : public JournalBridgeTest {
protected:
    // The tmpfs's size= option.
    explicit JournalDiskTest(const char* size = "8m") : size_(size) {}

    void BeforeStart() override {
        disk_ = std::make_unique<ScratchDisk>(ScratchDisk::Kind::kTmpfs, bridge_->root() / "journal",
                                              size_, bridge_->root().parent_path());
        if (!disk_->mounted()) {
            GTEST_SKIP() << "no filesystem of its own can be mounted here (root only)";
        }
    }
    void TearDown() override {
        // The service ends, then its disk, and only then the bridge's
        // folder: a disk still mounted there would keep it.
        if (bridge_) {
            bridge_->Kill();
        }
        disk_.reset();
        bridge_.reset();
    }

    const char* const size_;
    std::unique_ptr<ScratchDisk> disk_;
};

class FullDiskTest : public JournalDiskTest, public ::testing::WithParamInterface<int> {};

// Both sides unreachable and the journal's disk full while 100 messages come
// each way, then a stop (SIGTERM or SIGKILL), room again and a restart: the
// KELTO messages went into the room the journal kept in reserve, the Taliq
// ones were left with Taliq until there was room, and nothing is lost or
// repeated.
TEST_P(FullDiskTest, WithTheDiskFullAStopAndARestartLoseNothing) {
    const int stop_signal = GetParam();
    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    bridge_->kelto().FailNext("SendMessage", 1000000, kRpcUnavailable);
    disk_->Fill();
    Texts to_taliq;
    Texts to_kelto;
    WriteBothWays(100, to_taliq, to_kelto);
    WaitUntilKeltoWritesTaken();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return LinesContaining("The message journal is short of room: no messages are fetched") > 0; },
        kLimit));
    EXPECT_EQ(LinesContaining("Message journal finds its disk full"), 1u);
    if (stop_signal == SIGTERM) {
        EXPECT_EQ(bridge_->Stop(), 0);
    } else {
        bridge_->Kill();
    }
    disk_->Free();
    ClearFaults();
    Restart();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_kelto, KeltoTexts()) && AllArrived(to_taliq, SentTexts()); },
        kLimit));
    StopSettled();
    const Tally taliq = Compare(to_taliq, SentTexts());
    const Tally kelto = Compare(to_kelto, KeltoTexts());
    std::cout << "[ figures ] disk full, " << (stop_signal == SIGTERM ? "SIGTERM" : "SIGKILL")
              << "; KELTO->Taliq: " << taliq << "; Taliq->KELTO: " << kelto << std::endl;
    EXPECT_EQ(taliq.lost + taliq.doubled + taliq.out_of_order + taliq.unknown, 0u);
    EXPECT_EQ(kelto.lost + kelto.doubled + kelto.out_of_order + kelto.unknown, 0u);
    EXPECT_EQ(LinesContaining("could not be kept"), 0u);
}

INSTANTIATE_TEST_SUITE_P(StopOrKill, FullDiskTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "Stop" : "Kill"; });

// ---- The journal's disk full while Taliq answers ----

// The fetch timer as shipped (a minute), beside the shipped backoff (1 s to
// 60 s) and journal retry period (5 s): what Taliq kept while the journal had
// no room comes in time only if the service itself fetches once there is
// room, not a timer the other tests shorten. With the shipped reserve, or
// none ("MessageJournalReserveKiB 0").
class FullDiskShippedPeriodsTest : public JournalDiskTest,
                                   public ::testing::WithParamInterface<bool> {
protected:
    static bool Reserve() { return GetParam(); }
    void Prepare(BridgeOptions& options) override {
        options.fetch_period_ms = 0;
        if (!Reserve()) {
            options.extra_static_config += "MessageJournalReserveKiB 0\n";
        }
    }
};

// A full journal disk is not Taliq in trouble, with a reserve or without.
// The disk full (another program's, and the journal's own room taken by
// KELTO's texts Taliq refused) for 40 s (60 s without a reserve) while Taliq users write
// texts, each announced by the push server, then room again: once the
// journal has found its disk full, nothing is fetched while it is short of
// room (without a reserve, at most the one fetch whose list found it), and
// those refusals grow no wait, so the first fetch, and every text written
// meanwhile in KELTO, come within a retry period of the journal's line that
// it has room again; each text once, in its conversation's order.
TEST_P(FullDiskShippedPeriodsTest, AFullDiskIsNoTaliqOutageItsTextsComeWithinARetryPeriodOfRoom) {
    const std::chrono::seconds kFullFor(Reserve() ? 40 : 60);
    constexpr std::chrono::milliseconds kWritePause(500);
    // The journal's retry period as shipped, and what a loaded machine adds.
    constexpr std::chrono::milliseconds kRetryPeriod(5000);
    constexpr std::chrono::milliseconds kSlack(2000);
    const std::string full_line = "Message journal finds its disk full";
    const std::string room_line = Reserve()
                                      ? "Message journal has room again; its reserve is kept again."
                                      : "Message journal has room again.";
    const std::string fetch_line = "[MessageReceivingManager] Begin fetching messages.";
    EXPECT_EQ(fs::exists(bridge_->root() / "journal" / "MessageJournal.reserve"), Reserve());
    auto pushes_handled = [&] {
        return LinesContaining("[MessageReceivingManager] Receive new message notification.") +
               LinesContaining("), fetch messages from server.");
    };
    Texts to_kelto;
    Texts to_taliq;

    // Another program fills the disk; KELTO's texts pile up in the journal
    // while Taliq refuses them, until a write finds the disk full: the
    // journal's log and the pages handed-on items left free inside its file
    // are its own room, which only its backlog uses up.
    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    disk_->Fill();
    for (int i = 0; LinesContaining(full_line) == 0; ++i) {
        ASSERT_LT(i, 50000) << "the journal never found its disk full";
        const std::string text = "before" + std::to_string(i) + std::string(400, 'k');
        ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", ConversationId(3), text), 1);
        to_taliq[ConversationId(3)].push_back(text);
        if (i % 50 == 49) {
            WaitUntilKeltoWritesTaken();
        }
    }
    const auto full_seen = Clock::now();
    const std::size_t fetch_lines_before = LinesContaining(fetch_line);
    const std::size_t pushes_before = pushes_handled();
    Texts written_full;
    {
        Repeating writer(
            [&](int run) {
                const std::string text = "full" + std::to_string(run);
                const bool first = run % 2 == 0;
                const std::string conversation = ConversationId(first ? 1 : 2);
                bridge_->TaliqWrites(BridgeHarness::TaliqText(first ? "bob" : "carol",
                                                              {first ? "alice" : "dave"},
                                                              conversation, text));
                written_full[conversation].push_back(text);
            },
            kWritePause);
        std::this_thread::sleep_until(full_seen + kFullFor);
    }
    const std::size_t fetch_lines_full = LinesContaining(fetch_line) - fetch_lines_before;
    const std::size_t pushes_full = pushes_handled() - pushes_before;
    const auto freed = Clock::now();
    disk_->Free();
    for (const auto& [conversation, texts] : written_full) {
        auto& all = to_kelto[conversation];
        all.insert(all.end(), texts.begin(), texts.end());
    }
    ASSERT_TRUE(test::WaitUntil([&] { return Lines(room_line) > 0; }, kLimit))
        << "the journal did not say it has room again";
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(to_kelto, KeltoTexts()); }, kLimit));

    // By the service's log and the peers' records: the test's own look may
    // come late.
    std::optional<Clock::time_point> room;
    for (const auto& line : bridge_->TimedLogTexts()) {
        if (line.text == room_line) {
            room = line.written;
            break;
        }
    }
    ASSERT_TRUE(room) << "no time on the line that the journal has room again";
    std::size_t requests_full = 0;
    std::optional<Clock::time_point> first_fetch;
    for (const auto& record : bridge_->taliq().cgi().RecordsFor("tq_fetchmsg")) {
        if (record.received > full_seen && record.received < freed) {
            ++requests_full;
        } else if (record.received >= freed) {
            first_fetch = first_fetch ? std::min(*first_fetch, record.received) : record.received;
        }
    }
    ASSERT_TRUE(first_fetch) << "no fetch after the disk was freed";
    // Each text's first delivery into KELTO.
    std::map<std::string, Clock::time_point> delivered;
    for (const auto& call : bridge_->kelto().CallsOf("SendMessage")) {
        if (call.hresult == 0 && call.arguments.size() >= 4) {
            delivered.emplace(call.arguments[3].text, call.received);
        }
    }
    std::size_t texts_full = 0;
    Clock::time_point last_delivered = *room;
    for (const auto& [conversation, texts] : written_full) {
        texts_full += texts.size();
        for (const auto& text : texts) {
            const auto found = delivered.find(text);
            ASSERT_NE(found, delivered.end()) << text;
            last_delivered = std::max(last_delivered, found->second);
        }
    }
    auto since_room = [&](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - *room);
    };
    const auto room_after_free =
        std::chrono::duration_cast<std::chrono::milliseconds>(*room - freed);
    bridge_->taliq().cgi().ClearScripts();
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(to_taliq, SentTexts()); }, kLimit));
    StopSettled();
    const Tally tally = Compare(to_kelto, KeltoTexts());
    const Tally sent = Compare(to_taliq, SentTexts());
    std::cout << "[ figures ] journal disk full " << kFullFor.count()
              << " s (shipped fetch timer, backoff 1 s to 60 s, retry period 5 s) while Taliq "
                 "users wrote "
              << texts_full << " texts, each pushed: " << pushes_full << " pushes handled, "
              << requests_full << " tq_fetchmsg requests and " << fetch_lines_full
              << " fetches begun while full; room again " << room_after_free.count()
              << " ms after the disk was freed; from that line, the first fetch "
              << since_room(*first_fetch).count() << " ms and the last of those texts in KELTO "
              << since_room(last_delivered).count() << " ms (allowed "
              << (kRetryPeriod + kSlack).count() << " ms); Taliq->KELTO: " << tally
              << "; KELTO->Taliq (what filled the journal): " << sent << std::endl;
    EXPECT_EQ(LinesContaining(full_line), 1u);
    // Without a reserve the list that found the disk full was refused: a
    // fetch of it may still have been on its way.
    const std::size_t allowed = Reserve() ? 0 : 1;
    EXPECT_LE(requests_full, allowed) << "fetched while the journal was short of room";
    EXPECT_LE(fetch_lines_full, allowed) << "fetched while the journal was short of room";
    EXPECT_LE(since_room(*first_fetch), kRetryPeriod + kSlack)
        << "the first fetch waited on a backoff the full disk grew";
    EXPECT_LE(since_room(last_delivered), kRetryPeriod + kSlack);
    EXPECT_EQ(tally.faults(), 0u) << tally;
    EXPECT_EQ(sent.faults(), 0u) << sent;
}

INSTANTIATE_TEST_SUITE_P(Reserve, FullDiskShippedPeriodsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shipped" : "None"; });

// ---- A reserve of none, or of more than half the disk ----

// A value of MessageJournalReserveKiB, from the size of the journal's disk
// (KiB), and whether the journal refuses it as more than half that disk.
struct ReserveSetting {
    const char* name;
    std::uint64_t (*kib)(std::uint64_t disk_kib);
    bool more_than_half;
};

void PrintTo(const ReserveSetting& setting, std::ostream* out) {
    *out << setting.name;
}

class ReserveSettingTest : public JournalDiskTest,
                           public ::testing::WithParamInterface<ReserveSetting> {
protected:
    fs::path ReserveFile() const { return bridge_->root() / "journal" / "MessageJournal.reserve"; }
    std::uint64_t DiskKib() const {
        struct statvfs disk;
        EXPECT_EQ(::statvfs((bridge_->root() / "journal").c_str(), &disk), 0);
        return static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize / 1024;
    }
};

// A first run keeps the shipped reserve (1 MiB) beside the journal; the
// service then starts with the setting. Once its journal has opened no
// reserve file is there: none is kept, and one of more than half the disk is
// refused with its line, once, since kept for it the journal would be short
// of room from its open for as long as it runs. Not short, it fetches: texts
// cross both ways, each once and in its conversation's order.
TEST_P(ReserveSettingTest, AfterARunWithTheShippedReserveNoFileIsLeftAndTextsCrossBothWays) {
    const std::string opened = "Message journal opened: ";
    ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining(opened) == 1; }, kLimit));
    std::error_code error;
    ASSERT_TRUE(fs::is_regular_file(ReserveFile(), error)) << "the first run kept no reserve";
    EXPECT_EQ(fs::file_size(ReserveFile(), error), 1024u * 1024u);
    EXPECT_EQ(bridge_->Stop(), 0);

    const std::uint64_t kib = GetParam().kib(DiskKib());
    bridge_->AppendStaticConfig("MessageJournalReserveKiB " + std::to_string(kib) + "\n");
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining(opened) == 2; }, kLimit));
    EXPECT_FALSE(fs::exists(ReserveFile(), error)) << "a reserve file is left after the open";
    EXPECT_EQ(Lines("Message journal keeps no reserve: MessageJournalReserveKiB " +
                    std::to_string(kib) + " is more than half of its disk. It runs as with none."),
              GetParam().more_than_half ? 1u : 0u);
    // Short from the open, it would never fetch: the Taliq texts could only
    // time out.
    ASSERT_EQ(LinesContaining("Message journal keeps no reserve: its disk has less than twice"), 0u)
        << "short of room from its open";

    Texts to_taliq;
    Texts to_kelto;
    WriteBothWays(20, to_taliq, to_kelto);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_taliq, SentTexts()) && AllArrived(to_kelto, KeltoTexts()); },
        kLimit));
    StopSettled();
    const Tally taliq = Compare(to_taliq, SentTexts());
    const Tally kelto = Compare(to_kelto, KeltoTexts());
    std::cout << "[ figures ] MessageJournalReserveKiB " << kib << " on a disk of " << DiskKib()
              << " KiB after a run with the shipped reserve: KELTO->Taliq " << taliq
              << "; Taliq->KELTO " << kelto << std::endl;
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
    EXPECT_EQ(LinesContaining("short of room"), 0u);
    EXPECT_FALSE(fs::exists(ReserveFile(), error)) << "a reserve file was made while it ran";
}

INSTANTIATE_TEST_SUITE_P(
    Reserve, ReserveSettingTest,
    ::testing::Values(
        ReserveSetting{"None", [](std::uint64_t) -> std::uint64_t { return 0; }, false},
        // The rule's edge: a disk that could hold it once, but not twice
        // over even when empty.
        ReserveSetting{"JustOverHalfTheDisk",
                       [](std::uint64_t disk_kib) { return disk_kib / 2 + 1; }, true},
        // The largest value the key takes.
        ReserveSetting{"Largest", [](std::uint64_t) -> std::uint64_t { return 2147483647; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A disk that gives no size ----

// The journal on a tmpfs mounted with size=0: it grows as far as memory
// goes, and statvfs gives its size and free room as 0. The reserve as
// shipped. The service runs with journal_write_refusal preloaded, which
// refuses one write of the journal's log for room when the test asks, and
// the reserve's allocation for as long as the test asks.
class SizelessDiskTest : public JournalDiskTest {
protected:
    SizelessDiskTest() : JournalDiskTest("0") {}

    void Prepare(BridgeOptions& options) override {
        switches_ = std::make_unique<test::TempDir>("ktq-refusal");
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.environment = {std::string("LD_PRELOAD=") + KELTO_TALIQ_WRITE_REFUSAL,
                               "KELTO_TALIQ_REFUSE_WRITE_TRIGGER=" + RefuseWrite().string(),
                               "KELTO_TALIQ_REFUSE_ALLOCATION_WHILE=" + NoRoom().string(),
                               // A sanitized build's runtime would want to come first.
                               std::string("ASAN_OPTIONS=") +
                                   (asan ? std::string(asan) + ":" : "") +
                                   "verify_asan_link_order=0"};
    }
    fs::path RefuseWrite() const { return switches_->path() / "refuse-write"; }
    fs::path NoRoom() const { return switches_->path() / "no-room"; }
    fs::path ReserveFile() const { return bridge_->root() / "journal" / "MessageJournal.reserve"; }
    // The reserve file is there, of the shipped size, in blocks of its own.
    ::testing::AssertionResult ReserveKept() const {
        struct stat st {};
        if (::lstat(ReserveFile().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return ::testing::AssertionFailure() << "no reserve file";
        }
        if (st.st_size != 1024 * 1024 ||
            static_cast<std::uint64_t>(st.st_blocks) * 512 < 1024 * 1024) {
            return ::testing::AssertionFailure() << "a reserve of " << st.st_size << " bytes in "
                                                 << st.st_blocks * 512 << " allocated";
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<test::TempDir> switches_;
};

// The journal keeps its reserve on a disk that gives no size, judged by what
// the disk allocates, and says nothing of its room: texts cross both ways.
// Then its writes are refused for room until it gives up its reserve (its
// log's slack cannot be given back either, the checkpoint's writes refused
// too): it says its disk is full, and the receiving side stops fetching; while the
// reserve cannot be allocated it stays short, and once it can it says it has
// room again and fetches within its retry period. Taliq's texts written
// during the shortage arrive once, in order, and so does everything else.
TEST_F(SizelessDiskTest, TheJournalKeepsItsReserveAndIsShortOnlyOnceAWriteIsRefused) {
    constexpr std::chrono::milliseconds kRetryPeriod(5000);
    constexpr std::chrono::milliseconds kSlack(2000);
    const std::string full_line = "Message journal finds its disk full";
    const std::string short_line =
        "[MessageReceivingManager] The message journal is short of room: no messages are fetched "
        "until it has room again.";
    const std::string room_line = "Message journal has room again; its reserve is kept again.";
    struct statvfs disk {};
    ASSERT_EQ(::statvfs((bridge_->root() / "journal").c_str(), &disk), 0);
    ASSERT_EQ(disk.f_blocks, 0u) << "the disk gives a size";
    ASSERT_TRUE(
        test::WaitUntil([&] { return LinesContaining("Message journal opened: ") == 1; }, kLimit));
    // Short from the open, it would never fetch: the Taliq texts could only
    // time out.
    ASSERT_EQ(LinesContaining("Message journal keeps no reserve"), 0u);
    EXPECT_TRUE(ReserveKept());

    Texts to_taliq;
    Texts to_kelto;
    WriteBothWays(20, to_taliq, to_kelto);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_taliq, SentTexts()) && AllArrived(to_kelto, KeltoTexts()); },
        kLimit));
    EXPECT_EQ(LinesContaining(full_line) + LinesContaining("short of room") +
                  LinesContaining("has room again"),
              0u)
        << "the journal spoke of its room";

    // Taliq texts fetched one at a time until a write of the journal is
    // refused; the reserve cannot be allocated again until the test says.
    test::WriteFile(NoRoom(), "");
    test::WriteFile(RefuseWrite(), "");
    const std::string conversation = ConversationId(1);
    for (int i = 0; LinesContaining(full_line) == 0; ++i) {
        ASSERT_LT(i, 100) << "no write of the journal was refused";
        const std::string text = "before" + std::to_string(i);
        const std::uint64_t id =
            bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
        to_kelto[conversation].push_back(text);
        const std::string fetched =
            "[MessageReceivingManager] Update local max message id to " + std::to_string(id) + ".";
        ASSERT_TRUE(test::WaitUntil(
            [&] { return Lines(fetched) > 0 || LinesContaining(full_line) > 0; }, kLimit))
            << fetched;
    }
    std::error_code error;
    EXPECT_FALSE(fs::exists(RefuseWrite(), error));
    const std::string refused_file = test::ReadFile(RefuseWrite().string() + ".refused");
    // Short: each text pushed asks for a fetch, and none is made.
    auto pushes_asking = [&] {
        return LinesContaining("[MessageReceivingManager] Receive new message notification.") +
               LinesContaining("), fetch messages from server.");
    };
    Texts during;
    const std::size_t pushes_before = pushes_asking();
    for (int i = 0; i < 5; ++i) {
        const std::string text = "short" + std::to_string(i);
        bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
        during[conversation].push_back(text);
        to_kelto[conversation].push_back(text);
        ASSERT_TRUE(test::WaitUntil([&] { return pushes_asking() > pushes_before + i; }, kLimit))
            << "the push was not handled";
    }
    ASSERT_TRUE(test::WaitUntil([&] { return Lines(short_line) == 1; }, kLimit))
        << "the receiving side did not say the journal is short of room";
    const auto freed = Clock::now();
    std::filesystem::remove(NoRoom());
    ASSERT_TRUE(test::WaitUntil([&] { return Lines(room_line) == 1; }, kLimit))
        << "the journal did not say it has room again";
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(to_kelto, KeltoTexts()); }, kLimit));
    // Texts both ways once more, after the shortage.
    WriteBothWays(10, to_taliq, to_kelto, 3);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_taliq, SentTexts()) && AllArrived(to_kelto, KeltoTexts()); },
        kLimit));
    EXPECT_TRUE(ReserveKept()) << "after room was found";

    // By the service's log and the peer's records: the test's own look may
    // come late.
    const auto refused = WhenLogged(full_line);
    const auto room = WhenLogged(room_line);
    ASSERT_TRUE(refused && room);
    std::optional<Clock::time_point> next_fetch;
    for (const auto& record : bridge_->taliq().cgi().RecordsFor("tq_fetchmsg")) {
        if (record.received >= *room && (!next_fetch || record.received < *next_fetch)) {
            next_fetch = record.received;
        }
    }
    ASSERT_TRUE(next_fetch) << "no fetch after the journal had room again";
    const std::size_t fetched_short = TaliqRequestsBetween("tq_fetchmsg", *refused, *room);
    auto ms = [](Clock::duration duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    };
    StopSettled();
    const Texts delivered = KeltoTexts();
    Texts delivered_during;
    {
        const auto& texts = during[conversation];
        for (const auto& text : delivered.at(conversation)) {
            if (std::find(texts.begin(), texts.end(), text) != texts.end()) {
                delivered_during[conversation].push_back(text);
            }
        }
    }
    const Tally shortage = Compare(during, delivered_during);
    const Tally taliq = Compare(to_taliq, SentTexts());
    const Tally kelto = Compare(to_kelto, delivered);
    std::cout << "[ figures ] journal on a disk that gives no size (tmpfs size=0), the shipped "
                 "reserve: kept, 1 MiB; writes refused for room (the first of "
              << refused_file << ") until the reserve was given up: " << fetched_short
              << " fetches while short; room again " << ms(*room - freed).count()
              << " ms after the reserve could be allocated; the next fetch "
              << ms(*next_fetch - *room).count() << " ms after that line and "
              << ms(*next_fetch - *refused).count()
              << " ms after the refusal (allowed from the line " << (kRetryPeriod + kSlack).count()
              << " ms); texts written while short: " << shortage << "; KELTO->Taliq " << taliq
              << "; Taliq->KELTO " << kelto << std::endl;
    EXPECT_EQ(fetched_short, 0u) << "fetched while the journal was short of room";
    EXPECT_LE(ms(*room - freed), kRetryPeriod + kSlack);
    EXPECT_LE(ms(*next_fetch - *room), kRetryPeriod + kSlack);
    EXPECT_EQ(shortage.faults(), 0u) << shortage;
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
    EXPECT_EQ(LinesContaining(full_line), 1u);
    EXPECT_EQ(Lines(short_line), 1u);
    EXPECT_EQ(LinesContaining("Message journal has room again"), 1u);
    EXPECT_EQ(LinesContaining("Message journal keeps no reserve"), 0u);
}

// ---- Without a journal ----

class NoJournalTest : public JournalBridgeTest {
protected:
    void Prepare(BridgeOptions& options) override {
        options.extra_static_config += "MessageJournal 0\n";
    }
};

// "MessageJournal 0" runs the bridge from memory: it says so, makes no
// journal, and messages cross both ways.
TEST_F(NoJournalTest, TheBridgeRunsWithoutItsJournalAndSaysSo) {
    Texts to_taliq;
    Texts to_kelto;
    WriteBothWays(10, to_taliq, to_kelto);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_taliq, SentTexts()) && AllArrived(to_kelto, KeltoTexts()); },
        kLimit));
    EXPECT_EQ(bridge_->Stop(), 0);
    EXPECT_EQ(Lines("Message journal switched off by the static configuration: messages in "
                    "flight are kept in memory only."),
              1u);
    EXPECT_EQ(LinesContaining("does not parse"), 0u);
    EXPECT_FALSE(fs::exists(JournalFile()));
    const Tally taliq = Compare(to_taliq, SentTexts());
    const Tally kelto = Compare(to_kelto, KeltoTexts());
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
}

// ---- The journal's bound ----

class SmallBoundTest : public JournalBridgeTest {
protected:
    void Prepare(BridgeOptions& options) override {
        options.extra_static_config = "MessageJournalMaxItems 10\n";
    }
};

// Past the bound the oldest go, of either direction, each with its line in
// its own direction's words; nothing else is lost.
TEST_F(SmallBoundTest, AtTheBoundEachDiscardedItemHasItsLineAndNothingElseIsLost) {
    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    bridge_->kelto().FailNext("SendMessage", 1000000, kRpcUnavailable);
    Texts to_taliq;
    Texts to_kelto;
    for (int i = 0; i < 8; ++i) {
        const std::string k = "k" + std::to_string(i);
        ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", ConversationId(1), k), 1);
        to_taliq[ConversationId(1)].push_back(k);
    }
    WaitUntilKeltoWritesTaken();
    std::uint64_t last_id = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string t = "t" + std::to_string(i);
        last_id = bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, ConversationId(2), t));
        to_kelto[ConversationId(2)].push_back(t);
        WaitUntilTaliqFetchedUpTo(last_id);
    }
    ClearFaults();
    // Ten kept: they all arrive.
    ASSERT_TRUE(test::WaitUntil([&] { return Total(SentTexts()) + Total(KeltoTexts()) >= 10; },
                                kLimit));
    StopSettled();
    const Tally taliq = Compare(to_taliq, SentTexts());
    const Tally kelto = Compare(to_kelto, KeltoTexts());
    const std::size_t taliq_lines =
        LinesContaining("[MessageSendingManager] Queue item exceeds max count. Discard message:");
    const std::size_t kelto_lines =
        LinesContaining("[MessageReceivingManager] Queue item exceeds max count. Discard message:");
    std::size_t journal_discards = 0;
    for (const auto& line : bridge_->LogTexts()) {
        unsigned count = 0;
        if (std::sscanf(line.c_str(), "Message journal holds 10 items; the %u oldest", &count) == 1) {
            journal_discards += count;
        }
    }
    std::cout << "[ figures ] bound 10 with 16 taken, " << journal_discards
              << " discarded by the journal; KELTO->Taliq: " << taliq << ", " << taliq_lines
              << " discard lines; Taliq->KELTO: " << kelto << ", " << kelto_lines
              << " discard lines" << std::endl;
    // Sixteen taken, ten kept: the six oldest went, each with its line, but
    // for one whose attempt was on its way at that moment: that attempt may
    // still bring it, and only its failure drops it, with the line.
    EXPECT_EQ(journal_discards, 6u);
    EXPECT_GE(taliq.lost + kelto.lost, 4u);
    EXPECT_EQ(taliq.lost, taliq_lines);
    EXPECT_EQ(kelto.lost, kelto_lines);
    EXPECT_EQ(taliq.doubled + taliq.out_of_order + taliq.unknown, 0u);
    EXPECT_EQ(kelto.doubled + kelto.out_of_order + kelto.unknown, 0u);
}

// ---- A conversation over its bound in memory ----

// A conversation whose head downloads slowly, with more behind it than memory
// holds for one conversation: another conversation's message is delivered at
// once, and the full one's come after in order.
TEST_F(JournalBridgeTest, AConversationOverItsBoundHoldsOnlyItself) {
    constexpr int kBehind = 2100;  // past the 2,000 a conversation holds in memory
    const std::string full = ConversationId(1);
    const std::string other = ConversationId(2);
    // 200 KiB in pieces of 10 KiB a second: about twenty seconds.
    bridge_->brel().SetDownloadFault({.kind = peer::BrelDownloadFault::Kind::kSlow,
                                      .chunk_bytes = 10 * 1024,
                                      .chunk_delay = std::chrono::milliseconds(1000),
                                      .times = 1});
    const std::string content(200 * 1024, 'd');
    bridge_->TaliqWrites(bridge_->TaliqFile("bob", {"alice"}, full, false, "slow.bin", content));
    Texts to_kelto;
    for (int i = 0; i < kBehind; ++i) {
        const std::string text = "a" + std::to_string(i);
        bridge_->taliq().cgi().AddInboxMessage(BridgeHarness::TaliqText("bob", {"alice"}, full, text));
        to_kelto[full].push_back(text);
    }
    const auto written = Clock::now();
    bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, other, "b"));
    ASSERT_TRUE(test::WaitUntil([&] { return KeltoTexts()[other].size() == 1; }, kLimit));
    const auto other_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written);
    const bool full_still_held = bridge_->KeltoFiles().empty();
    to_kelto[other].push_back("b");
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(to_kelto, KeltoTexts()); }, kLimit));
    const Tally tally = Compare(to_kelto, KeltoTexts());
    std::cout << "[ figures ] a conversation of " << kBehind + 1
              << " held by a slow download; another's message delivered " << other_took.count()
              << " ms after it was written" << (full_still_held ? ", the download still under way" : "")
              << "; " << tally << std::endl;
    EXPECT_TRUE(full_still_held) << "the download ended first: nothing was held";
    EXPECT_EQ(tally.lost + tally.doubled + tally.out_of_order + tally.unknown, 0u);
    ASSERT_EQ(bridge_->KeltoFiles().size(), 1u);
    EXPECT_EQ(bridge_->KeltoFiles()[0].content, content);
    EXPECT_EQ(bridge_->Stop(), 0);
}

// ---- An exit while the journal's disk hangs ----

class StalledDiskTest : public JournalBridgeTest {
protected:
    void BeforeStart() override {
        disk_ = std::make_unique<ScratchDisk>(ScratchDisk::Kind::kLoopExt4, bridge_->root() / "journal",
                                              "32M", bridge_->root().parent_path());
        if (!disk_->mounted()) {
            GTEST_SKIP() << "no loop-mounted filesystem can be made here (root and loop devices only)";
        }
    }
    void TearDown() override {
        // Thawed first: a process waiting on the frozen disk can end only then.
        // The disk goes before the bridge's folder, which it would keep.
        if (disk_) {
            disk_->Thaw();
        }
        if (bridge_) {
            bridge_->Kill();
        }
        disk_.reset();
        bridge_.reset();
    }

    std::unique_ptr<ScratchDisk> disk_;
};

// Messages went both ways, then the journal's disk stops answering and the
// KELTO SDK fails until the service ends itself: it is gone within seconds
// of its exit line, whatever its journal's disk does, and what it held comes
// through after the disk is back.
TEST_F(StalledDiskTest, AnExitEndsTheProcessWhileItsJournalsDiskHangs) {
    Texts to_taliq;
    for (int i = 0; i < 20; ++i) {
        const std::string k = "k" + std::to_string(i);
        ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", ConversationId(1), k), 1);
        to_taliq[ConversationId(1)].push_back(k);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(to_taliq, SentTexts()); }, kLimit));
    ASSERT_TRUE(disk_->Freeze()) << "fsfreeze failed";
    bridge_->kelto().FailNext("Start", 4, static_cast<std::int32_t>(logic::kSdkStartFailureCode));
    ASSERT_GE(bridge_->kelto().StopApplication(kApplicationName, 0), 1);
    ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining("exiting with 1") > 0; }, kLimit));
    const auto exit_line = Clock::now();
    // Watched without reaping it by force: a kill cannot end a process that
    // waits on the disk either.
    int status = 0;
    bool gone = false;
    while (Clock::now() - exit_line < std::chrono::seconds(15)) {
        if (::waitpid(bridge_->pid(), &status, WNOHANG) == bridge_->pid()) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exit_line);
    disk_->Thaw();
    std::cout << "[ figures ] exit with the journal's disk frozen: "
              << (gone ? "gone " + std::to_string(took.count()) + " ms after its exit line"
                       : std::string("still running 15 s after its exit line"))
              << std::endl;
    ASSERT_TRUE(gone) << "the process did not end within 15 s of its exit line";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    bridge_->ForgetProcess();
}

// ---- A run without its journal's file, and how it ends ----

// Users of both sides writing steadily while the test goes on: KELTO's alice
// into her conversations every few milliseconds, Taliq's bob into his; what
// each wrote, and each Taliq text's id, read once the writers are stopped.
class Traffic {
public:
    Traffic(BridgeHarness& bridge, std::string prefix, int first_conversation, int conversations)
        : bridge_(bridge),
          prefix_(std::move(prefix)),
          first_(first_conversation),
          conversations_(conversations) {}
    ~Traffic() { Stop(); }

    void Start(std::chrono::milliseconds kelto_pause = std::chrono::milliseconds(5),
               std::chrono::milliseconds taliq_pause = std::chrono::milliseconds(10)) {
        Stop();
        kelto_ = std::make_unique<Repeating>([this](int) { KeltoWrites(); }, kelto_pause);
        taliq_ = std::make_unique<Repeating>([this](int) { TaliqWrites(); }, taliq_pause);
    }
    void Stop() {
        kelto_.reset();
        taliq_.reset();
    }
    // KELTO's users only: Taliq's go on writing.
    void StopKelto() { kelto_.reset(); }

    Texts to_taliq() const {
        std::lock_guard lock(mutex_);
        return to_taliq_;
    }
    Texts to_kelto() const {
        std::lock_guard lock(mutex_);
        return to_kelto_;
    }
    std::uint64_t IdOf(const std::string& text) const {
        std::lock_guard lock(mutex_);
        const auto found = ids_.find(text);
        return found == ids_.end() ? 0 : found->second;
    }

private:
    void KeltoWrites() {
        const int n = kelto_runs_++;
        const std::string conversation = ConversationId(first_ + n % conversations_);
        const std::string text = prefix_ + "k" + std::to_string(n);
        // One KELTO did not take (no application of the service's
        // registered) was never written.
        if (bridge_.KeltoWrites("alice", "bob", conversation, text) == 1) {
            std::lock_guard lock(mutex_);
            to_taliq_[conversation].push_back(text);
        }
    }
    void TaliqWrites() {
        const int n = taliq_runs_++;
        const std::string conversation = ConversationId(first_ + conversations_ + n % conversations_);
        const std::string text = prefix_ + "t" + std::to_string(n);
        const std::uint64_t id =
            bridge_.TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
        std::lock_guard lock(mutex_);
        to_kelto_[conversation].push_back(text);
        ids_[text] = id;
    }

    BridgeHarness& bridge_;
    const std::string prefix_;
    const int first_;
    const int conversations_;
    mutable std::mutex mutex_;
    Texts to_taliq_;
    Texts to_kelto_;
    std::map<std::string, std::uint64_t> ids_;
    std::atomic<int> kelto_runs_{0};
    std::atomic<int> taliq_runs_{0};
    std::unique_ptr<Repeating> kelto_;
    std::unique_ptr<Repeating> taliq_;
};

// A number of rounds from the environment, or the default.
int RoundsFrom(const char* variable, int default_rounds) {
    const char* setting = std::getenv(variable);
    return std::max(1, setting ? std::atoi(setting) : default_rounds);
}

class ShutJournalTest : public JournalBridgeTest {
protected:
    // The service starts again with the journal still held by `holder`'s
    // program (made if null), and says so.
    void RestartHeld(std::unique_ptr<test::JournalFileHolder>& holder) {
        if (!holder) {
            holder = RestartWithTheJournalHeld();
            return;
        }
        const std::size_t refused = LinesContaining("cannot be opened (");
        Restart();
        ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining("cannot be opened (") > refused; },
                                    kLimit))
            << "the service did not find its journal held";
    }
    // "Config.cfg"'s fetch position, read while the service is not running.
    std::uint64_t SavedPosition() const {
        std::istringstream in(test::ReadFile(bridge_->settings_file()));
        std::string line;
        const std::string key = std::string(logic::kLocalMaxMessageIdKey);
        while (std::getline(in, line)) {
            const auto at = line.find(key);
            if (at != std::string::npos) {
                const auto digits = line.find_first_of("0123456789", at + key.size());
                return digits == std::string::npos ? 0 : std::stoull(line.substr(digits));
            }
        }
        return 0;
    }
};

enum class ShutStop { kHeldThroughTheStop, kLetGoBeforeTheStop, kRunsInARow, kRunsAfterAKill };

class ShutJournalStopTest : public ShutJournalTest,
                            public ::testing::WithParamInterface<ShutStop> {};

// The run before stops leaving nothing in the journal, and the next starts
// while another program holds it: it goes on from memory both ways, texts
// written steadily each way, and is stopped (SIGTERM) a second after it is
// ready: with the file still held, or let go just before the stop (which
// tries it at once, before any timer would), or the same again run after run
// with the file held throughout. Or the run before is killed (it leaves no
// mark): then the runs that follow take KELTO's texts into memory and send
// nothing, fetch nothing, until their stop sends what they hold. Then a run
// that reads the file: every text arrives once, in order, both ways. The
// stop delivers and sends what memory held, and leaves where KELTO got to
// for the next run.
TEST_P(ShutJournalStopTest, ARunStoppedBeforeItsJournalOpensLosesAndRepeatsNothingBothWays) {
    const ShutStop how = GetParam();
    const bool chain = how == ShutStop::kRunsInARow || how == ShutStop::kRunsAfterAKill;
    const int runs = chain ? RoundsFrom("KELTO_TALIQ_E2E_SHUT_STOP_RUNS", 3) : 1;
    if (how == ShutStop::kRunsAfterAKill) {
        bridge_->Kill();
    } else {
        ASSERT_EQ(bridge_->Stop(), 0);
    }
    Traffic traffic(*bridge_, "s", 1, 6);
    std::unique_ptr<test::JournalFileHolder> holder;
    std::vector<long long> stop_ms;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        RestartHeld(holder);
        ASSERT_FALSE(HasFatalFailure());
        traffic.Start();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (how == ShutStop::kLetGoBeforeTheStop) {
            holder.reset();
        }
        const auto stopping = Clock::now();
        ASSERT_EQ(bridge_->Stop(), 0);
        stop_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count());
        traffic.Stop();
    }
    const std::size_t opened_at_the_stop = LinesContaining(kOpenedLate);
    holder.reset();
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    const auto [taliq, kelto] = SettleAndCompare(traffic.to_taliq(), traffic.to_kelto());
    const std::size_t sent_at_stops =
        LinesContaining("messages held in memory only: they are sent before the stop ends");
    const std::size_t delivered_at_stops =
        LinesContaining("messages held in memory only are delivered into KELTO first");
    std::ostringstream stops;
    for (std::size_t i = 0; i < stop_ms.size(); ++i) {
        stops << (i == 0 ? "" : ", ") << stop_ms[i];
    }
    std::cout << "[ figures ] " << runs << " run(s) with the journal held, stopped 1 s after "
              << "they were ready"
              << (how == ShutStop::kLetGoBeforeTheStop ? ", the file let go just before" : "")
              << ", then a run that reads it: KELTO->Taliq " << taliq << "; Taliq->KELTO "
              << kelto << "; stops sending what memory held " << sent_at_stops
              << ", delivering it " << delivered_at_stops << "; files opened by a stop "
              << opened_at_the_stop << "; each stop took (ms) " << stops.str() << std::endl;
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
    EXPECT_EQ(LinesContaining("are lost with the stop"), 0u);
    EXPECT_EQ(LinesContaining("were not delivered before the stop"), 0u);
    if (how == ShutStop::kLetGoBeforeTheStop) {
        EXPECT_EQ(opened_at_the_stop, 1u) << "the stop did not open the file let go";
    }
    if (how == ShutStop::kRunsAfterAKill) {
        EXPECT_EQ(sent_at_stops, static_cast<std::size_t>(runs))
            << "each stop sends what its run held back";
        EXPECT_EQ(Lines(kSendingWaitsForTheFile), static_cast<std::size_t>(runs));
    }
}

INSTANTIATE_TEST_SUITE_P(
    HowTheFileStands, ShutJournalStopTest,
    ::testing::Values(ShutStop::kHeldThroughTheStop, ShutStop::kLetGoBeforeTheStop,
                      ShutStop::kRunsInARow, ShutStop::kRunsAfterAKill),
    [](const auto& info) {
        return info.param == ShutStop::kHeldThroughTheStop   ? std::string("HeldThroughTheStop")
               : info.param == ShutStop::kLetGoBeforeTheStop ? std::string("LetGoBeforeTheStop")
               : info.param == ShutStop::kRunsInARow         ? std::string("RunsInARow")
                                                             : std::string("RunsAfterAKill");
    });

// A stop in a mode where no journal keeps what memory holds (another program
// holds the file, or the journal is switched off), texts written steadily
// each way, one side refusing everything for a second and a half before the
// SIGTERM (Taliq closing every send, or KELTO gone) and answering again a
// moment after it: the stop tries what waits on that side at once, and again
// on the outage's next step, so within its wait everything crosses. Then a
// run with its journal: every text arrives once, in order, both ways, and no
// stop line says anything was lost or left for the next run.
// KELTO_TALIQ_E2E_BLIP_STOPS runs that many stops of each kind.
struct BlipStop {
    const char* name;
    bool journal_off;  // else held by another program
    bool kelto;        // KELTO blips; else Taliq
};

class BlipStopTest : public ShutJournalTest, public ::testing::WithParamInterface<BlipStop> {};

TEST_P(BlipStopTest, ASideBackWithinTheStopsWaitTakesEverythingItHeld) {
    const BlipStop& c = GetParam();
    const int stops = RoundsFrom("KELTO_TALIQ_E2E_BLIP_STOPS", 1);
    std::mt19937 random(FreshSeed());
    const fs::path static_config = bridge_->root() / "config" / "StaticConfig";
    const std::string with_journal = test::ReadFile(static_config);
    ASSERT_EQ(bridge_->Stop(), 0);
    if (c.journal_off) {
        test::WriteFile(static_config, with_journal + "MessageJournal 0\n");
    }
    Traffic traffic(*bridge_, std::string("b") + (c.kelto ? "k" : "t"), 61, 4);
    std::unique_ptr<test::JournalFileHolder> holder;
    std::vector<long long> back_ms;
    for (int stop = 0; stop < stops; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        if (c.journal_off) {
            Restart();
        } else {
            RestartHeld(holder);
        }
        ASSERT_FALSE(HasFatalFailure());
        traffic.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.kelto) {
            bridge_->kelto().FailNext("SendMessage", 100000000, kRpcUnavailable);
        } else {
            bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        bridge_->SignalStop();
        const auto back = std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 300)(random));
        back_ms.push_back(back.count());
        std::this_thread::sleep_for(back);
        ClearFaults();
        traffic.Stop();
        ASSERT_EQ(bridge_->WaitForExit(), 0);
    }
    holder.reset();
    test::WriteFile(static_config, with_journal);
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    const auto [taliq, kelto] = SettleAndCompare(traffic.to_taliq(), traffic.to_kelto());
    std::ostringstream moments;
    for (std::size_t i = 0; i < back_ms.size(); ++i) {
        moments << (i == 0 ? "" : ", ") << back_ms[i];
    }
    std::cout << "[ figures ] " << stops << " stop(s) "
              << (c.journal_off ? "with the journal off" : "with the journal held")
              << ", " << (c.kelto ? "KELTO" : "Taliq")
              << " refusing for 1.5 s before the SIGTERM and back after (ms) " << moments.str()
              << ": KELTO->Taliq " << taliq << "; Taliq->KELTO " << kelto << std::endl;
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
    EXPECT_EQ(LinesContaining("lost with the stop"), 0u);
    EXPECT_EQ(LinesContaining("were not delivered before the stop"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndSides, BlipStopTest,
    ::testing::Values(BlipStop{"HeldTaliqBlips", false, false},
                      BlipStop{"HeldKeltoBlips", false, true},
                      BlipStop{"OffTaliqBlips", true, false},
                      BlipStop{"OffKeltoBlips", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs with the journal held throughout, each ended by a kill -9 at a moment
// of its traffic, or by one of the service's own exits; then a run that
// reads the file. Taliq's texts: none lost, and only those of the lists KELTO
// was taking as the run ended come again (past the fetch position the run
// left). KELTO's: what a kill or an exit found in memory only is lost, as the
// README says; none doubled.
TEST_F(ShutJournalTest, ARunKilledOrEndingItselfBeforeItsJournalOpensRepeatsOnlyWhatKeltoWasTaking) {
    struct End {
        std::string name;
        // Kill -9 when null; else makes the service end itself with `code`.
        std::function<void(BridgeHarness&)> fault;
        int code = 0;
    };
    std::vector<End> ends;
    const int kills = RoundsFrom("KELTO_TALIQ_E2E_SHUT_KILLS", 2);
    for (int kill = 0; kill < kills; ++kill) {
        ends.push_back({"kill " + std::to_string(kill + 1), nullptr, 0});
    }
    ends.push_back({"exit 1: the application fails to start four times",
                    [](BridgeHarness& bridge) {
                        bridge.kelto().FailNext(
                            "Start", 4, static_cast<std::int32_t>(logic::kSdkStartFailureCode));
                        bridge.kelto().StopApplication(kApplicationName, 0);
                    },
                    1});
    ends.push_back({"exit 2: four deliveries into KELTO fail",
                    [](BridgeHarness& bridge) {
                        bridge.kelto().FailNextInstead(
                            "SendMessage", 4, static_cast<std::int32_t>(logic::kSdkCallFailureCodeA));
                    },
                    2});
    // Exit 3 waits out the KELTO session's minute of silence: only in the
    // long form (KELTO_TALIQ_E2E_SHUT_KILLS set); it ends the process as
    // exit 1 does.
    if (std::getenv("KELTO_TALIQ_E2E_SHUT_KILLS") != nullptr) {
        ends.push_back({"exit 3: KELTO silent after stopping the application",
                        [](BridgeHarness& bridge) {
                            bridge.kelto().FailNext("Start", 1000000,
                                                    static_cast<std::int32_t>(0x80004005));
                            bridge.kelto().StopApplication(kApplicationName, 0);
                        },
                        3});
    }
    ASSERT_EQ(bridge_->Stop(), 0);
    std::mt19937 random(FreshSeed());
    Traffic traffic(*bridge_, "e", 21, 6);
    std::unique_ptr<test::JournalFileHolder> holder;
    // Each run, from before its start to after its end, and the position it
    // left in "Config.cfg".
    struct Run {
        Clock::time_point began;
        Clock::time_point ended;
        std::uint64_t position = 0;
    };
    std::vector<Run> runs;
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        Run run;
        run.began = Clock::now();
        RestartHeld(holder);
        ASSERT_FALSE(HasFatalFailure());
        traffic.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(800 + random() % 600));
        if (end.fault) {
            // KELTO's users quiet: its silence is one of the exits. Taliq's
            // go on only where failing deliveries end the run.
            if (end.code == 2) {
                traffic.StopKelto();
            } else {
                traffic.Stop();
            }
            end.fault(*bridge_);
            EXPECT_EQ(bridge_->WaitForExit(), end.code);
        } else {
            bridge_->Kill();
        }
        run.ended = Clock::now();
        run.position = SavedPosition();
        runs.push_back(run);
        traffic.Stop();
        ClearFaults();
    }
    holder.reset();
    // Answers the killed runs never handled are not this run's to wait for.
    const std::size_t answered_before = SendsAnswered();
    const std::size_t sent_before = bridge_->sent().Messages().size();
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    const Texts to_taliq = traffic.to_taliq();
    const Texts to_kelto = traffic.to_kelto();
    ASSERT_TRUE(test::WaitUntil([&] { return AllArrived(to_kelto, KeltoTexts()); }, kLimit));
    StopSettled(answered_before, sent_before);

    // What KELTO took of the test's Taliq texts, by id: when, and how often.
    std::map<std::string, std::string> conversation_of;
    for (const auto& [conversation, texts] : to_kelto) {
        for (const auto& text : texts) {
            conversation_of[text] = conversation;
        }
    }
    std::map<std::uint64_t, std::vector<Clock::time_point>> taken;
    std::map<std::uint64_t, std::string> text_of;
    for (const auto& call : bridge_->kelto().CallsOf("SendMessage")) {
        if (call.hresult != 0 || call.arguments.size() < 4 || !conversation_of.count(call.arguments[3].text)) {
            continue;
        }
        const std::uint64_t id = traffic.IdOf(call.arguments[3].text);
        taken[id].push_back(call.received);
        text_of[id] = call.arguments[3].text;
    }
    // Per run: its lists (by the ids each moved the fetch position to); of
    // its texts KELTO took before its end, those that came again; and what
    // KELTO was taking as it ended: every list from the first holding a text
    // it had not taken, or one that was its conversation's last take then
    // (its answer perhaps not handled yet).
    const auto timed = bridge_->TimedLogTexts();
    const std::string list_line = "[MessageReceivingManager] Update local max message id to ";
    const std::string fetch_line = "[MessageReceivingManager] Begin fetching messages. LastMessageId: ";
    std::vector<std::size_t> again(runs.size(), 0);
    std::vector<std::size_t> taking(runs.size(), 0);
    std::size_t beyond = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        std::optional<std::uint64_t> from;
        std::vector<std::uint64_t> tops;
        for (const auto& line : timed) {
            if (line.written < runs[r].began || line.written > runs[r].ended) {
                continue;
            }
            if (!from && line.text.rfind(fetch_line, 0) == 0) {
                from = std::stoull(line.text.substr(fetch_line.size()));
            } else if (line.text.rfind(list_line, 0) == 0) {
                tops.push_back(std::stoull(line.text.substr(list_line.size())));
            }
        }
        if (!from || tops.empty()) {
            continue;
        }
        // Of the run's texts: when KELTO took each in the run (none: it had
        // not taken it when the run ended), and whether it took it again after.
        std::map<std::string, std::pair<Clock::time_point, std::uint64_t>> last_take;
        std::uint64_t first_uncertain = UINT64_MAX;
        std::vector<std::uint64_t> ids;
        std::set<std::uint64_t> taken_again;
        for (const auto& [text, conversation] : conversation_of) {
            const std::uint64_t id = traffic.IdOf(text);
            if (id <= *from || id > tops.back()) {
                continue;
            }
            ids.push_back(id);
            std::optional<Clock::time_point> in_run;
            bool after = false;
            if (const auto found = taken.find(id); found != taken.end()) {
                for (const auto& at : found->second) {
                    if (at >= runs[r].began && at <= runs[r].ended) {
                        in_run = at;
                    } else if (at > runs[r].ended && in_run) {
                        after = true;
                    }
                }
            }
            if (!in_run) {
                first_uncertain = std::min(first_uncertain, id);
                continue;
            }
            auto& last = last_take[conversation];
            if (last.second == 0 || *in_run > last.first) {
                last = {*in_run, id};
            }
            if (after) {
                taken_again.insert(id);
            }
        }
        for (const auto& [conversation, last] : last_take) {
            first_uncertain = std::min(first_uncertain, last.second);
        }
        // From the first list holding it on.
        std::uint64_t list_from = *from;
        for (const std::uint64_t top : tops) {
            if (top >= first_uncertain) {
                break;
            }
            list_from = top;
        }
        for (const std::uint64_t id : ids) {
            taking[r] += id > list_from ? 1 : 0;
        }
        for (const std::uint64_t id : taken_again) {
            if (id <= list_from) {
                ++beyond;
                std::ostringstream lists;
                for (const std::uint64_t top : tops) {
                    lists << " " << top;
                }
                ADD_FAILURE() << ends[r].name << ": " << text_of[id] << " (" << id
                              << ") came again, in a list KELTO had taken whole; the run fetched "
                                 "from "
                              << *from << ", its lists up to" << lists.str()
                              << ", the first it was still taking " << first_uncertain
                              << ", the position it left " << runs[r].position;
            }
        }
    }
    // Each text KELTO took again after the run that first took it ended,
    // counted for that run (the lists above may miss the last lines a kill
    // kept from the log).
    std::fill(again.begin(), again.end(), 0);
    for (const auto& [id, at] : taken) {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (at.front() >= runs[r].began && at.front() <= runs[r].ended) {
                again[r] += at.back() > runs[r].ended ? 1 : 0;
            }
        }
    }
    Texts sent = SentTexts();
    sent.erase(ConversationId(98));
    const Tally taliq = Compare(to_taliq, sent);
    const Tally kelto = Compare(to_kelto, KeltoTexts());
    std::ostringstream per_end;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        per_end << (r == 0 ? "" : "; ") << ends[r].name << ": " << again[r]
                << " again, of the " << taking[r] << " in the lists KELTO was taking";
    }
    std::cout << "[ figures ] runs with the journal held, each ended by a kill or an exit, then a "
                 "run that reads it: Taliq->KELTO "
              << kelto << " (" << per_end.str() << "); KELTO->Taliq " << taliq << std::endl;
    EXPECT_EQ(kelto.lost + kelto.out_of_order + kelto.unknown, 0u) << kelto;
    EXPECT_EQ(beyond, 0u);
    EXPECT_EQ(taliq.doubled + taliq.out_of_order + taliq.unknown, 0u) << taliq;
}

// Texts left in the journal when a run switches it off ("MessageJournal 0")
// wait there: the run without it fetches on and hands on what comes, both
// ways. When it is on again its texts go, and the fetches go on from where
// the run without it got to: nothing that run delivered comes again.
TEST_F(ShutJournalTest, TextsLeftInTheJournalWhileItIsOffGoWhenItIsOnAgainAndNothingComesTwice) {
    Texts left_to_taliq;
    Texts left_to_kelto;
    QueueBothWays({ConversationId(41), ConversationId(42)}, "left ", 8, left_to_taliq,
                  left_to_kelto);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(bridge_->Stop(), 0);
    ClearFaults();
    const fs::path static_config = bridge_->root() / "config" / "StaticConfig";
    const std::string with_journal = test::ReadFile(static_config);
    test::WriteFile(static_config, with_journal + "MessageJournal 0\n");
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    Traffic traffic(*bridge_, "off", 43, 2);
    traffic.Start(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    traffic.Stop();
    const Texts off_to_taliq = traffic.to_taliq();
    const Texts off_to_kelto = traffic.to_kelto();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(off_to_taliq, SentTexts()) && AllArrived(off_to_kelto, KeltoTexts()); },
        kLimit));
    ASSERT_EQ(bridge_->Stop(), 0);
    EXPECT_EQ(Lines("Message journal switched off by the static configuration: messages in "
                    "flight are kept in memory only."),
              1u);
    test::WriteFile(static_config, with_journal);
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(left_to_taliq, SentTexts()) && AllArrived(left_to_kelto, KeltoTexts()); },
        kLimit));
    // A new text: fetched after what the run without the journal got to.
    Texts after_to_taliq;
    Texts after_to_kelto;
    WriteBothWays({ConversationId(47)}, "after ", 2, after_to_taliq, after_to_kelto);
    Texts to_taliq = left_to_taliq;
    Texts to_kelto = left_to_kelto;
    for (const Texts* part : {&off_to_taliq, static_cast<const Texts*>(&after_to_taliq)}) {
        to_taliq.insert(part->begin(), part->end());
    }
    for (const Texts* part : {&off_to_kelto, static_cast<const Texts*>(&after_to_kelto)}) {
        to_kelto.insert(part->begin(), part->end());
    }
    const auto [taliq, kelto] = SettleAndCompare(to_taliq, to_kelto);
    std::cout << "[ figures ] a run with the journal switched off between two with it, 8 texts "
                 "each way left in it: KELTO->Taliq "
              << taliq << "; Taliq->KELTO " << kelto << std::endl;
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
}

// A journal on a disk of its own, from 1 MiB up, with the shipped reserve
// (1 MiB): none where it is more than half the disk, a smaller one where the
// disk cannot keep it twice over beside the journal, said once. Traffic both
// ways for a while (KELTO_TALIQ_E2E_SMALL_DISK_SECONDS for each size, 8 by
// default): its own files never take the room it needs. Texts cross both
// ways throughout, and the journal is never short of room, from its open or
// after a write refused, for longer than one look for room.
struct JournalDiskSize {
    const char* name;
    // The tmpfs's size= option.
    const char* size;
};

void PrintTo(const JournalDiskSize& disk, std::ostream* out) {
    *out << disk.size;
}

class SmallJournalDiskTest : public JournalDiskTest,
                             public ::testing::WithParamInterface<JournalDiskSize> {
protected:
    SmallJournalDiskTest() : JournalDiskTest(GetParam().size) {}
};

TEST_P(SmallJournalDiskTest, ItsOwnFilesNeverTakeTheRoomItNeedsAndTextsCrossThroughout) {
    constexpr std::chrono::milliseconds kRetryPeriod(5000);
    const int seconds = RoundsFrom("KELTO_TALIQ_E2E_SMALL_DISK_SECONDS", 8);
    ASSERT_TRUE(
        test::WaitUntil([&] { return LinesContaining("Message journal opened: ") == 1; }, kLimit));
    // Short from its open, it would never fetch: the Taliq texts could only
    // time out.
    ASSERT_EQ(LinesContaining("Message journal keeps no reserve: its disk has"), 0u)
        << "short of room from its open";
    std::error_code error;
    const auto reserve_file = bridge_->root() / "journal" / "MessageJournal.reserve";
    const std::uint64_t reserve_kib =
        fs::is_regular_file(reserve_file, error) ? fs::file_size(reserve_file, error) / 1024 : 0;
    Traffic traffic(*bridge_, "d", 51, 6);
    std::uint64_t least_free = UINT64_MAX;
    std::uint64_t most_log = 0;
    // The longest time with no text arriving, each way.
    Clock::duration longest_kelto_gap{};
    Clock::duration longest_taliq_gap{};
    std::size_t kelto_seen = 0;
    std::size_t taliq_seen = 0;
    auto kelto_at = Clock::now();
    auto taliq_at = Clock::now();
    traffic.Start();
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        struct statvfs disk {};
        if (::statvfs((bridge_->root() / "journal").c_str(), &disk) == 0) {
            least_free = std::min<std::uint64_t>(least_free, disk.f_bavail * disk.f_frsize);
        }
        const auto log = fs::file_size(JournalFile().string() + "-wal", error);
        most_log = std::max<std::uint64_t>(most_log, error ? 0 : log);
        const auto now = Clock::now();
        const std::size_t kelto_now = bridge_->kelto().CallsOf("SendMessage").size();
        const std::size_t taliq_now = bridge_->sent().Messages().size();
        if (kelto_now != kelto_seen) {
            kelto_seen = kelto_now;
            kelto_at = now;
        }
        if (taliq_now != taliq_seen) {
            taliq_seen = taliq_now;
            taliq_at = now;
        }
        longest_kelto_gap = std::max(longest_kelto_gap, now - kelto_at);
        longest_taliq_gap = std::max(longest_taliq_gap, now - taliq_at);
    }
    traffic.Stop();
    const Texts to_taliq = traffic.to_taliq();
    const Texts to_kelto = traffic.to_kelto();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return AllArrived(to_taliq, SentTexts()) && AllArrived(to_kelto, KeltoTexts()); },
        kLimit));
    // Each shortage, from the line that begins it (at the open, the reserve
    // refused for room; later, a write refused) to the one that ends it.
    Clock::duration longest_short{};
    std::optional<Clock::time_point> short_since;
    std::size_t shortages = 0;
    for (const auto& line : bridge_->TimedLogTexts()) {
        if ((line.text.find("Message journal finds its disk full") != std::string::npos ||
             line.text.find("Message journal keeps no reserve: its disk has") !=
                 std::string::npos) &&
            !short_since) {
            short_since = line.written;
            ++shortages;
        } else if (line.text.find("Message journal has room again") != std::string::npos &&
                   short_since) {
            longest_short = std::max(longest_short, line.written - *short_since);
            short_since.reset();
        }
    }
    EXPECT_FALSE(short_since) << "short of room at the end";
    const std::size_t reserve_lines = LinesContaining("Message journal keeps no reserve") +
                                      LinesContaining("Message journal keeps a smaller reserve");
    const std::size_t fetches_held =
        LinesContaining("The message journal is short of room: no messages are fetched");
    const auto [taliq, kelto] = SettleAndCompare(to_taliq, to_kelto);
    auto ms = [](Clock::duration duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    };
    std::cout << "[ figures ] a journal on a disk of its own of " << GetParam().size
              << ", the shipped reserve (" << reserve_kib << " KiB kept at the open), " << seconds
              << " s of traffic both ways: KELTO->Taliq " << taliq << "; Taliq->KELTO " << kelto
              << "; least free " << least_free / 1024 << " KiB, largest log " << most_log / 1024
              << " KiB; " << shortages << " shortages, the longest " << ms(longest_short)
              << " ms; fetches held for room " << fetches_held
              << " times; the longest time with nothing arriving: " << ms(longest_taliq_gap)
              << " ms at Taliq, " << ms(longest_kelto_gap) << " ms in KELTO; "
              << LinesContaining("Message journal gives back the ")
              << " times the log's slack was given back" << std::endl;
    EXPECT_EQ(taliq.faults(), 0u) << taliq;
    EXPECT_EQ(kelto.faults(), 0u) << kelto;
    EXPECT_LE(reserve_lines, 1u) << "the reserve was said of more than once";
    EXPECT_LE(ms(longest_short), kRetryPeriod.count());
    EXPECT_LT(ms(longest_kelto_gap), kRetryPeriod.count());
    EXPECT_LT(ms(longest_taliq_gap), kRetryPeriod.count());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallJournalDiskTest,
                         ::testing::Values(JournalDiskSize{"Of1MiB", "1m"},
                                           JournalDiskSize{"Of1536KiB", "1536k"},
                                           JournalDiskSize{"Of2MiB", "2m"},
                                           JournalDiskSize{"Of3MiB", "3m"},
                                           JournalDiskSize{"Of4MiB", "4m"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taliq::e2e
