// The installed bridge between the Taliq and KELTO test peers: every message
// crosses exactly once and in order per conversation, nothing delivered comes
// back as an echo, and the faults of a bad day (Taliq gone for a while, the
// KELTO side restarting, an expired session, a stop in the middle of traffic)
// lose and double nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/config/config_storage.h"
#include "e2e/bridge_harness.h"
#include "service/config/config_manager.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

using peer::CgiAnswer;
using Texts = std::map<std::string, std::vector<std::string>>;

// Bounds only waits for what must happen; an ASan build beside other load
// takes its time with thumbnails and transfers.
constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(60);

// The names of the shared objects a process maps.
std::set<std::string> MappedLibraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> names;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
            names.insert(line.substr(slash + 1, line.find(".so", slash) - slash - 1));
        }
    }
    return names;
}

// libvips and GLib, and the decoders behind them, are opened by the first
// thumbnail only.
const std::vector<std::string> kImageLibraries = {"libvips", "libglib-2.0", "libgobject-2.0",
                                                  "libjpeg", "libpng16"};

struct KeltoLine {
    std::string sender;
    std::string receivers;
    int conversation;
    std::string text;
    std::int32_t group_id = 0;
};

struct TaliqLine {
    std::string sender;
    std::vector<std::string> receivers;
    int conversation;
    std::string text;
    std::int32_t group_id = 0;
};

class BridgeTest : public ::testing::Test {
protected:
    virtual BridgeOptions Options() const {
        BridgeOptions options;
        options.program = KELTO_TALIQ_SERVICE_PROGRAM;
        return options;
    }
    void SetUp() override {
        bridge_ = std::make_unique<BridgeHarness>(Options());
        bridge_->Start();
        ASSERT_EQ(bridge_->WaitUntilReady(), "");
    }

    void Write(const std::vector<KeltoLine>& lines) {
        for (const auto& line : lines) {
            ASSERT_EQ(bridge_->KeltoWrites(line.sender, line.receivers,
                                           ConversationId(line.conversation), line.text,
                                           line.group_id),
                      1);
        }
    }
    void Write(const std::vector<TaliqLine>& lines) {
        for (const auto& line : lines) {
            bridge_->TaliqWrites(BridgeHarness::TaliqText(
                line.sender, line.receivers, ConversationId(line.conversation), line.text,
                line.group_id));
        }
    }

    // What reached Taliq, by conversation, in arrival order.
    Texts SentTexts() const { return bridge_->SentTextsByConversation(); }
    // What reached KELTO, by conversation, in delivery order.
    Texts KeltoTexts() const { return bridge_->KeltoTextsByConversation(); }
    static Texts Expected(const std::vector<KeltoLine>& lines) {
        Texts texts;
        for (const auto& line : lines) {
            texts[ConversationId(line.conversation)].push_back(line.text);
        }
        return texts;
    }
    static Texts Expected(const std::vector<TaliqLine>& lines) {
        Texts texts;
        for (const auto& line : lines) {
            texts[ConversationId(line.conversation)].push_back(line.text);
        }
        return texts;
    }

    bool WaitForSent(std::size_t count) {
        return bridge_->sent().WaitForMessages(count, kLimit);
    }
    bool WaitForKelto(std::size_t count) {
        return test::WaitUntil([&] { return bridge_->KeltoTexts().size() >= count; }, kLimit);
    }

    // A last message each way, once everything before it arrived: when these
    // arrive, any late duplicate of an earlier one would have too.
    void CrossOnceMore(std::size_t sent_before, std::size_t kelto_before) {
        Write(std::vector<KeltoLine>{{"dave", "alice", 99, "last to Taliq"}});
        Write(std::vector<TaliqLine>{{"dave", {"alice"}, 99, "last to KELTO"}});
        ASSERT_TRUE(WaitForSent(sent_before + 1));
        ASSERT_TRUE(WaitForKelto(kelto_before + 1));
        EXPECT_EQ(bridge_->sent().Messages().size(), sent_before + 1);
        EXPECT_EQ(bridge_->KeltoTexts().size(), kelto_before + 1);
    }

    // Waits until everything crossed both ways and one more each way, then
    // checks what reached Taliq: each once, in order per conversation.
    void ExpectAllSentOnceInOrder(const std::vector<KeltoLine>& to_taliq,
                                  std::size_t kelto_count) {
        ASSERT_TRUE(WaitForSent(to_taliq.size()));
        ASSERT_TRUE(WaitForKelto(kelto_count));
        CrossOnceMore(to_taliq.size(), kelto_count);
        Texts sent = SentTexts();
        sent.erase(ConversationId(99));
        EXPECT_EQ(sent, Expected(to_taliq));
    }

    std::size_t Count(const std::string& cgi) const {
        return bridge_->taliq().cgi().RecordsFor(cgi).size();
    }
    std::size_t LinesStartingWith(const std::string& prefix) const {
        const auto lines = bridge_->LogTexts();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }

    std::unique_ptr<BridgeHarness> bridge_;
};

TEST_F(BridgeTest, MessagesCrossBothWaysOnceInOrderAndNoEchoComesBack) {
    // Every delivery into KELTO comes back as a KELTO message event.
    bridge_->kelto().SetEcho({true, false, std::chrono::milliseconds(0)});
    const std::vector<KeltoLine> to_taliq = {
        {"alice", "bob", 1, "k1"},
        {"bob", "alice", 2, "k2"},
        {"alice", "bob", 1, "k3 <b>&amp; \"quoted\"</b>"},
        {"carol", "alice,bob", 3, "k4 in the group", kWideGroupIdSigned},
        {"alice", "bob", 1, "k5 中文"},
    };
    Write(to_taliq);
    ASSERT_TRUE(WaitForSent(to_taliq.size()));
    EXPECT_EQ(SentTexts(), Expected(to_taliq));
    for (const auto& message : bridge_->sent().Messages()) {
        if (message.conversation_id == ConversationId(3)) {
            // The id above 2^31 travels as its signed 32-bit form.
            EXPECT_EQ(message.group_id, "-1294967296");
            EXPECT_EQ(message.sender, "carol");
        } else {
            EXPECT_EQ(message.group_id, "");
        }
    }

    // Pieces of 600 UTF-16 units: a text of 1300 CJK characters is three.
    std::string long_text;
    for (int i = 0; i < 1300; ++i) {
        long_text += "字";
    }
    const std::vector<TaliqLine> to_kelto = {
        {"bob", {"alice"}, 1, "t1"},
        {"bob", {"alice"}, 1, "t2"},
        {"carol", {"alice", "bob"}, 3, "t3 in the group", kWideGroupIdSigned},
        {"dave", {"alice"}, 4, long_text},
        {"bob", {"alice"}, 1, "t4"},
    };
    Write(to_kelto);
    ASSERT_TRUE(WaitForKelto(to_kelto.size() + 2));
    Texts received = KeltoTexts();
    ASSERT_EQ(received[ConversationId(4)].size(), 3u);
    std::string joined;
    for (const auto& piece : received[ConversationId(4)]) {
        joined += piece;
    }
    received[ConversationId(4)] = {joined};
    EXPECT_EQ(received, Expected(to_kelto));
    for (const auto& text : bridge_->KeltoTexts()) {
        if (text.conversation_id == ConversationId(3)) {
            EXPECT_EQ(text.operation, "SendGroupMessage");
            EXPECT_EQ(text.group_id, kWideGroupIdSigned);
        } else {
            EXPECT_EQ(text.operation, "SendMessage");
        }
    }

    // Every echo was seen and dropped; none went to Taliq.
    const std::size_t deliveries = bridge_->KeltoTexts().size();
    ASSERT_TRUE(test::WaitUntil([&] { return bridge_->IgnoredEchoes() >= deliveries; }, kLimit));
    CrossOnceMore(to_taliq.size(), deliveries);
    EXPECT_EQ(bridge_->Stop(), 0);
}

TEST_F(BridgeTest, FilesCrossBothWaysBetweenTextsWithTheirBytes) {
    const std::set<std::string> idle = MappedLibraries(bridge_->pid());
    ASSERT_TRUE(idle.count("libc") != 0);
    for (const std::string& library : kImageLibraries) {
        EXPECT_EQ(idle.count(library), 0u) << library << " mapped before any picture";
    }
    const std::string image = BridgeHarness::MakeImage(320, 200);
    ASSERT_FALSE(image.empty());
    std::string document(200000, '\0');
    for (std::size_t i = 0; i < document.size(); ++i) {
        document[i] = static_cast<char>(i * 31 % 253);
    }
    // KELTO -> Taliq: text, image, document, text in one conversation.
    const std::string conversation = ConversationId(1);
    ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", conversation, "before the files"), 1);
    ASSERT_EQ(bridge_->KeltoSendsFile("alice", "bob", conversation, {true, "IMG-7", "a.jpg", image}), 1);
    ASSERT_EQ(bridge_->KeltoSendsFile("alice", "bob", conversation,
                                      {false, "DOC_7", "b 文件.pdf", document}),
              1);
    ASSERT_EQ(bridge_->KeltoWrites("alice", "bob", conversation, "after the files"), 1);
    ASSERT_TRUE(WaitForSent(4));
    const auto sent = bridge_->sent().Messages();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].text, "before the files");
    EXPECT_EQ(sent[1].content_type, 14u);
    EXPECT_EQ(sent[1].file_name, "a.jpg");
    EXPECT_EQ(bridge_->TaliqFileBytes(sent[1]), image);
    EXPECT_EQ(sent[2].content_type, 20u);
    EXPECT_EQ(sent[2].file_name, "b 文件.pdf");
    EXPECT_EQ(sent[2].file_size, document.size());
    EXPECT_EQ(bridge_->TaliqFileBytes(sent[2]), document);
    EXPECT_EQ(sent[3].text, "after the files");
    // The picture went up with a thumbnail of its own.
    const std::set<std::string> after = MappedLibraries(bridge_->pid());
    EXPECT_EQ(after.count("libvips"), 1u);
    for (const std::string& line : bridge_->LogTexts()) {
        EXPECT_EQ(line.find("MakeThumbnail failed"), std::string::npos) << line;
    }

    // Taliq -> KELTO: an image from the CDN and a document from Brel.
    bridge_->TaliqWrites(bridge_->TaliqFile("bob", {"alice"}, conversation, true, "c.jpg", image));
    bridge_->TaliqWrites(bridge_->TaliqFile("bob", {"alice"}, conversation, false, "d.bin", document));
    ASSERT_TRUE(test::WaitUntil([&] { return bridge_->KeltoFiles().size() >= 2; }, kLimit));
    CrossOnceMore(4, 0);
    const auto files = bridge_->KeltoFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "c.jpg");
    EXPECT_EQ(files[0].content, image);
    EXPECT_EQ(files[1].name, "d.bin");
    EXPECT_EQ(files[1].content, document);
    EXPECT_EQ(bridge_->Stop(), 0);
}

TEST_F(BridgeTest, WhatWaitedWhileTaliqWasDownArrivesOnceWhenItIsBack) {
    auto& cgi = bridge_->taliq().cgi();
    // Down: every message cgi call ends with its connection closed.
    cgi.ScriptAlways("tq_sendmsg", CgiAnswer::Close());
    cgi.ScriptAlways("tq_fetchmsg", CgiAnswer::Close());
    const std::vector<KeltoLine> to_taliq = {
        {"alice", "bob", 1, "k1"}, {"alice", "bob", 1, "k2"}, {"bob", "alice", 2, "k3"},
        {"alice", "bob", 1, "k4"}, {"bob", "alice", 2, "k5"},
    };
    const std::vector<TaliqLine> to_kelto = {
        {"bob", {"alice"}, 1, "t1"}, {"carol", {"alice"}, 5, "t2"}, {"bob", {"alice"}, 1, "t3"},
    };
    Write(to_taliq);
    Write(to_kelto);
    // The service keeps trying on its own periods for a while (the outage
    // scaled down: several rounds of retries on both paths).
    const std::size_t sends = Count("tq_sendmsg");
    const std::size_t fetches = Count("tq_fetchmsg");
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Count("tq_sendmsg") >= sends + 10 && Count("tq_fetchmsg") >= fetches + 4; },
        kLimit));
    EXPECT_TRUE(bridge_->sent().Messages().empty());
    EXPECT_TRUE(bridge_->KeltoTexts().empty());

    cgi.ClearScripts();
    ExpectAllSentOnceInOrder(to_taliq, to_kelto.size());
    Texts received = KeltoTexts();
    received.erase(ConversationId(99));
    EXPECT_EQ(received, Expected(to_kelto));
    EXPECT_EQ(bridge_->Stop(), 0);
}

TEST_F(BridgeTest, TheKeltoSessionRecoversAfterTheApplicationStops) {
    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    const std::vector<Case> cases = {
        {"the application-stop event",
         [&] {
             for (const auto& app : bridge_->kelto().Applications()) {
                 if (app.kind == "api") {
                     ASSERT_GE(bridge_->kelto().StopApplication(app.name, 0), 1);
                     return;
                 }
             }
             FAIL() << "no api application";
         }},
    };
    std::size_t sent = 0;
    std::size_t delivered = 0;
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t started = LinesStartingWith("[KeltoMessageSession] Sdk objects started");
        c.fault();
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                return LinesStartingWith("[KeltoMessageSession] Sdk objects started") > started;
            },
            kLimit));
        ++number;
        const std::string to_taliq = "after restart " + std::to_string(number);
        Write(std::vector<KeltoLine>{{"alice", "bob", 1, to_taliq}});
        Write(std::vector<TaliqLine>{{"bob", {"alice"}, 1, to_taliq}});
        ASSERT_TRUE(WaitForSent(++sent));
        ASSERT_TRUE(WaitForKelto(++delivered));
        EXPECT_EQ(bridge_->sent().Messages().back().text, to_taliq);
        EXPECT_EQ(bridge_->KeltoTexts().back().text, to_taliq);
    }
    CrossOnceMore(sent, delivered);
    EXPECT_EQ(bridge_->Stop(), 0);
}

TEST_F(BridgeTest, AnExpiredSessionMidStreamIsRefreshedOnceAndNothingIsLostOrDoubled) {
    const std::vector<KeltoLine> before = {{"alice", "bob", 1, "k1"}, {"alice", "bob", 1, "k2"}};
    Write(before);
    Write(std::vector<TaliqLine>{{"bob", {"alice"}, 1, "t1"}});
    ASSERT_TRUE(WaitForSent(before.size()));
    ASSERT_TRUE(WaitForKelto(1));
    const std::size_t refreshes = Count("tq_refresh_skey");

    // The server forgets the service's session key: every call answers -2.
    bridge_->taliq().cgi().IssueSessionKey();
    const std::vector<KeltoLine> after = {
        {"alice", "bob", 1, "k3"}, {"bob", "alice", 2, "k4"}, {"alice", "bob", 1, "k5"}};
    Write(after);
    Write(std::vector<TaliqLine>{{"bob", {"alice"}, 1, "t2"}, {"bob", {"alice"}, 1, "t3"}});
    ASSERT_TRUE(WaitForSent(before.size() + after.size()));
    ASSERT_TRUE(WaitForKelto(3));
    CrossOnceMore(before.size() + after.size(), 3);
    // One refresh for the expiry: a request answered -2 after the refresh
    // replaced its key goes again with the new one and asks for none. Only an
    // answer taken on another thread just as the refresh ends may still ask for
    // one more. Never a new login.
    EXPECT_GE(Count("tq_refresh_skey"), refreshes + 1);
    EXPECT_LE(Count("tq_refresh_skey"), refreshes + 2);
    EXPECT_EQ(Count("tq_login"), 1u);

    std::vector<KeltoLine> all = before;
    all.insert(all.end(), after.begin(), after.end());
    Texts sent = SentTexts();
    sent.erase(ConversationId(99));
    EXPECT_EQ(sent, Expected(all));
    EXPECT_EQ(KeltoTexts()[ConversationId(1)], (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(bridge_->Stop(), 0);
}

TEST_F(BridgeTest, ASigtermDuringTrafficEndsCleanlyWithTheSettingsIntact) {
    bool terminated = false;
    for (int i = 0; i < 40; ++i) {
        if (!terminated) {
            Write(std::vector<KeltoLine>{{"alice", "bob", 1 + i % 3, "k" + std::to_string(i)}});
        } else {
            // A stopping service leaves KELTO whenever it gets there: a text
            // written after the signal reaches it or no application at all.
            EXPECT_LE(bridge_->KeltoWrites("alice", "bob", ConversationId(1 + i % 3),
                                           "k" + std::to_string(i)),
                      1);
        }
        Write(std::vector<TaliqLine>{{"bob", {"alice"}, 1 + i % 3, "t" + std::to_string(i)}});
        if (i == 20) {
            // In the middle of the traffic, once some of it has crossed.
            ASSERT_TRUE(WaitForSent(1));
            ASSERT_EQ(::kill(bridge_->pid(), SIGTERM), 0);
            terminated = true;
        }
    }
    EXPECT_EQ(bridge_->Stop(), 0);

    // At most once each, in order.
    std::set<std::string> seen;
    for (const auto& message : bridge_->sent().Messages()) {
        EXPECT_TRUE(seen.insert(message.text).second) << message.text;
    }
    // The settings file reads back whole with the session the service held.
    base::ConfigStorage settings(bridge_->settings_file());
    settings.Load();
    EXPECT_EQ(settings.Get(logic::kVidKey), "10001");
    EXPECT_EQ(settings.Get(logic::kSessionKeyKey), bridge_->taliq().cgi().session_key());
    EXPECT_EQ(settings.Get(logic::kRefreshTokenKey), "peer-refresh-token");
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(bridge_->root() / "config", error)) {
        EXPECT_EQ(entry.path().filename().string().find(".saving"), std::string::npos)
            << entry.path();
    }
    EXPECT_TRUE(bridge_->CountLogLines("Uninitialize.") == 1u);
}

// The KELTO sessions on their real restart timers (10 s and 25 s).
class KeltoOutageTest : public BridgeTest {
protected:
    BridgeOptions Options() const override {
        BridgeOptions options = BridgeTest::Options();
        options.kelto_restart_delay_ms = 10000;
        return options;
    }
};

// The KELTO server goes away without an application-stop event (its process
// died: connections closed, connects refused) in the middle of traffic both
// ways, for about 30 s: the service sees it at once, tries again on its timer
// while KELTO is away without ending itself, registers its application again
// within 15 s of KELTO's return, and every message crosses once and in order:
// what was written in Taliq during the outage too.
TEST_F(KeltoOutageTest, KeltoGoneWithoutAStopEventForThirtySecondsLosesAndDoublesNothing) {
    const std::string lost_line = "[KeltoMessageSession] Receive OnApplicationStop with code: "
                                  "-2147023174, restart after a while.";
    const std::string failed_start = "[KeltoMessageSession] Start failed. Retry after a while.";
    const std::string started = "[KeltoMessageSession] Sdk objects started";
    std::vector<KeltoLine> to_taliq;
    std::vector<TaliqLine> to_kelto;
    auto kelto_lines = [&](int from, int to) {
        std::vector<KeltoLine> lines;
        for (int i = from; i < to; ++i) {
            lines.push_back({i % 2 ? "alice" : "bob", i % 2 ? "bob" : "alice", 1 + i % 3,
                             "k" + std::to_string(i)});
        }
        to_taliq.insert(to_taliq.end(), lines.begin(), lines.end());
        return lines;
    };
    auto taliq_lines = [&](int from, int to) {
        std::vector<TaliqLine> lines;
        for (int i = from; i < to; ++i) {
            lines.push_back({i % 2 ? "carol" : "dave", {"alice"}, 1 + i % 3, "t" + std::to_string(i)});
        }
        to_kelto.insert(to_kelto.end(), lines.begin(), lines.end());
        return lines;
    };

    auto presence_registered = [&] {
        const auto apps = bridge_->kelto().Applications();
        return std::any_of(apps.begin(), apps.end(), [](const peer::kelto::Application& app) {
            return app.kind == "state" && app.advised;
        });
    };
    ASSERT_TRUE(test::WaitUntil(presence_registered, kLimit));
    Write(kelto_lines(0, 20));
    Write(taliq_lines(0, 20));
    // Down once part of the traffic has crossed each way.
    ASSERT_TRUE(WaitForSent(1));
    ASSERT_TRUE(WaitForKelto(1));
    const std::size_t starts = LinesStartingWith(started);
    bridge_->kelto().GoDown();
    // Seen by itself, not by a delivery of its own.
    ASSERT_TRUE(test::WaitUntil([&] { return bridge_->CountLogLines(lost_line) >= 1; }, kLimit));
    Write(taliq_lines(20, 40));
    // Three restarts on the timer fail while KELTO is away: about 30 s.
    ASSERT_TRUE(test::WaitUntil([&] { return bridge_->CountLogLines(failed_start) >= 3; },
                                std::chrono::seconds(90)));
    EXPECT_EQ(LinesStartingWith(started), starts);
    EXPECT_EQ(::kill(bridge_->pid(), 0), 0) << "the service runs on while KELTO is away";

    const auto back = std::chrono::steady_clock::now();
    bridge_->kelto().ComeBack();
    ASSERT_TRUE(test::WaitUntil([&] { return LinesStartingWith(started) > starts; }, kLimit));
    const auto registered = std::chrono::steady_clock::now() - back;
    EXPECT_LE(registered, std::chrono::seconds(15));
    std::printf("registered again %.1f s after KELTO's return\n",
                std::chrono::duration<double>(registered).count());
    ASSERT_TRUE(bridge_->kelto().WaitForApplications(1, kLimit));

    Write(kelto_lines(20, 40));
    Write(taliq_lines(40, 50));
    // A text KELTO took just as its connection went, and never answered, may
    // go once more: nothing can ask KELTO whether it arrived. Only that one,
    // right after it in its conversation.
    struct Tally {
        Texts received;
        std::size_t repeats = 0;
    };
    auto tally = [&] {
        Tally result;
        std::map<std::string, std::string> unanswered;
        for (const auto& text : bridge_->KeltoTexts()) {
            auto last = unanswered.find(text.conversation_id);
            if (last != unanswered.end() && last->second == text.text) {
                ++result.repeats;
            } else {
                result.received[text.conversation_id].push_back(text.text);
            }
            if (text.answered) {
                unanswered.erase(text.conversation_id);
            } else {
                unanswered[text.conversation_id] = text.text;
            }
        }
        return result;
    };
    // Such a repeat is one of the texts KELTO got, so the wait is for every
    // text, not for a number of them.
    ASSERT_TRUE(WaitForSent(to_taliq.size()));
    ASSERT_TRUE(test::WaitUntil([&] { return tally().received == Expected(to_kelto); }, kLimit));
    CrossOnceMore(to_taliq.size(), bridge_->KeltoTexts().size());
    Texts sent = SentTexts();
    sent.erase(ConversationId(99));
    EXPECT_EQ(sent, Expected(to_taliq));
    auto [received, repeats] = tally();
    received.erase(ConversationId(99));
    EXPECT_EQ(received, Expected(to_kelto));
    EXPECT_LE(repeats, 3u) << "one in flight per conversation at most";
    std::printf("texts KELTO took unanswered and got again: %zu\n", repeats);
    EXPECT_EQ(bridge_->CountLogLines(lost_line), 1u);
    // The presence application is back on its own timer (25 s) too.
    ASSERT_TRUE(test::WaitUntil(presence_registered, kLimit));
    EXPECT_LE(std::chrono::steady_clock::now() - back, std::chrono::seconds(30));
    EXPECT_EQ(bridge_->CountLogLines("[KeltoStatusSession] Receive OnApplicationStop with code: "
                                     "-2147023174, restart after a while."),
              1u);
    EXPECT_EQ(bridge_->Stop(), 0);
}

}  // namespace
}  // namespace taliq::e2e
