// The open queries: the result sets that SELECT made, by the query handle the
// client was given. Query handles are drawn from the system's random source,
// are never 0, and no two open ones are equal. A query belongs to the
// database it was made on, and is honoured only for a connection entitled to
// that database's grant. FETCH and FINALIZE of one query never run at the same
// time (each holds the query's `use` lock while it works on the statement).
//
// Safe from any thread. The table has its own mutex, held only for the lookup
// itself; ReleaseQueries's test may take the registry's lock under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/registry.h"
#include "services/sql.h"

namespace kelm::server {

struct OpenQuery {
  // Owned. FINALIZE takes it (and sets null) under `use`, so a FETCH that
  // found the query before FINALIZE removed it sees it gone.
  QueryRecord* record = nullptr;
  std::string resultTable;  // the temporary table the result lives in
  OpenDatabasePtr owner;    // the database the query was made on; set once
  std::mutex use;           // held by the FETCH or FINALIZE working on the query
  // 0 while rows may remain; once stepping ended, 190 or the step's error
  // code, answered again by every later FETCH. Guarded by `use`.
  int32_t endStatus = 0;
};

namespace queries {

// Lists a new query of `owner` and returns its handle.
uint32_t Add(QueryRecord* record, std::string resultTable, OpenDatabasePtr owner);

// The query named by `handle`, or null when it is not open.
std::shared_ptr<OpenQuery> Find(uint32_t handle);

// Takes the query named by `handle` out of the table and returns it (null
// when it was not open); the caller finalises and releases it.
std::shared_ptr<OpenQuery> Remove(uint32_t handle);

}  // namespace queries

// Takes out, finalises and releases every open query whose owner `released`
// picks. A FETCH that waits for one of them finds it gone.
void ReleaseQueries(const std::function<bool(OpenDatabase& owner)>& released);

}  // namespace kelm::server
