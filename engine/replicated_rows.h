// Rows read from dqlite, handed to a ResultSet: a scratch in-memory SQLite
// connection with a virtual table over the rows, so that the set takes them
// through the same statement reads as a file's rows and holds the same bytes.
//
// Threads: a RowSource is used by one thread at a time (the replicated
// database's, under its use lock).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "cluster/dqlite_client.h"
#include "engine/result_set.h"

namespace kelm::server {

class RowSource {
 public:
  RowSource();
  ~RowSource();
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;

  // The scratch connection; null when it could not be made.
  sqlite3* db() const { return db_; }

  // Appends `rows` to `result` in `form`; SQLite's code of a failure.
  int32_t AppendTo(const dqlite::Rows& rows, ResultSet& result, RowForm form);

 private:
  friend struct RowsModule;  // the virtual table's functions

  sqlite3* db_ = nullptr;
  const dqlite::Rows* current_ = nullptr;       // the rows being appended, during AppendTo only
  std::map<size_t, sqlite3_stmt*> statements_;  // "SELECT * FROM temp.rows_N" by N
};

}  // namespace kelm::server
