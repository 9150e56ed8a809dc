#pragma once

// The process's threads with the test's own thread as the UIThread, a cgi
// session logged in at the Taliq test peer, and the KELTO SDK pointed at a
// KELTO test peer, all over loopback sockets.

#include <functional>
#include <string>
#include <vector>

#include "common/kelto_sdk/kelto_sdk.h"
#include "peers/kelto/kelto_peer.h"
#include "service/login/login_fixture.h"
#include "support/ui_pump.h"

namespace taliq::test {

class PresenceFixture : public LoginFixture {
protected:
    void SetUp() override {
        LoginFixture::SetUp();
        StoreCredentials(peer_.cgi().account().vid, peer_.cgi().IssueSessionKey(),
                         peer_.cgi().account().refresh_token);
        platform::kelto::SdkSettings settings;
        settings.connect_to = {kelto_.ConnectTo()};
        platform::kelto::SetSdkSettings(settings);
    }

    void TearDown() override {
        for (const auto& stop : stops_) {
            stop();
        }
        // What the stops posted to this thread, then to the others.
        bool ran = false;
        Threads()->ui_thread->Post([&] { ran = true; });
        EXPECT_TRUE(PumpUntil([&] { return ran; }));
        LoginFixture::TearDown();
        platform::kelto::ResetSdkSettings();
    }

    // Called at the end of the test, in order.
    void AtEnd(std::function<void()> stop) { stops_.push_back(std::move(stop)); }

    static std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }

    peer::kelto::KeltoPeer kelto_;

private:
    std::vector<std::function<void()>> stops_;
};

}  // namespace taliq::test
