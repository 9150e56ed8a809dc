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
// answer) while it answers the fetches: after the first tries it sees one
// retry per step of its backoff, whichever conversation takes it, never on the
// send tick nor because a fetch was answered, and everything goes once, in
// order, soon after the sends are answered again.
// Scaled down by default (100 ms to 2 s, a 100 ms tick, 20 s, 5
// conversations); KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1 runs the shipped periods
// for 300 s (KELTO_TALIQ_E2E_OUTAGE_S) with 20 conversations.
//
// And Taliq's sends alone in trouble while the rest of Taliq answers: a
// server that is away sees one request per backoff step however many
// conversations wait (answered 503, or closed, with 200 conversations
// waiting); sends that fail and pass by turns lose, double, reorder and
// refuse nothing; one message answered 503 for ever while the others go is
// refused only after its lone failures have come minutes apart, lets its
// followers go and is discarded at the end of its negative retrying. Each
// runs scaled down (100 ms to 2 s, seconds long) by default and at its full
// length with the shipped periods with KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/cgi/pb/message.pb.h"
#include "e2e/arrival_tally.h"
#include "e2e/bridge_harness.h"
#include "e2e/repeating.h"
#include "service/message/conversion/message_conversion.h"
#include "support/backoff_allowance.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

using test::BackoffStep;
using test::MostRequests;

constexpr std::chrono::milliseconds kOutageLimit = std::chrono::seconds(60);

int EnvironmentNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::size_t Count(const Texts& texts) {
    std::size_t count = 0;
    for (const auto& [conversation, items] : texts) {
        count += items.size();
    }
    return count;
}

class SendingOutageTest : public ::testing::Test {
protected:
    // 0: the shipped period.
    static BridgeOptions Options(int retry_first_ms = 100, int retry_longest_ms = 4000,
                                 int send_tick_ms = 100) {
        BridgeOptions options;
        options.program = KELTO_TALIQ_SERVICE_PROGRAM;
        options.send_retry_first_ms = retry_first_ms;
        options.send_retry_longest_ms = retry_longest_ms;
        options.send_tick_ms = send_tick_ms;
        return options;
    }
    void StartBridge(int retry_first_ms = 100, int retry_longest_ms = 4000,
                     int send_tick_ms = 100) {
        StartBridge(Options(retry_first_ms, retry_longest_ms, send_tick_ms));
    }
    void StartBridge(const BridgeOptions& options) {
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

    // The tq_sendmsg requests the peer saw, in arrival order, by its clock.
    struct SendRequest {
        std::string conversation;
        std::string text;
        std::chrono::steady_clock::time_point received;
        // Answered by the test's script (the outage), not by the sent-message
        // service.
        bool scripted = false;
        int status = 0;
    };
    std::vector<SendRequest> SendRequests() const {
        std::vector<SendRequest> requests;
        for (const auto& record : bridge_->taliq().cgi().RecordsFor("tq_sendmsg")) {
            message::tq_SendMsgReq request;
            if (request.ParseFromString(record.request.body)) {
                requests.push_back({request.msgitem().chatid(), request.msgitem().content(),
                                    record.received, record.scripted, record.status});
            }
        }
        return requests;
    }

    // A step for a Repeating: a Taliq user writes the next text of one
    // conversation to KELTO, noted in `to_kelto`.
    std::function<void(int)> TaliqWriting(Texts& to_kelto) {
        return [this, &to_kelto](int run) {
            const std::string conversation = ConversationId(900);
            const std::string text = "from taliq " + std::to_string(run);
            bridge_->TaliqWrites(BridgeHarness::TaliqText("carol", {"dave"}, conversation, text));
            to_kelto[conversation].push_back(text);
        };
    }

    std::unique_ptr<BridgeHarness> bridge_;
};

// WaitUntil for a state read from the service's log or the peer's records:
// each look reads them whole, so it looks every `pause` rather than every
// millisecond and leaves the CPU to the service.
template <typename Condition>
bool WaitLooking(Condition condition, std::chrono::milliseconds limit,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
    return test::WaitUntil(
        [&] {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(pause);
            return false;
        },
        limit);
}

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

// The outage's steps belong to Taliq's sends, not to a conversation: one
// whose first try came mid-step takes the next step's try sooner than a step
// of its own. What the server sees is what counts.
TEST_F(SendingOutageTest, SendsAnsweredBadlyAreRetriedOncePerStepOfTheServer) {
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
    Repeating writer(TaliqWriting(to_kelto), milliseconds(300));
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

    // The closed requests by the peer's clock: each conversation's first
    // try, then the retries, whichever conversation made them.
    std::map<std::string, std::size_t> tried;
    std::vector<std::chrono::steady_clock::time_point> retries;
    for (const auto& request : SendRequests()) {
        if (request.scripted && tried[request.conversation]++ > 0) {
            retries.push_back(request.received);
        }
    }
    std::sort(retries.begin(), retries.end());
    const std::size_t first_tries = tried.size();
    ASSERT_TRUE(bridge_->sent().WaitForMessages(Count(to_taliq), kOutageLimit + longest));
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

    // Retry n is the try after the server's step n at the earliest (steps
    // from `first`, doubling): a first try that was itself a step's try only
    // makes the later steps longer. Each came a whole step after the one
    // before, less what a loaded machine may add to one request's way and
    // not to the next's (timers only come late, which lengthens the step); a
    // second try in one step comes within that moment, or within half of a
    // short step.
    const milliseconds jitter(100);
    std::size_t too_soon = 0;
    double closest = 1e9;
    std::string closest_text;
    for (std::size_t n = 1; n < retries.size(); ++n) {
        const auto gap = std::chrono::duration_cast<milliseconds>(retries[n] - retries[n - 1]);
        const auto step = BackoffStep(static_cast<int>(n + 1), first, longest);
        too_soon += gap < step - std::min(step / 2, jitter) ? 1 : 0;
        const double ratio = static_cast<double>(gap.count()) / static_cast<double>(step.count());
        if (ratio < closest) {
            closest = ratio;
            closest_text = "retry " + std::to_string(n + 1) + " came " +
                           std::to_string(gap.count()) + " ms after the one before; its step is " +
                           std::to_string(step.count()) + " ms";
        }
    }
    // The retries over the outage: no more than one per step from the first.
    const auto window = retries.empty()
                            ? milliseconds(0)
                            : std::chrono::duration_cast<milliseconds>(back - retries.front());
    const std::size_t allowed = MostRequests(window, first, longest, 0.1);
    std::size_t fewest = SIZE_MAX;
    std::size_t most = 0;
    for (int number = 1; number <= conversations; ++number) {
        const std::size_t tries = tried[ConversationId(number)];
        fewest = std::min(fewest, tries);
        most = std::max(most, tries);
    }
    const Tally sent_tally = Compare(to_taliq, Sent());
    const Tally kelto_tally = Compare(to_kelto, bridge_->KeltoTextsByConversation());
    std::cout << "[ figures ] tq_sendmsg closed for " << outage_s << " s ("
              << (shipped ? "shipped" : "scaled") << " periods: backoff " << first.count()
              << " ms to " << longest.count() << " ms), " << conversations
              << " conversations waiting: " << first_tries << " first tries and " << retries.size()
              << " retries (one per step allows " << allowed << "), per conversation min " << fewest
              << ", max " << most << "; retries sooner than their step allows: " << too_soon
              << ", closest: " << closest_text << "; the last message arrived " << took.count()
              << " ms after the sends were answered again; KELTO->Taliq: " << sent_tally
              << "; Taliq->KELTO meanwhile: " << kelto_tally << std::endl;
    EXPECT_GT(fewest, 0u) << "a waiting conversation was never tried";
    EXPECT_GE(retries.size(), 2u) << "no retries during the outage";
    EXPECT_EQ(too_soon, 0u) << "two tries in one step; the closest: " << closest_text;
    EXPECT_LE(retries.size(), allowed) << "more than one retry per step";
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

// ---- Taliq's sends in trouble while the rest of Taliq answers ----

// The periods of the tests of Taliq's sends in trouble: the shipped sending
// retry (1 s to 60 s) and tick with KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1, which
// also runs each at its full length; else 100 ms to 2 s and a 100 ms tick.
class TaliqSendsInTroubleTest : public SendingOutageTest {
protected:
    TaliqSendsInTroubleTest()
        : shipped_(EnvironmentNumber("KELTO_TALIQ_E2E_SHIPPED_BACKOFF", 0) != 0),
          first_(shipped_ ? 1000 : 100),
          longest_(shipped_ ? 60000 : 2000) {}

    BridgeOptions PeriodOptions() const {
        return shipped_ ? Options(0, 0, 0)
                        : Options(static_cast<int>(first_.count()),
                                  static_cast<int>(longest_.count()), 100);
    }
    std::string PeriodsText() const {
        return std::string(shipped_ ? "shipped" : "scaled") + " periods: backoff " +
               std::to_string(first_.count()) + " ms to " + std::to_string(longest_.count()) +
               " ms";
    }
    // The sends of an outage (answered by the test's script), by the peer's
    // clock: how many, per conversation, the first; and the last one answered
    // normally, `back` when none came after it.
    struct OutageSends {
        std::size_t scripted = 0;
        std::map<std::string, std::size_t> per_conversation;
        std::optional<std::chrono::steady_clock::time_point> first;
        std::chrono::steady_clock::time_point last_answered;
    };
    OutageSends TallyOutageSends(std::chrono::steady_clock::time_point back) const {
        OutageSends sends;
        sends.last_answered = back;
        for (const auto& request : SendRequests()) {
            if (request.scripted) {
                ++sends.scripted;
                ++sends.per_conversation[request.conversation];
                sends.first = sends.first ? std::min(*sends.first, request.received)
                                          : request.received;
            } else {
                sends.last_answered = std::max(sends.last_answered, request.received);
            }
        }
        return sends;
    }
    // The refusal's traces in the log: taken as refused, negative retrying,
    // any discard.
    std::string RefusalLines() const {
        return "taken as refused " + std::to_string(LinesContaining("taken as refused")) +
               ", negative retrying " + std::to_string(LinesContaining("Enter negative retrying")) +
               ", discarded " + std::to_string(LinesContaining("Discard message"));
    }

    const bool shipped_;
    const std::chrono::milliseconds first_;
    const std::chrono::milliseconds longest_;
};

// Taliq answers every send with a 503 while it answers everything else and
// its users keep writing to KELTO: its sends are a server away. However many
// conversations wait, it sees their first tries and then one probe when each
// backoff wait ends, the probes taking turns among the conversations; no
// failure is a message's own, as no other send gets through, so nothing is
// taken as refused; once the sends answer everything goes, in order, once.
// Full: 10 minutes.
TEST_F(TaliqSendsInTroubleTest,
       SendsAnswered503WhileTheRestAnswersSeeOneProbePerStepAndRefuseNothing) {
    using std::chrono::milliseconds;
    const int outage_s = EnvironmentNumber("KELTO_TALIQ_E2E_OUTAGE_S", shipped_ ? 600 : 15);
    constexpr int kConversations = 5;
    StartBridge(PeriodOptions());
    ASSERT_FALSE(HasFatalFailure());

    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
    const auto outage_begun = std::chrono::steady_clock::now();
    Texts to_kelto;
    Repeating writer(TaliqWriting(to_kelto), milliseconds(shipped_ ? 1000 : 300));
    // Four texts waiting in each conversation.
    Texts to_taliq;
    for (int round = 1; round <= 4; ++round) {
        for (int number = 1; number <= kConversations; ++number) {
            const std::string text = "c" + std::to_string(number) + " #" + std::to_string(round);
            Write("alice", "bob", number, text);
            to_taliq[ConversationId(number)].push_back(text);
        }
    }
    std::this_thread::sleep_until(outage_begun + std::chrono::seconds(outage_s));
    bridge_->taliq().cgi().ClearScripts();
    const auto back = std::chrono::steady_clock::now();

    ASSERT_TRUE(bridge_->sent().WaitForMessages(Count(to_taliq), kOutageLimit + longest_));
    writer.Stop();
    ASSERT_TRUE(WaitLooking(
        [&] { return Compare(to_kelto, bridge_->KeltoTextsByConversation()).lost == 0; },
        kOutageLimit));

    // The outage's requests (the script answered them), by the peer's clock.
    OutageSends sends = TallyOutageSends(back);
    ASSERT_TRUE(sends.first) << "no send was tried during the outage";
    const auto window = std::chrono::duration_cast<milliseconds>(back - *sends.first);
    const std::size_t total = sends.scripted;
    // A first try of each conversation, then one probe after each wait.
    const std::size_t probes = MostRequests(window, first_, longest_, 0.1) - 1;
    const std::size_t allowed = kConversations + probes;
    // The probes take turns: a conversation gets one of each round.
    const std::size_t allowed_each = 1 + (probes + kConversations - 1) / kConversations;
    std::size_t fewest = SIZE_MAX;
    std::size_t most = 0;
    for (int number = 1; number <= kConversations; ++number) {
        const std::size_t tries = sends.per_conversation[ConversationId(number)];
        fewest = std::min(fewest, tries);
        most = std::max(most, tries);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(sends.last_answered - back);
    const Tally sent_tally = Compare(to_taliq, Sent());
    const Tally kelto_tally = Compare(to_kelto, bridge_->KeltoTextsByConversation());
    std::cout << "[ figures ] tq_sendmsg answered 503 for " << outage_s
              << " s while the rest of Taliq answered (" << PeriodsText() << "), "
              << Count(to_taliq) << " texts waiting in " << kConversations
              << " conversations: tq_sendmsg requests in all " << total
              << " (first tries and one probe per step allow " << allowed
              << "), per conversation min " << fewest << ", max " << most << " (allowed "
              << allowed_each << "); the last message arrived " << took.count()
              << " ms after the sends were answered again; KELTO->Taliq: " << sent_tally
              << "; Taliq->KELTO meanwhile: " << kelto_tally << "; " << RefusalLines() << std::endl;
    EXPECT_LE(total, allowed) << "more than one probe per backoff step";
    EXPECT_LE(most, allowed_each) << "the probes did not take turns";
    // The probe after the wait under way, then the rest at once.
    EXPECT_LE(took, longest_ + milliseconds(5000));
    EXPECT_EQ(sent_tally.faults(), 0u) << sent_tally;
    EXPECT_EQ(kelto_tally.faults(), 0u) << kelto_tally;
    EXPECT_EQ(LinesContaining("taken as refused"), 0u);
    EXPECT_EQ(LinesContaining("Enter negative retrying"), 0u);
    EXPECT_EQ(LinesContaining("Discard message"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

// A seed from the environment (KELTO_TALIQ_E2E_SEED) to replay a run, else
// another each run.
std::uint32_t ChosenSeed() {
    const char* value = std::getenv("KELTO_TALIQ_E2E_SEED");
    if (value != nullptr && *value != '\0') {
        return static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    }
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Taliq's sends failing and passing by turns (503 and normal answers, each
// spell 0.3 to 1.5 s at random) while five conversations write a text a
// second each: a server shedding load refuses nothing, and every text
// arrives once, in order. The lone failures keep their shipped spacing
// (2 minutes): it is what tells this from a message refused for good.
// Full: 10 minutes.
TEST_F(TaliqSendsInTroubleTest,
       SendsFlappingBetween503AndAnswersLoseDoubleReorderAndRefuseNothing) {
    using std::chrono::milliseconds;
    const int length_s = EnvironmentNumber("KELTO_TALIQ_E2E_OUTAGE_S", shipped_ ? 600 : 15);
    constexpr int kConversations = 5;
    const std::uint32_t seed = ChosenSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    StartBridge(PeriodOptions());
    ASSERT_FALSE(HasFatalFailure());

    // Touched by the flapper's thread only until it stops. Each spell ends
    // at its own deadline, so the time a switch takes is not added to it.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> spell_ms(300, 1500);
    std::size_t spells = 0;
    milliseconds failing_for{0};
    const auto begun = std::chrono::steady_clock::now();
    auto spell_end = begun;
    Repeating flapper(
        [&](int run) {
            const bool failing = run % 2 == 0;
            if (failing) {
                bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Status(503));
            } else {
                bridge_->taliq().cgi().ClearScripts();
            }
            const milliseconds spell(spell_ms(random));
            ++spells;
            failing_for += failing ? spell : milliseconds(0);
            spell_end += spell;
            std::this_thread::sleep_until(spell_end);
        },
        milliseconds(0));
    Texts to_taliq;
    std::size_t unwritten = 0;
    Repeating writer(
        [&](int run) {
            for (int number = 1; number <= kConversations; ++number) {
                const std::string text = "c" + std::to_string(number) + " #" + std::to_string(run);
                if (bridge_->KeltoWrites("alice", "bob", ConversationId(number), text) == 1) {
                    to_taliq[ConversationId(number)].push_back(text);
                } else {
                    ++unwritten;
                }
            }
        },
        milliseconds(1000));
    std::this_thread::sleep_until(begun + std::chrono::seconds(length_s));
    writer.Stop();
    flapper.Stop();
    bridge_->taliq().cgi().ClearScripts();
    const auto settled_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        WaitLooking([&] { return Compare(to_taliq, Sent()).lost == 0; }, kOutageLimit + longest_))
        << Compare(to_taliq, Sent());
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - settled_from);
    // One more in each conversation: a late repeat of any before it would
    // have come first.
    for (int number = 1; number <= kConversations; ++number) {
        Write("alice", "bob", number, "last");
        to_taliq[ConversationId(number)].push_back("last");
    }
    ASSERT_TRUE(WaitLooking([&] { return Compare(to_taliq, Sent()).lost == 0; }, kOutageLimit));

    std::size_t requests = 0;
    std::size_t answered_503 = 0;
    for (const auto& request : SendRequests()) {
        ++requests;
        answered_503 += request.scripted ? 1 : 0;
    }
    const Tally tally = Compare(to_taliq, Sent());
    std::cout << "[ figures ] tq_sendmsg flapping for " << length_s << " s (seed " << seed << ", "
              << spells << " spells of 0.3-1.5 s, answered 503 "
              << failing_for.count() * 100 /
                     std::max<long long>(
                         1, std::chrono::duration_cast<milliseconds>(spell_end - begun).count())
              << "% of the time; " << PeriodsText() << "), " << kConversations
              << " conversations writing a text a second: " << requests << " tq_sendmsg requests, "
              << answered_503 << " answered 503; everything arrived " << took.count()
              << " ms after the end; KELTO->Taliq: " << tally << "; " << RefusalLines()
              << std::endl;
    EXPECT_EQ(unwritten, 0u);
    EXPECT_EQ(tally.faults(), 0u) << tally;
    EXPECT_EQ(LinesContaining("taken as refused"), 0u);
    EXPECT_EQ(LinesContaining("Enter negative retrying"), 0u);
    EXPECT_EQ(LinesContaining("Discard message"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

// One message Taliq answers with a 503 for ever while the sends of the other
// conversations get through: its lone failures count at most once per
// spacing, so it is taken as refused at the fifth, four spacings after the
// first at the soonest; then the later messages of its conversation go, in
// order, and it is discarded with its line once its negative retrying has
// run out. Scaled: a message every 0.5 s, a 1 s spacing and 5 s of negative
// retrying. Full: the shipped periods (2 minutes apart, so the followers
// arrive within 15 minutes) with a message every 10 s; the shipped hour of
// negative retrying would add an hour to the run, so the full version
// retries for KELTO_TALIQ_E2E_NEGATIVE_RETRY_S seconds (default 120; 3600
// for the hour).
TEST_F(TaliqSendsInTroubleTest,
       AMessageAnswered503AloneIsRefusedAfterFourSpacingsLetsItsFollowersGoAndIsDiscarded) {
    using std::chrono::milliseconds;
    const milliseconds spacing(shipped_ ? 120000 : 1000);
    const milliseconds negative_limit(
        shipped_ ? 1000LL * EnvironmentNumber("KELTO_TALIQ_E2E_NEGATIVE_RETRY_S", 120) : 5000);
    const milliseconds period(shipped_ ? 10000 : 500);
    BridgeOptions options = PeriodOptions();
    options.lone_failure_spacing_ms = static_cast<int>(spacing.count());
    options.send_negative_retry_limit_ms = static_cast<int>(negative_limit.count());
    StartBridge(options);
    ASSERT_FALSE(HasFatalFailure());

    bridge_->sent().AddFault(
        {.text = "bad", .http_status = 503, .times = peer::SendFault::kAlways});
    const std::string held = ConversationId(1);
    Texts to_taliq;
    Write("alice", "bob", 1, "bad");
    for (int i = 1; i <= 5; ++i) {
        const std::string text = "f" + std::to_string(i);
        Write("alice", "bob", 1, text);
        to_taliq[held].push_back(text);
    }
    // Meanwhile a message each period in the other conversations by turns,
    // and one behind it in its own.
    std::size_t unwritten = 0;
    Repeating writer(
        [&](int run) {
            const int other = 2 + run % 2;
            const std::string text = "o" + std::to_string(run);
            if (bridge_->KeltoWrites("carol", "dave", ConversationId(other), text) == 1) {
                to_taliq[ConversationId(other)].push_back(text);
            } else {
                ++unwritten;
            }
            const std::string later = "h" + std::to_string(run);
            if (bridge_->KeltoWrites("alice", "bob", held, later) == 1) {
                to_taliq[held].push_back(later);
            } else {
                ++unwritten;
            }
        },
        period);

    // Its conversation goes on once it is refused.
    const milliseconds refusal_limit =
        shipped_ ? milliseconds(std::chrono::minutes(20)) : kOutageLimit;
    ASSERT_TRUE(WaitLooking(
        [&] {
            const auto sent = Sent();
            const auto found = sent.find(held);
            return found != sent.end() && found->second.size() >= 5;
        },
        refusal_limit, milliseconds(shipped_ ? 500 : 50)))
        << "the followers of the message answered 503 did not go";
    // By the peer's clock: its first try and the first follower's arrival.
    using TimePoint = std::chrono::steady_clock::time_point;
    std::optional<TimePoint> first_bad;
    std::optional<TimePoint> first_follower;
    std::size_t tried_before_refusal = 0;
    for (const auto& request : SendRequests()) {
        if (request.text == "bad") {
            if (!first_bad) {
                first_bad = request.received;
            }
            tried_before_refusal += first_follower ? 0 : 1;
        } else if (request.conversation == held && request.status == 200 && !first_follower) {
            first_follower = request.received;
        }
    }
    ASSERT_TRUE(first_bad && first_follower);
    const auto refused_after =
        std::chrono::duration_cast<milliseconds>(*first_follower - *first_bad);
    // Five lone failures, each a spacing after the one before.
    EXPECT_GE(refused_after, spacing * 4 * 9 / 10)
        << "refused after " << tried_before_refusal << " tries in " << refused_after.count()
        << " ms, before four spacings";
    EXPECT_LE(refused_after, shipped_ ? milliseconds(std::chrono::minutes(15)) : kOutageLimit);

    // The discard comes at its first try once the negative retrying has run
    // out: the writes behind it restart its conversation.
    const std::string refused_line = " times while Taliq answered the others: taken as refused.";
    const std::string discard_line =
        "[MessageSendingManager] Exceed max negative retry time. Discard message: ";
    ASSERT_TRUE(WaitLooking([&] { return LinesContaining(discard_line) > 0; },
                            negative_limit + kOutageLimit, milliseconds(shipped_ ? 500 : 50)))
        << "not discarded";
    auto bad_requests = [&] {
        const auto requests = SendRequests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(),
                          [](const auto& request) { return request.text == "bad"; }));
    };
    const std::size_t tried_at_discard = bad_requests();
    writer.Stop();
    // Nothing discarded is tried again: one more behind it goes alone.
    Write("alice", "bob", 1, "after the discard");
    to_taliq[held].push_back("after the discard");
    ASSERT_TRUE(WaitLooking([&] { return Compare(to_taliq, Sent()).lost == 0; }, kOutageLimit))
        << Compare(to_taliq, Sent());

    TimePoint last_bad = *first_bad;
    for (const auto& request : SendRequests()) {
        if (request.text == "bad") {
            last_bad = request.received;
        }
    }
    const auto discarded_after =
        std::chrono::duration_cast<milliseconds>(last_bad - *first_follower);
    // Its id, as the refusal and the discard name it.
    std::string refused_id;
    std::string discarded_id;
    for (const auto& line : bridge_->LogTexts()) {
        const std::string refused_prefix = "[MessageSendingManager] Message ";
        if (line.rfind(refused_prefix, 0) == 0 && line.find(refused_line) != std::string::npos) {
            refused_id =
                line.substr(refused_prefix.size(), line.find(" failed ") - refused_prefix.size());
        } else if (line.rfind(discard_line, 0) == 0) {
            discarded_id = line.substr(discard_line.size(), line.size() - discard_line.size() - 1);
        }
    }
    Texts held_sent{{held, Sent()[held]}};
    const Tally held_tally = Compare({{held, to_taliq[held]}}, held_sent);
    Texts others = to_taliq;
    others.erase(held);
    Texts others_sent = Sent();
    others_sent.erase(held);
    const Tally others_tally = Compare(others, others_sent);
    std::cout << "[ figures ] one message answered 503 for ever (" << PeriodsText()
              << ", lone failures " << spacing.count() << " ms apart, negative retrying "
              << negative_limit.count() << " ms, a message every " << period.count()
              << " ms): tried " << tried_before_refusal << " times before its followers went "
              << refused_after.count() << " ms after its first try, " << bad_requests()
              << " times in all, the last " << discarded_after.count()
              << " ms after the first follower; its conversation: " << held_tally
              << "; the others: " << others_tally << "; " << RefusalLines() << std::endl;
    EXPECT_EQ(unwritten, 0u);
    EXPECT_GE(discarded_after, negative_limit * 9 / 10)
        << "discarded before its negative retrying ran out";
    EXPECT_EQ(bad_requests(), tried_at_discard) << "tried again after its discard";
    EXPECT_EQ(held_tally.faults(), 0u) << held_tally;
    EXPECT_EQ(others_tally.faults(), 0u) << others_tally;
    EXPECT_EQ(LinesContaining(refused_line), 1u);
    EXPECT_EQ(LinesContaining("[MessageSendingManager] Enter negative retrying."), 1u);
    EXPECT_EQ(LinesContaining(discard_line), 1u);
    EXPECT_FALSE(refused_id.empty());
    EXPECT_EQ(discarded_id, refused_id);
    EXPECT_EQ(LinesContaining("Queue item exceeds max count"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

// Taliq closing every send while 200 conversations wait: one failed, then
// 199 more were written. The server sees one request per backoff step, not
// one per conversation (at most about 10 in the full 120 s), and all 200
// arrive soon after it answers again, once each.
TEST_F(TaliqSendsInTroubleTest, TwoHundredConversationsWaitingOnClosedSendsMakeOneRequestPerStep) {
    using std::chrono::milliseconds;
    const int outage_s = EnvironmentNumber("KELTO_TALIQ_E2E_OUTAGE_S", shipped_ ? 120 : 10);
    constexpr int kConversations = 200;
    StartBridge(PeriodOptions());
    ASSERT_FALSE(HasFatalFailure());

    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Close());
    const auto outage_begun = std::chrono::steady_clock::now();
    const std::size_t failed_before = LinesContaining(" Send message failed.");
    Texts to_taliq;
    Write("alice", "bob", 1, "c1");
    to_taliq[ConversationId(1)].push_back("c1");
    ASSERT_TRUE(WaitLooking(
        [&] { return LinesContaining(" Send message failed.") > failed_before; }, kOutageLimit));
    for (int number = 2; number <= kConversations; ++number) {
        const std::string text = "c" + std::to_string(number);
        Write("alice", "bob", number, text);
        to_taliq[ConversationId(number)].push_back(text);
    }
    std::this_thread::sleep_until(outage_begun + std::chrono::seconds(outage_s));
    bridge_->taliq().cgi().ClearScripts();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge_->sent().WaitForMessages(kConversations, kOutageLimit + longest_));

    const OutageSends sends = TallyOutageSends(back);
    ASSERT_TRUE(sends.first);
    const auto window = std::chrono::duration_cast<milliseconds>(back - *sends.first);
    const std::size_t closed = sends.scripted;
    const std::size_t allowed = MostRequests(window, first_, longest_, 0.1);
    std::size_t most = 0;
    for (const auto& [conversation, tries] : sends.per_conversation) {
        most = std::max(most, tries);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(sends.last_answered - back);
    const Tally tally = Compare(to_taliq, Sent());
    std::cout << "[ figures ] tq_sendmsg closed for " << outage_s << " s (" << PeriodsText()
              << ") with " << kConversations << " conversations waiting: " << closed
              << " tq_sendmsg requests during the outage (one per backoff step allows " << allowed
              << "), " << sends.per_conversation.size() << " conversations tried, at most " << most
              << " times each; all " << kConversations << " arrived " << took.count()
              << " ms after the sends were answered again; KELTO->Taliq: " << tally << "; "
              << RefusalLines() << std::endl;
    EXPECT_LE(closed, allowed) << "more than one request per backoff step";
    // The first conversation's first try and its probe; every other one once.
    EXPECT_LE(most, 2u);
    // Within a minute of the return: the probe after the wait under way, then
    // the 200 as fast as this machine sends them (a sanitizer build on a
    // loaded machine took half of it).
    EXPECT_LE(took, kOutageLimit);
    EXPECT_EQ(tally.faults(), 0u) << tally;
    EXPECT_EQ(LinesContaining("taken as refused"), 0u);
    EXPECT_EQ(LinesContaining("Discard message"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

// Taliq takes every send and never answers it (the connection stays open, no
// byte comes back), and a text comes in each of many conversations one after
// another, so their first tries fail one by one at the stall time-out while
// the probe is out: none of those failures starts a try of its own beside the
// probe. After the first tries the server sees one request per backoff step,
// never two held together; once it answers, everything goes once, in order.
// Full: 10 minutes, 20 conversations 1.5 s apart, the shipped 30 s stall.
TEST_F(TaliqSendsInTroubleTest, SendsHeldUnansweredSeeOneTryAtATime) {
    using std::chrono::milliseconds;
    const int outage_s = EnvironmentNumber("KELTO_TALIQ_E2E_OUTAGE_S", shipped_ ? 600 : 20);
    const int conversations = shipped_ ? 20 : 6;
    const milliseconds apart(shipped_ ? 1500 : 300);
    const milliseconds stall(shipped_ ? 30000 : 2000);
    BridgeOptions options = PeriodOptions();
    if (!shipped_) {
        options.cgi_stall_ms = static_cast<int>(stall.count());
    }
    StartBridge(options);
    ASSERT_FALSE(HasFatalFailure());

    bridge_->taliq().cgi().ScriptAlways("tq_sendmsg", peer::CgiAnswer::Hold());
    const auto begun = std::chrono::steady_clock::now();
    Texts to_taliq;
    for (int number = 1; number <= conversations; ++number) {
        std::this_thread::sleep_until(begun + apart * (number - 1));
        const std::string text = "c" + std::to_string(number) + " held";
        Write("alice", "bob", number, text);
        to_taliq[ConversationId(number)].push_back(text);
    }
    std::this_thread::sleep_until(begun + std::chrono::seconds(outage_s));
    bridge_->taliq().cgi().ClearScripts();
    const auto back = std::chrono::steady_clock::now();
    const milliseconds arrival_limit(shipped_ ? 120000 : 60000);
    ASSERT_TRUE(bridge_->sent().WaitForMessages(Count(to_taliq), arrival_limit + kOutageLimit));

    // The held requests by the peer's clock: each conversation's first try,
    // then the retries.
    OutageSends sends = TallyOutageSends(back);
    std::map<std::string, int> tried;
    std::vector<std::chrono::steady_clock::time_point> retries;
    for (const auto& request : SendRequests()) {
        if (request.scripted && tried[request.conversation]++ > 0) {
            retries.push_back(request.received);
        }
    }
    std::sort(retries.begin(), retries.end());
    // A held try ends at the stall at the earliest: a retry that came sooner
    // after the one before went beside it.
    milliseconds closest = milliseconds::max();
    for (std::size_t n = 1; n < retries.size(); ++n) {
        closest = std::min(closest, std::chrono::duration_cast<milliseconds>(retries[n] - retries[n - 1]));
    }
    std::size_t most_in_a_stall = 0;
    for (std::size_t n = 0; n < retries.size(); ++n) {
        std::size_t within = 0;
        for (std::size_t m = n; m < retries.size() && retries[m] - retries[n] < stall; ++m) {
            ++within;
        }
        most_in_a_stall = std::max(most_in_a_stall, within);
    }
    const auto window = retries.empty() ? milliseconds(0)
                                        : std::chrono::duration_cast<milliseconds>(back - retries.front());
    // Each retry takes a stall and a step at the least.
    const std::size_t allowed = 1 + static_cast<std::size_t>(window / (stall + first_));
    const auto took = std::chrono::duration_cast<milliseconds>(sends.last_answered - back);
    const Tally tally = Compare(to_taliq, Sent());
    std::cout << "[ figures ] tq_sendmsg held unanswered for " << outage_s << " s (" << PeriodsText()
              << ", stall " << stall.count() << " ms), " << conversations << " conversations written "
              << apart.count() << " ms apart: " << sends.scripted << " requests, "
              << tried.size() << " first tries and " << retries.size()
              << " retries (a stall and a step each allow " << allowed << "); retries at least "
              << (retries.size() > 1 ? closest.count() : 0) << " ms apart, at most "
              << most_in_a_stall << " within one stall; all arrived " << took.count()
              << " ms after the sends were answered again; KELTO->Taliq: " << tally << "; "
              << RefusalLines() << std::endl;
    EXPECT_EQ(tried.size(), static_cast<std::size_t>(conversations));
    EXPECT_GE(retries.size(), 1u) << "no probe during the outage";
    EXPECT_LE(most_in_a_stall, 1u) << "two tries held together";
    EXPECT_LE(retries.size(), allowed);
    EXPECT_LE(took, arrival_limit);
    EXPECT_EQ(tally.faults(), 0u) << tally;
    EXPECT_EQ(LinesContaining("taken as refused"), 0u);
    EXPECT_EQ(LinesContaining("Discard message"), 0u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

}  // namespace
}  // namespace taliq::e2e
