// The open-database registry: one record per database a client opened with
// USE, found by the handle the client was given. Handles are drawn from the
// system's random source, are never 0, and no two open ones are equal, so a
// stranger cannot guess one. A handle is honoured only for a connection that
// proved the grant that opened it (engine/client_connection.h); for any other
// it is as if the handle did not exist.
//
// The registry also notices abandoned databases: once every connection that
// used a database has ended, and no CLOSE, ENDSESSION or DISCONNECT named it,
// the transaction it holds open is rolled back at the next sweep (its locks
// would keep every other writer of the file waiting), and after the
// ORPHANTIMEOUT setting's number of seconds (0: never) its queries are
// released and it is closed.
//
// Locks: the registry keeps its records in parts by handle, each under a leaf
// lock of its own, held only to find, add or take out records (the requests
// of many clients, each on its own database, look up their handles at once);
// each open database keeps its users under a leaf lock of its own, which may
// be taken under a part's. A database is closed under an
// exclusive turn of its file (engine/database_file.h), which the closing
// functions take themselves, so they REQUIRE that the caller holds no turn
// and no leaf lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/busy_handler.h"
#include "engine/client_connection.h"
#include "engine/database_file.h"
#include "engine/grants.h"
#include "engine/hardening.h"
#include "engine/statement_cache.h"
#include "platform/mutex.h"
#include "platform/random.h"

namespace kelm::server {

class QueryStream;
class QueryTable;
class Registry;
class ReplicatedConnection;

// A client's SQLite connection once USE has set it up, with what must live
// as long as it: everything an open database holds besides its handle.
struct ClientSql {
  uint32_t connection = 0;                     // the SQLite connection's handle (services/sql.h)
  std::shared_ptr<DatabaseFile> file;          // the file it opened; never null
  std::unique_ptr<ConnectionHistory> history;  // the authorizer's; never null
  std::unique_ptr<BusyHandler> busy;           // installed on the connection; may be null
  // A replicated database's link to the cluster's leader (engine/replicated_database.h),
  // in place of an SQLite connection (0) of a file; null for a file.
  std::shared_ptr<ReplicatedConnection> replicated = nullptr;
};

struct OpenDatabase {
  OpenDatabase(uint32_t handle, ClientSql sql, const Registry& registry)
      : handle(handle),
        connection(sql.connection),
        grant(sql.history->grant),
        file(std::move(sql.file)),
        history(std::move(sql.history)),
        busy(std::move(sql.busy)),
        replicated(std::move(sql.replicated)),
        registry(registry) {}

  const uint32_t handle;                     // the client's handle
  const uint32_t connection;                 // the SQLite connection's handle (services/sql.h)
  const Grant* const grant;                  // the grant that opened it; one of the engine's
  const std::shared_ptr<DatabaseFile> file;  // the file it opened; never null
  // The authorizer's record of the connection and its busy handler. The
  // record outlives the connection, which is closed before the last pointer
  // to the record goes.
  const std::unique_ptr<ConnectionHistory> history;
  const std::unique_ptr<BusyHandler> busy;
  // Set for a replicated database: its connection is 0 and its file is a
  // turn of its own; the link is used under the use lock.
  const std::shared_ptr<ReplicatedConnection> replicated;
  const Registry& registry;  // the registry it is listed in (or was, once closed)

  // Held, right after the file's turn, by whoever runs SQLite on the
  // connection. The connection has no mutex of SQLite's own, and under a
  // shared turn two sessions that proved the grant could otherwise run
  // queries on this one handle at once.
  Mutex useLock;
  // Set once the SQLite connection is closed (the handle was CLOSEd, swept
  // or shut down): a request that got the record before then and waited for
  // its turn finds the handle no longer open. Written under the exclusive
  // turn and the use lock, read under a turn and the use lock (or the
  // exclusive turn alone), so it needs no lock of its own.
  bool connectionClosed = false;
  // A statement failed inside the connection's open transaction with a code
  // that asks for a ROLLBACK (engine/on_connection.h). Guarded like
  // connectionClosed.
  bool transactionFailed = false;

  // The page cache bound (engine/hardening.h: CacheBoundKiB) the connection
  // was last held to; 0 before the first request. The connection's, so
  // guarded like it by the turn and the use lock.
  int64_t cacheBoundKiB = 0;

  // The extension's prepared statements. The connection's, so guarded like
  // it by the turn and the use lock; finalized before the connection closes.
  StatementCache statements;

  // The streaming queries whose statements stay active on the connection
  // between requests (engine/query_stream.h): stopped before the connection
  // closes, and when a CANCEL hit a request on it. The connection's, so
  // guarded like it by the turn and the use lock.
  std::vector<QueryStream*> streams;

  // What CANCEL needs (engine/on_connection.h), under a leaf lock of its own
  // that a running request takes under the use lock, and CANCEL alone:
  // - cancels: the CANCELs answered so far; a request that counted fewer
  //   when it arrived than there are when it gets the connection was
  //   waiting while one was answered, and is dropped;
  // - running: a request runs SQL on the connection now. The request holds
  //   the use lock meanwhile, so the connection cannot be closed while
  //   CANCEL, holding cancelLock, calls sqlite3_interrupt on it.
  Mutex cancelLock;
  uint64_t cancels KELM_GUARDED_BY(cancelLock) = 0;
  bool running KELM_GUARDED_BY(cancelLock) = false;
  uint64_t runningTicket KELM_GUARDED_BY(cancelLock) = 0;  // the running request's ticket

  // Who used the database, for the sweep of abandoned ones, under a leaf
  // lock of its own (taken under the registry's or the query table's lock):
  // - users: the connections that used it; expired ones are pruned as found;
  // - abandonedSince: when the sweep first found every user ended; unset
  //   while one lives;
  // - closed: taken out of the registry by a close of any kind.
  Mutex usersLock;
  std::vector<std::weak_ptr<ClientConnection>> users KELM_GUARDED_BY(usersLock);
  std::chrono::steady_clock::time_point abandonedSince KELM_GUARDED_BY(usersLock){};
  bool closed KELM_GUARDED_BY(usersLock) = false;
};

using OpenDatabasePtr = std::shared_ptr<OpenDatabase>;

class Registry {
 public:
  // The registry of an engine whose open queries `queries` holds: closing a
  // database for good releases its queries.
  explicit Registry(QueryTable& queries) : queries_(queries) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Lists the newly set-up client connection `sql`, used by `user`, and
  // returns its record.
  OpenDatabasePtr Register(ClientSql sql, const ClientConnectionPtr& user);

  // The open database `handle` when `client` is entitled to it, after noting
  // that `client` used it; null when the handle is not open or `client` has
  // not proved its grant.
  OpenDatabasePtr Use(uint32_t handle, const ClientConnectionPtr& client);

  // Notes that `client` used `database` (through one of its queries); false,
  // with nothing noted, when `client` has not proved its grant.
  static bool NoteUse(OpenDatabase& database, const ClientConnectionPtr& client);

  // Closes the open database `handle` (committing an open transaction) when
  // `client` is entitled to it. False when it is not open or not `client`'s;
  // nothing is closed then.
  bool CloseFor(uint32_t handle, const ClientConnectionPtr& client);

  // Releases the queries of every database whose users have all ended
  // (their rows can no longer be fetched by anyone), and rolls back the open
  // transaction (logging it) and gives back the page cache of each database
  // found abandoned for the first time; then rolls back and closes every
  // database abandoned for at least `timeout`. A timeout of zero closes
  // nothing.
  void CloseAbandoned(std::chrono::steady_clock::duration timeout);

  // Releases every open query and closes every listed database (committing
  // open transactions): the end of shutdown.
  void CloseAll();

  // How many client databases are open now (a snapshot, without a lock).
  size_t Count() const { return count_.load(); }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(kCacheLineBytes) Shard {
    Mutex lock;
    std::unordered_map<uint32_t, OpenDatabasePtr> open KELM_GUARDED_BY(lock);
  };
  static size_t ShardOf(uint32_t handle) { return HandleShard(handle, kShards); }

  QueryTable& queries_;
  std::array<Shard, kShards> shards_;
  // The records in all parts, changed with them under each one's lock, read
  // without any.
  std::atomic<size_t> count_{0};
};

// Holds the page cache of `database`'s connection within the bound for the
// number of databases open in its registry now, when that bound changed
// since the last time or its SQL set a cache size or attached a file since
// then.
// REQUIRES: the caller holds the file's turn and the use lock, and the
// connection is open.
void HoldCache(OpenDatabase& database);

}  // namespace kelm::server
