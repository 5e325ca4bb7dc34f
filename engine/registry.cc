#include "engine/registry.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/queries.h"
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

// True when every connection that used `database` has ended, and has been
// for at least `timeout` by the clock of the sweeps that looked.
bool AbandonedFor(OpenDatabase& database, std::chrono::steady_clock::duration timeout,
                  std::chrono::steady_clock::time_point now) KELM_REQUIRES(database.usersLock) {
  std::erase_if(database.users, [](const auto& user) { return user.expired(); });
  if (!database.users.empty()) {
    database.abandonedSince = {};
    return false;
  }
  if (database.abandonedSince == std::chrono::steady_clock::time_point{}) database.abandonedSince = now;
  return now - database.abandonedSince >= timeout;
}

void MarkClosed(OpenDatabase& database) {
  MutexLock hold(database.usersLock);
  database.closed = true;
}

// Ends the SQLite connection of a database taken out of the registry, under
// an exclusive turn of its file: commits or rolls back an open transaction,
// then closes it. Its queries hold their rows, not statements, so they live
// on without it; its cached statements are finalized first.
void CloseConnection(OpenDatabase& database, bool commit) {
  FileTurn turn(*database.file, TurnMode::kExclusive);
  MutexLock use(database.useLock);
  AssertTurnHeld(*database.file, TurnMode::kExclusive);
  database.statements.FinalizeAll();
  database.file->ForgetConnection(sql::DatabaseOf(database.connection));
  database.connectionClosed = true;
  uint32_t connection = database.connection;
  if (commit) {
    sql::CommitAndClose(&connection);
  } else {
    sql::RollbackAndClose(&connection);
  }
}

}  // namespace

OpenDatabasePtr Registry::Register(ClientSql sql, const ClientConnectionPtr& user) {
  MutexLock hold(lock_);
  const uint32_t handle = UnusedRandomHandle(open_);
  auto database = std::make_shared<OpenDatabase>(handle, std::move(sql));
  AddUser(*database, user);
  open_.emplace(handle, database);
  return database;
}

OpenDatabasePtr Registry::Use(uint32_t handle, const ClientConnectionPtr& client) {
  MutexLock hold(lock_);
  auto found = open_.find(handle);
  if (found == open_.end() || !client->Proves(*found->second->grant)) return nullptr;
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
    MutexLock hold(lock_);
    auto found = open_.find(handle);
    if (found == open_.end() || !client->Proves(*found->second->grant)) return false;
    database = std::move(found->second);
    MarkClosed(*database);
    open_.erase(found);
  }
  CloseConnection(*database, true);
  return true;
}

void Registry::CloseAbandoned(std::chrono::steady_clock::duration timeout) {
  if (timeout <= std::chrono::steady_clock::duration::zero()) return;
  auto now = std::chrono::steady_clock::now();
  std::vector<OpenDatabasePtr> abandoned;
  {
    MutexLock hold(lock_);
    for (auto entry = open_.begin(); entry != open_.end();) {
      OpenDatabase& database = *entry->second;
      MutexLock users(database.usersLock);
      if (AbandonedFor(database, timeout, now)) {
        database.closed = true;
        abandoned.push_back(std::move(entry->second));
        entry = open_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  // The queries of these databases go with them, and a query of a database
  // closed earlier is abandoned as soon as every connection that used that
  // database is gone: the memory their rows hold comes back.
  queries_.Release([&](OpenDatabase& owner) {
    auto isOwner = [&owner](const OpenDatabasePtr& database) { return database.get() == &owner; };
    if (std::any_of(abandoned.begin(), abandoned.end(), isOwner)) return true;
    MutexLock users(owner.usersLock);
    return owner.closed && AbandonedFor(owner, timeout, now);
  });
  // Work the client never asked to keep is not committed for it.
  for (const OpenDatabasePtr& database : abandoned) {
    CloseConnection(*database, false);
    LogWrite(LogLevel::kNotice,
             "Rolled back and closed an abandoned database: " + LogQuoted(database->grant->databaseName) +
                 " of user " + LogQuoted(database->grant->userName));
  }
}

size_t Registry::Count() const {
  MutexLock hold(lock_);
  return open_.size();
}

void Registry::CloseAll() {
  // Every open query gives back the memory its rows hold.
  queries_.Release([](OpenDatabase&) { return true; });
  std::unordered_map<uint32_t, OpenDatabasePtr> taken;
  {
    MutexLock hold(lock_);
    taken.swap(open_);
  }
  for (auto& [handle, database] : taken) {
    MarkClosed(*database);
    CloseConnection(*database, true);
  }
}

}  // namespace kelm::server
