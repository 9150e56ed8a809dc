#pragma once

// The message bridge's periods as the running service takes them: the
// managers' built-in defaults, each replaceable by a static configuration
// value in milliseconds (a value of 0 or less, or none, keeps the default).
// Tests and demonstrations run the installed program with short periods this
// way; a shipped installation sets none of them.

#include "service/message/listener/taliq_listener.h"
#include "service/message/receiver/message_receiving_manager.h"
#include "service/message/sender/message_sending_manager.h"
#include "service/message/session/kelto_message_session.h"

namespace taliq::service {

// Restart of the SDK objects after a failed start or an application stop.
inline constexpr const char* kKeltoRestartDelayKey = "KeltoRestartDelayMs";
// How long the KELTO message session remembers a message to drop its
// repeats and echoes, and how often it forgets the old ones.
inline constexpr const char* kMessageCacheAgeKey = "MessageCacheAgeMs";
inline constexpr const char* kMessageCachePruneKey = "MessageCachePruneMs";
// The sending manager's tick and delayed retry.
inline constexpr const char* kSendTickKey = "MessageSendTickMs";
// How long an attempt in flight holds up its conversation.
inline constexpr const char* kSlowAttemptKey = "MessageSlowAttemptMs";
// The sending manager's retries while Taliq is out of reach: the first wait
// and the longest.
inline constexpr const char* kSendRetryFirstKey = "MessageSendRetryFirstMs";
inline constexpr const char* kSendRetryLongestKey = "MessageSendRetryLongestMs";
// The receiving manager's fetch timer.
inline constexpr const char* kFetchPeriodKey = "MessageFetchPeriodMs";
// The receiving manager's retries while Taliq or KELTO is out of reach (a
// download that found the file server away included): the first wait and
// the longest.
inline constexpr const char* kReceiveRetryFirstKey = "MessageReceiveRetryFirstMs";
inline constexpr const char* kReceiveRetryLongestKey = "MessageReceiveRetryLongestMs";
// How often a message's own failures while the others of its kind get
// through count toward its refusal, both ways.
inline constexpr const char* kLoneFailureSpacingKey = "MessageLoneFailureSpacingMs";
// How long a message Taliq refused is retried at the back of its conversation.
inline constexpr const char* kSendNegativeRetryLimitKey = "MessageSendNegativeRetryLimitMs";
// The push connection's pause before a connect, and its wake interval.
inline constexpr const char* kGapConnectPauseKey = "GapConnectPauseMs";
inline constexpr const char* kGapWakeIntervalKey = "GapWakeIntervalMs";
// The longest pause after refused connects.
inline constexpr const char* kGapMaxRefusedPauseKey = "GapMaxRefusedPauseMs";
// The retry of a token binding that failed.
inline constexpr const char* kGapBindRetryKey = "GapBindRetryMs";

logic::KeltoMessageSessionOptions KeltoMessageSessionOptionsFromConfig();
logic::TaliqListenerOptions TaliqListenerOptionsFromConfig();
logic::MessageSendingOptions MessageSendingOptionsFromConfig();
logic::MessageReceivingManagerOptions MessageReceivingOptionsFromConfig();

}  // namespace taliq::service
