// Group commit: many writers of one database file, one sync.
//
// While a file's writer syncs its commit, the autocommit writes of other
// clients of the file wait in its queue (engine/database_file.h). The next
// writer takes those that qualify from the front of the queue and runs them,
// after its own, one after another in one transaction on the file's own
// connection, then those that queued meanwhile, round after round, and
// commits once: one sync for the whole group. A write with nobody waiting
// behind it runs alone, on its own connection. Each request then gets its own status, 0 only once
// the commit is durable, and its client's connection reports the rowid its
// statement inserted (last_insert_rowid()). Nothing about the file changes:
// the journal mode, the sync setting and the format are the same as for a
// write that runs alone.
//
// A write joins a group only when nothing it can see differs from running
// alone on its own connection:
// - its text is one INSERT, UPDATE, DELETE or REPLACE statement, and it
//   prepares on the file's own connection (which has no temp schema and
//   nothing attached, so the statement names only the main schema's
//   objects) with no call of changes(), total_changes() or
//   last_insert_rowid(), and nothing after it;
// - its own connection is in autocommit, and the authorizer has never seen
//   it set a PRAGMA, call those functions, make anything in the temp schema
//   or ATTACH (ConnectionHistory, engine/hardening.h).
// Everything else runs alone, on its own connection, as it always did.
//
// What a client's connection cannot be made to show: SQLite has no call that
// sets changes() and total_changes(), so after a write of the connection ran
// in a group they still give what they gave before it. A connection that
// ever calls them is grouped no more from then on.
//
// A statement that fails is answered with its own code and keeps what it
// would keep alone: SQLite's own statement rollback undoes it (the default
// ABORT), or it keeps the rows it wrote before the failure (OR FAIL, which a
// lone autocommit statement commits too). The others go on. A failure that ends the transaction
// (OR ROLLBACK, RAISE(ROLLBACK), an I/O or memory error, a busy or locked
// file, an interrupt), or a statement that leaves a deferred foreign key
// violation, rolls the whole group back: each of its requests then runs
// again alone, as if it had never been grouped. When the COMMIT fails, every
// request of the group gets the COMMIT's code.
//
// The extension's EXEC of one statement with parameters is grouped as the
// original EXEC is: its statement is prepared on the file's own connection
// and bound to its parameters there, and its request gets its own changes(),
// last_insert_rowid() and status, with SQLite's message when it failed.
//
// CANCEL. A write cancelled while it waits answers SQLITE_INTERRUPT when
// its turn comes, and no group takes it. A write already running in a group
// is not interrupted: it is one short statement, and its connection runs
// nothing while the group's own does.
//
// Threads: the leader, the writer whose turn it is, runs the whole group
// under its exclusive turn; the requests it takes sleep on, queued nowhere,
// until it has set their statuses, and are woken one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/values.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelm::server {

class DatabaseFile;
struct OpenDatabase;

// An EXEC on its way to its file's exclusive turn, as a group's leader sees it.
struct QueuedWrite {
  // `parameters`: those of the extension's EXEC, which must outlive the
  // write; null for the original EXEC's text.
  QueuedWrite(std::string_view sql, OpenDatabase& database,
              const std::vector<WireParameter>* parameters = nullptr);

  const std::string_view sql;
  OpenDatabase& database;
  const std::vector<WireParameter>* const parameters;
  const bool groupable;   // its text begins as the statements that may be grouped do
  const uint64_t ticket;  // the CANCELs its database had answered when it arrived (engine/on_connection.h)
  // Set under the file's turn by a leader: it runs alone (a group that held
  // it ended early), and the status a leader that served it answered.
  bool alone = false;
  int32_t status = 0;
  // Set for a write that ran in a group: its statement's changes() and the
  // rowid its connection reports, and, when it failed, SQLite's extended code
  // and message.
  int64_t changes = 0;
  int64_t rowid = 0;
  int32_t extended = 0;
  std::string message;
  // Set by RunWrite for a write it ran itself (alone or leading a group):
  // its connection's transaction state afterwards (engine/on_connection.h);
  // a write another one served ran in autocommit and left none.
  uint32_t transactionState = 0;
};

// Carries out `write` under an exclusive turn of its file, grouped with the
// writes waiting behind it when it and they qualify, and returns its status.
// A write that runs alone runs `alone` under the turn and the open
// database's use lock, which answers its status.
// REQUIRES: the calling thread holds no turn and no lock.
int32_t RunWrite(QueuedWrite& write, const std::function<int32_t()>& alone);

// Binds `parameters` to `statement`. A named one (":a", "@a", "$a", "?3")
// binds the parameter of that name; the unnamed ones then bind, in their
// order, the numbers 1, 2, ... that no named one took. Every number up to
// the statement's highest must get exactly one value (a number no
// placeholder uses, as 2 in "?1, ?3", too), and no value may be left over;
// otherwise nothing is bound and the answer is SQLITE_RANGE with *message
// set. A failed bind answers its own code with an empty message (SQLite's
// holds it). Returns 0 on success.
int32_t BindParameters(sqlite3_stmt* statement, const std::vector<WireParameter>& parameters,
                       std::string* message);

// For tests and diagnostics: the file's own connection for grouped writes
// (null before its first group), and how many writes ran in groups of two
// or more that committed. REQUIRES: the calling thread holds the file's
// exclusive turn.
sqlite3* GroupConnectionDb(DatabaseFile& file);
uint64_t GroupedWrites(DatabaseFile& file);

}  // namespace kelm::server
