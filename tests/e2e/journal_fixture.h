#pragma once

// The installed bridge between its peers for the tests that stop, kill and
// fault it: what arrived against what was written, the journal it leaves,
// and the waits for its own states.

#include <random>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/arrival_tally.h"
#include "e2e/bridge_harness.h"
#include "service/message/journal/journal_codec.h"
#include "service/message/journal/message_journal.h"
#include "support/journal_holder.h"
#include "support/wait.h"

namespace taliq::e2e {

namespace fs = std::filesystem;
using logic::JournalDirection;
using peer::CgiAnswer;

// Bounds only waits for what must happen; a loaded 2-core machine restarts
// the service and moves thousands of messages slowly.
inline constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(180);
// KELTO refusing a call because its server is not there: not the message's
// fault, so the item waits at the head of its conversation.
inline constexpr std::int32_t kRpcUnavailable = static_cast<std::int32_t>(0x800706BA);
inline constexpr const char* kApplicationName = "TaliqPlugin";

// Another seed each run (kill moments, sizes); a failure names it.
inline std::uint32_t FreshSeed() {
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// `size` bytes drawn from `random`.
inline std::string RandomBytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// A file one side's user wrote into a conversation.
struct WrittenFile {
    std::string conversation;
    std::string name;
    std::string content;
};

class JournalBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        BridgeOptions options;
        options.program = KELTO_TALIQ_SERVICE_PROGRAM;
        Prepare(options);
        bridge_ = std::make_unique<BridgeHarness>(options);
        BeforeStart();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        bridge_->Start();
        ASSERT_EQ(bridge_->WaitUntilReady(), "");
    }
    // What a test changes before the harness is made, and before the service
    // first starts.
    virtual void Prepare(BridgeOptions& options) { (void)options; }
    virtual void BeforeStart() {}

    fs::path JournalFile() const { return bridge_->root() / "journal" / "MessageJournal.db"; }

    // Starts the service again and waits until this run logged in, bound its
    // push token, registered its KELTO application and read the accounts.
    void Restart() {
        const std::size_t bound = Lines("[TaliqListener] Bind gap token succeeded.");
        const std::size_t accounts = Lines(
            "[MessageSendingManager] Database is changed, updated all accounts. Account count: " +
            std::to_string(kAccounts.size()) + ".");
        bridge_->Start();
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                const auto apps = bridge_->kelto().Applications();
                return Lines("[TaliqListener] Bind gap token succeeded.") > bound &&
                       Lines("[MessageSendingManager] Database is changed, updated all "
                             "accounts. Account count: " +
                             std::to_string(kAccounts.size()) + ".") > accounts &&
                       std::any_of(apps.begin(), apps.end(), [](const auto& app) {
                           return app.kind == "api" && app.advised;
                       });
            },
            kLimit))
            << "the service did not come back";
    }
    // Starts the service again while another program holds its journal,
    // until the returned holder goes: the holder touches nothing beside the
    // file, so the mark the last run left there stays for this one to read.
    // This run's own refusal is waited for: a test may hold the journal at
    // several starts.
    std::unique_ptr<test::JournalFileHolder> RestartWithTheJournalHeld() {
        const std::size_t refused = LinesContaining("cannot be opened (");
        auto holder = std::make_unique<test::JournalFileHolder>(JournalFile());
        EXPECT_TRUE(holder->holding()) << "the journal cannot be held";
        Restart();
        EXPECT_TRUE(test::WaitUntil([&] { return LinesContaining("cannot be opened (") > refused; },
                                    kLimit))
            << "the service did not find its journal held";
        return holder;
    }

    // When the service wrote its `nth` line (from 1) containing `text`, on
    // the clock of the peers' records; none before it has written it.
    std::optional<std::chrono::steady_clock::time_point> WhenLogged(const std::string& text,
                                                                    std::size_t nth = 1) const {
        for (const auto& line : bridge_->TimedLogTexts()) {
            if (line.text.find(text) != std::string::npos && --nth == 0) {
                return line.written;
            }
        }
        return std::nullopt;
    }
    // The `cgi` requests the Taliq peer read from `from` until `to`.
    std::size_t TaliqRequestsBetween(const std::string& cgi,
                                     std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) const {
        const auto records = bridge_->taliq().cgi().RecordsFor(cgi);
        return static_cast<std::size_t>(std::count_if(
            records.begin(), records.end(),
            [&](const auto& record) { return record.received >= from && record.received < to; }));
    }
    // The deliveries KELTO was asked for (SendMessage) from `from` until `to`.
    std::size_t KeltoDeliveriesBetween(std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) const {
        const auto calls = bridge_->kelto().CallsOf("SendMessage");
        return static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(),
            [&](const auto& call) { return call.received >= from && call.received < to; }));
    }

    std::size_t Lines(const std::string& text) const { return bridge_->CountLogLines(text); }
    std::size_t LinesContaining(const std::string& text) const {
        const auto lines = bridge_->LogTexts();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // The journal, read once the service has ended: a running service holds
    // the file, and a copy taken beside it may be torn by a checkpoint.
    std::shared_ptr<logic::MessageJournal> Journal() const {
        logic::MessageJournalOptions options;
        options.file = JournalFile();
        options.read_only = true;
        auto journal = logic::MessageJournal::Open(options);
        if (!journal) {
            ADD_FAILURE() << "the journal cannot be read; is the service still running?";
        }
        return journal;
    }
    // The messages the journal holds in one direction.
    std::vector<std::shared_ptr<model::TaliqMessage>> Held(JournalDirection direction) const {
        std::vector<std::shared_ptr<model::TaliqMessage>> held;
        auto journal = Journal();
        if (!journal) {
            return held;
        }
        for (const auto& item : journal->Pending(direction)) {
            if (auto payload = logic::DecodeJournalPayload(item.entry.payload)) {
                held.push_back(payload->message);
            }
        }
        return held;
    }
    std::size_t HeldCount(JournalDirection direction) const {
        auto journal = Journal();
        return journal ? journal->Count(direction) : SIZE_MAX;
    }

    // Waits until the running service has taken every KELTO message written
    // so far into its journal: a marker written after them converts to
    // nothing, and the sending manager says so once the batch holding the
    // messages before it is committed. Each marker has an id of its own: a
    // run drops a message it has had already.
    void WaitUntilKeltoWritesTaken() {
        const std::string empty = "[MessageSendingManager] Empty taliq messages after conversion.";
        const std::size_t before = LinesContaining(empty);
        ASSERT_EQ(bridge_->kelto().Write(peer::kelto::InstantMessage(
                      "alice", "bob", ConversationId(98), peer::kelto::TextContent(""),
                      "marker-" + std::to_string(++markers_))),
                  1);
        ASSERT_TRUE(test::WaitUntil([&] { return LinesContaining(empty) > before; }, kLimit))
            << "the marker was not taken";
    }
    // Waits until the running service has recorded the fetched Taliq list up
    // to `id`: it logs the new last id after the journal holds the list.
    void WaitUntilTaliqFetchedUpTo(std::uint64_t id) {
        const std::string line = "[MessageReceivingManager] Update local max message id to " +
                                 std::to_string(id) + ".";
        ASSERT_TRUE(test::WaitUntil([&] { return Lines(line) > 0; }, kLimit)) << line;
    }
    // Sends Taliq answered as taken, by the service's own line: the item
    // leaves the journal in the same task, which a stop lets end.
    std::size_t SendsAnswered() const { return LinesContaining(" Send message succeeded."); }
    // Stops the service once it has handled every answer and checks that the
    // journal it leaves is empty: a settled bridge, nothing to send again.
    void StopSettled(std::size_t answered_before = 0, std::size_t sent_before = 0) {
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                return SendsAnswered() - answered_before >=
                       bridge_->sent().Messages().size() - sent_before;
            },
            kLimit))
            << SendsAnswered() - answered_before << " answers handled of "
            << bridge_->sent().Messages().size() - sent_before;
        EXPECT_EQ(bridge_->Stop(), 0);
        EXPECT_EQ(HeldCount(JournalDirection::kToTaliq), 0u);
        EXPECT_EQ(HeldCount(JournalDirection::kToKelto), 0u);
    }

    // Waits until every text written arrived on its side, stops the service
    // once settled (StopSettled) and tallies what arrived each way: KELTO->
    // Taliq first, the markers' conversation left out.
    std::pair<Tally, Tally> SettleAndCompare(const Texts& to_taliq, const Texts& to_kelto,
                                             std::size_t answered_before = 0,
                                             std::size_t sent_before = 0) {
        EXPECT_TRUE(test::WaitUntil(
            [&] { return AllArrived(to_taliq, SentTexts()) && AllArrived(to_kelto, KeltoTexts()); },
            kLimit))
            << "not everything arrived";
        StopSettled(answered_before, sent_before);
        Texts sent = SentTexts();
        sent.erase(ConversationId(98));
        return {Compare(to_taliq, sent), Compare(to_kelto, KeltoTexts())};
    }

    Texts SentTexts() const { return bridge_->SentTextsByConversation(); }
    Texts KeltoTexts() const { return bridge_->KeltoTextsByConversation(); }
    static std::size_t Total(const Texts& texts) {
        std::size_t total = 0;
        for (const auto& [conversation, items] : texts) {
            total += items.size();
        }
        return total;
    }
    // True once every item of `expected` arrived at least once.
    static bool AllArrived(const Texts& expected, const Texts& arrived) {
        for (const auto& [conversation, items] : expected) {
            const auto found = arrived.find(conversation);
            if (found == arrived.end()) {
                if (!items.empty()) {
                    return false;
                }
                continue;
            }
            const std::set<std::string> got(found->second.begin(), found->second.end());
            for (const auto& item : items) {
                if (!got.count(item)) {
                    return false;
                }
            }
        }
        return true;
    }

    // Queues `count` texts each way that cannot leave (RefuseBothWays).
    // Waits until the journal has taken them all.
    void QueueBothWays(int count, Texts& to_taliq, Texts& to_kelto, int first_conversation) {
        QueueBothWays({ConversationId(first_conversation), ConversationId(first_conversation + 1)},
                      "", count, to_taliq, to_kelto);
    }
    void QueueBothWays(const std::vector<std::string>& conversations, const std::string& prefix,
                       int count, Texts& to_taliq, Texts& to_kelto) {
        RefuseBothWays();
        WaitUntilTaliqFetchedUpTo(
            WriteBothWaysTaken(conversations, prefix, count, to_taliq, to_kelto));
    }
    // WriteBothWays, then waits until the service has taken KELTO's texts.
    std::uint64_t WriteBothWaysTaken(const std::vector<std::string>& conversations,
                                     const std::string& prefix, int count, Texts& to_taliq,
                                     Texts& to_kelto) {
        const std::uint64_t last_id =
            WriteBothWays(conversations, prefix, count, to_taliq, to_kelto);
        WaitUntilKeltoWritesTaken();
        return last_id;
    }
    // Nothing leaves for either side: Taliq's message calls close their
    // connections, KELTO refuses deliveries as a server that is not there.
    void RefuseBothWays() {
        bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", CgiAnswer::Close());
        bridge_->kelto().FailNext("SendMessage", 100000000, kRpcUnavailable);
    }
    // KELTO's alice and Taliq's bob each write `count` texts (`prefix` "k<n>"
    // and `prefix` "t<n>") into `conversations`, taking turns. Returns the
    // last Taliq message id.
    std::uint64_t WriteBothWays(const std::vector<std::string>& conversations,
                                const std::string& prefix, int count, Texts& to_taliq,
                                Texts& to_kelto) {
        std::uint64_t last_id = 0;
        for (int i = 0; i < count; ++i) {
            const std::string& conversation =
                conversations[static_cast<std::size_t>(i) % conversations.size()];
            const std::string k = prefix + "k" + std::to_string(i);
            EXPECT_EQ(bridge_->KeltoWrites("alice", "bob", conversation, k), 1);
            to_taliq[conversation].push_back(k);
            const std::string t = prefix + "t" + std::to_string(i);
            last_id = bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, t));
            to_kelto[conversation].push_back(t);
        }
        return last_id;
    }
    // Into two conversations from `first_conversation` on.
    std::uint64_t WriteBothWays(int count, Texts& to_taliq, Texts& to_kelto,
                                int first_conversation = 1) {
        return WriteBothWays(
            {ConversationId(first_conversation), ConversationId(first_conversation + 1)}, "", count,
            to_taliq, to_kelto);
    }
    void ClearFaults() {
        bridge_->taliq().cgi().ClearScripts();
        bridge_->kelto().ClearFaults();
    }

    std::unique_ptr<BridgeHarness> bridge_;
    int markers_ = 0;
};

}  // namespace taliq::e2e
