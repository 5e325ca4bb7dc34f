#include "engine/executor.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/column_names.h"
#include "engine/hardening.h"
#include "engine/queries.h"
#include "engine/registry.h"
#include "engine/result_set.h"
#include "engine/sql_text.h"
#include "protocol/login_log.h"
#include "protocol/reply.h"
#include "protocol/wire.h"
#include "server/state.h"
#include "services/sql.h"
#include "services/text.h"

namespace kelm::server {

namespace {

// The first access record granting `database` to `user` with `password`: the
// name compared without regard to ASCII letter case, the user name and
// password byte for byte.
const AccessRecord* FindAccess(std::string_view user, std::string_view password,
                               std::string_view database) {
  for (ListEntry* entry = list::GetFirst(g_accessTable); entry; entry = list::GetNext(entry)) {
    auto* access = list::Record<AccessRecord>(entry);
    if (text::EqualNoCase(database, access->databaseName) && user == access->userName &&
        password == access->password) {
      return access;
    }
  }
  return nullptr;
}

// The UTF-16 form, in host byte order, of a name held as UTF-8; false when
// the bytes are not valid UTF-8.
bool Utf16Name(std::string_view utf8, std::string& utf16) {
  utf16.clear();
  auto put = [&utf16](char16_t unit) { utf16.append(reinterpret_cast<const char*>(&unit), sizeof unit); };
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
    } else {
      return false;
    }
    if (i + length > utf8.size()) return false;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x10000) {
      put(static_cast<char16_t>(code));
    } else {
      put(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
    i += length;
  }
  return true;
}

int32_t Answer(int32_t connection, int32_t status, uint32_t database, uint32_t query = 0,
               std::string_view payload = {}) {
  SendResultToClient(connection, status, database, query, payload);
  return status;
}

int32_t Use(std::string_view requestText, int32_t openFlag, int32_t connection,
            const ClientConnectionPtr& client) {
  std::string_view user = text::Field(requestText, 1, kFieldSeparator);
  std::string_view password = text::Field(requestText, 2, kFieldSeparator);
  std::string_view database = text::Field(requestText, 3, kFieldSeparator);
  const AccessRecord* access = FindAccess(user, password, database);
  if (!access) {
    LogRefusedLogin("USE", connection, user, database);
    return Answer(connection, kStatusAccessDenied, 0);
  }

  // The file opened is the one the configuration granted, under its own
  // spelling; the client's only has to match it without regard to case. A
  // non-zero open flag asks for the UTF-16 open (which also makes a new
  // database UTF-16), so the granted name is handed over in that form; a
  // name that is not UTF-8 has no such form and is opened as it stands.
  std::string_view name = access->databaseName;
  std::string wide;
  if (openFlag != 0 && !Utf16Name(name, wide)) openFlag = 0;
  uint32_t handle = 0;
  int32_t status = sql::OpenWithSettings(openFlag != 0 ? std::string_view(wide) : name, &handle, openFlag);
  if (status != SQLITE_OK) return Answer(connection, status, 0);
  status = HardenConnection(handle, access);
  if (status != SQLITE_OK) {
    sql::CommitAndClose(&handle);
    return Answer(connection, status, 0);
  }
  client->AddProof(user, password);
  return Answer(connection, kStatusOk, RegisterDatabase(handle, access, client)->handle);
}

int32_t Exec(std::string_view sql, const OpenDatabase& opened, int32_t connection) {
  return Answer(connection, RunClientSql(opened.connection, sql), opened.handle);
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

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The column header of a SELECT reply: the count, then each name and its
// terminator.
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

// SELECT runs the text's first statement, when it is a query, to its end and
// holds its rows for FETCH; its errors are the SELECT's. A query is a
// statement that returns columns and that SQLite reports as read-only. Any
// other text fails (with SQLITE_ERROR, or the code its preparation failed
// with) and nothing of it runs: one that is not a query (INSERT ...
// RETURNING writes), one that begins with a statement that is never one, or
// one whose EXPLAIN or PRAGMA has company.
int32_t Select(std::string_view text, const OpenDatabasePtr& opened, int32_t connection,
               const ClientConnectionPtr& client) {
  const uint32_t database = opened->connection;  // the SQLite connection's handle
  // Like every SQL text the server runs, it ends at its first NUL byte.
  const std::string_view sql = text.substr(0, text.find('\0'));
  const Leading leading = LeadingStatement(sql::DatabaseOf(database), sql);
  if (leading == Leading::kRefused) return Answer(connection, SQLITE_ERROR, opened->handle);
  sqlite3_stmt* prepared = nullptr;
  std::string_view rest;
  int32_t status = PrepareClientSql(database, sql, &prepared, &rest);
  StatementPtr statement(prepared);
  if (status != SQLITE_OK) return Answer(connection, status, opened->handle);
  const bool query = statement && sqlite3_column_count(statement.get()) > 0 &&
                     sqlite3_stmt_readonly(statement.get()) != 0;
  if (!query || (leading == Leading::kAlone && !SqlIsBlank(rest))) {
    return Answer(connection, SQLITE_ERROR, opened->handle);
  }

  auto result = std::make_unique<ResultSet>(client->memory);
  status = ClientSqlStatus(result->AppendRows(statement.get()));
  if (status != SQLITE_OK) {
    statement.reset();
    result.reset();
    return Answer(connection, status, opened->handle);
  }
  const std::string header = ColumnHeader(TableColumnNames(statement.get()));
  statement.reset();
  // The rest of the text runs as it stands, after the query has run, as it
  // ran after the table was made; a failure there fails the SELECT.
  if (!rest.empty()) {
    status = RunClientSql(database, rest);
    if (status != SQLITE_OK) return Answer(connection, status, opened->handle);
  }
  // Complete before queries::Add makes it reachable: another connection entitled
  // to the database may FETCH it at once.
  const uint32_t queryHandle = queries::Add(std::move(result), opened);
  return Answer(connection, kStatusOk, opened->handle, queryHandle, header);
}

}  // namespace

int32_t ExecuteRequest(int32_t command, std::string_view requestText, int32_t openFlag,
                       uint32_t databaseHandle, [[maybe_unused]] int32_t rowCount, int32_t connection,
                       const ClientConnectionPtr& client) {
  if (command == kCmdUse) return Use(requestText, openFlag, connection, client);
  // A handle this connection is not entitled to is answered as one that does
  // not exist, so a stranger learns nothing from the answer.
  OpenDatabasePtr opened = UseDatabase(databaseHandle, client);
  if (!opened) return Answer(connection, kStatusNoDatabase, databaseHandle);
  if (command == kCmdExec) return Exec(requestText, *opened, connection);
  return Select(requestText, opened, connection, client);
}

}  // namespace kelm::server
