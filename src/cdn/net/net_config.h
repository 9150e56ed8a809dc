#pragma once

// Periods and ports of the CDN transport. The defaults are the protocol's;
// tests install shorter ones and their own ports. Every period is measured on
// the library clock (nowMilliseconds), except the waits handed to poll() and
// the sleeps, which are real time.

#include <cstdint>
#include <memory>
#include <vector>

struct CdnNetConfig {
    // The port rotation of every host.
    std::vector<uint16_t> ports{443, 80, 8080};

    // Packs.
    int64_t sendTimeoutMs = 50000;
    int64_t totalTimeoutMs = 180000;
    int64_t recvIdleTimeoutMs = 12000;

    // Handlers and the dispatch timer.
    int64_t dispatchIntervalMs = 500;
    int64_t reapIdleMs = 310000;
    int64_t reapIdleAfterCancelMs = 8000;
    int64_t idleModeMs = 300000;
    int64_t idleModeAfterCancelMs = 3000;
    int64_t reuseQuietMinMs = 2000;
    int64_t reuseQuietMaxMs = 298000;

    // The long connection.
    int64_t unavailableMs = 300000;
    int64_t retryWaitMs = 15000;      // with 8 or 7 chances left
    int64_t retryWaitLongMs = 20000;  // with fewer
    int64_t networkChangedBackdateMs = 18000;
    int64_t noSeqBackdateMs = 20000;

    // Sockets and host selection (poll() waits, real time).
    int32_t connectWaitMs = 10000;
    int32_t speedTestWaitMs = 5000;
    int64_t fastestCacheMs = 600000;
    int64_t bestSocketMs = 30000;
    // The send back-off: first sleep, growth per sleep, and the largest sleep.
    int32_t sendBackoffFirstMs = 1500;
    int32_t sendBackoffStepMs = 200;
    int32_t sendBackoffLimitMs = 2500;

    // Sleeps of the handler loop and the timer thread (real time).
    int32_t idleSleepMs = 160;
    int32_t slowSleepMs = 600;
    int32_t notReadySleepMs = 100;
    int32_t receiveWaitPendingMs = 10;
    int32_t receiveWaitMs = 30;
    int32_t timerPassMs = 200;
    // A download range answered "ERR_PARAM_INVALID" is asked again after this pause.
    int32_t paramInvalidPauseMs = 500;
};

// The configuration in force; a reader keeps the one it took for a whole step.
std::shared_ptr<const CdnNetConfig> cdnNetConfig();
// Replaces it for every later read (tests; the service keeps the defaults).
void setCdnNetConfig(const CdnNetConfig& config);
// The port of the rotation at `index` (taken modulo the list's length).
uint16_t cdnPortAt(int32_t index);
int32_t cdnPortCount();
