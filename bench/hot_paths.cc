// The server's hot paths, one by one, so that a change to one of them shows
// its cost: the header codec, SELECT holding a query's rows and FETCH handing
// out a batch of them (engine/result_set.h, over a real prepared statement),
// gzip of a row batch as FETCH replies carry, the growing buffer
// AppendStr2, a point query on a file, with and without the read
// transaction SQLite begins and ends for each statement in autocommit, and
// the query table's share of the three-trip route (SELECT lists a query,
// FETCH finds it, FINALIZE takes it out) from many threads.
//
// The rows are those of the workloads: an integer key, a text of 20 to 40
// bytes (words, or random printable characters), a real with four decimals
// and an integer, held in an in-memory database.
//
// Counters: items_per_second is rows (headers for the codec); bytes_per_second
// is the bytes produced (held or fetched rows) or consumed (gzip input).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/kelmsqlite.h"
#include "bench/words.h"
#include "engine/queries.h"
#include "engine/result_set.h"
#include "engine/text_pool.h"
#include "services/gzip.h"
#include "services/sql.h"
#include "services/text.h"
#include "wire/wire.h"

using namespace kelm;
using namespace kelm::server;

namespace {

constexpr int kTableRows = 100'000;
constexpr int32_t kFetchRows = 10'000;  // the batch size of the bulk-fetch workload
constexpr size_t kGzBatch = 64 * 1024;
constexpr size_t kSmallReply = 64;  // a point query's row, about
constexpr char kTerminator = kColumnTerminator;

constexpr char kPrintable[] =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";

uint64_t NextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// A database handle of the services library holding table t of kTableRows
// rows; `randomText` picks the text kind. Made once per kind.
uint32_t RowsDatabase(bool randomText) {
  static uint32_t handles[2] = {0, 0};
  uint32_t& handle = handles[randomText ? 1 : 0];
  if (handle != 0) return handle;
  if (sql::OpenWithSettings(":memory:", &handle, 0) != SQLITE_OK) std::abort();
  sqlite3* db = sql::DatabaseOf(handle);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  uint64_t state = randomText ? 0xD1B54A32D192ED03ull : 0x9E3779B97F4A7C15ull;
  for (int id = 1; id <= kTableRows; ++id) {
    const size_t length = 20 + NextRandom(state) % 21;
    std::string text;
    while (text.size() < length) {
      if (randomText) {
        text.push_back(kPrintable[NextRandom(state) % (sizeof(kPrintable) - 1)]);
      } else {
        if (!text.empty()) text.push_back(' ');
        text += kBenchWords[NextRandom(state) % kBenchWordCount];
      }
    }
    text.resize(length);
    const double real = static_cast<double>(NextRandom(state) % 100000) +
                        static_cast<double>(NextRandom(state) % 10000) / 10000.0;
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, real);
    sqlite3_bind_int64(insert, 4, static_cast<int64_t>(NextRandom(state) % 1000000));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  return handle;
}

// A statement handle reading every row of t, prepared through the wrapper
// library as the server prepares its result reader.
uint32_t ReaderStatement(bool randomText) {
  std::string sql = "SELECT * FROM t;";
  char* text = SQLSTRALLOC(sql.data(), static_cast<uint32_t>(sql.size()));
  uint32_t statement = 0;
  if (SQLPREPARE(RowsDatabase(randomText), &text, &statement) != SQLITE_OK) std::abort();
  SQLSTRFREE(text);
  return statement;
}

// The rows of t, held as SELECT holds them (charged to no share).
std::unique_ptr<ResultSet> HeldRows(bool randomText) {
  const uint32_t statement = ReaderStatement(randomText);
  auto held = std::make_unique<ResultSet>(nullptr);
  if (held->AppendRows(sql::StatementOf(statement)) != SQLITE_OK) std::abort();
  SQLFINALIZE(statement);
  return held;
}

// A row batch of about `size` bytes, whole rows, as one FETCH reply holds.
std::string RowBatchText(bool randomText, size_t size) {
  std::string rows;
  HeldRows(randomText)->Fetch(INT32_MAX, size, &rows);
  return rows;
}

void BM_EncodeHeader(benchmark::State& state) {
  MessageHeader header;
  header.STATUS = kStatusEndOfRows;
  header.DBHANDLE = 0x00100001;
  header.QUERYHANDLE = 7;
  header.PAYLOADLEN = 123456;
  header.COMPRESSED = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(header);
    HeaderBytes bytes = EncodeHeader(header);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeHeader);

void BM_DecodeHeader(benchmark::State& state) {
  MessageHeader header;
  header.COMMAND = kCmdFetch;
  header.QUERYHANDLE = 7;
  header.ROWCOUNT = kFetchRows;
  const HeaderBytes bytes = EncodeHeader(header);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    MessageHeader decoded = DecodeHeader(bytes.data());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeHeader);

// SELECT's share of a bulk fetch: stepping the query to its end and holding
// each of its kTableRows rows in FETCH's form.
void BM_HoldRows(benchmark::State& state) {
  const bool randomText = state.range(0) == 1;
  const uint32_t statement = ReaderStatement(randomText);
  int64_t rows = 0;
  for (auto _ : state) {
    ResultSet held(nullptr);
    benchmark::DoNotOptimize(held.AppendRows(sql::StatementOf(statement)));
    sqlite3_reset(sql::StatementOf(statement));
    rows += kTableRows;
  }
  SQLFINALIZE(statement);
  state.SetItemsProcessed(rows);
  state.SetLabel(randomText ? "random text" : "word text");
}
BENCHMARK(BM_HoldRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same with the text made on a pool of that many threads while the
// rows are stepped (SELECT's form in the server): until the set holds them
// all as text.
void BM_HoldRowsOnPool(benchmark::State& state) {
  TextPool pool(static_cast<size_t>(state.range(0)));
  const uint32_t statement = ReaderStatement(false);
  int64_t rows = 0;
  for (auto _ : state) {
    ResultSet held(nullptr);
    benchmark::DoNotOptimize(held.AppendTextRows(sql::StatementOf(statement), pool));
    sqlite3_reset(sql::StatementOf(statement));
    // A FETCH of every row within no bytes at all waits until their text is
    // made, and copies none of it.
    std::string none;
    benchmark::DoNotOptimize(held.Fetch(kTableRows, 0, &none));
    rows += kTableRows;
  }
  SQLFINALIZE(statement);
  state.SetItemsProcessed(rows);
  state.SetLabel(std::to_string(pool.threads()) + " threads");
}
BENCHMARK(BM_HoldRowsOnPool)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// One FETCH of 10,000 held rows: finding where the batch ends and copying it
// into a new reply buffer. The rows are held anew, untimed, when they run out.
void BM_FetchRows(benchmark::State& state) {
  const bool randomText = state.range(0) == 1;
  std::unique_ptr<ResultSet> held = HeldRows(randomText);
  int64_t rows = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string batch;
    if (held->Fetch(kFetchRows, kMaxPayload, &batch) != 0) {
      state.PauseTiming();
      held = HeldRows(randomText);
      state.ResumeTiming();
      continue;
    }
    rows += kFetchRows;
    bytes += static_cast<int64_t>(batch.size());
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(rows);
  state.SetBytesProcessed(bytes);
  state.SetLabel(randomText ? "random text" : "word text");
}
BENCHMARK(BM_FetchRows)->Arg(0)->Arg(1);

// Stepping alone, and stepping with the text conversion of every value:
// the floor under holding rows.
void BM_StepOnly(benchmark::State& state) {
  const bool convert = state.range(0) == 1;
  const uint32_t statement = ReaderStatement(false);
  sqlite3_stmt* raw = sql::StatementOf(statement);
  const int columns = sqlite3_column_count(raw);
  int64_t rows = 0;
  for (auto _ : state) {
    for (int32_t row = 0; row < kFetchRows; ++row) {
      if (sqlite3_step(raw) != SQLITE_ROW) {
        sqlite3_reset(raw);
        --row;
        continue;
      }
      for (int column = 0; convert && column < columns; ++column) {
        benchmark::DoNotOptimize(sqlite3_column_text(raw, column));
      }
      ++rows;
    }
  }
  SQLFINALIZE(statement);
  state.SetItemsProcessed(rows);
  state.SetLabel(convert ? "with sqlite3_column_text" : "sqlite3_step only");
}
BENCHMARK(BM_StepOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// gzip::Compress of a 64 KiB row batch of word text (compresses to about
// 0.4) and of random text (about 0.75).
void BM_GzCompressBatch(benchmark::State& state) {
  const bool randomText = state.range(0) == 1;
  const std::string batch = RowBatchText(randomText, kGzBatch);
  std::string packed;
  int32_t compressed = 0;
  for (auto _ : state) {
    compressed = gzip::Compress(batch, packed);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.counters["ratio"] = compressed == 1 ? static_cast<double>(packed.size()) / batch.size() : 1.0;
  state.SetLabel(randomText ? "random text" : "word text");
}
BENCHMARK(BM_GzCompressBatch)->Arg(0)->Arg(1);

// gzip::Compress of a point query's one row (about 64 bytes), which every
// reply of a point query pays for: gzip rarely makes so little smaller.
void BM_GzCompressSmallReply(benchmark::State& state) {
  std::string row = RowBatchText(false, 1);
  row.resize(std::min(row.size(), kSmallReply));
  std::string packed;
  int32_t compressed = 0;
  for (auto _ : state) {
    compressed = gzip::Compress(row, packed);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["compressed"] = compressed;
  state.counters["bytes"] = static_cast<double>(row.size());
}
BENCHMARK(BM_GzCompressSmallReply);

// AppendStr2, the growing buffer: four values of a row and their
// terminators, 10,000 rows into a new buffer.
void BM_AppendStr2(benchmark::State& state) {
  const std::string batch = RowBatchText(false, kGzBatch);
  // Values of the batch, cut at the terminators, reused round robin.
  std::vector<std::string> values;
  for (size_t at = 0; at < batch.size();) {
    const size_t end = batch.find(kTerminator, at);
    values.push_back(batch.substr(at, end - at));
    at = end + 1;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string rows;
    size_t used = 0;
    size_t next = 0;
    for (int32_t row = 0; row < kFetchRows * 4; ++row) {
      const std::string& value = values[next];
      next = next + 1 == values.size() ? 0 : next + 1;
      used = AppendStr2(used, rows, value.data(), value.size());
      used = AppendStr2(used, rows, &kTerminator, 1);
    }
    rows.resize(used);
    bytes += static_cast<int64_t>(used);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kFetchRows);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AppendStr2)->Unit(benchmark::kMillisecond);

}  // namespace

// A point query of t on a file of its own in the temporary directory, in
// the rollback-journal mode (arg 0: 0) or WAL (1), opened with the server's
// settings; the second arg 1 runs every query inside one read transaction
// opened before the loop, so the difference from 0 is what SQLite's own
// per-statement read transaction costs (the file's lock, the checks for a
// hot journal and a WAL file, the size and change counter; in WAL the read
// mark in the shared index).
void BM_PointQueryOnFile(benchmark::State& state) {
  const bool wal = state.range(0) == 1;
  const bool oneTransaction = state.range(1) == 1;
  const char* directory = std::getenv("TMPDIR");
  std::string path = std::string(directory && *directory ? directory : "/tmp") + "/kelm_point_XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) std::abort();
  close(fd);
  uint32_t handle = 0;
  if (sql::OpenWithSettings(path, &handle, 0) != SQLITE_OK) std::abort();
  sqlite3* db = sql::DatabaseOf(handle);
  sqlite3_exec(db, wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db,
               "CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER);"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
               "INSERT INTO t SELECT i, 'some words of text ' || i, i * 1.5, i FROM c;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM t WHERE id = ?", -1, &query, nullptr) != SQLITE_OK) std::abort();
  if (oneTransaction)
    sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr);
  uint64_t random = 0x9E3779B97F4A7C15ull;
  for (auto _ : state) {
    sqlite3_bind_int64(query, 1, static_cast<int64_t>(NextRandom(random) % 100000) + 1);
    if (sqlite3_step(query) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_int64(query, 3));
    sqlite3_reset(query);
  }
  if (oneTransaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(query);
  sql::CommitAndClose(&handle);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointQueryOnFile)->ArgsProduct({{0, 1}, {0, 1}});

// The query table under the three-trip route of W3: each thread lists a
// query, finds it and takes it out, over and over, beside the others.
// items_per_second counts those round trips of all threads together.
void BM_QueryTableRoundTrips(benchmark::State& state) {
  static QueryTable table;
  for (auto _ : state) {
    const uint32_t handle = table.Add(std::make_unique<ResultSet>(nullptr), nullptr);
    benchmark::DoNotOptimize(table.Find(handle));
    benchmark::DoNotOptimize(table.Remove(handle));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryTableRoundTrips)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

BENCHMARK_MAIN();
