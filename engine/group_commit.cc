#include "engine/group_commit.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "engine/busy_handler.h"
#include "engine/database_file.h"
#include "engine/engine.h"
#include "engine/file_settings.h"
#include "engine/hardening.h"
#include "engine/on_connection.h"
#include "engine/registry.h"
#include "engine/sql_text.h"
#include "services/sql.h"

namespace kelm::server {

// The file's own connection for grouped writes, set up as a client's is
// (settings, hardening, the server's busy handler) and used for nothing
// else. It lives as long as its DatabaseFile, and is touched only under the
// file's exclusive turn.
struct GroupConnection {
  explicit GroupConnection(const ConnectionHistory& like) : history(like.grants, like.grant) {}
  // Between groups the connection is in autocommit: there is nothing to end.
  ~GroupConnection() { sql::RollbackAndClose(&handle); }
  GroupConnection(const GroupConnection&) = delete;
  GroupConnection& operator=(const GroupConnection&) = delete;

  ConnectionHistory history;
  std::unique_ptr<BusyHandler> busy;  // outlives the connection: the destructor's body closes it first
  uint32_t handle = 0;
  sqlite3* db = nullptr;
  uint64_t groupedWrites = 0;  // writes of the groups of two or more that committed
};

namespace {

// The most writes one group takes: one sync's worth of waiting clients,
// while the group's statements stay short enough not to delay its first
// reply noticeably.
constexpr size_t kMaxGroup = 64;

bool BeginsAsGroupable(std::string_view sql) {
  size_t position = 0;
  const SqlToken first = NextSqlToken(sql, &position);
  return IsSqlWord(first, "insert") || IsSqlWord(first, "update") || IsSqlWord(first, "delete") ||
         IsSqlWord(first, "replace");
}

sqlite3* ClientDb(const QueuedWrite& write) { return sql::DatabaseOf(write.database.connection); }

// Whether `write` may be grouped as far as its own connection tells. A
// connection opened for reading only never joins: its writes must fail as
// its own.
// REQUIRES: the calling thread holds the exclusive turn of the write's file,
// so that no other thread uses the connection.
bool MayJoin(const QueuedWrite& write) {
  return write.groupable && !write.alone && !write.database.connectionClosed &&
         write.database.history->Plain() && sqlite3_get_autocommit(ClientDb(write)) != 0 &&
         // A streaming query on the connection holds a snapshot that a write
         // of another connection would not show to it.
         sqlite3_txn_state(ClientDb(write), "main") == SQLITE_TXN_NONE &&
         sqlite3_db_readonly(ClientDb(write), "main") == 0;
}

// Codes after which the transaction cannot be trusted to hold what the
// statements before did, or a lone run could answer otherwise.
bool EndsTheGroup(int32_t status) {
  switch (status & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
    case SQLITE_ABORT:
      return true;
    default:
      return false;
  }
}

// The file's own connection, opened on the name `like`'s connection opened
// the file under; null when there is none to be had (a file of no name, or
// one that no longer answers to that name).
GroupConnection* GroupConnectionOf(DatabaseFile& file, const OpenDatabase& like,
                                   const EngineSettings& settings) {
  AssertTurnHeld(file, TurnMode::kExclusive);
  // Between groups the connection is in autocommit; one still inside a
  // transaction (its ROLLBACK failed) is closed, which ends it, and made anew.
  if (file.groupConnection && sqlite3_get_autocommit(file.groupConnection->db) == 0)
    file.groupConnection.reset();
  if (file.groupConnection) return file.groupConnection.get();
  if (file.device() == 0 && file.inode() == 0) return nullptr;
  const char* name = sqlite3_db_filename(sql::DatabaseOf(like.connection), "main");
  if (!name) return nullptr;
  // Made before the connection is opened, so that nothing can fail between
  // the open and the record that closes it.
  auto group = std::make_shared<GroupConnection>(*like.history);
  auto busy = std::make_unique<BusyHandler>(nullptr, file, settings.busyTimeoutMs);
  sqlite3* db = nullptr;
  // Never made anew: a file that was removed or replaced under its name is
  // not this one.
  if (sql::OpenUnshared(name, &db, false) != SQLITE_OK) return nullptr;
  struct stat status;
  if (stat(name, &status) != 0 || status.st_dev != file.device() || status.st_ino != file.inode()) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  busy->Install(db);
  group->busy = std::move(busy);
  if (sql::SetUpOpened(db, false, &group->handle) != SQLITE_OK) return nullptr;
  group->db = db;
  if (ApplyFileSettings(db, settings.file) != SQLITE_OK) return nullptr;
  if (HardenConnection(group->handle, &group->history) != SQLITE_OK) return nullptr;
  file.groupConnection = std::move(group);
  return file.groupConnection.get();
}

// Prepares `write` on the group's connection when it qualifies there: one
// statement that writes, with nothing the authorizer marks as the
// connection's own. Null otherwise; nothing has run then.
StatementPtr PrepareGrouped(GroupConnection& group, const QueuedWrite& write) {
  group.history.Clear();
  sqlite3_stmt* prepared = nullptr;
  std::string_view rest;
  const int32_t status = PrepareClientSql(group.handle, write.sql, &prepared, &rest);
  StatementPtr statement(prepared);
  if (status != SQLITE_OK || !statement || sqlite3_stmt_readonly(statement.get()) || !SqlIsBlank(rest) ||
      !group.history.Plain()) {
    return nullptr;
  }
  // A write whose parameters do not fit answers for itself, alone.
  std::string unused;
  if (write.parameters && BindParameters(statement.get(), *write.parameters, &unused) != SQLITE_OK) {
    return nullptr;
  }
  return statement;
}

bool Cancelled(QueuedWrite& write) {
  MutexLock hold(write.database.cancelLock);
  return write.database.cancels != write.ticket;
}

int32_t Step(sqlite3_stmt* statement) {
  int32_t status;
  while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  return status == SQLITE_DONE ? SQLITE_OK : ClientSqlStatus(status);
}

// The group's connection keeps foreign keys off, as every client's connection
// starts, and a connection that turned them on is never grouped, so this
// holds only if that ever changes; then a deferred violation ends the group.
bool DeferredForeignKeyViolation(sqlite3* db) {
  int current = 0;
  int highest = 0;
  return sqlite3_db_status(db, SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0) == SQLITE_OK &&
         current > 0;
}

// What became of a write a group tried to run.
enum class Outcome {
  kRan,      // it ran; its status is set
  kStopped,  // nothing of it ran: it does not qualify here, or was cancelled
  kEnded,    // it ended the transaction, or left what a lone run would not
};

// Runs `write` as the next statement of the group's transaction on `group`
// and sets its status and the rowid its client's connection is to report.
Outcome RunInGroup(GroupConnection& group, QueuedWrite& write, bool leader, sqlite3_int64* rowid) {
  // A write cancelled while it waited answers for itself when its turn comes.
  if (!leader && Cancelled(write)) return Outcome::kStopped;
  StatementPtr statement = PrepareGrouped(group, write);
  if (!statement) return Outcome::kStopped;
  // The statement starts from what its own connection would report.
  sqlite3_set_last_insert_rowid(group.db, sqlite3_last_insert_rowid(ClientDb(write)));
  const int32_t status = Step(statement.get());
  statement.reset();
  if ((status != SQLITE_OK && EndsTheGroup(status)) || sqlite3_get_autocommit(group.db) != 0 ||
      DeferredForeignKeyViolation(group.db)) {
    return Outcome::kEnded;
  }
  write.status = status;
  write.changes = status == SQLITE_OK ? sqlite3_changes64(group.db) : 0;
  if (status != SQLITE_OK) {
    write.extended = sqlite3_extended_errcode(group.db);
    write.message = sqlite3_errmsg(group.db);
  }
  *rowid = sqlite3_last_insert_rowid(group.db);
  return Outcome::kRan;
}

// Ends a group that does not hold: rolls back its transaction on `group`
// (null when it never had one) and gives the writes it took, `served` and
// `left`, back to the front of the queue in their order, emptying both; with
// `alone`, each of them then runs alone. Allocates nothing.
void GiveBack(DatabaseFile& file, GroupConnection* group, std::vector<DatabaseFile::Waiter*>& served,
              std::vector<DatabaseFile::Waiter*>& left, bool alone) {
  if (group && sqlite3_get_autocommit(group->db) == 0) sql::Execute(group->handle, "ROLLBACK");
  if (alone) {
    for (DatabaseFile::Waiter* waiter : served) waiter->write->alone = true;
    for (DatabaseFile::Waiter* waiter : left) waiter->write->alone = true;
  }
  // Requeue puts its waiters at the front: the later ones go back first.
  file.Requeue(left);
  file.Requeue(served);
  served.clear();
  left.clear();
}

// Runs the group of `leader` and the writes `left` taken behind it, as
// LeadGroup says. The waiters it takes move from `left` to `served` as their
// writes run; it returns with both emptied (each waiter served or given
// back), and what either holds when it throws is the caller's to give back.
bool RunGroup(QueuedWrite& leader, std::vector<DatabaseFile::Waiter*>& left,
              std::vector<DatabaseFile::Waiter*>& served, int32_t* status) {
  DatabaseFile& file = *leader.database.file;
  const auto mayJoin = [](const QueuedWrite& write) { return MayJoin(write); };
  GroupConnection* group = GroupConnectionOf(file, leader.database, leader.settings);
  if (!group || sql::Execute(group->handle, "BEGIN") != SQLITE_OK) {
    file.Requeue(left);
    left.clear();
    return false;
  }
  std::vector<QueuedWrite*> ran;      // in order, the leader's first
  std::vector<sqlite3_int64> rowids;  // each one's, in the same order
  ran.reserve(kMaxGroup);
  rowids.reserve(kMaxGroup);
  sqlite3_int64 rowid = 0;
  Outcome outcome = RunInGroup(*group, leader, true, &rowid);
  if (outcome == Outcome::kRan) {
    ran.push_back(&leader);
    rowids.push_back(rowid);
  }
  // The writes taken, then round after round those that queued meanwhile.
  while (outcome == Outcome::kRan) {
    size_t next = 0;
    while (next < left.size() &&
           (outcome = RunInGroup(*group, *left[next]->write, false, &rowid)) == Outcome::kRan) {
      ran.push_back(left[next]->write);
      rowids.push_back(rowid);
      served.push_back(left[next]);
      ++next;
    }
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(next));
    if (outcome != Outcome::kRan || ran.size() >= kMaxGroup) break;
    left = file.TakeWaitingWrites(kMaxGroup - ran.size(), mayJoin);
    if (left.empty()) break;
  }
  // From here on nothing allocates: the waiters are served or given back.
  if (outcome == Outcome::kEnded || ran.empty()) {
    GiveBack(file, group, served, left, outcome == Outcome::kEnded);
    return false;
  }
  // The write that stopped the group, and those behind it, wait on as if
  // never taken.
  file.Requeue(left);
  left.clear();
  const int32_t committed = sql::Execute(group->handle, "COMMIT");
  if (committed != SQLITE_OK) {
    // The COMMIT's code is every write's; its text is the one each request
    // without a failure of its own gets (none is made here, with nothing
    // left to allocate for).
    const int32_t extended = sqlite3_extended_errcode(group->db);
    if (sqlite3_get_autocommit(group->db) == 0) sql::Execute(group->handle, "ROLLBACK");
    for (QueuedWrite* write : ran) {
      write->status = committed;
      write->extended = extended;
      write->changes = 0;
    }
  }
  for (size_t i = 0; i < ran.size(); ++i) {
    // No use lock is needed: under the exclusive turn no other thread holds
    // one of this file's connections.
    sqlite3_set_last_insert_rowid(ClientDb(*ran[i]), rowids[i]);
    ran[i]->rowid = rowids[i];
  }
  if (ran.size() > 1) group->groupedWrites += ran.size();
  *status = leader.status;
  for (DatabaseFile::Waiter* waiter : served) file.Serve(waiter);
  served.clear();
  return true;
}

// When qualifying writes wait behind the leader's, runs the leader's write
// on the file's own connection, then those writes, then, round after round,
// the qualifying writes that queued meanwhile, and commits them all at once:
// writes that arrive while the group runs join it instead of waiting for a
// sync of their own. False when the leader must run alone: nobody waits
// behind it, its write does not qualify here, or the group ended early (the
// writes it took have then gone back to the front of the queue, to run alone
// too).
bool LeadGroup(QueuedWrite& leader, int32_t* status) {
  DatabaseFile& file = *leader.database.file;
  // A write with nobody waiting behind it runs alone, on its own connection.
  std::vector<DatabaseFile::Waiter*> left =
      file.TakeWaitingWrites(kMaxGroup - 1, [](const QueuedWrite& write) { return MayJoin(write); });
  if (left.empty()) return false;
  std::vector<DatabaseFile::Waiter*> served;
  try {
    served.reserve(kMaxGroup);
    return RunGroup(leader, left, served, status);
  } catch (...) {
    // Out of memory half-way: nothing of the group holds, and no waiter it
    // took may be left asleep for good. Each write runs again alone.
    GiveBack(file, file.groupConnection.get(), served, left, true);
    return false;
  }
}

}  // namespace

sqlite3* GroupConnectionDb(DatabaseFile& file) {
  AssertTurnHeld(file, TurnMode::kExclusive);
  return file.groupConnection ? file.groupConnection->db : nullptr;
}

uint64_t GroupedWrites(DatabaseFile& file) {
  AssertTurnHeld(file, TurnMode::kExclusive);
  return file.groupConnection ? file.groupConnection->groupedWrites : 0;
}

QueuedWrite::QueuedWrite(std::string_view sql, OpenDatabase& database, const EngineSettings& settings,
                         const std::vector<WireParameter>* parameters)
    : sql(sql),
      database(database),
      settings(settings),
      parameters(parameters),
      groupable(BeginsAsGroupable(sql)),
      ticket(ArrivalTicket(database)) {}

int32_t RunWrite(QueuedWrite& write, const std::function<int32_t()>& alone) {
  OpenDatabase& database = write.database;
  return OnConnection(
      database, TurnMode::kExclusive, write.ticket,
      [&] {
        int32_t status = 0;
        if (!MayJoin(write) || !LeadGroup(write, &status)) status = alone();
        return status;
      },
      &write);
}

int32_t BindParameters(sqlite3_stmt* statement, const std::vector<WireParameter>& parameters,
                       std::string* message) {
  const auto name = [statement](int index) {
    const char* named = sqlite3_bind_parameter_name(statement, index);
    return named ? std::string(named) : "?" + std::to_string(index);
  };
  const int count = sqlite3_bind_parameter_count(statement);
  // The number each value binds, the named ones first.
  std::vector<int> numbers(parameters.size(), 0);
  std::vector<bool> bound(static_cast<size_t>(count) + 1, false);
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].name.empty()) continue;
    const std::string wanted(parameters[i].name);
    const int index = sqlite3_bind_parameter_index(statement, wanted.c_str());
    if (index == 0) {
      *message = "no parameter named " + wanted;
      return SQLITE_RANGE;
    }
    if (bound[static_cast<size_t>(index)]) {
      *message = "two values for parameter " + name(index);
      return SQLITE_RANGE;
    }
    bound[static_cast<size_t>(index)] = true;
    numbers[i] = index;
  }
  int next = 1;
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (!parameters[i].name.empty()) continue;
    while (next <= count && bound[static_cast<size_t>(next)]) ++next;
    if (next > count) {
      *message = std::to_string(parameters.size()) + " values for " + std::to_string(count) + " parameters";
      return SQLITE_RANGE;
    }
    bound[static_cast<size_t>(next)] = true;
    numbers[i] = next;
  }
  for (int index = 1; index <= count; ++index) {
    if (!bound[static_cast<size_t>(index)]) {
      *message = "no value for parameter " + name(index);
      return SQLITE_RANGE;
    }
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    const int index = numbers[i];
    const WireValue& value = parameters[i].value;
    int status;
    switch (value.type) {
      case ValueType::kInteger:
        status = sqlite3_bind_int64(statement, index, value.integer);
        break;
      case ValueType::kReal:
        status = sqlite3_bind_double(statement, index, value.real);
        break;
      // The bytes are the request's, which outlives the statement's use.
      case ValueType::kText:
        status = sqlite3_bind_text64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
        break;
      case ValueType::kBlob:
        status = sqlite3_bind_blob64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
        break;
      default:
        status = sqlite3_bind_null(statement, index);
        break;
    }
    if (status != SQLITE_OK) {
      message->clear();
      return status;
    }
  }
  return SQLITE_OK;
}

}  // namespace kelm::server
