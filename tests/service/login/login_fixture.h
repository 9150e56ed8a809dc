#pragma once

// A cgi session pointed at a Taliq test peer over real loopback sockets, the
// configuration manager on a temporary config folder, and the process's
// threads (started once, stopped after the last test).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/network_settings.h"
#include "peers/taliq/cgi_service.h"
#include "service/config/config_manager.h"
#include "service/login/taliq_login_session.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::test {

// Only a bound on a wait for something that must happen.
inline constexpr auto kGiveUpAfter = std::chrono::seconds(60);

class ThreadsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        auto threads = base::ThreadManager::Instance();
        if (threads->network_thread) {
            threads->Stop();
        }
    }
};

// Counts calls of each listener, in the order they came.
class ListenerLog {
public:
    logic::TaliqLoginSession::Listener Listener(int id) {
        return [this, id] {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(id);
            changed_.notify_all();
        };
    }
    // Waits until `count` calls were made in all.
    bool WaitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGiveUpAfter, [&] { return calls_.size() >= count; });
    }
    std::vector<int> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> calls_;
};

class LoginFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto threads = base::ThreadManager::Instance();
        if (!threads->network_thread) {
            ::testing::AddGlobalTestEnvironment(new ThreadsEnvironment);
            threads->Start();
        }
    }

    void SetUp() override {
        network::NetworkSettings settings;
        settings.ca_file = dir_.path() / "cacert.pem";
        settings.expected_ca_md5 = peer_.WriteCaBundle(settings.ca_file);
        settings.connect_to = peer_.ConnectTo();
        cgi_session_ = std::make_shared<network::CgiSession>(Threads()->network_thread, nullptr,
                                                             settings);
        std::filesystem::create_directories(config_dir());
        WriteFile(config_dir() / logic::kClientKeyFileName,
                  "client_key:" + peer_.cgi().account().client_key + "\r\n");
        config_ = std::make_shared<logic::ConfigManager>(config_dir());
    }

    void TearDown() override {
        // Let completions still queued run, then let the sessions go on the
        // running network thread.
        Drain();
        cgi_session_.reset();
        config_.reset();
        Drain();
    }

    static std::shared_ptr<base::ThreadManager> Threads() { return base::ThreadManager::Instance(); }

    // Runs what is queued on the network thread, then on the logic thread.
    static void Drain() {
        for (const auto& thread : {Threads()->network_thread, Threads()->logic_thread,
                                   Threads()->network_thread, Threads()->logic_thread}) {
            std::promise<void> done;
            thread->Post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }

    std::shared_ptr<logic::TaliqLoginSession> MakeLoginSession(
        std::chrono::steady_clock::duration retry_delay = std::chrono::hours(1)) {
        auto session = std::make_shared<logic::TaliqLoginSession>(retry_delay);
        EXPECT_TRUE(session->Initialize(cgi_session_, config_));
        return session;
    }

    // What the service module does at start: the stored credentials, also in
    // the cgi session.
    void StoreCredentials(std::uint64_t vid, const std::string& skey, const std::string& refresh) {
        config_->SetLoginCredentials(vid, skey, refresh);
        cgi_session_->SetVidAndSessionKey(vid, skey);
    }

    // Waits until the session has taken `count` failed attempts.
    static bool WaitForFailures(const logic::TaliqLoginSession& session, int count) {
        const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
        while (session.failed_attempts() < count) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::size_t Count(const std::string& cgi) { return peer_.cgi().RecordsFor(cgi).size(); }

    // A cgi call of a valid session, made from the logic thread; returns what
    // the peer saw of it.
    peer::CgiRecord ProbeCall() {
        std::promise<void> done;
        auto cgi = cgi_session_;
        Threads()->logic_thread->Post([&, cgi] {
            cgi->QueryActivatedUser(
                [&](const std::shared_ptr<network::Response>&,
                    const std::shared_ptr<protocol::QueryActivatedUserResponsePackage>&) {
                    done.set_value();
                });
        });
        EXPECT_EQ(done.get_future().wait_for(kGiveUpAfter), std::future_status::ready);
        auto records = peer_.cgi().RecordsFor("tq_get_tqlogin_num");
        return records.empty() ? peer::CgiRecord{} : records.back();
    }

    std::filesystem::path config_dir() const { return dir_.path() / "config"; }

    TempDir dir_{"ktq-login"};
    LogCapture log_;
    peer::CgiPeer peer_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<logic::ConfigManager> config_;
};

}  // namespace taliq::test
