#include <curl/curl.h>
#include <gtest/gtest.h>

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
