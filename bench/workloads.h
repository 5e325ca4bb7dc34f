// The workloads, each one timed run against one system. The harness runs
// each several times, alternating the order of the systems, and keeps the
// medians. Point queries pick keys uniformly from 1 to the row count.
//
// Called from the harness's main thread; the parallel workloads start their
// own threads, one per connection, and join them before returning.
#pragma once

#include <cstdint>
#include <string>

#include "bench/systems.h"

// W1 and W6: one query read to its end.
struct ScanFigures {
  double rowsPerSecond = 0;
  long peakKb = -1;    // peak resident size of the serving process during the scan
  long beforeKb = -1;  // its resident size before the query was sent
  long afterKb = -1;   // its resident size once the query was finalised
  ScanTotals totals;
};
bool RunScan(BenchConnection& connection, const std::string& sql, int32_t batch, int64_t expectedRows,
             ScanFigures* figures, std::string* error);

// Latency figures of a run of queries.
struct QueryFigures {
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  int64_t done = 0;
  int64_t failed = 0;
  // CPU time of what serves the connections, per query, in µs (the
  // system's CpuSeconds while the connections were open); negative when
  // not known.
  double cpuUsPerQuery = -1;
  // CPU time of the harness's own side of the queries (the client library
  // or libpq, and the kernel's work for it), per query, in µs.
  double clientCpuUsPerQuery = -1;
};

// W2: `queries` point queries in a row on one connection.
bool RunPointQueries(BenchConnection& connection, int queries, int64_t rows, QueryFigures* figures,
                     std::string* error);

// W3: point queries on `connections` connections at once for `seconds`.
// Fails only when the connections cannot be made; queries that fail are
// counted in `failed` (a connection stops at its first failure).
bool RunParallelQueries(BenchSystem& system, int connections, double seconds, int64_t rows,
                        QueryFigures* figures, std::string* error);

// W4: single-row INSERTs into w4 on `connections` connections at once for
// `seconds`; perSecond is rows a second.
bool RunParallelInserts(BenchSystem& system, int connections, double seconds, QueryFigures* figures,
                        std::string* error);

// W8, in the style of pgbench's TPC-B: `connections` connections at once for
// `seconds`, each running TpcbTransaction over and over on random accounts
// and tellers of the one branch. perSecond is transactions committed a
// second; p99 is over every transaction; failed counts those that did not
// commit (each connection goes on after one).
bool RunTpcb(BenchSystem& system, int connections, double seconds, QueryFigures* figures, std::string* error);

// W7, fairness: `queries` point queries in a row on one connection, as W2,
// while another connection of the same system has sent `stalledSql`, a query
// whose reply is far larger than the sockets' buffers, and reads none of it.
// The queries start once that reply has begun and stalls (the server holds
// bytes of it that its client has not taken); the run fails when it has not
// stalled within a minute, when it no longer waits once the queries are done,
// or when the reply then read holds fewer than `stalledBytes` bytes.
bool RunBesideUnreadReply(BenchSystem& system, const std::string& stalledSql, int64_t stalledBytes,
                          int queries, int64_t rows, QueryFigures* figures, std::string* error);

// W9: `rows` rows loaded into a new table w9 in one transaction by the
// system's bulk path on one connection, timed from the first row made to the
// commit; the table is made before and dropped after, untimed. Fails when
// the system reports another number of rows stored.
bool RunBulkLoad(BenchConnection& connection, int64_t rows, double* rowsPerSecond, std::string* error);

// W5: opens `count` connections for `purpose` with `openers` threads, each
// opening one after the other, and holds them all.
struct IdleFigures {
  double openSeconds = 0;
  Footprint before;  // what served before the first was opened
  Footprint held;    // what served with all of them open
};
bool RunIdleConnections(BenchSystem& system, Purpose purpose, int count, int openers, IdleFigures* figures,
                        std::string* error);
