#include "tests/slt/slt_script.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using slt::RecordKind;
using slt::SortMode;

TEST(SltScript, ReadsEveryRecordKind) {
  const std::string text =
      "# a comment before the first record\n"
      "hash-threshold 4\n"
      "\n"
      "statement ok\n"
      "CREATE TABLE t1(a INTEGER,\n"
      "   b TEXT)\n"
      "\n"
      "\n"
      "skipif mysql\r\n"
      "onlyif sqlite\r\n"
      "statement error\r\n"
      "# a comment inside a record is dropped\r\n"
      "INSERT INTO nowhere VALUES(1)\r\n"
      "   \t \r\n"
      "query ITR rowsort label-1\n"
      "SELECT a, b,\n"
      "  a * 1.5 FROM t1\n"
      "----\n"
      "1\n"
      "x y\n"
      "1.500\n"
      "\n"
      "query I valuesort\n"
      "SELECT 1\n"
      "\n"
      "query T\n"
      "SELECT 'a'\n"
      "----\n"
      "\n"
      "halt\n";
  slt::Script script;
  std::string error;
  ASSERT_TRUE(slt::ParseScript(text, "t.test", &script, &error)) << error;
  ASSERT_EQ(script.records.size(), 7u);
  const auto& r = script.records;

  EXPECT_EQ(r[0].kind, RecordKind::kHashThreshold);
  EXPECT_EQ(r[0].hashThreshold, 4);
  EXPECT_EQ(r[0].line, 2);

  EXPECT_EQ(r[1].kind, RecordKind::kStatementOk);
  EXPECT_EQ(r[1].sql, "CREATE TABLE t1(a INTEGER,\n   b TEXT)");
  EXPECT_EQ(r[1].line, 4);
  EXPECT_TRUE(r[1].conditions.empty());

  EXPECT_EQ(r[2].kind, RecordKind::kStatementError);
  EXPECT_EQ(r[2].sql, "INSERT INTO nowhere VALUES(1)");
  EXPECT_EQ(r[2].line, 11) << "named by its command line, after the conditions";
  ASSERT_EQ(r[2].conditions.size(), 2u);
  EXPECT_FALSE(r[2].conditions[0].only);
  EXPECT_EQ(r[2].conditions[0].engine, "mysql");
  EXPECT_TRUE(r[2].conditions[1].only);
  EXPECT_EQ(r[2].conditions[1].engine, "sqlite");

  EXPECT_EQ(r[3].kind, RecordKind::kQuery);
  EXPECT_EQ(r[3].types, "ITR");
  EXPECT_EQ(r[3].sort, SortMode::kRows);
  EXPECT_EQ(r[3].label, "label-1");
  EXPECT_EQ(r[3].sql, "SELECT a, b,\n  a * 1.5 FROM t1");
  EXPECT_TRUE(r[3].hasExpected);
  EXPECT_EQ(r[3].expected, (std::vector<std::string>{"1", "x y", "1.500"}));

  EXPECT_EQ(r[4].sort, SortMode::kValues);
  EXPECT_FALSE(r[4].hasExpected);
  EXPECT_TRUE(r[4].expected.empty());

  EXPECT_EQ(r[5].sort, SortMode::kNone);
  EXPECT_TRUE(r[5].hasExpected) << "a ---- with nothing after it expects no rows";
  EXPECT_TRUE(r[5].expected.empty());

  EXPECT_EQ(r[6].kind, RecordKind::kHalt);
  EXPECT_EQ(r[6].line, 30);
}

TEST(SltScript, RefusesRecordsItCannotRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"statement maybe\nSELECT 1\n", "t.test:1: statement must be followed by ok or error"},
      {"statement ok\n\nSELECT 1\n", "t.test:1: statement without SQL"},
      {"query IX\nSELECT 1, 2\n", "t.test:1: unknown type letter 'X'"},
      {"query I\n----\n1\n", "t.test:1: query without SQL"},
      {"query I anysort\nSELECT 1\n", "t.test:1: unknown sort mode 'anysort'"},
      {"\n\nhash-threshold many\n", "t.test:3: hash-threshold needs a number"},
      {"onlyif sqlite\n\nstatement ok\nSELECT 1\n", "t.test:1: condition without a record"},
      {"select 1\n", "t.test:1: unknown record type 'select'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    slt::Script script;
    std::string error;
    EXPECT_FALSE(slt::ParseScript(c.text, "t.test", &script, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(SltScript, ConditionsSelectTheEngine) {
  struct Case {
    std::vector<slt::Condition> conditions;
    bool applies;
  };
  const Case cases[] = {
      {{}, true},
      {{{false, "mysql"}}, true},
      {{{false, "SQLite"}}, false},
      {{{true, "sqlite"}}, true},
      {{{true, "mssql"}}, false},
      {{{false, "mysql"}, {true, "sqlite"}}, true},
      {{{false, "mysql"}, {false, "sqlite"}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    slt::Record record;
    record.conditions = cases[i].conditions;
    EXPECT_EQ(slt::AppliesTo(record, "sqlite"), cases[i].applies);
  }
}

}  // namespace
