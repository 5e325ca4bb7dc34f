#include "engine/executor.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/busy_handler.h"
#include "engine/column_names.h"
#include "engine/database_file.h"
#include "engine/engine.h"
#include "engine/file_access.h"
#include "engine/file_settings.h"
#include "engine/group_commit.h"
#include "engine/hardening.h"
#include "engine/on_connection.h"
#include "engine/queries.h"
#include "engine/registry.h"
#include "engine/replicated_database.h"
#include "engine/result_set.h"
#include "engine/sql_text.h"
#include "platform/log.h"
#include "services/sql.h"
#include "services/text.h"
#include "wire/wire.h"

namespace kelm::server {

namespace {

// A database that could not be opened for want of descriptors or memory is
// logged (at most every 10 s): the server is at its ceiling, which the
// operator must know. Whether descriptors ran out is told by trying for one.
void NoteOpenFailure(Engine& engine, int32_t status, std::string_view name) {
  if (status != SQLITE_CANTOPEN && status != SQLITE_NOMEM) return;
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int error = errno;
  if (probe >= 0) close(probe);
  if (probe >= 0 && status != SQLITE_NOMEM) return;
  engine.shortageLog().Write(LogLevel::kError, "Cannot open the database " + LogQuoted(name) + ": " +
                                                   (probe < 0 ? std::strerror(error) : "out of memory") +
                                                   "; the open connections are served on");
}

// A USE that failed with `status`, SQLite's code, and why, for the log. A
// want of descriptors or memory has a line of its own (NoteOpenFailure),
// written at most every 10 s; the USEs it refuses are not logged one by one.
Reply UseFailed(int32_t status, const Grant& access, std::string_view step, int systemErrno) {
  Reply reply{status};
  if (status == SQLITE_NOMEM || systemErrno == EMFILE || systemErrno == ENFILE) return reply;
  reply.refusal = "the file " + LogQuoted(access.databaseName) + " could not be " + std::string(step) + ": " +
                  sqlite3_errstr(status);
  if (systemErrno != 0) reply.refusal += " (" + std::string(std::strerror(systemErrno)) + ")";
  return reply;
}

Reply Use(Engine& engine, std::string_view requestText, int32_t openFlag, bool byProof,
          const ClientConnectionPtr& client) {
  std::string_view user = text::Field(requestText, 1, kFieldSeparator);
  std::string_view password = text::Field(requestText, 2, kFieldSeparator);
  std::string_view database = text::Field(requestText, 3, kFieldSeparator);
  // By proof: the grant this connection proved by SCRAM; no password comes.
  const Grant* access =
      byProof ? engine.grants().FindForScram(user, database) : engine.grants().Find(user, password, database);
  if (byProof && access && !client->Proves(*access)) access = nullptr;
  if (access && access->replicated) return UseReplicated(engine, *access, client);
  if (!access) {
    Reply refused{kStatusAccessDenied};
    refused.refusal = byProof ? "the grant was not proved by SCRAM on this connection"
                              : engine.grants().WhyNoGrant(user, database);
    return refused;
  }

  // The file opened is the one the configuration granted, under its own
  // spelling; the client's only has to match it without regard to case. The
  // open reads nothing of the file, so it needs no turn; the file's object is
  // known only once the file is open. A read-only file (or one in a
  // read-only directory) is opened for reading only: its reads work, its
  // writes fail with SQLITE_READONLY, and nothing of it is ever written.
  sqlite3* db = nullptr;
  int systemErrno = 0;
  const bool readOnly = ServedReadOnly(access->databaseName);
  int32_t status = sql::OpenUnshared(access->databaseName.c_str(), &db, true, readOnly, &systemErrno);
  if (status != SQLITE_OK) {
    NoteOpenFailure(engine, status, access->databaseName);
    return UseFailed(status, *access, "opened", systemErrno);
  }
  std::shared_ptr<DatabaseFile> file = engine.files().Of(db);
  if (!file) {
    sqlite3_close_v2(db);
    NoteOpenFailure(engine, SQLITE_CANTOPEN, access->databaseName);
    return UseFailed(SQLITE_CANTOPEN, *access, "opened", 0);
  }
  ClientSql opened{0, file, std::make_unique<ConnectionHistory>(engine.grants(), access), nullptr};
  {
    // The settings may write the file (its first page, the stored cache size).
    FileTurn turn(*file, TurnMode::kExclusive);
    AssertTurnHeld(*file, TurnMode::kExclusive);
    opened.busy = std::make_unique<BusyHandler>(db, *file, engine.settings().busyTimeoutMs);
    // A non-zero open flag asks for a new database to be made UTF-16.
    status = sql::SetUpOpened(db, openFlag != 0, &opened.connection, &systemErrno);
    if (status != SQLITE_OK) return UseFailed(status, *access, "set up", systemErrno);
    status = ApplyFileSettings(db, engine.settings().file);
    if (status == SQLITE_OK) status = HardenConnection(opened.connection, opened.history.get());
    if (status != SQLITE_OK) {
      sql::CommitAndClose(&opened.connection);
      return UseFailed(status, *access, "set up", 0);
    }
  }
  client->AddProof(access->userName, access->password);
  return {kStatusOk, engine.registry().Register(std::move(opened), client)->handle};
}

Reply Exec(const Engine& engine, std::string_view sql, OpenDatabase& opened) {
  QueuedWrite write(sql, opened, engine.settings());
  return {RunWrite(write,
                   [&opened, sql] {
                     return RunClientSql(
                         opened.connection, sql, [&opened] { return CancelledWhileRunning(opened); },
                         [&opened](bool writes) { return WaitForOtherTransaction(opened, writes); });
                   }),
          opened.handle};
}

// What a SELECT text begins with, as far as its first words tell:
// - kSelect: SELECT, VALUES or WITH, the statements CREATE TABLE ... AS
//   takes, which SELECT has always answered; the rest of the text runs after
//   it;
// - kAlone: EXPLAIN, or a PRAGMA that only reads: answered when the text
//   holds that one statement and nothing else;
// - kRefused: anything else, a PRAGMA that sets something among them (also
//   under EXPLAIN). It is not even prepared: SQLite carries out a PRAGMA's
//   setting while it prepares the statement, not when it runs it, and no
//   other statement was ever anything but a syntax error here.
enum class Leading { kSelect, kAlone, kRefused };

// A PRAGMA with a value sets something unless its value is the argument of a
// query (table_info(t), integrity_check(10), ...): those are the PRAGMAs whose
// table-valued form has an "arg" column.
Leading LeadingStatement(sqlite3* db, std::string_view sql) {
  size_t position = 0;
  SqlToken token = NextSqlToken(sql, &position);
  if (IsSqlWord(token, "select") || IsSqlWord(token, "values") || IsSqlWord(token, "with")) {
    return Leading::kSelect;
  }
  const bool explain = IsSqlWord(token, "explain");
  if (explain) {
    token = NextSqlToken(sql, &position);
    if (IsSqlWord(token, "query")) {
      NextSqlToken(sql, &position);  // PLAN
      token = NextSqlToken(sql, &position);
    }
  }
  if (!IsSqlWord(token, "pragma")) return explain ? Leading::kAlone : Leading::kRefused;
  SqlToken name = NextSqlToken(sql, &position);
  SqlToken next = NextSqlToken(sql, &position);
  if (next.text == ".") {
    name = NextSqlToken(sql, &position);
    next = NextSqlToken(sql, &position);
  }
  if (next.text != "=" && next.text != "(") return Leading::kAlone;
  if (name.kind != SqlTokenKind::kWord && name.kind != SqlTokenKind::kQuoted) return Leading::kRefused;
  std::string probe = "SELECT arg FROM \"pragma_";
  for (char c : SqlIdentifier(name)) {
    probe.push_back(c);
    if (c == '"') probe.push_back(c);
  }
  probe.push_back('"');
  sqlite3_stmt* statement = nullptr;
  const bool query = sqlite3_prepare_v2(db, probe.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  sqlite3_finalize(statement);
  return query ? Leading::kAlone : Leading::kRefused;
}

// SELECT runs the text's first statement, when it is a query, to its end and
// holds its rows for FETCH; its errors are the SELECT's. A query is a
// statement that returns columns and that SQLite reports as read-only. Any
// other text fails (with SQLITE_ERROR, or the code its preparation failed
// with) and nothing of it runs: one that is not a query (INSERT ...
// RETURNING writes), one that begins with a statement that is never one, or
// one whose EXPLAIN or PRAGMA has company.
//
// Under a shared turn (`mode`) only a text of one SELECT, VALUES or WITH
// query runs; for any other text this gives up before anything of it ran
// and answers nothing, so that the caller runs it again under an exclusive
// turn. (A read-only PRAGMA may still write: optimize runs ANALYZE.)
std::optional<Reply> Select(Engine& engine, std::string_view sql, const OpenDatabasePtr& opened,
                            TurnMode mode, const ClientConnectionPtr& client) {
  const uint32_t database = opened->connection;  // the SQLite connection's handle
  const Reply failed{SQLITE_ERROR, opened->handle};
  const Leading leading = LeadingStatement(sql::DatabaseOf(database), sql);
  if (mode == TurnMode::kShared && leading != Leading::kSelect) return std::nullopt;
  if (leading == Leading::kRefused) return failed;
  sqlite3_stmt* prepared = nullptr;
  std::string_view rest;
  int32_t status = PrepareClientSql(database, sql, &prepared, &rest);
  StatementPtr statement(prepared);
  if (status != SQLITE_OK) return Reply{status, opened->handle};
  const bool query =
      statement && sqlite3_column_count(statement.get()) > 0 && sqlite3_stmt_readonly(statement.get()) != 0;
  if (mode == TurnMode::kShared && !(query && SqlIsBlank(rest))) return std::nullopt;
  if (!query || (leading == Leading::kAlone && !SqlIsBlank(rest))) return failed;

  auto result = std::make_unique<ResultSet>(client->memory);
  status = ClientSqlStatus(result->AppendTextRows(statement.get(), engine.textPool()));
  if (status != SQLITE_OK) return Reply{status, opened->handle};
  std::string header = ColumnHeader(TableColumnNames(statement.get()));
  statement.reset();
  // The rest of the text runs as it stands, after the query has run, as it
  // ran after the table was made; a failure there fails the SELECT.
  if (!rest.empty()) {
    status = RunClientSql(
        database, rest, [&opened] { return CancelledWhileRunning(*opened); },
        [&opened](bool writes) { return WaitForOtherTransaction(*opened, writes); });
    if (status != SQLITE_OK) return Reply{status, opened->handle};
  }
  // Complete before the query table makes it reachable: another connection entitled
  // to the database may FETCH it at once.
  const uint32_t queryHandle = engine.queries().Add(std::move(result), opened);
  return Reply{kStatusOk, opened->handle, queryHandle, std::move(header)};
}

// Select, run again from the start when its query waited for another
// connection's transaction: it failed with SQLITE_BUSY before anything of
// the text after it ran (that part waits for itself).
std::optional<Reply> SelectWaiting(Engine& engine, std::string_view sql, const OpenDatabasePtr& opened,
                                   TurnMode mode, const ClientConnectionPtr& client) {
  for (;;) {
    std::optional<Reply> reply = Select(engine, sql, opened, mode, client);
    if (!reply || (reply->status & 0xFF) != SQLITE_BUSY) return reply;
    const int32_t next = WaitForOtherTransaction(*opened);
    if (next != SQLITE_OK) return Reply{next == SQLITE_BUSY ? reply->status : next, opened->handle};
  }
}

// A SELECT is first tried under a shared turn, beside the file's other
// readers; a text that needs more runs under an exclusive one.
Reply SelectUnderTurn(Engine& engine, std::string_view text, const OpenDatabasePtr& opened,
                      const ClientConnectionPtr& client) {
  // Like every SQL text the server runs, it ends at its first NUL byte.
  const std::string_view sql = text.substr(0, text.find('\0'));
  // A CANCEL while it waits for the second turn drops it too.
  const uint64_t ticket = ArrivalTicket(*opened);
  std::optional<Reply> reply = OnConnection(*opened, TurnMode::kShared, ticket, [&] {
    return SelectWaiting(engine, sql, opened, TurnMode::kShared, client);
  });
  if (reply) return std::move(*reply);
  return *OnConnection(*opened, TurnMode::kExclusive, ticket,
                       [&] { return SelectWaiting(engine, sql, opened, TurnMode::kExclusive, client); });
}

}  // namespace

std::string ColumnHeader(const std::vector<std::string>& names) {
  std::string header(sizeof(int32_t), '\0');
  wire::Put32(reinterpret_cast<unsigned char*>(header.data()), static_cast<uint32_t>(names.size()));
  size_t used = header.size();
  static constexpr char kTerminator = kColumnTerminator;
  for (const std::string& name : names) {
    used = AppendStr2(used, header, name.data(), name.size());
    used = AppendStr2(used, header, &kTerminator, 1);
  }
  header.resize(used);
  return header;
}

Reply ExecuteRequest(Engine& engine, int32_t command, std::string_view requestText, int32_t openFlag,
                     uint32_t databaseHandle, const ClientConnectionPtr& client, bool useByProof) {
  if (command == kCmdUse) return Use(engine, requestText, openFlag, useByProof, client);
  // A handle this connection is not entitled to is answered as one that does
  // not exist, so a stranger learns nothing from the answer.
  OpenDatabasePtr opened = engine.registry().Use(databaseHandle, client);
  if (!opened) return {kStatusNoDatabase, databaseHandle};
  if (opened->replicated) return ExecuteReplicated(engine, command, requestText, 0, opened, client);
  if (command == kCmdExec) return Exec(engine, requestText, *opened);
  return SelectUnderTurn(engine, requestText, opened, client);
}

}  // namespace kelm::server
