// SQLite in the harness's own process: the same SQL through
// sqlite3_prepare_v2, sqlite3_step and sqlite3_column_text, on the same
// database file and with the same settings as the server's connections.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "bench/dataset.h"
#include "bench/proc_stats.h"
#include "bench/systems.h"
#include "services/sql.h"

using namespace kelm;

namespace {

constexpr int kBusyTimeoutMs = 10000;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::shared_ptr<sqlite3>;

// Opens `path` and applies the server's settings; null with *error set.
Database OpenSqliteDatabase(const std::string& path, std::string* error) {
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Database db(raw, CloseDatabase());
  // The settings batch writes the database header, so connections opened at
  // the same time wait for each other's lock rather than fail.
  if (opened == SQLITE_OK) sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  const std::string pragmas(kOpenPragmas);
  if (opened != SQLITE_OK || sqlite3_exec(raw, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = "sqlite open " + path + ": " + sqlite3_errmsg(raw);
    return nullptr;
  }
  return db;
}

class SqliteConnection : public BenchConnection {
 public:
  explicit SqliteConnection(Database db) : db_(std::move(db)) {}

  bool Scan(std::string_view sql, int32_t, ScanTotals* totals) override { return Read(sql, totals); }

  bool Query(std::string_view sql, int64_t* rows) override {
    ScanTotals totals;
    const bool ok = Read(sql, &totals);
    *rows = totals.rows;
    return ok;
  }

  bool Exec(std::string_view sql) override {
    Statement statement;
    if (!Prepare(sql, &statement)) return false;
    const int step = sqlite3_step(statement.get());
    return step == SQLITE_DONE || Fail("sqlite step: " + std::string(sqlite3_errstr(step)));
  }

  // One transaction of one prepared INSERT stepped for every row.
  bool BulkLoad(int64_t rows, int64_t* loaded) override {
    *loaded = 0;
    if (!Exec("BEGIN")) return false;
    std::string error;
    if (!SqliteFill(db_.get(), "w9", TextKind::kWords, rows, &error)) {
      Exec("ROLLBACK");
      return Fail("sqlite bulk load: " + error);
    }
    *loaded = rows;
    return Exec("COMMIT");
  }

  pid_t ServingPid() const override { return getpid(); }

 private:
  bool Prepare(std::string_view sql, Statement* statement) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    statement->reset(raw);
    return rc == SQLITE_OK || Fail("sqlite prepare: " + std::string(sqlite3_errstr(rc)));
  }

  bool Read(std::string_view sql, ScanTotals* totals) {
    Statement statement;
    if (!Prepare(sql, &statement)) return false;
    sqlite3_stmt* raw = statement.get();
    const int columns = sqlite3_column_count(raw);
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        // The text is made first, then its length read, as SQLite advises.
        if (sqlite3_column_text(raw, c) != nullptr) totals->valueBytes += sqlite3_column_bytes(raw, c);
      }
      ++totals->rows;
    }
    return step == SQLITE_DONE || Fail("sqlite step: " + std::string(sqlite3_errstr(step)));
  }

  Database db_;
};

class SqliteSystem : public BenchSystem {
 public:
  explicit SqliteSystem(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<BenchConnection> Connect(Purpose purpose, std::string* error) override {
    if (purpose == Purpose::kBare) {
      *error = "SQLite has no connection without a database";
      return nullptr;
    }
    if (purpose == Purpose::kWrite) {
      std::lock_guard<std::mutex> hold(writerLock_);
      if (!writer_) writer_ = OpenSqliteDatabase(path_, error);
      return writer_ ? std::make_unique<SqliteConnection>(writer_) : nullptr;
    }
    Database db = OpenSqliteDatabase(path_, error);
    return db ? std::make_unique<SqliteConnection>(std::move(db)) : nullptr;
  }

  Footprint Serving() const override {
    const ProcessStatus status = ReadProcessStatus(getpid());
    return Footprint{status.rssKb, status.threads};
  }

  bool InProcess() const override { return true; }

 private:
  std::string path_;
  std::mutex writerLock_;
  // The connection the writers share, opened by the first; guarded by writerLock_.
  Database writer_;
};

}  // namespace

std::unique_ptr<BenchSystem> MakeSqliteSystem(std::string path) {
  return std::make_unique<SqliteSystem>(std::move(path));
}
