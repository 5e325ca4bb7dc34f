// Failed logins from one address slow that address down: after
// kFreeFailures failures within kFailureWindow, each further login from it
// waits before its password is looked at, twice as long for each failure
// more, from kFirstDelay up to the throttle's longest delay (LOGINDELAY,
// kMaxDelayMs by default). A wait holds up only the session
// that waits (it sleeps on its own thread), so other clients go on as
// before, and a login that succeeds clears its address's record.
//
// The table keeps at most kMaxAddresses addresses; when it is full, the
// records whose failures have all left the window go first, then the record
// that failed least recently.
//
// Safe from any thread: the table has a lock of its own, a leaf.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mutex.h"

namespace kelm::server {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 5;
  static constexpr Clock::duration kFailureWindow = std::chrono::minutes(1);
  static constexpr std::chrono::milliseconds kFirstDelay{125};
  static constexpr int32_t kMaxDelayMs = 2000;
  static constexpr size_t kMaxAddresses = 4096;

  explicit LoginThrottle(std::chrono::milliseconds maxDelay = std::chrono::milliseconds(kMaxDelayMs))
      : maxDelay_(maxDelay) {}

  // How long a login from `address` arriving at `now` waits before it is
  // checked: zero unless that address failed more than kFreeFailures times
  // within the window.
  std::chrono::milliseconds DelayFor(std::string_view address, Clock::time_point now);

  // Notes the outcome of a login from `address` at `now`.
  void Failed(std::string_view address, Clock::time_point now);
  void Succeeded(std::string_view address);

 private:
  struct Record {
    std::deque<Clock::time_point> failures;  // within the window, oldest first, at most kMaxRemembered
  };
  static constexpr size_t kMaxRemembered = 16;

  static void Forget(Record& record, Clock::time_point now);
  void MakeRoom(Clock::time_point now) KELM_REQUIRES(lock_);

  const std::chrono::milliseconds maxDelay_;
  Mutex lock_;
  std::unordered_map<std::string, Record> records_ KELM_GUARDED_BY(lock_);
};

}  // namespace kelm::server
