// Unit tests of the kelmsql shell's parts that need no server: which request
// a statement goes through, the CSV reader of .import, the SQL literals of
// .dump and .import, the name columns of .tables, and the sqlite3 shell's
// text forms where the fixture compared with the sqlite3 program does not
// reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/shell_catalog.h"
#include "tools/shell_csv.h"
#include "tools/shell_output.h"
#include "tools/shell_route.h"
#include "tools/shell_sqlite_text.h"

namespace {

using shell::Route;

TEST(KelmsqlRoute, StatementsThatReturnRowsAndOnlyReadGoThroughSelect) {
  struct Case {
    const char* sql;
    Route route;
  };
  const Case cases[] = {
      {"SELECT 1;", Route::kSelect},
      {"  values (1)", Route::kSelect},
      {"WITH x(a) AS (SELECT 1) SELECT a FROM x", Route::kSelect},
      {"WITH x(a) AS (SELECT 1) INSERT INTO t SELECT a FROM x", Route::kExec},
      {"EXPLAIN SELECT 1", Route::kSelect},
      {"explain query plan SELECT * FROM t", Route::kSelect},
      {"PRAGMA table_info(t)", Route::kSelect},
      {"PRAGMA main.table_info('t');", Route::kSelect},
      {"pragma \"index_list\"(t)", Route::kSelect},
      {"PRAGMA integrity_check(5)", Route::kSelect},
      {"PRAGMA user_version", Route::kSelect},
      {"PRAGMA /* a comment */ table_list", Route::kSelect},
      // A setting: compiling it would carry it out, and it returns nothing.
      {"PRAGMA user_version = 7", Route::kExec},
      {"PRAGMA foreign_keys=ON", Route::kExec},
      {"PRAGMA hard_heap_limit=1", Route::kExec},
      // They return rows but may write: the server answers them through
      // SELECT with no rows.
      {"PRAGMA journal_mode", Route::kExec},
      {"PRAGMA wal_checkpoint", Route::kExec},
      {"PRAGMA no_such_pragma", Route::kExec},
      {"INSERT INTO t VALUES (1) RETURNING *", Route::kExec},
      {"UPDATE t SET a = 1 RETURNING a", Route::kExec},
      {"CREATE TABLE t(a)", Route::kExec},
      {"-- nothing\n;", Route::kNone},
  };
  shell::StatementRouter router;
  for (const Case& c : cases) {
    EXPECT_EQ(router.Decide(c.sql), c.route) << c.sql;
  }
  // The hard heap limit of the shell's own SQLite is untouched: a setting is
  // never compiled.
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
}

TEST(KelmsqlRoute, OnlyPragmaAndExplainNeedAServerThatAnswersAnyQuery) {
  EXPECT_FALSE(shell::NeedsRowsFromAnyStatement("SELECT 1"));
  EXPECT_FALSE(shell::NeedsRowsFromAnyStatement("WITH x AS (SELECT 1) SELECT * FROM x"));
  EXPECT_TRUE(shell::NeedsRowsFromAnyStatement("EXPLAIN SELECT 1"));
  EXPECT_TRUE(shell::NeedsRowsFromAnyStatement(" pragma table_info(t)"));
}

// The records of `text` read as CSV, or the error that ends them.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text, std::string* error,
                                              std::vector<int>* lines = nullptr) {
  std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::vector<std::string>> records;
  shell::CsvReader reader(in);
  std::vector<std::string> fields;
  while (reader.Next(&fields)) {
    records.push_back(fields);
    if (lines) lines->push_back(reader.line());
  }
  *error = reader.error();
  std::fclose(in);
  return records;
}

TEST(KelmsqlCsv, ReadsQuotesLineEndsAndEmptyFields) {
  using Records = std::vector<std::vector<std::string>>;
  struct Case {
    std::string text;
    Records records;
  };
  const Case cases[] = {
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"\"two\nlines\",\"cr\r\nlf\"\r\nnext,row\r\n", {{"two\nlines", "cr\r\nlf"}, {"next", "row"}}},
      {",,\n\"\",x\n", {{"", "", ""}, {"", "x"}}},
      {"a\n\nb\n", {{"a"}, {""}, {"b"}}},
      // Lenient: a quote inside a field, text after a closing quote, a lone CR.
      {"ab\"c,\"q\"rest,x\ry\n", {{"ab\"c", "qrest", "x\ry"}}},
      // A byte order mark is dropped; bytes that only begin like one are kept.
      {"\xEF\xBB\xBF"
       "id\n",
       {{"id"}}},
      {"\xEF\xBBx\n", {{"\xEF\xBBx"}}},
      {std::string("nul\0byte\n", 9), {{std::string("nul\0byte", 8)}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ReadCsv(c.text, &error), c.records) << c.text;
    EXPECT_EQ(error, "") << c.text;
  }
}

TEST(KelmsqlCsv, NamesTheLineOfEachRecordAndOfAnUnclosedQuote) {
  std::string error;
  std::vector<int> lines;
  const auto records = ReadCsv("a\n\"b\nc\"\nd\n\"open\nstill open\n", &error, &lines);
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{"a"}, {"b\nc"}, {"d"}}));
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(error, "the quoted field that begins on line 5 has no closing quote");
}

TEST(KelmsqlCatalog, LiteralsReadBackAsTheirValues) {
  EXPECT_EQ(shell::TextLiteral("it's"), "'it''s'");
  EXPECT_EQ(shell::TextLiteral(""), "''");
  // A NUL byte would end the SQL text on the server.
  EXPECT_EQ(shell::TextLiteral(std::string("a\0'", 3)), "CAST(X'610027' AS TEXT)");
  EXPECT_EQ(shell::QuoteIdentifier("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(shell::ReadableLiteral("Inf"), "9.0e+999");
  EXPECT_EQ(shell::ReadableLiteral("-Inf"), "-9.0e+999");
  EXPECT_EQ(shell::ReadableLiteral("'Inf'"), "'Inf'");
  EXPECT_EQ(shell::InsertPrefix("t", {"a", "b"}), "INSERT INTO \"t\"(\"a\",\"b\") VALUES");
}

TEST(KelmsqlOutput, ValuesShowByTheirType) {
  struct Case {
    kelm::Value value;
    const char* shown;
  };
  const Case cases[] = {
      {kelm::Value(), "NULL"},
      {kelm::Value::FromText(""), ""},
      {kelm::Value::FromBlob(std::string("\0\xff\x1a", 3)), "X'00FF1A'"},
      {kelm::Value::FromBlob(""), "X''"},
      {kelm::Value(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {kelm::Value(0.1), "0.1"},
      {kelm::Value(1e300), "1.0e+300"},
      {kelm::Value::FromText("X'00'"), "X'00'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::DisplayText(c.value, "NULL"), c.shown);
}

TEST(KelmsqlCatalog, NamesAreLaidOutDownThenAcross) {
  EXPECT_EQ(shell::NameColumns({}, 80), "");
  EXPECT_EQ(shell::NameColumns({"a", "bb", "ccc", "d", "e"}, 12),
            "a    d\n"
            "bb   e\n"
            "ccc\n");
  EXPECT_EQ(shell::NameColumns({"longer_than_the_width", "x"}, 5),
            "longer_than_the_width\n"
            "x\n");
}

}  // namespace

TEST(KelmsqlSqliteText, LiteralsForLineEndsNeverMeetTheTextsOwnMarkers) {
  struct Case {
    std::string text;
    const char* literal;
  };
  const Case cases[] = {
      {"plain 'q'", "'plain ''q'''"},
      {"a\nb", "replace('a\\nb','\\n',char(10))"},
      {"a\r\nb", "replace(replace('a\\r\\nb','\\r',char(13)),'\\n',char(10))"},
      // The text already holds \n: the next marker is taken, then a numbered one.
      {"\\n\n", "replace('\\n\\012','\\012',char(10))"},
      {"\\n\\012\n", "replace('\\n\\012(\\n1)','(\\n1)',char(10))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    shell::AppendQuotedEscaped(&out, c.text);
    EXPECT_EQ(out, c.literal);
  }
}

TEST(KelmsqlSqliteText, ColumnLinesCutAtWidthsTabsAndControlCharacters) {
  struct Case {
    std::string value;
    size_t width;
    const char* line;
    size_t rest;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd", 4},
      {"abcd", 4, "abcd", std::string::npos},
      {"\xC3\xA9t\xC3\xA9s", 2, "\xC3\xA9t", 3},  // characters, not bytes
      {"a\tb", 0, "a       b", std::string::npos},
      {"a\tb", 4, "a   ", 2},
      {"x\r\ny", 0, "x", 3},
      {"x\r\n", 0, "x", std::string::npos},
      {"x\x01y", 0, "x", 2},
      {std::string("x\0y", 3), 0, "x", std::string::npos},  // a C string ends at NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    size_t rest = 0;
    EXPECT_EQ(shell::ColumnLine(c.value, c.width, &rest), c.line);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(KelmsqlSqliteText, RealsIdentifiersAndEscapes) {
  EXPECT_EQ(shell::InsertReal(-9223372036854775808.0), "-9223372036854775808.0");
  EXPECT_EQ(shell::InsertReal(-HUGE_VAL), "-1e999");
  EXPECT_EQ(shell::SqliteReal(0.1, 15), "0.1");
  EXPECT_EQ(shell::SqliteReal(1e100, 15), "1.0e+100");
  EXPECT_EQ(shell::SqliteIdentifier("plain_1"), "plain_1");
  EXPECT_EQ(shell::SqliteIdentifier("select"), "\"select\"");
  EXPECT_EQ(shell::SqliteIdentifier("1st"), "\"1st\"");
  EXPECT_EQ(shell::SqliteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(shell::ResolveBackslashes("\\t|\\101\\0|\\q\\"), std::string("\t|A\0|q\\", 7));
  EXPECT_EQ(shell::CString(std::string("a\"\\\t\x01\xff", 6)), "\"a\\\"\\\\\\t\\001\\377\"");
  std::string csv;
  shell::AppendSqliteCsv(&csv, "a;b", ";");
  shell::AppendSqliteCsv(&csv, "a,b", ";");
  EXPECT_EQ(csv, "\"a;b\"a,b");
}
