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
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_database.h"
#include "protocol/values.h"
#include "tests/eventually.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"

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

using ParameterRows = std::vector<std::vector<WireParameter>>;

// Rows of (k, v) for "INSERT INTO b VALUES (?, ?)".
ParameterRows KeyValueRows(std::initializer_list<std::pair<int64_t, std::string_view>> pairs) {
  ParameterRows rows;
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

BulkAnswer ExecMany(Database& db, std::string_view sql, const ParameterRows& rows) {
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
    ParameterRows rows;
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

// A server without the extension answers every code it does not know,
// EXTENSIONS among them, with status 0 and nothing else. Against such a
// server (a stand-in that answers every request so, and USE with a
// handle), the client reads "nothing extra" and keeps to the original
// commands.
TEST(ExtensionDiscovery, AnEmptyAnswerMeansTheOriginalCommandsOnly) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int32_t> commands;  // what the stand-in was asked, in order; read after it ends
  std::thread original([&] {
    const int connection = accept(listener, nullptr, nullptr);
    unsigned char bytes[kHeaderSize];
    while (connection >= 0 &&
           recv(connection, bytes, sizeof bytes, MSG_WAITALL) == static_cast<ssize_t>(kHeaderSize)) {
      const MessageHeader request = DecodeHeader(bytes);
      std::string payload(static_cast<size_t>(std::max(request.PAYLOADLEN, 0)), '\0');
      if (!payload.empty() && recv(connection, payload.data(), payload.size(), MSG_WAITALL) <= 0) break;
      commands.push_back(request.COMMAND);
      MessageHeader reply;
      if (request.COMMAND == kCmdUse) reply.DBHANDLE = 7;
      const HeaderBytes answer = EncodeHeader(reply);
      if (send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
        break;
    }
    if (connection >= 0) close(connection);
  });
  {
    DatabaseOptions options;
    options.port = ntohs(address.sin_port);
    options.user = "u";
    options.password = "p";
    options.database = "t.db";
    Database db;
    ASSERT_TRUE(Database::Open(options, &db).ok());
    EXPECT_FALSE(db.extended());
    EXPECT_EQ(db.handle(), 7u);
    EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (?)", {1}).ok());
  }
  original.join();
  close(listener);
  // Asked once what it offers, then only what the original protocol has.
  EXPECT_EQ(commands, (std::vector<int32_t>{kCmdExtensions, kCmdUse, kCmdExec, kCmdDisconnect}));
}

}  // namespace
