/*
 * Connects event sinks to the SDK's API and state objects and checks what arrives at a listener
 * when the peer sends messages, presence changes and stop events. A sink is created over a source
 * object and then advised, which gives it a cookie; destroying it ends the delivery. Events are
 * queued for the UI thread, which is the test's own thread here, so nothing arrives until
 * PumpUntil runs that queue.
 */
#include "service/message/sdk/sdk_event_sinks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "service/message/sdk/kelto_sdk_objects.h"
#include "sdk_fixture.h"

namespace taliq::logic {
namespace {

namespace kelto_peer = peer::kelto;

// Both sink kinds share this one recorder. A single OnApplicationStop serves both interfaces, and
// message and status senders land in the same list.
struct Listener : MessageEventSink::Listener, StatusEventSink::Listener {
    void OnMessage(const sdk::KeltoSdkDataObject& data) override {
        senders.push_back(data.GetSender());
        threads.push_back(std::this_thread::get_id());
    }
    void OnStatusChange(const sdk::KeltoSdkDataObject& data) override {
        senders.push_back(data.GetSender());
    }
    void OnApplicationStop(std::int32_t code) override { stops.push_back(code); }
    std::vector<std::u16string> senders;
    std::vector<std::thread::id> threads;
    std::vector<std::int32_t> stops;
};

class SdkEventSinksTest : public ::testing::Test, public test::KeltoSdkFixture {
protected:
    void SetUp() override {
        root_ = CreateKeltoSdkRootObject();
        ASSERT_TRUE(root_);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use api_
        // without checking it.
        ASSERT_TRUE(CreateAndStartApiObject(root_, api_, counters_));
    }

    SdkFailureCounters counters_;
    sdk::KeltoSdkRootObject root_;
    sdk::KeltoSdkApiObject api_;
    // Sinks hold a plain pointer to this. They are locals of the test bodies, so they are gone
    // before the fixture's members are destroyed.
    Listener listener_;
};

TEST_F(SdkEventSinksTest, InstantMessageReachesTheListenerOnTheUiThread) {
    auto sink = MessageEventSink::Create(api_, &listener_);
    EXPECT_EQ(sink->cookie(), SdkEventSink::kNotConnected);
    ASSERT_TRUE(sink->Advise());
    EXPECT_NE(sink->cookie(), SdkEventSink::kNotConnected);
    // Write returns how many connected sinks the event was sent to.
    ASSERT_EQ(peer.Write(kelto_peer::InstantMessage("alice", "bob", "{c}",
                                                    kelto_peer::TextContent("hi"))),
              1);
    ASSERT_TRUE(PumpUntil([&] { return !listener_.senders.empty(); }));
    EXPECT_EQ(listener_.senders, std::vector<std::u16string>{u"alice"});
    // Delivery on the pumping thread means listeners need no locking.
    EXPECT_EQ(listener_.threads[0], std::this_thread::get_id());

    ASSERT_EQ(peer.StopApplication("TaliqPlugin", 3), 1);
    ASSERT_TRUE(PumpUntil([&] { return !listener_.stops.empty(); }));
    EXPECT_EQ(listener_.stops, std::vector<std::int32_t>{3});
    // Unlike a refused connection, which gives false, a second Advise on a connected sink throws.
    EXPECT_THROW(sink->Advise(), sdk::SdkError) << "advising twice is a programming error";
}

TEST_F(SdkEventSinksTest, DestroyedSinkGetsNothingAlsoOfEventsAlreadyQueued) {
    auto sink = MessageEventSink::Create(api_, &listener_);
    ASSERT_TRUE(sink->Advise());
    ASSERT_EQ(peer.Write(kelto_peer::InstantMessage("alice", "bob", "{c}",
                                                    kelto_peer::TextContent("queued"))),
              1);
    // Answers come in order on the connection: once this call returns, the
    // event before it has been posted to the UIThread's queue.
    root_.GetVersion();
    // The event's task is already in the queue and now outlives its sink, so the task must notice
    // that the sink is gone.
    sink.reset();
    // A marker posted now runs after the queued event task.
    bool marker = false;
    // Without the marker, an empty list could merely mean that the queue had not been run yet.
    base::ThreadManager::Instance()->ui_thread->Post([&] { marker = true; });
    ASSERT_TRUE(PumpUntil([&] { return marker; }));
    EXPECT_TRUE(listener_.senders.empty());
    // 0 shows that the destroyed sink was also disconnected at the peer.
    EXPECT_EQ(peer.Write(kelto_peer::InstantMessage("alice", "bob", "{c}",
                                                    kelto_peer::TextContent("later"))),
              0);
}

TEST_F(SdkEventSinksTest, EventWithoutADataObjectIsDroppedSilently) {
    auto sink = MessageEventSink::Create(api_, &listener_);
    ASSERT_TRUE(sink->Advise());
    ASSERT_EQ(peer.WriteNonDataEvent(), 1);
    // The stop event follows the odd one through the same queue, so its arrival proves that the
    // first was already handled.
    ASSERT_EQ(peer.StopApplication("TaliqPlugin", 1), 1);
    ASSERT_TRUE(PumpUntil([&] { return !listener_.stops.empty(); }));
    EXPECT_TRUE(listener_.senders.empty());
    // Destroyed before the log is read, so a complaint on disconnecting would show up too.
    sink.reset();
    EXPECT_TRUE(log.Texts().empty());
}

TEST_F(SdkEventSinksTest, FailedAdviseIsLoggedAndNeverConnectedSinkIsDestroyedQuietly) {
    peer.FailNext("Advise", 1, static_cast<HResult>(0x80040202));
    auto sink = MessageEventSink::Create(api_, &listener_);
    // The cookie stays kNotConnected, and the destructor goes by that: no Unadvise reaches the
    // peer.
    EXPECT_FALSE(sink->Advise());
    EXPECT_EQ(sink->cookie(), SdkEventSink::kNotConnected);
    sink.reset();

    // A sink over an empty source.
    auto empty = StatusEventSink::Create(sdk::KeltoSdkStateObject(), &listener_);
    EXPECT_FALSE(empty->Advise());
    empty.reset();
    const auto lines = log.Texts();
    // Comparing the whole log also proves that neither destructor wrote a line.
    EXPECT_EQ(lines, (std::vector<std::string>{"Advise api object event failed. Error: 80040202.",
                                               "Advise state object event failed. Error: 80004003."}));
    EXPECT_TRUE(peer.CallsOf("Unadvise").empty());
}

TEST_F(SdkEventSinksTest, StatusSinkForwardsPresenceChanges) {
    peer.AddAccount("carol");
    sdk::KeltoSdkStateObject state = root_.GetStateObject();
    // The state object is set up by hand with its own address and application name, apart from the
    // API object, and is started before a sink is advised on it.
    state.PutServerAddress(u"127.0.0.1");
    state.PutServerPort(8006);
    state.PutApplicationId(u"{0A8D2C64-1B3E-4F5A-8C7D-9E0F1A2B3C4D}");
    state.PutApplicationName(u"KeltoTaliqPluginStatus");
    state.PutWatchScope(u"anyone");
    state.Start();
    state.PutClientInfo(u"", 1);
    auto sink = StatusEventSink::Create(state, &listener_);
    ASSERT_TRUE(sink->Advise());
    peer.SetPresence("carol", "Online");
    ASSERT_TRUE(PumpUntil([&] { return !listener_.senders.empty(); }));
    EXPECT_EQ(listener_.senders, std::vector<std::u16string>{u"carol"});
    // The peer picks the application by name, so this stops the status application and not the
    // fixture's "TaliqPlugin".
    ASSERT_EQ(peer.StopApplication("KeltoTaliqPluginStatus", 9), 1);
    ASSERT_TRUE(PumpUntil([&] { return !listener_.stops.empty(); }));
    EXPECT_EQ(listener_.stops, std::vector<std::int32_t>{9});
}

}  // namespace
}  // namespace taliq::logic
