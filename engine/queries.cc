#include "engine/queries.h"

#include <unordered_map>
#include <vector>

#include "platform/random.h"

namespace kelm::server {

namespace {

using QueryTable = std::unordered_map<uint32_t, std::shared_ptr<OpenQuery>>;

std::mutex g_queriesLock;
// Guarded by g_queriesLock. Made once and never destroyed, so that a session
// thread still running while the process exits never finds it gone.
QueryTable& g_queries = *new QueryTable;

}  // namespace

uint32_t queries::Add(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner) {
  auto query = std::make_shared<OpenQuery>(std::move(result), std::move(owner));
  std::lock_guard<std::mutex> hold(g_queriesLock);
  const uint32_t handle = UnusedRandomHandle(g_queries);
  g_queries.emplace(handle, std::move(query));
  return handle;
}

std::shared_ptr<OpenQuery> queries::Find(uint32_t handle) {
  std::lock_guard<std::mutex> hold(g_queriesLock);
  auto found = g_queries.find(handle);
  return found == g_queries.end() ? nullptr : found->second;
}

std::shared_ptr<OpenQuery> queries::Remove(uint32_t handle) {
  std::lock_guard<std::mutex> hold(g_queriesLock);
  auto found = g_queries.find(handle);
  if (found == g_queries.end()) return nullptr;
  std::shared_ptr<OpenQuery> query = std::move(found->second);
  g_queries.erase(found);
  return query;
}

void ReleaseQueries(const std::function<bool(OpenDatabase& owner)>& released) {
  std::vector<std::shared_ptr<OpenQuery>> taken;
  {
    std::lock_guard<std::mutex> hold(g_queriesLock);
    for (auto entry = g_queries.begin(); entry != g_queries.end();) {
      if (released(*entry->second->owner)) {
        taken.push_back(std::move(entry->second));
        entry = g_queries.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (auto& query : taken) query->result->Release();
}

}  // namespace kelm::server
