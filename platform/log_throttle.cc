#include "platform/log_throttle.h"

#include <string>

#include "platform/clock.h"

namespace kelm {

void LogThrottle::Write(LogLevel level, std::string_view text) {
  const uint32_t now = GetTickCount();
  uint32_t last = lastTick_.load();
  // Of two threads that find the interval over, the one that moves the tick
  // on writes; the other's line is left out.
  if ((written_.load() && now - last < intervalMs_) || !lastTick_.compare_exchange_strong(last, now)) {
    leftOut_.fetch_add(1);
    return;
  }
  written_.store(true);
  const uint32_t leftOut = leftOut_.exchange(0);
  std::string line(text);
  if (leftOut > 0) line += " (" + std::to_string(leftOut) + " more left out of the log)";
  LogWrite(level, line);
}

}  // namespace kelm
