#include "engine/registry.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "engine/on_connection.h"
#include "engine/queries.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/random.h"
#include "server/state.h"
#include "services/sql.h"

namespace kelm::server {

namespace {

using Registry = std::unordered_map<uint32_t, OpenDatabasePtr>;

Mutex g_registryLock;
// Guarded by g_registryLock. Made once and never destroyed, so that a session
// thread still running while the process exits never finds it gone.
Registry& g_openDatabases KELM_GUARDED_BY(g_registryLock) = *new Registry;
// The size of g_openDatabases, written under g_registryLock, read without it.
std::atomic<size_t> g_openDatabaseCount{0};

// Notes `client` among the users of `database` and ends its abandonment.
void AddUser(OpenDatabase& database, const ClientConnectionPtr& client) KELM_REQUIRES(g_registryLock) {
  database.abandonedSince = {};
  for (const auto& user : database.users) {
    if (!user.owner_before(client) && !client.owner_before(user)) return;
  }
  database.users.push_back(client);
}

// True when every connection that used `database` has ended. The first
// sweep that finds so notes when, and sets *first.
bool Abandoned(OpenDatabase& database, std::chrono::steady_clock::time_point now, bool* first = nullptr)
    KELM_REQUIRES(g_registryLock) {
  std::erase_if(database.users, [](const auto& user) { return user.expired(); });
  if (!database.users.empty()) {
    database.abandonedSince = {};
    return false;
  }
  if (database.abandonedSince == std::chrono::steady_clock::time_point{}) {
    database.abandonedSince = now;
    if (first) *first = true;
  }
  return true;
}

// Gives back the memory the connection of an abandoned database can spare
// (its page cache), under an exclusive turn of its file.
void ReleaseMemory(OpenDatabase& database) {
  FileTurn turn(*database.file, TurnMode::kExclusive);
  MutexLock use(database.useLock);
  AssertTurnHeld(*database.file, TurnMode::kExclusive);
  if (database.connectionClosed) return;
  if (sqlite3* db = sql::DatabaseOf(database.connection)) sqlite3_db_release_memory(db);
}

// Commits the open transaction of a database being closed. A COMMIT kept out
// by another connection's transaction (a reader's shared lock in a
// rollback-journal file) waits for it, as a request's statement does, rather
// than lose the work to the close's rollback.
// REQUIRES: the caller holds the exclusive turn and the use lock.
void CommitWaiting(OpenDatabase& database) {
  sqlite3* db = sql::DatabaseOf(database.connection);
  if (database.busy) database.busy->BeginRequest();
  while (sqlite3_get_autocommit(db) == 0) {
    const int32_t status = sql::Execute(database.connection, "COMMIT");
    if ((status & 0xFF) != SQLITE_BUSY || AwaitOtherTransaction(database, false) != SQLITE_OK) return;
  }
}

// How a database's connection ends.
enum class Close {
  kCommit,        // a client's CLOSE, ENDSESSION or DISCONNECT
  kCommitNoWait,  // shutdown: every connection is being closed, no transaction of another is waited for
  kRollback,      // abandoned
};

// Ends the SQLite connection of a database taken out of the registry, under
// an exclusive turn of its file: commits or rolls back an open transaction,
// then closes it. Its queries hold their rows, not statements, so they live
// on without it; its cached statements are finalized first.

void CloseConnection(OpenDatabase& database, Close close) {
  FileTurn turn(*database.file, TurnMode::kExclusive);
  MutexLock use(database.useLock);
  AssertTurnHeld(*database.file, TurnMode::kExclusive);
  database.statements.FinalizeAll();
  if (close == Close::kCommit) CommitWaiting(database);
  database.file->ForgetConnection(sql::DatabaseOf(database.connection));
  database.connectionClosed = true;
  uint32_t connection = database.connection;
  if (close != Close::kRollback) {
    sql::CommitAndClose(&connection);
  } else {
    sql::RollbackAndClose(&connection);
  }
}

// Rolls back the transaction an abandoned database holds open, under an
// exclusive turn of its file, and notes that it holds none, so that the
// writers waiting for it go on. True when there was one.
bool RollBackAbandoned(OpenDatabase& database) {
  FileTurn turn(*database.file, TurnMode::kExclusive);
  MutexLock use(database.useLock);
  AssertTurnHeld(*database.file, TurnMode::kExclusive);
  if (database.connectionClosed) return false;
  sqlite3* db = sql::DatabaseOf(database.connection);
  if (sqlite3_get_autocommit(db) != 0) return false;
  sql::Execute(database.connection, "ROLLBACK");
  database.transactionFailed = false;
  database.file->NoteTransactionState(db);
  return true;
}

}  // namespace

OpenDatabasePtr RegisterDatabase(ClientSql sql, const ClientConnectionPtr& user) {
  MutexLock hold(g_registryLock);
  const uint32_t handle = UnusedRandomHandle(g_openDatabases);
  auto database = std::make_shared<OpenDatabase>(handle, std::move(sql));
  database->users.push_back(user);
  g_openDatabases.emplace(handle, database);
  g_openDatabaseCount.store(g_openDatabases.size());
  return database;
}

OpenDatabasePtr UseDatabase(uint32_t handle, const ClientConnectionPtr& client) {
  MutexLock hold(g_registryLock);
  auto found = g_openDatabases.find(handle);
  if (found == g_openDatabases.end() || !client->Proves(*found->second->grant)) return nullptr;
  AddUser(*found->second, client);
  return found->second;
}

bool NoteUse(OpenDatabase& database, const ClientConnectionPtr& client) {
  if (!client->Proves(*database.grant)) return false;
  MutexLock hold(g_registryLock);
  AddUser(database, client);
  return true;
}

bool CloseDatabaseFor(uint32_t handle, const ClientConnectionPtr& client) {
  OpenDatabasePtr database;
  {
    MutexLock hold(g_registryLock);
    auto found = g_openDatabases.find(handle);
    if (found == g_openDatabases.end() || !client->Proves(*found->second->grant)) return false;
    database = std::move(found->second);
    database->closed = true;
    g_openDatabases.erase(found);
    g_openDatabaseCount.store(g_openDatabases.size());
  }
  CloseConnection(*database, Close::kCommit);
  return true;
}

void CloseAbandonedDatabases(std::chrono::steady_clock::duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  const bool closing = timeout > std::chrono::steady_clock::duration::zero();
  std::vector<OpenDatabasePtr> abandoned;
  std::vector<OpenDatabasePtr> newlyAbandoned;
  {
    MutexLock hold(g_registryLock);
    for (auto entry = g_openDatabases.begin(); entry != g_openDatabases.end();) {
      bool first = false;
      if (!Abandoned(*entry->second, now, &first)) {
        ++entry;
        continue;
      }
      if (closing && now - entry->second->abandonedSince >= timeout) {
        entry->second->closed = true;
        abandoned.push_back(std::move(entry->second));
        entry = g_openDatabases.erase(entry);
        continue;
      }
      if (first) newlyAbandoned.push_back(entry->second);
      ++entry;
    }
    g_openDatabaseCount.store(g_openDatabases.size());
  }
  // A query can be fetched only by a connection that used its database (a
  // FETCH counts as a use): once all of those have ended, nobody can reach
  // its rows, and their memory comes back now rather than when the
  // database is closed.
  ReleaseQueries([&](OpenDatabase& owner) {
    MutexLock hold(g_registryLock);
    return Abandoned(owner, now);
  });
  for (const OpenDatabasePtr& database : newlyAbandoned) {
    // A transaction nobody can end any more would keep the file's other
    // writers waiting until the database is closed: it goes at once.
    if (RollBackAbandoned(*database)) {
      LogWrite(LogLevel::kNotice, "Rolled back the open transaction of an abandoned database: " +
                                      LogQuoted(database->grant->databaseName) + " of user " +
                                      LogQuoted(database->grant->userName));
    }
    ReleaseMemory(*database);
  }
  // Work the client never asked to keep is not committed for it.
  for (const OpenDatabasePtr& database : abandoned) {
    CloseConnection(*database, Close::kRollback);
    LogWrite(LogLevel::kNotice,
             "Rolled back and closed an abandoned database: " + LogQuoted(database->grant->databaseName) +
                 " of user " + LogQuoted(database->grant->userName));
  }
}

size_t OpenDatabaseCount() { return g_openDatabaseCount.load(); }

void HoldCache(OpenDatabase& database) {
  const int64_t bound = CacheBoundKiB(OpenDatabaseCount());
  if (bound == database.cacheBoundKiB && !database.history->cacheToHold) return;
  // A connection that cannot be held now is tried again at its next request.
  if (HoldCacheSize(sql::DatabaseOf(database.connection), database.history.get(), bound) == SQLITE_OK) {
    database.cacheBoundKiB = bound;
  }
}

void CloseAllDatabases() {
  // Every open query gives back the memory its rows hold.
  ReleaseQueries([](OpenDatabase&) { return true; });
  Registry taken;
  {
    MutexLock registry(g_registryLock);
    taken.swap(g_openDatabases);
    g_openDatabaseCount.store(0);
  }
  for (auto& [handle, database] : taken) CloseConnection(*database, Close::kCommitNoWait);
}

}  // namespace kelm::server
