#include "service/message/retry/taliq_failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "cdn/core/cdn_core.h"
#include "common/network/cgi_session.h"
#include "common/network/response.h"
#include "service/result/result.h"

namespace taliq::logic {
namespace {

struct Case {
    std::string name;
    Result result;
    FailureKind kind;
};

Result Transport(std::int32_t curl_code, std::int32_t http_status = 0) {
    return {.transportError = curl_code, .serverStatus = http_status};
}
Result Status(std::int32_t status) { return {.serverStatus = status}; }
Result Code(std::int32_t code) { return {.code = code}; }
Result Transfer(std::int32_t code) { return {.transferError = code}; }

constexpr FailureKind kUnreachable = FailureKind::kUnreachable;
constexpr FailureKind kRefused = FailureKind::kRefused;

TEST(TaliqFailureTest, EachFailureFallsIntoItsKind) {
    const Case cases[] = {
        // The server could not be reached or gave no whole answer.
        {"connection refused", Transport(CURLE_COULDNT_CONNECT), kUnreachable},
        {"host not found", Transport(CURLE_COULDNT_RESOLVE_HOST), kUnreachable},
        {"proxy not found", Transport(CURLE_COULDNT_RESOLVE_PROXY), kUnreachable},
        {"timed out", Transport(CURLE_OPERATION_TIMEDOUT), kUnreachable},
        {"reset while sending", Transport(CURLE_SEND_ERROR), kUnreachable},
        {"reset while reading", Transport(CURLE_RECV_ERROR), kUnreachable},
        {"closed without an answer", Transport(CURLE_GOT_NOTHING), kUnreachable},
        {"answer cut short", Transport(CURLE_PARTIAL_FILE, 200), kUnreachable},
        {"kept-alive connection gone", Transport(CURLE_SEND_FAIL_REWIND), kUnreachable},
        {"TLS handshake", Transport(CURLE_SSL_CONNECT_ERROR), kUnreachable},
        {"TLS certificate not trusted", Transport(CURLE_PEER_FAILED_VERIFICATION), kUnreachable},
        {"proxy handshake", Transport(CURLE_PROXY), kUnreachable},
        {"HTTP 500", Status(500), kUnreachable},
        {"HTTP 502", Status(502), kUnreachable},
        {"HTTP 503", Status(503), kUnreachable},
        {"HTTP 599", Status(599), kUnreachable},
        {"session key expired", Status(network::kCgiSessionKeyExpired), kUnreachable},
        {"200 without a readable code", Status(network::kCgiErrorCodeUnreadable), kUnreachable},
        {"200 whose body does not decode", Status(network::kCgiBodyDecodeError), kUnreachable},
        {"CDN: no retries left", Transfer(kCdnPackNoRetriesLeft), kUnreachable},
        {"CDN: total time-out", Transfer(kCdnPackTotalTimeout), kUnreachable},
        {"CDN: cancelled at a stop", Transfer(kCdnPackCancelled), kUnreachable},
        {"CDN: unavailable", Transfer(pbc::cdn::kCdnUnavailable), kUnreachable},
        {"CDN: not set up", Transfer(pbc::cdn::kCdnNotInited), kUnreachable},
        // The server answered and refused, or the message itself cannot go.
        {"cgi code -1", Status(-1), kRefused},
        {"cgi code -3", Status(-3), kRefused},
        {"cgi code with data -2809", Status(network::kCgiDataWithError), kRefused},
        {"cgi code 1", Status(1), kRefused},
        {"HTTP 400", Status(400), kRefused},
        {"HTTP 404", Status(404), kRefused},
        {"HTTP 499", Status(499), kRefused},
        {"HTTP 600", Status(600), kRefused},
        {"answer too large", Transport(network::kResponseBodyTooLarge, 200), kRefused},
        {"malformed address", Transport(CURLE_URL_MALFORMAT), kRefused},
        {"protocol not allowed", Transport(CURLE_UNSUPPORTED_PROTOCOL), kRefused},
        {"attachment unreadable", Code(kResultFileNotFound), kRefused},
        {"no receivers", Code(kResultNoReceivers), kRefused},
        {"processing failed", Code(kResultProcessFailed), kRefused},
        {"MD5 failed", Code(kResultMd5Failed), kRefused},
        {"CDN: file open failed", Transfer(-21009), kRefused},
        {"CDN: file too big", Transfer(-21029), kRefused},
        {"CDN: bad parameters", Transfer(pbc::cdn::kCdnBadParameters), kRefused},
        {"CDN: pack parse failed", Transfer(-10002), kRefused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyTaliqFailure(c.result), c.kind) << c.name;
    }
}

// The rule both directions count a message's own failures by: only its own
// answer, while Taliq answered other calls since its last such failure; a
// server out of reach, however long, never counts.
TEST(TaliqFailureTest, OnlyAnItemsOwnAnswerWhileTaliqAnswersOthersCountsAgainstIt) {
    struct LoneCase {
        std::string name;
        Result result;
        std::uint64_t answers_since;
        bool counts;
    };
    const LoneCase cases[] = {
        {"its own 503, others answered", Status(503), 3, true},
        {"its own unreadable answer, others answered", Status(network::kCgiErrorCodeUnreadable), 1,
         true},
        {"its own body that does not decode, others answered", Status(network::kCgiBodyDecodeError),
         1, true},
        {"its own 503, nothing else answered", Status(503), 0, false},
        {"CDN out of reach, others answered", Transfer(kCdnPackNoRetriesLeft), 5, false},
        {"CDN total time-out, others answered", Transfer(kCdnPackTotalTimeout), 5, false},
        {"connection refused, others answered", Transport(CURLE_COULDNT_CONNECT), 5, false},
        {"closed without an answer, others answered", Transport(CURLE_GOT_NOTHING), 5, false},
        {"timed out, others answered", Transport(CURLE_OPERATION_TIMEDOUT), 5, false},
        {"session expired, others answered", Status(network::kCgiSessionKeyExpired), 5, false},
    };
    for (const LoneCase& c : cases) {
        std::uint64_t seen = 10;
        std::uint32_t count = 2;
        EXPECT_EQ(CountLoneFailure(IsOwnAnswerFailure(c.result), 10 + c.answers_since, seen, count),
                  c.counts)
            << c.name;
        EXPECT_EQ(count, c.counts ? 3u : 2u) << c.name;
        // The next failure counts only with answers after this one.
        EXPECT_EQ(seen, 10 + c.answers_since) << c.name;
    }
}

// A send that never reached Taliq is woken by any answer Taliq gives; one that
// reached it without an answer is not.
TEST(TaliqFailureTest, OnlyARequestThatNeverReachedTaliqIsUnreached) {
    const std::pair<Result, bool> cases[] = {
        {Transport(CURLE_COULDNT_CONNECT), true},
        {Transport(CURLE_COULDNT_RESOLVE_HOST), true},
        {Transport(CURLE_COULDNT_RESOLVE_PROXY), true},
        {Transport(CURLE_GOT_NOTHING), false},
        {Transport(CURLE_RECV_ERROR), false},
        {Transport(CURLE_SEND_ERROR), false},
        {Transport(CURLE_OPERATION_TIMEDOUT), false},
        {Status(503), false},
        {Transfer(kCdnPackNoRetriesLeft), false},
    };
    for (const auto& [result, unreached] : cases) {
        EXPECT_EQ(IsTaliqUnreached(result), unreached)
            << result.transportError << "/" << result.serverStatus << "/" << result.transferError;
    }
}

}  // namespace
}  // namespace taliq::logic
