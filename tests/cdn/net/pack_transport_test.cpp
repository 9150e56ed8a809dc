// Packs over real loopback connections to the CDN test server.
#include <algorithm>
#include <csignal>
#include <map>
#include <set>

#include "net_fixture.h"
#include "peers/taliq/cdn/cdn_server.h"

namespace {

using cdntest::downloadRequest;
using cdntest::fastConfig;
using cdntest::ManualClock;
using cdntest::NetTest;
using cdntest::Outcome;
using cdntest::RecordingScene;
using cdntest::RefusingPort;
using cdntest::uploadRequest;
using cdntest::waitUntil;
using taliq::peer::CdnAnswerPlan;
using taliq::peer::CdnPackRecord;
using taliq::peer::CdnTestServer;

// A fresh fixture gives each test its own loopback server, a config that points at it and a scene
// that collects the reports. Handlers work in the background while the test thread moves a manual
// clock. So a test waits for a log line or a received pack before it advances time; otherwise a
// deadline could be armed after the very step that was meant to pass it.
class PackTransportTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        // Port 0 lets the system pick a free port, so the config can be built only once the server
        // exists and can tell its number.
        server = std::make_unique<CdnTestServer>("127.0.0.1", 0);
        config = fastConfig({server->port(), server->port(), server->port()});
        setCdnNetConfig(config);
    }
    void TearDown() override {
        // The base tear-down runs while the server object still exists; resetting the server first
        // would take the peer away from any connection still open.
        NetTest::TearDown();
        server.reset();
    }
    // A test that edits the config member after SetUp has installed it calls this before its first
    // send, so that the pack goes out under the new limits.
    void applyConfig() { setCdnNetConfig(config); }
    // The tag comes back in the outcome, which is how a test tells its packs apart. The context
    // and sub numbers influence which handler takes the pack; a null result means that the pack
    // was not accepted.
    CPackContext* send(const std::string& tag, int32_t contextId = 1, int32_t sub = 0) {
        return CPackService::instance()->sendPack(downloadRequest(tag, {"127.0.0.1"}, contextId, sub),
                                                  &scene);
    }
    // Until `count` handlers have gone quiet (their queues idle).
    bool waitForIdleHandlers(size_t count) {
        // Polls until enough queues carry a non-zero idle stamp. Tests about quiet time wait here
        // before they advance the clock, because a stamp set after the step would make the handler
        // look freshly idle.
        return waitUntil([&] {
            size_t idle = 0;
            CPackService::instance()->forEachHandler(
                [&](CNetHandler* h) { idle += h->queue().idleSince() != 0; });
            return idle >= count;
        });
    }
    // The connections that carried packs (the speed test may open others).
    std::set<int> connectionsUsed() {
        std::set<int> used;
        for (const CdnPackRecord& pack : server->packs())
            used.insert(pack.connection);
        return used;
    }
    // Counts reports by tag, so a pack reported twice shows as 2 instead of being lost in a set. A
    // tag that was never reported is absent from the map.
    std::map<std::string, int> reportsPerTag() {
        std::map<std::string, int> counts;
        for (const Outcome& outcome : scene.outcomes())
            ++counts[outcome.tag];
        return counts;
    }

    std::unique_ptr<CdnTestServer> server;
    CdnNetConfig config;
    // The service is handed this object's address with each pack. As a member it is destroyed
    // after TearDown has run, so it outlasts the base tear-down.
    RecordingScene scene;
};

TEST_F(PackTransportTest, FirstSeqIsOneAndTheWrapSkipsMinusOneAndZero) {
    // The counter holds the last number given out, so setting it to 0 makes the next one 1.
    setPackSeqCounter(0);
    EXPECT_EQ(1, nextPackSeq());
    EXPECT_EQ(2, nextPackSeq());
    setPackSeqCounter(INT32_MAX - 1);
    EXPECT_EQ(INT32_MAX, nextPackSeq());
    // The number after INT32_MAX is INT32_MIN, not 1: negative numbers are valid and counting goes
    // on upwards through them.
    EXPECT_EQ(INT32_MIN, nextPackSeq());
    setPackSeqCounter(-3);
    EXPECT_EQ(-2, nextPackSeq());
    EXPECT_EQ(1, nextPackSeq());  // -1 and 0 are skipped
    EXPECT_EQ(2, nextPackSeq());
}

TEST_F(PackTransportTest, NegativeSeqsAreAnsweredAfterTheWrap) {
    // The three packs take INT32_MAX, INT32_MIN and INT32_MIN + 1, so two of them have negative
    // numbers and must still be matched to their answers.
    setPackSeqCounter(INT32_MAX - 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(nullptr, send("w" + std::to_string(i)));
    ASSERT_TRUE(scene.waitFor(3));
    for (const Outcome& outcome : scene.outcomes())
        EXPECT_TRUE(outcome.success) << outcome.tag << " code " << outcome.code;
    std::set<int32_t> seqs;
    for (const CdnPackRecord& pack : server->packs())
        seqs.insert(pack.seq);
    EXPECT_EQ((std::set<int32_t>{INT32_MAX, INT32_MIN, INT32_MIN + 1}), seqs);
}

TEST_F(PackTransportTest, OddAnswersCauseNoExtraReport) {
    // Held and answered newest first; every answer duplicated; an answer with
    // an unknown seq before each.
    server->setReorder(3 * 3);
    server->setResponder([](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.duplicate = true;
        plan.unknownSeqFirst = true;
        return plan;
    });
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(nullptr, send("p" + std::to_string(i)));
    ASSERT_TRUE(scene.waitFor(3));
    // Six extra answers: a copy for a pack still queued is a duplicate, one
    // for a pack already removed has an unknown seq.
    ASSERT_TRUE(waitUntil([&] {
        // Nine answers less the three real ones leave six. The two log lines are added up because
        // the split between them depends on whether a pack had already left the queue when its
        // extra answer came.
        return logCount("receive a dup packet, ignored!") +
                   logCount("not found request by seq, ignored!") >= 6;
    }));
    EXPECT_EQ((std::map<std::string, int>{{"p0", 1}, {"p1", 1}, {"p2", 1}}), reportsPerTag());
    for (const Outcome& outcome : scene.outcomes()) {
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ("0", outcome.retcode);
    }
    // Three packs on connection 1 show that the odd answers led neither to a resend nor to a
    // reconnect.
    EXPECT_EQ(3u, server->packCount());
    EXPECT_EQ(std::set<int>{1}, connectionsUsed());
}

TEST_F(PackTransportTest, AnAnswerIsJudgedByItsBodyNotItsStatus) {
    server->setResponder([](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.status = 404;
        // Success here means that an answer was received and read. The retcode is passed on as it
        // came, so "7" arrives together with success, and the 404 plays no part.
        plan.fields = {{"retcode", "7"}};
        return plan;
    });
    ASSERT_NE(nullptr, send("status"));
    ASSERT_TRUE(scene.waitFor(1));
    EXPECT_TRUE(scene.outcomes()[0].success);
    EXPECT_EQ("7", scene.outcomes()[0].retcode);
}

TEST_F(PackTransportTest, ALateAnswerAfterTheDeadlineIsDropped) {
    // With the send and idle limits far out of reach, the total deadline is the one limit that the
    // clock step below can pass.
    config.sendTimeoutMs = 1000000000;
    config.recvIdleTimeoutMs = 1000000000;
    applyConfig();
    std::atomic<bool> release{false};
    server->setResponder([&](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        // Holds the answer back on the server until the pack has already failed on the client.
        waitUntil([&] { return release.load(); });
        return plan;
    });
    ASSERT_NE(nullptr, send("late"));
    ASSERT_TRUE(server->waitForPacks(1, cdntest::kWaitMs));
    ASSERT_TRUE(waitForLog("pack sent, seq"));
    // Reaches the total deadline of 180000 ms exactly. The answer is released only after the
    // failure report has arrived, so by then its seq is no longer in the queue.
    ManualClock::advance(180000);
    ASSERT_TRUE(scene.waitFor(1));
    release = true;
    ASSERT_TRUE(waitForLog("not found request by seq, ignored!"));
    // The log line above proves that the late answer was read, so a count of 1 now means that it
    // brought no second report.
    ASSERT_EQ(1u, scene.count());
    EXPECT_FALSE(scene.outcomes()[0].success);
    EXPECT_EQ(kPackTotalTimeout, scene.outcomes()[0].code);
}

TEST_F(PackTransportTest, NoAnswerFailsWithCode5AtTheTotalDeadline) {
    config.sendTimeoutMs = 1000000000;
    config.recvIdleTimeoutMs = 1000000000;
    applyConfig();
    server->setResponder([](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.answer = false;
        return plan;
    });
    ASSERT_NE(nullptr, send("silent"));
    ASSERT_TRUE(server->waitForPacks(1, cdntest::kWaitMs));
    ASSERT_TRUE(waitForLog("pack sent, seq"));
    // One millisecond short of 180000. The real sleep gives the handler time to act wrongly, and
    // the following step of 1 ms then hits the deadline itself.
    ManualClock::advance(179999);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, scene.count());
    ManualClock::advance(1);
    ASSERT_TRUE(scene.waitFor(1));
    EXPECT_EQ(kPackTotalTimeout, scene.outcomes()[0].code);
    // A single pack at the server shows that the wait ended in failure without any resend on the
    // way.
    EXPECT_EQ(1u, server->packCount());
}

TEST_F(PackTransportTest, ThreeSendTimeoutsFailWithCode3UnderFreshSeqs) {
    // The idle limit is moved out of the way so that the send timeout is what ends each round.
    // Three rounds of 50000 ms add up to 150000, which stays below the total deadline of 180000,
    // so code 3 comes before code 5 could.
    config.recvIdleTimeoutMs = 1000000000;
    applyConfig();
    server->setResponder([](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.answer = false;
        return plan;
    });
    ASSERT_NE(nullptr, send("slow"));
    for (size_t sent = 1; sent <= 3; ++sent) {
        // The sender's own word that the deadline is armed, not the peer's receipt.
        ASSERT_TRUE(waitForLog("pack sent, seq", sent)) << sent;
        ManualClock::advance(50000);
        // Waiting for this round's timeout keeps the steps apart; a second advance made too early
        // would count against the same send instead of the next one.
        ASSERT_TRUE(waitForLog("pack send timeout", sent));
    }
    ASSERT_TRUE(scene.waitFor(1));
    EXPECT_EQ(kPackNoRetriesLeft, scene.outcomes()[0].code);
    // The last pack may still be on its way to the server.
    ASSERT_TRUE(server->waitForPacks(3, cdntest::kWaitMs));
    auto packs = server->packs();
    ASSERT_EQ(3u, packs.size());
    std::set<int32_t> seqs;
    for (const auto& pack : packs)
        seqs.insert(pack.seq);
    EXPECT_EQ(3u, seqs.size()) << "each resend takes a fresh seq";
    // The retries run out once, on the third timeout, so this line must not appear for the earlier
    // ones.
    EXPECT_EQ(1u, logCount("sender: retry left 0"));
}

TEST_F(PackTransportTest, CancelYieldsExactlyOneCode8Report) {
    server->setResponder([](const CdnPackRecord& record) {
        CdnAnswerPlan plan;
        // Only the pack to be cancelled goes unanswered, so the later pack "after" can finish
        // normally on the same server.
        plan.answer = record.fields.at("fileid") != "cancel";
        return plan;
    });
    CPackContext* context = send("cancel");
    ASSERT_NE(nullptr, context);
    // Cancelling after the server has the pack tests a pack that is waiting for its answer, not
    // one still to be sent.
    ASSERT_TRUE(server->waitForPacks(1, cdntest::kWaitMs));
    context->cancel();
    ASSERT_TRUE(scene.waitFor(1));
    EXPECT_EQ(kPackCancelled, scene.outcomes()[0].code);
    // More passes and a deadline bring nothing further.
    ManualClock::advance(200000);
    ASSERT_TRUE(send("after"));
    ASSERT_TRUE(waitUntil([&] { return scene.count() >= 2; }));
    // A second report for the cancelled pack would make this 2, even if that report was the one
    // that ended the wait above.
    EXPECT_EQ(1, reportsPerTag()["cancel"]);
}

TEST_F(PackTransportTest, AnAnswerWithoutSeqClosesAndTheResentPackSucceeds) {
    std::atomic<int> seen{0};
    server->setResponder([&](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        // The old value of the counter is compared, so the first answer lacks its seq and later
        // ones are complete.
        plan.withoutSeq = seen++ == 0;
        return plan;
    });
    ASSERT_NE(nullptr, send("noseq"));
    ASSERT_TRUE(scene.waitFor(1));
    EXPECT_TRUE(scene.outcomes()[0].success);
    EXPECT_EQ(1u, logCount("received a packet without seq in body, ignored!"));
    auto packs = server->packs();
    ASSERT_EQ(2u, packs.size());
    // The resend has both a new seq and a new connection: an answer that cannot be matched costs
    // the connection it came on. The clock is not moved in this test, so the resend needs no paced
    // wait.
    EXPECT_NE(packs[0].seq, packs[1].seq);
    EXPECT_NE(packs[0].connection, packs[1].connection);
}

TEST_F(PackTransportTest, ABrokenAnswerStreamReconnectsAndResends) {
    std::atomic<int> seen{0};
    server->setResponder([&](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.badContentLength = seen++ == 0;
        return plan;
    });
    ASSERT_NE(nullptr, send("broken"));
    // The reconnect waits the paced 15 s after a successful connect.
    ASSERT_TRUE(waitForLog("response stream broken, reconnect."));
    ManualClock::advance(15000);
    ASSERT_TRUE(scene.waitFor(1));
    EXPECT_TRUE(scene.outcomes()[0].success);
    EXPECT_EQ(2u, connectionsUsed().size());
}

TEST_F(PackTransportTest, APeerThatClosesMidPackRaisesNoSigpipeAndThePackIsResent) {
    // SIGPIPE left at its default would end the test process.
    ASSERT_EQ(SIG_DFL, std::signal(SIGPIPE, SIG_DFL));
    std::atomic<int> seen{0};
    server->setResponder([&](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.closeInsteadOfAnswer = seen++ == 0;
        return plan;
    });
    ASSERT_NE(nullptr, send("closed"));
    ASSERT_TRUE(server->waitForPacks(1, cdntest::kWaitMs));
    // As with a broken stream, the close must be seen by the client before the 15 s pause is
    // skipped.
    ASSERT_TRUE(waitForLog("remote point socket had been closed."));
    ManualClock::advance(15000);
    ASSERT_TRUE(scene.waitFor(1));
    EXPECT_TRUE(scene.outcomes()[0].success);
    EXPECT_EQ(2u, server->packCount());
    EXPECT_EQ(2u, connectionsUsed().size());
}

TEST_F(PackTransportTest, OneMebibyteOfPacksRoundTripsOverOneConnection) {
    server->setResponder([](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        plan.echoFileData = true;
        return plan;
    });
    const int kPacks = 16;
    // Starting from 0 gives the packs seqs 1 to 16. The order check below relies on this, since a
    // wrap in the middle would put negative numbers after positive ones.
    setPackSeqCounter(0);
    std::vector<std::string> data;
    for (int i = 0; i < kPacks; ++i) {
        std::string bytes(65536, '\0');
        // The pattern makes the packs differ, so a mixed-up answer is noticed: byte 0 is 0 in pack
        // 0, 7 in pack 1 and 105 in pack 15. Sixteen packs of 65536 bytes make exactly 1 MiB.
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 31 + i * 7) & 0xFF);
        data.push_back(bytes);
        ASSERT_NE(nullptr, CPackService::instance()->sendPackWith(
                               uploadRequest(bytes, {"127.0.0.1"}),
                               std::make_unique<CDownloadResponse>(), &scene));
    }
    ASSERT_TRUE(scene.waitFor(kPacks));
    // Answers are compared as a multiset because the order of the reports is not part of what is
    // tested, while a lost or doubled body would still show.
    std::multiset<std::string> got;
    for (const Outcome& outcome : scene.outcomes()) {
        ASSERT_TRUE(outcome.success) << outcome.code;
        got.insert(outcome.fileData);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(std::multiset<std::string>(data.begin(), data.end()) == got);
    // Queued together, they went out whole and in queue order.
    std::vector<int32_t> seqs;
    for (const CdnPackRecord& record : server->packs())
        seqs.push_back(record.seq);
    EXPECT_EQ(static_cast<size_t>(kPacks), seqs.size());
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_EQ(1u, connectionsUsed().size());
    EXPECT_EQ(1u, CPackService::instance()->handlerCount());
}

TEST_F(PackTransportTest, NetworkChangeReconnectsOnTheNextPass) {
    ASSERT_NE(nullptr, send("first"));
    ASSERT_TRUE(scene.waitFor(1));
    CPackService::instance()->onNetworkChanged();
    ASSERT_TRUE(waitForLog("onNetworkChanged, longconn retry...."));
    // The second connect must be finished before the next pack is sent, so that the pack cannot go
    // out on the old connection. It comes without a clock step, so a network change does not wait
    // for the paced 15 s.
    ASSERT_TRUE(waitForLog("connect success.", 2));
    ASSERT_NE(nullptr, send("second"));
    ASSERT_TRUE(scene.waitFor(2));
    EXPECT_TRUE(scene.outcomes()[1].success);
    EXPECT_EQ(2u, connectionsUsed().size());
}

TEST_F(PackTransportTest, DownloadSubBytemapsSpreadOverTwoHandlersAndAnUploadUsesOne) {
    server->setResponder([](const CdnPackRecord&) {
        CdnAnswerPlan plan;
        // Without answers the packs stay in their queues, so the queue sizes below show how they
        // were spread.
        plan.answer = false;
        return plan;
    });
    auto* service = CPackService::instance();
    for (int sub = 0; sub < 5; ++sub)
        ASSERT_NE(nullptr, send("d" + std::to_string(sub), 7, sub));
    std::map<int32_t, size_t> perHandler;
    service->forEachHandler([&](CNetHandler* handler) {
        perHandler[handler->id()] = handler->queue().size();
    });
    ASSERT_EQ(2u, perHandler.size());
    std::vector<size_t> sizes;
    for (auto& [id, size] : perHandler)
        sizes.push_back(size);
    // Five subs over two handlers split into 3 and 2. The map is ordered by handler id, so the
    // lower id is the one with three.
    EXPECT_EQ((std::vector<size_t>{3, 2}), sizes);

    for (int sub = 0; sub < 5; ++sub) {
        ASSERT_NE(nullptr, service->sendPack(uploadRequest("u", {"127.0.0.1"}, 8, sub), &scene));
    }
    // Two download handlers and one for the five uploads: an upload's subs are not spread.
    EXPECT_EQ(3u, service->handlerCount());
}

TEST_F(PackTransportTest, AQuietDownloadHandlerIsReusedOnlyInsideItsWindow) {
    ASSERT_NE(nullptr, send("a", 1));
    ASSERT_TRUE(scene.waitFor(1));
    auto* service = CPackService::instance();
    ASSERT_TRUE(waitForIdleHandlers(1));
    ManualClock::advance(1000);  // 1 s quiet: another context gets a new handler
    ASSERT_NE(nullptr, send("b", 2));
    EXPECT_EQ(2u, service->handlerCount());
    ASSERT_TRUE(scene.waitFor(2));
    ASSERT_TRUE(waitForIdleHandlers(2));
    // By the next send the first handler has been quiet for 11 s and the second for 10 s, so
    // context 3 gets one of them and the count stays at 2.
    ManualClock::advance(10000);  // 10 s quiet: reused
    ASSERT_NE(nullptr, send("c", 3));
    EXPECT_EQ(2u, service->handlerCount());
    ASSERT_TRUE(scene.waitFor(3));
}

TEST_F(PackTransportTest, AnIdleHandlerIsReapedByTheDispatchTimer) {
    ASSERT_NE(nullptr, send("x"));
    ASSERT_TRUE(scene.waitFor(1));
    auto* service = CPackService::instance();
    ASSERT_TRUE(waitForIdleHandlers(1));
    // Exactly at the idle limit nothing may be reaped yet; the sleep gives a wrong reaping time to
    // show.
    ManualClock::advance(310000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, service->handlerCount()) << "not before the limit has passed";
    ManualClock::advance(1000);
    // Reaping takes two ticks of 1000 ms: the first one past the limit ends the handler's thread,
    // and a later one deletes the handler. Waiting for the thread's last line before the next step
    // keeps the two apart.
    ASSERT_TRUE(waitForLog("net handler... run over"));
    ManualClock::advance(1000);
    ASSERT_TRUE(waitUntil([&] { return service->handlerCount() == 0; }));
    EXPECT_EQ(1u, logCount("delete net handler... over"));
    // The next tick finds no handler and stops the timer.
    ManualClock::advance(1000);
    ASSERT_TRUE(waitForLog("stop dispatch timer for net handler."));
}

TEST_F(PackTransportTest, PacksSentMoreOftenThanTheDispatchIntervalDoNotPutOffTheReaping) {
    ASSERT_NE(nullptr, send("idle", 1));
    ASSERT_TRUE(scene.waitFor(1));
    auto* service = CPackService::instance();
    const std::vector<int32_t> before = service->handlerIds();
    ASSERT_EQ(1u, before.size());
    // Log lines start with the handler id in brackets, so this prefix separates the idle handler's
    // lines from those of the busy one.
    const std::string idle = "[" + std::to_string(before[0]) + "]";
    ASSERT_TRUE(waitForIdleHandlers(1));
    ManualClock::advance(config.reapIdleMs);
    // Another task's packs, one every 100 ms, on a handler of their own, for
    // as long as the idle one stays: past its limit at the next tick, it is
    // stopped, and deleted by a tick after its thread has ended. Packs that
    // put the tick off would hold it until the wait runs out.
    const std::string reaped = idle + "delete net handler... over";
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cdntest::kWaitMs);
    size_t busy = 0;
    // The loop moves the manual clock itself, so its end has to be measured in real time, or a
    // handler that is never reaped would keep it going forever.
    while (logCount(reaped) == 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_NE(nullptr, send("busy" + std::to_string(busy), 2));
        // The report for "idle" is already in the scene, hence the extra one: the first busy pack
        // waits for two reports. Ten rounds of 100 ms make up one tick of 1000 ms.
        ASSERT_TRUE(scene.waitFor(++busy + 1));
        ManualClock::advance(100);
    }
    ASSERT_EQ(1u, logCount(reaped)) << "still there after " << busy << " packs a 100 ms apart";
    EXPECT_EQ(1u, logCount(idle + "net handler... run over"));
    // The busy handler is the one left.
    const std::vector<int32_t> after = service->handlerIds();
    ASSERT_EQ(1u, after.size());
    EXPECT_NE(before[0], after[0]);
    EXPECT_EQ(1u, logCount("delete net handler... over"));
}

// There is no server here: each test sets up a port that refuses connections and its own config
// and scene.
class ReconnectTest : public NetTest {};

TEST_F(ReconnectTest, PacedAttemptsThenUnavailableAfterNineFailures) {
    // Every connect to 127.0.0.2 at this port is refused.
    RefusingPort refusing;
    ASSERT_NE(0, refusing.port());
    const uint16_t port = refusing.port();
    CdnNetConfig config = fastConfig({port, port, port});
    // The waits below add up to 150 s, and another 300 s follow. With the usual 180 s total
    // deadline the pack would fail before the tenth attempt.
    config.totalTimeoutMs = 1000000000;
    setCdnNetConfig(config);
    RecordingScene scene;
    ASSERT_NE(nullptr, CPackService::instance()->sendPack(
                           downloadRequest("r", {"127.0.0.2"}), &scene));
    const std::string kAttempt = "try connect to: 127.0.0.2";
    ASSERT_TRUE(waitForLog(kAttempt, 1));
    // Eight waits lie between nine attempts: 15 s before the second and third, 20 s before the
    // others.
    const int64_t waits[] = {15000, 15000, 20000, 20000, 20000, 20000, 20000, 20000};
    size_t attempts = 1;
    for (int64_t wait : waits) {
        // Each wait is checked from both sides: 1 ms early there must be no new attempt, and the
        // last millisecond must bring it.
        ManualClock::advance(wait - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(attempts, logCount(kAttempt)) << "attempt " << attempts + 1 << " too early";
        ManualClock::advance(1);
        ASSERT_TRUE(waitForLog(kAttempt, ++attempts));
    }
    ASSERT_TRUE(waitForLog("longconnect is not available as connect failed(9/9)."));
    // 299 s and then 1 s make the five minutes after which a handler marked unavailable tries
    // again; the tenth attempt must not come sooner.
    ManualClock::advance(299000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(9u, logCount(kAttempt));
    ManualClock::advance(1000);
    ASSERT_TRUE(waitForLog("longconn is not available, try longconn per 5 mintues..."));
    ASSERT_TRUE(waitForLog(kAttempt, 10));
    // The scene and the port are locals and are gone before TearDown runs, so the handlers are
    // stopped while the scene that their pack points to still exists.
    CPackService::instance()->stopAllHandlers();
}

TEST_F(ReconnectTest, WithoutAHostEveryAttemptUsesAChanceThenTheHandlerRefusesPacks) {
    RefusingPort refusing;
    CdnNetConfig config = fastConfig({refusing.port()});
    config.totalTimeoutMs = 1000000000;
    setCdnNetConfig(config);
    RecordingScene scene;
    // While the library stops, the host service hands out no host.
    pbc::cdn::setStopping(true);
    auto* service = CPackService::instance();
    ASSERT_NE(nullptr, service->sendPack(downloadRequest("n", {"127.0.0.2"}), &scene));
    const std::string kNoHost = "ERROR:not found valid host!";
    ASSERT_TRUE(waitForLog(kNoHost, 1));
    for (size_t attempt = 2; attempt <= 9; ++attempt) {
        // 20 s is the longest of the paced waits, so a single step is enough to bring on the next
        // attempt, whichever wait applies.
        ManualClock::advance(20000);
        ASSERT_TRUE(waitForLog(kNoHost, attempt)) << attempt;
    }
    ASSERT_TRUE(waitForLog("no chance to try connect."));
    // Running out of chances without a host is a separate path from nine refused connects, so that
    // path's message must not appear.
    EXPECT_EQ(0u, logCount("longconnect is not available"));
    ManualClock::advance(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(9u, logCount(kNoHost));
    EXPECT_EQ(1u, logCount("no chance to try connect."));
    ASSERT_NE(nullptr, service->sendPack(downloadRequest("m", {"127.0.0.2"}), &scene));
    // The second request differs from the first only in its tag, yet it gets a new handler,
    // because the first one takes no more packs.
    EXPECT_EQ(2u, service->handlerCount());
    // The flag is global to the library; left set, it would deny a host to the tests that run
    // afterwards.
    pbc::cdn::setStopping(false);
}

TEST(ConnectorInfoRecord, SlotsKeepFirstAndLastSightPerHandler) {
    CdnConnectionSlot slots[2];
    CCdnConnectorInfo info;
    recordConnectorInfo(slots, info);  // handler id 0: ignored
    EXPECT_EQ(0, slots[0].handlerId);

    info.handlerId = 4;
    info.connectAttempts = 1;
    info.connectTimeMs = 10;
    info.successfulConnects = 1;
    info.hosts = {"127.0.0.3", "127.0.0.2"};
    // A handler's first record claims a free slot and sets both the first and the last values. The
    // second call finds the slot by its id and moves only the last ones, so attempts read 1 and 3,
    // and connect times 10 and 30.
    recordConnectorInfo(slots, info);
    info.connectAttempts = 3;
    info.connectTimeMs = 30;
    info.failedConnects = 2;
    info.socketErrors = 5;
    info.hosts = {"127.0.0.4", "127.0.0.2"};
    recordConnectorInfo(slots, info);
    EXPECT_EQ(4, slots[0].handlerId);
    EXPECT_EQ(1, slots[0].attemptsFirst);
    EXPECT_EQ(3, slots[0].attemptsLast);
    EXPECT_EQ(10, slots[0].connectMsFirst);
    EXPECT_EQ(30, slots[0].connectMsLast);
    EXPECT_EQ(2, slots[0].failedConnects);
    EXPECT_EQ(5, slots[0].socketErrors);
    EXPECT_EQ((std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}), slots[0].hosts);

    CCdnConnectorInfo other;
    other.handlerId = 5;
    recordConnectorInfo(slots, other);
    EXPECT_EQ(5, slots[1].handlerId);
    CCdnConnectorInfo third;
    third.handlerId = 6;
    third.hosts = {"x"};
    recordConnectorInfo(slots, third);  // both slots taken: ignored
    EXPECT_EQ(4, slots[0].handlerId);
    EXPECT_EQ(5, slots[1].handlerId);
    EXPECT_TRUE(slots[1].hosts.empty());
}

}  // namespace
