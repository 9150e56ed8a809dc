#pragma once

// The library clock in milliseconds. Every period, time-out and duration of the
// library reads it; it is monotonic (steady) unless a test installs its own
// source, so time-outs can be tested without waiting.

#include <cstdint>

typedef int64_t (*CdnClockSource)();

int64_t nowMilliseconds();
// Milliseconds since the system started; the same source as nowMilliseconds.
uint64_t getTickCount64();

// Installs a clock source (none restores the steady clock).
void setCdnClockSource(CdnClockSource source);
