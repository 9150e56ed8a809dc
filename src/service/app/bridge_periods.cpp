/*
 * Builds the option sets of the message bridge's managers from their built-in defaults and the
 * static configuration. Each function makes a default options object and passes its periods
 * through Period, which hands the default back when no positive value is configured. Nothing is
 * kept between calls, so a set reflects the configuration at the moment it is built.
 */
#include "service/app/bridge_periods.h"

#include <algorithm>
#include <chrono>

#include "common/base/config/static_config.h"

namespace taliq::service {
namespace {

using std::chrono::milliseconds;

// `fallback` unless the static configuration holds a positive value.
template <typename Duration>
Duration Period(const char* key, Duration fallback) {
    // The value is in milliseconds and the cast cuts down to the field's own unit: 1500 becomes 1
    // s where the field counts seconds. A 32-bit value reaches just under 25 days.
    const std::int32_t value = base::GetStaticConfigInt(key, 0);
    return value > 0 ? std::chrono::duration_cast<Duration>(milliseconds(value)) : fallback;
}

}  // namespace

logic::KeltoMessageSessionOptions KeltoMessageSessionOptionsFromConfig() {
    logic::KeltoMessageSessionOptions options;
    // The field is both fallback and target, so the default stays defined in the options type
    // alone.
    options.restart_delay = Period(kKeltoRestartDelayKey, options.restart_delay);
    // Whole seconds: the cache counts in seconds.
    options.cache.max_age = std::max(std::chrono::seconds(1),
                                     Period(kMessageCacheAgeKey, options.cache.max_age));
    // 500 ms would be cut to 0 s; the lower bound makes it 1 s.
    options.cache.prune_period = std::max(std::chrono::seconds(1),
                                          Period(kMessageCachePruneKey, options.cache.prune_period));
    return options;
}

logic::TaliqListenerOptions TaliqListenerOptionsFromConfig() {
    logic::TaliqListenerOptions options;
    options.bind_retry_delay = Period(kGapBindRetryKey, options.bind_retry_delay);
    // A reference, so the two periods set through it land in the returned options.
    auto& connection = options.gap.connection;
    connection.connect_pause = Period(kGapConnectPauseKey, connection.connect_pause);
    connection.wake_interval = Period(kGapWakeIntervalKey, connection.wake_interval);
    options.gap.max_refused_pause = Period(kGapMaxRefusedPauseKey, options.gap.max_refused_pause);
    return options;
}

logic::MessageSendingOptions MessageSendingOptionsFromConfig() {
    logic::MessageSendingOptions options;
    options.tick_period = Period(kSendTickKey, options.tick_period);
    // Shares its key with the tick: setting one value moves both, while without it each keeps its
    // own default.
    options.delayed_retry = Period(kSendTickKey, options.delayed_retry);
    options.slow_attempt = Period(kSlowAttemptKey, options.slow_attempt);
    options.unreachable_first_retry = Period(kSendRetryFirstKey, options.unreachable_first_retry);
    options.unreachable_longest_retry =
        Period(kSendRetryLongestKey, options.unreachable_longest_retry);
    options.lone_failure_spacing = Period(kLoneFailureSpacingKey, options.lone_failure_spacing);
    options.negative_retry_limit = Period(kSendNegativeRetryLimitKey, options.negative_retry_limit);
    return options;
}

logic::MessageReceivingManagerOptions MessageReceivingOptionsFromConfig() {
    logic::MessageReceivingManagerOptions options;
    options.fetch_period = Period(kFetchPeriodKey, options.fetch_period);
    options.unreachable_first_wait = Period(kReceiveRetryFirstKey, options.unreachable_first_wait);
    options.unreachable_longest_wait =
        Period(kReceiveRetryLongestKey, options.unreachable_longest_wait);
    // The same key as in the sending options, so one value governs both directions.
    options.lone_failure_spacing = Period(kLoneFailureSpacingKey, options.lone_failure_spacing);
    return options;
}

}  // namespace taliq::service
