// Runs a parsed SQL Logic Test script on a database engine and reports every
// record whose outcome differs from the script's.
//
// The engine is reached through SqlEngine, so the runner can be tested
// without a server; KelmEngine (kelm_engine.h) runs it through a kelmserver.
// Values reach the runner as the texts the engine gives, where NULL and the
// empty text look alike; RenderValue turns them into the script's printed
// form. Everything here is used by one thread at a time.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/slt/slt_script.h"

namespace slt {

// The engine name that skipif/onlyif lines are matched against.
inline constexpr std::string_view kEngineName = "sqlite";

// The hash threshold before any hash-threshold record.
inline constexpr int kDefaultHashThreshold = 8;

enum class Outcome {
  kOk,      // the engine ran the SQL
  kError,   // the engine refused or failed the SQL
  kBroken,  // the engine cannot be reached any more: the run stops
};

// A query's result: `columns` values per row, row after row, each the text
// the engine gave (empty for NULL and for the empty text alike).
struct QueryResult {
  size_t columns = 0;
  std::vector<std::string> values;
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  // Runs SQL that returns no rows. *error says why when the outcome is not kOk.
  virtual Outcome Statement(std::string_view sql, std::string* error) = 0;
  // Runs a query and reads every row of it into *result.
  virtual Outcome Query(std::string_view sql, QueryResult* result, std::string* error) = 0;
};

// A record whose expected result this server cannot give by construction,
// with the reason. The runner still runs it and reports what came back.
struct KnownMismatch {
  std::string_view script;  // the script's name, e.g. "select1.test"
  int line;                 // the record's command line
  std::string_view reason;
};

// One record that did not go as the script says.
struct Failure {
  int line = 0;
  std::string sql;
  std::string problem;   // e.g. "wrong result", "statement failed: ..."
  std::string expected;  // what the script expects, as printed lines
  std::string received;  // what came back, as printed lines
};

struct RunReport {
  int statements = 0;  // statement records run
  int queries = 0;     // query records run
  int skipped = 0;     // records that skipif/onlyif exclude for this engine
  int haltLine = 0;    // line of the halt record that ended the run, 0 if none
  std::vector<Failure> failures;
  // Listed records that came back as listed, with what was received.
  std::vector<Failure> knownMismatches;
};

// The printed form of `text`, a value of a column of type `type` (I, T or R):
// the empty text prints as "NULL" in every type, since the protocol carries
// NULL as the empty text and NULL is what the scripts almost always mean.
// I prints the value converted to a 32-bit integer as SQLite converts it
// (integers wrap to 32 bits, reals are cut toward zero and clamped to the
// 64-bit range first, other texts give their leading integer or 0); R prints
// the value converted to a real with three decimals as the scripts' SQLite
// printed "%.3f" (rounded half away from zero, digits past the 16th
// significant one as 0); T prints the text with every byte outside
// space..tilde replaced by "@". Nothing prints as "(empty)".
std::string RenderValue(char type, std::string_view text);

// Sorts a rendered result as the record asks: rows compared value by value
// as byte strings (kRows), or every value on its own (kValues).
void SortValues(SortMode sort, size_t columns, std::vector<std::string>* values);

// The MD5 of every value followed by "\n", as 32 lower-case hex digits.
std::string HashValues(const std::vector<std::string>& values);

// Runs every record of `script` on `engine`, in order, until the end, a halt
// record that applies, or an engine that is kBroken (reported as a failure).
// A record in `known` (matched by script name and line) that differs is
// reported in knownMismatches; one that matches after all, and an entry for
// this script that names no record run, is a failure, so the list cannot go
// stale.
RunReport RunScript(const Script& script, SqlEngine& engine, std::span<const KnownMismatch> known);

// A readable account of a failure: the script, the line, the SQL, the
// expected and the received values.
std::string DescribeFailure(std::string_view script, const Failure& failure);

}  // namespace slt
