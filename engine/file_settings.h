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

// JOURNALMODE: the journal mode every connection the server opens sets on its
// file; kKeep: the file keeps its own.
enum class JournalMode { kKeep, kDelete, kWal };

struct FileSettings {
  // SYNCHRONOUS: SQLite's synchronous setting (0 OFF, 1 NORMAL, 2 FULL).
  static constexpr int32_t kDefaultSynchronous = 1;
  int32_t synchronous = kDefaultSynchronous;
  JournalMode journalMode = JournalMode::kKeep;
};

// Sets SQLite's synchronous setting to `settings`' SYNCHRONOUS, and, when
// its JOURNALMODE names one and the connection may write its file, the
// file's journal mode. A journal mode the file cannot take now (another
// connection holds it locked) leaves the file's own; the connection serves
// on. Returns 0, or the code of the synchronous
// setting's failure.
int32_t ApplyFileSettings(sqlite3* db, const FileSettings& settings);

}  // namespace kelm::server
