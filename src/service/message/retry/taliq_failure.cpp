#include "service/message/retry/taliq_failure.h"

#include <curl/curl.h>

#include "cdn/core/cdn_core.h"
#include "common/network/cgi_session.h"
#include "service/result/result.h"

namespace taliq::logic {
namespace {

// libcurl results of a transfer that never got a whole answer from the
// server: it was not found or not reached, the connection broke or timed out,
// the TLS session could not be made. Other libcurl results are this side's
// own (a bad address, an answer too large to keep) and would come again.
bool IsUnreachableTransport(std::int32_t code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_HTTP2:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_AGAIN:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_PROXY:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

bool IsUnreachableTransfer(std::int32_t code) {
    switch (code) {
        case kCdnPackNoRetriesLeft:
        case kCdnPackTotalTimeout:
        case kCdnPackCancelled:
        case pbc::cdn::kCdnNotInited:
        case pbc::cdn::kCdnUnavailable:
            return true;
        default:
            return false;
    }
}

}  // namespace

FailureKind ClassifyTaliqFailure(const Result& result) {
    if (result.transportError != 0) {
        return IsUnreachableTransport(result.transportError) ? FailureKind::kUnreachable
                                                             : FailureKind::kRefused;
    }
    // Without a transport error the status is the HTTP status of an answer
    // that was not 200, or the cgi code of one that was. The server's cgi
    // codes are small negative numbers, so 5xx is the HTTP status.
    if (result.serverStatus >= 500 && result.serverStatus <= 599) {
        return FailureKind::kUnreachable;
    }
    switch (result.serverStatus) {
        case network::kCgiSessionKeyExpired:
        case network::kCgiBodyDecodeError:
        case network::kCgiErrorCodeUnreadable:
            return FailureKind::kUnreachable;
        default:
            break;
    }
    if (result.serverStatus != 0) {
        return FailureKind::kRefused;
    }
    if (result.transferError != 0) {
        return IsUnreachableTransfer(result.transferError) ? FailureKind::kUnreachable
                                                           : FailureKind::kRefused;
    }
    return FailureKind::kRefused;
}

bool IsOwnAnswerFailure(const Result& result) {
    if (result.transportError != 0) {
        return false;
    }
    return (result.serverStatus >= 500 && result.serverStatus <= 599) ||
           result.serverStatus == network::kCgiBodyDecodeError ||
           result.serverStatus == network::kCgiErrorCodeUnreadable;
}

bool IsTaliqUnreached(const Result& result) {
    switch (result.transportError) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return true;
        default:
            return false;
    }
}

bool EndedBeforeItsCall(const Result& result) {
    if (result.Succeeded() || result.transportError != 0 || result.serverStatus != 0) {
        return false;
    }
    if (const auto called = result.GetValue<bool>(kResultServerCalled)) {
        return !*called;
    }
    switch (result.code) {
        case kResultFileNotFound:
        case kResultMd5Failed:
        case kResultSha1Failed:
        case kResultNoReceivers:
            return true;
        default:
            return false;
    }
}

}  // namespace taliq::logic
