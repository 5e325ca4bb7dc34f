#include "engine/busy_handler.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "engine/database_file.h"
#include "platform/clock.h"

namespace kelm::server {

namespace {

// The sleep before each retry, in ms, as SQLite's own busy timeout takes
// them; every retry after the last step sleeps its length again.
constexpr int64_t kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int64_t kSteps = static_cast<int64_t>(std::size(kStepsMs));

// The time slept before retry `count`, in ms.
int64_t SleptBefore(int64_t count) {
  int64_t slept = 0;
  for (int64_t step = 0; step < std::min(count, kSteps); ++step) slept += kStepsMs[step];
  if (count > kSteps) slept += (count - kSteps) * kStepsMs[kSteps - 1];
  return slept;
}

}  // namespace

BusyHandler::BusyHandler(sqlite3* connection, const DatabaseFile& file, int32_t timeoutMs)
    : connection_(nullptr), file_(file), timeoutMs_(timeoutMs) {
  if (connection) Install(connection);
}

void BusyHandler::Install(sqlite3* connection) {
  connection_ = connection;
  sqlite3_busy_handler(connection_, OnBusy, this);
}

int BusyHandler::OnBusy(void* handler, int count) {
  auto& self = *static_cast<BusyHandler*>(handler);
  self.heldByServer_ = self.file_.OtherConnectionInTransaction(self.connection_, &self.endsSeen_);
  if (self.heldByServer_) return 0;
  const int64_t slept = SleptBefore(count);
  const int64_t delay = std::min(kStepsMs[std::min<int64_t>(count, kSteps - 1)], self.timeoutMs_ - slept);
  if (delay <= 0) return 0;
  self.waits_.fetch_add(1, std::memory_order_relaxed);
  SleepMs(static_cast<uint32_t>(delay));
  return 1;
}

std::chrono::steady_clock::time_point BusyHandler::WaitDeadline() {
  if (deadline_ == std::chrono::steady_clock::time_point{}) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs_, 0));
  }
  return deadline_;
}

}  // namespace kelm::server
