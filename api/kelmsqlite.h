/* kelmsqlite: plain C functions over SQLite, exported by libkelmsqlite.so.
 *
 * These are the functions Kelm Server itself uses to step and read the result
 * sets it serves, offered to any program that wants SQLite through the same
 * handles. Link with -lkelmsqlite, or load the library with dlopen() and find
 * the functions by name; they use the platform's ordinary C calling
 * convention. This header needs no SQLite header.
 *
 * Handles. Databases and statements are named by 32-bit handles, never by
 * addresses. 0 is never a valid handle. A handle that was never issued or has
 * been released (closed, finalised) is refused: functions that return a result
 * code return SQLITE_MISUSE (21) and touch nothing, text functions return the
 * empty text, number functions return 0. The handles are shared with the
 * server in the same process: a handle issued there is valid here.
 *
 * Texts. Texts are counted byte strings. A text is a pointer to its first
 * byte; the 4 bytes before it hold its length in bytes as a uint32_t in host
 * order, and two NUL bytes follow its last byte, so it can also be read as a
 * NUL-terminated string. A text may hold any byte, NUL included. A null
 * pointer is the empty text wherever a text is read. Make texts with
 * SQLSTRALLOC and release them with SQLSTRFREE; never with free().
 *
 * Ownership. A text passed by value to SQLOPEN is taken over: SQLOPEN releases
 * it before returning. A text passed by reference (char**) stays the caller's.
 * A text returned as a result is new and belongs to the caller, who releases
 * it with SQLSTRFREE. A query record from SQLNEWQUERY belongs to the caller,
 * who releases it with SQLFREEQUERY.
 *
 * Result codes are SQLite's, unchanged: 0 success, 100 a row is ready, 101
 * done; SQLite's error messages are not kept.
 *
 * Threads. The functions keep no state of their own beyond the handle tables,
 * which are safe to use from any thread. SQLite runs in serialized mode, so a
 * connection or a statement may be used from several threads, but a handle
 * must not be closed or finalised while another thread still uses it.
 */
#ifndef KELMSQLITE_H
#define KELMSQLITE_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELMSQLITE_API __attribute__((visibility("default")))
#else
#define KELMSQLITE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The record of an open result set: nine 32-bit fields, 36 bytes, made by
 * SQLNEWQUERY. Fields other than those SQLNEWQUERY sets start as 0. */
typedef struct KelmQueryRecord {
  uint32_t database;   /* offset 0: the database handle given to SQLNEWQUERY */
  uint32_t statement;  /* offset 4: the statement handle given to SQLNEWQUERY */
  int32_t columnCount; /* offset 8: 0; for the owner to store the column count */
  uint32_t block;      /* offset 12: 0; not used by this library */
  int32_t rowCount;    /* offset 16: the row count given, at least 1 */
  int32_t fourth;      /* offset 20: the fourth argument, unchanged */
  uint32_t reserved1;  /* offset 24: 0 */
  uint32_t list;       /* offset 28: 0; not used by this library */
  uint32_t reserved2;  /* offset 32: 0 */
} KelmQueryRecord;

/* --- Counted byte strings ------------------------------------------------ */

/* A new text holding `length` bytes copied from `data` (zero bytes when
 * `data` is null). Null when memory is short. */
KELMSQLITE_API char* SQLSTRALLOC(const void* data, uint32_t length);

/* Releases a text made by this library. Null is ignored. */
KELMSQLITE_API void SQLSTRFREE(char* text);

/* The length of a text in bytes; 0 for null. */
KELMSQLITE_API uint32_t SQLSTRLEN(const char* text);

/* --- Databases ------------------------------------------------------------ */

/* Opens (creating it if need be) the database file that `fileName` names and
 * stores its handle in *db. With openFlag 0 the name is its bytes up to the
 * first NUL, at most 399 of them, read as UTF-8; otherwise the name is UTF-16
 * in host byte order, up to the first 0 unit. A backslash in the name is taken
 * as "/". `fileName` is released before the function returns.
 * After the open, runs the settings batch "PRAGMA temp_store = 2; PRAGMA
 * synchronous = 1; PRAGMA default_cache_size = 5000;PRAGMA page_size = 4096;"
 * and returns its result code.
 * Returns 0 with *db set. When the open fails: its result code, *db 0 and
 * nothing open. When the batch fails: its result code with the database open
 * and its handle in *db, to be closed with SQLCLOSE. */
KELMSQLITE_API int32_t SQLOPEN(char* fileName, uint32_t* db, int32_t openFlag);

/* Commits an open transaction (the result of that COMMIT is ignored), then
 * closes the database and sets *db to 0, whatever happens. Statements still
 * open on it stay usable; the connection goes away when the last of them is
 * finalised. Returns 0, also when *db holds 0; SQLITE_MISUSE for a handle
 * that is not live or a null `db`. */
KELMSQLITE_API int32_t SQLCLOSE(uint32_t* db);

/* Runs every statement of the SQL text *sql (up to a NUL byte), discarding
 * any rows. Returns the result code. */
KELMSQLITE_API int32_t SQLEXE(uint32_t db, char** sql);

/* --- Statements ----------------------------------------------------------- */

/* Prepares the first statement of the SQL text *sql and stores its handle in
 * *stmt; the rest of the text is ignored. Returns the result code; *stmt is 0
 * on failure, and also on success when the text holds no statement (only
 * spaces or comments, say). */
KELMSQLITE_API int32_t SQLPREPARE(uint32_t db, char** sql, uint32_t* stmt);

/* Steps the statement: 100 when a row is ready, 101 when done, else an error
 * code. */
KELMSQLITE_API int32_t SQLSTEP(uint32_t stmt);

/* Finalises the statement and releases its handle. Returns the result code
 * (that of the statement's last step when it failed); 0 for handle 0. */
KELMSQLITE_API int32_t SQLFINALIZE(uint32_t stmt);

/* The number of result columns; 0 for a statement that returns no rows. */
KELMSQLITE_API int32_t SQLCOLCOUNT(uint32_t stmt);

/* Column texts, for column `index` counted from 0. Each returns a new text,
 * copied up to (not including) the first NUL byte, that the caller releases
 * with SQLSTRFREE. Where SQLite has no text (a NULL value, a column without a
 * declared type, an index out of range, a handle that is not live) the result
 * is a new empty text, so a result is never null unless memory is short. */
KELMSQLITE_API char* SQLCOLNAME(uint32_t stmt, int32_t index); /* the name */
KELMSQLITE_API char* SQLCOLTYPE(uint32_t stmt, int32_t index); /* the declared type */
KELMSQLITE_API char* SQLCOLTEXT(uint32_t stmt, int32_t index); /* the value in the current row */

/* The value of column `index` in the current row as a number, converted as
 * SQLite converts it (0 for NULL). */
KELMSQLITE_API int32_t SQLCOLINT(uint32_t stmt, int32_t index);
KELMSQLITE_API int64_t SQLCOLINT64(uint32_t stmt, int32_t index);

/* --- Query records --------------------------------------------------------- */

/* A new query record holding `db`, `stmt`, the row count `rows` raised to 1
 * when smaller, and `fourth`; null when memory is short. The handles are
 * stored as given, not checked. */
KELMSQLITE_API KelmQueryRecord* SQLNEWQUERY(uint32_t db, uint32_t stmt, int32_t rows, int32_t fourth);

/* Releases a record made by SQLNEWQUERY (not the statement it names, which
 * SQLFINALIZE ends). Null is ignored. */
KELMSQLITE_API void SQLFREEQUERY(KelmQueryRecord* record);

#ifdef __cplusplus
}
#endif

#endif /* KELMSQLITE_H */
