#include "bench/pg_dataset.h"

#include <memory>

#include "bench/dataset.h"

namespace {

constexpr int64_t kCopyChunk = 1 << 20;

struct ClearResult {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ClearResult>;

// Runs one SQL command; false with *error set unless it succeeded.
bool PgCommand(PGconn* connection, const std::string& sql, std::string* error) {
  PgResult result(PQexec(connection, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
  *error = sql + ": " + PQerrorMessage(connection);
  return false;
}

bool PgCopy(PGconn* connection, const char* table, TextKind kind, int64_t rows, std::string* error) {
  const std::string copy = std::string("COPY ") + table + " (id, txt, val, num) FROM STDIN";
  PgResult started(PQexec(connection, copy.c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
    *error = copy + ": " + PQerrorMessage(connection);
    return false;
  }
  RowGenerator generator(kind);
  BenchRow row;
  std::string chunk;
  for (int64_t i = 0; i < rows; ++i) {
    generator.Next(&row);
    chunk +=
        std::to_string(row.id) + '\t' + row.text + '\t' + row.real + '\t' + std::to_string(row.number) + '\n';
    if (static_cast<int64_t>(chunk.size()) >= kCopyChunk || i + 1 == rows) {
      if (PQputCopyData(connection, chunk.data(), static_cast<int>(chunk.size())) != 1) {
        *error = std::string("COPY data: ") + PQerrorMessage(connection);
        return false;
      }
      chunk.clear();
    }
  }
  if (PQputCopyEnd(connection, nullptr) != 1) {
    *error = std::string("COPY end: ") + PQerrorMessage(connection);
    return false;
  }
  bool ok = true;
  while (PGresult* result = PQgetResult(connection)) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      *error = copy + ": " + PQresultErrorMessage(result);
      ok = false;
    }
    PQclear(result);
  }
  return ok;
}

}  // namespace

bool LoadPostgres(PGconn* connection, int64_t rows, std::string* error) {
  // DROP TABLE IF EXISTS would tell of every table that was not there.
  if (!PgCommand(connection, "SET client_min_messages = warning", error)) return false;
  for (const char* table : {"t", "trand", "w4"}) {
    if (!PgCommand(connection, std::string("DROP TABLE IF EXISTS ") + table, error)) return false;
  }
  // The same declared types as in SQLite; REAL there is a double.
  if (!PgCommand(connection, "CREATE TABLE t (id integer, txt text, val double precision, num integer)",
                 error) ||
      !PgCommand(connection, "CREATE TABLE trand (id integer, txt text, val double precision, num integer)",
                 error) ||
      !PgCommand(connection,
                 "CREATE TABLE w4 (id bigserial PRIMARY KEY, txt text, val double precision, num integer)",
                 error) ||
      !PgCopy(connection, "t", TextKind::kWords, rows, error) ||
      !PgCopy(connection, "trand", TextKind::kRandom, rows, error) ||
      !PgCommand(connection, "ALTER TABLE t ADD PRIMARY KEY (id)", error) ||
      !PgCommand(connection, "ALTER TABLE trand ADD PRIMARY KEY (id)", error)) {
    return false;
  }
  // Sets the hint bits and the visibility map now, so that the first scan
  // does not write pages the later ones do not.
  return PgCommand(connection, "VACUUM ANALYZE t", error) &&
         PgCommand(connection, "VACUUM ANALYZE trand", error) &&
         PgCommand(connection, "VACUUM ANALYZE w4", error);
}
