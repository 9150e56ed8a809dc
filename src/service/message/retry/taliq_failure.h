#pragma once

#include <cstdint>

#include "service/message/retry/retry_backoff.h"

namespace taliq::logic {

struct Result;

// The CDN library's results that say its servers could not be reached: no
// retries left on any connection, a pack's total time-out, a task cancelled
// when the transfers stopped, the library not set up or unavailable.
inline constexpr std::int32_t kCdnPackNoRetriesLeft = -10003;
inline constexpr std::int32_t kCdnPackTotalTimeout = -10005;
inline constexpr std::int32_t kCdnPackCancelled = -10008;

// The kind of a failed attempt to send a message to Taliq (the attachment's
// upload included). Unreachable: a transport failure (no connection, reset,
// time-out, TLS, no answer), an HTTP 5xx, an answer that is no cgi answer (no
// readable Error-Code, a body that does not decode), the session key expired
// (-2, refreshed before the next try), the CDN servers out of reach. Refused:
// everything else, above all an error code in a valid cgi answer and this
// side's own failures with the message (its attachment cannot be read, no
// receivers). Pure; any thread.
FailureKind ClassifyTaliqFailure(const Result& result);

// An unreachable failure that is the attempt's own answer: an HTTP 5xx, or
// an answer that is no cgi answer (no readable Error-Code, a body that does
// not decode), the transfer itself whole. Taliq answering everything else
// meanwhile makes it the message's doing (CountLoneFailure); a file server
// out of reach, however long, never does.
bool IsOwnAnswerFailure(const Result& result);

// A failure whose request never reached Taliq (its host not found, no
// connection made): any answer Taliq gives afterwards, to any call, says it
// can be reached again. A request that reached it and got no answer says
// nothing of the others.
bool IsTaliqUnreached(const Result& result);

// A failed attempt that ended before it called the server it was to call
// first: its attachment could not be read (or its digests made), or it had
// no receivers. Nothing came back from any server. A transfer that says
// whether it called its server (kResultServerCalled) is taken at its word: an
// upload whose file could not be read once its pieces were under way did.
// Pure; any thread.
bool EndedBeforeItsCall(const Result& result);

}  // namespace taliq::logic
