#include "tests/slt/slt_runner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/slt/md5.h"

namespace {

using slt::Outcome;

TEST(SltRunner, RendersValuesByColumnType) {
  struct Case {
    char type;
    std::string text;
    const char* printed;
  };
  const Case cases[] = {
      // The protocol's empty text stands for NULL in every type.
      {'I', "", "NULL"},
      {'R', "", "NULL"},
      {'T', "", "NULL"},
      {'I', "42", "42"},
      {'I', "-17", "-17"},
      // A 64-bit integer read as a 32-bit one keeps its low 32 bits.
      {'I', "4294967297", "1"},
      {'I', "-9223372036854775808", "0"},
      // Reals are cut toward zero, clamped to 64 bits first.
      {'I', "3.7", "3"},
      {'I', "-3.7", "-3"},
      {'I', "1.0e+20", "-1"},
      {'I', "-1.0e+20", "0"},
      {'I', "2.5e+3", "2500"},
      // Other texts give their leading integer, or 0.
      {'I', "12abc", "12"},
      {'I', " -5 apples", "-5"},
      {'I', "abc", "0"},
      {'I', "99999999999999999999", "-1"},
      {'R', "1", "1.000"},
      {'R', "-2.5", "-2.500"},
      {'R', "0.0005", "0.001"},
      {'R', "123456.78949", "123456.789"},
      {'R', "1.0e+3", "1000.000"},
      {'R', "  7.25x", "7.250"},
      {'R', "abc", "0.000"},
      {'R', "-Inf", "-Inf"},
      // Half away from zero on the exact expansion, at most 16 significant
      // digits, the rest printed as 0.
      {'R', "0.0625", "0.063"},
      {'R', "-0.0001", "-0.000"},
      {'R', "999.9996", "1000.000"},
      {'R', "-9223372036854775802", "-9223372036854776000.000"},
      {'R', "99999999999999995", "100000000000000000.000"},
      {'R', "1.84467440737096e+19", "18446744073709600000.000"},
      {'T', "hello world", "hello world"},
      {'T', "tab\there", "tab@here"},
      {'T', "caf\xc3\xa9", "caf@@"},
      {'T', "~ \x7f", "~ @"},
      {'T', "NULL", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " '" + c.text + "'");
    EXPECT_EQ(slt::RenderValue(c.type, c.text), c.printed);
  }
}

TEST(SltRunner, SortsRowsOrValues) {
  const std::vector<std::string> values = {"b", "2", "a", "9", "b", "10", "a", "1"};
  std::vector<std::string> rows = values;
  slt::SortValues(slt::SortMode::kRows, 2, &rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "1", "a", "9", "b", "10", "b", "2"}));
  std::vector<std::string> each = values;
  slt::SortValues(slt::SortMode::kValues, 2, &each);
  EXPECT_EQ(each, (std::vector<std::string>{"1", "10", "2", "9", "a", "a", "b", "b"}));
  std::vector<std::string> kept = values;
  slt::SortValues(slt::SortMode::kNone, 2, &kept);
  EXPECT_EQ(kept, values);
}

TEST(SltRunner, HashesEveryValueWithANewline) {
  EXPECT_EQ(slt::HashValues({"1", "2"}), slt::md5::Of("1\n2\n"));
  EXPECT_EQ(slt::HashValues({}), slt::md5::Of(""));
}

// An engine that answers from a table: SQL text -> outcome and values.
class FakeEngine : public slt::SqlEngine {
 public:
  struct Answer {
    Outcome outcome = Outcome::kOk;
    size_t columns = 1;
    std::vector<std::string> values;
  };
  std::map<std::string, Answer> answers;  // SQL not listed: kOk with no rows
  std::vector<std::string> ran;

  Outcome Statement(std::string_view sql, std::string* error) override {
    ran.emplace_back(sql);
    const Answer answer = Find(sql);
    if (answer.outcome != Outcome::kOk) *error = "refused";
    return answer.outcome;
  }
  Outcome Query(std::string_view sql, slt::QueryResult* result, std::string* error) override {
    ran.emplace_back(sql);
    const Answer answer = Find(sql);
    if (answer.outcome != Outcome::kOk) *error = "refused";
    result->columns = answer.columns;
    result->values = answer.values;
    return answer.outcome;
  }

 private:
  Answer Find(std::string_view sql) const {
    auto found = answers.find(std::string(sql));
    return found == answers.end() ? Answer{} : found->second;
  }
};

slt::RunReport RunText(const std::string& text, FakeEngine& engine,
                       std::span<const slt::KnownMismatch> known = {}) {
  slt::Script script;
  std::string error;
  EXPECT_TRUE(slt::ParseScript(text, "t.test", &script, &error)) << error;
  return slt::RunScript(script, engine, known);
}

std::vector<int> FailureLines(const std::vector<slt::Failure>& failures) {
  std::vector<int> lines;
  for (const slt::Failure& f : failures) lines.push_back(f.line);
  return lines;
}

TEST(SltRunner, ChecksStatementOutcomes) {
  FakeEngine engine;
  engine.answers["bad"] = {Outcome::kError, 0, {}};
  const slt::RunReport report = RunText(
      "statement ok\ngood\n\n"
      "statement error\nbad\n\n"
      "statement ok\nbad\n\n"
      "statement error\ngood\n",
      engine);
  EXPECT_EQ(report.statements, 4);
  EXPECT_EQ(FailureLines(report.failures), (std::vector<int>{7, 10}));
  EXPECT_EQ(report.failures[0].problem, "statement failed");
  EXPECT_EQ(report.failures[1].problem, "statement succeeded");
}

TEST(SltRunner, ComparesValuesAndHashesByTheThreshold) {
  FakeEngine engine;
  engine.answers["three"] = {Outcome::kOk, 1, {"3", "1", "2"}};
  engine.answers["pairs"] = {Outcome::kOk, 2, {"b", "", "a", "x"}};
  const std::string hash = slt::HashValues({"1", "2", "3"});
  const slt::RunReport report = RunText(
      "query I rowsort\nthree\n----\n1\n2\n3\n\n"         // 1: sorted values match
      "query I nosort\nthree\n----\n1\n2\n3\n\n"          // 8: order matters
      "query TT rowsort\npairs\n----\na\nx\nb\nNULL\n\n"  // 15: NULL for the empty text
      "hash-threshold 2\n\n"                              // 23
      "query I rowsort\nthree\n----\n3 values hashing to " +
          hash +
          "\n\n"                                         // 25: hashed
          "query I rowsort\nthree\n----\n1\n2\n3\n\n"    // 30: over the threshold
          "hash-threshold 0\n\n"                         // 37: never hash
          "query I valuesort\nthree\n----\n1\n2\n3\n\n"  // 39
          "query I nosort\nthree\n----\n3\n1\n\n"        // 46: a value missing
          "query II nosort\nthree\n----\n3\n1\n2\n\n"    // 52: wrong column count
          "query I nosort\nthree\n",                     // 59: no ---- : only runs
      engine);
  EXPECT_EQ(report.queries, 9);
  EXPECT_EQ(FailureLines(report.failures), (std::vector<int>{8, 30, 46, 52}));
  EXPECT_EQ(report.failures[0].problem, "wrong result");
  EXPECT_EQ(report.failures[0].received, "3\n1\n2\n");
  EXPECT_EQ(report.failures[1].received, "3 values hashing to " + hash + "\n1\n2\n3\n");
  EXPECT_EQ(report.failures[3].problem, "the query has 1 columns, the type string 2");
}

TEST(SltRunner, LabelledResultsMustAgree) {
  FakeEngine engine;
  engine.answers["a"] = {Outcome::kOk, 1, {"1"}};
  engine.answers["b"] = {Outcome::kOk, 1, {"1"}};
  engine.answers["c"] = {Outcome::kOk, 1, {"2"}};
  const slt::RunReport report = RunText(
      "query I nosort x\na\n----\n1\n\n"
      "query I nosort x\nb\n----\n1\n\n"
      "query I nosort x\nc\n----\n2\n\n"
      "query I nosort y\nc\n----\n2\n",
      engine);
  EXPECT_EQ(FailureLines(report.failures), (std::vector<int>{11}));
  EXPECT_EQ(report.failures[0].problem, "labelled result [x] differs from the one at line 1");
}

TEST(SltRunner, SkipsOtherEnginesAndStopsAtHalt) {
  FakeEngine engine;
  const slt::RunReport report = RunText(
      "skipif sqlite\nstatement ok\nnot run 1\n\n"
      "onlyif mysql\nstatement ok\nnot run 2\n\n"
      "onlyif mssql\nhalt\n\n"
      "onlyif sqlite\nstatement ok\nrun 1\n\n"
      "skipif mysql\nstatement ok\nrun 2\n\n"
      "halt\n\n"
      "statement ok\nnot run 3\n",
      engine);
  EXPECT_EQ(engine.ran, (std::vector<std::string>{"run 1", "run 2"}));
  EXPECT_EQ(report.skipped, 3);
  EXPECT_EQ(report.haltLine, 20);
  EXPECT_TRUE(report.failures.empty());
}

TEST(SltRunner, StopsWhenTheEngineIsLost) {
  FakeEngine engine;
  engine.answers["lost"] = {Outcome::kBroken, 0, {}};
  const slt::RunReport report = RunText(
      "statement error\nlost\n\n"
      "statement ok\nafter\n",
      engine);
  EXPECT_EQ(engine.ran, (std::vector<std::string>{"lost"}));
  EXPECT_EQ(FailureLines(report.failures), (std::vector<int>{1}));
  EXPECT_EQ(report.failures[0].problem, "engine lost: refused");
}

TEST(SltRunner, KnownMismatchesAreReportedAndKeptHonest) {
  FakeEngine engine;
  engine.answers["q"] = {Outcome::kOk, 1, {"1.5"}};
  const slt::KnownMismatch known[] = {
      {"t.test", 1, "listed, differs"},
      {"t.test", 6, "listed, but matches"},
      {"t.test", 40, "listed, no such record"},
      {"other.test", 1, "another script's"},
  };
  const slt::RunReport report = RunText(
      "query R nosort\nq\n----\n1.499\n\n"
      "query R nosort\nq\n----\n1.500\n",
      engine, known);
  ASSERT_EQ(FailureLines(report.knownMismatches), (std::vector<int>{1}));
  EXPECT_EQ(report.knownMismatches[0].problem, "wrong result [known: listed, differs]");
  EXPECT_EQ(report.knownMismatches[0].received, "1.500\n");
  EXPECT_EQ(FailureLines(report.failures), (std::vector<int>{6, 40}));
}

TEST(SltRunner, DescribesAFailureInFull) {
  slt::Failure failure;
  failure.line = 12;
  failure.sql = "SELECT a\n  FROM t";
  failure.problem = "wrong result";
  failure.expected = "1\n";
  failure.received = "2\n";
  EXPECT_EQ(slt::DescribeFailure("s.test", failure),
            "s.test:12: wrong result\n"
            "  SQL:\n    SELECT a\n      FROM t\n"
            "  expected:\n    1\n"
            "  received:\n    2\n");
}

}  // namespace
