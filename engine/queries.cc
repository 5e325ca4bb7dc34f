#include "engine/queries.h"

#include <vector>

#include "platform/random.h"

namespace kelm::server {

uint32_t QueryTable::Add(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner) {
  auto query = std::make_shared<OpenQuery>(std::move(result), std::move(owner));
  MutexLock hold(lock_);
  const uint32_t handle = UnusedRandomHandle(queries_);
  queries_.emplace(handle, std::move(query));
  return handle;
}

std::shared_ptr<OpenQuery> QueryTable::Find(uint32_t handle) {
  MutexLock hold(lock_);
  auto found = queries_.find(handle);
  return found == queries_.end() ? nullptr : found->second;
}

std::shared_ptr<OpenQuery> QueryTable::Remove(uint32_t handle) {
  MutexLock hold(lock_);
  auto found = queries_.find(handle);
  if (found == queries_.end()) return nullptr;
  std::shared_ptr<OpenQuery> query = std::move(found->second);
  queries_.erase(found);
  return query;
}

void QueryTable::Release(const std::function<bool(OpenDatabase& owner)>& released) {
  std::vector<std::shared_ptr<OpenQuery>> taken;
  {
    MutexLock hold(lock_);
    for (auto entry = queries_.begin(); entry != queries_.end();) {
      if (released(*entry->second->owner)) {
        taken.push_back(std::move(entry->second));
        entry = queries_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (auto& query : taken) query->result->Release();
}

}  // namespace kelm::server
