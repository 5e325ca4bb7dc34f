// The durability settings of the configuration (SYNCHRONOUS, JOURNALMODE)
// on a connection the server opens: every client's connection and each
// file's own connection for grouped writes, so that a write commits the same
// way whichever of them runs it.
//
// Threads: called by whoever sets the connection up, under the file's
// exclusive turn.
#pragma once

#include <cstdint>

struct sqlite3;

namespace kelm::server {

// Sets SQLite's synchronous setting to SYNCHRONOUS's, and, when JOURNALMODE
// names one and the connection may write its file, the file's journal mode. A journal mode the file cannot
// take now (another connection holds it locked) leaves the file's own; the connection serves on. Returns 0,
// or the code of the synchronous setting's failure.
int32_t ApplyFileSettings(sqlite3* db);

}  // namespace kelm::server
