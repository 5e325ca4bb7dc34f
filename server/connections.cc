#include "server/connections.h"

#include <exception>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/sockets.h"

namespace kelm::server {

namespace {
constexpr uint32_t kDrainPollMs = 10;
}  // namespace

uint64_t Connections::Add(int32_t number, uint32_t peer) {
  auto connection = std::make_unique<Connection>(number, peer);
  MutexLock hold(lock_);
  const uint64_t id = nextId_++;
  open_.emplace(id, std::move(connection));
  count_.store(static_cast<int32_t>(open_.size()), std::memory_order_relaxed);
  return id;
}

bool Connections::Run(uint64_t id, std::function<void(int32_t number)> serve, std::function<void()> ended,
                      std::string* failure) {
  live_.fetch_add(1);
  try {
    std::thread([this, id, serve = std::move(serve), ended = std::move(ended)] {
      // Shutdown may have closed the connection before the thread ran.
      if (const int32_t number = NumberOf(id)) serve(number);
      Forget(id);
      ended();
      live_.fetch_sub(1);
    }).detach();
    return true;
  } catch (const std::exception& error) {
    // No session can serve it: undo the listing and drop the connection.
    if (failure) *failure = error.what();
    live_.fetch_sub(1);
    Forget(id);
    return false;
  }
}

int32_t Connections::CountFrom(uint32_t peer) const {
  MutexLock hold(lock_);
  int32_t count = 0;
  for (const auto& [id, connection] : open_) count += connection->peer == peer ? 1 : 0;
  return count;
}

int32_t Connections::NumberOf(uint64_t id) const {
  MutexLock hold(lock_);
  auto found = open_.find(id);
  return found == open_.end() ? 0 : found->second->number;
}

void Connections::Drop(std::map<uint64_t, std::unique_ptr<Connection>>::iterator connection) {
  // Shutting a socket down wakes its session thread at once; a thread whose
  // connection shutdown dropped finds it gone and leaves it alone.
  sockets::Close(connection->second->number);
  open_.erase(connection);
  count_.store(static_cast<int32_t>(open_.size()), std::memory_order_relaxed);
}

void Connections::Forget(uint64_t id) {
  MutexLock hold(lock_);
  auto found = open_.find(id);
  if (found != open_.end()) Drop(found);
}

void Connections::CloseAll() {
  MutexLock hold(lock_);
  while (!open_.empty()) Drop(open_.begin());
}

bool Connections::WaitForSessions(uint32_t ms) const {
  const uint32_t start = GetTickCount();
  while (live_.load() > 0 && GetTickCount() - start < ms) SleepMs(kDrainPollMs);
  return live_.load() == 0;
}

}  // namespace kelm::server
