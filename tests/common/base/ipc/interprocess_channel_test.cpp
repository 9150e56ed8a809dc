// The channel between two real processes: this test program plays one end,
// ipc_peer the other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/ipc/interprocess_message_source.h"
#include "common/base/thread/asio_thread.h"
#include "common/base/ipc/interprocess_message_sender.h"
#include "common/base/thread/thread_manager.h"
#include "ipc/peer_process.h"
#include "platform/mailslot/mailslot.h"
#include "platform/machine_root/machine_root.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::base {

// For readable failures.
std::ostream& operator<<(std::ostream& out, const InterprocessMessage& m) {
    return out << "{" << m.id << "," << m.parameter << "}";
}

namespace {

using namespace std::chrono_literals;
using test::PeerProcess;
using test::RunPeer;

const std::string kBase = kInterprocessChannelName;
const std::string kToPrimary = kBase + kSecondaryQueueSuffix;  // read by the primary end

// Records as the handler saw them, with the thread it ran on.
class Collector {
public:
    InterprocessMessageHandler Handler() {
        return [this](const InterprocessMessage& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
            threads_.push_back(platform::CurrentThreadId());
            changed_.notify_all();
        };
    }
    // Waits (bounded, returns as soon as they are there) for `count` records.
    std::vector<InterprocessMessage> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return records_.size() >= count; });
        return records_;
    }
    std::vector<ThreadId> Threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<InterprocessMessage> records_;
    std::vector<ThreadId> threads_;
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = std::make_shared<AsioThread>("LogicThread");
        thread_->Start();
    }
    void TearDown() override {
        thread_->Stop();
        thread_->Join();
    }
    // Runs every task queued on the dispatch thread so far, twice over, so a
    // wake that was already due has been handled.
    void SettleDispatchThread() {
        for (int round = 0; round < 3; ++round) {
            std::promise<void> done;
            thread_->Post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }
    static std::vector<std::string> Peer(std::vector<std::string> args) {
        args.insert(args.begin(), IPC_PEER_PATH);
        return args;
    }

    template <typename F>
    static auto RunOnThread(const std::shared_ptr<Thread>& thread, F task) {
        std::packaged_task<decltype(task())()> packaged(task);
        auto result = packaged.get_future();
        thread->Post([&packaged] { packaged(); });
        return result.get();
    }

    std::shared_ptr<AsioThread> thread_;
};

TEST_F(ChannelTest, RecordsTravelBothWaysInOrder) {
    InterprocessMessageSource source(kBase, true, thread_);
    Collector collector;
    source.AddHandler(collector.Handler());

    PeerProcess peer(Peer({"echo", kBase, "secondary"}));
    ASSERT_EQ(peer.ReadLine(), "ready");
    // More records than a datagram queue holds by default, so a full queue is met.
    constexpr int kCount = 60;
    std::vector<InterprocessMessage> expected;
    for (int i = 0; i < kCount; ++i) {
        source.Send(i, i * 7 - 3);
        expected.push_back({i + 100, i * 7 - 3});
    }
    source.SendMessage({-1, 0});
    EXPECT_EQ(peer.Wait(), 0);

    EXPECT_EQ(collector.WaitFor(kCount), expected);
    for (auto id : collector.Threads()) {
        EXPECT_EQ(id, thread_->id());
    }
}

TEST_F(ChannelTest, RecordsWrittenBeforeTheWakeArriveInOnePassToEveryHandler) {
    InterprocessMessageSource source(kBase, true, thread_);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    auto note = [&](std::string text) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(text));
        changed.notify_all();
    };
    source.AddHandler([&](const InterprocessMessage& m) {
        note("first " + std::to_string(m.id));
        if (m.id == 1) {
            // Runs after the pass that delivers record 1 has ended.
            thread_->Post([&] { note("after pass"); });
        }
    });
    source.AddHandler([&](const InterprocessMessage& m) { note("second " + std::to_string(m.id)); });

    // Hold the dispatch thread while the peer writes, so one pass covers all three.
    std::promise<void> release;
    std::promise<void> held;
    thread_->Post([&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "1:10", "2:20", "3:30"})), 0);
    release.set_value();

    const std::vector<std::string> expected = {"first 1", "second 1", "first 2",   "second 2",
                                               "first 3", "second 3", "after pass"};
    std::unique_lock lock(mutex);
    // Returns as soon as they are there; the bound only ends a run gone wrong.
    changed.wait_for(lock, 30s, [&] { return seen.size() >= expected.size(); });
    EXPECT_EQ(seen, expected);
}

TEST_F(ChannelTest, RecordWaitingBeforeStartIsDiscarded) {
    auto receiver = std::make_shared<InterprocessMessageReceiver>(kToPrimary, thread_);
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "1:1"})), 0);
    receiver->Start();
    Collector collector;
    receiver->AddHandler(collector.Handler());
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "2:2"})), 0);

    const std::vector<InterprocessMessage> expected = {{2, 2}};
    EXPECT_EQ(collector.WaitFor(1), expected);
    receiver->Close();
}

TEST_F(ChannelTest, RecordsBeforeTheFirstHandlerAreKeptForIt) {
    InterprocessMessageSource source(kBase, true, thread_);
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "1:1", "2:2"})), 0);
    SettleDispatchThread();  // the wake has been handled with no handler

    Collector collector;
    source.AddHandler(collector.Handler());
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "3:3"})), 0);
    const std::vector<InterprocessMessage> expected = {{1, 1}, {2, 2}, {3, 3}};
    EXPECT_EQ(collector.WaitFor(3), expected);
}

TEST_F(ChannelTest, MessagesOfAnotherSizeAreSkipped) {
    const std::vector<std::vector<std::string>> cases = {
        {"4", "1:1", "2:2"},
        {"1:1", "12", "2:2"},
        {"0", "1:1", "65536", "2:2", "7"},
    };
    InterprocessMessageSource source(kBase, true, thread_);
    Collector collector;
    source.AddHandler(collector.Handler());
    std::vector<InterprocessMessage> expected;
    for (const auto& items : cases) {
        std::vector<std::string> args = {"raw", kToPrimary};
        args.insert(args.end(), items.begin(), items.end());
        EXPECT_EQ(RunPeer(Peer(args)), 0);
        expected.push_back({1, 1});
        expected.push_back({2, 2});
        EXPECT_EQ(collector.WaitFor(expected.size()), expected);
    }
}

TEST_F(ChannelTest, SecondReceiverOnAQueueLogsAndReceivesNothing) {
    InterprocessMessageSource source(kBase, true, thread_);
    Collector collector;
    source.AddHandler(collector.Handler());

    test::TempDir logs("ktq-peerlog");
    PeerProcess second(Peer({"--log", logs.path().string(), "listen", kBase, "primary"}));
    ASSERT_EQ(second.ReadLine(), "ready");
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "7:70", "8:80"})), 0);
    const std::vector<InterprocessMessage> expected = {{7, 70}, {8, 80}};
    EXPECT_EQ(collector.WaitFor(2), expected);

    second.WriteLine("quit");
    EXPECT_EQ(second.ReadLine(), "received 0");
    EXPECT_EQ(second.Wait(), 0);
    auto texts = test::ReadLogTexts(logs.path());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Create mail slot failed. Error: ", 0), 0u) << texts[0];

    // The first reader's mailslot outlived the second instance.
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "9:90"})), 0);
    EXPECT_EQ(collector.WaitFor(3).back(), (InterprocessMessage{9, 90}));
}

TEST_F(ChannelTest, SendingWithNoPeerReturnsSilently) {
    const auto run = test::MachineRoot() / "run";
    for (bool peer_was_killed : {false, true}) {
        SCOPED_TRACE(peer_was_killed ? "peer killed" : "peer never ran");
        if (peer_was_killed) {
            // A reader that dies leaves its socket file behind.
            PeerProcess peer(Peer({"listen", kBase, "secondary"}));
            ASSERT_EQ(peer.ReadLine(), "ready");
            peer.Kill();
        }
        {
            test::LogCapture log;
            InterprocessMessageSender sender(kBase + kPrimaryQueueSuffix);
            sender.Send(NetworkError, 0);
            sender.Send(NetworkSuccess, 0);
            EXPECT_TRUE(log.Texts().empty());
        }
        if (!peer_was_killed) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(run, error)) {
                EXPECT_FALSE(entry.is_socket()) << entry.path();
            }
        }
    }
    // A new reader takes over the name the dead one left.
    PeerProcess peer(Peer({"echo", kBase, "secondary"}));
    ASSERT_EQ(peer.ReadLine(), "ready");
    InterprocessMessageSource source(kBase, true, thread_);
    Collector collector;
    source.AddHandler(collector.Handler());
    source.Send(CheckUpgrade, 5);
    source.Send(-1, 0);
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(collector.WaitFor(1), (std::vector<InterprocessMessage>{{CheckUpgrade + 100, 5}}));
}

// The kernel holds about a dozen records per mailslot; the receiver takes them
// off as they come, so a busy handler makes neither the writer wait nor a
// record go missing.
TEST_F(ChannelTest, ABusyHandlerNeitherHoldsUpTheWriterNorLosesRecords) {
    InterprocessMessageSource source(kBase, true, thread_);
    Collector collector;
    source.AddHandler(collector.Handler());
    std::promise<void> release;
    std::promise<void> held;
    thread_->Post([&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();

    constexpr int kCount = 500;
    std::vector<std::string> args = {"send", kToPrimary};
    std::vector<InterprocessMessage> expected;
    for (int i = 0; i < kCount; ++i) {
        args.push_back(std::to_string(i) + ":" + std::to_string(-i));
        expected.push_back({i, -i});
    }
    test::TempDir peer_logs("ktq-peerlog");
    args.insert(args.begin(), {"--log", peer_logs.path().string()});
    // Returns while the handler is still held.
    EXPECT_EQ(RunPeer(Peer(args)), 0);
    EXPECT_TRUE(test::ReadLogTexts(peer_logs.path()).empty());
    release.set_value();
    EXPECT_EQ(collector.WaitFor(kCount), expected);
}

// The receiver's own queue is bounded too: past it the oldest records go, and
// each loss is logged.
TEST_F(ChannelTest, BeyondTheQueueBoundTheOldestRecordsAreDroppedAndLogged) {
    test::LogCapture log;
    InterprocessMessageSource source(kBase, true, thread_);
    Collector collector;
    source.AddHandler(collector.Handler());
    std::promise<void> release;
    std::promise<void> held;
    thread_->Post([&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();

    constexpr int kOver = 5;
    const int count = static_cast<int>(InterprocessMessageReceiver::kMaxQueuedRecords) + kOver;
    std::vector<std::string> args = {"send", kToPrimary};
    for (int i = 0; i < count; ++i) {
        args.push_back(std::to_string(i) + ":0");
    }
    EXPECT_EQ(RunPeer(Peer(args)), 0);
    release.set_value();
    const auto records = collector.WaitFor(InterprocessMessageReceiver::kMaxQueuedRecords);
    ASSERT_EQ(records.size(), InterprocessMessageReceiver::kMaxQueuedRecords);
    EXPECT_EQ(records.front(), (InterprocessMessage{kOver, 0}));
    EXPECT_EQ(records.back(), (InterprocessMessage{count - 1, 0}));
    SettleDispatchThread();
    std::vector<std::string> expected;
    for (int i = 0; i < kOver; ++i) {
        expected.push_back("Drop message, queue full. Id: " + std::to_string(i) + ".");
    }
    EXPECT_EQ(log.Texts(), expected);
}

// The network thread never waits for the wizard: with the wizard's mailslot
// full, a record sent from it is dropped and logged at once.
TEST_F(ChannelTest, TheNetworkThreadNeverWaitsForAFullMailslot) {
    std::error_code error;
    auto stuck = platform::MailslotReader::Create("\\\\.\\mailslot\\" + kToPrimary + ".MessageQueue",
                                                  error);  // a reader that never reads
    ASSERT_TRUE(stuck) << error.message();

    test::LogCapture log;
    ThreadManager manager;
    manager.Start();
    EXPECT_FALSE(RunOnThread(manager.network_thread, [] { return CurrentThreadMayBlock(); }));
    EXPECT_TRUE(RunOnThread(manager.logic_thread, [] { return CurrentThreadMayBlock(); }));

    // Even a sender willing to wait an hour elsewhere.
    InterprocessMessageSender sender(kToPrimary, std::chrono::hours(1));
    constexpr int kCount = 40;
    RunOnThread(manager.network_thread, [&] {
        for (int i = 0; i < kCount; ++i) {
            sender.Send(NetworkError, i);
        }
        return 0;
    });
    manager.Stop();

    int queued = 0;
    unsigned char bytes[8];
    std::size_t size = 0;
    std::uint32_t uid = 0;
    while (stuck->Read(bytes, sizeof(bytes), size, uid, error)) {
        ++queued;
    }
    const auto texts = log.Texts();
    const auto dropped = std::count(texts.begin(), texts.end(),
                                    "Write message to mail slot failed. Error: " +
                                        std::to_string(EAGAIN) + ".");
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(queued + dropped, kCount);
}

// The service account's group owns run/; the wizard's account is a member.
constexpr int kServiceGroup = 4321;

TEST_F(ChannelTest, RecordsFromRootAndMembersOfTheRunGroupArrive) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run peers under other user and group ids";
    }
    // run/ belongs to the service group; what is made in it inherits the group.
    std::error_code error;
    const auto run = platform::MachineFolder("run", error);
    ASSERT_FALSE(error) << error.message();
    ::chmod(test::MachineRoot().c_str(), 0751);
    ASSERT_EQ(::chown(run.c_str(), static_cast<uid_t>(-1), kServiceGroup), 0);
    ::chmod(run.c_str(), 02770);

    InterprocessMessageSource source(kBase, true, thread_);
    Collector collector;
    source.AddHandler(collector.Handler());
    const std::string member = std::to_string(kServiceGroup);
    EXPECT_EQ(RunPeer(Peer({"--gid", member, "--uid", "5555", "send", kToPrimary, "1:0"})), 0);
    EXPECT_EQ(RunPeer(Peer({"send", kToPrimary, "2:0"})), 0);  // root
    const std::vector<InterprocessMessage> expected = {{1, 0}, {2, 0}};
    EXPECT_EQ(collector.WaitFor(2), expected);
}

// A receiver that is not root, as the wizard runs: its own user, root and the
// run group's members are heard; another account that reached the mailslot
// (its folder left open to everyone) is dropped and logged.
TEST_F(ChannelTest, RecordFromAnotherUserIsDroppedAndLogged) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run peers under other user and group ids";
    }
    std::error_code error;
    const auto run = platform::MachineFolder("run", error);
    ASSERT_FALSE(error) << error.message();
    ::chmod(test::MachineRoot().c_str(), 0755);
    ASSERT_EQ(::chown(run.c_str(), static_cast<uid_t>(-1), kServiceGroup), 0);
    ::chmod(run.c_str(), 02777);
    test::TempDir peer_logs("ktq-peerlog");
    ::chmod(peer_logs.path().c_str(), 0777);

    auto open_to_everyone = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(run)) {
            ::chmod(entry.path().c_str(), 0666);
        }
    };
    open_to_everyone();  // what earlier tests left there
    const std::string group = std::to_string(kServiceGroup);
    PeerProcess wizard(Peer({"--gid", group, "--uid", "5555", "--log", peer_logs.path().string(),
                             "listen", kBase, "secondary"}));
    ASSERT_EQ(wizard.ReadLine(), "ready");
    open_to_everyone();
    const std::string to_wizard = kBase + kPrimaryQueueSuffix;
    // The stranger writes first: once the last record is in, its drop is logged.
    EXPECT_EQ(RunPeer(Peer({"--gid", "6666", "--uid", "6666", "send", to_wizard, "4:0"})), 0);
    EXPECT_EQ(RunPeer(Peer({"send", to_wizard, "1:0"})), 0);  // root
    EXPECT_EQ(RunPeer(Peer({"--gid", "7777", "--uid", "5555", "send", to_wizard, "2:0"})), 0);
    EXPECT_EQ(RunPeer(Peer({"--gid", group, "--uid", "7000", "send", to_wizard, "3:0"})), 0);
    wizard.WriteLine("expect 3");
    EXPECT_EQ(wizard.ReadLine(), "received 3");
    EXPECT_EQ(wizard.Wait(), 0);
    EXPECT_EQ(test::ReadLogTexts(peer_logs.path()),
              (std::vector<std::string>{"Drop message from another user. Uid: 6666."}));
}

TEST(InterprocessMessage, IsTwoHostOrderWordsOfEightBytes) {
    InterprocessMessage record{SwitchCgiDomain, -2};
    unsigned char bytes[8];
    std::memcpy(bytes, &record, sizeof(bytes));
    const unsigned char expected[8] = {4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
}

}  // namespace
}  // namespace taliq::base
