#pragma once

// A KELTO test peer, the SDK pointed at it, real logging, and a UIThread that
// is the test's own thread: SDK events posted to it run when the test pumps.

#include <chrono>
#include <memory>

#include "common/base/thread/thread_manager.h"
#include "common/base/thread/ui_thread.h"
#include "peers/kelto/kelto_peer.h"
#include "common/kelto_sdk/kelto_sdk.h"
#include "support/log_capture.h"
#include "support/ui_pump.h"

namespace taliq::test {

class KeltoSdkFixture {
public:
    KeltoSdkFixture() {
        platform::kelto::SdkSettings settings;
        settings.connect_to = {peer.ConnectTo()};
        platform::kelto::SetSdkSettings(settings);
        ui_thread_ = std::make_shared<base::UIThread>("UIThread");
        ui_thread_->Start();
        base::ThreadManager::Instance()->ui_thread = ui_thread_;
    }
    ~KeltoSdkFixture() {
        base::ThreadManager::Instance()->ui_thread.reset();
        ui_thread_->Stop();
        platform::kelto::ResetSdkSettings();
    }

    // Runs posted tasks until `done` holds (or a generous bound passes).
    template <typename Done>
    bool PumpUntil(Done done) {
        return test::PumpUntil(done, std::chrono::seconds(10));
    }

    LogCapture log;
    peer::kelto::KeltoPeer peer;

private:
    std::shared_ptr<base::Thread> ui_thread_;
};

}  // namespace taliq::test
