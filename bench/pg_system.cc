// PostgreSQL as a system under test, through libpq over loopback TCP. A scan
// reads through a cursor, a batch per FETCH, so that the whole result is never
// held in client memory at once. Point queries go as simple queries, or
// through a statement prepared once per connection.
#include <libpq-fe.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "bench/dataset.h"
#include "bench/proc_stats.h"
#include "bench/systems.h"

namespace {

// W9's COPY data goes to libpq in chunks of about this many bytes.
constexpr size_t kCopyChunkBytes = 1 << 20;

// The point query as the prepared route runs it, and its statement's name.
constexpr char kPointStatement[] = "bench_point";
constexpr char kPointSql[] = "SELECT * FROM t WHERE id = $1";

struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ClearResult>;

struct FinishConnection {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};

class PostgresConnection : public BenchConnection {
 public:
  PostgresConnection(PGconn* connection, bool prepared) : connection_(connection), prepared_(prepared) {}

  // Prepares the point query once, for the prepared route.
  bool Prepare() {
    if (!prepared_) return true;
    PgResult result(PQprepare(connection_.get(), kPointStatement, kPointSql, 1, nullptr));
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK || Fail("pg prepare: " + Error());
  }

  bool PointQuery(int64_t key, int64_t* rows) override {
    if (!prepared_) return BenchConnection::PointQuery(key, rows);
    const std::string text = std::to_string(key);
    const char* values[] = {text.c_str()};
    PgResult result(PQexecPrepared(connection_.get(), kPointStatement, 1, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail("pg prepared query: " + Error());
    ScanTotals totals;
    *rows = Tally(result.get(), &totals);
    return true;
  }

  bool Scan(std::string_view sql, int32_t batch, ScanTotals* totals) override {
    const int64_t before = BytesReceived();
    if (!Command("BEGIN")) return false;
    if (!ReadCursor(sql, batch, totals)) {
      const std::string why = error();
      Command("ROLLBACK");
      return Fail(why);
    }
    if (!Command("COMMIT")) return false;
    const int64_t received = BytesReceived() - before;
    totals->wireBytes += received;
    totals->plainBytes += received;
    return true;
  }

  bool Query(std::string_view sql, int64_t* rows) override {
    ScanTotals totals;
    PgResult result(PQexec(connection_.get(), std::string(sql).c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail("pg query: " + Error());
    *rows = Tally(result.get(), &totals);
    return true;
  }

  bool Exec(std::string_view sql) override { return Command(std::string(sql)); }

  // COPY FROM STDIN of the rows as text lines, sent a chunk at a time; the
  // COPY is its own transaction.
  bool BulkLoad(int64_t rows, int64_t* loaded) override {
    *loaded = 0;
    PgResult started(PQexec(connection_.get(), "COPY w9 (id, txt, val, num) FROM STDIN"));
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) return Fail("pg COPY: " + Error());
    RowGenerator generator(TextKind::kWords);
    BenchRow row;
    std::string chunk;
    for (int64_t i = 0; i < rows; ++i) {
      generator.Next(&row);
      chunk += std::to_string(row.id) + '\t' + row.text + '\t' + row.real + '\t' +
               std::to_string(row.number) + '\n';
      if (chunk.size() >= kCopyChunkBytes || i + 1 == rows) {
        if (PQputCopyData(connection_.get(), chunk.data(), static_cast<int>(chunk.size())) != 1) {
          return Fail("pg COPY data: " + Error());
        }
        chunk.clear();
      }
    }
    if (PQputCopyEnd(connection_.get(), nullptr) != 1) return Fail("pg COPY end: " + Error());
    bool ok = true;
    std::string why;
    while (PGresult* raw = PQgetResult(connection_.get())) {
      PgResult result(raw);
      if (PQresultStatus(raw) == PGRES_COMMAND_OK) {
        *loaded += std::atoll(PQcmdTuples(raw));
      } else if (ok) {
        ok = false;
        why = Error();
      }
    }
    return ok || Fail("pg COPY: " + why);
  }

  pid_t ServingPid() const override { return PQbackendPID(connection_.get()); }

  bool SendUnread(std::string_view sql) override {
    return PQsendQuery(connection_.get(), std::string(sql).c_str()) == 1 || Fail("pg send: " + Error());
  }

  bool ReadUnread(int64_t* bytes) override {
    ScanTotals totals;
    bool ok = true;
    std::string why;
    while (PGresult* raw = PQgetResult(connection_.get())) {
      PgResult result(raw);
      if (PQresultStatus(raw) == PGRES_TUPLES_OK) {
        Tally(raw, &totals);
      } else if (ok) {
        ok = false;
        why = Error();
      }
    }
    *bytes = totals.valueBytes;
    return ok || Fail("pg unread reply: " + why);
  }

  bool CopyOut(std::string_view sql, ScanTotals* totals) override {
    PgResult started(PQexec(connection_.get(), ("COPY (" + std::string(sql) + ") TO STDOUT").c_str()));
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) return Fail("pg COPY TO: " + Error());
    char* line = nullptr;
    int length;
    while ((length = PQgetCopyData(connection_.get(), &line, 0)) > 0) {
      totals->valueBytes += length;
      ++totals->rows;
      PQfreemem(line);
    }
    if (length != -1) return Fail("pg COPY TO data: " + Error());
    bool ok = true;
    std::string why;
    while (PGresult* raw = PQgetResult(connection_.get())) {
      PgResult result(raw);
      if (PQresultStatus(raw) != PGRES_COMMAND_OK && ok) {
        ok = false;
        why = Error();
      }
    }
    return ok || Fail("pg COPY TO: " + why);
  }

  uint16_t ServingPort() const override {
    return static_cast<uint16_t>(std::atoi(PQport(connection_.get())));
  }

 private:
  std::string Error() const { return PQerrorMessage(connection_.get()); }

  // Inside a transaction: the query through a cursor, `batch` rows a FETCH;
  // a FETCH that gives fewer rows than asked for is the last.
  bool ReadCursor(std::string_view sql, int32_t batch, ScanTotals* totals) {
    if (!Command("DECLARE bench_scan NO SCROLL CURSOR FOR " + std::string(sql))) return false;
    const std::string fetch = "FETCH " + std::to_string(batch) + " FROM bench_scan";
    for (;;) {
      PgResult result(PQexec(connection_.get(), fetch.c_str()));
      if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail("pg fetch: " + Error());
      if (Tally(result.get(), totals) < batch) break;
    }
    return Command("CLOSE bench_scan");
  }

  bool Command(const std::string& sql) {
    PgResult result(PQexec(connection_.get(), sql.c_str()));
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK ||
           Fail("pg " + sql.substr(0, 40) + ": " + Error());
  }

  // Reads every value of the result as an application would (its text and
  // length); returns the number of rows.
  static int Tally(const PGresult* result, ScanTotals* totals) {
    const int rows = PQntuples(result);
    const int columns = PQnfields(result);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        if (PQgetvalue(result, r, c) != nullptr) totals->valueBytes += PQgetlength(result, r, c);
      }
    }
    totals->rows += rows;
    return rows;
  }

  // Bytes the connection's socket has received so far, as the kernel counts
  // them (payload, not TCP or IP headers); 0 when it does not say.
  int64_t BytesReceived() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(PQsocket(connection_.get()), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return static_cast<int64_t>(info.tcpi_bytes_received);
  }

  std::unique_ptr<PGconn, FinishConnection> connection_;
  const bool prepared_;
};

class PostgresSystem : public BenchSystem {
 public:
  PostgresSystem(std::string conninfo, pid_t postmaster, bool prepared)
      : conninfo_(std::move(conninfo)), postmaster_(postmaster), prepared_(prepared) {}

  std::unique_ptr<BenchConnection> Connect(Purpose purpose, std::string* error) override {
    if (purpose == Purpose::kBare) {
      *error = "PostgreSQL has no connection without a database";
      return nullptr;
    }
    PGconn* connection = PQconnectdb(conninfo_.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
      *error = std::string("pg connect: ") + PQerrorMessage(connection);
      PQfinish(connection);
      return nullptr;
    }
    auto opened = std::make_unique<PostgresConnection>(connection, prepared_);
    if (!opened->Prepare()) {
      *error = opened->error();
      return nullptr;
    }
    return opened;
  }

  // The postmaster and all its children: their Pss summed (the shared
  // buffers once), and how many processes they are.
  Footprint Serving() const override {
    Footprint footprint{ReadPssKb(postmaster_), 1};
    for (pid_t child : ChildProcesses(postmaster_)) {
      const long pss = ReadPssKb(child);
      if (pss < 0) continue;  // ended meanwhile
      footprint.memoryKb += pss;
      ++footprint.threads;
    }
    return footprint;
  }

  // The postmaster and the children alive now: a backend's time is counted
  // while its connection is open.
  double CpuSeconds() const override {
    double seconds = ReadCpuSeconds(postmaster_);
    for (pid_t child : ChildProcesses(postmaster_)) {
      const double used = ReadCpuSeconds(child);
      if (used > 0) seconds += used;
    }
    return seconds;
  }

 private:
  std::string conninfo_;
  pid_t postmaster_;
  const bool prepared_;
};

}  // namespace

std::unique_ptr<BenchSystem> MakePostgresSystem(std::string conninfo, pid_t postmasterPid, bool prepared) {
  return std::make_unique<PostgresSystem>(std::move(conninfo), postmasterPid, prepared);
}
