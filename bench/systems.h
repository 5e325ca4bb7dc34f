// The systems under test behind one interface, so that every workload runs
// the same code against each: Kelm Server through the client library, SQLite
// in the harness's own process, and PostgreSQL through libpq over loopback.
//
// Threads: a BenchSystem may be used from several threads at once; a
// BenchConnection by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// What reading a result to its end delivered.
struct ScanTotals {
  int64_t rows = 0;
  int64_t valueBytes = 0;  // bytes of every value read, which keeps the reads honest
  int64_t wireBytes = 0;   // bytes received for the rows, as they came over the network
  int64_t plainBytes = 0;  // the same replies decompressed (equal to wireBytes when none is)
};

class BenchConnection {
 public:
  virtual ~BenchConnection() = default;

  // Runs the query `sql` and reads every row to the end, `batch` rows per
  // round trip where the system has round trips, adding to *totals.
  virtual bool Scan(std::string_view sql, int32_t batch, ScanTotals* totals) = 0;
  // Runs a query that gives a few rows and reads them all; *rows says how many.
  virtual bool Query(std::string_view sql, int64_t* rows) = 0;
  // Runs SQL that gives no rows.
  virtual bool Exec(std::string_view sql) = 0;
  // W2 and W3's point query of the row with id `key`: by default its SQL
  // text through Query; a system may bind the key as a parameter instead.
  virtual bool PointQuery(int64_t key, int64_t* rows);
  // W4's INSERT of one row into w4: by default its SQL text through Exec; a
  // system may bind the values as parameters instead.
  virtual bool InsertRow(std::string_view text, std::string_view real, int64_t number);
  // W8's transaction, as pgbench's tpcb-like runs it but for its SELECT:
  // BEGIN, the UPDATEs of an account, a teller and a branch by `delta`, the
  // INSERT into history, COMMIT. By default their SQL texts through Exec;
  // a failure rolls back. False when it did not commit.
  virtual bool TpcbTransaction(int64_t aid, int64_t tid, int64_t bid, int64_t delta);
  // W9: inserts `rows` rows of table t's shape (words, from key 1) into the
  // empty table w9 in one transaction, the way the system loads in bulk
  // (Kelm: an ExecManyStream; SQLite: one prepared INSERT; PostgreSQL: COPY FROM
  // STDIN); *loaded says how many rows the system reports stored.
  virtual bool BulkLoad(int64_t, int64_t*) { return Fail("no bulk load"); }
  // W1 through the system's own export of a whole result, where it has one
  // (PostgreSQL: COPY (sql) TO STDOUT), each row read, adding to *totals.
  virtual bool CopyOut(std::string_view, ScanTotals*) { return Fail("no COPY TO STDOUT"); }
  // The seconds from sending the query `sql` to holding its whole first reply
  // of `batch` rows, where the system answers a query with its first rows
  // (Kelm: the extension's QUERY); what remains is then released.
  virtual bool FirstReply(std::string_view, int32_t, double*) { return Fail("no first reply"); }
  // The process that serves this connection, for its memory figures.
  virtual pid_t ServingPid() const = 0;

  // Sends the query `sql` and reads nothing of its reply, which waits until
  // ReadUnread; no other call may come in between. False where the system
  // has no reply to leave unread (in process).
  virtual bool SendUnread(std::string_view) { return Fail("no reply to leave unread"); }
  // Reads the reply SendUnread left to its end; *bytes says how many bytes
  // of values (Kelm: of column names) it held.
  virtual bool ReadUnread(int64_t*) { return Fail("no reply to read"); }
  // The TCP port of the server this connection talks to; 0 in process.
  virtual uint16_t ServingPort() const { return 0; }

  // Why the last call failed.
  const std::string& error() const { return error_; }

 protected:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

 private:
  std::string error_;
};

// The memory and threads of everything that serves the connections.
struct Footprint {
  long memoryKb = -1;  // resident KiB (the sum of Pss when several processes serve)
  long threads = -1;   // threads, or processes where each connection has a process
};

enum class Purpose {
  kRead,   // queries
  kWrite,  // inserts
  kBare,   // connected and signed in, without a database open (Kelm Server only)
};

class BenchSystem {
 public:
  virtual ~BenchSystem() = default;

  // A new connection for `purpose`, or null with *error set.
  virtual std::unique_ptr<BenchConnection> Connect(Purpose purpose, std::string* error) = 0;
  // What serves the connections, now.
  virtual Footprint Serving() const = 0;
  // True when Serving() is the harness's own process.
  virtual bool InProcess() const { return false; }
  // The CPU time, in seconds, that what serves the connections has used so
  // far; negative where it is not known apart from the harness's own.
  virtual double CpuSeconds() const { return -1; }
};

// Kelm Server at 127.0.0.1:port, granting `database` to user and password.
struct KelmTarget {
  uint16_t port = 0;
  pid_t pid = -1;
  std::string user;
  std::string password;
  std::string database;
  // Through the protocol's extension: point queries as one QUERY round trip
  // with the key as a parameter, everything else through the typed API.
  bool oneTrip = false;
  // Every connection inside TLS (the client's "require": encrypted, the
  // certificate not checked).
  bool tls = false;
};
std::unique_ptr<BenchSystem> MakeKelmSystem(KelmTarget target);

// SQLite on the database file `path`, with the settings the server gives
// every database it opens. Readers each have a connection of their own;
// writers share one connection in serialized mode, as one process writing
// from many threads does (separate connections would only take turns on
// the file lock, with busy waits).
std::unique_ptr<BenchSystem> MakeSqliteSystem(std::string path);

// PostgreSQL through libpq with the connection string `conninfo` (the
// password, if any, from PGPASSWORD); `postmasterPid` is the server's main
// process, whose children serve the connections. `prepared`: point queries
// run a statement each connection prepares once (PQprepare), with the key
// bound as a parameter, one round trip each (PQexecPrepared); otherwise
// each is a simple query of its own text.
std::unique_ptr<BenchSystem> MakePostgresSystem(std::string conninfo, pid_t postmasterPid,
                                                bool prepared = false);
