// SQL helpers of the services library over SQLite, and the process-wide
// tables of database and statement handles they share with the exported
// wrapper library (the same handle names the same connection in both).
//
// Database and statement handles are 32-bit values from handle tables
// (services/handles.h); a handle that is not live is refused with
// SQLITE_MISUSE and touches nothing. SQLite runs in serialized mode, so these
// functions may be called from any thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "services/export.h"

namespace kelm {

// The record of an open result set that the exported SQLNEWQUERY makes for
// the wrapper library's callers (the server's own queries hold their rows
// instead): nine 32-bit words, 36 bytes.
struct QueryRecord {
  uint32_t database;    // database handle
  uint32_t statement;   // statement handle
  int32_t columnCount;  // left to the record's user
  uint32_t block;       // 0: the server attaches no block to a result set
  int32_t rowCount;     // the row count asked for, at least 1
  int32_t fourth;       // given by whoever made the record, kept unchanged
  uint32_t reserved1;
  uint32_t list;  // 0: the server attaches no list to a result set
  uint32_t reserved2;
};
static_assert(sizeof(QueryRecord) == 36);

// The same for a statement of the caller's own.
KELM_SERVICES_API std::string_view SqlColumnText(sqlite3_stmt* statement, int index);
// The same for a value object (sqlite3_column_value's, on the thread that
// steps its statement).
KELM_SERVICES_API std::string_view SqlValueText(sqlite3_value* value);

// The batch of settings run on every database right after it opens.
constexpr std::string_view kOpenPragmas =
    "PRAGMA temp_store = 2; PRAGMA synchronous = 1; PRAGMA default_cache_size = 5000;"
    "PRAGMA page_size = 4096;";

namespace sql {

// The text of column `index` (from 0) in the statement's current row, up to
// its first NUL byte, without a copy; empty for NULL or a handle that is not
// live. Valid until the statement is stepped, reset or finalised.
KELM_SERVICES_API std::string_view ColumnTextView(uint32_t statement, int32_t index);

// The objects behind live handles (null when the handle is not live), and the
// issuing and releasing of statement handles.
KELM_SERVICES_API sqlite3* DatabaseOf(uint32_t handle);
KELM_SERVICES_API sqlite3_stmt* StatementOf(uint32_t handle);
KELM_SERVICES_API uint32_t IssueDatabaseHandle(sqlite3* db);  // 0 when the table is full
sqlite3* ReleaseDatabaseHandle(uint32_t handle);
KELM_SERVICES_API uint32_t IssueStatementHandle(sqlite3_stmt* statement);  // 0 when the table is full
KELM_SERVICES_API sqlite3_stmt* ReleaseStatementHandle(uint32_t handle);

// Opens the database file `fileName` names, without running kOpenPragmas.
// With open flag 0 the name is its bytes up to the first NUL, at most 399 of
// them, read as UTF-8; otherwise its bytes are UTF-16 code units in host order
// up to the first 0 unit (an odd last byte is ignored). A backslash in the
// name is taken as "/" (clients are often Windows programs). Returns 0 with
// *db set; otherwise the SQLite result code with *db null and nothing left
// open. Issues no handle.
KELM_SERVICES_API int32_t OpenFile(std::string_view fileName, int32_t openFlag, sqlite3** db);

// Opens the database file `fileName` names (its bytes as with open flag 0)
// for reading and writing, made when missing unless `create` is false, or
// for reading only when `readOnly` says so (never made then), without
// SQLite's own mutex:
// the caller guarantees that one thread at a time uses the connection.
// Reads nothing of the file yet. Returns 0 with *db set; otherwise the SQLite
// result code with *db null and nothing left open, and *systemErrno (when
// given) the errno of the system call that failed, 0 when none did.
// Issues no handle.
KELM_SERVICES_API int32_t OpenUnshared(std::string_view fileName, sqlite3** db, bool create = true,
                                       bool readOnly = false, int* systemErrno = nullptr);

// Finishes the open of `db`, a connection just opened: makes the database
// UTF-16 when `utf16` asks and it holds nothing yet (as sqlite3_open16 does),
// runs kOpenPragmas as OpenWithSettings does, and issues its handle. On a
// connection that is read-only (opened so, or a file SQLite could open for
// reading only) it leaves out what would be stored in the file
// (default_cache_size, page_size) and gives the session the same cache size
// instead, so that a read-only file can be served for reading and is never
// written. Returns 0 with *handle set; otherwise the SQLite result code
// (SQLITE_NOMEM when no handle is free) with `db` closed, *handle 0 and
// *systemErrno (when given) as OpenUnshared sets it.
KELM_SERVICES_API int32_t SetUpOpened(sqlite3* db, bool utf16, uint32_t* handle, int* systemErrno = nullptr);

// Opens a database as sql::OpenFile does and runs kOpenPragmas on it (leaving
// out default_cache_size when the file already holds that value, so that an
// open writes nothing to a file that has the settings). Returns
// 0 with *handle set; otherwise the SQLite result code of the open or of the
// settings batch (SQLITE_NOMEM when no handle is free) with nothing left open
// and *handle 0.
KELM_SERVICES_API int32_t OpenWithSettings(std::string_view fileName, uint32_t* handle, int32_t openFlag);

// Commits an open transaction (the COMMIT's result is ignored), releases the
// handle and closes the connection; a connection that still has statements
// goes away when its last statement is finalised, so none is ever leaked.
// Sets *handle to 0 whatever happens. Returns the close's result (0), 0 for a
// handle of 0, or SQLITE_MISUSE for a handle that is not live or a null
// `handle`.
KELM_SERVICES_API int32_t CommitAndClose(uint32_t* handle);

// The same, but rolls an open transaction back instead of committing it: for
// work that nobody asked to keep.
KELM_SERVICES_API int32_t RollbackAndClose(uint32_t* handle);

// Runs the SQL text (every statement in it, up to a NUL byte). Returns the
// SQLite result code; SQLITE_MISUSE for a handle that is not live.
KELM_SERVICES_API int32_t Execute(uint32_t handle, std::string_view sql);

// A new query record from MemAlloc (row count raised to at least 1), or null.
KELM_SERVICES_API QueryRecord* NewQueryRecord(uint32_t database, uint32_t statement, int32_t rowCount,
                                              int32_t fourth);

// The statement's number of result columns (0 for a handle that is not live).
KELM_SERVICES_API int32_t ColumnCount(uint32_t statement);

// The name of column `index` (from 0), empty when there is none.
KELM_SERVICES_API std::string ColumnName(uint32_t statement, int32_t index);

}  // namespace sql

}  // namespace kelm
