// Sets up the database connection that USE opens for a client for untrusted
// SQL: the client reaches only the files its grant gives, and nothing it runs
// changes what the process shares with the other clients.
//
// A hardened connection has
// - SQLite's switches: no two-argument fts3_tokenizer (it registers a
//   tokenizer from a pointer the SQL supplies), defensive mode (no SQL that
//   deliberately corrupts the file), an untrusted schema (views, triggers,
//   CHECK, DEFAULT, generated columns and indexes may use only what SQLite
//   marks harmless), no extension loading;
// - cell_size_check on and memory-mapped I/O off (mmap_size 0), as SQLite
//   advises for files of uncertain provenance;
// - an authorizer that refuses with SQLITE_AUTH (23):
//   - ATTACH and VACUUM INTO of any file but ":memory:" and those granted to
//     the same user and password;
//   - every call of fts3_tokenizer (its one-argument form tells an address in
//     the process) and of load_extension;
//   - the PRAGMAs with process-wide effect, in any form: hard_heap_limit,
//     soft_heap_limit, temp_store_directory, data_store_directory;
//   - setting locking_mode (EXCLUSIVE locks every other client out of the
//     file) and the PRAGMAs that would undo this set-up: trusted_schema,
//     cell_size_check, mmap_size, writable_schema; and setting busy_timeout,
//     which would take the place of the server's busy handler. Reading them
//     is allowed.
//   The table-valued form (SELECT ... FROM pragma_x) runs the same PRAGMA
//   inside, so it is refused alike, when the statement steps.
//
// Of SQLite's advice for untrusted SQL this leaves out, on purpose: lower
// sqlite3_limit values (a granted client may legitimately send long texts,
// deep expressions, large compound SELECTs and many function arguments, so
// every limit stays at the library's value, ATTACHED at 10); a time limit per
// statement (a long query is the client's own use of its grant); a heap
// limit (it is process-wide, so one client's large query would make every
// other client's allocations fail); integrity_check at every open (a full
// read of the file per USE, for files the server itself keeps); turning
// triggers and views off (features clients use); and the compile-time
// options (SQLite is the system's library).
//
// REQUIRES: the caller holds the connection's file turn (engine/executor.h).
// The checks run inside SQLite on whichever thread prepares or steps a
// statement of the connection; the access table they read does not change
// after start-up.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kelm::server {

struct AccessRecord;

// What the authorizer has seen a connection's SQL do since it was hardened:
// the things after which its statements may run differently on any other
// connection of the same file, which is what keeps its writes out of a
// group (engine/group_commit.h). Each flag, once set, stays set.
// Written by the authorizer on the thread that prepares a statement, read by
// the holder of an exclusive turn: both under the file's turn, and under the
// open database's use lock when the turn is shared, so no lock of its own.
struct ConnectionHistory {
  explicit ConnectionHistory(const AccessRecord* grant) : grant(grant) {}

  // True when nothing above was seen.
  bool Plain() const { return !setPragma && !calledConnectionFunction && !usedTemp && !attached; }
  void Clear() { setPragma = calledConnectionFunction = usedTemp = attached = false; }

  const AccessRecord* const grant;  // lives as long as the process
  bool setPragma = false;           // a PRAGMA with a value (foreign_keys = ON, ...)
  // Not cleared by Clear: what HoldCacheSize reads.
  bool setCacheSize = false;              // the client set cache_size or default_cache_size, ever
  bool cacheToHold = false;               // since the last HoldCacheSize: cache_size set or a file attached
  bool calledConnectionFunction = false;  // changes(), total_changes(), last_insert_rowid()
  bool usedTemp = false;                  // made something in the temp schema
  bool attached = false;                  // ATTACH, allowed or not
};

// Sets up the open database `handle` as above for the user and password of
// `history`'s grant, and has the authorizer keep `history`, which must
// outlive the connection. Returns 0; otherwise the SQLite result code of the
// step that failed (the connection is then not fit to serve a client, and
// the caller closes it).
int32_t HardenConnection(uint32_t handle, ConnectionHistory* history);

// Runs a client's SQL text on its hardened connection, statement after
// statement, as sqlite3_exec does (the text ends at its first NUL byte):
// 0, or the code of the first statement that failed. SQLite answers a
// function the authorizer refused with a plain SQLITE_ERROR; this answers
// SQLITE_AUTH for it, as for every other refusal. When `cancelled` says so
// before a statement, the rest does not run and the answer is
// SQLITE_INTERRUPT. After a statement failed with SQLITE_BUSY, `afterBusy`
// (when given, told whether the statement writes) says what to do: 0 runs
// the statement again, anything else is the answer, and nothing more of the
// connection is touched.
int32_t RunClientSql(uint32_t handle, std::string_view sql, const std::function<bool()>& cancelled = nullptr,
                     const std::function<int32_t(bool writes)>& afterBusy = nullptr);

// Owns a prepared statement: finalizes it when it goes.
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Prepares the first statement of a client's SQL text on its hardened
// connection, as sqlite3_prepare_v2 does: 0 with *statement set (null when
// the text holds no statement) and *tail the text after it; otherwise the
// SQLite result code, SQLITE_AUTH for a refused function as with
// RunClientSql, and *statement null.
int32_t PrepareClientSql(uint32_t handle, std::string_view sql, sqlite3_stmt** statement,
                         std::string_view* tail);

// The status a failed step of a statement from PrepareClientSql answers, on
// the thread that prepared it: SQLITE_AUTH where a function was refused.
int32_t ClientSqlStatus(int32_t status);

// The most KiB of page cache each client connection may keep while
// `openDatabases` client databases are open: together they keep at most a
// quarter of the memory limit (memory_account::Limit()), at most 20,000 KiB
// each (the 5,000 pages of 4 KiB the open settings give) and at least
// 128 KiB. Below the most it is a power of two, so that it changes only when
// the number of open databases doubles or halves.
int64_t CacheBoundKiB(size_t openDatabases);

// Holds the page cache of every database of the hardened connection `db`
// (the temp one, which lives in memory and cannot shrink, aside) within
// `boundKiB`: a cache_size the client set, and that of an attached file, is
// lowered to it when it is larger; the main database of a connection whose
// client never set one gets the open settings' 5,000 pages when they fit in
// the bound, else the bound.
// Clears history->cacheToHold. The statements it runs are the server's own:
// the authorizer notes none of them in `history`. Returns 0 or the SQLite
// result code of the step that failed.
// REQUIRES: the caller holds the connection's turn and use lock.
int32_t HoldCacheSize(sqlite3* db, ConnectionHistory* history, int64_t boundKiB);

// Whether `grant`'s user may attach `fileName`: the empty name (plain VACUUM
// uses it), ":memory:", or exactly the file that USE opens for a database the
// access table grants the same user and password (the granted name with "\"
// taken as "/"); null (a name given as an expression) is refused.
bool AttachAllowed(const AccessRecord* grant, const char* fileName);

}  // namespace kelm::server
