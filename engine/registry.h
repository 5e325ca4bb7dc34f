// The open-database registry: one record per database a client opened with
// USE, found by the handle the client was given. Handles are drawn from the
// system's random source, are never 0, and no two open ones are equal, so a
// stranger cannot guess one. A handle is honoured only for a connection that
// proved the grant that opened it (engine/client_connection.h); for any other
// it is as if the handle did not exist.
//
// The registry also notices abandoned databases: once every connection that
// used a database has ended, and no CLOSE, ENDSESSION or DISCONNECT named it,
// it is rolled back, its queries are released and it is closed after the
// ORPHANTIMEOUT setting's number of seconds (0: never).
//
// Locks: the registry has its own leaf lock, held only to find, add or take
// out records. Opening and closing SQLite connections (RegisterDatabase's
// callers, CloseDatabaseFor, CloseAbandonedDatabases, CloseAllDatabases)
// REQUIRES g_processLock held, so that no SQL runs on a connection while it
// is closed; CloseAllDatabases takes it itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/client_connection.h"

namespace kelm::server {

struct AccessRecord;

struct OpenDatabase {
  OpenDatabase(uint32_t handle, uint32_t connection, const AccessRecord* grant)
      : handle(handle), connection(connection), grant(grant) {}

  const uint32_t handle;             // the client's handle
  const uint32_t connection;         // the SQLite connection's handle (services/sql.h)
  const AccessRecord* const grant;   // the grant that opened it; lives as long as the process

  // The rest is guarded by the registry's lock.
  // The connections that used the database; expired ones are pruned as found.
  std::vector<std::weak_ptr<ClientConnection>> users;
  // When the sweep first found every user ended; unset while one lives.
  std::chrono::steady_clock::time_point abandonedSince{};
  bool closed = false;  // taken out of the registry by a close of any kind
};

using OpenDatabasePtr = std::shared_ptr<OpenDatabase>;

// Lists the newly opened SQLite connection `connection` (a services handle)
// for `grant`, used by `user`, and returns its record; null when memory is
// short (the caller then closes the connection).
OpenDatabasePtr RegisterDatabase(uint32_t connection, const AccessRecord* grant,
                                 const ClientConnectionPtr& user);

// The open database `handle` when `client` is entitled to it, after noting
// that `client` used it; null when the handle is not open or `client` has not
// proved its grant.
OpenDatabasePtr UseDatabase(uint32_t handle, const ClientConnectionPtr& client);

// Notes that `client` used `database` (through one of its queries); false,
// with nothing noted, when `client` has not proved its grant.
bool NoteUse(OpenDatabase& database, const ClientConnectionPtr& client);

// Closes the open database `handle` (committing an open transaction) when
// `client` is entitled to it. False when it is not open or not `client`'s;
// nothing is closed then. REQUIRES: g_processLock held.
bool CloseDatabaseFor(uint32_t handle, const ClientConnectionPtr& client);

// Rolls back, releases the queries of and closes every database abandoned
// for at least `timeout`, and releases the queries left on databases that
// were closed when their last user has been gone that long. A timeout of
// zero closes nothing. REQUIRES: g_processLock held.
void CloseAbandonedDatabases(std::chrono::steady_clock::duration timeout);

// Releases every open query, closes every listed database (committing open
// transactions), and destroys the registry and the request queue (queued
// requests are dropped without a reply). Takes g_processLock.
void CloseAllDatabases();

}  // namespace kelm::server
