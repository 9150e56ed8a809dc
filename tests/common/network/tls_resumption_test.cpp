#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace taliq {
namespace {

using peer::Answer;
using test::Outcome;

class TlsResumptionTest : public test::SessionFixture {};

// A message after the server closed the last connection goes out on a fresh
// one, whose handshake resumes the last session with the same host and port;
// another host or port, though served by the same server (which would resume
// any session it is offered), starts with a full handshake of its own.
TEST_F(TlsResumptionTest, AFreshConnectionResumesOnlyTheSessionOfItsOwnHostAndPort) {
    peer::TaliqPeer peer;
    peer.router().SetHandler("/cgi-bin/tq_sendmsg", [](const peer::RecordedRequest&) {
        Answer answer = Answer::Ok("sent");
        answer.close_after = true;
        return answer;
    });
    std::filesystem::path bundle = ca_dir_ / "cacert.pem";
    peer.certificates().WriteCaBundle(bundle);
    const std::string port = std::to_string(peer.https_port());
    network::NetworkSettings settings;
    settings.ca_file = bundle;
    settings.expected_ca_md5 = test::Md5Hex(test::ReadFile(bundle));
    settings.connect_to = {"cgi.taliq.com:443:127.0.0.1:" + port,
                           "cgi.taliq.com:8443:127.0.0.1:" + port,
                           "proxycgi.taliq.com:443:127.0.0.1:" + port};
    auto session = MakeSession(nullptr, &settings);

    struct Case {
        std::string origin;
        bool resumed;
    };
    const std::vector<Case> cases = {
        {"https://cgi.taliq.com", false},
        {"https://cgi.taliq.com", true},
        {"https://cgi.taliq.com:8443", false},
        {"https://proxycgi.taliq.com", false},
        {"https://cgi.taliq.com:8443", true},
        {"https://proxycgi.taliq.com", true},
        {"https://cgi.taliq.com", true},
    };
    std::vector<std::uint16_t> client_ports;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin + (c.resumed ? " again" : " first"));
        auto request = MakeRequest(c.origin + "/cgi-bin/tq_sendmsg?inputf=pb&outputf=pb");
        request->body = "message";
        request->send_once = true;
        Outcome outcome = Send(session, request);
        ASSERT_TRUE(outcome.response);
        // Verification stays on for a resumed session.
        EXPECT_EQ(outcome.response->curl_code, 0);
        EXPECT_EQ(outcome.response->ssl_verify_result, 0);
        EXPECT_EQ(outcome.response->body, "sent");
        peer::RecordedRequest arrived = peer.router().Requests().back();
        EXPECT_TRUE(arrived.tls);
        EXPECT_EQ(arrived.tls_resumed, c.resumed);
        client_ports.push_back(arrived.client_port);
    }
    // Each message on a connection of its own.
    std::sort(client_ports.begin(), client_ports.end());
    EXPECT_EQ(std::unique(client_ports.begin(), client_ports.end()), client_ports.end());
    EXPECT_EQ(peer.router().Requests().size(), cases.size());
}

}  // namespace
}  // namespace taliq
