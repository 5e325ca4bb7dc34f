// Which request runs a statement. The server returns rows for SELECT
// requests alone, and answers one with rows only for a statement that
// returns columns and only reads; EXEC runs any statement and returns no
// rows. So a statement goes through SELECT when it returns rows and only
// reads, whatever its first word:
//
//   SELECT, VALUES, WITH ... SELECT      SELECT
//   EXPLAIN ...                          SELECT
//   PRAGMA name                          SELECT when it returns columns and
//                                        only reads (table_list,
//                                        user_version), EXEC when it may
//                                        write (journal_mode, wal_checkpoint)
//   PRAGMA name(arg), PRAGMA name = arg  SELECT when the argument is a query's
//                                        (table_info(t), integrity_check(5)),
//                                        EXEC when it sets something
//   anything else                        EXEC, statements with RETURNING too:
//                                        they write
//
// The shell learns what a PRAGMA does from SQLite itself, in a scratch
// database: how a value-less PRAGMA compiles, and whether the PRAGMA's
// table-valued form takes an argument. A PRAGMA with a value is never
// compiled, since compiling it would carry out its setting.
//
// Threads: a router is used by one thread at a time.
#pragma once

#include <string_view>

#include "tools/shell_scratch.h"

namespace shell {

enum class Route {
  kNone,    // nothing to run: blanks, comments and ";"
  kSelect,  // SELECT, then FETCH its rows
  kExec,    // EXEC; prints nothing
};

class StatementRouter {
 public:
  Route Decide(std::string_view sql);

 private:
  Route DecidePragma(std::string_view sql, size_t afterPragma);

  ScratchDatabase scratch_;
};

// True for statements that only a server which answers every read-only
// statement through SELECT returns rows for: those routed to SELECT whose
// first word is not SELECT, VALUES or WITH.
bool NeedsRowsFromAnyStatement(std::string_view sql);

}  // namespace shell
