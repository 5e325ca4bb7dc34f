// The typed form of a row (wire/values.h) as SQLite holds it: each column's
// type and exact value, read from the row a statement stands on. Used by
// the held results (engine/result_set.h) and the streaming QUERY
// (engine/query_stream.h). Safe from any thread that may use the statement.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/values.h"

namespace kelm::server {

// Reads every column of the row `statement` stands on into `values` (one
// per column; texts and blobs point into SQLite's copy of the row, valid
// until the statement moves) and sets *bytes to the row's size in the typed
// form. Returns 0, or SQLITE_NOMEM when SQLite found no memory to convert a
// value.
int32_t ReadTypedRow(sqlite3_stmt* statement, std::vector<WireValue>* values, size_t* bytes);

}  // namespace kelm::server
