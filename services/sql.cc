#include "services/sql.h"

#include <algorithm>
#include <cstring>

#include "services/handles.h"
#include "services/memory.h"

namespace kelm {

namespace {

// The longest file name taken with open flag 0, in bytes; the name is cut
// there and ends with a NUL in a buffer one byte longer.
constexpr size_t kMaxFileNameBytes = 399;

// The process-wide tables. They are made on first use and never destroyed,
// so that a thread still running while the process exits never finds them
// gone. Each table guards itself (services/handles.h).
HandleTable& DatabaseHandles() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

HandleTable& StatementHandles() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

// kOpenPragmas without its one setting that is kept in the database file
// (default_cache_size), for a file that already holds that value. Setting it
// again would begin a write transaction on every open: that costs a journal
// write, and fails with SQLITE_BUSY while any other connection has a
// transaction open on the file.
constexpr char kSessionPragmas[] = "PRAGMA temp_store = 2; PRAGMA synchronous = 1; PRAGMA page_size = 4096;";
constexpr int kDefaultCacheSize = 5000;
// kOpenPragmas for a connection that cannot write its file: only what lasts
// as long as the connection, with the cache size that default_cache_size
// would have given it. (page_size changes nothing of a file that exists.)
constexpr char kReadOnlyPragmas[] =
    "PRAGMA temp_store = 2; PRAGMA synchronous = 1; PRAGMA cache_size = 5000;";

// True when the file's stored default cache size is already kDefaultCacheSize.
bool HoldsDefaultCacheSize(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  bool holds = sqlite3_prepare_v2(db, "PRAGMA default_cache_size", -1, &statement, nullptr) == SQLITE_OK &&
               sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == kDefaultCacheSize;
  sqlite3_finalize(statement);
  return holds;
}

// Closes as sql::CommitAndClose and sql::RollbackAndClose say, with `ending`
// as the statement that ends an open transaction.
int32_t CloseEnding(uint32_t* handle, const char* ending) {
  if (!handle) return SQLITE_MISUSE;
  uint32_t value = *handle;
  *handle = 0;
  if (value == 0) return SQLITE_OK;
  // Releasing first makes this caller the only one to close the connection,
  // however many threads close the same handle at once.
  sqlite3* db = sql::ReleaseDatabaseHandle(value);
  if (!db) return SQLITE_MISUSE;
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, ending, nullptr, nullptr, nullptr);
  // close_v2 rather than close: with statements still open the connection
  // lives on until the last of them is finalised, instead of staying open
  // for good once its handle is gone.
  return sqlite3_close_v2(db);
}

// The name an open takes from the bytes it was given: up to the first NUL,
// at most kMaxFileNameBytes of them, each "\\" taken as "/".
std::string Utf8FileName(std::string_view fileName) {
  std::string name(fileName.substr(0, std::min(fileName.find('\0'), kMaxFileNameBytes)));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// What an open that gave `rc` leaves: SQLite makes a connection object even
// when the open fails, and that one is closed.
int32_t OpenedOrNothing(int rc, sqlite3** db) {
  if (rc != SQLITE_OK || !*db) {
    sqlite3_close_v2(*db);
    *db = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

}  // namespace

sqlite3* sql::DatabaseOf(uint32_t handle) { return static_cast<sqlite3*>(DatabaseHandles().Lookup(handle)); }

sqlite3_stmt* sql::StatementOf(uint32_t handle) {
  return static_cast<sqlite3_stmt*>(StatementHandles().Lookup(handle));
}

std::string_view sql::ColumnTextView(uint32_t statement, int32_t index) {
  sqlite3_stmt* stmt = sql::StatementOf(statement);
  return stmt ? SqlColumnText(stmt, index) : std::string_view();
}

namespace {
// A value's text up to its first NUL: SQLite knows the value's length, which
// bounds the search for one.
std::string_view UpToNul(const unsigned char* value, int length) {
  auto* text = reinterpret_cast<const char*>(value);
  if (!text) return std::string_view();
  const auto bytes = static_cast<size_t>(length);
  const void* nul = std::memchr(text, 0, bytes);
  return std::string_view(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : bytes);
}
}  // namespace

std::string_view SqlColumnText(sqlite3_stmt* statement, int index) {
  const unsigned char* text = sqlite3_column_text(statement, index);
  return UpToNul(text, text ? sqlite3_column_bytes(statement, index) : 0);
}

std::string_view SqlValueText(sqlite3_value* value) {
  const unsigned char* text = sqlite3_value_text(value);
  return UpToNul(text, text ? sqlite3_value_bytes(value) : 0);
}

uint32_t sql::IssueDatabaseHandle(sqlite3* db) { return DatabaseHandles().Issue(db); }

sqlite3* sql::ReleaseDatabaseHandle(uint32_t handle) {
  return static_cast<sqlite3*>(DatabaseHandles().Release(handle));
}

uint32_t sql::IssueStatementHandle(sqlite3_stmt* statement) { return StatementHandles().Issue(statement); }

sqlite3_stmt* sql::ReleaseStatementHandle(uint32_t handle) {
  return static_cast<sqlite3_stmt*>(StatementHandles().Release(handle));
}

int32_t sql::OpenFile(std::string_view fileName, int32_t openFlag, sqlite3** db) {
  *db = nullptr;
  int rc;
  if (openFlag == 0) {
    rc = sqlite3_open(Utf8FileName(fileName).c_str(), db);
  } else {
    std::u16string name;
    for (size_t i = 0; i + 1 < fileName.size(); i += 2) {
      char16_t unit;
      std::memcpy(&unit, fileName.data() + i, sizeof unit);
      if (unit == 0) break;
      name.push_back(unit == u'\\' ? u'/' : unit);
    }
    rc = sqlite3_open16(name.c_str(), db);
  }
  return OpenedOrNothing(rc, db);
}

int32_t sql::OpenUnshared(std::string_view fileName, sqlite3** db, bool create, bool readOnly,
                          int* systemErrno) {
  *db = nullptr;
  const int access =
      readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(Utf8FileName(fileName).c_str(), db, access | SQLITE_OPEN_NOMUTEX, nullptr);
  if (systemErrno) *systemErrno = rc != SQLITE_OK && *db ? sqlite3_system_errno(*db) : 0;
  return OpenedOrNothing(rc, db);
}

int32_t sql::SetUpOpened(sqlite3* db, bool utf16, uint32_t* handle, int* systemErrno) {
  *handle = 0;
  if (systemErrno) *systemErrno = 0;
  // Only a database that holds nothing yet takes the encoding; it must be set
  // before the settings below write the file's first page.
  int32_t rc = utf16 ? sqlite3_exec(db, "PRAGMA encoding = 'UTF-16'", nullptr, nullptr, nullptr) : SQLITE_OK;
  if (rc == SQLITE_OK) {
    const bool readOnly = sqlite3_db_readonly(db, "main") == 1;
    const std::string pragmas(readOnly                    ? std::string_view(kReadOnlyPragmas)
                              : HoldsDefaultCacheSize(db) ? std::string_view(kSessionPragmas)
                                                          : kOpenPragmas);
    rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    if (systemErrno) *systemErrno = sqlite3_system_errno(db);
    sqlite3_close_v2(db);
    return rc;
  }
  const uint32_t issued = IssueDatabaseHandle(db);
  if (issued == 0) {
    sqlite3_close_v2(db);
    return SQLITE_NOMEM;
  }
  *handle = issued;
  return SQLITE_OK;
}

namespace sql {

int32_t OpenWithSettings(std::string_view fileName, uint32_t* handle, int32_t openFlag) {
  *handle = 0;
  sqlite3* db;
  const int32_t rc = OpenFile(fileName, openFlag, &db);
  return rc != SQLITE_OK ? rc : SetUpOpened(db, false, handle);
}

int32_t CommitAndClose(uint32_t* handle) { return CloseEnding(handle, "COMMIT"); }

int32_t RollbackAndClose(uint32_t* handle) { return CloseEnding(handle, "ROLLBACK"); }

int32_t Execute(uint32_t handle, std::string_view sql) {
  sqlite3* db = DatabaseOf(handle);
  if (!db) return SQLITE_MISUSE;
  return sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr);
}

QueryRecord* NewQueryRecord(uint32_t database, uint32_t statement, int32_t rowCount, int32_t fourth) {
  auto* record = MemAllocRecord<QueryRecord>();
  if (!record) return nullptr;
  record->database = database;
  record->statement = statement;
  record->rowCount = std::max(rowCount, 1);
  record->fourth = fourth;
  return record;
}

int32_t ColumnCount(uint32_t statement) {
  sqlite3_stmt* stmt = StatementOf(statement);
  return stmt ? sqlite3_column_count(stmt) : 0;
}

std::string ColumnName(uint32_t statement, int32_t index) {
  sqlite3_stmt* stmt = StatementOf(statement);
  const char* name = stmt ? sqlite3_column_name(stmt, index) : nullptr;
  return name ? std::string(name) : std::string();
}

}  // namespace sql

}  // namespace kelm
