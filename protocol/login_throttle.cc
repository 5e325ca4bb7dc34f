#include "protocol/login_throttle.h"

#include <algorithm>

namespace kelm::server {

void LoginThrottle::Forget(Record& record, Clock::time_point now) {
  while (!record.failures.empty() && now - record.failures.front() >= kFailureWindow) {
    record.failures.pop_front();
  }
}

std::chrono::milliseconds LoginThrottle::DelayFor(std::string_view address, Clock::time_point now) {
  MutexLock hold(lock_);
  auto found = records_.find(std::string(address));
  if (found == records_.end()) return std::chrono::milliseconds::zero();
  Forget(found->second, now);
  const int beyond = static_cast<int>(found->second.failures.size()) - kFreeFailures;
  if (beyond <= 0) return std::chrono::milliseconds::zero();
  // 125 ms, 250, 500, 1 s, then 2 s (with the default cap): the shift
  // stops before the product could overflow.
  return std::min(maxDelay_, kFirstDelay * (1 << std::min(beyond - 1, 16)));
}

void LoginThrottle::Failed(std::string_view address, Clock::time_point now) {
  MutexLock hold(lock_);
  auto found = records_.find(std::string(address));
  if (found == records_.end()) {
    MakeRoom(now);
    found = records_.emplace(std::string(address), Record{}).first;
  }
  Record& record = found->second;
  Forget(record, now);
  record.failures.push_back(now);
  if (record.failures.size() > kMaxRemembered) record.failures.pop_front();
}

void LoginThrottle::Succeeded(std::string_view address) {
  MutexLock hold(lock_);
  records_.erase(std::string(address));
}

void LoginThrottle::MakeRoom(Clock::time_point now) {
  if (records_.size() < kMaxAddresses) return;
  for (auto it = records_.begin(); it != records_.end();) {
    Forget(it->second, now);
    it = it->second.failures.empty() ? records_.erase(it) : std::next(it);
  }
  if (records_.size() < kMaxAddresses) return;
  auto stalest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return a.second.failures.back() < b.second.failures.back();
  });
  records_.erase(stalest);
}

}  // namespace kelm::server
