// SQLite's memory, counted in the memory account (services/memory_account.h).
// Once installed, every block SQLite allocates on a thread that charges a
// share (SqliteCharge) is reserved in that share first, and SQLite is
// refused the block (it answers SQLITE_NOMEM) when the share, its user or
// the account has no room. Each block records the share it was charged to in
// a header before it, so that the block credits that share when it is
// freed, later and from whatever thread (a page cache outlives the request
// that filled it), and keeps the share alive until then. A block allocated
// on a thread that charges nobody (start-up, the worker) is not counted.
//
// The allocation path takes no lock: the share's own atomic counters, and
// the account's only once per grain (memory_account::Grain()).
//
// The allocator is process-wide, as SQLite's allocator is: Install it once,
// before anything uses SQLite (server start-up does). The share a thread
// charges is that thread's own.
#pragma once

#include "services/export.h"
#include "services/memory_account.h"

namespace kelm::sqlite_memory {

// Gives SQLite this allocator (SQLITE_CONFIG_MALLOC). False when SQLite is
// already in use (it takes a new allocator only before it is initialised).
KELM_SERVICES_API bool Install();

// While it lives, SQLite's blocks allocated on this thread are charged to
// `share` (to nobody when null); the thread's previous share comes back at its
// end. The share must stay alive for the scope.
class KELM_SERVICES_API SqliteCharge {
 public:
  explicit SqliteCharge(memory_account::Share* share);
  ~SqliteCharge();
  SqliteCharge(const SqliteCharge&) = delete;
  SqliteCharge& operator=(const SqliteCharge&) = delete;

 private:
  memory_account::Share* previous_;
};

}  // namespace kelm::sqlite_memory
