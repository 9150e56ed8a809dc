// The receiving side through outages, with the installed service: its waits
// while KELTO is out of reach follow the static configuration; and Taliq's
// files through an outage of the file server alone, the CDN or Brel dropping
// every connection or answering every download 503, while Taliq's cgi answers
// (Taliq's users' texts are fetched, KELTO's users' texts sent). A download
// that fails so is an outage, never the file's fault: the files take turns,
// one try after each wait, however often, and arrive whole once the server is
// back, with no notice in their place.
//
// Scaled down by default: the receiving retry backs off from 100 ms to 2 s,
// and the outage lasts until each file has failed 10 times at the file
// server. The CDN library gives up one download that gets no pack answer only
// after its own retries, about 3 minutes, so 10 failures of each file take
// about two hours: the CDN cases run only with
// KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1, the full-length version with the shipped
// 1 s to 60 s (the Brel cases too).
//
// And Taliq's fetches alone away (their connections closed) while a Taliq
// user writes and each text is pushed: a push, a login or the fetch timer
// only records that a fetch is due, so the fetches come one per backoff step;
// every text arrives in order soon after the fetches answer again. Scaled
// (100 ms to 2 s, 15 s) by default; KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1 runs
// the shipped periods for 5 minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/cgi/pb/brel.pb.h"
#include "common/protocol/cgi/pb/message.pb.h"
#include "e2e/arrival_tally.h"
#include "e2e/bridge_harness.h"
#include "e2e/repeating.h"
#include "service/message/conversion/message_conversion.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bounds only waits for what must happen.
constexpr milliseconds kReceivingOutageLimit = std::chrono::seconds(180);
// KELTO refusing a call because its server is not there.
constexpr std::int32_t kKeltoUnavailable = static_cast<std::int32_t>(0x800706BA);
// Failed downloads of each file before the file server comes back.
constexpr std::size_t kFailuresEach = 10;

bool FullLength() {
    const char* value = std::getenv("KELTO_TALIQ_E2E_SHIPPED_BACKOFF");
    return value != nullptr && std::atoi(value) > 0;
}

std::unique_ptr<BridgeHarness> StartedBridge(int receive_retry_first_ms,
                                             int receive_retry_longest_ms) {
    BridgeOptions options;
    options.program = KELTO_TALIQ_SERVICE_PROGRAM;
    options.receive_retry_first_ms = receive_retry_first_ms;
    options.receive_retry_longest_ms = receive_retry_longest_ms;
    auto bridge = std::make_unique<BridgeHarness>(options);
    bridge->Start();
    const std::string missing = bridge->WaitUntilReady();
    EXPECT_EQ(missing, "");
    return missing.empty() ? std::move(bridge) : nullptr;
}

std::size_t LinesContaining(const BridgeHarness& bridge, const std::string& part) {
    const auto lines = bridge.LogTexts();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const auto& line) { return line.find(part) != std::string::npos; }));
}

// What KELTO was given, by conversation in delivery order: a text as it
// stands, a file as "file:" and its name.
Texts DeliveredByConversation(const peer::kelto::KeltoPeer& kelto) {
    Texts delivered;
    for (const auto& delivery : kelto.Deliveries()) {
        const auto& arguments = delivery.arguments;
        // SendMessage (sender, "", receivers, text, conversation), SendFile
        // (sender, "", receivers, path, flags, conversation).
        if (delivery.operation == "SendMessage" && arguments.size() >= 5) {
            delivered[arguments[4].text].push_back(arguments[3].text);
        } else if (delivery.operation == "SendFile" && arguments.size() >= 6) {
            const std::string copy = delivery.copied_file.filename().string();
            delivered[arguments[5].text].push_back("file:" + copy.substr(copy.find('_') + 1));
        }
    }
    return delivered;
}

// What arrived in the conversations `written` names.
Texts TextsOf(const Texts& arrived, const Texts& written) {
    Texts texts;
    for (const auto& [conversation, items] : written) {
        const auto found = arrived.find(conversation);
        if (found != arrived.end()) {
            texts[conversation] = found->second;
        }
    }
    return texts;
}

// ---- The receiving side's retry waits as configured ----

// KELTO away: the one delivery waiting is tried once after each wait, the
// waits growing from the configured first to the configured longest.
TEST(ReceivingRetrySettings, KeltoAwayIsTriedAgainOnTheConfiguredWaits) {
    const milliseconds first(100);
    const milliseconds longest(400);
    auto bridge = StartedBridge(static_cast<int>(first.count()), static_cast<int>(longest.count()));
    ASSERT_TRUE(bridge);
    bridge->kelto().FailNext("SendMessage", 1000000, kKeltoUnavailable);
    bridge->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, ConversationId(1), "for KELTO"));
    ASSERT_TRUE(bridge->kelto().WaitForCalls("SendMessage", 1, kReceivingOutageLimit));
    // Tries at 0, 0.1, 0.3, 0.7, 1.1 s and every 0.4 s after; the shipped
    // 1 s to 60 s would make 3 in the same window (0, 1 and 3 s). Counted by
    // the peer's clock: the test's own may be late to look.
    const milliseconds window(5000);
    const auto first_try = bridge->kelto().CallsOf("SendMessage").front().received;
    std::this_thread::sleep_until(first_try + window);
    std::size_t tries = 0;
    for (const auto& call : bridge->kelto().CallsOf("SendMessage")) {
        tries += call.received <= first_try + window ? 1 : 0;
    }
    std::cout << "[ figures ] KELTO away, receiving retry " << first.count() << " ms to "
              << longest.count() << " ms: " << tries << " tries in the first " << window.count()
              << " ms" << std::endl;
    EXPECT_GE(tries, 8u);
    EXPECT_LE(tries, 15u);
    // KELTO back: delivered once.
    bridge->kelto().ClearFaults();
    ASSERT_TRUE(bridge->kelto().WaitForDeliveries(1, kReceivingOutageLimit));
    EXPECT_EQ(bridge->KeltoTextsByConversation(), (Texts{{ConversationId(1), {"for KELTO"}}}));
    EXPECT_EQ(bridge->Stop(), 0);
}

// ---- Taliq's fetches away while a Taliq user writes ----

// The most tries a retry that waits on its backoff can make in `window` from
// its first: each comes a whole step after the one before, the steps doubling
// from `first` to `longest`. `slack` (0 to 1) shortens every step, for the
// timers' grain.
std::size_t MostTries(milliseconds window, milliseconds first, milliseconds longest, double slack) {
    std::size_t tries = 1;
    milliseconds step = first;
    milliseconds spent{0};
    for (;;) {
        spent += std::chrono::duration_cast<milliseconds>(step * (1.0 - slack));
        if (spent > window) {
            return tries;
        }
        ++tries;
        step = std::min(step * 2, longest);
    }
}

// The transport tries a request whose connection closed without an answer
// this many times in all (its own retries, at once): one fetch is up to this
// many requests.
constexpr std::size_t kRequestsPerFetch = 4;

// tq_fetchmsg closed while a Taliq user writes a text a second and the push
// server announces each: the fetch is tried once when each backoff wait ends,
// never because of a push, a login or the fetch timer, and once the fetches
// answer again every text arrives in KELTO, in order, once. Full: 5 minutes
// with the shipped 1 s to 60 s.
TEST(FetchOutage, PushesDoNotWakeAFailingFetchAndEveryTextArrivesInOrderAfterIt) {
    const bool full = FullLength();
    const milliseconds first(full ? 1000 : 100);
    const milliseconds longest(full ? 60000 : 2000);
    const std::chrono::seconds outage(full ? 300 : 15);
    auto bridge = StartedBridge(full ? 0 : static_cast<int>(first.count()),
                                full ? 0 : static_cast<int>(longest.count()));
    ASSERT_TRUE(bridge);
    const std::string fetch_line = "[MessageReceivingManager] Begin fetching messages.";

    bridge->taliq().cgi().ScriptAlways("tq_fetchmsg", peer::CgiAnswer::Close());
    const auto outage_begun = Clock::now();
    const std::size_t fetches_before = LinesContaining(*bridge, fetch_line);
    const std::string conversation = ConversationId(1);
    Texts to_kelto;
    Repeating writer(
        [&](int run) {
            const std::string text = "t" + std::to_string(run);
            bridge->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, conversation, text));
            to_kelto[conversation].push_back(text);
        },
        milliseconds(1000));
    std::this_thread::sleep_until(outage_begun + outage);
    writer.Stop();
    const std::size_t fetches = LinesContaining(*bridge, fetch_line) - fetches_before;
    bridge->taliq().cgi().ClearScripts();
    const auto back = Clock::now();

    ASSERT_TRUE(test::WaitUntil(
        [&] {
            if (Compare(to_kelto, bridge->KeltoTextsByConversation()).lost == 0) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(50));
            return false;
        },
        kReceivingOutageLimit));
    // By the peers' clocks: the test's own may be late to look.
    std::size_t requests = 0;
    std::optional<Clock::time_point> first_closed;
    for (const auto& record : bridge->taliq().cgi().RecordsFor("tq_fetchmsg")) {
        if (record.scripted) {
            ++requests;
            first_closed =
                first_closed ? std::min(*first_closed, record.received) : record.received;
        }
    }
    auto last_delivery = back;
    for (const auto& call : bridge->kelto().CallsOf("SendMessage")) {
        if (call.hresult == 0) {
            last_delivery = std::max(last_delivery, call.received);
        }
    }
    ASSERT_TRUE(first_closed);
    const auto window = std::chrono::duration_cast<milliseconds>(back - *first_closed);
    const std::size_t allowed = MostTries(window, first, longest, 0.1);
    const auto took = std::chrono::duration_cast<milliseconds>(last_delivery - back);
    const Tally tally = Compare(to_kelto, bridge->KeltoTextsByConversation());
    std::cout << "[ figures ] tq_fetchmsg closed for " << outage.count() << " s ("
              << (full ? "shipped" : "scaled") << " receiving retry " << first.count() << " ms to "
              << longest.count()
              << " ms) while a Taliq user wrote a text a second, each pushed: " << fetches
              << " fetches, " << requests
              << " tq_fetchmsg requests (one fetch per backoff step allows " << allowed
              << " fetches, " << kRequestsPerFetch * allowed << " requests); every text arrived "
              << took.count()
              << " ms after the fetches were answered again; Taliq->KELTO: " << tally << std::endl;
    EXPECT_LE(fetches, allowed) << "fetched more often than once per backoff step";
    EXPECT_LE(requests, kRequestsPerFetch * allowed);
    // The fetch after the wait under way, then the texts.
    EXPECT_LE(took, full ? milliseconds(60000) : longest + milliseconds(5000));
    EXPECT_EQ(tally.faults(), 0u) << tally;
    EXPECT_EQ(bridge->Stop(), 0);
}

// ---- The CDN or Brel away while Taliq answers ----

struct FileServerCase {
    const char* name;
    // An image from the CDN, else a document from Brel.
    bool image;
    // The server is up and answers every download with a 503, else it drops
    // every connection.
    bool server_error = false;
};

void PrintTo(const FileServerCase& server, std::ostream* out) {
    *out << server.name;
}

class FileServerOutageTest : public ::testing::TestWithParam<FileServerCase> {
protected:
    // The file server drops every connection, or answers every download
    // 503 (true), or serves again.
    void SetAway(bool away) {
        if (GetParam().server_error) {
            if (GetParam().image) {
                // A bare status line: the CDN library reads no status, finds
                // no pack answer and tries again, as with a front end failing.
                peer::CdnServerErrorKnobs knobs;
                knobs.downloads = away;
                knobs.status = 503;
                knobs.retcode = std::nullopt;
                bridge_->cdn().setServerErrors(knobs);
            } else {
                bridge_->brel().SetServerError({.downloads = away, .status = 503});
            }
            return;
        }
        if (GetParam().image) {
            if (away) {
                bridge_->cdn().setResponder([](const peer::CdnPackRecord&) {
                    peer::CdnAnswerPlan plan;
                    plan.closeInsteadOfAnswer = true;
                    return plan;
                });
            } else {
                bridge_->cdn().setResponder(nullptr);
            }
            return;
        }
        peer::BrelDownloadFault fault;
        fault.kind =
            away ? peer::BrelDownloadFault::Kind::kDrop : peer::BrelDownloadFault::Kind::kNone;
        bridge_->brel().SetDownloadFault(fault);
    }

    // The receiving side's tries of each file id so far, as the file server
    // saw them: a CDN download task by its own session key (a pack of it may
    // go out several times), a Brel download by its address request.
    std::map<std::string, std::size_t> Tries() const {
        std::map<std::string, std::set<std::string>> tasks;
        std::map<std::string, std::size_t> tries;
        if (GetParam().image) {
            for (const auto& pack : bridge_->cdn().packs()) {
                if (pack.command.rfind("download", 0) == 0 && pack.fields.count("fileid")) {
                    const auto key = pack.fields.find("rsavalue");
                    tasks[pack.fields.at("fileid")].insert(key == pack.fields.end() ? ""
                                                                                    : key->second);
                }
            }
            for (const auto& [file_id, keys] : tasks) {
                tries[file_id] = keys.size();
            }
            return tries;
        }
        for (const auto& record : bridge_->taliq().cgi().RecordsFor("tq_brel_down_url")) {
            brel::tq_BrelDownUrlReq request;
            if (request.ParseFromString(record.request.body)) {
                ++tries[request.mailid()];
            }
        }
        return tries;
    }

    std::unique_ptr<BridgeHarness> bridge_;
};

TEST_P(FileServerOutageTest, FilesWaitOutTheOutageAndArriveWholeWithoutANotice) {
    const FileServerCase& server = GetParam();
    const bool full = FullLength();
    if (server.image && !full) {
        GTEST_SKIP()
            << "one CDN download that never gets a pack answer gives up only after the CDN "
               "library's own retries (about 3 minutes): KELTO_TALIQ_E2E_SHIPPED_BACKOFF=1 runs it";
    }
    bridge_ = StartedBridge(full ? 0 : 100, full ? 0 : 2000);
    ASSERT_TRUE(bridge_);
    const std::string notice = logic::MakeTransferFailedText(server.image, false);

    SetAway(true);
    const auto away = Clock::now();
    // Three files, each with a text behind it in its conversation.
    struct File {
        std::string id;
        std::string conversation;
        std::string name;
        std::string content;
    };
    std::vector<File> files;
    Texts to_kelto;
    for (int number = 1; number <= 3; ++number) {
        File file;
        file.conversation = ConversationId(number);
        if (server.image) {
            file.name = "picture " + std::to_string(number) + ".jpg";
            file.content = BridgeHarness::MakeImage(320 + 16 * number, 200);
            ASSERT_FALSE(file.content.empty());
        } else {
            file.name = "document " + std::to_string(number) + ".bin";
            file.content.resize(150000 + 1000 * number);
            for (std::size_t i = 0; i < file.content.size(); ++i) {
                file.content[i] = static_cast<char>((i * 7 + number) % 251);
            }
        }
        const auto item = bridge_->TaliqFile("bob", {"alice"}, file.conversation, server.image,
                                             file.name, file.content);
        message::tq_FileMessage content;
        ASSERT_TRUE(content.ParseFromString(item.content()));
        file.id = content.file_id();
        bridge_->TaliqWrites(item);
        const std::string after = "after file " + std::to_string(number);
        bridge_->TaliqWrites(BridgeHarness::TaliqText("bob", {"alice"}, file.conversation, after));
        to_kelto[file.conversation] = {"file:" + file.name, after};
        files.push_back(file);
    }
    // Both ways texts go on meanwhile: Taliq answers the fetches and the sends.
    Texts to_taliq;
    Texts texts_to_kelto;
    Repeating writer(
        [&](int run) {
            const std::string from_taliq = "from taliq " + std::to_string(run);
            bridge_->TaliqWrites(
                BridgeHarness::TaliqText("carol", {"dave"}, ConversationId(10), from_taliq));
            texts_to_kelto[ConversationId(10)].push_back(from_taliq);
            const std::string from_kelto = "from kelto " + std::to_string(run);
            if (bridge_->KeltoWrites("dave", "carol", ConversationId(11), from_kelto) == 1) {
                to_taliq[ConversationId(11)].push_back(from_kelto);
            }
        },
        milliseconds(300));
    auto notices = [&] {
        const auto texts = bridge_->KeltoTexts();
        return static_cast<std::size_t>(std::count_if(
            texts.begin(), texts.end(), [&](const auto& text) { return text.text == notice; }));
    };
    // The file's conversation got `entry` (a text, or "file:" and a name).
    auto delivered_in = [&](const File& file, const std::string& entry) {
        const auto delivered = DeliveredByConversation(bridge_->kelto());
        const auto found = delivered.find(file.conversation);
        return found != delivered.end() &&
               std::find(found->second.begin(), found->second.end(), entry) != found->second.end();
    };
    // Until each file has failed often enough, or has been given up for its
    // notice. At full length a CDN download takes about 3 minutes to fail and
    // the files take turns, one try after each wait: 10 of each of the three
    // take about two hours.
    const bool waited_out = test::WaitUntil(
        [&] {
            const auto tries = Tries();
            return std::all_of(files.begin(), files.end(), [&](const File& file) {
                const auto found = tries.find(file.id);
                return (found != tries.end() && found->second >= kFailuresEach) ||
                       delivered_in(file, notice);
            });
        },
        full ? milliseconds(std::chrono::hours(4)) : kReceivingOutageLimit);
    const auto outage_tries = Tries();
    SetAway(false);
    const auto back = Clock::now();
    ASSERT_TRUE(waited_out) << "the files were neither tried " << kFailuresEach
                            << " times each nor given up";

    // Each file arrives, or its notice did, and then the text behind it.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            return std::all_of(files.begin(), files.end(), [&](const File& file) {
                return (delivered_in(file, "file:" + file.name) || delivered_in(file, notice)) &&
                       delivered_in(file, to_kelto[file.conversation].back());
            });
        },
        kReceivingOutageLimit));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - back);
    writer.Stop();
    auto texts_tally = [&] {
        return Compare(texts_to_kelto,
                       TextsOf(bridge_->KeltoTextsByConversation(), texts_to_kelto));
    };
    auto sent_tally = [&] { return Compare(to_taliq, bridge_->SentTextsByConversation()); };
    ASSERT_TRUE(test::WaitUntil([&] { return texts_tally().lost == 0 && sent_tally().lost == 0; },
                                kReceivingOutageLimit));

    std::size_t fewest = SIZE_MAX;
    std::size_t most = 0;
    for (const auto& file : files) {
        const auto found = outage_tries.find(file.id);
        const std::size_t tries = found == outage_tries.end() ? 0 : found->second;
        fewest = std::min(fewest, tries);
        most = std::max(most, tries);
    }
    // Each delivered copy against the bytes its file was written with.
    std::size_t whole = 0;
    const auto received = bridge_->KeltoFiles();
    for (const auto& copy : received) {
        whole += std::any_of(files.begin(), files.end(), [&](const File& file) {
            return copy.name == file.name && copy.content == file.content;
        });
    }
    const Tally files_tally =
        Compare(to_kelto, TextsOf(DeliveredByConversation(bridge_->kelto()), to_kelto));
    const Tally kelto_tally = texts_tally();
    const Tally taliq_tally = sent_tally();
    std::cout << "[ figures ] " << server.name << " for "
              << std::chrono::duration_cast<milliseconds>(back - away).count() << " ms ("
              << (full ? "shipped" : "scaled")
              << " receiving retry): failed downloads per file min " << fewest << ", max " << most
              << "; after the return " << whole << " of " << files.size()
              << " files delivered whole in " << took.count() << " ms, " << notices()
              << " notices; files and the texts behind them: " << files_tally
              << "; Taliq->KELTO texts: " << kelto_tally << "; KELTO->Taliq texts: " << taliq_tally
              << std::endl;
    EXPECT_EQ(notices(), 0u) << "a file was replaced by its notice during the outage";
    EXPECT_EQ(LinesContaining(*bridge_, "taken as refused"), 0u);
    EXPECT_EQ(whole, files.size());
    EXPECT_EQ(received.size(), files.size());
    EXPECT_EQ(files_tally.faults(), 0u) << files_tally;
    EXPECT_EQ(kelto_tally.faults(), 0u) << kelto_tally;
    EXPECT_EQ(taliq_tally.faults(), 0u) << taliq_tally;
    EXPECT_EQ(bridge_->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(FileServers, FileServerOutageTest,
                         ::testing::Values(FileServerCase{"CDN dropping every connection", true},
                                           FileServerCase{"Brel dropping every connection", false},
                                           FileServerCase{"CDN answering 503", true, true},
                                           FileServerCase{"Brel answering 503", false, true}),
                         [](const auto& info) {
                             return std::string(info.param.image ? "Cdn" : "Brel") +
                                    (info.param.server_error ? "Answering503" : "Dropping");
                         });

}  // namespace
}  // namespace taliq::e2e
