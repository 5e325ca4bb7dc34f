// A bound on how often one kind of log line is written: a failure that may
// repeat thousands of times a second (an accept that finds no descriptor)
// leaves at most one line per interval, and the next line written says how
// many were left out meanwhile. Safe from any thread; it takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/log.h"

namespace kelm {

class LogThrottle {
 public:
  static constexpr uint32_t kDefaultIntervalMs = 10000;

  explicit LogThrottle(uint32_t intervalMs = kDefaultIntervalMs) : intervalMs_(intervalMs) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Writes `text` at `level` (platform/log.h) unless a line of this throttle
  // was written less than the interval ago; counts it as left out otherwise.
  void Write(LogLevel level, std::string_view text);

 private:
  const uint32_t intervalMs_;
  std::atomic<bool> written_{false};   // a line has been written
  std::atomic<uint32_t> lastTick_{0};  // GetTickCount of the last line written
  std::atomic<uint32_t> leftOut_{0};   // lines left out since then
};

}  // namespace kelm
