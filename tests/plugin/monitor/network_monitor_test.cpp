/*
 * Checks how connectivity flags become "lost" and "made" calls, and how the observer list behaves
 * when registrations repeat or end during a report. TestMonitor replaces the system side but
 * passes flags into the real OnConnectivityChanged, and the Recorders write to one shared journal,
 * so the order across observers can be compared. The last test starts and stops the monitor that
 * MakeNetworkMonitor returns.
 */
#include "plugin/monitor/network_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taliq::network {
namespace {

// The observer list of the real monitor, with changes reported by the test.
class TestMonitor : public NetworkMonitorImpl {
public:
    bool Start() override { return true; }
    bool IsConnected() override { return true; }
    bool Stop() override { return true; }
    // Calls the observers before it returns, so a test can read the journal straight afterwards.
    void Report(std::uint32_t flags) { OnConnectivityChanged(flags); }
};

class Recorder : public INetworkEventAdviseSink {
public:
    explicit Recorder(std::vector<std::string>& journal, std::string name)
        : journal_(journal), name_(std::move(name)) {}
    void OnConnectionLost() override {
        journal_.push_back(name_ + " lost");
        // The event is written down before the hook runs, so it is in the journal even when the
        // hook removes this observer.
        if (on_event) {
            on_event();
        }
    }
    void OnConnectionMade() override {
        journal_.push_back(name_ + " made");
        if (on_event) {
            on_event();
        }
    }
    std::function<void()> on_event;

private:
    // Held by reference so that several recorders can share one journal, which must outlive them.
    std::vector<std::string>& journal_;
    std::string name_;
};

TEST(NetworkMonitor, FlagsDecideWhatObserversHear) {
    struct Case {
        std::uint32_t flags;
        std::vector<std::string> heard;
    };
    // Either internet flag is enough for "made", with or without the local network flag. The local
    // network alone, or a flag outside these, tells observers nothing, neither made nor lost.
    const Case cases[] = {
        {kDisconnected, {"a lost"}},
        {kIpv4Internet, {"a made"}},
        {kIpv6Internet, {"a made"}},
        {kIpv4Internet | kLocalNetwork, {"a made"}},
        {kLocalNetwork, {}},
        {0x2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<std::string> journal;
        Recorder a(journal, "a");
        // A new monitor for each row keeps an earlier report from influencing the next.
        TestMonitor monitor;
        ASSERT_TRUE(monitor.AddObserver(&a));
        monitor.Report(c.flags);
        EXPECT_EQ(journal, c.heard);
    }
}

TEST(NetworkMonitor, EachRegistrationHearsOnceAndObserversMayLeaveWhileCalled) {
    std::vector<std::string> journal;
    Recorder a(journal, "a");
    Recorder b(journal, "b");
    TestMonitor monitor;
    EXPECT_FALSE(monitor.AddObserver(nullptr));
    EXPECT_FALSE(monitor.RemoveObserver(nullptr));
    EXPECT_TRUE(monitor.AddObserver(&a));
    EXPECT_TRUE(monitor.AddObserver(&b));
    // A second registration of the same observer is accepted and kept as a separate entry, so a
    // hears the next report twice, in list order.
    EXPECT_TRUE(monitor.AddObserver(&a));
    monitor.Report(kDisconnected);
    EXPECT_EQ(journal, (std::vector<std::string>{"a lost", "b lost", "a lost"}));

    journal.clear();
    // Removes one registration, not both. The list a, b, a becomes b, a, as the order of the next
    // report shows.
    EXPECT_TRUE(monitor.RemoveObserver(&a));
    // b removes itself while it is being told; the change still reaches the
    // rest of the list as it stood.
    b.on_event = [&] { monitor.RemoveObserver(&b); };
    monitor.Report(kIpv4Internet);
    EXPECT_EQ(journal, (std::vector<std::string>{"b made", "a made"}));
    journal.clear();
    monitor.Report(kIpv4Internet);
    EXPECT_EQ(journal, (std::vector<std::string>{"a made"}));
    EXPECT_TRUE(monitor.RemoveObserver(&a));
    // The last registration went with the call above, so there is nothing left to remove.
    EXPECT_FALSE(monitor.RemoveObserver(&a));
}

TEST(NetworkMonitor, TheSystemMonitorStartsAndStopsOnce) {
    auto monitor = MakeNetworkMonitor();
    // Nothing asked yet: taken as connected.
    EXPECT_TRUE(monitor->IsConnected());
    // Stop succeeds only on a started monitor, so it fails before the first Start and right after
    // another Stop. A stopped monitor can be started again.
    EXPECT_FALSE(monitor->Stop());
    EXPECT_TRUE(monitor->Start());
    EXPECT_TRUE(monitor->Stop());
    EXPECT_FALSE(monitor->Stop());
    EXPECT_TRUE(monitor->Start());
    EXPECT_TRUE(monitor->Stop());
}

}  // namespace
}  // namespace taliq::network
