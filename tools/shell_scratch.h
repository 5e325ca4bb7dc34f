// An empty in-memory SQLite database of the shell's own, opened at first use:
// what the shell compiles statements in to learn about them without asking
// the server (compiling runs nothing).
//
// Threads: used by one thread at a time.
#pragma once

#include <sqlite3.h>

namespace shell {

class ScratchDatabase {
 public:
  ScratchDatabase() = default;
  ~ScratchDatabase() { sqlite3_close(db_); }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // The connection, or nullptr when it cannot be opened.
  sqlite3* get() {
    if (db_ == nullptr && sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
    return db_;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace shell
