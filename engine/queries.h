// The open queries: the results that SELECT made, by the query handle the
// client was given. Query handles are drawn from the system's random source,
// are never 0, and no two open ones are equal. A query belongs to the
// database it was made on, and is honoured only for a connection entitled to
// that database's grant. Its rows are held by its result set
// (engine/result_set.h), which orders the FETCH and FINALIZE of one query
// with its own lock.
//
// Safe from any thread. The table has its own mutex, held only for the lookup
// itself; ReleaseQueries's test may take the registry's lock under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/registry.h"
#include "engine/result_set.h"

namespace kelm::server {

struct OpenQuery {
  OpenQuery(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner)
      : result(std::move(result)), owner(std::move(owner)) {}

  const std::unique_ptr<ResultSet> result;  // never null; guards itself
  const OpenDatabasePtr owner;              // the database the query was made on
};

namespace queries {

// Lists the held result of a new query of `owner` and returns its handle.
uint32_t Add(std::unique_ptr<ResultSet> result, OpenDatabasePtr owner);

// The query named by `handle`, or null when it is not open.
std::shared_ptr<OpenQuery> Find(uint32_t handle);

// Takes the query named by `handle` out of the table and returns it (null
// when it was not open); the caller releases its result.
std::shared_ptr<OpenQuery> Remove(uint32_t handle);

}  // namespace queries

// Takes out and releases every open query whose owner `released` picks. A
// FETCH that waits for one of them finds it gone.
void ReleaseQueries(const std::function<bool(OpenDatabase& owner)>& released);

}  // namespace kelm::server
