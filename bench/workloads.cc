/*
 * Times the benchmark workloads against a BenchSystem or one of its connections and fills in the
 * figures the caller passed. The parallel workloads share one path: note the serving thread count,
 * open the connections, run an operation on each through RunParallel, close them, then Settle
 * until the count is back. Closing has to come before settling, or the wait would run to its
 * timeout. The default SQL forms of BenchConnection's point query, insert and transaction are
 * defined here too, on top of Query and Exec.
 */
#include "bench/workloads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/dataset.h"
#include "bench/proc_stats.h"
#include "tests/process_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the harness waits for a server to let go of connections that
// were closed, before measuring on.
constexpr auto kSettleTimeout = std::chrono::seconds(60);
constexpr auto kSettlePoll = std::chrono::milliseconds(20);

// How long a reply left unread may take to begin and stall.
constexpr auto kStallTimeout = std::chrono::seconds(60);
constexpr auto kStallPoll = std::chrono::milliseconds(5);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A small fast generator for keys; each thread has its own.
struct KeyPicker {
  // Must not be zero: the shifts and xors would then give zero for good, and every key would be 1.
  // The + 1 below gives seed 0 a state of 1.
  uint64_t state;
  explicit KeyPicker(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Steps the state and maps it to 1 through `rows`: with 10 rows the remainder is 0 to 9, the key
  // 1 to 10. `rows` must be positive, as it is the divisor.
  int64_t Next(int64_t rows) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<int64_t>(state % static_cast<uint64_t>(rows)) + 1;
  }
};

std::string PointQuery(int64_t key) { return "SELECT * FROM t WHERE id = " + std::to_string(key); }

// The latency `fraction` of the way up the sorted samples, in ms.
double PercentileMs(std::vector<int64_t>& nanos, double fraction) {
  if (nanos.empty()) return 0;
  // With 5 samples, 0.50 gives 2.5, cut to index 2, the third smallest, and 0.99 gives 4.95, cut
  // to index 4, the largest. The min keeps a fraction of 1 inside the vector.
  const size_t index = std::min(nanos.size() - 1, static_cast<size_t>(fraction * nanos.size()));
  // Places just this one element as a full sort would and reorders the caller's vector. A second
  // call for another fraction still works, since the order on entry does not matter.
  std::nth_element(nanos.begin(), nanos.begin() + static_cast<long>(index), nanos.end());
  return static_cast<double>(nanos[index]) / 1e6;
}

// Opens `count` connections from the calling thread.
bool OpenConnections(BenchSystem& system, Purpose purpose, int count,
                     std::vector<std::unique_ptr<BenchConnection>>* connections, std::string* error) {
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<BenchConnection> connection = system.Connect(purpose, error);
    // Connections opened before the failure stay in the caller's vector, which closes them when it
    // goes out of scope.
    if (!connection) return false;
    connections->push_back(std::move(connection));
  }
  return true;
}

// What one thread of a parallel workload did.
struct WorkerTally {
  // Latencies of the operations that succeeded, in nanoseconds; one that returned false leaves no
  // sample.
  std::vector<int64_t> nanos;
  int64_t done = 0;
  int64_t failed = 0;
  std::string error;
};

// Runs `operation` (which returns false on failure) over and over on every
// connection at once, one thread each, for `seconds`.
template <typename Operation>
void RunParallel(std::vector<std::unique_ptr<BenchConnection>>& connections, double seconds,
                 Operation operation, QueryFigures* figures, std::string* firstError) {
  // Sized before the threads start, so no element moves while its thread holds a reference to it.
  // Each thread writes its own tally and the caller reads them after the joins, which is why no
  // lock is needed.
  std::vector<WorkerTally> tallies(connections.size());
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < connections.size(); ++i) {
    threads.emplace_back([&, i] {
      WorkerTally& tally = tallies[i];
      // Room for 16,384 samples up front, so that growing the vector does not disturb the first
      // operations.
      tally.nanos.reserve(1 << 14);
      while (!go.load()) std::this_thread::yield();
      // Relaxed order is enough because the flag carries no data with it; the tallies become
      // visible through the join.
      while (!stop.load(std::memory_order_relaxed)) {
        const Clock::time_point begun = Clock::now();
        if (!operation(*connections[i], i)) {
          ++tally.failed;
          tally.error = connections[i]->error();
          // Ends this thread alone; the other connections run on until the time is up.
          break;
        }
        tally.nanos.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begun).count());
        ++tally.done;
      }
    });
  }
  // Taken once every thread has been created and just before they are let go, so that starting
  // threads is not counted.
  const Clock::time_point start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  // Measured after the joins, because operations under way when `stop` was set still finish and
  // count as done. If the last of a 10 s run ends at 10.2 s, the rate is divided by 10.2.
  const double elapsed = SecondsSince(start);

  std::vector<int64_t> all;
  *figures = QueryFigures();
  // Pools the samples, so the percentiles are over all operations and not an average of each
  // thread's own. The error kept is that of the lowest-numbered connection that has one, not
  // necessarily the earliest.
  for (WorkerTally& tally : tallies) {
    all.insert(all.end(), tally.nanos.begin(), tally.nanos.end());
    figures->done += tally.done;
    figures->failed += tally.failed;
    if (!tally.error.empty() && firstError->empty()) *firstError = tally.error;
  }
  figures->perSecond = static_cast<double>(figures->done) / elapsed;
  figures->p50Ms = PercentileMs(all, 0.50);
  figures->p99Ms = PercentileMs(all, 0.99);
}

// Waits until what serves has come back to `threads` threads (processes), so
// that a workload does not measure the teardown of the one before.
void Settle(const BenchSystem& system, long threads) {
  const Clock::time_point deadline = Clock::now() + kSettleTimeout;
  // Gives up silently at the deadline. Where the thread count is unknown, -1 on both sides, the
  // condition is false at once and nothing is waited for.
  while (system.Serving().threads > threads && Clock::now() < deadline)
    std::this_thread::sleep_for(kSettlePoll);
}

// True while a connection to `serverPort` holds reply bytes at both ends: the
// server's side has bytes its peer has not acknowledged, and the client's
// side bytes its owner has not read. A client that reads what it gets holds
// them for a moment at most; one that reads nothing, for as long as it waits.
bool ReplyStalls(uint16_t serverPort) {
  // One snapshot serves both loops, so the two ends are compared from the same reading.
  const std::vector<TcpSocket> sockets = TcpSockets();
  for (const TcpSocket& server : sockets) {
    if (server.state != kTcpEstablished || server.localPort != serverPort || server.unsent == 0) continue;
    // The client's end is the one with the ports mirrored: a server socket from 5000 to 40000
    // pairs with a client socket from 40000 to 5000. Any connection to the port will do, not one
    // in particular.
    for (const TcpSocket& client : sockets) {
      if (client.state == kTcpEstablished && client.localPort == server.remotePort &&
          client.remotePort == serverPort && client.unread > 0) {
        return true;
      }
    }
  }
  return false;
}

bool WaitForStall(uint16_t serverPort) {
  const Clock::time_point deadline = Clock::now() + kStallTimeout;
  while (!ReplyStalls(serverPort)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStallPoll);
  }
  return true;
}

}  // namespace

bool RunScan(BenchConnection& connection, const std::string& sql, int32_t batch, int64_t expectedRows,
             ScanFigures* figures, std::string* error) {
  *figures = ScanFigures();
  const pid_t serving = connection.ServingPid();
  // Without a reset the peak could stem from work before this scan, so peakKb is reported only
  // when the reset succeeded and otherwise stays -1.
  const bool peakKnown = ResetPeakRss(serving);
  figures->beforeKb = ReadProcessStatus(serving).rssKb;
  const Clock::time_point start = Clock::now();
  // Scan adds to the totals, which start from zero because the figures were reset above.
  if (!connection.Scan(sql, batch, &figures->totals)) {
    *error = connection.error();
    return false;
  }
  // Read before the process status, so that gathering memory figures does not count as scan time.
  const double elapsed = SecondsSince(start);
  const ProcessStatus status = ReadProcessStatus(serving);
  if (peakKnown) figures->peakKb = status.peakKb;
  figures->afterKb = status.rssKb;
  // A short or overlong result fails the run and leaves rowsPerSecond at 0, though the memory
  // figures are already filled in.
  if (figures->totals.rows != expectedRows) {
    *error = "scan delivered " + std::to_string(figures->totals.rows) + " rows, not " +
             std::to_string(expectedRows);
    return false;
  }
  figures->rowsPerSecond = static_cast<double>(figures->totals.rows) / elapsed;
  return true;
}

// The leading :: reaches the free function that builds the SQL text; inside this member the plain
// name would find the member itself.
bool BenchConnection::PointQuery(int64_t key, int64_t* rows) { return Query(::PointQuery(key), rows); }

bool BenchConnection::InsertRow(std::string_view text, std::string_view real, int64_t number) {
  return Exec("INSERT INTO w4 (txt, val, num) VALUES ('" + std::string(text) + "', " + std::string(real) +
              ", " + std::to_string(number) + ")");
}

bool BenchConnection::TpcbTransaction(int64_t aid, int64_t tid, int64_t bid, int64_t delta) {
  const std::string d = std::to_string(delta);
  // The chain stops at the first statement that fails, so COMMIT is sent only after all the others
  // succeeded.
  const bool done =
      Exec("BEGIN") &&
      Exec("UPDATE pgbench_accounts SET abalance = abalance + " + d +
           " WHERE aid = " + std::to_string(aid)) &&
      Exec("UPDATE pgbench_tellers SET tbalance = tbalance + " + d + " WHERE tid = " + std::to_string(tid)) &&
      Exec("UPDATE pgbench_branches SET bbalance = bbalance + " + d +
           " WHERE bid = " + std::to_string(bid)) &&
      Exec("INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (" + std::to_string(tid) + ", " +
           std::to_string(bid) + ", " + std::to_string(aid) + ", " + d + ", CURRENT_TIMESTAMP)") &&
      Exec("COMMIT");
  if (!done) {
    // Copied before the ROLLBACK, since error() refers to the connection's one message, which a
    // failing ROLLBACK would replace. Fail then puts the original reason back.
    const std::string why = error();
    Exec("ROLLBACK");
    Fail(why);
  }
  return done;
}

bool RunPointQueries(BenchConnection& connection, int queries, int64_t rows, QueryFigures* figures,
                     std::string* error) {
  *figures = QueryFigures();
  // The fixed seed gives every run, on every system, the same sequence of keys for the same row
  // count.
  KeyPicker keys(1);
  std::vector<int64_t> nanos;
  nanos.reserve(static_cast<size_t>(queries));
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < queries; ++i) {
    const int64_t key = keys.Next(rows);
    const Clock::time_point begun = Clock::now();
    int64_t got = 0;
    if (!connection.PointQuery(key, &got)) {
      *error = connection.error();
      return false;
    }
    nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begun).count());
    // Each key must find exactly one row; another count means the table does not hold ids 1 to
    // `rows` once each, and the timings would not be comparable.
    if (got != 1) {
      *error = PointQuery(key) + " gave " + std::to_string(got) + " rows";
      return false;
    }
  }
  const double elapsed = SecondsSince(start);
  figures->done = queries;
  // The rate is over the whole loop, key picking and checks included, while the percentiles cover
  // the queries alone.
  figures->perSecond = queries / elapsed;
  figures->p50Ms = PercentileMs(nanos, 0.50);
  figures->p99Ms = PercentileMs(nanos, 0.99);
  return true;
}

bool RunBesideUnreadReply(BenchSystem& system, const std::string& stalledSql, int64_t stalledBytes,
                          int queries, int64_t rows, QueryFigures* figures, std::string* error) {
  std::unique_ptr<BenchConnection> stalled = system.Connect(Purpose::kRead, error);
  if (!stalled) return false;
  // The second connection is made before the first one stalls, so that connecting is not itself
  // held up by the unread reply.
  std::unique_ptr<BenchConnection> querier = system.Connect(Purpose::kRead, error);
  if (!querier) return false;
  const uint16_t port = stalled->ServingPort();
  if (!stalled->SendUnread(stalledSql)) {
    *error = stalled->error();
    return false;
  }
  if (!WaitForStall(port)) {
    *error = "the reply left unread did not stall within a minute";
    return false;
  }
  if (!RunPointQueries(*querier, queries, rows, figures, error)) return false;
  // Checked again after the queries: had the reply drained meanwhile, some of them would have run
  // without the stalled neighbour this workload is about.
  if (!ReplyStalls(port)) {
    *error = "the reply left unread no longer waited when the point queries ended";
    return false;
  }
  int64_t got = 0;
  // Draining the reply shows that it was as large as intended; more bytes than `stalledBytes` are
  // accepted.
  if (!stalled->ReadUnread(&got)) {
    *error = stalled->error();
    return false;
  }
  if (got < stalledBytes) {
    *error =
        "the reply left unread held " + std::to_string(got) + " bytes, not " + std::to_string(stalledBytes);
    return false;
  }
  return true;
}

bool RunParallelQueries(BenchSystem& system, int connections, double seconds, int64_t rows,
                        QueryFigures* figures, std::string* error) {
  std::vector<std::unique_ptr<BenchConnection>> open;
  const long threadsBefore = system.Serving().threads;
  if (!OpenConnections(system, Purpose::kRead, connections, &open, error)) return false;
  std::vector<KeyPicker> pickers;
  // Seeds 100, 101 and so on give each connection its own key sequence, the same from run to run.
  // A picker is used by its connection's thread alone.
  for (int i = 0; i < connections; ++i) pickers.emplace_back(static_cast<uint64_t>(i) + 100);
  std::string failure;
  // Both CPU readings are taken while the connections are open, which keeps connecting and
  // teardown out of the cost per query.
  const double cpuBefore = system.CpuSeconds();
  const double clientBefore = OwnCpuSeconds();
  RunParallel(
      open, seconds,
      [&](BenchConnection& connection, size_t index) {
        int64_t got = 0;
        return connection.PointQuery(pickers[index].Next(rows), &got) && got == 1;
      },
      figures, &failure);
  const double cpuAfter = system.CpuSeconds();
  const double clientAfter = OwnCpuSeconds();
  if (figures->done > 0) {
    const double done = static_cast<double>(figures->done);
    // Seconds to µs per query: 2 s of CPU over 100,000 queries is 20. With either reading unknown
    // the figure keeps its default of -1.
    if (cpuBefore >= 0 && cpuAfter >= 0) figures->cpuUsPerQuery = (cpuAfter - cpuBefore) * 1e6 / done;
    figures->clientCpuUsPerQuery = (clientAfter - clientBefore) * 1e6 / done;
  }
  open.clear();
  Settle(system, threadsBefore);
  // Failed queries set *error but the function still returns true, so callers must look at
  // `failed` as well.
  if (figures->failed > 0) *error = failure;
  return true;
}

bool RunParallelInserts(BenchSystem& system, int connections, double seconds, QueryFigures* figures,
                        std::string* error) {
  std::vector<std::unique_ptr<BenchConnection>> open;
  const long threadsBefore = system.Serving().threads;
  if (!OpenConnections(system, Purpose::kWrite, connections, &open, error)) return false;
  // Every connection starts with a copy of the same generator, so all of them insert the same
  // sequence of rows. InsertRow is given no id, so none is repeated by this.
  std::vector<RowGenerator> generators(static_cast<size_t>(connections), RowGenerator(TextKind::kWords));
  std::string failure;
  RunParallel(
      open, seconds,
      [&](BenchConnection& connection, size_t index) {
        BenchRow row;
        // Making the row happens inside the timed operation and is part of each latency.
        generators[index].Next(&row);
        return connection.InsertRow(row.text, row.real, row.number);
      },
      figures, &failure);
  open.clear();
  Settle(system, threadsBefore);
  if (figures->failed > 0) *error = failure;
  return true;
}

bool RunBulkLoad(BenchConnection& connection, int64_t rows, double* rowsPerSecond, std::string* error) {
  // The same table in each system: in SQLite the key is the rowid.
  if (!connection.Exec(
          "CREATE TABLE w9 (id integer PRIMARY KEY, txt text, val double precision, num integer)")) {
    *error = connection.error();
    return false;
  }
  int64_t loaded = 0;
  const Clock::time_point start = Clock::now();
  const bool ok = connection.BulkLoad(rows, &loaded);
  const double seconds = SecondsSince(start);
  // Saved before the DROP below, whose own failure would replace the connection's message.
  if (!ok) *error = connection.error();
  if (ok && loaded != rows) *error = "stored " + std::to_string(loaded) + " rows of " + std::to_string(rows);
  // Runs after a failed load too, so that the next run can create w9 again. Its error is kept only
  // when there is no earlier one.
  if (!connection.Exec("DROP TABLE w9") && error->empty()) *error = connection.error();
  *rowsPerSecond = static_cast<double>(rows) / seconds;
  // The result rests on *error alone, so the caller must pass it in empty; text left from an
  // earlier call would read as a failure.
  return error->empty();
}

bool RunIdleConnections(BenchSystem& system, Purpose purpose, int count, int openers, IdleFigures* figures,
                        std::string* error) {
  *figures = IdleFigures();
  figures->before = system.Serving();
  // All slots exist before the threads start, and each thread fills only the slots it claimed, so
  // the vector needs no lock.
  std::vector<std::unique_ptr<BenchConnection>> held(static_cast<size_t>(count));
  std::atomic<int> next{0};
  std::mutex errorLock;
  std::string firstError;  // guarded by errorLock
  // Each opener waits for its connection's first reply before the next
  // connect, so at most `openers` connections are ever waiting to be
  // accepted.
  const auto open = [&] {
    // fetch_add hands each index to one opener. With a count of 3 and two openers, 0, 1 and 2 are
    // claimed, and the claims of 3 and 4 end the loops.
    for (int i; (i = next.fetch_add(1)) < count;) {
      std::string why;
      held[static_cast<size_t>(i)] = system.Connect(purpose, &why);
      if (!held[static_cast<size_t>(i)]) {
        std::lock_guard<std::mutex> hold(errorLock);
        if (firstError.empty()) firstError = why;
        // Leaves no index to claim, so the other openers stop after the connection they are busy
        // with.
        next.store(count);
        return;
      }
    }
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < openers; ++t) threads.emplace_back(open);
  for (std::thread& thread : threads) thread.join();
  figures->openSeconds = SecondsSince(start);
  // Must be read before held.clear(), while the connections are still open.
  figures->held = system.Serving();
  held.clear();
  Settle(system, figures->before.threads);
  if (!firstError.empty()) {
    *error = "opening " + std::to_string(count) + " connections: " + firstError;
    return false;
  }
  return true;
}

bool RunTpcb(BenchSystem& system, int connections, double seconds, QueryFigures* figures,
             std::string* error) {
  std::vector<std::unique_ptr<BenchConnection>> open;
  const long threadsBefore = system.Serving().threads;
  if (!OpenConnections(system, Purpose::kWrite, connections, &open, error)) return false;
  std::vector<KeyPicker> pickers;
  for (int i = 0; i < connections; ++i) pickers.emplace_back(static_cast<uint64_t>(i) + 800);
  // Failures are counted here and not by RunParallel, whose threads stop at the first operation
  // that returns false.
  std::vector<int64_t> failed(static_cast<size_t>(connections), 0);
  std::vector<std::string> errors(static_cast<size_t>(connections));
  std::string unused;
  RunParallel(
      open, seconds,
      [&](BenchConnection& connection, size_t index) {
        KeyPicker& keys = pickers[index];
        const int64_t aid = keys.Next(kTpcbAccounts);
        const int64_t tid = keys.Next(kTpcbTellers);
        // Next gives 1 to 10,001, so delta runs from -5,000 to 5,000, zero included.
        const int64_t delta = keys.Next(10'001) - 5'001;
        // The branch is always 1, so every transaction updates the same branch row and they
        // contend for it.
        if (!connection.TpcbTransaction(aid, tid, 1, delta)) {
          ++failed[index];
          if (errors[index].empty()) errors[index] = connection.error();
        }
        // True even after a failure, which keeps the connection going; RunParallel therefore
        // counts the attempt as done and samples its latency.
        return true;
      },
      figures, &unused);
  open.clear();
  Settle(system, threadsBefore);
  int64_t failures = 0;
  for (size_t i = 0; i < failed.size(); ++i) {
    failures += failed[i];
    if (!errors[i].empty() && error->empty()) *error = errors[i];
  }
  if (figures->done > 0) {
    // Scales the rate of attempts down to commits: at 100 a second with 50 of 1,000 failed, it
    // becomes 95. `done` itself still counts every attempt.
    figures->perSecond *= static_cast<double>(figures->done - failures) / static_cast<double>(figures->done);
  }
  figures->failed = failures;
  return true;
}
