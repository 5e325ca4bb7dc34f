// The hardening of client connections: the switches HardenConnection sets on
// a connection, and end to end, through the client library against the real
// kelmserver, hostile SQL refused with its status while the server keeps
// answering, the set-up a client cannot undo, and the features that keep
// working.
#include "engine/hardening.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/kelm_client.h"
#include "services/sql.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"

using namespace kelm;
using namespace kelm::server;

namespace {

namespace fs = std::filesystem;

constexpr int32_t kSqliteError = 1;
constexpr int32_t kSqliteAuth = 23;

// The values of a result, row by row.
using Table = std::vector<std::vector<std::string>>;

// --- The connection's switches ------------------------------------------------

// A text runs statement after statement, as sqlite3_exec runs it, and stops
// before the next statement once it is cancelled: what ran stays, the rest
// does not run, and the answer is SQLITE_INTERRUPT.
TEST(RunClientSql, StopsBetweenStatementsOnceCancelled) {
  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(":memory:", &handle, 0), SQLITE_OK);
  const Grants grants({Grant{"m.db", "u", "p"}});
  ConnectionHistory history(grants, &grants.all().front());
  ASSERT_EQ(HardenConnection(handle, &history), SQLITE_OK);
  EXPECT_EQ(RunClientSql(handle, "CREATE TABLE t(x); -- a comment\n INSERT INTO t VALUES (1);;"), SQLITE_OK);
  int asked = 0;
  const auto cancelledAfterOne = [&asked] { return ++asked > 1; };
  EXPECT_EQ(RunClientSql(handle, "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)", cancelledAfterOne),
            SQLITE_INTERRUPT);
  // The text ends at a NUL byte; a failing statement answers its code and stops the text.
  EXPECT_EQ(RunClientSql(handle, std::string_view("INSERT INTO t VALUES (4)\0INSERT INTO t VALUES (5)", 49)),
            SQLITE_OK);
  EXPECT_EQ(RunClientSql(handle, "INSERT INTO nosuch VALUES (6); INSERT INTO t VALUES (7)"), SQLITE_ERROR);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(sql::DatabaseOf(handle), "SELECT group_concat(x) FROM t", -1, &statement, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "1,2,4");
  sqlite3_finalize(statement);
  sql::CommitAndClose(&handle);
}

// The switches hold on their own, not only through the authorizer: with the
// authorizer taken away, SQLite itself refuses the two-argument
// fts3_tokenizer.
TEST(HardenConnection, SetsTheSwitchesAndSettings) {
  std::string dir = ::testing::TempDir() + "hardening_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(dir + "/h.db", &handle, 0), SQLITE_OK);
  const Grants grants({Grant{"h.db", "u", "p"}});
  ConnectionHistory history(grants, &grants.all().front());
  ASSERT_EQ(HardenConnection(handle, &history), SQLITE_OK);
  sqlite3* db = sql::DatabaseOf(handle);
  ASSERT_NE(db, nullptr);

  struct Switch {
    const char* name;
    int op;
    int value;
  } switches[] = {
      {"fts3 tokenizer", SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
      {"defensive", SQLITE_DBCONFIG_DEFENSIVE, 1},
      {"trusted schema", SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {"load extension", SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.name);
    int value = -1;
    ASSERT_EQ(sqlite3_db_config(db, s.op, -1, &value), SQLITE_OK);
    EXPECT_EQ(value, s.value);
  }
  for (auto [sql, value] : {std::pair{"PRAGMA cell_size_check", 1}, std::pair{"PRAGMA mmap_size", 0}}) {
    SCOPED_TRACE(sql);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), value);
    sqlite3_finalize(statement);
  }

  sqlite3_set_authorizer(db, nullptr, nullptr);
  EXPECT_EQ(sqlite3_exec(db, "SELECT fts3_tokenizer('evil', x'4141414141414141')", nullptr, nullptr, nullptr),
            SQLITE_ERROR);
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE v USING fts3(tokenize=evil)", nullptr, nullptr, nullptr),
            SQLITE_ERROR);
  EXPECT_EQ(sql::CommitAndClose(&handle), SQLITE_OK);
  fs::remove_all(dir);
}

// --- End to end ----------------------------------------------------------------

class Hardening : public UnpausedServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartWith({"DATABASENAME=h.db", "SECURITY=u|p"}));
    client_ = ConnectTo(server_);
    db_ = Use(client_);
    ASSERT_NE(db_, 0u);
  }

  // The handle of a USE of h.db that must succeed (0 after a test failure).
  static uint32_t Use(kelm::Client& client) {
    uint32_t db = 0;
    const kelm::Status s = client.Use("u", "p", "h.db", &db);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return db;
  }

  // Every value of a query, run as SELECT.
  Table Rows(std::string_view sql) {
    kelm::ResultSet result;
    const kelm::Status s = client_.QueryAll(db_, sql, &result);
    EXPECT_TRUE(s.ok()) << sql << ": " << s.ToString();
    return result.rows;
  }

  // The status of `sql` run as SELECT (its query finalised when it opened).
  int32_t SelectStatus(std::string_view sql) {
    kelm::Query query;
    const kelm::Status s = client_.Select(db_, sql, &query);
    if (s.ok()) {
      EXPECT_TRUE(client_.Finalize(query.handle).ok());
    }
    return s.code;
  }

  // The server still serves: this connection, and a new one with a USE of
  // its own.
  void ExpectServing() {
    EXPECT_TRUE(server_.Running());
    EXPECT_TRUE(client_.Exec(db_, "SELECT 1").ok());
    kelm::Client fresh = ConnectTo(server_);
    const uint32_t db = Use(fresh);
    kelm::ResultSet result;
    EXPECT_TRUE(fresh.QueryAll(db, "SELECT 40 + 2", &result).ok());
    EXPECT_EQ(result.rows, (Table{{"42"}}));
  }

  kelm::Client client_;
  uint32_t db_ = 0;
};

// Each statement is sent as EXEC and, when it is a query, as SELECT too.
TEST_F(Hardening, HostileSqlIsRefusedAndTheServerKeepsAnswering) {
  struct Case {
    const char* sql;
    std::vector<int32_t> statuses;
  } cases[] = {
      // fts3_tokenizer in both forms, in any spelling, wherever it appears.
      {"SELECT fts3_tokenizer('evil', x'4141414141414141')", {kSqliteAuth}},
      {"SELECT hex(fts3_tokenizer('simple'))", {kSqliteAuth}},
      {"SELECT FTS3_Tokenizer('porter')", {kSqliteAuth}},
      {"SELECT 1; SELECT fts3_tokenizer('simple')", {kSqliteAuth}},
      {"SELECT * FROM (SELECT fts3_tokenizer('unicode61') AS p)", {kSqliteAuth}},
      // In a view SQLite refuses it itself (the function is direct-only)
      // before the authorizer is asked.
      {"CREATE VIEW IF NOT EXISTS leak AS SELECT hex(fts3_tokenizer('simple')) AS p;"
       " SELECT * FROM leak",
       {kSqliteError, kSqliteAuth}},
      {"CREATE TABLE IF NOT EXISTS armed(x);"
       " CREATE TRIGGER IF NOT EXISTS arm AFTER INSERT ON armed"
       " BEGIN SELECT fts3_tokenizer('evil', x'4141414141414141'); END;"
       " INSERT INTO armed VALUES (1)",
       {kSqliteAuth}},
      // Extension loading is off, and the function refused besides.
      {"SELECT load_extension('libm.so.6')", {kSqliteError, kSqliteAuth}},
      {"SELECT load_extension('libm.so.6', 'sqlite3_extension_init')", {kSqliteError, kSqliteAuth}},
      // Process-wide settings, in statement and table-valued form, read or
      // set, with or without a schema, in any spelling.
      {"PRAGMA hard_heap_limit = 1", {kSqliteAuth}},
      {"PRAGMA hard_heap_limit", {kSqliteAuth}},
      {"SELECT * FROM pragma_hard_heap_limit", {kSqliteAuth}},
      {"PRAGMA soft_heap_limit = 1", {kSqliteAuth}},
      {"PRAGMA main.SOFT_HEAP_LIMIT(1)", {kSqliteAuth}},
      {"PRAGMA \"soft_heap_limit\" = 1", {kSqliteAuth}},
      {"SELECT * FROM pragma_soft_heap_limit", {kSqliteAuth}},
      {"SELECT count(*) FROM pragma_soft_heap_limit", {kSqliteAuth}},
      {"PRAGMA temp_store_directory = '/root'", {kSqliteAuth}},
      {"PRAGMA temp_store_directory", {kSqliteAuth}},
      {"PRAGMA data_store_directory = '/tmp'", {kSqliteAuth}},
      // Locking every other client out of the file.
      {"PRAGMA locking_mode = EXCLUSIVE", {kSqliteAuth}},
      {"PRAGMA main.locking_mode = exclusive", {kSqliteAuth}},
      {"PRAGMA Locking_Mode('EXCLUSIVE')", {kSqliteAuth}},
      {"ATTACH ':memory:' AS m; PRAGMA m.locking_mode = EXCLUSIVE", {kSqliteAuth}},
      // Undoing the hardening.
      {"PRAGMA trusted_schema = 1", {kSqliteAuth}},
      {"PRAGMA cell_size_check = OFF", {kSqliteAuth}},
      {"PRAGMA mmap_size = 268435456", {kSqliteAuth}},
      {"PRAGMA writable_schema = ON", {kSqliteAuth}},
      // Replacing the server's busy handler with a wait under the file's turn.
      {"PRAGMA busy_timeout = 60000", {kSqliteAuth}},
      {"PRAGMA busy_timeout(1)", {kSqliteAuth}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_THAT(client_.Exec(db_, c.sql).code, ::testing::AnyOfArray(c.statuses));
    if (std::string_view(c.sql).starts_with("SELECT")) {
      EXPECT_THAT(SelectStatus(c.sql), ::testing::AnyOfArray(c.statuses));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectServing());
  }

  // Nothing was changed: the settings read as HardenConnection left them.
  EXPECT_EQ(Rows("SELECT * FROM pragma_trusted_schema"), (Table{{"0"}}));
  EXPECT_EQ(Rows("SELECT * FROM pragma_cell_size_check"), (Table{{"1"}}));
  EXPECT_EQ(Rows("SELECT * FROM pragma_writable_schema"), (Table{{"0"}}));
  EXPECT_EQ(Rows("SELECT * FROM pragma_locking_mode"), (Table{{"normal"}}));
  EXPECT_EQ(Rows("SELECT * FROM pragma_busy_timeout"), (Table{{"0"}}));
  // After a write of this connection another one can still write the file,
  // which EXCLUSIVE locking would have kept to this one.
  ASSERT_TRUE(client_.Exec(db_, "CREATE TABLE w(x); INSERT INTO w VALUES (1)").ok());
  kelm::Client other = ConnectTo(server_);
  const uint32_t otherDb = Use(other);
  EXPECT_TRUE(other.Exec(otherDb, "INSERT INTO w VALUES (2)").ok());
  EXPECT_EQ(Rows("SELECT count(*) FROM w"), (Table{{"2"}}));
}

// The two requests that crashed the server: registering a tokenizer at a
// made-up address, then a table that uses it.
TEST_F(Hardening, TokenizerFromAnAddressCannotCrashTheServer) {
  EXPECT_EQ(client_.Exec(db_, "SELECT fts3_tokenizer('evil', x'4141414141414141')").code, kSqliteAuth);
  EXPECT_EQ(client_.Exec(db_, "CREATE VIRTUAL TABLE v USING fts3(tokenize=evil)").code, kSqliteError);
  ExpectServing();
  EXPECT_EQ(Rows("SELECT count(*) FROM sqlite_master WHERE name = 'v'"), (Table{{"0"}}));
}

// Defensive mode: SQL cannot write what would corrupt the file.
TEST_F(Hardening, DefensiveModeKeepsSqlFromCorruptingTheFile) {
  ASSERT_TRUE(
      client_.Exec(db_, "CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES ('a b')").ok());
  const Table version = Rows("SELECT * FROM pragma_schema_version");
  struct Case {
    const char* sql;
    int32_t status;
  } cases[] = {
      {"INSERT INTO f_data VALUES (99, x'00')", kSqliteError},  // a shadow table
      {"DELETE FROM f_idx", kSqliteError},
      {"PRAGMA schema_version = 1", 0},  // accepted, and ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(client_.Exec(db_, c.sql).code, c.status);
  }
  EXPECT_EQ(Rows("SELECT * FROM pragma_schema_version"), version);
  EXPECT_EQ(Rows("SELECT * FROM pragma_integrity_check"), (Table{{"ok"}}));
  EXPECT_EQ(Rows("SELECT rowid FROM f WHERE f MATCH 'b'"), (Table{{"1"}}));
}

// What a well-behaved client does keeps working: full-text search with the
// built-in tokenizers, JSON, R-tree and the ordinary PRAGMAs.
TEST_F(Hardening, FeaturesKeepWorking) {
  struct Case {
    const char* setup;  // run as EXEC, may be empty
    const char* query;  // run as SELECT
    Table rows;
  } cases[] = {
      // FTS3 and FTS4, with each built-in tokenizer and their functions.
      {"CREATE VIRTUAL TABLE f3 USING fts3(body);"
       " INSERT INTO f3 VALUES ('the quick brown fox'), ('lazy dogs')",
       "SELECT rowid FROM f3 WHERE f3 MATCH 'quick'",
       {{"1"}}},
      {"CREATE VIRTUAL TABLE f3p USING fts3(body, tokenize=porter); INSERT INTO f3p VALUES ('running')",
       "SELECT snippet(f3p, '[', ']') FROM f3p WHERE f3p MATCH 'runs'",
       {{"[running]"}}},
      {"CREATE VIRTUAL TABLE f4 USING fts4(body, tokenize=unicode61 \"remove_diacritics=1\");"
       " INSERT INTO f4 VALUES ('\xc3\x89lan vital')",
       "SELECT offsets(f4), hex(matchinfo(f4)) FROM f4 WHERE f4 MATCH 'elan'",
       {{"0 0 0 5", "0100000001000000010000000100000001000000"}}},
      {"CREATE VIRTUAL TABLE f4s USING fts4(body, tokenize=simple); INSERT INTO f4s VALUES ('Alpha Beta')",
       "SELECT count(*) FROM f4s WHERE f4s MATCH 'beta'",
       {{"1"}}},
      {"CREATE VIRTUAL TABLE tok USING fts3tokenize(porter)",
       "SELECT token FROM tok WHERE input = 'running jumps'",
       {{"run"}, {"jump"}}},
      // FTS5 with each built-in tokenizer, ranking and highlighting.
      {"CREATE VIRTUAL TABLE f5 USING fts5(title, body);"
       " INSERT INTO f5 VALUES ('one', 'the quick brown fox'), ('two', 'quick quick')",
       "SELECT title, highlight(f5, 1, '<', '>') FROM f5 WHERE f5 MATCH 'quick' ORDER BY bm25(f5)",
       {{"two", "<quick> <quick>"}, {"one", "the <quick> brown fox"}}},
      {"CREATE VIRTUAL TABLE f5p USING fts5(body, tokenize = 'porter unicode61');"
       " INSERT INTO f5p VALUES ('running')",
       "SELECT body FROM f5p WHERE f5p MATCH 'runs'",
       {{"running"}}},
      {"CREATE VIRTUAL TABLE f5a USING fts5(body, tokenize = ascii); INSERT INTO f5a VALUES ('Mixed CASE')",
       "SELECT body FROM f5a WHERE f5a MATCH 'case'",
       {{"Mixed CASE"}}},
      {"CREATE VIRTUAL TABLE f5t USING fts5(body, tokenize = trigram); INSERT INTO f5t VALUES ('abcdefg')",
       "SELECT body FROM f5t WHERE body LIKE '%cde%'",
       {{"abcdefg"}}},
      {"INSERT INTO f5(f5) VALUES ('optimize'); INSERT INTO f5(f5) VALUES ('integrity-check')",
       "SELECT count(*) FROM f5",
       {{"2"}}},
      // JSON.
      {"",
       "SELECT json_extract('{\"a\":[1,2,{\"b\":3}]}', '$.a[2].b'), '{\"k\":\"v\"}' ->> 'k'",
       {{"3", "v"}}},
      {"", "SELECT json_group_array(value) FROM json_each('[3,1,2]')", {{"[3,1,2]"}}},
      {"",
       "SELECT json_object('a', 1, 'b', json('[true]')), json_patch('{\"x\":1}', '{\"y\":2}')",
       {{"{\"a\":1,\"b\":[true]}", "{\"x\":1,\"y\":2}"}}},
      {"", "SELECT key, type FROM json_tree('{\"n\":null}') WHERE key = 'n'", {{"n", "null"}}},
      // R-tree.
      {"CREATE VIRTUAL TABLE box USING rtree(id, x0, x1, y0, y1);"
       " INSERT INTO box VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30)",
       "SELECT id FROM box WHERE x0 <= 5 AND x1 >= 5 AND y0 <= 5 AND y1 >= 5",
       {{"1"}}},
      {"CREATE VIRTUAL TABLE ibox USING rtree_i32(id, x0, x1); INSERT INTO ibox VALUES (7, -3, 3)",
       "SELECT id FROM ibox WHERE x1 > 0",
       {{"7"}}},
      // Ordinary PRAGMAs, in both forms, reading and setting.
      {"CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
       "SELECT name, type, \"notnull\" FROM pragma_table_info('parent')",
       {{"id", "INTEGER", "0"}, {"name", "TEXT", "1"}}},
      {"PRAGMA user_version = 7", "SELECT * FROM pragma_user_version", {{"7"}}},
      {"PRAGMA application_id = 1234", "SELECT * FROM pragma_application_id", {{"1234"}}},
      {"PRAGMA foreign_keys = ON; CREATE TABLE child(p REFERENCES parent(id))",
       "SELECT * FROM pragma_foreign_keys",
       {{"1"}}},
      {"PRAGMA busy_timeout; PRAGMA cache_size = -4000; PRAGMA journal_mode = WAL",
       "SELECT * FROM pragma_journal_mode",
       {{"wal"}}},
      {"PRAGMA mmap_size; PRAGMA locking_mode; PRAGMA trusted_schema; PRAGMA table_info(parent)",
       "SELECT * FROM pragma_integrity_check(100, 'main')",
       {{"ok"}}},
      {"PRAGMA wal_checkpoint(TRUNCATE); PRAGMA optimize; PRAGMA quick_check; PRAGMA foreign_key_check",
       "SELECT count(*) FROM pragma_index_list('parent')",
       {{"0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    if (*c.setup) {
      const kelm::Status s = client_.Exec(db_, c.setup);
      EXPECT_TRUE(s.ok()) << c.setup << ": " << s.ToString();
    }
    EXPECT_EQ(Rows(c.query), c.rows);
  }
  // Foreign keys, switched on above, are enforced.
  EXPECT_EQ(client_.Exec(db_, "INSERT INTO child VALUES (99)").code, 19);
}

}  // namespace
