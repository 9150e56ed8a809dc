#pragma once

// File transfer with the CDN as well: the CDN test server on 127.0.0.2 (with a
// key pair made at test time), the cgi "tq_getcdnrule" of the Taliq peer
// naming it, a real login session that logs in to the peer, and the CDN
// manager on a temporary root with short periods and a clock the test moves.
// Besides, a KELTO file store laid out on disk:
// <install>/Files/Common/<first two>/<id>.dat.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cdn/comm/xlogger.h"
#include "cdn/net/net_config.h"
#include "cdn/net/pack_service.h"
#include "peers/taliq/cdn/cdn_rule_bytes.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "service/config/config_manager.h"
#include "service/file/cdn/cdn_manager.h"
#include "service/file/transfer_fixture.h"
#include "service/login/taliq_login_session.h"
#include "support/wait.h"

namespace taliq::test {

// A KELTO installation with just its file store.
class KeltoFileStore {
public:
    const std::filesystem::path& install() const { return root_.path(); }
    std::filesystem::path common() const { return root_.path() / "Files" / "Common"; }
    std::filesystem::path Put(const std::string& id, const std::string& content) {
        std::filesystem::path folder = common() / id.substr(0, 2);
        std::filesystem::create_directories(folder);
        std::filesystem::path file = folder / (id + ".dat");
        WriteFile(file, content);
        return file;
    }

private:
    TempDir root_{"ktq-kelto"};
};

class CdnFixture : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        keys_ = peer::makeCdnTestKeyPair();
        ASSERT_FALSE(keys_.modulusHex.empty());
        cdn_server_ = std::make_unique<peer::CdnTestServer>("127.0.0.2", 0);
        cdn_server_->enableUploads(keys_.privatePem);
        cgi_peer_->cgi().SetCdnRule(peer::MakeLoopbackCdnRuleBytes());

        std::filesystem::create_directories(files_ / "config");
        WriteFile(files_ / "config" / logic::kClientKeyFileName,
                  "client_key:" + cgi_peer_->cgi().account().client_key + "\n");
        config_ = std::make_shared<logic::ConfigManager>(files_ / "config");
        login_ = std::make_shared<logic::TaliqLoginSession>(std::chrono::hours(1));
        ASSERT_TRUE(login_->Initialize(cgi_session_, config_, LogicThread()));
    }

    void TearDown() override {
        logic::CdnManager::Uninitialize();
        CPackService::instance()->stopAllHandlers();
        XLogSetOutputHook(nullptr);
        Drain(LogicThread());
        cdn_.reset();
        login_.reset();
        config_.reset();
        cdn_server_.reset();
        setCdnNetConfig(CdnNetConfig());
        TransferFixture::TearDown();
    }

    logic::CdnManagerOptions CdnOptions() {
        logic::CdnManagerOptions options;
        options.root = files_ / "cdn";
        options.download_dir = files_ / "temp" / "DownloadFiles";
        options.retry_delay = std::chrono::milliseconds(20);
        options.clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(now_seconds_.load()));
        };
        CdnNetConfig net;
        net.ports = {cdn_server_->port(), cdn_server_->port(), cdn_server_->port()};
        net.timerPassMs = 5;
        net.receiveWaitPendingMs = 2;
        net.receiveWaitMs = 5;
        net.speedTestWaitMs = 500;
        options.net_config = net;
        options.rsa_key = pbc::cdn::CdnRsaPublicKey{keys_.modulusHex, keys_.exponentHex};
        return options;
    }

    void MakeCdnManager(logic::CdnManagerOptions options) {
        cdn_ = std::make_shared<logic::CdnManager>(std::move(options));
        ASSERT_TRUE(cdn_->Initialize(login_, cgi_session_));
    }

    // Logs in, which fetches the rules; waits until the manager has them.
    void Configure() {
        login_->Start();
        ASSERT_TRUE(WaitUntil([&] { return cdn_->configured(); }));
    }

    void AdvanceClock(std::chrono::seconds by) { now_seconds_ += by.count(); }

    peer::CdnTestKeyPair keys_;
    std::unique_ptr<peer::CdnTestServer> cdn_server_;
    std::shared_ptr<logic::ConfigManager> config_;
    std::shared_ptr<logic::TaliqLoginSession> login_;
    std::shared_ptr<logic::CdnManager> cdn_;
    std::atomic<std::int64_t> now_seconds_{3600000};
    KeltoFileStore store_;
};

}  // namespace taliq::test
