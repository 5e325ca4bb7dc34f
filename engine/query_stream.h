// A QUERY that streams: a read-only query whose rows did not all fit its
// first reply keeps its statement active on the client's connection, and
// each FETCH steps its next rows, so the server holds a reply's worth of
// rows at a time, not the result, and a failure after the first reply is
// answered by the FETCH that reaches it.
//
// Between requests the query holds no turn of its file; only SQLite's own
// read transaction stays open, and for a bounded time:
//  - In a rollback-journal file that read transaction holds SQLite's shared
//    lock, which keeps every other connection from committing. The stream
//    lists itself on its file (DatabaseFile::ListHeldRead); a writer that
//    meets the lock lets the stream go (LetGo, from engine/on_connection.h),
//    and so does the engine's worker once the read has lasted
//    EngineSettings::streamHoldRollback (LetGoIfHeldSince).
//  - In a WAL file it keeps back no writer, only the checkpoints past its
//    snapshot: the worker lets it go after EngineSettings::streamHoldWal.
// To let go, the query steps the rest of its rows into a held result
// (engine/result_set.h), charged to its client's memory share, and ends the
// statement; FETCH then hands out those rows. When the share cannot hold
// them, the next FETCH answers SQLITE_NOMEM.
//
// A stream also ends when its client's connection ends (its session calls
// QueryTable::ReleaseMadeBy; a QUERY or FETCH still running then stops, see
// ClientWatch), at FINALIZE, when its database closes (a later
// FETCH answers kStatusNoQuery), and when a CANCEL interrupts a request on
// its connection (the next FETCH answers SQLITE_INTERRUPT): SQLite keeps its
// interrupt flag while any statement of the connection is active.
//
// Threads and locks. The stream's state is its connection's: it is touched
// only under a turn of the file and the open database's use lock, like every
// SQLite call on the connection. Fetch and Stop require them held; LetGo
// requires the turn only; Release and LetGoIfHeldSince take both. holding()
// and the times may be read from any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/client_connection.h"
#include "engine/engine.h"
#include "engine/registry.h"
#include "engine/result_set.h"
#include "wire/values.h"

namespace kelm::server {

class QueryStream : public std::enable_shared_from_this<QueryStream> {
 public:
  // The stream of `statement`, prepared from `sql` on `owner`'s connection,
  // taken out of its statement cache, bound and stepped once onto its first
  // row; for `maker`, whose memory share holds what the stream lets go.
  // Start() must follow before anything else.
  QueryStream(OpenDatabasePtr owner, sqlite3_stmt* statement, std::string sql,
              const ClientConnectionPtr& maker);
  // A stream whose rows were all answered, the last of them before a step
  // that failed: its next Fetch answers `failed`, with `failure` as its
  // payload. It holds no statement and is never started.
  QueryStream(OpenDatabasePtr owner, int32_t failed, std::string failure, const ClientConnectionPtr& maker);
  // Every road out of the query table ends the statement under a turn
  // first (Release), so none is active when the stream goes.
  QueryStream(const QueryStream&) = delete;
  QueryStream& operator=(const QueryStream&) = delete;

  // Lists the stream on its connection and, for a rollback-journal file, on
  // the file.
  // REQUIRES: the turn and the use lock.
  void Start();

  // Appends the next rows in the typed form to *rows: at most `wanted`
  // (none for 0 or less), stopping before the row that would take *rows past
  // `limit` bytes. Returns kStatusOk while rows may remain, kStatusEndOfRows
  // once none does (with the last rows, if any), kStatusNoQuery once the
  // stream was stopped by its database's close or released; or a failure's
  // status, with *failure the failure payload, for a step that failed before
  // this call gave a row (a failure met after this call's first row is kept
  // for the next call).
  // REQUIRES: the turn and the use lock.
  int32_t Fetch(int32_t wanted, size_t limit, std::string* rows, std::string* failure);

  // Steps the rest of the rows into memory and ends the statement, so that
  // the connection's read transaction ends (or notes the failure that
  // stopped it), and notes the connection's transaction state on its file.
  // True when the statement was still active. Takes the use lock.
  // REQUIRES: a turn of the file; no use lock.
  bool LetGo();

  // LetGo under a shared turn of its own when the stream has held its read
  // since before `before`.
  // REQUIRES: no turn and no lock.
  void LetGoIfHeldSince(std::chrono::steady_clock::time_point before);

  // Ends the statement; FETCH answers `status` from then on, with the
  // failure text of SQLite for it (none for kStatusNoQuery).
  // REQUIRES: the turn and the use lock.
  void Stop(int32_t status);

  // FINALIZE, or the end of its client: ends the statement and drops what
  // it holds; a later FETCH answers kStatusNoQuery.
  // REQUIRES: no turn and no lock.
  void Release();

  // Whether the statement is still active, holding the read transaction.
  bool holding() const { return holding_.load(std::memory_order_acquire); }
  // Whether its file is in WAL mode (else it holds the shared lock).
  bool wal() const { return wal_; }
  // When the read began: the QUERY's first step.
  std::chrono::steady_clock::time_point since() const { return since_; }
  // The client connection whose QUERY made it; compared, never followed.
  const ClientConnection* maker() const { return maker_; }
  const OpenDatabasePtr& owner() const { return owner_; }

 private:
  // Resets the statement and gives it back to the connection's statement
  // cache (or finalizes it), and takes the stream off the lists.
  void EndStatement();
  // The failure of the SQLite call that answered `code`, as the next
  // Fetch answers it.
  void KeepFailure(int32_t code);

  const OpenDatabasePtr owner_;
  const std::string sql_;
  const std::shared_ptr<memory_account::Share> share_;
  const ClientConnection* const maker_;
  const std::chrono::steady_clock::time_point since_;
  bool wal_ = false;  // set by Start, read afterwards

  // Guarded by the turn and the owner's use lock (see the header).
  sqlite3_stmt* statement_;          // null once ended
  std::vector<WireValue> values_;    // the current row's values
  std::string heldRow_;              // once let go: the row the statement stood on, not yet sent
  std::unique_ptr<ResultSet> held_;  // once let go: the rows after it
  std::optional<int32_t> failed_;    // the status the next Fetch answers, with failure_ as its payload
  std::string failure_;
  std::atomic<bool> holding_{true};
};

// Appends to *rows the rows of `statement`, active on a row not yet
// written, in the typed form: at most `wanted` (1 or more), stopping before
// the row that would take *rows past `limit` bytes; *values is room for a
// row's values. Returns kStatusOk when rows remain (the statement stands on
// the first row not written), kStatusEndOfRows once it has stepped past its
// last; otherwise the failure's status, with *failure the failure payload
// (of database handle `database`) and the statement to be reset.
// REQUIRES: the turn and the use lock of the statement's connection.
int32_t StepTypedRows(sqlite3_stmt* statement, uint32_t database, int32_t wanted, size_t limit,
                      std::vector<WireValue>* values, std::string* rows, std::string* failure);

// Interrupts, for its scope, what runs on `db` for `client` once the client
// has gone (ClientConnection::gone): SQLite's progress handler asks now and
// then (every kProgressSteps steps of its machine, at most once per
// kAskEvery), and the statement running then fails with SQLITE_INTERRUPT,
// so the request ends and gives up its turn. Unlike sqlite3_interrupt it
// touches no other statement of the connection.
// REQUIRES: the turn and the use lock of `db`'s open database, for the scope.
class ClientWatch {
 public:
  ClientWatch(sqlite3* db, const ClientConnection& client);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

 private:
  static constexpr int kProgressSteps = 10000;
  static constexpr std::chrono::milliseconds kAskEvery{20};
  static int OnProgress(void* watch);

  sqlite3* const db_;
  const ClientConnection& client_;
  std::chrono::steady_clock::time_point nextAsk_;
};

// FETCH of a stream for `client`: its next rows under a shared turn of its
// file, as Fetch says, answered with the connection's transaction state;
// kStatusNoQuery once its database is closed.
// REQUIRES: the calling thread holds no turn and no lock.
Reply FetchStream(QueryStream& stream, int32_t wanted, size_t limit, const ClientConnection& client);

// Notes on the file whether `opened`'s connection holds a transaction open
// (DatabaseFile::NoteTransactionState): a read that only streaming queries
// of a WAL file hold, in autocommit, keeps back no writer and counts as none.
// REQUIRES: the turn and the use lock; the connection is open.
void NoteTransactionOf(OpenDatabase& opened);

// Stops every stream active on `opened`'s connection (QueryStream::Stop).
// REQUIRES: the turn and the use lock.
void StopStreams(OpenDatabase& opened, int32_t status);

}  // namespace kelm::server
