/*
 * Gives network tests running process threads, fresh state for each test, and a blocking way to
 * run one request. A test builds a session with MakeSession and a request with MakeRequest, then
 * hands both to Send, which posts the sending to the logic thread and blocks the caller until the
 * completion has filled an Outcome. Because of that wait, Send has to be called from some thread
 * other than the logic thread. The observer at the end records announced messages under a lock, so
 * a test can read them from its own thread.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/proxy/proxy_config.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/network_state.h"
#include "common/network/session.h"
#include "peers/taliq/http_peer.h"
#include "platform/threads/threads.h"
#include "support/temp_dir.h"

namespace taliq::test {

// What one request brought back to the thread that sent it.
struct Outcome {
    std::uint64_t id = 0;
    std::shared_ptr<network::Response> response;
    std::vector<std::string> pieces;
    bool completion_on_sending_thread = false;
    // Starts true because each piece ANDs its own result in; it stays true when no piece arrived,
    // so it says something only together with a check of the pieces.
    bool pieces_on_sending_thread = true;
};

using peer::Md5Hex;

// Stops the process's threads after the last test, before static destruction.
class ThreadsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        auto threads = base::ThreadManager::Instance();
        // A null network_thread stands for threads that are not running, the same test
        // SetUpTestSuite makes before starting them.
        if (threads->network_thread) {
            threads->Stop();
        }
    }
};

// The process's threads run for the whole test program; every test gets a
// fresh network state and proxy record.
class SessionFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto threads = base::ThreadManager::Instance();
        // A second suite in the same program finds the threads running and skips this, so the
        // environment is registered once. googletest takes ownership of the environment, hence the
        // bare new.
        if (!threads->network_thread) {
            ::testing::AddGlobalTestEnvironment(new ThreadsEnvironment);
            threads->Start();
        }
    }

    void SetUp() override {
        network::NetworkState::CreateInstance();
        base::ProxyConfig::CreateInstance();
    }

    // Sessions let go of themselves on the network thread; wait for that, so no
    // test's session outlives it.
    void TearDown() override {
        // A task queued ahead of the first marker may post another, which lands behind that
        // marker; the second round covers it.
        for (int round = 0; round < 2; ++round) {
            std::promise<void> drained;
            // The task refers to a local promise, so the wait has to come before the loop body
            // ends.
            NetworkThread()->Post([&] { drained.set_value(); });
            drained.get_future().wait();
        }
    }

    static std::shared_ptr<base::Thread> NetworkThread() {
        return base::ThreadManager::Instance()->network_thread;
    }
    static std::shared_ptr<base::Thread> LogicThread() {
        return base::ThreadManager::Instance()->logic_thread;
    }

    // A session that trusts `ca_file` (or nothing in particular) and sends the
    // Taliq host names to the peer.
    std::shared_ptr<network::Session> MakeSession(
        std::shared_ptr<network::NetworkObserver> observer = nullptr,
        const network::NetworkSettings* settings = nullptr) {
        // Declared outside the branch because settings may point at it until the constructor call
        // has returned. A caller's settings replace these defaults as a whole; nothing is merged.
        network::NetworkSettings own;
        if (settings == nullptr) {
            own.ca_file = ca_dir_ / "cacert.pem";
            own.expected_ca_md5 = "00000000000000000000000000000000";
            settings = &own;
        }
        return std::make_shared<network::Session>(NetworkThread(), std::move(observer), *settings);
    }

    static std::shared_ptr<network::Request> MakeRequest(const std::string& url,
                                                         std::int32_t timeout_ms = 5000) {
        auto request = std::make_shared<network::Request>();
        request->url = url;
        // One value serves both limits; a test that needs them to differ changes the request
        // afterwards.
        request->connect_timeout_ms = timeout_ms;
        request->total_timeout_ms = timeout_ms;
        return request;
    }

    // Sends from the logic thread and waits for the completion there.
    static Outcome Send(const std::shared_ptr<network::Session>& session,
                        const std::shared_ptr<network::Request>& request, bool stream = false) {
        // Outcome and promise are shared because this function can give up waiting while the
        // callbacks are still pending; their copies keep both alive.
        auto outcome = std::make_shared<Outcome>();
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto logic = LogicThread();
        logic->Post([=] {
            auto on_thread = [logic] { return platform::CurrentThreadId() == logic->id(); };
            network::Session::CompletionCallback completion =
                [=](const std::shared_ptr<network::Response>& response) {
                    outcome->response = response;
                    outcome->completion_on_sending_thread = on_thread();
                    done->set_value();
                };
            if (stream) {
                // The id is stored while this task still occupies the logic thread, so a
                // completion that arrives there as a later task finds it set.
                outcome->id = session->SendWithDataCallback(
                    request,
                    [=](const std::string& piece) {
                        outcome->pieces.push_back(piece);
                        outcome->pieces_on_sending_thread &= on_thread();
                    },
                    completion);
            } else {
                outcome->id = session->Send(request, completion);
            }
        });
        // On giving up, the Outcome returned has a null response, which a caller must not read
        // through.
        if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion for " << request->url;
            return {};
        }
        return *outcome;
    }

    static std::string Url(const peer::TaliqPeer& peer, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer.http_port()) + path;
    }

    TempDir ca_dir_{"ktq-ca"};
};

// Collects the messages a session announces.
class RecordingObserver : public network::NetworkObserver {
public:
    void Send(std::int32_t id, std::int32_t parameter) override {
        std::lock_guard lock(mutex_);
        // Packs both numbers into one: id 8 with parameter 0 becomes 800, and Ids() divides back
        // to 8. This holds for parameters from 0 to 99; 8 with 100 would read as 9.
        messages_.push_back(id * 100 + parameter);
    }
    std::vector<std::int32_t> Ids() {
        std::lock_guard lock(mutex_);
        std::vector<std::int32_t> ids;
        for (std::int32_t value : messages_) {
            ids.push_back(value / 100);
        }
        return ids;
    }

private:
    std::mutex mutex_;
    std::vector<std::int32_t> messages_;
};

}  // namespace taliq::test
