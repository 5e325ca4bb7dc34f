#include "engine/extension.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/group_commit.h"
#include "engine/hardening.h"
#include "engine/on_connection.h"
#include "engine/queries.h"
#include "engine/query_stream.h"
#include "engine/registry.h"
#include "engine/replicated_database.h"
#include "engine/result_set.h"
#include "engine/sql_text.h"
#include "services/sql.h"
#include "wire/values.h"
#include "wire/wire.h"

namespace kelm::server {

Reply Failure(int32_t status, std::string_view message, uint32_t database, int32_t extended) {
  return Reply{status, database, 0, wire::FailurePayload(extended != 0 ? extended : status, message)};
}

Reply SqliteFailure(sqlite3* db, int32_t code, uint32_t database) {
  const int32_t status = ClientSqlStatus(code) & 0xFF;
  const int32_t extended = sqlite3_extended_errcode(db);
  if ((extended & 0xFF) != status) return Failure(status, sqlite3_errstr(status), database);
  return Failure(status, sqlite3_errmsg(db), database, extended);
}

namespace {

constexpr std::string_view kHeaderTooLarge = "the column header is larger than one reply may carry (256 MiB)";

// Resets a statement of the cache and clears its bindings when the request
// is done with it, so nothing of it stays active or bound.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    if (!statement_) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  // Leaves the statement active: its new owner ends it.
  void Keep() { statement_ = nullptr; }

 private:
  sqlite3_stmt* statement_;
};

// One request's statement and parameters, read from its payload.
struct Request {
  std::string_view sql;
  std::vector<WireParameter> parameters;
};

bool ReadRequest(std::string_view payload, Request* request) {
  wire::Reader reader(payload);
  if (!reader.Request(&request->sql, &request->parameters)) return false;
  // Like every SQL text the server runs, it ends at its first NUL byte.
  request->sql = request->sql.substr(0, request->sql.find('\0'));
  return true;
}

// The statement of `sql` on `opened`'s connection: the cached one, or a new
// one, prepared and cached. Null with no failure for a text with no
// statement; a text with more than one fails.
// REQUIRES: the caller holds the turn and the use lock.
sqlite3_stmt* CachedStatement(OpenDatabase& opened, std::string_view sql, std::optional<Reply>* failure) {
  if (sqlite3_stmt* cached = opened.statements.Find(sql)) return cached;
  sqlite3_stmt* statement = nullptr;
  std::string_view rest;
  const int32_t status = PrepareClientSql(opened.connection, sql, &statement, &rest);
  if (status != SQLITE_OK) {
    *failure = SqliteFailure(sql::DatabaseOf(opened.connection), status, opened.handle);
    return nullptr;
  }
  if (!SqlIsBlank(rest)) {
    sqlite3_finalize(statement);
    *failure = Failure(SQLITE_ERROR, "the request holds more than one statement", opened.handle);
    return nullptr;
  }
  if (statement) opened.statements.Add(sql, statement);
  return statement;
}

// Binds the request's parameters (BindParameters); a failure answers its
// message, or SQLite's for a failed bind.
std::optional<Reply> Bind(sqlite3_stmt* statement, const std::vector<WireParameter>& parameters,
                          const OpenDatabase& opened) {
  std::string message;
  const int32_t status = BindParameters(statement, parameters, &message);
  if (status == SQLITE_OK) return std::nullopt;
  if (message.empty()) return SqliteFailure(sql::DatabaseOf(opened.connection), status, opened.handle);
  return Failure(status, message, opened.handle);
}

// EXEC run alone on its own connection: runs the statement to its end,
// dropping any rows, and answers changes() and last_insert_rowid(). A
// statement that waited for another connection's transaction runs again
// from the start, bound anew (another request on the handle may have used
// the cached statement meanwhile).
// REQUIRES: the caller holds the exclusive turn and the use lock.
Reply ExecAlone(const Request& request, OpenDatabase& opened) {
  for (;;) {
    sqlite3* db = sql::DatabaseOf(opened.connection);
    std::optional<Reply> failure;
    sqlite3_stmt* statement = CachedStatement(opened, request.sql, &failure);
    if (failure) return std::move(*failure);
    if (!statement) return Reply{kStatusOk, opened.handle, 0, ExecPayload(0, sqlite3_last_insert_rowid(db))};
    {
      StatementUse use(statement);
      failure = Bind(statement, request.parameters, opened);
      if (failure) return std::move(*failure);
      int status;
      while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
      }
      if (status == SQLITE_DONE) {
        return Reply{kStatusOk, opened.handle, 0,
                     ExecPayload(sqlite3_changes64(db), sqlite3_last_insert_rowid(db))};
      }
      failure = SqliteFailure(db, status, opened.handle);
    }
    if ((failure->status & 0xFF) != SQLITE_BUSY) return std::move(*failure);
    const int32_t next = WaitForOtherTransaction(opened, sqlite3_stmt_readonly(statement) == 0);
    if (next == kStatusNoDatabase) return Reply{kStatusNoDatabase, opened.handle};
    if (next == SQLITE_INTERRUPT) return Failure(next, sqlite3_errstr(next), opened.handle);
    if (next != SQLITE_OK) return std::move(*failure);
  }
}

// EXEC: joins its file's group commit as the original EXEC does, or runs
// alone.
Reply ExecOne(const Engine& engine, const Request& request, OpenDatabase& opened) {
  QueuedWrite write(request.sql, opened, engine.settings(), &request.parameters);
  std::optional<Reply> alone;
  const int32_t status = RunWrite(write, [&]() -> int32_t {
    alone = ExecAlone(request, opened);
    return alone->status;
  });
  std::optional<Reply> reply;
  if (alone) {
    reply = std::move(*alone);
  } else if (status == SQLITE_OK) {
    reply = Reply{kStatusOk, opened.handle, 0, ExecPayload(write.changes, write.rowid)};
  } else if (status == kStatusNoDatabase) {
    reply = Reply{status, opened.handle};
  } else if ((write.extended & 0xFF) == (status & 0xFF) && !write.message.empty()) {
    reply = Failure(status, write.message, opened.handle, write.extended);
  } else {
    reply = Failure(status, sqlite3_errstr(status & 0xFF), opened.handle,
                    (write.extended & 0xFF) == (status & 0xFF) ? write.extended : 0);
  }
  reply->transactionState = write.transactionState;
  return std::move(*reply);
}

// The bulk EXEC's own savepoint. In autocommit it is the transaction itself:
// SQLite begins one for a savepoint outside any, and its RELEASE commits.
constexpr char kBulkSavepoint[] = "SAVEPOINT kelm_execute_many";
constexpr char kBulkRelease[] = "RELEASE kelm_execute_many";
constexpr char kBulkUndo[] = "ROLLBACK TO kelm_execute_many; RELEASE kelm_execute_many";

// Runs `statement` once per row that `reader` holds (well formed, as
// RowsWellFormed checked), adding each row's changes to *changes. Stops at
// the first row that fails, or at a CANCEL between two rows, and answers
// its failure.
// REQUIRES: the caller holds the turn and the use lock.
std::optional<Reply> RunRows(sqlite3_stmt* statement, wire::Reader& reader, uint32_t rows,
                             OpenDatabase& opened, int64_t* changes) {
  sqlite3* db = sql::DatabaseOf(opened.connection);
  const uint32_t count = static_cast<uint32_t>(sqlite3_bind_parameter_count(statement));
  std::vector<WireParameter> parameters;
  for (uint32_t row = 0; row < rows; ++row) {
    if (CancelledWhileRunning(opened)) {
      return Failure(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT), opened.handle);
    }
    uint32_t given = 0;
    reader.U32(&given);
    // More values than the statement has parameters can never bind; refused
    // before anything is reserved for them.
    if (given > count) {
      return Failure(SQLITE_RANGE,
                     std::to_string(given) + " values for " + std::to_string(count) + " parameters",
                     opened.handle);
    }
    parameters.resize(given);
    for (WireParameter& parameter : parameters) reader.Parameter(&parameter);
    StatementUse use(statement);
    std::optional<Reply> failure = Bind(statement, parameters, opened);
    if (failure) return failure;
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (status != SQLITE_DONE) return SqliteFailure(db, status, opened.handle);
    // changes() still tells the last write's count after a statement that
    // writes nothing.
    if (!sqlite3_stmt_readonly(statement)) *changes += sqlite3_changes64(db);
  }
  return std::nullopt;
}

// Runs RunRows under the bulk EXEC's savepoint: when a row fails, or the
// savepoint cannot be released (its commit, in autocommit), everything the
// rows did is undone and nothing else is. An error after which SQLite has
// already rolled the whole transaction back (a full disk, an interrupt)
// leaves nothing to undo.
// REQUIRES: the caller holds the turn and the use lock.
std::optional<Reply> RunRowsAllOrNothing(sqlite3_stmt* statement, wire::Reader& reader, uint32_t rows,
                                         OpenDatabase& opened, int64_t* changes) {
  sqlite3* db = sql::DatabaseOf(opened.connection);
  const bool outermost = sqlite3_get_autocommit(db) != 0;
  int status = sqlite3_exec(db, kBulkSavepoint, nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) return SqliteFailure(db, status, opened.handle);
  std::optional<Reply> failure = RunRows(statement, reader, rows, opened, changes);
  if (!failure) {
    status = sqlite3_exec(db, kBulkRelease, nullptr, nullptr, nullptr);
    if (status != SQLITE_OK) failure = SqliteFailure(db, status, opened.handle);
  }
  if (failure && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, outermost ? "ROLLBACK" : kBulkUndo, nullptr, nullptr, nullptr);
  }
  return failure;
}

// The bulk EXEC: one statement over the parameter rows of `payload`, all or
// nothing, answered as EXEC with the sum of the rows' changes. A request
// that met another connection's transaction (SQLITE_BUSY) has been undone
// whole; it waits for that transaction's end as EXEC does, and runs again
// from its first row.
Reply ExecMany(std::string_view payload, OpenDatabase& opened) {
  wire::Reader reader(payload);
  std::string_view sql;
  uint32_t rows = 0;
  if (!reader.BulkRequest(&sql, &rows) || !RowsWellFormed(reader, rows)) {
    return Failure(SQLITE_MISUSE, "the request is not a statement and its parameter rows", opened.handle);
  }
  // Like every SQL text the server runs, it ends at its first NUL byte.
  const std::string_view text = sql.substr(0, sql.find('\0'));
  return OnConnection(opened, TurnMode::kExclusive, [&]() -> Reply {
    for (;;) {
      sqlite3* db = sql::DatabaseOf(opened.connection);
      std::optional<Reply> failure;
      sqlite3_stmt* statement = CachedStatement(opened, text, &failure);
      if (failure) return std::move(*failure);
      if (statement && ControlsTransaction(text)) {
        return Failure(SQLITE_ERROR, "a bulk EXEC cannot begin or end a transaction or savepoint",
                       opened.handle);
      }
      int64_t changes = 0;
      if (statement && rows > 0) {
        wire::Reader rowReader(payload);
        rowReader.BulkRequest(&sql, &rows);
        failure = RunRowsAllOrNothing(statement, rowReader, rows, opened, &changes);
      }
      if (!failure)
        return Reply{kStatusOk, opened.handle, 0, ExecPayload(changes, sqlite3_last_insert_rowid(db))};
      if ((failure->status & 0xFF) != SQLITE_BUSY) return std::move(*failure);
      const int32_t next = WaitForOtherTransaction(opened, sqlite3_stmt_readonly(statement) == 0);
      if (next == kStatusNoDatabase) return Reply{kStatusNoDatabase, opened.handle};
      if (next == SQLITE_INTERRUPT) return Failure(next, sqlite3_errstr(next), opened.handle);
      if (next != SQLITE_OK) return std::move(*failure);
    }
  });
}

// The typed column header, read after the statement stepped: a schema
// change re-prepares it at its first step, perhaps with other columns.
std::string TypedColumnHeader(sqlite3_stmt* statement) {
  const int columns = statement ? sqlite3_column_count(statement) : 0;
  auto text = [](const char* name) { return std::string_view(name ? name : ""); };
  // Sized first, so that the header is one allocation, not one per doubling.
  size_t bytes = 4;
  for (int column = 0; column < columns; ++column) {
    bytes += 8 + text(sqlite3_column_name(statement, column)).size() +
             text(sqlite3_column_decltype(statement, column)).size();
  }
  std::string header;
  header.reserve(bytes);
  wire::AppendU32(&header, static_cast<uint32_t>(columns));
  for (int column = 0; column < columns; ++column) {
    wire::AppendBytes(&header, text(sqlite3_column_name(statement, column)));
    wire::AppendBytes(&header, text(sqlite3_column_decltype(statement, column)));
  }
  return header;
}

// The QUERY of a statement that is not one read-only query (it may write:
// INSERT ... RETURNING), or was not known to be one before it ran under an
// exclusive turn: every row is stepped and held before the first reply, so
// that its writes are done and nothing of it stays active.
// REQUIRES: the exclusive turn and the use lock.
Reply HeldQuery(Engine& engine, sqlite3_stmt* statement, int32_t rowsWanted, const OpenDatabasePtr& opened,
                const ClientConnectionPtr& client) {
  sqlite3* db = sql::DatabaseOf(opened->connection);
  auto result = std::make_unique<ResultSet>(client->memory);
  const int32_t status = result->AppendRows(statement, RowForm::kTyped);
  // SQLite's own SQLITE_TOOBIG (a value past its length limit) is its
  // connection's last error; the result set's is a row no reply may carry.
  if (status == SQLITE_TOOBIG && (sqlite3_extended_errcode(db) & 0xFF) != SQLITE_TOOBIG) {
    return Failure(SQLITE_TOOBIG, kRowTooLarge, opened->handle);
  }
  if (status != SQLITE_OK) return SqliteFailure(db, status, opened->handle);
  std::string payload = TypedColumnHeader(statement);
  if (payload.size() > kMaxPayload) {
    return Failure(SQLITE_TOOBIG, kHeaderTooLarge, opened->handle);
  }
  std::string rows;
  result->Fetch(rowsWanted, kMaxPayload - payload.size(), &rows);
  payload += rows;
  if (result->Drained()) return Reply{kStatusOk, opened->handle, 0, std::move(payload)};
  // Complete before the query table makes it reachable.
  const uint32_t query = engine.queries().Add(std::move(result), opened);
  return Reply{kStatusOk, opened->handle, query, std::move(payload)};
}

// The QUERY of one read-only query, which streams (engine/query_stream.h):
// its first reply goes out once its first rows are stepped; when rows
// remain, the statement stays active on the connection, taken out of the
// cache, and FETCH steps the next ones.
// REQUIRES: the turn and the use lock.
Reply StreamingQuery(Engine& engine, const Request& request, sqlite3_stmt* statement, int32_t rowsWanted,
                     const OpenDatabasePtr& opened, const ClientConnectionPtr& client) {
  sqlite3* db = sql::DatabaseOf(opened->connection);
  StatementUse use(statement);
  if (std::optional<Reply> failure = Bind(statement, request.parameters, *opened)) return std::move(*failure);
  const int first = sqlite3_step(statement);
  if (first != SQLITE_ROW && first != SQLITE_DONE) return SqliteFailure(db, first, opened->handle);
  std::string payload = TypedColumnHeader(statement);
  if (payload.size() > kMaxPayload) return Failure(SQLITE_TOOBIG, kHeaderTooLarge, opened->handle);
  if (first == SQLITE_DONE) return Reply{kStatusOk, opened->handle, 0, std::move(payload)};
  // The first reply's rows are stepped while the statement stays in the
  // cache: a query they answer whole, as a point query is, makes no stream.
  const size_t headerBytes = payload.size();
  std::vector<WireValue> values;
  std::string failure;
  const int32_t status = rowsWanted > 0 ? StepTypedRows(statement, opened->handle, rowsWanted, kMaxPayload,
                                                        &values, &payload, &failure)
                                        : kStatusOk;
  if (status == kStatusEndOfRows) return Reply{kStatusOk, opened->handle, 0, std::move(payload)};
  if (status != kStatusOk && payload.size() == headerBytes) {
    return Reply{status, opened->handle, 0, std::move(failure)};
  }
  if (status != kStatusOk) {
    // The rows before the failure are this reply's; the FETCH after them
    // answers the failure.
    auto ended = std::make_shared<QueryStream>(opened, status, std::move(failure), client);
    const uint32_t query = engine.queries().Add(std::move(ended), opened);
    return Reply{kStatusOk, opened->handle, query, std::move(payload)};
  }
  // From here the stream owns the statement, active on its next row, and
  // holds a read between requests.
  use.Keep();
  opened->statements.Take(request.sql);
  auto stream = std::make_shared<QueryStream>(opened, statement, std::string(request.sql), client);
  stream->Start();
  const uint32_t query = engine.queries().Add(std::move(stream), opened);
  return Reply{kStatusOk, opened->handle, query, std::move(payload)};
}

// QUERY under a turn in `mode`. Under a shared turn only a read-only
// statement that returns columns runs; for any other this answers nothing
// before anything ran, and the caller runs it again under an exclusive turn.
std::optional<Reply> RunQueryOnce(Engine& engine, const Request& request, int32_t rowsWanted,
                                  const OpenDatabasePtr& opened, TurnMode mode,
                                  const ClientConnectionPtr& client) {
  std::optional<Reply> failure;
  sqlite3_stmt* statement = CachedStatement(*opened, request.sql, &failure);
  if (failure) return failure;
  if (!statement) return Reply{kStatusOk, opened->handle, 0, TypedColumnHeader(nullptr)};
  if (mode == TurnMode::kShared &&
      !(sqlite3_column_count(statement) > 0 && sqlite3_stmt_readonly(statement) != 0)) {
    return std::nullopt;
  }
  if (mode == TurnMode::kShared)
    return StreamingQuery(engine, request, statement, rowsWanted, opened, client);
  StatementUse use(statement);
  failure = Bind(statement, request.parameters, *opened);
  if (failure) return failure;
  return HeldQuery(engine, statement, rowsWanted, opened, client);
}

// A statement that waited for another connection's transaction (it failed
// with SQLITE_BUSY before it gave a row) runs again from the start.
std::optional<Reply> RunQuery(Engine& engine, const Request& request, int32_t rowsWanted,
                              const OpenDatabasePtr& opened, TurnMode mode,
                              const ClientConnectionPtr& client) {
  for (;;) {
    std::optional<Reply> reply = RunQueryOnce(engine, request, rowsWanted, opened, mode, client);
    if (!reply || (reply->status & 0xFF) != SQLITE_BUSY) return reply;
    const int32_t next = WaitForOtherTransaction(*opened);
    if (next == kStatusNoDatabase) return Reply{kStatusNoDatabase, opened->handle};
    if (next == SQLITE_INTERRUPT) return Failure(next, sqlite3_errstr(next), opened->handle);
    if (next != SQLITE_OK) return reply;
  }
}

Reply Query(Engine& engine, const Request& request, int32_t rowsWanted, const OpenDatabasePtr& opened,
            const ClientConnectionPtr& client) {
  // Only a text that begins as a query may run beside the file's readers;
  // anything else is not even prepared under a shared turn (SQLite carries
  // out some PRAGMAs while it prepares them).
  size_t position = 0;
  const SqlToken first = NextSqlToken(request.sql, &position);
  const bool query = IsSqlWord(first, "select") || IsSqlWord(first, "values") || IsSqlWord(first, "with");
  const uint64_t ticket = ArrivalTicket(*opened);
  if (query) {
    std::optional<Reply> reply = OnConnection(*opened, TurnMode::kShared, ticket, [&] {
      // A read of a client that went away stops and gives up its turn.
      const ClientWatch watch(sql::DatabaseOf(opened->connection), *client);
      return RunQuery(engine, request, rowsWanted, opened, TurnMode::kShared, client);
    });
    if (reply) return std::move(*reply);
  }
  // A query that may write runs to its end whether its client waits or not,
  // as an EXEC does.
  return *OnConnection(*opened, TurnMode::kExclusive, ticket, [&] {
    return RunQuery(engine, request, rowsWanted, opened, TurnMode::kExclusive, client);
  });
}

}  // namespace

std::string ExecPayload(int64_t changes, int64_t rowid) {
  std::string payload(16, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(payload.data());
  wire::Put64(bytes, static_cast<uint64_t>(changes));
  wire::Put64(bytes + 8, static_cast<uint64_t>(rowid));
  return payload;
}

bool RowsWellFormed(wire::Reader& reader, uint32_t rows) {
  WireParameter parameter;
  for (uint32_t row = 0; row < rows; ++row) {
    uint32_t count;
    if (!reader.U32(&count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (!reader.Parameter(&parameter)) return false;
    }
  }
  return reader.AtEnd();
}

bool ControlsTransaction(std::string_view sql) {
  size_t position = 0;
  const SqlToken first = NextSqlToken(sql, &position);
  for (const char* word : {"begin", "commit", "end", "rollback", "savepoint", "release"}) {
    if (IsSqlWord(first, word)) return true;
  }
  return false;
}

std::string ExtensionsPayload() {
  std::string payload;
  wire::AppendU32(&payload, kExtensionVersion);
  wire::AppendU32(&payload, static_cast<uint32_t>(std::size(kExtensionNames)));
  for (const char* name : kExtensionNames) wire::AppendBytes(&payload, name);
  return payload;
}

Reply ExecuteExtension(Engine& engine, int32_t command, std::string_view payload, int32_t rowsWanted,
                       uint32_t databaseHandle, const ClientConnectionPtr& client) {
  // A handle this connection is not entitled to is answered as one that does
  // not exist, with no text.
  OpenDatabasePtr opened = engine.registry().Use(databaseHandle, client);
  if (!opened) return {kStatusNoDatabase, databaseHandle};
  if (opened->replicated) return ExecuteReplicated(engine, command, payload, rowsWanted, opened, client);
  Reply reply{kStatusOk};
  if (command == kCmdExecMany) {
    reply = ExecMany(payload, *opened);
  } else {
    Request request;
    if (!ReadRequest(payload, &request)) {
      return Failure(SQLITE_MISUSE, "the request is not a statement and its parameters", opened->handle);
    }
    reply = command == kCmdExecOne ? ExecOne(engine, request, *opened)
                                   : Query(engine, request, rowsWanted, opened, client);
  }
  // A failure that ran nothing (a request dropped while it waited) carries
  // no text yet: SQLite's general one for its code.
  if (reply.status != kStatusOk && reply.status != kStatusNoDatabase && reply.payload.empty()) {
    reply.payload = wire::FailurePayload(reply.status, sqlite3_errstr(reply.status));
  }
  return reply;
}

int32_t CancelRequests(Engine& engine, uint32_t handle, const ClientConnectionPtr& client) {
  OpenDatabasePtr opened = engine.registry().Use(handle, client);
  if (!opened) return kStatusNoDatabase;
  MutexLock hold(opened->cancelLock);
  ++opened->cancels;
  // A replicated database's statement runs on the leader, out of reach:
  // what waits, and the rest of its text, is dropped.
  if (opened->running && !opened->replicated) sqlite3_interrupt(sql::DatabaseOf(opened->connection));
  return kStatusOk;
}

}  // namespace kelm::server
