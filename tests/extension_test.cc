// The typed client API against the real server, both through the protocol's
// extension and, with it turned off, through the original commands (the
// fallback): a table of values round-tripped and compared with what SQLite
// reads in-process from the same file, parameters, what EXEC changed, the
// one-trip query and its continuation, a schema change under the statement
// cache; then, through the extension only, SQLite's error texts, strangers,
// and cancel from a second connection; and the client against a stand-in
// for a server without the extension.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_database.h"
#include "tests/eventually.h"
#include "tests/loopback.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"
#include "wire/values.h"

using namespace kelm;

namespace {

class ExtensionTest : public UnpausedServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { StartWith({"DATABASENAME=t.db", "SECURITY=u|p"}); }

  DatabaseOptions Options(bool extension) {
    DatabaseOptions options;
    options.port = server_.port();
    options.user = "u";
    options.password = "p";
    options.database = "t.db";
    options.useExtensions = extension;
    return options;
  }

  Database OpenDb(bool extension, int32_t rowsPerFetch = kDefaultFetchRows) {
    DatabaseOptions options = Options(extension);
    options.rowsPerFetch = rowsPerFetch;
    Database db;
    const Status s = Database::Open(options, &db);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(db.extended(), extension);
    return db;
  }

  Database Open() { return OpenDb(GetParam()); }
};

// The value SQLite itself reads in-process from column `column` of `row` of
// `sql` in the server's file.
std::vector<kelm::Value> ReadDirect(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<kelm::Value> values;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    switch (sqlite3_column_type(statement, 0)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(statement, 0)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(statement, 0));
        break;
      case SQLITE_TEXT:
        values.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                        static_cast<size_t>(sqlite3_column_bytes(statement, 0))));
        break;
      case SQLITE_BLOB: {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        values.push_back(kelm::Value::FromBlob(
            std::string(blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(statement, 0)))));
        break;
      }
      default:
        values.emplace_back();
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return values;
}

// What the original commands make of a value: its text up to the first NUL
// byte, NULL as the empty text.
kelm::Value AsOriginalText(const kelm::Value& value) {
  const std::string text = value.ToText();
  return kelm::Value(text.substr(0, text.find('\0')));
}

std::string Describe(const kelm::Value& value) {
  return "type " + std::to_string(static_cast<int>(value.type())) + " (" +
         std::to_string(value.AsText().size()) + " bytes) " + value.ToText().substr(0, 40);
}

TEST_P(ExtensionTest, ValuesRoundTripExactlyAsSqliteReadsThem) {
  Database db = Open();
  ASSERT_TRUE(db.Exec("CREATE TABLE v(k INTEGER PRIMARY KEY, x)").ok());
  const std::vector<kelm::Value> values = {
      kelm::Value(std::numeric_limits<int64_t>::min()),
      kelm::Value(std::numeric_limits<int64_t>::max()),
      kelm::Value(0),
      kelm::Value(-1),
      kelm::Value(-0.0),
      kelm::Value(std::numeric_limits<double>::denorm_min()),
      kelm::Value(1e308),
      kelm::Value(0.1),
      kelm::Value(std::string("nul\0inside", 10)),
      kelm::Value(std::string("\xff\xfe", 2)),
      kelm::Value("\xf0\x9f\x98\x80 four-byte"),
      kelm::Value(""),
      kelm::Value(),
      kelm::Value::FromBlob(""),
      kelm::Value::FromBlob(std::string("\0", 1)),
      kelm::Value::FromBlob(std::string(1000000, '\xff')),
  };
  for (size_t i = 0; i < values.size(); ++i) {
    const Status s = db.Exec("INSERT INTO v VALUES (?, ?)", {static_cast<int64_t>(i), values[i]});
    ASSERT_TRUE(s.ok()) << i << ": " << s.ToString();
  }
  // The original commands cannot carry a value holding the byte 0xFF, so
  // the fallback reads the others.
  const char* read_sql =
      GetParam() ? "SELECT x FROM v ORDER BY k"
                 : "SELECT x FROM v WHERE ifnull(instr(CAST(x AS BLOB), x'ff'), 0) = 0 ORDER BY k";
  const std::vector<kelm::Value> stored = ReadDirect(server_.Path("t.db"), read_sql);
  Rows rows;
  ASSERT_TRUE(db.Query(read_sql, &rows).ok());
  std::vector<Row> read;
  ASSERT_TRUE(rows.All(&read).ok()) << rows.status().ToString();
  ASSERT_EQ(stored.size(), GetParam() ? values.size() : values.size() - 2);
  ASSERT_EQ(read.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    // Through the extension the parameter is bound as it is, and the row
    // carries it exactly; the fallback writes parameters as literals and
    // reads every value as text.
    if (GetParam()) {
      EXPECT_TRUE(stored[i] == values[i]) << i << ": " << Describe(stored[i]);
      EXPECT_TRUE(read[i][0] == stored[i]) << i << ": " << Describe(read[i][0]);
    } else {
      EXPECT_TRUE(read[i][0] == AsOriginalText(stored[i])) << i << ": " << Describe(read[i][0]);
    }
  }
  if (GetParam()) {
    // NULL and the empty text are told apart.
    EXPECT_TRUE(read[11][0].IsText());
    EXPECT_TRUE(read[12][0].IsNull());
    EXPECT_TRUE(std::signbit(read[4][0].AsReal()));
  }
}

TEST_P(ExtensionTest, ParametersBindByPositionNumberAndName) {
  Database db = Open();
  ASSERT_TRUE(db.Exec("CREATE TABLE p(a, b, c)").ok());
  ExecResult changed;
  Status s = db.Exec("INSERT INTO p VALUES (?1, ?2, ?3)", {1, "it's -- not a comment", nullptr}, &changed);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(changed.changes, 1);
  s = db.Exec("INSERT INTO p VALUES (:a, @b, $c)", {{":a", 2}, {"@b", "?"}, {"$c", -7}}, &changed);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(changed.changes, 1);
  EXPECT_EQ(changed.lastInsertRowid, 2);
  s = db.Exec("UPDATE p SET c = ? WHERE a >= ?", {0, 1}, &changed);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(changed.changes, 2);
  Rows rows;
  ASSERT_TRUE(
      db.Query("SELECT a, b FROM p WHERE b = ? ORDER BY rowid", {"it's -- not a comment"}, &rows).ok());
  std::vector<Row> read;
  ASSERT_TRUE(rows.All(&read).ok());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0][0].ToText(), "1");
  // A value missing or left over is refused and nothing runs.
  EXPECT_FALSE(db.Exec("INSERT INTO p VALUES (?, ?, ?)", {1, 2}).ok());
  EXPECT_FALSE(db.Exec("INSERT INTO p VALUES (?, ?, ?)", {1, 2, 3, 4}).ok());
  EXPECT_FALSE(db.Exec("INSERT INTO p VALUES (:a, :b, :c)", {{":a", 1}, {":b", 2}}).ok());
  EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT count(*) FROM p")[0].AsInteger(), 2);
}

TEST_P(ExtensionTest, RowsContinueAcrossRepliesAndTheQueryIsReleased) {
  Database db = OpenDb(GetParam(), 2);
  ASSERT_TRUE(db.Exec("CREATE TABLE r(i)").ok());
  ASSERT_TRUE(db.Exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5) "
                      "INSERT INTO r SELECT i FROM c")
                  .ok());
  for (int wanted : {0, 2, 5, 7}) {
    Rows rows;
    ASSERT_TRUE(db.Query("SELECT i FROM r WHERE i <= ? ORDER BY i", {wanted}, &rows).ok());
    ASSERT_EQ(rows.columns().size(), 1u);
    EXPECT_EQ(rows.columns()[0].name, "i");
    int64_t expected = 1;
    for (const Row& row : rows) EXPECT_EQ(row[0].ToText(), std::to_string(expected++));
    EXPECT_TRUE(rows.status().ok()) << rows.status().ToString();
    EXPECT_EQ(expected - 1, std::min(wanted, 5));
  }
  // A query left half read is finalized when its Rows goes: the next
  // request pairs with its own reply.
  {
    Rows rows;
    ASSERT_TRUE(db.Query("SELECT i FROM r", &rows).ok());
    Row row;
    ASSERT_TRUE(rows.Next(&row));
  }
  ExecResult changed;
  ASSERT_TRUE(db.Exec("DELETE FROM r WHERE i > ?", {3}, &changed).ok());
  EXPECT_EQ(changed.changes, 2);
}

// Rows keep their next FETCH on its way while the caller reads a reply: at
// every batch size every row arrives once and in order.
TEST_P(ExtensionTest, RowsFetchedAheadArriveWholeAndInOrder) {
  for (int32_t batch : {1, 2, 999}) {
    SCOPED_TRACE("rows per fetch " + std::to_string(batch));
    Database db = OpenDb(GetParam(), batch);
    Rows rows;
    ASSERT_TRUE(db.Query("WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 2500) "
                         "SELECT x, 'v' || x FROM s",
                         &rows)
                    .ok());
    int64_t expected = 0;
    for (const Row& row : rows) {
      ++expected;
      ASSERT_EQ(row[0].AsInteger(), expected);
      ASSERT_EQ(row[1].ToText(), "v" + std::to_string(expected));
    }
    EXPECT_TRUE(rows.status().ok()) << rows.status().ToString();
    EXPECT_EQ(expected, 2500);
    EXPECT_TRUE(db.Exec("SELECT 1").ok());
  }
}

// While a FETCH of open rows is on its way, every other request on the
// connection (the Database's, a second Rows', a raw one, the liveness check)
// reads its reply first and keeps it for the rows: each reply stays with its
// request, and the rows go on where they were.
TEST_P(ExtensionTest, RequestsBetweenBatchesOfOpenRowsKeepEveryReplyInStep) {
  Database db = OpenDb(GetParam(), 3);
  ASSERT_TRUE(db.Exec("CREATE TABLE r(i)").ok());
  ASSERT_TRUE(db.Exec("CREATE TABLE log(x)").ok());
  ASSERT_TRUE(db.Exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20) "
                      "INSERT INTO r SELECT i FROM c")
                  .ok());
  Rows first;
  ASSERT_TRUE(db.Query("SELECT i FROM r ORDER BY i", &first).ok());
  Row row;
  ASSERT_TRUE(first.Next(&row));
  EXPECT_EQ(row[0].AsInteger(), 1);
  EXPECT_TRUE(db.client().Idle());
  ASSERT_TRUE(db.Exec("INSERT INTO log VALUES (?)", {1}).ok());
  ASSERT_TRUE(db.client().Exec(db.handle(), "INSERT INTO log VALUES (2)").ok());
  ASSERT_TRUE(db.ExecMany("INSERT INTO log VALUES (?)", std::vector<Parameters>{{3}, {4}}).ok());
  {
    Rows count;
    ASSERT_TRUE(db.Query("SELECT count(*) FROM log", &count).ok());
    ASSERT_TRUE(count.Next(&row));
    EXPECT_EQ(row[0].AsInteger(), 4);
  }
  // Two rows read in turns: only one of them has a FETCH ahead at a time.
  Rows second;
  ASSERT_TRUE(db.Query("SELECT i * 100 FROM r ORDER BY i", &second).ok());
  std::vector<int64_t> firstRead, secondRead;
  for (bool more = true; more;) {
    more = false;
    if (first.Next(&row)) {
      firstRead.push_back(row[0].AsInteger());
      more = true;
    }
    for (int i = 0; i < 2 && second.Next(&row); ++i) {
      secondRead.push_back(row[0].AsInteger());
      more = true;
    }
  }
  EXPECT_TRUE(first.status().ok()) << first.status().ToString();
  EXPECT_TRUE(second.status().ok()) << second.status().ToString();
  std::vector<int64_t> firstWanted, secondWanted;
  for (int64_t i = 1; i <= 20; ++i) {
    if (i > 1) firstWanted.push_back(i);
    secondWanted.push_back(i * 100);
  }
  EXPECT_EQ(firstRead, firstWanted);
  EXPECT_EQ(secondRead, secondWanted);
  EXPECT_EQ(db.client().connection(), 1u);
  EXPECT_TRUE(db.Close().ok());
}

// Rows left with a FETCH on its way (closed, destroyed, or replaced by the
// next query's) read and drop its reply before FINALIZE: the requests after
// them get their own replies.
TEST_P(ExtensionTest, RowsLeftWithAFetchAheadLeaveTheConnectionInStep) {
  Database db = OpenDb(GetParam(), 2);
  ASSERT_TRUE(db.Exec("CREATE TABLE r(i)").ok());
  ASSERT_TRUE(db.Exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50) "
                      "INSERT INTO r SELECT i FROM c")
                  .ok());
  enum class Leave { kClose, kDestroy, kReplace };
  for (Leave leave : {Leave::kClose, Leave::kDestroy, Leave::kReplace}) {
    SCOPED_TRACE(static_cast<int>(leave));
    Row row;
    {
      Rows rows;
      ASSERT_TRUE(db.Query("SELECT i FROM r ORDER BY i", &rows).ok());
      ASSERT_TRUE(rows.Next(&row));
      if (leave == Leave::kClose) {
        EXPECT_TRUE(rows.Close().ok());
      }
      if (leave == Leave::kReplace) {
        ASSERT_TRUE(db.Query("SELECT 6 * 7", &rows).ok());
        ASSERT_TRUE(rows.Next(&row));
        EXPECT_EQ(row[0].AsInteger(), 42);
      }
    }
    Rows after;
    ASSERT_TRUE(db.Query("SELECT sum(i) FROM r", &after).ok());
    ASSERT_TRUE(after.Next(&row));
    EXPECT_EQ(row[0].AsInteger(), 1275);
    EXPECT_FALSE(after.Next(&row));
    EXPECT_TRUE(after.status().ok()) << after.status().ToString();
  }
  EXPECT_EQ(db.client().connection(), 1u);
}

TEST_P(ExtensionTest, ACachedStatementFollowsASchemaChange) {
  Database db = Open();
  ASSERT_TRUE(db.Exec("CREATE TABLE s(a)").ok());
  ASSERT_TRUE(db.Exec("INSERT INTO s VALUES (1)").ok());
  for (size_t columns : {1u, 2u}) {
    Rows rows;
    ASSERT_TRUE(db.Query("SELECT * FROM s", &rows).ok());
    EXPECT_EQ(rows.columns().size(), columns);
    std::vector<Row> read;
    ASSERT_TRUE(rows.All(&read).ok());
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].size(), columns);
    if (columns == 1) {
      ASSERT_TRUE(db.Exec("ALTER TABLE s ADD COLUMN b DEFAULT 'x'").ok());
    }
  }
}

// A value's number and text as SQLite itself converts the same value in
// process: sqlite3_column_int64, _double and _text of it bound to "SELECT ?".
struct Converted {
  int64_t integer;
  double real;
  std::string text;
};

Converted ConvertedBySqlite(const kelm::Value& value) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT ?", -1, &statement, nullptr), SQLITE_OK);
  const std::string_view bytes = value.AsText();
  switch (value.type()) {
    case ValueType::kInteger:
      sqlite3_bind_int64(statement, 1, value.AsInteger());
      break;
    case ValueType::kReal:
      sqlite3_bind_double(statement, 1, value.AsReal());
      break;
    case ValueType::kText:
      sqlite3_bind_text(statement, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      break;
    case ValueType::kBlob:
      sqlite3_bind_blob(statement, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      break;
    default:
      break;
  }
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // Each conversion of its own value: SQLite converts a value in place.
  Converted converted{sqlite3_column_int64(statement, 0), 0, ""};
  sqlite3_reset(statement);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  converted.real = sqlite3_column_double(statement, 0);
  sqlite3_reset(statement);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  converted.text.assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return converted;
}

TEST(ValueConversions, AsSqlitesColumnFunctionsConvert) {
  const std::vector<std::string> texts = {
      "42",
      " -7x",
      "3.9",
      "-3.9",
      "1e3 m",
      " -.5",
      ".",
      "-",
      "+5",
      "abc",
      "",
      "0x10",
      "  12  ",
      "\t\n7",
      "00012",
      "1e",
      "1e+",
      "1.",
      "-0",
      "-abc",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999999",
      "-123456789012345678901234567890",
      "123456789012345678.0",
      "0.1",
      "3.14159265358979",
      std::string("5\0 6", 4),
      "\xef\xbc\x95",
  };
  // Texts that are wholly a number in exponent form, as SQLite writes a
  // large or small REAL: their integer is that of the REAL they write.
  const std::vector<std::string> exponentTexts = {
      "1e3",
      " 1.5e+2 ",
      "2.5E-1",
      "-1.0e+300",
      "1.0e-05",
      "1e400",
      "-1e400",
      "1e-400",
      "0.000000000000000000001e330",
      "1000000000000000000000e-330",
      "1e99999999999999999999999",
      "1.7976931348623157e308",
      "4.9e-324",
      "-9.22337203685478e+18",
  };
  std::vector<kelm::Value> values;
  for (const std::string& text : texts) {
    values.emplace_back(text);
    values.push_back(kelm::Value::FromBlob(text));
  }
  for (const std::string& text : exponentTexts) {
    SCOPED_TRACE(text);
    for (const kelm::Value& value : {kelm::Value(text), kelm::Value::FromBlob(text)}) {
      const Converted expected = ConvertedBySqlite(value);
      EXPECT_EQ(value.AsReal(), expected.real);
      EXPECT_EQ(value.AsInteger(), ConvertedBySqlite(kelm::Value(expected.real)).integer);
    }
  }
  for (double real : {2.9, -2.9, 1e19, -1e19, 9.2233720368547758e18, -9.2233720368547758e18, 0.1, -0.0, 1e300,
                      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::denorm_min()}) {
    values.emplace_back(real);
  }
  for (int64_t integer :
       {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    values.emplace_back(integer);
  }
  values.emplace_back();
  for (const kelm::Value& value : values) {
    SCOPED_TRACE(Describe(value) + " " + value.ToText());
    const Converted expected = ConvertedBySqlite(value);
    EXPECT_EQ(value.AsInteger(), expected.integer);
    const double real = value.AsReal();
    EXPECT_EQ(std::memcmp(&expected.real, &real, sizeof real), 0) << real << " against " << expected.real;
    EXPECT_EQ(value.ToText(), expected.text);
  }
}

// What a number stored by one path reads as through the other: the same
// integer, real and text through the same calls, whichever way it came.
TEST_P(ExtensionTest, NumbersReadTheSameThroughEitherPath) {
  Database db = Open();
  ASSERT_TRUE(db.Exec("CREATE TABLE n(k INTEGER PRIMARY KEY, x)").ok());
  ASSERT_TRUE(db.Exec("INSERT INTO n(x) VALUES (42), (-7), (2.5), (0.1), (-1e300), (1e-5), "
                      "(9223372036854775807), ('17'), (' 3.5 apples'), (NULL), ('')")
                  .ok());
  Rows rows;
  ASSERT_TRUE(db.Query("SELECT x FROM n ORDER BY k", &rows).ok());
  std::vector<Row> read;
  ASSERT_TRUE(rows.All(&read).ok());
  const std::vector<kelm::Value> stored = ReadDirect(server_.Path("t.db"), "SELECT x FROM n ORDER BY k");
  ASSERT_EQ(read.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(Describe(stored[i]));
    const Converted expected = ConvertedBySqlite(stored[i]);
    EXPECT_EQ(read[i][0].AsInteger(), expected.integer);
    EXPECT_EQ(read[i][0].AsReal(), expected.real);
    EXPECT_EQ(read[i][0].ToText(), expected.text);
  }
  // NULL and '' read alike through the original commands, as the header says.
  EXPECT_EQ(read[9][0].IsNull(), GetParam());
  EXPECT_TRUE(read[10][0].IsText());
}

// A Database that goes with a transaction open rolls it back, however it
// goes; what was committed stays, and the file is free for the next writer.
TEST_P(ExtensionTest, ATransactionLeftOpenIsRolledBack) {
  {
    Database db = Open();
    ASSERT_TRUE(db.Exec("CREATE TABLE q(a)").ok());
    ASSERT_TRUE(db.Exec("INSERT INTO q VALUES (1), (2)").ok());
  }
  enum class Way { kDestroyed, kClosed, kMovedOver, kFailedStatement };
  for (Way way : {Way::kDestroyed, Way::kClosed, Way::kMovedOver, Way::kFailedStatement}) {
    SCOPED_TRACE(static_cast<int>(way));
    {
      Database db = Open();
      ASSERT_TRUE(db.Exec("BEGIN").ok());
      ASSERT_TRUE(db.Exec("DELETE FROM q").ok());
      ASSERT_TRUE(db.Exec("INSERT INTO q VALUES (?)", {99}).ok());
      if (way == Way::kFailedStatement) {
        EXPECT_FALSE(db.Exec("INSERT INTO nosuch VALUES (1)").ok());
      } else if (way == Way::kClosed) {
        EXPECT_TRUE(db.Close().ok());
      } else if (way == Way::kMovedOver) {
        db = Open();
      }
    }
    EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT group_concat(a) FROM q")[0].ToText(), "1,2");
  }
  Database db = Open();
  ASSERT_TRUE(db.Exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(db.Exec("INSERT INTO q VALUES (3)").ok());
  ASSERT_TRUE(db.Exec("COMMIT").ok());
  EXPECT_TRUE(db.Close().ok());
  EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT count(*) FROM q")[0].AsInteger(), 3);
}

// Any statement that returns rows returns them through the extension's
// QUERY, whatever its first word. The original SELECT runs the reading ones
// only; a statement that writes is refused before anything runs.
TEST_P(ExtensionTest, StatementsThatReturnRowsReturnThem) {
  Database db = Open();
  ASSERT_TRUE(db.Exec("CREATE TABLE r(id INTEGER PRIMARY KEY, name TEXT)").ok());
  struct Case {
    const char* sql;
    std::vector<std::string> firstColumn;  // empty: refused through the original commands
  };
  const Case cases[] = {
      {"PRAGMA table_info(r)", {"0", "1"}},
      {"pragma table_info('r')", {"0", "1"}},
      {"WITH w(i) AS (VALUES (1), (2)) SELECT i FROM w", {"1", "2"}},
      {"INSERT INTO r(name) VALUES ('a'), ('b') RETURNING id", {}},
      {"  /* new */ insert INTO r(name) VALUES ('c') RETURNING id", {}},
      {"UPDATE r SET name = upper(name) WHERE id <= 2 RETURNING id", {}},
      {"DELETE FROM r WHERE id = 1 RETURNING id", {}},
      {"REPLACE INTO r VALUES (2, 'z') RETURNING name", {}},
  };
  const std::vector<std::vector<std::string>> returned = {{"0", "1"}, {"0", "1"}, {"1", "2"}, {"1", "2"},
                                                          {"3"},      {"1", "2"}, {"1"},      {"z"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sql);
    Rows rows;
    const Status s = db.Query(cases[i].sql, &rows);
    if (!GetParam() && cases[i].firstColumn.empty()) {
      EXPECT_EQ(s.code, kErrorNotSupported) << s.ToString();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::vector<std::string> got;
    for (const Row& row : rows) got.push_back(row[0].ToText());
    EXPECT_TRUE(rows.status().ok()) << rows.status().ToString();
    EXPECT_EQ(got, returned[i]);
  }
  // EXPLAIN gives its program's rows either way.
  Rows rows;
  ASSERT_TRUE(db.Query("EXPLAIN SELECT * FROM r", &rows).ok());
  std::vector<Row> program;
  ASSERT_TRUE(rows.All(&program).ok());
  EXPECT_GT(program.size(), 2u);
  // Refused writes ran nothing.
  if (!GetParam()) {
    EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT count(*) FROM r")[0].AsInteger(), 0);
  }
}

// ExecMany runs all its rows or none: in autocommit as one transaction,
// inside one under a savepoint of its own; a failing row anywhere, also in
// a later request of a call that takes several, undoes the call.
TEST_P(ExtensionTest, ExecManyIsAllOrNothing) {
  Database db = Open();
  ASSERT_TRUE(db.Exec("CREATE TABLE m(id INTEGER PRIMARY KEY, body)").ok());
  struct Case {
    const char* name;
    bool inTransaction;
    bool failing;  // a row whose id is taken
    bool large;    // rows that take several bulk requests
  };
  const Case cases[] = {
      {"autocommit", false, false, false},
      {"autocommit, failing row", false, true, false},
      {"transaction", true, false, false},
      {"transaction, failing row", true, true, false},
      {"autocommit, large", false, false, true},
      {"autocommit, large, failing row in the last request", false, true, true},
      {"transaction, large, failing row in the last request", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DELETE FROM m").ok());
    ASSERT_TRUE(db.Exec("INSERT INTO m VALUES (1000, 'before')").ok());
    ParameterRows rows;
    const std::string big(c.large ? kExecManyRequestBytes / 4 : 10u, 'x');
    const int count = c.large ? static_cast<int>(kExecManyRequestBytes / big.size()) + 2 : 5;
    for (int i = 0; i < count; ++i) rows.AddRow(i + 1, kelm::Value::FromBlob(big));
    if (c.failing) rows.AddRow(1000, "taken");
    if (c.inTransaction) {
      ASSERT_TRUE(db.Exec("BEGIN").ok());
    }
    ExecResult changed;
    const Status s = db.ExecMany("INSERT INTO m VALUES (?, ?)", rows, &changed);
    if (c.failing) {
      EXPECT_EQ(s.code, SQLITE_CONSTRAINT) << s.ToString();
    } else {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(changed.changes, count);
      EXPECT_EQ(changed.lastInsertRowid, count);
    }
    if (c.inTransaction) {
      // The transaction is still open and still holds what came before.
      EXPECT_TRUE(db.Exec("INSERT INTO m VALUES (2000, 'after')").ok());
      ASSERT_TRUE(db.Exec("COMMIT").ok());
    }
    const int64_t stored = ReadDirect(server_.Path("t.db"), "SELECT count(*) FROM m")[0].AsInteger();
    EXPECT_EQ(stored, (c.failing ? 0 : count) + 1 + (c.inTransaction ? 1 : 0));
  }
  // Named and positional rows bind as Exec binds them.
  ASSERT_TRUE(db.Exec("DELETE FROM m").ok());
  ASSERT_TRUE(
      db.ExecMany("INSERT INTO m VALUES (:i, :b)", {{{":i", 1}, {":b", "one"}}, {{":b", "two"}, {":i", 2}}})
          .ok());
  EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT group_concat(id || body) FROM m")[0].ToText(),
            "1one,2two");
  ExecResult none{5, 5};
  EXPECT_TRUE(db.ExecMany("INSERT INTO m VALUES (?, ?)", ParameterRows(), &none).ok());
  EXPECT_EQ(none.changes, 0);
}

// A stream of rows is all or nothing as ExecMany is: finished, failing at
// its last row, inside a transaction, or dropped before Finish.
TEST_P(ExtensionTest, ExecManyStreamIsAllOrNothing) {
  Database db = Open();
  ASSERT_TRUE(db.Exec("CREATE TABLE st(id INTEGER PRIMARY KEY, body)").ok());
  enum class End { kFinished, kFailingRow, kDropped };
  struct Case {
    const char* name;
    bool inTransaction;
    End end;
  };
  const Case cases[] = {
      {"autocommit", false, End::kFinished},
      {"autocommit, failing row", false, End::kFailingRow},
      {"autocommit, dropped", false, End::kDropped},
      {"transaction", true, End::kFinished},
      {"transaction, failing row", true, End::kFailingRow},
      {"transaction, dropped", true, End::kDropped},
  };
  // Rows enough for several requests.
  const std::string body(kExecManyRequestBytes / 16, 'z');
  const int count = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DELETE FROM st").ok());
    ASSERT_TRUE(db.Exec("INSERT INTO st VALUES (1000, 'before')").ok());
    if (c.inTransaction) {
      ASSERT_TRUE(db.Exec("BEGIN").ok());
    }
    {
      ExecManyStream stream;
      ASSERT_TRUE(db.BeginExecMany("INSERT INTO st VALUES (?, ?)", &stream).ok());
      for (int i = 1; i <= count; ++i) stream.AddRow(i, body);
      if (c.end == End::kFailingRow) stream.AddRow(1000, "taken");
      if (c.end != End::kDropped) {
        ExecResult changed;
        const Status s = stream.Finish(&changed);
        if (c.end == End::kFailingRow) {
          EXPECT_EQ(s.code, SQLITE_CONSTRAINT) << s.ToString();
        } else {
          ASSERT_TRUE(s.ok()) << s.ToString();
          EXPECT_EQ(changed.changes, count);
          EXPECT_EQ(changed.lastInsertRowid, count);
        }
      }
    }
    if (c.inTransaction) {
      EXPECT_TRUE(db.Exec("INSERT INTO st VALUES (2000, 'after')").ok());
      ASSERT_TRUE(db.Exec("COMMIT").ok());
    }
    const int64_t stored = ReadDirect(server_.Path("t.db"), "SELECT count(*) FROM st")[0].AsInteger();
    EXPECT_EQ(stored, (c.end == End::kFinished ? count : 0) + 1 + (c.inTransaction ? 1 : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, ExtensionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Extension" : "Original"; });

class ExtensionOnlyTest : public ExtensionTest {};

TEST_F(ExtensionOnlyTest, TheServerListsItsExtensions) {
  Client client = ConnectTo(server_);
  ServerExtensions offered;
  ASSERT_TRUE(DiscoverExtensions(client, &offered).ok());
  EXPECT_EQ(offered.version, kExtensionVersion);
  for (const char* name : kExtensionNames) EXPECT_TRUE(offered.Has(name)) << name;
}

TEST_F(ExtensionOnlyTest, FailuresCarrySqlitesTextAndExtendedCode) {
  Database db = OpenDb(true);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(a UNIQUE, b NOT NULL, c CHECK (c > 0))").ok());
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1, 1, 1)").ok());
  struct Case {
    const char* sql;
    int32_t code;
    int32_t extended;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT * FROM nosuch", SQLITE_ERROR, SQLITE_ERROR, "no such table: nosuch"},
      {"INSERT INTO t VALUES (1, 2, 2)", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE,
       "UNIQUE constraint failed: t.a"},
      {"INSERT INTO t VALUES (2, 2, 0)", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_CHECK,
       "CHECK constraint failed: c > 0"},
      {"INSERT INTO t VALUES (3, NULL, 1)", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_NOTNULL,
       "NOT NULL constraint failed: t.b"},
      {"SELEC 1", SQLITE_ERROR, SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"ATTACH 'other.db' AS o", SQLITE_AUTH, SQLITE_AUTH, "not authorized"},
  };
  for (const Case& c : cases) {
    Status s = db.Exec(c.sql);
    EXPECT_EQ(s.code, c.code) << c.sql;
    EXPECT_EQ(s.extended, c.extended) << c.sql;
    EXPECT_EQ(s.message, c.message) << c.sql;
    Rows rows;
    s = db.Query(c.sql, &rows);
    EXPECT_EQ(s.message, c.message) << c.sql;
  }
  // Access denied, and a handle this connection has not proved, tell a
  // stranger nothing: a status and no payload.
  Client stranger = ConnectTo(server_);
  uint32_t handle = 0;
  EXPECT_EQ(stranger.Use("u", "wrong", "t.db", &handle).code, kStatusAccessDenied);
  for (int32_t command : {kCmdExecOne, kCmdQuery, kCmdCancel}) {
    std::string payload;
    wire::AppendRequest(&payload, "SELECT 1", {});
    MessageHeader request;
    request.COMMAND = command;
    request.DBHANDLE = db.handle();
    Reply reply;
    ASSERT_TRUE(stranger.Call(request, payload, &reply).ok());
    EXPECT_EQ(reply.header.STATUS, kStatusNoDatabase) << command;
    EXPECT_EQ(reply.header.PAYLOADLEN, 0) << command;
  }
}

// Named values bind their names; the unnamed ones then bind, in order, the
// numbers that no name took. Every number up to the highest needs exactly
// one value, also one that no placeholder uses; anything else is 25 and runs
// nothing.
TEST_F(ExtensionOnlyTest, ParametersMixedRepeatedAndWithGaps) {
  Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "t.db");
  struct Case {
    const char* sql;
    std::vector<std::pair<std::string, int64_t>> values;  // name ("" for none), integer
    int32_t status;
    std::string outcome;  // the row's integers joined by spaces, or the failure's message
  };
  const Case cases[] = {
      {"SELECT :a, ?", {{":a", 1}, {"", 2}}, SQLITE_OK, "1 2"},
      {"SELECT :a, ?", {{"", 2}, {":a", 1}}, SQLITE_OK, "1 2"},
      {"SELECT ?1, ?2", {{"?2", 2}, {"", 1}}, SQLITE_OK, "1 2"},
      {"SELECT ?, :b, ?", {{"", 1}, {"", 3}, {":b", 2}}, SQLITE_OK, "1 2 3"},
      {"SELECT :a", {{":a", 1}, {":a", 2}}, SQLITE_RANGE, "two values for parameter :a"},
      {"SELECT :a, ?", {{":a", 1}, {"?1", 2}}, SQLITE_RANGE, "no parameter named ?1"},
      {"SELECT ?1, ?2", {{"?1", 1}, {"?1", 2}}, SQLITE_RANGE, "two values for parameter ?1"},
      {"SELECT :a", {{":a", 1}, {"", 2}}, SQLITE_RANGE, "2 values for 1 parameters"},
      {"SELECT ?1, ?3", {{"", 1}, {"", 3}}, SQLITE_RANGE, "no value for parameter ?3"},
      {"SELECT ?1, ?3", {{"", 1}, {"", 2}, {"", 3}}, SQLITE_OK, "1 3"},
      {"SELECT ?1, ?3", {{"?3", 3}, {"?1", 1}}, SQLITE_RANGE, "no value for parameter ?2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + (" with " + std::to_string(c.values.size()) + " values"));
    std::vector<WireParameter> parameters;
    for (const auto& [name, integer] : c.values) {
      WireParameter parameter;
      parameter.name = name;
      parameter.value.type = ValueType::kInteger;
      parameter.value.integer = integer;
      parameters.push_back(parameter);
    }
    std::string payload;
    wire::AppendRequest(&payload, c.sql, parameters);
    MessageHeader request;
    request.COMMAND = kCmdQuery;
    request.DBHANDLE = db;
    request.ROWCOUNT = 10;
    Reply reply;
    ASSERT_TRUE(client.Call(request, payload, &reply).ok());
    EXPECT_EQ(reply.header.STATUS, c.status);
    wire::Reader reader(reply.payload);
    std::string outcome;
    if (c.status == SQLITE_OK) {
      uint32_t columns = 0;
      ASSERT_TRUE(reader.U32(&columns));
      std::string_view skipped;
      for (uint32_t column = 0; column < 2 * columns; ++column) ASSERT_TRUE(reader.Bytes(&skipped));
      for (uint32_t column = 0; column < columns; ++column) {
        WireValue value;
        ASSERT_TRUE(reader.Value(&value));
        outcome += (column == 0 ? "" : " ") + std::to_string(value.integer);
      }
    } else {
      int32_t extended = 0;
      std::string_view message;
      ASSERT_TRUE(reader.Failure(&extended, &message));
      outcome = message;
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// No reply payload is larger than 256 MiB: a row that would be fails its
// query with 18 and a text that says how to read it, in pieces.
TEST_F(ExtensionOnlyTest, ARowLargerThanAReplyMayCarryIsRefusedWithAText) {
  Database db = OpenDb(true);
  constexpr const char* kLargeValue = "zeroblob(268435452)";  // a typed row of 256 MiB and 1 byte
  Rows rows;
  Status s = db.Query(std::string("SELECT ") + kLargeValue, &rows);
  EXPECT_EQ(s.code, SQLITE_TOOBIG);
  EXPECT_EQ(
      s.message,
      "a row is larger than one reply may carry (256 MiB); read its large values in pieces, with substr()");
  s = db.Query(std::string("SELECT length(substr(") + kLargeValue + ", 200000001, 100000000))", &rows);
  ASSERT_TRUE(s.ok()) << s.ToString();
  std::vector<Row> read;
  ASSERT_TRUE(rows.All(&read).ok());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0][0].AsInteger(), 68435452);
}

TEST_F(ExtensionOnlyTest, AQueryWhoseRowsFitTheFirstReplyIsFinishedInOneTrip) {
  Database db = OpenDb(true);
  ASSERT_TRUE(db.Exec("CREATE TABLE o(i INTEGER, t TEXT)").ok());
  ASSERT_TRUE(db.Exec("INSERT INTO o VALUES (1, 'a'), (2, 'b'), (3, 'c')").ok());
  for (int32_t wanted : {3, 4, 2, 0}) {
    std::string payload;
    wire::AppendRequest(&payload, "SELECT i, t FROM o ORDER BY i", {});
    MessageHeader request;
    request.COMMAND = kCmdQuery;
    request.DBHANDLE = db.handle();
    request.ROWCOUNT = wanted;
    Reply reply;
    ASSERT_TRUE(db.client().Call(request, payload, &reply).ok());
    ASSERT_EQ(reply.header.STATUS, kStatusOk);
    wire::Reader reader(reply.payload);
    uint32_t columns = 0;
    std::string_view name, declared;
    ASSERT_TRUE(reader.U32(&columns));
    ASSERT_EQ(columns, 2u);
    ASSERT_TRUE(reader.Bytes(&name) && reader.Bytes(&declared));
    EXPECT_EQ(name, "i");
    EXPECT_EQ(declared, "INTEGER");
    ASSERT_TRUE(reader.Bytes(&name) && reader.Bytes(&declared));
    int rows = 0;
    WireValue value;
    while (!reader.AtEnd()) {
      ASSERT_TRUE(reader.Value(&value) && reader.Value(&value));
      ++rows;
    }
    EXPECT_EQ(rows, std::min(wanted, 3));
    // All rows delivered: no query is left open; otherwise FINALIZE ends it.
    EXPECT_EQ(reply.header.QUERYHANDLE == 0, wanted >= 3) << wanted;
    if (reply.header.QUERYHANDLE != 0) {
      ASSERT_TRUE(db.client().Finalize(reply.header.QUERYHANDLE).ok());
    }
  }
}

// Point queries on a file that another program writes between them, in a
// rollback-journal and in a WAL file: the program's writes go through at
// once (no lock of the server's outlasts its request), and the server's
// next query, through its cached statement, sees them.
class OutsideWriterTest : public UnpausedServerTest {
 protected:
  void SetUp() override {
    StartWith({"DATABASENAME=journal.db", "SECURITY=u|p", "DATABASENAME=wal.db", "SECURITY=u|p"});
  }
};

TEST_F(OutsideWriterTest, APointQuerySeesWhatAnotherProgramWroteBetweenTwo) {
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string(mode) == "wal" ? "wal.db" : "journal.db";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(server_.Path(name).c_str(), &writer), SQLITE_OK);
    // No busy timeout: a lock the server kept would fail the write at once.
    const std::string setup =
        std::string("PRAGMA journal_mode = ") + mode +
        "; CREATE TABLE p(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO p VALUES (1, 'v0');";
    ASSERT_EQ(sqlite3_exec(writer, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(writer);
    DatabaseOptions options;
    options.port = server_.port();
    options.user = "u";
    options.password = "p";
    options.database = name;
    Database db;
    ASSERT_TRUE(Database::Open(options, &db).ok());
    ASSERT_TRUE(db.extended());
    const auto pointQuery = [&db](int64_t id) {
      Rows rows;
      EXPECT_TRUE(db.Query("SELECT v FROM p WHERE id = ?", {id}, &rows).ok());
      std::string value = "(none)";
      for (const Row& row : rows) value = row[0].ToText();
      return value;
    };
    EXPECT_EQ(pointQuery(1), "v0");
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      const std::string v = "v" + std::to_string(round);
      const std::string write = "UPDATE p SET v = '" + v + "' WHERE id = 1; INSERT INTO p VALUES (" +
                                std::to_string(round + 1) + ", '" + v + "');";
      ASSERT_EQ(sqlite3_exec(writer, write.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(writer);
      EXPECT_EQ(pointQuery(1), v);
      EXPECT_EQ(pointQuery(round + 1), v);
    }
    EXPECT_TRUE(db.Close().ok());
    sqlite3_close(writer);
  }
}

// The transaction state that each reply of the extension carries, as the
// Database tells it: after BEGIN, a statement that fails without asking for
// a rollback, a query and a bulk EXEC inside the transaction, COMMIT and
// ROLLBACK.
TEST_F(ExtensionOnlyTest, TheTransactionStateFollowsTheServersReplies) {
  Client client = ConnectTo(server_);
  ServerExtensions offered;
  ASSERT_TRUE(DiscoverExtensions(client, &offered).ok());
  if (!offered.Has("transaction-state")) GTEST_SKIP() << "the server does not report the transaction state";
  Database db = OpenDb(true);
  EXPECT_EQ(db.transactionState(), TransactionState::kNone);
  ASSERT_TRUE(db.Exec("CREATE TABLE s(a UNIQUE)").ok());
  EXPECT_EQ(db.transactionState(), TransactionState::kNone);
  struct Step {
    const char* sql;
    bool query;  // through Query, else Exec
    bool succeeds;
    TransactionState after;
  };
  const Step steps[] = {
      {"BEGIN", false, true, TransactionState::kOpen},
      {"INSERT INTO s VALUES (1)", false, true, TransactionState::kOpen},
      {"INSERT INTO s VALUES (1)", false, false, TransactionState::kOpen},  // a constraint leaves it usable
      {"SELECT a FROM s", true, true, TransactionState::kOpen},
      {"COMMIT", false, true, TransactionState::kNone},
      {"SAVEPOINT p", false, true, TransactionState::kOpen},
      {"INSERT INTO s VALUES (9) RETURNING a", true, true, TransactionState::kOpen},
      {"ROLLBACK", false, true, TransactionState::kNone},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    Rows rows;
    const Status s = step.query ? db.Query(step.sql, &rows) : db.Exec(step.sql);
    EXPECT_EQ(s.ok(), step.succeeds) << s.ToString();
    EXPECT_EQ(db.transactionState(), step.after);
  }
  ASSERT_TRUE(db.Exec("BEGIN").ok());
  EXPECT_FALSE(db.ExecMany("INSERT INTO s VALUES (?)", {{2}, {1}}).ok());
  EXPECT_EQ(db.transactionState(), TransactionState::kOpen);
  ASSERT_TRUE(db.ExecMany("INSERT INTO s VALUES (?)", {{3}, {4}}).ok());
  EXPECT_EQ(db.transactionState(), TransactionState::kOpen);
  ASSERT_TRUE(db.Exec("COMMIT").ok());
  EXPECT_EQ(db.transactionState(), TransactionState::kNone);
  EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT group_concat(a) FROM s")[0].ToText(), "1,3,4");
}

// True when the server's process has `path` open.
bool ServerHasOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (!fds) return false;
  bool found = false;
  char real[4096];
  const std::string wanted = realpath(path.c_str(), real) ? real : path;
  while (dirent* entry = readdir(fds)) {
    char target[4096];
    const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) found = true;
  }
  closedir(fds);
  return found;
}

TEST_F(ExtensionOnlyTest, CachedStatementsDoNotKeepAClosedDatabaseOpen) {
  Database db = OpenDb(true);
  ASSERT_TRUE(db.Exec("CREATE TABLE c(a)").ok());
  for (int i = 0; i < 3; ++i) {
    Rows rows;
    ASSERT_TRUE(db.Query("SELECT a FROM c WHERE a = ?", {i}, &rows).ok());
  }
  ASSERT_TRUE(ServerHasOpen(server_.pid(), server_.Path("t.db")));
  ASSERT_TRUE(db.Close().ok());
  EXPECT_TRUE(Eventually([&] { return !ServerHasOpen(server_.pid(), server_.Path("t.db")); }));
}

// A query that runs until it is interrupted.
constexpr const char* kEndless =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c";

TEST_F(ExtensionOnlyTest, CancelInterruptsOnlyTheRunningRequestOfItsHandle) {
  Database busy = OpenDb(true);
  Database other = OpenDb(true);
  ASSERT_TRUE(busy.Exec("CREATE TABLE n(i)").ok());
  Canceller canceller;
  ASSERT_TRUE(busy.MakeCanceller(&canceller).ok());
  // A cancel while nothing runs hits nothing that comes after it.
  ASSERT_TRUE(canceller.Cancel().ok());
  ASSERT_TRUE(busy.Exec("INSERT INTO n VALUES (?)", {1}).ok());

  std::atomic<bool> done{false};
  Status endless;
  std::thread runner([&] {
    Rows rows;
    endless = busy.Query(kEndless, &rows);
    done = true;
  });
  // The other handle of the same file reads beside it and is never hit.
  std::atomic<bool> otherDone{false};
  Status otherStatus;
  std::thread reader([&] {
    for (int i = 0; i < 20 && otherStatus.ok(); ++i) {
      Rows rows;
      otherStatus = other.Query("SELECT count(*) FROM n", &rows);
      std::vector<Row> read;
      if (otherStatus.ok()) otherStatus = rows.All(&read);
    }
    otherDone = true;
  });
  // Cancels until the endless query ends: only an interrupt ends it.
  EXPECT_TRUE(Eventually([&] {
    EXPECT_TRUE(canceller.Cancel().ok());
    return done.load();
  }));
  runner.join();
  reader.join();
  EXPECT_EQ(endless.code, SQLITE_INTERRUPT);
  EXPECT_EQ(endless.message, "interrupted");
  EXPECT_TRUE(otherStatus.ok()) << otherStatus.ToString();
  // The handle serves the next request.
  Rows rows;
  ASSERT_TRUE(busy.Query("SELECT i FROM n", &rows).ok());
  std::vector<Row> read;
  ASSERT_TRUE(rows.All(&read).ok());
  EXPECT_EQ(read.size(), 1u);
}

TEST_F(ExtensionOnlyTest, CancelDropsARequestWaitingInTheFilesQueue) {
  Database holder = OpenDb(true);
  Database waiter = OpenDb(true);
  ASSERT_TRUE(holder.Exec("CREATE TABLE w(i)").ok());
  Canceller cancelHolder, cancelWaiter;
  ASSERT_TRUE(holder.MakeCanceller(&cancelHolder).ok());
  ASSERT_TRUE(waiter.MakeCanceller(&cancelWaiter).ok());
  // The holder's EXEC keeps the file's exclusive turn until it is cancelled.
  std::atomic<bool> holding{false}, held{false};
  Status holderStatus;
  std::thread first([&] {
    holding = true;
    holderStatus = holder.Exec(kEndless);
    held = true;
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> waited{false};
  Status waiterStatus;
  std::thread second([&] {
    waiterStatus = waiter.Exec("INSERT INTO w VALUES (1)");
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(held.load());
  EXPECT_FALSE(waited.load());
  ASSERT_TRUE(cancelWaiter.Cancel().ok());
  // Only then does the holder end, and with it the turn the waiter waited for.
  EXPECT_TRUE(Eventually([&] {
    EXPECT_TRUE(cancelHolder.Cancel().ok());
    return held.load();
  }));
  first.join();
  second.join();
  EXPECT_EQ(holderStatus.code, SQLITE_INTERRUPT);
  EXPECT_EQ(waiterStatus.code, SQLITE_INTERRUPT) << waiterStatus.ToString();
  EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT count(*) FROM w")[0].AsInteger(), 0);
  ASSERT_TRUE(waiter.Exec("INSERT INTO w VALUES (2)").ok());
}

// ------------------------------------------------------------ bulk EXEC

WireValue Integer(int64_t value) { return WireValue{ValueType::kInteger, value, 0, {}}; }
WireValue Text(std::string_view text) { return WireValue{ValueType::kText, 0, 0, text}; }

using WireRows = std::vector<std::vector<WireParameter>>;

// Rows of (k, v) for "INSERT INTO b VALUES (?, ?)".
WireRows KeyValueRows(std::initializer_list<std::pair<int64_t, std::string_view>> pairs) {
  WireRows rows;
  for (const auto& [key, value] : pairs) rows.push_back({{"", Integer(key)}, {"", Text(value)}});
  return rows;
}

// What a bulk EXEC answered: its status, and the two numbers of success or
// the failure's code and text.
struct BulkAnswer {
  int32_t status = -1;
  int64_t changes = -1;
  int64_t lastRowid = -1;
  int32_t extended = 0;
  std::string message;
  uint32_t transactionState = 99;  // RESERVED1
};

BulkAnswer ExecMany(Database& db, const std::string& payload) {
  MessageHeader request;
  request.COMMAND = kCmdExecMany;
  request.DBHANDLE = db.handle();
  Reply reply;
  BulkAnswer answer;
  const Status sent = db.client().Call(request, payload, &reply);
  EXPECT_TRUE(sent.ok()) << sent.ToString();
  if (!sent.ok()) return answer;
  answer.status = reply.header.STATUS;
  answer.transactionState = reply.header.RESERVED1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(reply.payload.data());
  if (answer.status == kStatusOk) {
    EXPECT_EQ(reply.payload.size(), 16u);
    if (reply.payload.size() != 16) return answer;
    answer.changes = static_cast<int64_t>(wire::Get64(bytes));
    answer.lastRowid = static_cast<int64_t>(wire::Get64(bytes + 8));
    return answer;
  }
  std::string_view message;
  EXPECT_TRUE(wire::Reader(reply.payload).Failure(&answer.extended, &message)) << answer.status;
  answer.message = std::string(message);
  return answer;
}

BulkAnswer ExecMany(Database& db, std::string_view sql, const WireRows& rows) {
  std::string payload;
  wire::AppendBulkRequest(&payload, sql, rows);
  return ExecMany(db, payload);
}

std::vector<kelm::Value> Keys(const std::vector<int64_t>& keys) {
  return std::vector<kelm::Value>(keys.begin(), keys.end());
}

// One statement over many parameter rows in one request, all or nothing: in
// autocommit as one transaction, inside a transaction under a savepoint of
// its own, so that a failing row undoes the request's rows and nothing of
// the transaction's earlier work.
TEST_F(ExtensionOnlyTest, ABulkExecStoresEveryRowOrNone) {
  struct Case {
    const char* name;
    bool inTransaction;
    const char* sql;
    WireRows rows;
    int32_t status;
    int32_t extended;
    std::vector<int64_t> stored;  // the keys of b once a transaction is committed
  };
  const char* insert = "INSERT INTO b VALUES (?, ?)";
  const Case cases[] = {
      {"autocommit", false, insert, KeyValueRows({{2, "two"}, {3, "three"}}), kStatusOk, 0, {1, 2, 3}},
      {"autocommit, a failing row in the middle",
       false,
       insert,
       KeyValueRows({{2, "two"}, {3, "one"}, {4, "four"}}),
       SQLITE_CONSTRAINT,
       SQLITE_CONSTRAINT_UNIQUE,
       {1}},
      {"transaction", true, insert, KeyValueRows({{2, "two"}, {3, "three"}}), kStatusOk, 0, {1, 2, 3}},
      {"transaction, a failing row in the middle",
       true,
       insert,
       KeyValueRows({{2, "two"}, {3, "one"}, {4, "four"}}),
       SQLITE_CONSTRAINT,
       SQLITE_CONSTRAINT_UNIQUE,
       {1}},
      {"transaction, the last row fails",
       true,
       insert,
       KeyValueRows({{2, "two"}, {2, "again"}}),
       SQLITE_CONSTRAINT,
       SQLITE_CONSTRAINT_PRIMARYKEY,
       {1}},
      {"named parameters",
       false,
       "INSERT INTO b VALUES (:k, :v)",
       {{{":v", Text("two")}, {":k", Integer(2)}}, {{":k", Integer(3)}, {":v", Text("three")}}},
       kStatusOk,
       0,
       {1, 2, 3}},
      {"a row with a value too many",
       false,
       insert,
       {KeyValueRows({{2, "two"}})[0], {{"", Integer(3)}, {"", Text("x")}, {"", Integer(9)}}},
       SQLITE_RANGE,
       SQLITE_RANGE,
       {1}},
      {"a row with a value missing",
       true,
       insert,
       {KeyValueRows({{2, "two"}})[0], {{"", Integer(3)}}},
       SQLITE_RANGE,
       SQLITE_RANGE,
       {1}},
      {"no rows", false, insert, {}, kStatusOk, 0, {1}},
      {"a query, which changes nothing",
       false,
       "SELECT ?",
       {{{"", Integer(7)}}, {{"", Integer(8)}}},
       kStatusOk,
       0,
       {1}},
  };
  Database db = OpenDb(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DROP TABLE IF EXISTS b").ok());
    ASSERT_TRUE(db.Exec("CREATE TABLE b(k INTEGER PRIMARY KEY, v TEXT UNIQUE)").ok());
    if (c.inTransaction) {
      ASSERT_TRUE(db.Exec("BEGIN").ok());
    }
    ASSERT_TRUE(db.Exec("INSERT INTO b VALUES (1, 'one')").ok());

    const BulkAnswer answer = ExecMany(db, c.sql, c.rows);
    EXPECT_EQ(answer.status, c.status) << answer.message;
    // A failed row leaves the transaction open, not failed: it asks for no
    // ROLLBACK.
    EXPECT_EQ(answer.transactionState, c.inTransaction ? kTransactionOpen : kTransactionNone);
    if (c.status == kStatusOk) {
      EXPECT_EQ(answer.changes, static_cast<int64_t>(c.stored.size() - 1));
      EXPECT_EQ(answer.lastRowid, c.rows.empty() ? 1 : static_cast<int64_t>(c.stored.back()));
    } else {
      EXPECT_EQ(answer.extended, c.extended);
      EXPECT_FALSE(answer.message.empty());
    }
    // A transaction stays open with its earlier work whatever the request
    // did; its COMMIT succeeds only while one is open.
    EXPECT_EQ(db.Exec("COMMIT").ok(), c.inTransaction);
    EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT k FROM b ORDER BY k"), Keys(c.stored));
  }
}

// A request that is not whole is refused before anything of it runs, and so
// is a statement that would end the request's own savepoint.
TEST_F(ExtensionOnlyTest, ABulkExecThatCannotRunAsOneRunsNothing) {
  Database db = OpenDb(true);
  ASSERT_TRUE(db.Exec("CREATE TABLE b(k INTEGER PRIMARY KEY, v TEXT)").ok());
  std::string whole;
  wire::AppendBulkRequest(&whole, "INSERT INTO b VALUES (?, ?)", KeyValueRows({{1, "a"}, {2, "b"}}));
  std::string manyRows;  // claims more rows than its bytes can hold
  wire::AppendBytes(&manyRows, "INSERT INTO b VALUES (?, ?)");
  wire::AppendU32(&manyRows, 0xFFFFFFFF);
  std::string hugeRow;  // a first row that claims more parameters than bytes
  wire::AppendBytes(&hugeRow, "INSERT INTO b VALUES (?, ?)");
  wire::AppendU32(&hugeRow, 1);
  wire::AppendU32(&hugeRow, 0xFFFFFFFF);
  struct Case {
    const char* name;
    std::string payload;
    int32_t status;
  };
  const auto request = [](std::string_view sql) {
    std::string payload;
    wire::AppendBulkRequest(&payload, sql, {{}});
    return payload;
  };
  const Case cases[] = {
      {"the last row cut short", whole.substr(0, whole.size() - 1), SQLITE_MISUSE},
      {"a byte after the last row", whole + "x", SQLITE_MISUSE},
      {"more rows than bytes", manyRows, SQLITE_MISUSE},
      {"more parameters than bytes", hugeRow, SQLITE_MISUSE},
      {"no row count", whole.substr(0, 4 + 27), SQLITE_MISUSE},
      {"BEGIN", request("BEGIN"), SQLITE_ERROR},
      {"COMMIT", request("commit"), SQLITE_ERROR},
      {"END", request("END TRANSACTION"), SQLITE_ERROR},
      {"ROLLBACK", request("ROLLBACK"), SQLITE_ERROR},
      {"SAVEPOINT", request("SAVEPOINT s"), SQLITE_ERROR},
      {"RELEASE", request("RELEASE s"), SQLITE_ERROR},
      {"two statements", request("INSERT INTO b VALUES (9, 'x'); SELECT 1"), SQLITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BulkAnswer answer = ExecMany(db, c.payload);
    EXPECT_EQ(answer.status, c.status) << answer.message;
    EXPECT_FALSE(answer.message.empty());
    EXPECT_EQ(ReadDirect(server_.Path("t.db"), "SELECT count(*) FROM b")[0].AsInteger(), 0);
  }
  // The connection is in autocommit still, and serves the whole request.
  const BulkAnswer answer = ExecMany(db, whole);
  EXPECT_EQ(answer.status, kStatusOk) << answer.message;
  EXPECT_EQ(answer.changes, 2);
}

// One request as a stand-in server read it.
struct Seen {
  MessageHeader header;
  std::string payload;
};

// A stand-in server on 127.0.0.1: it accepts one connection and answers
// each request with the header (and payload) that `answer` makes of it,
// recording every request, until the client closes the connection.
class StandIn {
 public:
  using Answer = std::function<MessageHeader(const Seen& request, std::string* payload)>;

  explicit StandIn(Answer answer) {
    listener_ = ListenOnLoopback(1, &port_);
    if (listener_ < 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int connection = accept(listener_, nullptr, nullptr);
      unsigned char bytes[kHeaderSize];
      while (connection >= 0 &&
             recv(connection, bytes, sizeof bytes, MSG_WAITALL) == static_cast<ssize_t>(kHeaderSize)) {
        Seen request{DecodeHeader(bytes), {}};
        request.payload.resize(static_cast<size_t>(std::max(request.header.PAYLOADLEN, 0)));
        if (!request.payload.empty() && recv(connection, request.payload.data(), request.payload.size(),
                                             MSG_WAITALL) != static_cast<ssize_t>(request.payload.size())) {
          break;
        }
        std::string payload;
        MessageHeader reply = answer(request, &payload);
        reply.PAYLOADLEN = static_cast<int32_t>(payload.size());
        seen_.push_back(std::move(request));
        const HeaderBytes header = EncodeHeader(reply);
        const std::string out = std::string(header.begin(), header.end()) + payload;
        if (send(connection, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
      }
      if (connection >= 0) close(connection);
    });
  }

  ~StandIn() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  uint16_t port() const { return port_; }

  // Every request, once the client has closed its connection.
  const std::vector<Seen>& Requests() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

  std::vector<int32_t> Commands() {
    std::vector<int32_t> commands;
    for (const Seen& request : Requests()) commands.push_back(request.header.COMMAND);
    return commands;
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Seen> seen_;  // written by the thread, read after it ends
};

DatabaseOptions StandInOptions(const StandIn& server) {
  DatabaseOptions options;
  options.port = server.port();
  options.user = "u";
  options.password = "p";
  options.database = "t.db";
  return options;
}

// A server without the extension answers every code it does not know,
// EXTENSIONS among them, with status 0 and nothing else. Against such a
// server (a stand-in that answers every request so, and USE with a
// handle), the client reads "nothing extra" and keeps to the original
// commands.
TEST(ExtensionDiscovery, AnEmptyAnswerMeansTheOriginalCommandsOnly) {
  StandIn original([](const Seen& request, std::string*) {
    MessageHeader reply;
    if (request.header.COMMAND == kCmdUse) reply.DBHANDLE = 7;
    return reply;
  });
  {
    Database db;
    ASSERT_TRUE(Database::Open(StandInOptions(original), &db).ok());
    EXPECT_FALSE(db.extended());
    EXPECT_EQ(db.handle(), 7u);
    EXPECT_EQ(db.transactionState(), TransactionState::kUnknown);
    EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (?)", {1}).ok());
  }
  // Asked once what it offers, then only what the original protocol has:
  // the INSERT, and a ROLLBACK before DISCONNECT, since nothing says that
  // no transaction is open.
  EXPECT_EQ(original.Commands(),
            (std::vector<int32_t>{kCmdExtensions, kCmdUse, kCmdExec, kCmdExec, kCmdDisconnect}));
  const std::vector<Seen>& requests = original.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3].payload, "ROLLBACK");
}

// A stand-in for a server that lists every extension, the bulk EXEC and
// the transaction state among them.
//   - EXEC answers with the state that its statement leaves: "BEGIN" open,
//     "COMMIT" and "ROLLBACK" none, a statement on the table "nosuch" fails
//     and leaves it failed, anything else keeps it. "refused" and
//     "malformed" are answered as the server answers a request before it
//     runs (18 and 21, no handle, no state).
//   - The bulk EXEC answers 3 changes and rowid 9. It fails when its
//     statement names "nosuch" or its rows number `failingRows`, and is
//     refused as too large (status 18, no handle, no state), as the server
//     refuses what its memory cannot take now, when its payload passes
//     `largestTaken`.
StandIn::Answer FullServer(uint32_t failingRows = 0, size_t largestTaken = SIZE_MAX) {
  return [failingRows, largestTaken, state = uint32_t{0}](const Seen& request, std::string* payload) mutable {
    MessageHeader reply;
    reply.DBHANDLE = 7;
    const auto succeed = [&](uint64_t changes, uint64_t rowid) {
      payload->assign(16, '\0');
      wire::Put64(reinterpret_cast<unsigned char*>(payload->data()), changes);
      wire::Put64(reinterpret_cast<unsigned char*>(payload->data()) + 8, rowid);
    };
    std::string_view sql;
    std::vector<WireParameter> parameters;
    switch (request.header.COMMAND) {
      case kCmdExtensions: {
        wire::AppendU32(payload, 1);
        const std::vector<std::string_view> names = {"typed-values",     "error-texts", "parameters",
                                                     "one-trip-query",   "cancel",      "execute-many",
                                                     "transaction-state"};
        wire::AppendU32(payload, static_cast<uint32_t>(names.size()));
        for (std::string_view name : names) wire::AppendBytes(payload, name);
        return reply;
      }
      case kCmdExecOne:
        if (!wire::Reader(request.payload).Request(&sql, &parameters)) ADD_FAILURE() << "malformed EXEC";
        if (sql == "refused" || sql == "malformed") {
          MessageHeader early;
          early.STATUS = sql == "refused" ? SQLITE_TOOBIG : SQLITE_MISUSE;
          *payload = wire::FailurePayload(early.STATUS, "answered before it ran");
          return early;
        }
        if (sql.find("nosuch") != std::string_view::npos) {
          state = state == 0 ? 0 : 2;
          reply.STATUS = SQLITE_ERROR;
          *payload = wire::FailurePayload(SQLITE_ERROR, "no such table: nosuch");
        } else {
          if (sql == "BEGIN") state = 1;
          if (sql == "COMMIT" || sql == "ROLLBACK") state = 0;
          succeed(0, 0);
        }
        reply.RESERVED1 = state;
        return reply;
      case kCmdExecMany: {
        if (request.payload.size() > largestTaken) {
          *payload =
              wire::FailurePayload(SQLITE_TOOBIG, "the request is larger than the server can take now");
          MessageHeader refused;
          refused.STATUS = SQLITE_TOOBIG;
          return refused;
        }
        wire::Reader reader(request.payload);
        uint32_t rows = 0;
        if (!reader.Bytes(&sql) || !reader.U32(&rows)) ADD_FAILURE() << "malformed bulk EXEC";
        if (sql.find("nosuch") != std::string_view::npos || rows == failingRows) {
          reply.STATUS = SQLITE_CONSTRAINT;
          *payload = wire::FailurePayload(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.a");
        } else {
          succeed(3, 9);
        }
        reply.RESERVED1 = state;
        return reply;
      }
      default:
        return reply;
    }
  };
}

// The SQL of an EXEC request of the extension.
std::string ExecSql(const Seen& request) {
  std::string_view sql;
  std::vector<WireParameter> parameters;
  EXPECT_TRUE(wire::Reader(request.payload).Request(&sql, &parameters));
  return std::string(sql);
}

TEST(ExtensionStandIn, ExecManySendsItsRowsAsOneBulkRequest) {
  StandIn server(FullServer());
  {
    Database db;
    ASSERT_TRUE(Database::Open(StandInOptions(server), &db).ok());
    ASSERT_TRUE(db.extended());
    ParameterRows rows;
    rows.AddRow(1, "a");
    rows.Add({{":x", nullptr}, {"", 2.5}});
    ExecResult changed;
    const Status s = db.ExecMany("INSERT INTO t VALUES (?, ?)", rows, &changed);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(changed.changes, 3);
    EXPECT_EQ(changed.lastInsertRowid, 9);
    ASSERT_TRUE(db.Exec("COMMIT").ok());  // the state is none: no ROLLBACK at the end
  }
  ASSERT_EQ(server.Commands(),
            (std::vector<int32_t>{kCmdExtensions, kCmdUse, kCmdExecMany, kCmdExecOne, kCmdDisconnect}));
  const std::vector<Seen>& requests = server.Requests();
  // sql, the row count, then each row as the parameter section of EXEC.
  std::string expected;
  wire::AppendBytes(&expected, "INSERT INTO t VALUES (?, ?)");
  wire::AppendU32(&expected, 2);
  wire::AppendU32(&expected, 2);
  wire::AppendBytes(&expected, "");
  wire::AppendValue(&expected, WireValue{ValueType::kInteger, 1, 0, {}});
  wire::AppendBytes(&expected, "");
  wire::AppendValue(&expected, WireValue{ValueType::kText, 0, 0, "a"});
  wire::AppendU32(&expected, 2);
  wire::AppendBytes(&expected, ":x");
  wire::AppendValue(&expected, WireValue{});
  wire::AppendBytes(&expected, "");
  wire::AppendValue(&expected, WireValue{ValueType::kReal, 0, 2.5, {}});
  EXPECT_EQ(requests[2].payload, expected);
  EXPECT_EQ(requests[2].header.DBHANDLE, 7u);
}

// Rows beyond one request's bytes go in several bulk requests under one
// savepoint: released when every request succeeds, rolled back when one
// fails.
TEST(ExtensionStandIn, ExecManyTooLargeForOneRequestRunsUnderOneSavepoint) {
  const std::string big(kExecManyRequestBytes / 8, 'x');
  const uint32_t perRequest = static_cast<uint32_t>(kExecManyRequestBytes / (big.size() + 32));
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    // The last request, of the two rows left over, fails when asked to.
    StandIn server(FullServer(failing ? 2 : 0));
    {
      Database db;
      ASSERT_TRUE(Database::Open(StandInOptions(server), &db).ok());
      ParameterRows rows;
      for (uint32_t i = 0; i < 2 * perRequest + 2; ++i) rows.AddRow(i, kelm::Value::FromBlob(big));
      ExecResult changed;
      const Status s = db.ExecMany("INSERT INTO t VALUES (?, ?)", rows, &changed);
      EXPECT_EQ(s.code, failing ? SQLITE_CONSTRAINT : 0) << s.ToString();
      EXPECT_EQ(s.message, failing ? "UNIQUE constraint failed: t.a" : "");
      if (!failing) {
        EXPECT_EQ(changed.changes, 9);
      }
    }
    std::vector<std::string> sent;
    uint32_t rowsSent = 0;
    for (const Seen& request : server.Requests()) {
      if (request.header.COMMAND == kCmdExecOne) sent.push_back(ExecSql(request));
      if (request.header.COMMAND != kCmdExecMany) continue;
      EXPECT_LE(request.payload.size(), kExecManyRequestBytes + 64);
      wire::Reader reader(request.payload);
      std::string_view sql;
      uint32_t rows = 0;
      ASSERT_TRUE(reader.Bytes(&sql) && reader.U32(&rows));
      rowsSent += rows;
      sent.push_back("bulk " + std::to_string(rows));
    }
    EXPECT_EQ(rowsSent, 2 * perRequest + 2);
    const std::string each = "bulk " + std::to_string(perRequest);
    const std::vector<std::string> expected =
        failing ? std::vector<std::string>{"SAVEPOINT kelm_exec_many",
                                           each,
                                           each,
                                           "bulk 2",
                                           "ROLLBACK TO kelm_exec_many",
                                           "RELEASE kelm_exec_many"}
                : std::vector<std::string>{"SAVEPOINT kelm_exec_many", each, each, "bulk 2",
                                           "RELEASE kelm_exec_many"};
    EXPECT_EQ(sent, expected);
  }
}

// A bulk request refused as too large for the server now ran nothing: the
// rows go again in requests of half the size, under one savepoint, and the
// refusal, which carries no state, leaves the state as it was.
TEST(ExtensionStandIn, ExecManyRefusedAsTooLargeGoesAgainInSmallerRequests) {
  StandIn server(FullServer(0, 3000));
  {
    Database db;
    ASSERT_TRUE(Database::Open(StandInOptions(server), &db).ok());
    ASSERT_TRUE(db.Exec("BEGIN").ok());
    ParameterRows rows;
    for (int i = 0; i < 10; ++i) rows.AddRow(i, std::string(900, 'x'));
    ExecResult changed;
    const Status s = db.ExecMany("INSERT INTO t VALUES (?, ?)", rows, &changed);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(db.transactionState(), TransactionState::kOpen);
    ASSERT_TRUE(db.Exec("COMMIT").ok());
  }
  std::vector<std::string> sent;
  uint32_t rowsTaken = 0;
  for (const Seen& request : server.Requests()) {
    if (request.header.COMMAND == kCmdExecOne) sent.push_back(ExecSql(request));
    if (request.header.COMMAND != kCmdExecMany) continue;
    wire::Reader reader(request.payload);
    std::string_view sql;
    uint32_t rows = 0;
    ASSERT_TRUE(reader.Bytes(&sql) && reader.U32(&rows));
    const bool taken = request.payload.size() <= 3000;
    if (taken) rowsTaken += rows;
    sent.push_back((taken ? "bulk " : "refused ") + std::to_string(rows));
  }
  // 10 rows of about 930 bytes: refused whole, then 5 at a time (refused),
  // then 2 at a time.
  EXPECT_EQ(sent, (std::vector<std::string>{"BEGIN", "refused 10", "SAVEPOINT kelm_exec_many", "refused 5",
                                            "bulk 2", "bulk 2", "bulk 2", "bulk 2", "bulk 2",
                                            "RELEASE kelm_exec_many", "COMMIT"}));
  EXPECT_EQ(rowsTaken, 10u);
}

// A stream sends a bulk request as soon as its rows fill one and lets the
// caller go on making rows while it runs; the Database refuses other
// requests meanwhile, since the reply still to come is the stream's.
TEST(ExtensionStandIn, AStreamSendsEachFullRequestAndKeepsTheRepliesPaired) {
  StandIn server(FullServer());
  const std::string body(kExecManyRequestBytes / 4, 'x');
  {
    Database db;
    ASSERT_TRUE(Database::Open(StandInOptions(server), &db).ok());
    ExecManyStream stream;
    ASSERT_TRUE(db.BeginExecMany("INSERT INTO t VALUES (?, ?)", &stream).ok());
    for (int i = 0; i < 4; ++i) stream.AddRow(i, body);
    EXPECT_EQ(db.Exec("SELECT 1").code, kErrorInvalidArgument);
    for (int i = 4; i < 9; ++i) stream.AddRow(i, body);
    ExecResult changed;
    const Status s = stream.Finish(&changed);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(changed.changes, 9);  // 3 for each of the three requests
    EXPECT_EQ(changed.lastInsertRowid, 9);
    EXPECT_TRUE(db.Exec("SELECT 1").ok());
  }
  std::vector<std::string> sent;
  for (const Seen& request : server.Requests()) {
    if (request.header.COMMAND == kCmdExecOne) sent.push_back(ExecSql(request));
    if (request.header.COMMAND != kCmdExecMany) continue;
    wire::Reader reader(request.payload);
    std::string_view sql;
    uint32_t rows = 0;
    ASSERT_TRUE(reader.Bytes(&sql) && reader.U32(&rows));
    sent.push_back("bulk " + std::to_string(rows));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"SAVEPOINT kelm_exec_many", "bulk 4", "bulk 4", "bulk 1",
                                            "RELEASE kelm_exec_many", "SELECT 1"}));
}

// The state each reply carries is the Database's, and decides whether
// Close rolls back before it disconnects.
TEST(ExtensionStandIn, TheTransactionStateFollowsTheRepliesAndDecidesTheRollback) {
  struct Case {
    std::vector<std::string> statements;
    TransactionState state;
    bool rollback;
  };
  const Case cases[] = {
      {{}, TransactionState::kNone, false},
      {{"BEGIN"}, TransactionState::kOpen, true},
      {{"BEGIN", "INSERT INTO nosuch VALUES (1)"}, TransactionState::kFailed, true},
      {{"BEGIN", "INSERT INTO t VALUES (1)", "COMMIT"}, TransactionState::kNone, false},
      {{"INSERT INTO nosuch VALUES (1)"}, TransactionState::kNone, false},
      // Answered before it ran, with 0 whatever the state: the state stays.
      {{"BEGIN", "refused"}, TransactionState::kOpen, true},
      {{"BEGIN", "malformed"}, TransactionState::kOpen, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements.empty() ? "" : c.statements.back());
    StandIn server(FullServer());
    {
      Database db;
      ASSERT_TRUE(Database::Open(StandInOptions(server), &db).ok());
      EXPECT_EQ(db.transactionState(), TransactionState::kNone);
      for (const std::string& sql : c.statements) (void)db.Exec(sql);
      EXPECT_EQ(db.transactionState(), c.state);
    }
    std::vector<std::string> last;
    for (const Seen& request : server.Requests()) {
      if (request.header.COMMAND == kCmdExecOne) last.push_back(ExecSql(request));
    }
    EXPECT_EQ(!last.empty() && last.back() == "ROLLBACK", c.rollback);
    EXPECT_EQ(server.Commands().back(), kCmdDisconnect);
  }
}

}  // namespace
