// The data every system is measured on, identical in each: tables `t` (text
// of words, which compresses as business data does) and `trand` (random
// printable text, which hardly compresses), both of `rows` rows of an integer
// key, a text of 20 to 40 bytes, a real and an integer, and the empty table
// `w4` for the insert workload. The rows come from a fixed seed, so every run
// and every system sees the same values.
//
// Functions here are called from the harness's main thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// The values of one row as text, the form in which every system returns them.
struct BenchRow {
  int64_t id = 0;
  std::string text;
  std::string real;  // four decimals
  int64_t number = 0;
};

enum class TextKind { kWords, kRandom };

// Makes the rows of one table in key order, from key 1.
class RowGenerator {
 public:
  explicit RowGenerator(TextKind kind);
  // Fills `row` with the next row.
  void Next(BenchRow* row);
  // A text as the tables hold, from this generator's sequence.
  std::string Text();

 private:
  uint64_t Random();

  TextKind kind_;
  uint64_t state_;
  int64_t id_ = 0;
};

// Inserts `rows` generated rows of `kind` into `table` (id, text, real,
// number) of `db` through one prepared statement; false with *error set on
// failure. The caller holds the transaction.
bool SqliteFill(sqlite3* db, const char* table, TextKind kind, int64_t rows, std::string* error);

// Creates the three tables in a new SQLite database file at `path`. False
// with *error set on failure.
bool LoadSqlite(const std::string& path, int64_t rows, std::string* error);

// W8's tables in the SQLite database file at `path` (made when missing), as
// pgbench -i -s 1 makes them: one branch, 10 tellers, 100,000 accounts and
// an empty history; with `w4`, W4's table as well.
constexpr int64_t kTpcbAccounts = 100'000;
constexpr int64_t kTpcbTellers = 10;
bool LoadTpcb(const std::string& path, bool w4, std::string* error);
