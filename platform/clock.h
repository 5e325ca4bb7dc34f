// Time services of the platform: the millisecond tick count, sleeping and the
// local wall-clock time. Safe from any thread.
#pragma once

#include <cstdint>

namespace kelm {

// Milliseconds since the system booted (CLOCK_MONOTONIC), cut to 32 bits: it
// wraps after about 49.7 days, so callers compare two ticks by their
// unsigned difference, which stays correct across a wrap.
uint32_t GetTickCount();

// Sleeps at least `ms` milliseconds (0 returns at once), resuming after signals.
void SleepMs(uint32_t ms);

struct ClockTime {
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..60
};

// The local time of day now.
ClockTime LocalClock();

}  // namespace kelm
