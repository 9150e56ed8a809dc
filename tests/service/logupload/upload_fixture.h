/*
 * Lets tests run real uploads without leaving the machine. SetUp makes the client accept the
 * peer's certificates and sends the log host's connections to the peer's port, then creates a
 * session on the shared network thread. OnLogicThread starts the work there and blocks the test
 * until its callback reports.
 */
#pragma once

// The log-collection endpoint of a Taliq test peer over HTTPS on loopback, the
// process's network settings pointed at it, and the process's threads.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "common/base/thread/thread_manager.h"
#include "common/network/network_settings.h"
#include "common/network/session.h"
#include "peers/taliq/cgi_service.h"
#include "peers/taliq/log_collection_service.h"
#include "service/logupload/log_upload_form.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::test {

// Bounds the wait, so a callback that never comes fails the test instead of hanging it.
inline constexpr auto kUploadGiveUpAfter = std::chrono::seconds(60);

class UploadThreadsEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        auto threads = base::ThreadManager::Instance();
        if (threads->network_thread) {
            threads->Stop();
        }
    }
};

inline peer::PeerOptions LogPeerOptions() {
    peer::PeerOptions options;
    options.host_names.push_back(logic::kDefaultLogCollectionHost);
    return options;
}

class UploadFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto threads = base::ThreadManager::Instance();
        // Each suite using the fixture comes through here, but network_thread is set after the
        // first, so the threads start once for the process. gtest owns the environment that stops
        // them.
        if (!threads->network_thread) {
            ::testing::AddGlobalTestEnvironment(new UploadThreadsEnvironment);
            threads->Start();
        }
    }

    void SetUp() override {
        network::NetworkSettings settings;
        settings.ca_file = dir_.path() / "cacert.pem";
        peer_.certificates().WriteCaBundle(settings.ca_file);
        // Hashes the file as written, so the bundle must be on disk first.
        settings.expected_ca_md5 = peer::Md5Hex(ReadFile(settings.ca_file));
        settings.connect_to = {std::string(logic::kDefaultLogCollectionHost) + ":443:127.0.0.1:" +
                               std::to_string(peer_.https_port())};
        network::SetNetworkSettings(settings);
        session_ = std::make_shared<network::Session>(
            Threads()->network_thread, std::shared_ptr<base::InterprocessMessageSource>());
    }

    static std::shared_ptr<base::ThreadManager> Threads() { return base::ThreadManager::Instance(); }

    // Runs what is queued on the logic thread.
    static void DrainLogic() {
        // Must not be called on the logic thread, which would then wait for itself.
        std::promise<void> done;
        Threads()->logic_thread->Post([&] { done.set_value(); });
        done.get_future().wait();
    }

    // Runs `work` on the logic thread and waits for the result it reports.
    template <typename Work>
    std::shared_ptr<logic::Result> OnLogicThread(Work work) {
        // Shared, so a callback arriving after the timeout still finds a live promise. It may
        // report once only; a second set_value throws.
        auto done = std::make_shared<std::promise<std::shared_ptr<logic::Result>>>();
        auto future = done->get_future();
        Threads()->logic_thread->Post([work, done] {
            work([done](const std::shared_ptr<logic::Result>& result) { done->set_value(result); });
        });
        if (future.wait_for(kUploadGiveUpAfter) != std::future_status::ready) {
            ADD_FAILURE() << "no result";
            return nullptr;
        }
        return future.get();
    }

    // Order matters: logs_ needs peer_ built first, and dir_ is destroyed last.
    TempDir dir_{"ktq-upl"};
    LogCapture log_;
    peer::TaliqPeer peer_{LogPeerOptions()};
    peer::LogCollectionService logs_{peer_.router()};
    std::shared_ptr<network::Session> session_;
};

}  // namespace taliq::test
