// Reads an SQL Logic Test script into records.
//
// A script is a text of records separated by blank lines; lines that start
// with "#" are comments and are dropped wherever they stand, and a line of
// white space only counts as blank. Each record opens with any number of
// "skipif ENGINE" / "onlyif ENGINE" lines and then one of:
//   statement ok|error      followed by SQL lines
//   query TYPES [SORT [LABEL]]  followed by SQL lines, optionally "----" and
//                           the expected values, one per line
//   hash-threshold N
//   halt
// Plain functions over plain values; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace slt {

enum class RecordKind { kStatementOk, kStatementError, kQuery, kHashThreshold, kHalt };

enum class SortMode { kNone, kRows, kValues };

// "skipif ENGINE" (only == false) or "onlyif ENGINE" (only == true).
struct Condition {
  bool only = false;
  std::string engine;
};

struct Record {
  RecordKind kind = RecordKind::kStatementOk;
  // 1-based line of the record's command ("statement", "query", ...), after
  // any condition lines: the line that reports name the record by.
  int line = 0;
  std::vector<Condition> conditions;
  std::string sql;  // statement and query: the SQL lines joined by "\n"
  // query only:
  std::string types;  // one of I, T, R per column
  SortMode sort = SortMode::kNone;
  std::string label;                  // empty when the query has none
  bool hasExpected = false;           // a "----" line was present
  std::vector<std::string> expected;  // the lines after "----"
  // hash-threshold only:
  int hashThreshold = 0;
};

struct Script {
  std::string name;  // as reports show it, e.g. "select1.test"
  std::vector<Record> records;
};

// Parses `text` into *script (records in file order). Returns false with
// *error naming the line for a record it cannot read: an unknown record
// type, a statement other than ok/error, a query without SQL, a type string
// with letters other than I, T and R, an unknown sort mode, a hash-threshold
// that is not a number. Lines may end in LF or CR LF.
bool ParseScript(std::string_view text, std::string name, Script* script, std::string* error);

// Whether the record runs on `engine` (compared without regard to ASCII
// letter case): every skipif must name another engine and every onlyif this
// one.
bool AppliesTo(const Record& record, std::string_view engine);

}  // namespace slt
