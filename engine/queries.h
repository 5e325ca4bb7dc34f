// The open queries: the results that SELECT made, by the query handle the
// client was given. Query handles are drawn from the system's random source,
// are never 0, and no two open ones are equal. A query belongs to the
// database it was made on, and is honoured only for a connection entitled to
// that database's grant. Its rows are held by its result set
// (engine/result_set.h), which orders the FETCH and FINALIZE of one query
// with its own lock.
//
// Safe from any thread. The table has its own leaf lock, held only for the
// lookup itself; Release's test may take an open database's user lock under
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "engine/registry.h"
#include "engine/result_set.h"
#include "platform/mutex.h"

namespace kelm::server {

struct OpenQuery {
  OpenQuery(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner)
      : result(std::move(result)), owner(std::move(owner)) {}

  const std::unique_ptr<ResultSet> result;  // never null; guards itself
  const OpenDatabasePtr owner;              // the database the query was made on
};

class QueryTable {
 public:
  QueryTable() = default;
  QueryTable(const QueryTable&) = delete;
  QueryTable& operator=(const QueryTable&) = delete;

  // Lists the held result of a new query of `owner` and returns its handle.
  uint32_t Add(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner) KELM_EXCLUDES(lock_);

  // The query named by `handle`, or null when it is not open.
  std::shared_ptr<OpenQuery> Find(uint32_t handle) KELM_EXCLUDES(lock_);

  // Takes the query named by `handle` out of the table and returns it (null
  // when it was not open); the caller releases its result.
  std::shared_ptr<OpenQuery> Remove(uint32_t handle) KELM_EXCLUDES(lock_);

  // Takes out and releases every open query whose owner `released` picks. A
  // FETCH that waits for one of them finds it gone.
  void Release(const std::function<bool(OpenDatabase& owner)>& released) KELM_EXCLUDES(lock_);

 private:
  Mutex lock_;
  std::unordered_map<uint32_t, std::shared_ptr<OpenQuery>> queries_ KELM_GUARDED_BY(lock_);
};

}  // namespace kelm::server
