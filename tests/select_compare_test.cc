// What a client sees of SELECT and FETCH, byte for byte against the way the
// server used to answer them: by CREATE TEMP TABLE temp_x AS <text>, then
// SELECT * FROM temp_x read row by row. That old way runs here, inside the
// test, on a side connection of SQLite's own opened on the same database
// file, and its names and rows are rendered as the server rendered them. Each
// text of a table of cases then runs through the real server's SELECT and
// FETCH with batches of 1, 2 and 1,000 rows, and both must give the same
// status, the same column header, the same replies (after a FETCH of 0 rows
// first, up to the end and once past it) and leave the same state behind;
// in a UTF-8 database and in a UTF-16 one (USE with a non-zero open flag).
//
// The few deliberate differences (values are the query's own, a single
// EXPLAIN or reading PRAGMA is answered, no temporary table is ever seen)
// have tests of their own, which also show the old way differing.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/kelm_client.h"
#include "services/sql.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"
#include "wire/wire.h"

using namespace kelm;

namespace {

constexpr int32_t kSqliteError = 1;

// The schema and rows both databases start with.
constexpr const char* kSchema[] = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a, B TEXT, realcol REAL, \"true\" INT, \"x:1\", n NUMERIC, bl "
    "BLOB)",
    "INSERT INTO t VALUES (1, 'x', 'y', 1.5, 1, 2, '10', x'00ff41')",
    "INSERT INTO t VALUES (2, NULL, '', 2, 0, NULL, 3.0, x'41')",
    "INSERT INTO t VALUES (3, 'with' || char(0) || 'nul', '\xc3\xbc\xe2\x82\xac', -0.5, NULL, 'a:1', '1e2', "
    "x'')",
    "CREATE TABLE u(id INTEGER PRIMARY KEY, a, c)",
    "INSERT INTO u VALUES (1, 'x', 'z'), (2, 'w', NULL)",
    "CREATE TABLE w(k, v)",
    "INSERT INTO w VALUES ('k1', 1), ('k2', 2.25)",
    "CREATE TABLE empty(e)",
    "CREATE VIEW vw AS SELECT a AS q, B FROM t",
    "CREATE TABLE counter(n)",
    "INSERT INTO counter VALUES (0)",
    "CREATE TABLE log(x)",
    "CREATE TABLE big(i INTEGER, s TEXT)",
    ("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 2500) "
     "INSERT INTO big SELECT i, printf('%.*c', i % 97, 'b') FROM r"),
};

struct Case {
  std::string text;
  std::string reset = "";  // run on the connection before each SELECT
  std::string state = "";  // a query whose rows must be alike after each SELECT
};

// The cases: names, values, errors, non-queries and texts of several
// statements.
std::vector<Case> Cases() {
  return {
      // Column names: repeats, ":digits" endings that collide again, joins
      // that merge columns, rowid and INTEGER PRIMARY KEY, expressions,
      // true and false, wrapped column references.
      {"SELECT a, a, a FROM t"},
      {"SELECT 1 AS a, 2 AS A, 3 AS \"a:1\", 4 AS a"},
      {"SELECT 1 AS a, 2 AS \"a:1\", 3 AS \"a:1\", 4 AS \"a:1\""},
      {"SELECT 1 AS \"\", 2 AS \"\", 3 AS \":\", 4 AS \":5\", 5 AS \"a:\", 6 AS \"a:\", 7 AS \"9\", 8 AS "
       "\"9\""},
      {"SELECT \"x:1\", \"x:1\", \"x:1\" FROM t"},
      {"SELECT 1 AS x, 1 AS x, 1 AS x, 1 AS x, 1 AS x"},
      {"SELECT * FROM t, u"},
      {"SELECT * FROM t JOIN u USING (id)"},
      {"SELECT * FROM t NATURAL JOIN u"},
      {"SELECT * FROM t LEFT JOIN u USING (id, a)"},
      {"SELECT t.*, u.* FROM t JOIN u USING (id)"},
      {"SELECT rowid, oid, _rowid_, id FROM t"},
      {"SELECT rowid, * FROM w"},
      {"SELECT A, b, t.a, main.t.A FROM t"},
      {"SELECT true, false, TRUE AS x, 1 AS \"False\", \"true\" FROM t"},
      {"SELECT 1 AS column2, true"},
      {"SELECT \"zz\", 'zz', 1+1, abs(-1),  a  +  1 , a || B FROM t"},
      {"SELECT a COLLATE nocase, likely(A), unlikely(t.B), rowid COLLATE binary FROM t"},
      {"SELECT q COLLATE nocase, 'q' COLLATE nocase, max(a) COLLATE nocase FROM vw JOIN t"},
      {"SELECT * FROM (SELECT a, a FROM t)"},
      {"SELECT * FROM vw"},
      {"WITH c(n) AS (SELECT 1) SELECT n, n FROM c"},
      {"VALUES (1, 2), (3, 4)"},
      {"SELECT 1 UNION SELECT 2 AS zz"},
      {"SELECT ?1, :name, @x"},
      // Values: NULLs, NUL bytes, blobs, numbers, text, many rows, none.
      {"SELECT * FROM t"},
      {"SELECT bl, hex(bl), typeof(bl), length(a) FROM t"},
      {"SELECT x'00ff41', x'41', x'', zeroblob(3), x'e282ac'"},
      {"SELECT 1.0, 2.5, -0.0, 1e300, 9223372036854775807, -9223372036854775808, 0.1 + 0.2, 1 / 3.0"},
      {"SELECT NULL, '', 'a' || char(0) || 'b', char(255, 256, 65536)"},
      {"SELECT realcol, n, v FROM t, w ORDER BY 1, 3"},
      {"SELECT * FROM empty"},
      {"SELECT i, s FROM big ORDER BY i"},
      {"SELECT count(*), sum(i), group_concat(s, '|') FROM big WHERE i < 40"},
      // Runtime errors, at the first row and after some.
      {"SELECT abs(-9223372036854775808)"},
      {"WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 5) "
       "SELECT x, CASE WHEN x < 3 THEN x ELSE abs(-9223372036854775807 - 1) END FROM r"},
      {"SELECT json('{bad')"},
      // Texts that are no query.
      {"SELECT nothing FROM t"},
      {"SELECT * FROM missing"},
      {"SELEC 1"},
      {""},
      {"   "},
      {"-- a comment only"},
      {";"},
      {";SELECT 1"},
      {"(SELECT 1)"},
      {"INSERT INTO log VALUES (1)", "DELETE FROM log", "SELECT count(*) FROM log"},
      {"INSERT INTO log VALUES (2) RETURNING x", "DELETE FROM log", "SELECT count(*) FROM log"},
      {"DELETE FROM counter RETURNING *", "", "SELECT count(*) FROM counter"},
      {"WITH v(x) AS (SELECT 3) INSERT INTO log SELECT x FROM v", "DELETE FROM log",
       "SELECT count(*) FROM log"},
      {"UPDATE counter SET n = 99", "UPDATE counter SET n = 0", "SELECT n FROM counter"},
      {"CREATE TABLE made(x)", "", "SELECT count(*) FROM sqlite_master WHERE name = 'made'"},
      {"BEGIN", "", "SELECT 1"},
      {"PRAGMA user_version = 7", "", "SELECT * FROM pragma_user_version"},
      {"PRAGMA cache_size = 1234", "", "SELECT * FROM pragma_cache_size"},
      {"PRAGMA foreign_keys = ON", "", "SELECT * FROM pragma_foreign_keys"},
      {"EXPLAIN PRAGMA cache_size = 55", "", "SELECT * FROM pragma_cache_size"},
      {"PRAGMA table_info(t); INSERT INTO log VALUES (3)", "DELETE FROM log", "SELECT count(*) FROM log"},
      {"EXPLAIN SELECT 1; INSERT INTO log VALUES (3)", "DELETE FROM log", "SELECT count(*) FROM log"},
      // Several statements: the rest runs after the query, and its failure
      // fails the SELECT.
      {"SELECT n FROM counter; UPDATE counter SET n = n + 1", "UPDATE counter SET n = 0",
       "SELECT n FROM counter"},
      {"SELECT n FROM counter; UPDATE counter SET n = n + 1; SELECT nothing FROM missing; "
       "UPDATE counter SET n = n + 10",
       "UPDATE counter SET n = 0", "SELECT n FROM counter"},
      {"SELECT count(*) FROM log; INSERT INTO log VALUES (4); INSERT INTO log VALUES (5)", "DELETE FROM log",
       "SELECT count(*) FROM log"},
      {"SELECT 1 AS a;"},
      {"SELECT 1 AS a; ;; -- done"},
      {"SELECT 1 AS a; SELECT 2 AS b"},
      {"SELECT 1; SELECT bad FROM"},
      {"SELECT 1 -- note"},
      {"SELECT 1 /* open"},
      {std::string("SELECT 1 AS a\0; INSERT INTO log VALUES (9)", 42), "DELETE FROM log",
       "SELECT count(*) FROM log"},
      {"SELECT n FROM counter; BEGIN; UPDATE counter SET n = 5; ROLLBACK", "UPDATE counter SET n = 0",
       "SELECT n FROM counter"},
  };
}

// One reply to a FETCH: its status and rows.
struct Fetched {
  int32_t status;
  std::string rows;
  bool operator==(const Fetched&) const = default;
};

void PrintTo(const Fetched& fetched, std::ostream* out) {
  *out << fetched.status << " " << testing::PrintToString(fetched.rows);
}

// Everything a client sees of one SELECT and its FETCHes.
struct Seen {
  int32_t status = 0;
  std::string header;            // the SELECT reply's payload
  std::vector<Fetched> fetches;  // a FETCH of 0 rows, then batches to the end and one more
  std::string state;             // the case's state query, rendered
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "status " << seen.status << ", header " << testing::PrintToString(seen.header) << ", "
       << seen.fetches.size() << " fetches " << testing::PrintToString(seen.fetches) << ", state "
       << testing::PrintToString(seen.state);
}

// A row of `statement` in FETCH's form, as the server always rendered it.
std::string RenderRow(sqlite3_stmt* statement) {
  std::string row;
  for (int c = 0; c < sqlite3_column_count(statement); ++c) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
    if (text) row.append(text, strnlen(text, static_cast<size_t>(sqlite3_column_bytes(statement, c))));
    row.push_back('\xff');
  }
  return row;
}

// What the old way gave FETCHes of `batch` rows from a result of `rows`.
std::vector<Fetched> Batches(const std::vector<std::string>& rows, int32_t batch) {
  std::vector<Fetched> fetches{{0, ""}};
  size_t next = 0;
  for (;;) {
    Fetched fetched{0, ""};
    size_t taken = 0;
    for (; taken < static_cast<size_t>(batch) && next < rows.size(); ++taken) fetched.rows += rows[next++];
    if (taken < static_cast<size_t>(batch)) fetched.status = kStatusEndOfRows;
    fetches.push_back(fetched);
    if (fetched.status != 0) break;
  }
  fetches.push_back({kStatusEndOfRows, ""});
  return fetches;
}

class SelectCompare : public UnpausedServerTest {
 protected:
  // Starts the server with a UTF-8 and a UTF-16 database of the same schema.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        StartWith({"DATABASENAME=c.db", "SECURITY=u|p", "DATABASENAME=w.db", "SECURITY=u|p"}));
    client_ = ConnectTo(server_);
    ASSERT_TRUE(client_.Use("u", "p", "c.db", &narrow_).ok());
    ASSERT_TRUE(client_.Use("u", "p", "w.db", &wide_, 1).ok());
    for (uint32_t db : {narrow_, wide_}) {
      for (const char* sql : kSchema) ASSERT_TRUE(client_.Exec(db, sql).ok()) << sql;
    }
  }

  // A side connection of SQLite's own on `file`, set up as the server sets
  // up its connections.
  sqlite3* Side(const char* file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(server_.Path(file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, std::string(kOpenPragmas).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    return db;
  }

  // Every row of `sql` on the side connection, rendered one after another.
  static std::string SideRows(sqlite3* side, const std::string& sql) {
    std::string rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(side, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) rows += RenderRow(statement);
    sqlite3_finalize(statement);
    return rows;
  }

  // The old way on the side connection: the status, the header and the rows
  // of the table that CREATE TEMP TABLE ... AS made from `text`.
  static Seen OldWay(sqlite3* side, const std::string& text, std::vector<std::string>* rows) {
    Seen seen;
    rows->clear();
    // The server ran the text as a C string: it ended at its first NUL.
    const std::string create = "CREATE TEMP TABLE temp_x AS " + std::string(text.c_str());
    seen.status = sqlite3_exec(side, create.c_str(), nullptr, nullptr, nullptr);
    if (seen.status == SQLITE_OK) {
      sqlite3_stmt* reader = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(side, "SELECT * FROM temp_x;", -1, &reader, nullptr), SQLITE_OK);
      const int columns = sqlite3_column_count(reader);
      seen.header.assign(4, '\0');
      wire::Put32(reinterpret_cast<unsigned char*>(seen.header.data()), static_cast<uint32_t>(columns));
      for (int c = 0; c < columns; ++c) seen.header += std::string(sqlite3_column_name(reader, c)) + '\xff';
      while (sqlite3_step(reader) == SQLITE_ROW) rows->push_back(RenderRow(reader));
      sqlite3_finalize(reader);
    }
    // A text of several statements may have made the table before one failed.
    sqlite3_exec(side, "DROP TABLE IF EXISTS temp.temp_x", nullptr, nullptr, nullptr);
    return seen;
  }

  // The server's way: SELECT, a FETCH of 0 rows, FETCHes of `batch` rows to
  // the end and one more, FINALIZE.
  Seen NewWay(uint32_t db, const std::string& text, int32_t batch) {
    Seen seen;
    MessageHeader request;
    request.COMMAND = kCmdSelect;
    request.DBHANDLE = db;
    kelm::Reply reply;
    EXPECT_TRUE(client_.Call(request, text, &reply).ok());
    seen.status = reply.header.STATUS;
    EXPECT_EQ(reply.header.DBHANDLE, db);
    if (seen.status != 0) {
      EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
      EXPECT_TRUE(reply.payload.empty());
      return seen;
    }
    seen.header = reply.payload;
    const uint32_t query = reply.header.QUERYHANDLE;
    request.COMMAND = kCmdFetch;
    request.DBHANDLE = 0;
    request.QUERYHANDLE = query;
    for (int32_t rows : {0, batch}) {
      request.ROWCOUNT = rows;
      for (int i = 0; i < 5000; ++i) {
        EXPECT_TRUE(client_.Call(request, {}, &reply).ok());
        seen.fetches.push_back({reply.header.STATUS, reply.payload});
        if (rows == 0 || reply.header.STATUS != 0) break;
      }
    }
    EXPECT_TRUE(client_.Call(request, {}, &reply).ok());
    seen.fetches.push_back({reply.header.STATUS, reply.payload});
    EXPECT_TRUE(client_.Finalize(query).ok());
    return seen;
  }

  // The rows of `sql` through the server, rendered as on the side.
  std::string ServerRows(uint32_t db, const std::string& sql) {
    kelm::ResultSet result;
    EXPECT_TRUE(client_.QueryAll(db, sql, &result).ok()) << sql;
    std::string rows;
    for (const auto& row : result.rows) {
      for (const std::string& value : row) rows += value + '\xff';
    }
    return rows;
  }

  // Runs every case both ways on `file` (the server's handle `db`).
  void CompareAll(const char* file, uint32_t db) {
    sqlite3* side = Side(file);
    for (const Case& c : Cases()) {
      SCOPED_TRACE(testing::Message() << file << ": " << testing::PrintToString(c.text));
      if (!c.reset.empty()) {
        ASSERT_EQ(sqlite3_exec(side, c.reset.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      }
      std::vector<std::string> rows;
      Seen old = OldWay(side, c.text, &rows);
      if (!c.state.empty()) old.state = SideRows(side, c.state);
      for (int32_t batch : {1, 2, 1000}) {
        SCOPED_TRACE(testing::Message() << "batches of " << batch);
        Seen expected = old;
        if (expected.status == 0) expected.fetches = Batches(rows, batch);
        if (!c.reset.empty()) {
          ASSERT_TRUE(client_.Exec(db, c.reset).ok());
        }
        Seen seen = NewWay(db, c.text, batch);
        if (!c.state.empty()) seen.state = ServerRows(db, c.state);
        EXPECT_EQ(seen, expected);
      }
    }
    sqlite3_close(side);
  }

  kelm::Client client_;
  uint32_t narrow_ = 0;
  uint32_t wide_ = 0;
};

TEST_F(SelectCompare, Utf8DatabaseSeesWhatItSawBefore) { CompareAll("c.db", narrow_); }

TEST_F(SelectCompare, Utf16DatabaseSeesWhatItSawBefore) { CompareAll("w.db", wide_); }

// The header a SELECT reply holds for these names.
std::string Header(const std::vector<std::string>& names) {
  std::string header(4, '\0');
  wire::Put32(reinterpret_cast<unsigned char*>(header.data()), static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) header += name + '\xff';
  return header;
}

// Where the table changed a value to its column's affinity, the rows are now
// the query's own: a compound SELECT whose first arm gives a column REAL or
// NUMERIC affinity no longer turns the other arms' values into that type.
TEST_F(SelectCompare, ValuesAreTheQueryOwn) {
  sqlite3* side = Side("c.db");
  struct Change {
    const char* text;
    std::string rows;  // now
    std::string old;   // before
  } changes[] = {
      {"SELECT realcol FROM t UNION ALL SELECT 2",
       "1.5\xff"
       "2.0\xff"
       "-0.5\xff"
       "2\xff",
       "1.5\xff"
       "2.0\xff"
       "-0.5\xff"
       "2.0\xff"},
      {"SELECT n FROM t WHERE id = 1 UNION ALL SELECT '1e2'",
       "10\xff"
       "1e2\xff",
       "10\xff"
       "100\xff"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.text);
    const Seen seen = NewWay(narrow_, c.text, 1000);
    ASSERT_EQ(seen.status, 0);
    ASSERT_EQ(seen.fetches.size(), 3u);
    EXPECT_EQ(seen.fetches[1], (Fetched{kStatusEndOfRows, c.rows}));
    std::vector<std::string> rows;
    ASSERT_EQ(OldWay(side, c.text, &rows).status, 0);
    std::string old;
    for (const std::string& row : rows) old += row;
    EXPECT_EQ(old, c.old);
  }
  sqlite3_close(side);
}

// A single statement that SQLite reports as read-only and that returns
// columns is answered like a query, with the names SQLite gives it; before,
// only SELECT, VALUES and WITH were (the rest failed in the CREATE). With
// company, or when it writes, it is still refused, and nothing runs.
TEST_F(SelectCompare, ReadOnlyStatementsAreAnsweredAlone) {
  sqlite3* side = Side("c.db");
  struct Answered {
    const char* text;
    std::vector<std::string> names;
    std::string firstRow;  // empty: not checked
  } answered[] = {
      {"PRAGMA table_info(t)",
       {"cid", "name", "type", "notnull", "dflt_value", "pk"},
       "0\xffid\xffINTEGER\xff"
       "0\xff\xff"
       "1\xff"},
      {"pragma main.TABLE_INFO('t') ; -- its columns",
       {"cid", "name", "type", "notnull", "dflt_value", "pk"},
       "0\xffid\xffINTEGER\xff"
       "0\xff\xff"
       "1\xff"},
      {"PRAGMA integrity_check", {"integrity_check"}, "ok\xff"},
      {"PRAGMA quick_check(5)", {"quick_check"}, "ok\xff"},
      {"PRAGMA table_xinfo(w)",
       {"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"},
       "0\xffk\xff\xff"
       "0\xff\xff"
       "0\xff"
       "0\xff"},
      {"PRAGMA user_version", {"user_version"}, "0\xff"},
      {"EXPLAIN QUERY PLAN SELECT a FROM t WHERE id = 2", {"id", "parent", "notused", "detail"}, ""},
      {"EXPLAIN SELECT 1", {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"}, ""},
  };
  for (const Answered& c : answered) {
    SCOPED_TRACE(c.text);
    const Seen seen = NewWay(narrow_, c.text, 1);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.header, Header(c.names));
    ASSERT_GE(seen.fetches.size(), 3u);
    EXPECT_EQ(seen.fetches[1].status, 0);
    if (!c.firstRow.empty()) {
      EXPECT_EQ(seen.fetches[1].rows, c.firstRow);
    }
    std::vector<std::string> rows;
    EXPECT_EQ(OldWay(side, c.text, &rows).status, kSqliteError);
  }
  const Seen plan = NewWay(narrow_, "EXPLAIN QUERY PLAN SELECT a FROM t WHERE id = 2", 1000);
  ASSERT_GE(plan.fetches.size(), 2u);
  EXPECT_NE(plan.fetches[1].rows.find("USING INTEGER PRIMARY KEY"), std::string::npos)
      << plan.fetches[1].rows;

  struct Refused {
    const char* text;
    int32_t status;
  } refused[] = {
      {"INSERT INTO log VALUES (1) RETURNING *", kSqliteError},  // writes
      {"DELETE FROM log RETURNING x", kSqliteError},
      {"EXPLAIN INSERT INTO log VALUES (1)", kSqliteError},  // SQLite: as the INSERT
      {"PRAGMA journal_mode", kSqliteError},                 // not read-only
      {"PRAGMA wal_checkpoint", kSqliteError},
      {"PRAGMA table_info(t); INSERT INTO log VALUES (1)", kSqliteError},
      {"PRAGMA shrink_memory", kSqliteError},  // returns nothing
      {"PRAGMA hard_heap_limit", 23},          // refused to every client, as in EXEC
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NewWay(narrow_, c.text, 1).status, c.status);
  }
  EXPECT_EQ(ServerRows(narrow_, "SELECT count(*) FROM log"), "0\xff");
  EXPECT_EQ(ServerRows(narrow_, "SELECT * FROM pragma_journal_mode"), "delete\xff");
  sqlite3_close(side);
}

// The table-valued integrity check no longer reports the server's own
// half-made result table, and the temporary schema shows none.
TEST_F(SelectCompare, NoTemporaryTableIsEverSeen) {
  sqlite3* side = Side("c.db");
  struct Case {
    const char* text;
    Fetched now;
  } cases[] = {
      {"SELECT * FROM pragma_integrity_check", {kStatusEndOfRows, "ok\xff"}},
      {"SELECT name FROM sqlite_temp_master", {kStatusEndOfRows, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Seen seen = NewWay(narrow_, c.text, 10);
    ASSERT_EQ(seen.fetches.size(), 3u);
    EXPECT_EQ(seen.fetches[1], c.now);
    std::vector<std::string> rows;
    ASSERT_EQ(OldWay(side, c.text, &rows).status, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0], c.now.rows);
  }
  sqlite3_close(side);
}

// A connection that may not write (query_only) can still SELECT: nothing is
// written for it any more.
TEST_F(SelectCompare, ReadOnlyConnectionsCanSelect) {
  ASSERT_TRUE(client_.Exec(narrow_, "PRAGMA query_only = 1").ok());
  const Seen seen = NewWay(narrow_, "SELECT count(*) FROM big", 10);
  EXPECT_EQ(seen.status, 0);
  ASSERT_EQ(seen.fetches.size(), 3u);
  EXPECT_EQ(seen.fetches[1], (Fetched{kStatusEndOfRows, "2500\xff"}));
  EXPECT_EQ(client_.Exec(narrow_, "INSERT INTO log VALUES (1)").code, 8);  // SQLITE_READONLY
  sqlite3* side = Side("c.db");
  ASSERT_EQ(sqlite3_exec(side, "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  EXPECT_EQ(OldWay(side, "SELECT count(*) FROM big", &rows).status, 8);
  sqlite3_close(side);
}

}  // namespace
