// The names of a query's result columns, checked against what SQLite itself
// names the columns of a table that CREATE TABLE ... AS makes from the same
// query, on the same connection; and the rules for true, false and repeated
// names on their own.
#include "engine/column_names.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelm::server;

namespace {

using Names = std::vector<std::string>;

class ColumnNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  db_,
                  "CREATE TABLE t(id INTEGER PRIMARY KEY, a, B TEXT, \"true\" INT, \"x:1\", \"Mixed Case\");"
                  "CREATE TABLE u(id INTEGER PRIMARY KEY, a, c);"
                  "CREATE TABLE w(k, v);"
                  "CREATE VIEW vw AS SELECT a AS q, B, a || 'x' AS e FROM t;",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db_); }

  // The names CREATE TABLE ... AS gives, read back from the table.
  Names TableNames(const std::string& query) {
    Names names;
    const std::string create = "CREATE TEMP TABLE made AS " + query;
    if (sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_);
      return names;
    }
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT * FROM made", -1, &statement, nullptr), SQLITE_OK);
    for (int i = 0; i < sqlite3_column_count(statement); ++i)
      names.emplace_back(sqlite3_column_name(statement, i));
    sqlite3_finalize(statement);
    EXPECT_EQ(sqlite3_exec(db_, "DROP TABLE made", nullptr, nullptr, nullptr), SQLITE_OK);
    return names;
  }

  // The names TableColumnNames gives the prepared query.
  Names QueryNames(const std::string& query) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, query.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    Names names = TableColumnNames(statement);
    sqlite3_finalize(statement);
    return names;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(ColumnNames, AsCreateTableAsNamesThem) {
  const char* queries[] = {
      // Aliases, columns, expressions.
      "SELECT a AS alias, a, B, b, t.a, main.t.A, \"Mixed Case\", [mixed case] FROM t",
      "SELECT \"zz\", 'zz', 1+1, abs(-1),  a  +  1 , a||B, -a, +a, (a), ((a)) FROM t",
      "SELECT x.a FROM t AS x",
      "SELECT ?1, :name, @x, $y, ?",
      "VALUES (1, 2), (3, 4)",
      "SELECT 1 UNION SELECT 2 AS second",
      "SELECT max(a), count(*), (SELECT c FROM u) FROM t",
      "SELECT CAST(a AS TEXT), a IS NULL, a BETWEEN 1 AND 2, CASE a WHEN 1 THEN 2 END FROM t",
      // Repeated names, also those that end in ":digits", in any letter case.
      "SELECT a, a, a FROM t",
      "SELECT 1 AS a, 2 AS A, 3 AS \"a:1\", 4 AS a",
      "SELECT 1 AS a, 2 AS \"a:1\", 3 AS \"a:1\", 4 AS \"a:1\"",
      ("SELECT 1 AS \"\", 2 AS \"\", 3 AS \":\", 4 AS \":5\", 5 AS \"a:\", 6 AS \"a:\", 7 AS \"9\", 8 AS "
       "\"9\""),
      "SELECT 1 AS \":\", 2 AS \":\", 3 AS \"a::5\", 4 AS \"a::5\", 5 AS \"b:x1\", 6 AS \"b:x1\"",
      "SELECT \"x:1\", \"x:1\", \"x:1\" FROM t",
      "SELECT 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS x",
      "SELECT 1 AS \"x:3\", 1 AS x, 1 AS x, 1 AS x, 1 AS x",
      // Joins: USING and NATURAL leave one column of each joined pair.
      "SELECT * FROM t, u",
      "SELECT * FROM t JOIN u USING (id)",
      "SELECT * FROM t NATURAL JOIN u",
      "SELECT * FROM t LEFT JOIN u USING (id, a)",
      "SELECT t.*, u.* FROM t JOIN u USING (id)",
      "SELECT id, a FROM t JOIN u USING (id, a)",
      // rowid and the INTEGER PRIMARY KEY that stands for it.
      "SELECT rowid, oid, _rowid_, id FROM t",
      "SELECT rowid, * FROM w",
      "SELECT w.rowid, W.ROWID FROM w",
      // true and false, as values and as names.
      "SELECT true, false, TRUE AS x, 1 AS \"False\", \"true\" FROM t",
      "SELECT 1 AS column2, true",
      "SELECT true, true, false",
      "SELECT \"true\", \"TRUE\" FROM t",
      "SELECT * FROM t",
      // Subqueries, views and common table expressions.
      "SELECT * FROM (SELECT a, a FROM t)",
      "SELECT * FROM (SELECT A FROM t)",
      "SELECT * FROM vw",
      "SELECT q, B, e FROM vw",
      "WITH c(n) AS (SELECT 1) SELECT n, n FROM c",
      "WITH c AS (SELECT a AS y FROM t) SELECT y, Y FROM c",
      // Column references in COLLATE and likely(), unlikely(), likelihood().
      "SELECT a COLLATE nocase, A COLLATE nocase, likely(A), unlikely(t.A), likelihood(B, 0.5) FROM t",
      "SELECT (a) COLLATE nocase, a COLLATE nocase COLLATE rtrim, likely(a COLLATE nocase) FROM t",
      "SELECT likely(a) COLLATE nocase, (likely((a))) FROM t",
      "SELECT rowid COLLATE binary, id COLLATE binary, oid COLLATE \"binary\" FROM t",
      "SELECT rowid COLLATE nocase, likely(rowid) FROM w",
      "SELECT q COLLATE nocase, B COLLATE nocase, e COLLATE nocase FROM vw",
      "SELECT y COLLATE nocase FROM (SELECT 1 AS y)",
      "SELECT main.t.a COLLATE nocase, \"t\".\"B\" COLLATE nocase, [Mixed Case] COLLATE nocase FROM t",
      "SELECT \"A\" COLLATE nocase, \"true\" COLLATE nocase FROM t",
      // ... and what is not one: values, expressions, aliases that look alike.
      "SELECT 'a' COLLATE nocase, 1 COLLATE nocase, NULL COLLATE nocase, true COLLATE nocase FROM t",
      "SELECT a + 1 COLLATE nocase, -a COLLATE nocase, max(a) COLLATE nocase, (a, 1) = (1, 1) FROM t",
      "SELECT \"nosuch\" COLLATE nocase, likely(1), unlikely('x'), likelihood(a + 1, 0.25) FROM t",
      "SELECT a AS \"a COLLATE nocase\", a COLLATE nocase FROM t",
      "SELECT a AS \"likely(a)\", likely(a) FROM t",
      "SELECT a COLLATE nocase FROM t WHERE a COLLATE nocase = 'x' ORDER BY a COLLATE nocase",
      "SELECT a COLLATE nocase, 'a COLLATE nocase' FROM t /* a COLLATE nocase */",
      "SELECT a COLLATE nocase, a COLLATE nocase FROM t",
      "SELECT a collate NOCASE, Likely(a), UNLIKELY(B) FROM t",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    EXPECT_EQ(QueryNames(query), TableNames(query));
  }
}

// Past ":4", SQLite draws a random number; the next free one serves as well.
TEST_F(ColumnNames, ManyRepeatsStayUnique) {
  const Names names = QueryNames("SELECT 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS X");
  EXPECT_EQ(names, (Names{"x", "x:1", "x:2", "x:3", "x:4", "x:5", "X:6"}));
  const Names table = TableNames("SELECT 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS X");
  EXPECT_EQ(Names(table.begin(), table.begin() + 5), Names(names.begin(), names.begin() + 5));
}

TEST(UniqueColumnNames, TrueFalseAndRepeats) {
  struct Case {
    Names given;
    Names named;
  } cases[] = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"true", "FALSE", "True", "truex"}, {"column1", "column2", "column3", "truex"}},
      {{"a", "A", "a"}, {"a", "A:1", "a:2"}},
      {{"a:7", "a:7"}, {"a:7", "a:1"}},
      {{"a", "a:1", "a"}, {"a", "a:1", "a:2"}},
      {{"", "", ""}, {"", ":1", ":2"}},
      {{"12", "12"}, {"12", "12:1"}},
      {{"column2", "true"}, {"column2", "column2:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given));
    EXPECT_EQ(UniqueColumnNames(c.given), c.named);
  }
}

}  // namespace
