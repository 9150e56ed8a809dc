#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "session_fixture.h"

namespace taliq {
namespace {

using peer::Answer;
using test::Outcome;

class SendOnceTest : public test::SessionFixture {};

// A request marked send-once (a message) reaches the server at most once:
// failures after its bytes went out are reported, not retried. Failures that
// cannot have reached the server are retried as for any request.
TEST_F(SendOnceTest, ATransportFailureAfterTheRequestWentOutIsNotRetried) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/close", [](const peer::RecordedRequest&) { return Answer::Close(); });
    peer.router().SetHandler("/hold", [](const peer::RecordedRequest&) { return Answer::Hold(); });
    peer.router().SetHandler("/stall", [](const peer::RecordedRequest&) {
        Answer answer = Answer::Ok(std::string(100, 'x'));
        answer.stall_after_body_bytes = 10;
        return answer;
    });
    struct Case {
        std::string path;
        bool send_once;
        std::int32_t curl_code;
        std::size_t attempts;
    };
    const std::vector<Case> cases = {
        {"/close", true, CURLE_GOT_NOTHING, 1},
        {"/hold", true, CURLE_OPERATION_TIMEDOUT, 1},
        {"/stall", true, CURLE_OPERATION_TIMEDOUT, 1},
        // The same failures of an ordinary request are retried three times.
        {"/close", false, CURLE_GOT_NOTHING, 4},
        {"/hold", false, CURLE_OPERATION_TIMEDOUT, 4},
    };
    auto session = MakeSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.send_once ? " sent once" : " ordinary"));
        peer.router().ClearRequests();
        auto request = MakeRequest(Url(peer, c.path), 400);
        request->body = "message";
        request->send_once = c.send_once;
        Outcome outcome = Send(session, request);
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->curl_code, c.curl_code);
        EXPECT_EQ(peer.router().Requests().size(), c.attempts);
        EXPECT_EQ(request->retry_count, c.attempts - 1);
    }
}

// Messages ride kept-alive connections. When one closes without an answer,
// libcurl would send the request again on a new connection by itself; a
// message fails instead and reaches the server once, while an ordinary request
// goes again.
TEST_F(SendOnceTest, AKeptAliveConnectionClosedWithoutAnAnswerNeverCarriesAMessageTwice) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.router().SetHandler("/msg", [](const peer::RecordedRequest&) { return Answer::Ok("ok"); });
    auto session = MakeSession();
    auto send = [&](const std::string& body, bool send_once) {
        auto request = MakeRequest(Url(peer, "/msg"), 2000);
        request->body = body;
        request->send_once = send_once;
        Outcome outcome = Send(session, request);
        EXPECT_TRUE(outcome.response);
        return std::make_pair(outcome, request->retry_count);
    };
    auto arrivals = [&](const std::string& body) {
        std::vector<std::uint16_t> ports;
        for (const peer::RecordedRequest& request : peer.router().RequestsFor("/msg")) {
            if (request.body == body) {
                ports.push_back(request.client_port);
            }
        }
        return ports;
    };

    ASSERT_EQ(send("one", true).first.response->curl_code, CURLE_OK);
    ASSERT_EQ(send("two", true).first.response->curl_code, CURLE_OK);
    ASSERT_EQ(arrivals("one").size(), 1u);
    ASSERT_EQ(arrivals("two").size(), 1u);
    EXPECT_EQ(arrivals("one"), arrivals("two")) << "the second message took a new connection";

    peer.router().Enqueue("/msg", Answer::Close());
    auto [lost, retries] = send("three", true);
    EXPECT_EQ(lost.response->curl_code, CURLE_GOT_NOTHING);
    EXPECT_EQ(retries, 0u);
    EXPECT_EQ(arrivals("three"), arrivals("two")) << "sent twice, or not on the kept-alive connection";

    // The next message finds a new connection, and an ordinary request on a
    // connection closed the same way is sent again.
    ASSERT_EQ(send("four", true).first.response->curl_code, CURLE_OK);
    peer.router().Enqueue("/msg", Answer::Close());
    EXPECT_EQ(send("five", false).first.response->curl_code, CURLE_OK);
    EXPECT_EQ(arrivals("five").size(), 2u);
}

TEST_F(SendOnceTest, ARefusedConnectionIsRetriedBecauseNothingWasSent) {
    peer::TaliqPeer peer(peer::PeerOptions::Plain());
    peer.SetRefusing(true);
    auto session = MakeSession();
    auto request = MakeRequest(Url(peer, "/x"), 1000);
    request->body = "message";
    request->send_once = true;
    Outcome outcome = Send(session, request);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->curl_code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(request->retry_count, 3u);
}

}  // namespace
}  // namespace taliq
