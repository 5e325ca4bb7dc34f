#include "engine/queries.h"

#include "engine/query_stream.h"
#include "platform/random.h"

namespace kelm::server {

void OpenQuery::Release() {
  if (stream) {
    stream->Release();
  } else {
    result->Release();
  }
}

uint32_t QueryTable::List(std::shared_ptr<OpenQuery> query) {
  for (;;) {
    const uint32_t handle = RandomWord();
    if (handle == 0) continue;
    Shard& shard = shards_[ShardOf(handle)];
    MutexLock hold(shard.lock);
    if (shard.queries.emplace(handle, query).second) return handle;
  }
}

uint32_t QueryTable::Add(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner) {
  return List(std::make_shared<OpenQuery>(std::move(result), std::move(owner)));
}

uint32_t QueryTable::Add(std::shared_ptr<QueryStream> stream, OpenDatabasePtr owner) {
  return List(std::make_shared<OpenQuery>(std::move(stream), std::move(owner)));
}

std::shared_ptr<OpenQuery> QueryTable::Find(uint32_t handle) {
  Shard& shard = shards_[ShardOf(handle)];
  MutexLock hold(shard.lock);
  auto found = shard.queries.find(handle);
  return found == shard.queries.end() ? nullptr : found->second;
}

std::shared_ptr<OpenQuery> QueryTable::Remove(uint32_t handle) {
  Shard& shard = shards_[ShardOf(handle)];
  MutexLock hold(shard.lock);
  auto found = shard.queries.find(handle);
  if (found == shard.queries.end()) return nullptr;
  std::shared_ptr<OpenQuery> query = std::move(found->second);
  shard.queries.erase(found);
  return query;
}

std::vector<std::shared_ptr<OpenQuery>> QueryTable::TakeOut(
    const std::function<bool(const OpenQuery&)>& taken) {
  std::vector<std::shared_ptr<OpenQuery>> out;
  for (Shard& shard : shards_) {
    MutexLock hold(shard.lock);
    for (auto entry = shard.queries.begin(); entry != shard.queries.end();) {
      if (taken(*entry->second)) {
        out.push_back(std::move(entry->second));
        entry = shard.queries.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  return out;
}

void QueryTable::Release(const std::function<bool(OpenDatabase& owner)>& released) {
  for (auto& query : TakeOut([&](const OpenQuery& query) { return released(*query.owner); })) {
    query->Release();
  }
}

void QueryTable::ReleaseMadeBy(const ClientConnection* maker) {
  for (auto& query :
       TakeOut([maker](const OpenQuery& query) { return query.stream && query.stream->maker() == maker; })) {
    query->Release();
  }
}

void QueryTable::LetGoLongReads(std::chrono::steady_clock::time_point rollbackBefore,
                                std::chrono::steady_clock::time_point walBefore) {
  std::vector<std::shared_ptr<QueryStream>> streams;
  for (Shard& shard : shards_) {
    MutexLock hold(shard.lock);
    for (const auto& [handle, query] : shard.queries) {
      if (query->stream && query->stream->holding()) streams.push_back(query->stream);
    }
  }
  for (const auto& stream : streams) stream->LetGoIfHeldSince(stream->wal() ? walBefore : rollbackBefore);
}

}  // namespace kelm::server
