#include "engine/registry.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/on_connection.h"
#include "engine/queries.h"
#include "engine/query_stream.h"
#include "engine/replicated_database.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/random.h"
#include "services/sql.h"

namespace kelm::server {

namespace {

// Notes `client` among the users of `database` and ends its abandonment.
void AddUser(OpenDatabase& database, const ClientConnectionPtr& client) {
  MutexLock hold(database.usersLock);
  database.abandonedSince = {};
  for (const auto& user : database.users) {
    if (!user.owner_before(client) && !client.owner_before(user)) return;
  }
  database.users.push_back(client);
}

// True when every connection that used `database` has ended. The first
// sweep that finds so notes when, and sets *first.
bool Abandoned(OpenDatabase& database, std::chrono::steady_clock::time_point now, bool* first = nullptr)
    KELM_REQUIRES(database.usersLock) {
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
  if (database.connectionClosed || database.replicated) return;
  if (sqlite3* db = sql::DatabaseOf(database.connection)) sqlite3_db_release_memory(db);
}

void MarkClosed(OpenDatabase& database) {
  MutexLock hold(database.usersLock);
  database.closed = true;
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
// then closes it. Its held queries hold their rows, not statements, so they
// live on without it; its streaming queries end, and its cached statements
// are finalized, first.

void CloseConnection(OpenDatabase& database, Close close) {
  FileTurn turn(*database.file, TurnMode::kExclusive);
  MutexLock use(database.useLock);
  AssertTurnHeld(*database.file, TurnMode::kExclusive);
  if (database.replicated) {
    database.connectionClosed = true;
    CloseReplicated(*database.replicated, close != Close::kRollback);
    return;
  }
  StopStreams(database, kStatusNoQuery);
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
  if (database.replicated) return RollBackReplicated(*database.replicated);
  sqlite3* db = sql::DatabaseOf(database.connection);
  if (sqlite3_get_autocommit(db) != 0) return false;
  sql::Execute(database.connection, "ROLLBACK");
  database.transactionFailed = false;
  database.file->NoteTransactionState(db);
  return true;
}

}  // namespace

OpenDatabasePtr Registry::Register(ClientSql sql, const ClientConnectionPtr& user) {
  for (;;) {
    const uint32_t handle = RandomWord();
    if (handle == 0) continue;
    Shard& shard = shards_[ShardOf(handle)];
    MutexLock hold(shard.lock);
    if (shard.open.count(handle)) continue;
    auto database = std::make_shared<OpenDatabase>(handle, std::move(sql), *this);
    AddUser(*database, user);
    shard.open.emplace(handle, database);
    count_.fetch_add(1);
    return database;
  }
}

OpenDatabasePtr Registry::Use(uint32_t handle, const ClientConnectionPtr& client) {
  Shard& shard = shards_[ShardOf(handle)];
  MutexLock hold(shard.lock);
  auto found = shard.open.find(handle);
  if (found == shard.open.end() || !client->Proves(*found->second->grant)) return nullptr;
  AddUser(*found->second, client);
  return found->second;
}

bool Registry::NoteUse(OpenDatabase& database, const ClientConnectionPtr& client) {
  if (!client->Proves(*database.grant)) return false;
  AddUser(database, client);
  return true;
}

bool Registry::CloseFor(uint32_t handle, const ClientConnectionPtr& client) {
  OpenDatabasePtr database;
  {
    Shard& shard = shards_[ShardOf(handle)];
    MutexLock hold(shard.lock);
    auto found = shard.open.find(handle);
    if (found == shard.open.end() || !client->Proves(*found->second->grant)) return false;
    database = std::move(found->second);
    MarkClosed(*database);
    shard.open.erase(found);
    count_.fetch_sub(1);
  }
  CloseConnection(*database, Close::kCommit);
  return true;
}

void Registry::CloseAbandoned(std::chrono::steady_clock::duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  const bool closing = timeout > std::chrono::steady_clock::duration::zero();
  std::vector<OpenDatabasePtr> abandoned;
  std::vector<OpenDatabasePtr> newlyAbandoned;
  for (Shard& shard : shards_) {
    MutexLock hold(shard.lock);
    for (auto entry = shard.open.begin(); entry != shard.open.end();) {
      OpenDatabase& database = *entry->second;
      MutexLock users(database.usersLock);
      bool first = false;
      if (!Abandoned(database, now, &first)) {
        ++entry;
        continue;
      }
      if (closing && now - database.abandonedSince >= timeout) {
        database.closed = true;
        abandoned.push_back(std::move(entry->second));
        entry = shard.open.erase(entry);
        count_.fetch_sub(1);
        continue;
      }
      if (first) newlyAbandoned.push_back(entry->second);
      ++entry;
    }
  }
  // A query can be fetched only by a connection that used its database (a
  // FETCH counts as a use): once all of those have ended, nobody can reach
  // its rows, and their memory comes back now rather than when the
  // database is closed.
  queries_.Release([&](OpenDatabase& owner) {
    MutexLock users(owner.usersLock);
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

void HoldCache(OpenDatabase& database) {
  const int64_t bound = CacheBoundKiB(database.registry.Count());
  if (bound == database.cacheBoundKiB && !database.history->cacheToHold) return;
  // A connection that cannot be held now is tried again at its next request.
  if (HoldCacheSize(sql::DatabaseOf(database.connection), database.history.get(), bound) == SQLITE_OK) {
    database.cacheBoundKiB = bound;
  }
}

void Registry::CloseAll() {
  // Every open query gives back the memory its rows hold.
  queries_.Release([](OpenDatabase&) { return true; });
  // Every record goes out before the first is closed, as one close of all.
  std::vector<OpenDatabasePtr> taken;
  for (Shard& shard : shards_) {
    MutexLock hold(shard.lock);
    for (auto& [handle, database] : shard.open) taken.push_back(std::move(database));
    count_.fetch_sub(shard.open.size());
    shard.open.clear();
  }
  for (const OpenDatabasePtr& database : taken) {
    MarkClosed(*database);
    CloseConnection(*database, Close::kCommitNoWait);
  }
}

}  // namespace kelm::server
