/*
 * Three tables of failed results pin down how Taliq failures are judged: whether the server was
 * out of reach or refused, whether a failure counts against the message itself, and whether the
 * request got to Taliq at all. The small helpers each build a Result holding only the codes a row
 * is about, and each test loops over its table and hands every row to the function under test.
 * Only the middle test also checks state, since its function updates a watch and a counter that
 * the caller keeps.
 */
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

// One row of the classification table; the name is there only to identify the row when its check
// fails.
struct Case {
    std::string name;
    Result result;
    FailureKind kind;
};

// The status can accompany a curl error because a transfer may break after the status line came
// in. Both rows that pass 200 need this: the answer cut short is unreachable, the one too large is
// refused, so the curl code decides and not the 200. Designated initializers must follow the order
// in which Result declares its fields.
Result Transport(std::int32_t curl_code, std::int32_t http_status = 0) {
    return {.transportError = curl_code, .serverStatus = http_status};
}
// This one field carries HTTP statuses as well as cgi codes, so 503, -1 and the network::kCgi
// constants all go through here.
Result Status(std::int32_t status) { return {.serverStatus = status}; }
Result Code(std::int32_t code) { return {.code = code}; }
Result Transfer(std::int32_t code) { return {.transferError = code}; }

constexpr FailureKind kUnreachable = FailureKind::kUnreachable;
constexpr FailureKind kRefused = FailureKind::kRefused;

TEST(TaliqFailureTest, EachFailureFallsIntoItsKind) {
    // The HTTP rows sit on the edges of the range: 499 is refused, 500 and 599 are unreachable,
    // 600 is refused again. The sign of a cgi code decides nothing, as -1 and 1 are both refused;
    // the session, unreadable-code and body-decode constants are exceptions that count as
    // unreachable.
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
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
        // every wrong row.
        EXPECT_EQ(ClassifyTaliqFailure(c.result), c.kind) << c.name;
    }
}

// The rule both directions count a message's own failures by: only its own
// answer, while calls of its kind to the same server got through since its
// last failure, and minutes after the last it counted; a server out of reach,
// however long, never counts, nor do answers of another server.
TEST(TaliqFailureTest, OnlyAnItemsOwnAnswerWhileItsKindGetsThroughCountsAgainstIt) {
    using std::chrono::minutes;
    constexpr int kSends = 0;
    constexpr int kUploads = 1;
    struct LoneCase {
        std::string name;
        Result result;
        // The server it failed against now (it last failed against kSends),
        // calls of the kind through since, and how long ago its last lone
        // failure was counted (none: never).
        int side;
        // Added to the starting total of 10 below, so 3 means the total has reached 13 when the
        // failure comes, and 0 means nothing got through.
        std::uint64_t through_since;
        std::optional<minutes> last_counted_ago;
        bool counts;
    };
    // Most rows differ from the first in what should stop the count. The upload row has calls
    // through and no earlier count, yet fails because the watch was on the other server. The rows
    // at one and three minutes place the spacing between those two values.
    const LoneCase cases[] = {
        {"its own 503, other sends through", Status(503), kSends, 3, std::nullopt, true},
        {"its own unreadable answer, other sends through", Status(network::kCgiErrorCodeUnreadable),
         kSends, 1, std::nullopt, true},
        {"its own body that does not decode, other sends through",
         Status(network::kCgiBodyDecodeError), kSends, 1, std::nullopt, true},
        {"its own 503, no other send through (logins and fetches may be)", Status(503), kSends, 0,
         std::nullopt, false},
        {"its own 503, others through, the last counted one a minute ago", Status(503), kSends, 9,
         minutes(1), false},
        {"its own 503, others through, the last counted one three minutes ago", Status(503), kSends,
         9, minutes(3), true},
        {"its upload's 503, only sends through before", Status(503), kUploads, 4, std::nullopt,
         false},
        {"CDN out of reach, others through", Transfer(kCdnPackNoRetriesLeft), kSends, 5,
         std::nullopt, false},
        {"CDN total time-out, others through", Transfer(kCdnPackTotalTimeout), kSends, 5,
         std::nullopt, false},
        {"connection refused, others through", Transport(CURLE_COULDNT_CONNECT), kSends, 5,
         std::nullopt, false},
        {"closed without an answer, others through", Transport(CURLE_GOT_NOTHING), kSends, 5,
         std::nullopt, false},
        {"timed out, others through", Transport(CURLE_OPERATION_TIMEDOUT), kSends, 5, std::nullopt,
         false},
        {"session expired, others through", Status(network::kCgiSessionKeyExpired), kSends, 5,
         std::nullopt, false},
    };
    // A fixed time keeps the result independent of the real clock, and five hours leaves room to
    // subtract the minutes of a row.
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    for (const LoneCase& c : cases) {
        // Each row needs a fresh watch, because the call below changes it.
        LoneFailureWatch watch;
        watch.Watch(kSends, 10);
        if (c.last_counted_ago) {
            watch.last_counted = now - *c.last_counted_ago;
        }
        // Starting at 2 shows both outcomes: a counted failure gives 3, and an uncounted one must
        // leave 2 rather than reset it.
        std::uint32_t count = 2;
        EXPECT_EQ(CountLoneFailure(IsOwnAnswerFailure(c.result), c.side, 10 + c.through_since, now,
                                   kLoneFailureSpacing, watch, count),
                  c.counts)
            << c.name;
        EXPECT_EQ(count, c.counts ? 3u : 2u) << c.name;
        // The next failure counts only with calls through after this one.
        EXPECT_EQ(watch.side, c.side) << c.name;
        // The watch moves on even when the failure was not counted. After the upload row it stands
        // at kUploads and 14, so a second upload failure with the total still at 14 would find no
        // call through since.
        EXPECT_EQ(watch.through_seen, 10 + c.through_since) << c.name;
    }
}

// A send that never reached Taliq is woken by any answer Taliq gives; one that
// reached it without an answer is not.
TEST(TaliqFailureTest, OnlyARequestThatNeverReachedTaliqIsUnreached) {
    // Every row here is kUnreachable in the first table, so this question is narrower: only a
    // failed name lookup or connect is true. A send or receive error, or a time-out, may come
    // after Taliq already had part of the request.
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
        // These rows have no name, so the three codes are printed to tell which one failed.
        EXPECT_EQ(IsTaliqUnreached(result), unreached)
            << result.transportError << "/" << result.serverStatus << "/" << result.transferError;
    }
}

}  // namespace
}  // namespace taliq::logic
