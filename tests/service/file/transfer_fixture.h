#pragma once

// File transfers against the Taliq test peer over real loopback sockets: the
// cgi over HTTPS with the peer's CA, the Brel service on its own port, and the
// transfers started on the send-file and receive-file threads as the managers
// start them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <type_traits>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "common/network/cgi_session.h"
#include "common/network/session_fixture.h"
#include "peers/taliq/brel/brel_service.h"
#include "peers/taliq/cgi_service.h"
#include "platform/threads/threads.h"
#include "service/file/transfer/file_transfer.h"
#include "service/result/result.h"
#include "support/wait.h"

namespace taliq::test {

// The four codes of a Result, compared as one value.
struct Codes {
    std::int32_t logic = 0;
    std::int32_t transport = 0;
    std::int32_t status = 0;
    std::int32_t transfer = 0;

    bool operator==(const Codes&) const = default;
};

inline Codes CodesOf(const logic::Result& result) {
    return {result.code, result.transportError, result.serverStatus, result.transferError};
}

inline std::ostream& operator<<(std::ostream& out, const Codes& codes) {
    return out << "{" << codes.logic << ", " << codes.transport << ", " << codes.status << ", "
               << codes.transfer << "}";
}

inline std::string RandomBytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// Runs what is queued on `thread` now (and what that posts to it first).
inline void Drain(const std::shared_ptr<base::Thread>& thread) {
    std::promise<void> done;
    thread->Post([&] { done.set_value(); });
    done.get_future().wait();
}

// Starts `transfer` (an uploader or a downloader) on `thread`, runs
// `after_start` once the start has run, and waits for its one completion,
// which may come on a library thread; also checks that no second one follows.
template <typename Transfer>
std::shared_ptr<logic::Result> FinishTransfer(const std::shared_ptr<Transfer>& transfer,
                                              const std::shared_ptr<base::Thread>& thread,
                                              const std::function<void()>& after_start = {}) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<std::shared_ptr<logic::Result>>>();
    auto finished = done->get_future();
    transfer->SetCallback([calls, done](const std::shared_ptr<logic::Result>& result) {
        if (calls->fetch_add(1) == 0) {
            done->set_value(result);
        }
    });
    thread->Post([transfer] {
        if constexpr (std::is_base_of_v<logic::FileUploader, Transfer>) {
            transfer->Upload();
        } else {
            transfer->Download();
        }
    });
    Drain(thread);
    if (after_start) {
        after_start();
    }
    if (finished.wait_for(kWaitLimit) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return nullptr;
    }
    Drain(thread);
    EXPECT_EQ(calls->load(), 1);
    return finished.get();
}

class TransferFixture : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        cgi_peer_ = std::make_unique<peer::CgiPeer>();
        brel_ = std::make_unique<peer::BrelService>(cgi_peer_->cgi());
        network::NetworkSettings settings;
        settings.ca_file = ca_dir_ / "cacert.pem";
        settings.expected_ca_md5 = cgi_peer_->WriteCaBundle(settings.ca_file);
        settings.connect_to = cgi_peer_->ConnectTo();
        cgi_session_ = std::make_shared<network::CgiSession>(NetworkThread(), nullptr, settings);
        cgi_session_->SetVidAndSessionKey(cgi_peer_->cgi().account().vid,
                                          cgi_peer_->cgi().IssueSessionKey());
        session_ = MakeSession();
    }

    void TearDown() override {
        cgi_session_.reset();
        session_.reset();
        SessionFixture::TearDown();
        brel_.reset();
        cgi_peer_.reset();
    }

    // Starts `transfer` (an uploader or a downloader) on `thread` and waits
    // for its one completion; also checks that no second one follows.
    template <typename Transfer>
    std::shared_ptr<logic::Result> Run(const std::shared_ptr<Transfer>& transfer,
                                       const std::shared_ptr<base::Thread>& thread) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::promise<std::shared_ptr<logic::Result>>>();
        auto finished = done->get_future();
        thread->Post([transfer, calls, done, thread] {
            transfer->SetCallback([calls, done, thread](const std::shared_ptr<logic::Result>& r) {
                EXPECT_EQ(platform::CurrentThreadId(), thread->id());
                if (calls->fetch_add(1) == 0) {
                    done->set_value(r);
                }
            });
            if constexpr (std::is_base_of_v<logic::FileUploader, Transfer>) {
                transfer->Upload();
            } else {
                transfer->Download();
            }
        });
        if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return nullptr;
        }
        std::shared_ptr<logic::Result> result = finished.get();
        // Anything queued behind the completion on that thread has run.
        Drain(thread);
        EXPECT_EQ(calls->load(), 1);
        return result;
    }

    static std::shared_ptr<base::Thread> SendFileThread() {
        return base::ThreadManager::Instance()->send_file_thread;
    }
    static std::shared_ptr<base::Thread> ReceiveFileThread() {
        return base::ThreadManager::Instance()->receive_file_thread;
    }

    std::unique_ptr<peer::CgiPeer> cgi_peer_;
    std::unique_ptr<peer::BrelService> brel_;
    std::shared_ptr<network::CgiSession> cgi_session_;
    std::shared_ptr<network::Session> session_;
    TempDir files_{"ktq-file"};
};

}  // namespace taliq::test
