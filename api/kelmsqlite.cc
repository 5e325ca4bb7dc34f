// The exported functions of libkelmsqlite.so: thin wrappers over SQLite that
// name connections and statements by the handles of the services library's
// process-wide tables, so that the server and this library share them.
#include "api/kelmsqlite.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/bytestring.h"
#include "services/memory.h"
#include "services/sql.h"

namespace kelm {

static_assert(sizeof(KelmQueryRecord) == sizeof(QueryRecord));
static_assert(offsetof(KelmQueryRecord, statement) == offsetof(QueryRecord, statement));
static_assert(offsetof(KelmQueryRecord, columnCount) == offsetof(QueryRecord, columnCount));
static_assert(offsetof(KelmQueryRecord, block) == offsetof(QueryRecord, block));
static_assert(offsetof(KelmQueryRecord, rowCount) == offsetof(QueryRecord, rowCount));
static_assert(offsetof(KelmQueryRecord, fourth) == offsetof(QueryRecord, fourth));
static_assert(offsetof(KelmQueryRecord, list) == offsetof(QueryRecord, list));
static_assert(offsetof(KelmQueryRecord, reserved2) == 32);

namespace {

// A new text holding the NUL-terminated `text`, or the empty text when
// SQLite gave none.
char* CopyText(const char* text) { return bytestring::Alloc(text, text ? std::strlen(text) : 0); }

}  // namespace

}  // namespace kelm

extern "C" {

char* SQLSTRALLOC(const void* data, uint32_t length) { return kelm::bytestring::Alloc(data, length); }

void SQLSTRFREE(char* text) { kelm::bytestring::Free(text); }

uint32_t SQLSTRLEN(const char* text) { return kelm::bytestring::Length(text); }

int32_t SQLOPEN(char* fileName, uint32_t* db, int32_t openFlag) {
  if (!db) {
    kelm::bytestring::Free(fileName);
    return SQLITE_MISUSE;
  }
  *db = 0;
  sqlite3* connection;
  int32_t rc = kelm::sql::OpenFile(kelm::bytestring::View(fileName), openFlag, &connection);
  kelm::bytestring::Free(fileName);
  if (rc != SQLITE_OK) return rc;
  uint32_t handle = kelm::sql::IssueDatabaseHandle(connection);
  if (handle == 0) {
    sqlite3_close_v2(connection);
    return SQLITE_NOMEM;
  }
  *db = handle;
  // Whatever the batch returns, the database stays open under its handle for
  // the caller to close.
  return kelm::sql::Execute(handle, kelm::kOpenPragmas);
}

int32_t SQLCLOSE(uint32_t* db) { return kelm::sql::CommitAndClose(db); }

int32_t SQLEXE(uint32_t db, char** sql) {
  if (!sql) return SQLITE_MISUSE;
  return kelm::sql::Execute(db, kelm::bytestring::View(*sql));
}

int32_t SQLPREPARE(uint32_t db, char** sql, uint32_t* stmt) {
  if (!stmt) return SQLITE_MISUSE;
  *stmt = 0;
  sqlite3* connection = kelm::sql::DatabaseOf(db);
  if (!connection || !sql) return SQLITE_MISUSE;
  uint32_t length = kelm::bytestring::Length(*sql);
  if (length > static_cast<uint32_t>(INT32_MAX)) return SQLITE_TOOBIG;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(connection, *sql ? *sql : "", static_cast<int>(length), &statement, nullptr);
  if (rc != SQLITE_OK || !statement) return rc;
  uint32_t handle = kelm::sql::IssueStatementHandle(statement);
  if (handle == 0) {
    sqlite3_finalize(statement);
    return SQLITE_NOMEM;
  }
  *stmt = handle;
  return SQLITE_OK;
}

int32_t SQLSTEP(uint32_t stmt) {
  sqlite3_stmt* statement = kelm::sql::StatementOf(stmt);
  return statement ? sqlite3_step(statement) : SQLITE_MISUSE;
}

int32_t SQLFINALIZE(uint32_t stmt) {
  if (stmt == 0) return SQLITE_OK;
  sqlite3_stmt* statement = kelm::sql::ReleaseStatementHandle(stmt);
  return statement ? sqlite3_finalize(statement) : SQLITE_MISUSE;
}

int32_t SQLCOLCOUNT(uint32_t stmt) { return kelm::sql::ColumnCount(stmt); }

char* SQLCOLNAME(uint32_t stmt, int32_t index) {
  sqlite3_stmt* statement = kelm::sql::StatementOf(stmt);
  return kelm::CopyText(statement ? sqlite3_column_name(statement, index) : nullptr);
}

char* SQLCOLTYPE(uint32_t stmt, int32_t index) {
  sqlite3_stmt* statement = kelm::sql::StatementOf(stmt);
  return kelm::CopyText(statement ? sqlite3_column_decltype(statement, index) : nullptr);
}

char* SQLCOLTEXT(uint32_t stmt, int32_t index) {
  std::string_view text = kelm::sql::ColumnTextView(stmt, index);
  return kelm::bytestring::Alloc(text.data(), text.size());
}

int32_t SQLCOLINT(uint32_t stmt, int32_t index) {
  sqlite3_stmt* statement = kelm::sql::StatementOf(stmt);
  return statement ? sqlite3_column_int(statement, index) : 0;
}

int64_t SQLCOLINT64(uint32_t stmt, int32_t index) {
  sqlite3_stmt* statement = kelm::sql::StatementOf(stmt);
  return statement ? sqlite3_column_int64(statement, index) : 0;
}

KelmQueryRecord* SQLNEWQUERY(uint32_t db, uint32_t stmt, int32_t rows, int32_t fourth) {
  // The two records are laid out alike (checked above).
  return reinterpret_cast<KelmQueryRecord*>(kelm::sql::NewQueryRecord(db, stmt, rows, fourth));
}

void SQLFREEQUERY(KelmQueryRecord* record) { kelm::MemFree(record); }

}  // extern "C"
