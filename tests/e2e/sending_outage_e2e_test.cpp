// The installed bridge sending to Taliq through a bad day: Taliq refusing
// every connection for a while (nothing is dropped, replaced or doubled, and
// everything goes in order soon after it is back), and one message that
// Taliq refuses with an error code (it never holds the later ones of its
// conversation).
//
// The outage lasts KELTO_TALIQ_E2E_OUTAGE_S seconds (default 20) with the
// sending retry backing off from 100 ms to 4 s, the shipped 1 s to 60 s
// scaled down; 120 with KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1 is the full case
// with the shipped periods.
//
// And Taliq answering every send badly (its connection closed without an
// answer) while it answers the fetches: each waiting conversation is tried
// only on its own backoff, never on the send tick nor because a fetch was
// answered, and everything goes soon after the sends are answered again.
// Scaled down by default (100 ms to 2 s, a 100 ms tick, 20 s, 5
// conversations); KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1 runs the shipped periods
// for 300 s (KELTO_TALIQ_E2E_OUTAGE_S) with 20 conversations.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/cgi/pb/message.pb.h"
#include "e2e/arrival_tally.h"
#include "e2e/bridge_harness.h"
#include "e2e/repeating.h"
#include "service/message/conversion/message_conversion.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

constexpr std::chrono::milliseconds kOutageLimit = std::chrono::seconds(60);

int EnvironmentNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

class SendingOutageTest : public ::testing::Test {
protected:
    // 0: the shipped period.
    void StartBridge(int retry_first_ms = 100, int retry_longest_ms = 4000,
                     int send_tick_ms = 100) {
        BridgeOptions options;
        options.program = KELTO_TALIQ_SERVICE_PROGRAM;
        options.send_retry_first_ms = retry_first_ms;
        options.send_retry_longest_ms = retry_longest_ms;
        options.send_tick_ms = send_tick_ms;
        bridge_ = std::make_unique<BridgeHarness>(options);
        bridge_->Start();
        // A start on a starved machine takes its time.
        const std::string missing = bridge_->WaitUntilReady();
        if (!missing.empty()) {
            // What the service was doing instead.
            const auto lines = bridge_->LogTexts();
            for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) {
                std::cout << "service: " << lines[i] << "\n";
            }
        }
        ASSERT_EQ(missing, "");
    }

    void Write(const std::string& sender, const std::string& receivers, int conversation,
               const std::string& text) {
        ASSERT_EQ(bridge_->KeltoWrites(sender, receivers, ConversationId(conversation), text), 1);
    }

    // What reached Taliq, by conversation, in arrival order; a file as
    // "file:<name>".
    Texts Sent() const {
        Texts texts;
        for (const auto& message : bridge_->sent().Messages()) {
            texts[message.conversation_id].push_back(
                message.content_type == 0 ? message.text : "file:" + message.file_name);
        }
        return texts;
    }

    std::size_t LinesContaining(const std::string& part) const {
        const auto lines = bridge_->LogTexts();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.find(part) != std::string::npos;
        }));
    }

    // Every attempt begun has ended, `succeeded` of them well, and in the
    // conversation of a failing message the last to end failed: it was tried
    // after its conversation's last completion. Another conversation's
    // answers may come later and say nothing of it.
    bool SendersIdle(std::size_t succeeded) const {
        std::size_t begun = 0;
        std::size_t ended = 0;
        std::size_t well = 0;
        std::map<std::string, std::string> conversation_of;  // sender -> its conversation
        std::map<std::string, bool> last_failed;             // conversation -> its last end failed
        const std::string tag = "[MessageSender] ";
        const std::string conversation_tag = "ConversationId: ";
        for (const auto& line : bridge_->LogTexts()) {
            if (line.rfind(tag, 0) != 0) {
                continue;
            }
            const std::string sender = line.substr(tag.size(), line.find(' ', tag.size()) - tag.size());
            if (line.find(" Begin send taliq message.") != std::string::npos) {
                ++begun;
                const auto at = line.find(conversation_tag);
                conversation_of[sender] =
                    at == std::string::npos ? "" : line.substr(at + conversation_tag.size());
            } else if (line.find(" Send message failed.") != std::string::npos) {
                ++ended;
                last_failed[conversation_of[sender]] = true;
            } else if (line.find(" Send message succeeded.") != std::string::npos) {
                ++ended;
                ++well;
                last_failed[conversation_of[sender]] = false;
            }
        }
        return well >= succeeded && begun == ended &&
               std::any_of(last_failed.begin(), last_failed.end(),
                           [](const auto& conversation) { return conversation.second; });
    }

    std::unique_ptr<BridgeHarness> bridge_;
};

TEST_F(SendingOutageTest, TaliqRefusingConnectionsLosesReplacesAndDoublesNothing) {
    const bool shipped = EnvironmentNumber("KELTO_TALIQ_E2E_SHIPPED_BACKOFF", 0) != 0;
    const int outage_s = EnvironmentNumber("KELTO_TALIQ_E2E_OUTAGE_S", shipped ? 120 : 20);
    if (shipped) {
        StartBridge(0, 0);
    } else {
        StartBridge();
    }
    Write("alice", "bob", 1, "before");
    ASSERT_TRUE(bridge_->sent().WaitForMessages(1, kOutageLimit));

    bridge_->taliq().peer().SetRefusing(true);
    Texts expected;
    expected[ConversationId(1)] = {"before"};
    const std::string document(50000, 'd');
    for (int round = 0; round < 4; ++round) {
        for (int conversation = 1; conversation <= 3; ++conversation) {
            const std::string text =
                "c" + std::to_string(conversation) + " #" + std::to_string(round);
            Write(conversation == 2 ? "bob" : "alice", conversation == 2 ? "alice" : "bob",
                  conversation, text);
            expected[ConversationId(conversation)].push_back(text);
        }
        if (round == 1) {
            // A document goes through Brel, which is out of reach as well.
            ASSERT_EQ(bridge_->KeltoSendsFile("alice", "bob", ConversationId(1),
                                              {false, "DOC_1", "plan.pdf", document}),
                      1);
            expected[ConversationId(1)].push_back("file:plan.pdf");
        }
    }
    // The outage runs its length; the service keeps trying meanwhile.
    const auto outage_end = std::chrono::steady_clock::now() + std::chrono::seconds(outage_s);
    const std::size_t failed_before = LinesContaining("Send message failed");
    std::this_thread::sleep_until(outage_end);
    const std::size_t failed = LinesContaining("Send message failed") - failed_before;
    EXPECT_TRUE(Sent() == (Texts{{ConversationId(1), {"before"}}}));

    bridge_->taliq().peer().SetRefusing(false);
    const auto back = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (const auto& [conversation, texts] : expected) {
        total += texts.size();
    }
    ASSERT_TRUE(bridge_->sent().WaitForMessages(total, kOutageLimit));
    const auto took = std::chrono::steady_clock::now() - back;
    std::cout << "outage " << outage_s << " s, " << failed
              << " failed sends meanwhile; everything sent "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after Taliq was back" << std::endl;
    EXPECT_LE(took, std::chrono::seconds(60));

    // One more after everything: a late repeat of any would have come first.
    Write("dave", "alice", 9, "last");
    ASSERT_TRUE(bridge_->sent().WaitForMessages(total + 1, kOutageLimit));
    expected[ConversationId(9)] = {"last"};
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(bridge_->sent().Messages().size(), total + 1);
    for (const bool image : {true, false}) {
        EXPECT_EQ(LinesContaining(logic::MakeTransferFailedText(image, true)), 0u);
    }
    EXPECT_EQ(LinesContaining("generate a text message for replaceing"), 0u);
    EXPECT_EQ(LinesContaining("Enter negative retrying"), 0u);
    EXPECT_EQ(LinesContaining("Discard message"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

// The backoff of one waiting conversation: the wait before its `n`-th retry
// (1 = the first), doubling from `first` up to `longest`.
std::chrono::milliseconds BackoffStep(int n, std::chrono::milliseconds first,
                                      std::chrono::milliseconds longest) {
    std::chrono::milliseconds step = first;
    for (int i = 1; i < n && step < longest; ++i) {
        step *= 2;
    }
    return std::min(step, longest);
}

// The most requests a conversation that waits on its backoff can make in
// `window` from its first: each retry comes a whole step after the one
// before. `slack` (0 to 1) shortens every step, for the timers' grain.
std::size_t MostRequests(std::chrono::milliseconds window, std::chrono::milliseconds first,
                         std::chrono::milliseconds longest, double slack) {
    std::size_t requests = 1;
    std::chrono::milliseconds spent{0};
    for (int n = 1;; ++n) {
        spent += std::chrono::duration_cast<std::chrono::milliseconds>(
            BackoffStep(n, first, longest) * (1.0 - slack));
        if (spent > window) {
            return requests;
        }
        ++requests;
    }
}

TEST_F(SendingOutageTest, SendsAnsweredBadlyAreRetriedOnlyOnEachConversationsBackoff) {
    using std::chrono::milliseconds;
    const bool shipped = EnvironmentNumber("KELTO_TALIQ_E2E_SHIPPED_BACKOFF", 0) != 0;
    const int outage_s = EnvironmentNumber("KELTO_TALIQ_E2E_OUTAGE_S", shipped ? 300 : 20);
    const int conversations = shipped ? 20 : 5;
    const milliseconds first(shipped ? 1000 : 100);
    const milliseconds longest(shipped ? 60000 : 2000);
    if (shipped) {
        StartBridge(0, 0, 0);
    } else {
        StartBridge(static_cast<int>(first.count()), static_cast<int>(longest.count()), 100);
    }
    ASSERT_FALSE(HasFatalFailure());

    // Every send closed without an answer: the request went out, so the
    // service cannot tell whether it arrived, and Taliq is not seen back.
    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Close());
    const auto outage_begun = std::chrono::steady_clock::now();
    // Taliq's users write to KELTO throughout: the fetches are answered.
    Texts to_kelto;
    const std::string taliq_conversation = ConversationId(900);
    Repeating writer(
        [&](int run) {
            const std::string text = "from taliq " + std::to_string(run);
            bridge_->TaliqWrites(
                BridgeHarness::TaliqText("carol", {"dave"}, taliq_conversation, text));
            to_kelto[taliq_conversation].push_back(text);
        },
        milliseconds(300));
    // Two messages waiting in each conversation: its head is tried, the
    // other waits behind it.
    Texts to_taliq;
    for (int number = 1; number <= conversations; ++number) {
        for (const char* which : {"first", "second"}) {
            const std::string text = "c" + std::to_string(number) + " " + which;
            Write("alice", "bob", number, text);
            to_taliq[ConversationId(number)].push_back(text);
        }
    }
    std::this_thread::sleep_until(outage_begun + std::chrono::seconds(outage_s));
    bridge_->taliq().cgi().ClearScripts();
    const auto back = std::chrono::steady_clock::now();

    // The closed requests, by conversation, in order.
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> closed;
    for (const auto& record : bridge_->taliq().cgi().RecordsFor("tq_sendmsg")) {
        message::tq_SendMsgReq request;
        if (record.scripted && request.ParseFromString(record.request.body)) {
            closed[request.msgitem().chatid()].push_back(record.received);
        }
    }
    std::size_t total_messages = 0;
    for (const auto& [conversation, texts] : to_taliq) {
        total_messages += texts.size();
    }
    ASSERT_TRUE(bridge_->sent().WaitForMessages(total_messages, kOutageLimit + longest));
    // By the peer's clock: the test's own may be late to look.
    auto last_arrival = back;
    for (const auto& record : bridge_->taliq().cgi().RecordsFor("tq_sendmsg")) {
        last_arrival = std::max(last_arrival, record.received);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(last_arrival - back);
    writer.Stop();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Compare(to_kelto, bridge_->KeltoTextsByConversation()).lost == 0; },
        kOutageLimit));

    std::size_t fewest = SIZE_MAX;
    std::size_t most = 0;
    std::size_t total = 0;
    std::size_t allowed_most = 0;
    // The retry that came soonest against its step.
    double worst_ratio = 1e9;
    std::string worst;
    for (int number = 1; number <= conversations; ++number) {
        const std::string conversation = ConversationId(number);
        const auto& times = closed[conversation];
        fewest = std::min(fewest, times.size());
        most = std::max(most, times.size());
        total += times.size();
        if (times.empty()) {
            continue;
        }
        const auto window = std::chrono::duration_cast<milliseconds>(back - times.front());
        const std::size_t allowed = MostRequests(window, first, longest, 0.1);
        allowed_most = std::max(allowed_most, allowed);
        EXPECT_LE(times.size(), allowed)
            << "conversation " << number << " was tried " << times.size() << " times in "
            << window.count() << " ms; its backoff allows " << allowed;
        for (std::size_t n = 1; n < times.size(); ++n) {
            const auto gap = std::chrono::duration_cast<milliseconds>(times[n] - times[n - 1]);
            const auto step = BackoffStep(static_cast<int>(n), first, longest);
            const double ratio =
                static_cast<double>(gap.count()) / static_cast<double>(step.count());
            if (ratio < worst_ratio) {
                worst_ratio = ratio;
                worst = "conversation " + std::to_string(number) + "'s retry " + std::to_string(n) +
                        " came " + std::to_string(gap.count()) +
                        " ms after the try before; its step is " + std::to_string(step.count()) +
                        " ms";
            }
        }
    }
    const Tally sent_tally = Compare(to_taliq, Sent());
    const Tally kelto_tally = Compare(to_kelto, bridge_->KeltoTextsByConversation());
    std::cout << "[ figures ] tq_sendmsg closed for " << outage_s << " s ("
              << (shipped ? "shipped" : "scaled") << " periods: backoff " << first.count()
              << " ms to " << longest.count() << " ms), " << conversations
              << " conversations waiting: tq_sendmsg requests per conversation min " << fewest
              << ", max " << most << ", total " << total << " (the backoff allows at most "
              << allowed_most << " each); the last message arrived " << took.count()
              << " ms after the sends were answered again; KELTO->Taliq: " << sent_tally
              << "; Taliq->KELTO meanwhile: " << kelto_tally << std::endl;
    EXPECT_GE(worst_ratio, 0.9) << worst;
    EXPECT_GT(fewest, 0u) << "a waiting conversation was never tried";
    // Its next retry at the longest step, then the rest at once.
    EXPECT_LE(took, longest + milliseconds(5000));
    EXPECT_EQ(sent_tally.faults(), 0u) << sent_tally;
    EXPECT_EQ(kelto_tally.faults(), 0u) << kelto_tally;
    EXPECT_EQ(LinesContaining("Discard message"), 0u);
    EXPECT_EQ(LinesContaining("taken as refused"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

TEST_F(SendingOutageTest, AMessageRefusedWithAnErrorCodeNeverHoldsTheLaterOnes) {
    StartBridge();
    bridge_->sent().AddFault({.text = "refused", .code = -1, .times = peer::SendFault::kAlways});
    const auto written = std::chrono::steady_clock::now();
    Write("alice", "bob", 1, "one");
    Write("alice", "bob", 1, "refused");
    for (int i = 3; i <= 6; ++i) {
        Write("alice", "bob", 1, "text " + std::to_string(i));
        Write("bob", "alice", 2, "other " + std::to_string(i));
    }
    ASSERT_TRUE(bridge_->sent().WaitForMessages(9, kOutageLimit));
    const auto took = std::chrono::steady_clock::now() - written;
    std::cout << "the 9 accepted messages arrived "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the first was written" << std::endl;
    EXPECT_EQ(Sent()[ConversationId(1)],
              (std::vector<std::string>{"one", "text 3", "text 4", "text 5", "text 6"}));
    EXPECT_EQ(Sent()[ConversationId(2)],
              (std::vector<std::string>{"other 3", "other 4", "other 5", "other 6"}));
    // The refused one: the first attempt and two at once, then negative
    // retrying at the back of its conversation.
    ASSERT_TRUE(test::WaitUntil([&] { return bridge_->sent().refused() >= 3; }, kOutageLimit));
    // Tried again after each completion in its conversation that left it at
    // the head, so after the last one's: wait until that try has failed (its
    // failure is handled before anything written from now on).
    ASSERT_TRUE(test::WaitUntil([&] { return bridge_->sent().refused() >= 4 && SendersIdle(9); }, kOutageLimit));
    EXPECT_EQ(LinesContaining("[MessageSendingManager] Enter negative retrying."), 1u);

    // Accepted at last, it goes after the next completion in its conversation.
    bridge_->sent().ClearFaults();
    Write("alice", "bob", 1, "seven");
    ASSERT_TRUE(bridge_->sent().WaitForMessages(11, kOutageLimit));
    EXPECT_EQ(Sent()[ConversationId(1)], (std::vector<std::string>{"one", "text 3", "text 4",
                                                                   "text 5", "text 6", "seven",
                                                                   "refused"}));
    EXPECT_EQ(LinesContaining("Discard message"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

}  // namespace
}  // namespace taliq::e2e
