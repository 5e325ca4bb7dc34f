// .import [--csv] [--skip N] FILE TABLE: the records of a CSV file (RFC 4180) inserted into a
// table, which is made, with a TEXT column for each field of the file's
// first record, when it does not exist. The rows go in as INSERTs of many
// rows each, all inside one savepoint, so that a failure or Ctrl-C leaves
// the table as it was (and unmade); inside a transaction of the user's the
// rows become part of it. A record with too few fields gets NULL for the
// rest, one with too many loses the extra ones, each with a warning.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/shell_catalog.h"
#include "tools/shell_csv.h"
#include "tools/shell_progress.h"
#include "tools/shell_session.h"

namespace shell {
namespace {

constexpr char kSavepoint[] = "kelmsql_import";

// Rows per INSERT, and the SQL text size after which an INSERT is sent
// sooner.
constexpr size_t kRowsPerInsert = 500;
constexpr size_t kInsertBytes = 1 << 20;

}  // namespace

Shell::Outcome Shell::DotImport(const std::vector<std::string>& args, int lineNumber,
                                const SourceInfo& info) {
  // .import [--csv] [--skip N] FILE TABLE
  std::vector<std::string> names;
  int64_t skip = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--csv") continue;
    if (args[i] == "--skip" && i + 1 < args.size()) {
      const std::string& count = args[++i];
      char* end = nullptr;
      skip = std::strtoll(count.c_str(), &end, 10);
      if (count.empty() || *end != '\0' || skip < 0) {
        Report("Error: --skip takes a number of records, not \"" + count + "\"", lineNumber, info);
        return Outcome::kFailed;
      }
      continue;
    }
    if (args[i].size() > 1 && args[i][0] == '-') {
      Report("Error: .import knows --csv and --skip N, not \"" + args[i] + "\"", lineNumber, info);
      return Outcome::kFailed;
    }
    names.push_back(args[i]);
  }
  if (names.size() != 2) {
    Report("Error: usage: .import [--csv] [--skip N] FILE TABLE", lineNumber, info);
    return Outcome::kFailed;
  }
  const std::string& path = names[0];
  const std::string& table = names[1];
  std::FILE* csv = std::fopen(path.c_str(), "re");
  if (csv == nullptr) {
    Report("Error: cannot open \"" + path + "\": " + std::strerror(errno), lineNumber, info);
    return Outcome::kFailed;
  }
  bool begun = false;
  const kelm::Status status = Import(csv, path, table, skip, &begun);
  std::fclose(csv);
  if (!status.ok() && begun && Connected()) {
    // Nothing of a failed import stays. The failure reported is the
    // import's; one of the undo would only follow from it.
    CancelOnInterrupt::CleanUp cleanUp(cancel_);
    (void)db_->Exec(std::string("ROLLBACK TO ") + kSavepoint);
    (void)db_->Exec(std::string("RELEASE ") + kSavepoint);
  }
  return Settle(status, "", lineNumber, info);
}

kelm::Status Shell::Import(std::FILE* csv, const std::string& path, const std::string& table, int64_t skip,
                           bool* begun) {
  std::vector<std::string> columns;
  kelm::Status status = FirstColumn(InsertColumnsQuery(table), &columns);
  if (!status.ok()) return status;
  status = db_->Exec(std::string("SAVEPOINT ") + kSavepoint);
  if (!status.ok()) return status;
  *begun = true;

  CsvReader reader(csv);
  std::vector<std::string> fields;
  // --skip N: the first N records are not read as names or rows.
  for (int64_t i = 0; i < skip && reader.Next(&fields); ++i) {
  }
  if (columns.empty()) {
    // A new table: its columns are named by the first record.
    if (!reader.Next(&fields)) {
      return kelm::Status{kelm::kErrorInvalidArgument, reader.error().empty()
                                                           ? "\"" + path + "\" is empty"
                                                           : "\"" + path + "\": " + reader.error()};
    }
    std::string create = "CREATE TABLE " + QuoteIdentifier(table) + "(";
    for (size_t c = 0; c < fields.size(); ++c) {
      if (c > 0) create += ", ";
      create += QuoteIdentifier(fields[c]) + " TEXT";
    }
    create += ")";
    status = db_->Exec(create);
    if (!status.ok()) return status;
    columns = fields;
  }

  const std::string prefix = InsertPrefix(table, columns);
  ProgressLine progress(isatty(STDERR_FILENO) != 0);
  std::string insert;
  size_t rows = 0;
  size_t pending = 0;
  auto send = [&]() {
    if (pending == 0) return kelm::Status{};
    pending = 0;
    const kelm::Status sent = db_->Exec(insert);
    insert.clear();
    return sent;
  };
  while (reader.Next(&fields)) {
    if (fields.size() != columns.size()) {
      std::fprintf(stderr, "%s:%d: expected %zu columns but found %zu: %s\n", path.c_str(), reader.line(),
                   columns.size(), fields.size(),
                   fields.size() < columns.size() ? "the rest are NULL" : "the extra ones are left out");
    }
    insert += pending == 0 ? prefix : ",";
    insert.push_back('(');
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) insert.push_back(',');
      insert += c < fields.size() ? TextLiteral(fields[c]) : "NULL";
    }
    insert.push_back(')');
    ++rows;
    if (++pending >= kRowsPerInsert || insert.size() >= kInsertBytes) {
      status = send();
      if (!status.ok()) return status;
      progress.Update(rows);
      if (Interrupted()) return kelm::Status{kInterrupted, "interrupted"};
    }
  }
  progress.Clear();
  if (!reader.error().empty()) {
    return kelm::Status{kelm::kErrorInvalidArgument, "\"" + path + "\": " + reader.error()};
  }
  status = send();
  if (!status.ok()) return status;
  return db_->Exec(std::string("RELEASE ") + kSavepoint);
}

}  // namespace shell
