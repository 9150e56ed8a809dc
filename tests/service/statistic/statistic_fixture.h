#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/thread/thread_manager.h"
#include "common/network/network_state.h"
#include "common/network/session.h"
#include "peers/taliq/stats/statistic_service.h"
#include "service/statistic/statistic_manager.h"
#include "support/temp_dir.h"

namespace taliq::test {

// Long enough never to be reached by a working test.
inline constexpr std::chrono::seconds kPatience{60};

// Stops the process's threads after the last test, before static destruction.
class StatisticThreadsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        auto threads = base::ThreadManager::Instance();
        if (threads->network_thread) {
            threads->Stop();
        }
    }
};

// A statistic manager in a temporary folder whose uploads go to the test
// peer's statistics endpoint over loopback.
class StatisticFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto threads = base::ThreadManager::Instance();
        if (!threads->network_thread) {
            ::testing::AddGlobalTestEnvironment(new StatisticThreadsEnvironment);
            threads->Start();
        }
    }

    void SetUp() override { network::NetworkState::CreateInstance(); }

    // Sessions let go of themselves on the network thread; wait for that.
    void TearDown() override {
        for (int round = 0; round < 2; ++round) {
            Drain(base::ThreadManager::Instance()->logic_thread);
            Drain(base::ThreadManager::Instance()->network_thread);
        }
    }

    static void Drain(const std::shared_ptr<base::Thread>& thread) {
        std::promise<void> drained;
        thread->Post([&] { drained.set_value(); });
        drained.get_future().wait();
    }
    // Every task posted to the LogicThread so far has run (and the records
    // they posted in turn, up to `rounds` deep).
    static void DrainLogic(int rounds = 2) {
        for (int i = 0; i < rounds; ++i) {
            Drain(base::ThreadManager::Instance()->logic_thread);
        }
    }
    static void OnLogic(std::function<void()> task) {
        std::promise<void> done;
        base::ThreadManager::Instance()->logic_thread->Post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }

    logic::StatisticManagerOptions Options() const {
        logic::StatisticManagerOptions options;
        options.folder = dir_ / "Statistic" / "Service";
        options.first_upload_delay = std::chrono::hours(1);
        options.upload_period = std::chrono::hours(1);
        return options;
    }

    std::shared_ptr<logic::StatisticManager> MakeManager() { return MakeManager(Options()); }
    std::shared_ptr<logic::StatisticManager> MakeManager(logic::StatisticManagerOptions options) {
        network::NetworkSettings settings;
        settings.ca_file = dir_ / "no-ca.pem";
        settings.expected_ca_md5 = "00000000000000000000000000000000";
        settings.connect_to = {peer::StatisticConnectTo(peer_)};
        auto session = std::make_shared<network::Session>(
            base::ThreadManager::Instance()->network_thread,
            std::shared_ptr<network::NetworkObserver>(), settings);
        auto manager =
            std::make_shared<logic::StatisticManager>("Service", session, std::move(options));
        manager->SetIdleCallback([this] {
            std::lock_guard lock(mutex_);
            ++idle_;
            changed_.notify_all();
        });
        return manager;
    }

    // Waits until uploads ended `count` times in all.
    bool WaitIdle(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return idle_ >= count; });
    }
    int IdleCount() {
        std::lock_guard lock(mutex_);
        return idle_;
    }

    TempDir dir_{"ktq-stat"};
    peer::TaliqPeer peer_{peer::PeerOptions::Plain()};
    peer::StatisticService stats_{peer_.router()};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int idle_ = 0;
};

// The lines of a file as written (line ends cut at CRLF).
inline std::vector<std::string> FileLines(const std::filesystem::path& path) {
    std::string content = ReadFile(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

}  // namespace taliq::test
