#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace kelm {

uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
  if (ms == 0) return;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

ClockTime LocalClock() {
  time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  return ClockTime{parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace kelm
