// The busy handler the server installs on every client's connection: what a
// statement does when SQLite finds the database file locked (SQLITE_BUSY).
//
// Every request that runs SQL on a client's connection holds a turn of the
// connection's database file (engine/database_file.h), so no other request of
// this server runs beside it unless both only read. A lock that stops it is
// therefore held either
//  - by another of the server's connections of the same file that left a
//    transaction open across requests (BEGIN in one request, COMMIT in a later
//    one). That lock goes only when its client sends another request, which
//    needs the turn this request holds: waiting here would stall every
//    client of the file and gain nothing. The handler gives up at once and
//    notes why (HeldByServer); the request then waits for that transaction
//    to end holding no turn (WaitForOtherTransaction, engine/on_connection.h)
//    and runs the statement again;
//  - or outside the server's turns: another process, or a connection of
//    another file that ATTACHed this one. Such a holder ends its transaction
//    on its own, so the handler waits for it, up to the BUSYTIMEOUT setting's
//    milliseconds (0 or less: not at all), then gives up.
// The handler tells the two apart by what the database file noted after each
// request of its connections: whether any connection other than this one has
// a transaction open on the file (DatabaseFile::OtherConnectionInTransaction).
// While one has, the lock is presumed to be its own.
//
// SQLite itself does not call the handler for a connection that already
// holds a read transaction and now needs to write: waiting could never end
// (in a rollback-journal file its shared lock would keep the holder from
// committing; in a WAL file its snapshot would be out of date once the
// holder commits). Such a statement fails with SQLITE_BUSY at once, and its
// client has to roll back.
//
// Waiting is sleeping, in steps that grow from 1 to 100 ms as SQLite's own
// busy timeout does; the time-out counts the time slept. The request keeps
// its turn while it waits for a holder outside the server: the clients of the
// file wait with it, as they would for any statement that takes that long.
//
// Threads: the handler runs on the thread that steps the statement, which
// holds the file's turn; the rest is called by that request's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

struct sqlite3;

namespace kelm::server {
class DatabaseFile;

class BusyHandler {
 public:
  // Installs the handler on `connection`, a connection of `file` (or, for
  // null, later through Install), to wait up to `timeoutMs` milliseconds (0
  // or less: not at all) for a holder outside the server. The handler must
  // outlive the connection, and `file` the handler: destroy it only once the
  // connection is closed.
  BusyHandler(sqlite3* connection, const DatabaseFile& file, int32_t timeoutMs);

  // Installs the handler on `connection`, for one made without one.
  void Install(sqlite3* connection);
  BusyHandler(const BusyHandler&) = delete;
  BusyHandler& operator=(const BusyHandler&) = delete;

  // How many times the handler slept waiting for a holder.
  uint64_t Waits() const { return waits_.load(std::memory_order_relaxed); }

  // A request begins on the connection: it has not waited yet.
  void BeginRequest() {
    heldByServer_ = false;
    deadline_ = {};
  }

  // True, once, when the handler last gave up because another of the
  // server's connections of the file holds a transaction open.
  bool TakeHeldByServer() { return std::exchange(heldByServer_, false); }
  // The file's TransactionEnds() when it last gave up so.
  uint64_t endsSeen() const { return endsSeen_; }

  // When the request's waits for other transactions end: BUSYTIMEOUT after
  // the first of them.
  std::chrono::steady_clock::time_point WaitDeadline();

  int32_t timeoutMs() const { return timeoutMs_; }

 private:
  // SQLite's callback: `count` is how often it was called before for the
  // same lock. Returns 1 to try again, 0 to give up.
  static int OnBusy(void* handler, int count);

  sqlite3* connection_;  // set before SQLite can call the handler
  const DatabaseFile& file_;
  const int32_t timeoutMs_;
  std::atomic<uint64_t> waits_{0};  // atomic: read from any thread
  // Used only by the thread that runs a request on the connection, under
  // its turn and use lock.
  bool heldByServer_ = false;
  uint64_t endsSeen_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace kelm::server
