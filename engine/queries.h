// The open queries: the results that SELECT and QUERY made, by the query
// handle the client was given. Query handles are drawn from the system's
// random source, are never 0, and no two open ones are equal. A query
// belongs to the database it was made on, and is honoured only for a
// connection entitled to that database's grant. A query holds its rows in a
// result set (engine/result_set.h), which orders the FETCH and FINALIZE of
// one query with its own lock, or, for a QUERY that streams, steps them as
// they are fetched (engine/query_stream.h).
//
// Safe from any thread. The table is split in shards by handle, each with
// its own leaf lock held only for a lookup, so that the sessions' SELECTs,
// FETCHes and FINALIZEs do not queue behind one lock; Release's test may
// take an open database's user lock under a shard's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/registry.h"
#include "engine/result_set.h"
#include "platform/mutex.h"
#include "platform/random.h"

namespace kelm::server {

class QueryStream;

struct OpenQuery {
  OpenQuery(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner)
      : result(std::move(result)), owner(std::move(owner)) {}
  OpenQuery(std::shared_ptr<QueryStream> stream, OpenDatabasePtr owner)
      : stream(std::move(stream)), owner(std::move(owner)) {}

  // Gives up the rows: the result's at once; a stream's under a turn of its
  // file.
  // REQUIRES: the calling thread holds no turn and no lock.
  void Release();

  const std::unique_ptr<ResultSet> result;    // the held rows; null for a stream. Guards itself
  const std::shared_ptr<QueryStream> stream;  // null for held rows
  const OpenDatabasePtr owner;                // the database the query was made on
};

class QueryTable {
 public:
  QueryTable() = default;
  QueryTable(const QueryTable&) = delete;
  QueryTable& operator=(const QueryTable&) = delete;

  // Lists the held result, or the stream, of a new query of `owner` and
  // returns its handle.
  uint32_t Add(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner);
  uint32_t Add(std::shared_ptr<QueryStream> stream, OpenDatabasePtr owner);

  // The query named by `handle`, or null when it is not open.
  std::shared_ptr<OpenQuery> Find(uint32_t handle);

  // Takes the query named by `handle` out of the table and returns it (null
  // when it was not open); the caller releases it.
  std::shared_ptr<OpenQuery> Remove(uint32_t handle);

  // Takes out and releases every open query whose owner `released` picks. A
  // FETCH that waits for one of them finds it gone.
  // REQUIRES: the calling thread holds no turn and no lock.
  void Release(const std::function<bool(OpenDatabase& owner)>& released);

  // Takes out and releases the streaming queries that `maker`'s QUERYs made:
  // its connection ended.
  // REQUIRES: the calling thread holds no turn and no lock.
  void ReleaseMadeBy(const ClientConnection* maker);

  // Lets go each stream that has held its read transaction since before
  // `rollbackBefore` in a rollback-journal file, or `walBefore` in a WAL
  // file (engine/query_stream.h).
  // REQUIRES: the calling thread holds no turn and no lock.
  void LetGoLongReads(std::chrono::steady_clock::time_point rollbackBefore,
                      std::chrono::steady_clock::time_point walBefore);

 private:
  static constexpr size_t kShards = 64;
  struct alignas(kCacheLineBytes) Shard {
    Mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<OpenQuery>> queries KELM_GUARDED_BY(lock);
  };
  static size_t ShardOf(uint32_t handle) { return HandleShard(handle, kShards); }
  uint32_t List(std::shared_ptr<OpenQuery> query);
  // Takes out every query `taken` picks.
  std::vector<std::shared_ptr<OpenQuery>> TakeOut(const std::function<bool(const OpenQuery&)>& taken);

  std::array<Shard, kShards> shards_;
};

}  // namespace kelm::server
