#include "bench/dataset.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/words.h"

namespace {

// The text of the random table is printable ASCII without the backslash,
// which PostgreSQL's COPY would read as an escape.
constexpr char kRandomAlphabet[] =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
constexpr size_t kRandomAlphabetSize = sizeof(kRandomAlphabet) - 1;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

bool SqliteFail(sqlite3* db, const std::string& what, std::string* error) {
  *error = what + ": " + sqlite3_errmsg(db);
  return false;
}

}  // namespace

bool SqliteFill(sqlite3* db, const char* table, TextKind kind, int64_t rows, std::string* error) {
  const std::string insert = std::string("INSERT INTO ") + table + " VALUES (?, ?, ?, ?)";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, insert.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return SqliteFail(db, insert, error);
  }
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(raw);
  RowGenerator generator(kind);
  BenchRow row;
  for (int64_t i = 0; i < rows; ++i) {
    generator.Next(&row);
    sqlite3_bind_int64(raw, 1, row.id);
    sqlite3_bind_text(raw, 2, row.text.data(), static_cast<int>(row.text.size()), SQLITE_STATIC);
    sqlite3_bind_double(raw, 3, std::strtod(row.real.c_str(), nullptr));
    sqlite3_bind_int64(raw, 4, row.number);
    if (sqlite3_step(raw) != SQLITE_DONE) return SqliteFail(db, insert, error);
    sqlite3_reset(raw);
  }
  return true;
}

RowGenerator::RowGenerator(TextKind kind)
    : kind_(kind), state_(kind == TextKind::kWords ? 0x9E3779B97F4A7C15ull : 0xD1B54A32D192ED03ull) {}

uint64_t RowGenerator::Random() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return state_;
}

std::string RowGenerator::Text() {
  const size_t length = 20 + Random() % 21;
  std::string text;
  if (kind_ == TextKind::kRandom) {
    for (size_t i = 0; i < length; ++i) text.push_back(kRandomAlphabet[Random() % kRandomAlphabetSize]);
    return text;
  }
  while (text.size() < length) {
    if (!text.empty()) text.push_back(' ');
    text += kBenchWords[Random() % kBenchWordCount];
  }
  text.resize(length);
  return text;
}

void RowGenerator::Next(BenchRow* row) {
  row->id = ++id_;
  row->text = Text();
  char real[32];
  std::snprintf(real, sizeof real, "%llu.%04llu", static_cast<unsigned long long>(Random() % 100000),
                static_cast<unsigned long long>(Random() % 10000));
  row->real = real;
  row->number = static_cast<int64_t>(Random() % 1000000);
}

bool LoadSqlite(const std::string& path, int64_t rows, std::string* error) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (opened != SQLITE_OK) return SqliteFail(raw, "open " + path, error);
  const char* schema =
      "PRAGMA page_size = 4096;"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER);"
      "CREATE TABLE trand (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER);"
      "CREATE TABLE w4 (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER);"
      "BEGIN;";
  if (sqlite3_exec(raw, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return SqliteFail(raw, "schema", error);
  if (!SqliteFill(raw, "t", TextKind::kWords, rows, error)) return false;
  if (!SqliteFill(raw, "trand", TextKind::kRandom, rows, error)) return false;
  if (sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return SqliteFail(raw, "COMMIT", error);
  return true;
}

bool LoadTpcb(const std::string& path, bool w4, std::string* error) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (opened != SQLITE_OK) return SqliteFail(raw, "open " + path, error);
  std::string schema =
      "PRAGMA page_size = 4096;"
      "CREATE TABLE pgbench_branches (bid INTEGER PRIMARY KEY, bbalance INTEGER, filler TEXT);"
      "CREATE TABLE pgbench_tellers (tid INTEGER PRIMARY KEY, bid INTEGER, tbalance INTEGER, filler TEXT);"
      "CREATE TABLE pgbench_accounts (aid INTEGER PRIMARY KEY, bid INTEGER, abalance INTEGER, filler TEXT);"
      "CREATE TABLE pgbench_history (tid INTEGER, bid INTEGER, aid INTEGER, delta INTEGER, mtime TEXT,"
      " filler TEXT);"
      "BEGIN;"
      "INSERT INTO pgbench_branches VALUES (1, 0, NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kTpcbTellers) +
      ") INSERT INTO pgbench_tellers SELECT i, 1, 0, NULL FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kTpcbAccounts) +
      ") INSERT INTO pgbench_accounts SELECT i, 1, 0, printf('%84s', '') FROM n;"
      "COMMIT;";
  if (w4) schema += "CREATE TABLE w4 (id INTEGER PRIMARY KEY, txt TEXT, val REAL, num INTEGER);";
  if (sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return SqliteFail(raw, "W8 schema", error);
  return true;
}
