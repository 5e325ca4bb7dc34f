// The query engine end to end, through the client library against the real
// kelmserver: USE and its access check, EXEC and SELECT on open and not-open
// handles, column headers and fetched rows byte for byte, no temporary
// tables, the memory held results may take, ATTACH confinement, closing
// databases, handles bound to the grant that opened them, and the clean-up
// of abandoned databases.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "engine/client_connection.h"
#include "engine/engine.h"
#include "engine/executor.h"
#include "tests/direct_database.h"
#include "tests/eventually.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"
#include "wire/wire.h"

using namespace kelm;
namespace server = kelm::server;

namespace {

namespace fs = std::filesystem;

constexpr int32_t kSqliteError = 1;
constexpr int32_t kSqliteCantOpen = 14;
constexpr int32_t kSqliteAuth = 23;

using EngineServer = UnpausedServerTest;

class EngineUse : public EngineServer {};
class EngineHandles : public EngineServer {};
class EngineClose : public EngineServer {};

// One request sent as given; the reply as it came.
kelm::Reply Raw(kelm::Client& client, int32_t command, uint32_t db, std::string_view payload = {},
                uint32_t query = 0, int32_t rows = 0) {
  MessageHeader header;
  header.COMMAND = command;
  header.DBHANDLE = db;
  header.QUERYHANDLE = query;
  header.ROWCOUNT = rows;
  kelm::Reply reply;
  const kelm::Status s = client.Call(header, payload, &reply);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return reply;
}

// The handle of a USE that must succeed (0 after a test failure).
uint32_t UseOk(kelm::Client& client, std::string_view user, std::string_view password,
               std::string_view database) {
  uint32_t db = 0;
  const kelm::Status s = client.Use(user, password, database, &db);
  EXPECT_TRUE(s.ok()) << database << ": " << s.ToString();
  return db;
}

// True when the SQL condition holds on `db`. The check runs as EXEC, so it
// holds no rows; a false condition makes the statement fail (abs() of the
// smallest integer overflows).
bool Holds(kelm::Client& client, uint32_t db, const std::string& condition) {
  return client.Exec(db, "SELECT CASE WHEN " + condition + " THEN 0 ELSE abs(-9223372036854775808) END").ok();
}

std::string TempTableCount() { return "(SELECT count(*) FROM temp.sqlite_master WHERE type = 'table')"; }

// The values of a result, row by row.
using Table = std::vector<std::vector<std::string>>;

// Every value of a query.
Table Rows(kelm::Client& client, uint32_t db, std::string_view sql) {
  kelm::ResultSet result;
  const kelm::Status s = client.QueryAll(db, sql, &result);
  EXPECT_TRUE(s.ok()) << sql << ": " << s.ToString();
  return result.rows;
}

// How many of the server's descriptors are open on the file at `path`.
int OpenDescriptors(pid_t pid, const std::string& path) {
  std::error_code ignored;
  const fs::path wanted = fs::weakly_canonical(path, ignored);
  int count = 0;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const fs::directory_entry& entry : fs::directory_iterator(fdDir, ignored)) {
    std::error_code gone;
    if (fs::read_symlink(entry.path(), gone) == wanted) ++count;
  }
  return count;
}

// How many descriptors the server holds.
int AllDescriptors(pid_t pid) {
  std::error_code ignored;
  int count = 0;
  for (auto entry = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       entry != fs::directory_iterator(); entry.increment(ignored)) {
    ++count;
  }
  return count;
}

// --- USE ---------------------------------------------------------------

TEST_F(EngineUse, DatabaseNameIgnoresCaseUserAndPasswordDoNot) {
  StartWith({"DATABASENAME=Data.db", "SECURITY=Alice|Secret"});
  kelm::Client client = ConnectTo(server_);

  const std::string_view refused[] = {
      "alice|Secret|Data.db",   // user name in another case
      "Alice|secret|Data.db",   // password in another case
      "Alice|wrong|Data.db",    // wrong password
      "Alice|Secret|Other.db",  // a file that is not granted
      "Alice|Secret",           // no database name
      "Alice",                  // no separator: the whole text is the user name
      "",
  };
  for (std::string_view payload : refused) {
    SCOPED_TRACE(std::string(payload));
    const kelm::Reply reply = Raw(client, kCmdUse, 0, payload);
    EXPECT_EQ(reply.header.STATUS, kStatusAccessDenied);
    EXPECT_EQ(reply.header.DBHANDLE, 0u);
    EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
    EXPECT_TRUE(reply.payload.empty());
  }
  // A refused USE opens nothing, so no file was created.
  EXPECT_FALSE(fs::exists(server_.Path("Data.db")));
  EXPECT_FALSE(fs::exists(server_.Path("Other.db")));

  // The client's spelling only has to match without regard to case; the file
  // opened is the one the configuration granted.
  for (std::string_view spelling : {"DATA.DB", "data.db", "Data.db"}) {
    SCOPED_TRACE(std::string(spelling));
    const uint32_t db = UseOk(client, "Alice", "Secret", spelling);
    EXPECT_NE(db, 0u);
    EXPECT_TRUE(client.Exec(db, "CREATE TABLE IF NOT EXISTS t(x)").ok());
  }
  EXPECT_TRUE(fs::exists(server_.Path("Data.db")));
  EXPECT_FALSE(fs::exists(server_.Path("DATA.DB")));
  EXPECT_FALSE(fs::exists(server_.Path("data.db")));
}

// A non-zero open flag asks for a UTF-16 database: the file is still the
// granted one, whatever bytes its name holds, and a database the open
// creates keeps its text as UTF-16.
TEST_F(EngineUse, OpenFlagOpensTheGrantedFile) {
  StartWith({"DATABASENAME=Data.db", "SECURITY=u|p", "DATABASENAME=\xc3\x9cn\xc3\xaf.db", "SECURITY=u|p",
             "DATABASENAME=\xe9t\xe9.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  constexpr std::string_view kUtf16 = std::endian::native == std::endian::little ? "UTF-16le" : "UTF-16be";
  struct Case {
    std::string_view name;
    int32_t openFlag;
    std::string_view encoding;
  } cases[] = {
      {"Data.db", 1, kUtf16},
      {"\xc3\x9cn\xc3\xaf.db", -1, kUtf16},
      {"\xe9t\xe9.db", 1, kUtf16},  // a name that is not UTF-8
  };
  std::vector<std::string> expected = {"kelmserver", "kelmserver.ini", "stderr.txt", "stdout.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    uint32_t db = 0;
    const kelm::Status s = client.Use("u", "p", c.name, &db, c.openFlag);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_TRUE(client.Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES ('\xc3\xa9')").ok());
    EXPECT_EQ(Rows(client, db, "SELECT encoding FROM pragma_encoding"), (Table{{std::string(c.encoding)}}));
    EXPECT_EQ(Rows(client, db, "SELECT x FROM t"), (Table{{"\xc3\xa9"}}));
    expected.emplace_back(c.name);
  }
  // Only the granted files were made.
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(server_.dir())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

// Opening a file writes nothing to it once it holds the settings, so a USE
// succeeds while other connections have transactions open on the file.
TEST_F(EngineUse, UseSucceedsWhileOthersHoldTransactions) {
  StartWith({"DATABASENAME=busy.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t writer = UseOk(client, "u", "p", "busy.db");
  const uint32_t reader = UseOk(client, "u", "p", "busy.db");
  ASSERT_TRUE(client.Exec(writer, "CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(client.Exec(reader, "BEGIN; SELECT * FROM t").ok());
  ASSERT_TRUE(client.Exec(writer, "BEGIN; INSERT INTO t VALUES (2)").ok());
  const uint32_t late = UseOk(client, "u", "p", "busy.db");
  ASSERT_NE(late, 0u);
  EXPECT_EQ(Rows(client, late, "SELECT count(*) FROM t"), (Table{{"1"}}));
  EXPECT_EQ(Rows(client, late, "SELECT * FROM pragma_default_cache_size"), (Table{{"5000"}}));
  ASSERT_TRUE(client.Exec(reader, "COMMIT").ok());
  ASSERT_TRUE(client.Exec(writer, "COMMIT").ok());
  EXPECT_EQ(Rows(client, late, "SELECT count(*) FROM t"), (Table{{"2"}}));
}

TEST_F(EngineUse, UnopenableDatabaseAnswersItsSqliteCode) {
  StartWith({"DATABASENAME=adir", "SECURITY=u|p", "DATABASENAME=missing/x.db", "SECURITY=u|p"});
  ASSERT_EQ(mkdir(server_.Path("adir").c_str(), 0755), 0);
  kelm::Client client = ConnectTo(server_);
  for (std::string_view name : {"adir", "missing/x.db"}) {
    SCOPED_TRACE(std::string(name));
    const kelm::Reply reply = Raw(client, kCmdUse, 0, "u|p|" + std::string(name));
    EXPECT_EQ(reply.header.STATUS, kSqliteCantOpen);
    EXPECT_EQ(reply.header.DBHANDLE, 0u);
  }
  EXPECT_FALSE(fs::exists(server_.Path("missing")));
  // The session goes on.
  EXPECT_TRUE(client.ValidateUser("u", "p").ok());
}

// The bytes of the file at `path`, or "" when it cannot be read.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where two byte strings first differ (the shorter one's end counts), or
// npos when they are equal: a short failure message for two files.
size_t FirstDifference(const std::string& a, const std::string& b) {
  const auto [at, ignored] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at == a.end() && a.size() == b.size()) return std::string::npos;
  return static_cast<size_t>(at - a.begin());
}

// Makes a database file of three rows outside the server, as another program
// would, with the stored cache size `cacheSize` (0: none stored).
void MakeDatabase(const std::string& path, int cacheSize) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "PRAGMA page_size = 4096; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);" +
                          (cacheSize ? "PRAGMA default_cache_size = " + std::to_string(cacheSize) : "");
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A file that the server may not write, or that lies in a directory it may
// not write, is opened for reading only: reads work with the session's
// usual cache, writes fail with 8, and not one byte of it changes. The mode
// decides as well as the system's refusal: a file of mode 0444 is read-only
// also to a server running as root. A file that already holds the settings
// of the open is not written either.
TEST_F(EngineUse, ReadOnlyFilesAreServedForReadingAndNeverWritten) {
  StartWith({"DATABASENAME=ro.db", "SECURITY=u|p", "DATABASENAME=rodir/x.db", "SECURITY=u|p",
             "DATABASENAME=rodir/new.db", "SECURITY=u|p", "DATABASENAME=set.db", "SECURITY=u|p"});
  ASSERT_EQ(mkdir(server_.Path("rodir").c_str(), 0755), 0);
  MakeDatabase(server_.Path("ro.db"), 0);
  MakeDatabase(server_.Path("rodir/x.db"), 0);
  MakeDatabase(server_.Path("set.db"), 5000);
  ASSERT_EQ(chmod(server_.Path("ro.db").c_str(), 0444), 0);
  ASSERT_EQ(chmod(server_.Path("rodir").c_str(), 0555), 0);
  struct Restore {
    std::string dir;
    ~Restore() { chmod(dir.c_str(), 0755); }
  } restore{server_.Path("rodir")};

  struct Case {
    const char* name;
    bool readOnly;
  };
  kelm::Client client = ConnectTo(server_);
  for (const Case& c : {Case{"ro.db", true}, Case{"rodir/x.db", true}, Case{"set.db", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = server_.Path(c.name);
    const std::string before = FileBytes(path);
    ASSERT_FALSE(before.empty());
    const uint32_t db = UseOk(client, "u", "p", c.name);
    EXPECT_EQ(Rows(client, db, "SELECT count(*) FROM t"), (Table{{"3"}}));
    EXPECT_EQ(Rows(client, db, "SELECT * FROM pragma_cache_size"), (Table{{"5000"}}));
    if (c.readOnly) {
      EXPECT_EQ(client.Exec(db, "INSERT INTO t VALUES (4)").code, SQLITE_READONLY);
      EXPECT_EQ(client.Exec(db, "CREATE TABLE u(y)").code, SQLITE_READONLY);
    }
    ASSERT_TRUE(client.Close(db).ok());
    EXPECT_EQ(FirstDifference(FileBytes(path), before), std::string::npos);
    EXPECT_FALSE(fs::exists(path + "-journal"));
  }
  // A file that is missing from a read-only directory is not made.
  const kelm::Reply reply = Raw(client, kCmdUse, 0, "u|p|rodir/new.db");
  EXPECT_EQ(reply.header.STATUS, kSqliteCantOpen);
  EXPECT_FALSE(fs::exists(server_.Path("rodir/new.db")));
  // The writable file takes writes.
  const uint32_t db = UseOk(client, "u", "p", "set.db");
  EXPECT_TRUE(client.Exec(db, "INSERT INTO t VALUES (4)").ok());
}

// JOURNALMODE changes the journal of every file a USE opens, but not of one
// served for reading only: that would write it.
TEST_F(EngineUse, AReadOnlyFileKeepsItsJournalMode) {
  StartWith({"JOURNALMODE=WAL", "DATABASENAME=ro.db", "SECURITY=u|p"});
  MakeDatabase(server_.Path("ro.db"), 0);
  ASSERT_EQ(chmod(server_.Path("ro.db").c_str(), 0444), 0);
  const std::string before = FileBytes(server_.Path("ro.db"));
  kelm::Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "u", "p", "ro.db");
  EXPECT_EQ(Rows(client, db, "SELECT * FROM pragma_journal_mode"), (Table{{"delete"}}));
  EXPECT_EQ(Rows(client, db, "SELECT count(*) FROM t"), (Table{{"3"}}));
  ASSERT_TRUE(client.Close(db).ok());
  EXPECT_EQ(FirstDifference(FileBytes(server_.Path("ro.db")), before), std::string::npos);
  EXPECT_FALSE(fs::exists(server_.Path("ro.db-wal")));
}

TEST_F(EngineUse, BackslashesSeparateDirectories) {
  StartWith({"DATABASENAME=\\sub\\x.db", "SECURITY=u|p"});
  ASSERT_EQ(mkdir(server_.Path("sub").c_str(), 0755), 0);
  kelm::Client client = ConnectTo(server_);
  // The configuration reads a leading "\" as the server's own directory.
  for (std::string_view spelling : {".\\sub\\x.db", ".\\SUB\\X.DB"}) {
    SCOPED_TRACE(std::string(spelling));
    const uint32_t db = UseOk(client, "u", "p", spelling);
    EXPECT_TRUE(client.Exec(db, "CREATE TABLE IF NOT EXISTS t(x)").ok());
  }
  EXPECT_TRUE(fs::exists(server_.Path("sub/x.db")));
  EXPECT_FALSE(fs::exists(server_.Path(".\\sub\\x.db")));
  EXPECT_FALSE(fs::exists(server_.Path("sub/X.DB")));
}

TEST_F(EngineUse, EveryUseOpensAConnectionOfItsOwn) {
  StartWith({"DATABASENAME=shared.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t first = UseOk(client, "u", "p", "shared.db");
  const uint32_t second = UseOk(client, "u", "p", "shared.db");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);

  ASSERT_TRUE(client.Exec(first, "CREATE TEMP TABLE mine(x); INSERT INTO mine VALUES (1)").ok());
  EXPECT_EQ(client.Exec(second, "SELECT * FROM mine").code, kSqliteError);
  EXPECT_TRUE(client.Exec(first, "SELECT * FROM mine").ok());

  // Committed data of one is seen by the other: they share the file.
  ASSERT_TRUE(client.Exec(first, "CREATE TABLE t(x); INSERT INTO t VALUES ('seen')").ok());
  EXPECT_EQ(Rows(client, second, "SELECT x FROM t"), (Table{{"seen"}}));

  // Closing one leaves the other open.
  ASSERT_TRUE(client.Close(first).ok());
  EXPECT_EQ(client.Exec(first, "SELECT 1").code, kStatusNoDatabase);
  EXPECT_TRUE(client.Exec(second, "SELECT 1").ok());
}

// --- Handles that are not open --------------------------------------------

TEST_F(EngineHandles, ExecAndSelectOnHandlesNotOpenAnswer1060WithTheHandleEchoed) {
  StartWith({"DATABASENAME=h.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t closed = UseOk(client, "u", "p", "h.db");
  const uint32_t open = UseOk(client, "u", "p", "h.db");
  ASSERT_TRUE(client.Close(closed).ok());

  struct Case {
    const char* what;
    uint32_t handle;
  } cases[] = {
      {"handle 0", 0},    {"never issued", 0x7654321u}, {"one past an open handle", open + 1},
      {"closed", closed}, {"all bits", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    for (int32_t command : {kCmdExec, kCmdSelect}) {
      SCOPED_TRACE(std::string(c.what) + (command == kCmdExec ? " EXEC" : " SELECT"));
      const kelm::Reply reply = Raw(client, command, c.handle, "SELECT 1");
      EXPECT_EQ(reply.header.STATUS, kStatusNoDatabase);
      EXPECT_EQ(reply.header.DBHANDLE, c.handle);
      EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
      EXPECT_TRUE(reply.payload.empty());
    }
  }
  EXPECT_TRUE(client.Exec(open, "SELECT 1").ok());
}

// --- SELECT and FETCH -------------------------------------------------------

class EngineSelect : public EngineServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartWith({"DATABASENAME=s.db", "SECURITY=u|p"}));
    client_ = ConnectTo(server_);
    db_ = UseOk(client_, "u", "p", "s.db");
    ASSERT_NE(db_, 0u);
    ASSERT_TRUE(client_.Exec(db_, "CREATE TABLE three(n); INSERT INTO three VALUES (1), (2), (3)").ok());
  }

  // A SELECT that must succeed; returns its reply.
  kelm::Reply Select(std::string_view sql) {
    kelm::Reply reply = Raw(client_, kCmdSelect, db_, sql);
    EXPECT_EQ(reply.header.STATUS, kStatusOk) << sql;
    EXPECT_EQ(reply.header.DBHANDLE, db_);
    EXPECT_NE(reply.header.QUERYHANDLE, 0u) << sql;
    return reply;
  }

  kelm::Reply Fetch(uint32_t query, int32_t rows) {
    kelm::Reply reply = Raw(client_, kCmdFetch, 0, {}, query, rows);
    EXPECT_EQ(reply.header.QUERYHANDLE, query);
    return reply;
  }

  kelm::Client client_;
  uint32_t db_ = 0;
};

TEST_F(EngineSelect, ColumnHeaderBytes) {
  struct Case {
    std::string_view sql;
    std::string_view header;
  } cases[] = {
      {"SELECT 1 AS a, 2 AS b", std::string_view("\x02\0\0\0a\xff"
                                                 "b\xff",
                                                 8)},
      {"SELECT 1 AS a, 2 AS bb, 3 AS ccc", std::string_view("\x03\0\0\0a\xff"
                                                            "bb\xff"
                                                            "ccc\xff",
                                                            13)},
      {"SELECT n FROM three", std::string_view("\x01\0\0\0n\xff", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    const kelm::Reply reply = Select(c.sql);
    EXPECT_EQ(reply.payload, c.header);
    EXPECT_TRUE(client_.Finalize(reply.header.QUERYHANDLE).ok());
  }
}

TEST_F(EngineSelect, RowBytesNullAndEmptyAlike) {
  const kelm::Reply select = Select("SELECT 1 AS a, NULL AS b UNION ALL SELECT 'x', ''");
  const uint32_t query = select.header.QUERYHANDLE;
  const kelm::Reply rows = Fetch(query, 2);
  EXPECT_EQ(rows.header.STATUS, kStatusOk);
  EXPECT_EQ(rows.header.DBHANDLE, 0u);
  EXPECT_EQ(rows.payload, std::string_view("1\xff\xffx\xff\xff", 6));
  const kelm::Reply end = Fetch(query, 2);
  EXPECT_EQ(end.header.STATUS, kStatusEndOfRows);
  EXPECT_TRUE(end.payload.empty());
}

TEST_F(EngineSelect, BatchesAndTheEndOfRows) {
  const std::string all(
      "1\xff"
      "2\xff"
      "3\xff");
  {
    SCOPED_TRACE("by 3");
    const uint32_t query = Select("SELECT n FROM three ORDER BY n").header.QUERYHANDLE;
    const kelm::Reply rows = Fetch(query, 3);
    EXPECT_EQ(rows.header.STATUS, kStatusOk);
    EXPECT_EQ(rows.payload, all);
    const kelm::Reply end = Fetch(query, 3);
    EXPECT_EQ(end.header.STATUS, kStatusEndOfRows);
    EXPECT_TRUE(end.payload.empty());
    // The end is remembered: the rows are not sent a second time.
    const kelm::Reply again = Fetch(query, 3);
    EXPECT_EQ(again.header.STATUS, kStatusEndOfRows);
    EXPECT_TRUE(again.payload.empty());
    EXPECT_TRUE(client_.Finalize(query).ok());
  }
  {
    SCOPED_TRACE("by 5");
    const uint32_t query = Select("SELECT n FROM three ORDER BY n").header.QUERYHANDLE;
    const kelm::Reply rows = Fetch(query, 5);
    EXPECT_EQ(rows.header.STATUS, kStatusEndOfRows);
    EXPECT_EQ(rows.payload, all);
    EXPECT_TRUE(client_.Finalize(query).ok());
  }
  {
    SCOPED_TRACE("by 0 and negative counts");
    const uint32_t query = Select("SELECT n FROM three ORDER BY n").header.QUERYHANDLE;
    for (int32_t count : {0, -1, INT32_MIN}) {
      SCOPED_TRACE(count);
      const kelm::Reply none = Fetch(query, count);
      EXPECT_EQ(none.header.STATUS, kStatusOk);
      EXPECT_TRUE(none.payload.empty());
    }
    // Nothing was stepped: the first row is still the next.
    EXPECT_EQ(Fetch(query, 1).payload, "1\xff");
    EXPECT_EQ(Fetch(query, 1).payload, "2\xff");
    EXPECT_TRUE(client_.Finalize(query).ok());
  }
}

TEST_F(EngineSelect, NoRowsGivesTheFullHeaderThenTheEnd) {
  const kelm::Reply select = Select("SELECT n AS first, n * 2 AS second FROM three WHERE n > 10");
  EXPECT_EQ(select.payload, std::string_view("\x02\0\0\0first\xffsecond\xff", 17));
  const kelm::Reply end = Fetch(select.header.QUERYHANDLE, 10);
  EXPECT_EQ(end.header.STATUS, kStatusEndOfRows);
  EXPECT_TRUE(end.payload.empty());
}

TEST_F(EngineSelect, TextsThatAreNotOneQueryFailWithoutAQuery) {
  for (std::string_view sql : {"INSERT INTO three VALUES (4)", "SELEC n FROM three",
                               "SELECT nothing FROM three", "SELECT n FROM missing", ""}) {
    SCOPED_TRACE(std::string(sql));
    const kelm::Reply reply = Raw(client_, kCmdSelect, db_, sql);
    EXPECT_EQ(reply.header.STATUS, kSqliteError);
    EXPECT_EQ(reply.header.DBHANDLE, db_);
    EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
    EXPECT_TRUE(reply.payload.empty());
  }
  // The INSERT never ran, and no failed SELECT left a table behind.
  EXPECT_TRUE(Holds(client_, db_, "(SELECT count(*) FROM three) = 3"));
  EXPECT_TRUE(Holds(client_, db_, TempTableCount() + " = 0"));
}

// --- No temporary tables ---------------------------------------------------

// A SELECT holds its rows itself: it makes no table in the connection, while
// its query is open or after.
TEST_F(EngineSelect, SelectsMakeNoTemporaryTables) {
  const uint32_t query = Select("SELECT n FROM three").header.QUERYHANDLE;
  EXPECT_TRUE(Holds(client_, db_, TempTableCount() + " = 0"));
  EXPECT_TRUE(Holds(client_, db_, "(SELECT count(*) FROM temp.sqlite_master) = 0"));
  ASSERT_TRUE(client_.Finalize(query).ok());
  EXPECT_TRUE(Holds(client_, db_, TempTableCount() + " = 0"));
}

// Queries of one connection are read in any order, each to its own end,
// while others are made and finalised between their batches.
TEST_F(EngineSelect, QueriesOfOneConnectionInterleave) {
  const uint32_t reading = Select("SELECT n FROM three ORDER BY n").header.QUERYHANDLE;
  EXPECT_EQ(Fetch(reading, 1).payload, "1\xff");
  const uint32_t other = Select("SELECT n FROM three").header.QUERYHANDLE;
  ASSERT_TRUE(client_.Finalize(other).ok());
  EXPECT_EQ(Fetch(reading, 1).payload, "2\xff");
  const uint32_t descending = Select("SELECT n FROM three ORDER BY n DESC").header.QUERYHANDLE;
  EXPECT_EQ(Fetch(descending, 1).payload, "3\xff");
  const kelm::Reply last = Fetch(reading, 5);
  EXPECT_EQ(last.header.STATUS, kStatusEndOfRows);
  EXPECT_EQ(last.payload, "3\xff");
  EXPECT_EQ(Fetch(descending, 5).payload,
            "2\xff"
            "1\xff");
  ASSERT_TRUE(client_.Finalize(reading).ok());
  ASSERT_TRUE(client_.Finalize(descending).ok());
  EXPECT_TRUE(Holds(client_, db_, TempTableCount() + " = 0"));
}

// Many SELECTs on one handle back to back, from two connections that share
// the handle (the second proves the grant first), none finalised until the
// end: each holds its own rows.
TEST_F(EngineSelect, SelectsBackToBackEachHoldTheirRows) {
  constexpr int kPerClient = 300;
  std::vector<uint32_t> queries[2];
  std::thread others([&] {
    kelm::Client second = ConnectTo(server_);
    ASSERT_TRUE(second.ValidateUser("u", "p").ok());
    for (int i = 0; i < kPerClient; ++i) {
      kelm::Query query;
      const kelm::Status s = second.Select(db_, "SELECT n FROM three", &query);
      ASSERT_TRUE(s.ok()) << i << ": " << s.ToString();
      queries[1].push_back(query.handle);
    }
  });
  for (int i = 0; i < kPerClient; ++i) {
    kelm::Query query;
    const kelm::Status s = client_.Select(db_, "SELECT n FROM three", &query);
    ASSERT_TRUE(s.ok()) << i << ": " << s.ToString();
    queries[0].push_back(query.handle);
  }
  others.join();
  ASSERT_EQ(queries[0].size() + queries[1].size(), 2u * kPerClient);
  EXPECT_TRUE(Holds(client_, db_, TempTableCount() + " = 0"));

  // Each result set holds its own rows.
  kelm::Query last{queries[0].back(), db_, {"n"}};
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(client_.FetchAll(last, &rows).ok());
  EXPECT_EQ(rows.size(), 3u);
  for (const std::vector<uint32_t>& handles : queries) {
    for (uint32_t handle : handles) ASSERT_TRUE(client_.Finalize(handle).ok());
  }
  EXPECT_TRUE(Holds(client_, db_, TempTableCount() + " = 0"));
}

// --- Memory of held results -----------------------------------------------

// With MEMORYLIMIT=8, rows of 1,000 bytes (1,005 held): 8 MiB for all held
// results together, 2 MiB for one connection's.
class EngineMemory : public EngineServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartWith({"MEMORYLIMIT=8", "DATABASENAME=m.db", "SECURITY=u|p"}));
  }

  // A connection that proved the grant, with the database's handle.
  kelm::Client Connected() {
    kelm::Client client = ConnectTo(server_);
    if (db_ == 0) {
      db_ = UseOk(client, "u", "p", "m.db");
    } else {
      EXPECT_TRUE(client.ValidateUser("u", "p").ok());
    }
    return client;
  }

  // A SELECT of `rows` rows of 1,000 bytes (on `db`, else db_): its reply.
  kelm::Reply SelectRows(kelm::Client& client, int rows, uint32_t db = 0) {
    return Raw(client, kCmdSelect, db != 0 ? db : db_,
               "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
                   std::to_string(rows) + ") SELECT printf('%.1000c', 'r') AS v FROM r");
  }

  // The same, which must succeed: its query handle.
  uint32_t Held(kelm::Client& client, int rows) {
    const kelm::Reply reply = SelectRows(client, rows);
    EXPECT_EQ(reply.header.STATUS, kStatusOk) << rows << " rows";
    EXPECT_NE(reply.header.QUERYHANDLE, 0u);
    return reply.header.QUERYHANDLE;
  }

  // A SELECT of `rows` rows that must be refused for want of memory.
  void Refused(kelm::Client& client, int rows) {
    const kelm::Reply reply = SelectRows(client, rows);
    EXPECT_EQ(reply.header.STATUS, kSqliteNoMem) << rows << " rows";
    EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
    EXPECT_TRUE(reply.payload.empty());
  }

  static constexpr int32_t kSqliteNoMem = 7;
  uint32_t db_ = 0;
};

// A result past a connection's share is refused and keeps nothing; what a
// connection holds comes back at FINALIZE, and other connections have shares
// of their own.
TEST_F(EngineMemory, AConnectionHoldsAQuarterOfTheLimit) {
  kelm::Client client = Connected();
  Refused(client, 2500);
  const uint32_t first = Held(client, 1500);
  Refused(client, 1000);
  kelm::Client other = Connected();
  const uint32_t others = Held(other, 1500);
  ASSERT_TRUE(client.Finalize(first).ok());
  const uint32_t second = Held(client, 1000);
  // The rows of a query are whole, however they were charged.
  std::vector<std::vector<std::string>> rows;
  kelm::Query query{second, db_, {"v"}};
  ASSERT_TRUE(client.FetchAll(query, &rows, 7).ok());
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows[999][0], std::string(1000, 'r'));
  ASSERT_TRUE(other.Finalize(others).ok());
  ASSERT_TRUE(client.Finalize(second).ok());
  Held(client, 2000);
}

// The rows of a connection that ended stay charged while another connection
// that used their database lives (it may fetch them), until they are
// released; then that memory serves again. All connections here are one
// user's, whose shares take more than an eighth of the limit (1 MiB) only
// while a quarter (2 MiB) stays free: at most about 6 MiB.
TEST_F(EngineMemory, RowsThatOutliveTheirConnectionGiveTheirMemoryBack) {
  kelm::Client heir = Connected();
  uint32_t orphan = 0;
  {
    kelm::Client leaving = Connected();
    orphan = Held(leaving, 1500);
  }
  std::vector<kelm::Client> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(Connected());
    Held(holders.back(), 1500);
  }
  Refused(heir, 1800);
  kelm::RowBatch batch;
  kelm::Query query{orphan, db_, {"v"}};
  ASSERT_TRUE(heir.Fetch(query, 3, &batch).ok());
  EXPECT_EQ(batch.rows(), 3u);
  ASSERT_TRUE(heir.Finalize(orphan).ok());
  Held(heir, 1800);
}

// Rows that no live connection can fetch any more (every connection that
// used their database has ended) give their memory back at once, long
// before the abandoned database itself is closed (ORPHANTIMEOUT, 60 s here):
// connection after connection of one user opens a database, holds 1.5 MB
// and vanishes, nine MB in all, within a limit of 8 MiB.
TEST_F(EngineMemory, RowsNobodyCanFetchGiveTheirMemoryBackWhenTheirConnectionsEnd) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    kelm::Client vanishing = ConnectTo(server_);
    const uint32_t db = UseOk(vanishing, "u", "p", "m.db");
    EXPECT_TRUE(Eventually([&] { return SelectRows(vanishing, 1500, db).header.STATUS == kStatusOk; }));
  }
}

// A result whose text, and whose next replies, may still be in the making
// when its SELECT and first FETCH are answered gives all its memory back
// however its query ends at once: by
// FINALIZE, or by CLOSE of its database or its connection vanishing, once
// no connection that used the database lives. Each round holds 1.5 MB, nine
// rounds in all past what one connection (2 MiB) and one user (8 MiB) could
// hold.
TEST_F(EngineMemory, AQueryEndedAtOnceGivesItsMemoryBack) {
  enum class Ending { kFinalize, kClose, kVanish };
  for (Ending ending : {Ending::kFinalize, Ending::kClose, Ending::kVanish}) {
    SCOPED_TRACE(static_cast<int>(ending));
    kelm::Client client = ConnectTo(server_);
    for (int round = 0; round < 9; ++round) {
      SCOPED_TRACE(round);
      if (ending != Ending::kFinalize && round > 0) client = ConnectTo(server_);
      const uint32_t db = UseOk(client, "u", "p", "m.db");
      // The rows of the round before go once the server has seen its
      // connection end.
      kelm::Reply reply = SelectRows(client, 1500, db);
      if (ending != Ending::kFinalize) {
        ASSERT_TRUE(Eventually([&] {
          if (reply.header.STATUS != kStatusOk) reply = SelectRows(client, 1500, db);
          return reply.header.STATUS == kStatusOk;
        }));
      }
      ASSERT_EQ(reply.header.STATUS, kStatusOk);
      // A first FETCH has the next replies made ahead.
      kelm::RowBatch batch;
      ASSERT_TRUE(client.Fetch(kelm::Query{reply.header.QUERYHANDLE, db, {"v"}}, 100, &batch).ok());
      ASSERT_EQ(batch.rows(), 100u);
      if (ending == Ending::kFinalize) {
        ASSERT_TRUE(client.Finalize(reply.header.QUERYHANDLE).ok());
      } else if (ending == Ending::kClose) {
        ASSERT_TRUE(client.Close(db).ok());
      }
    }
  }
}

// Users share the memory fairly: with MEMORYLIMIT=64, one connection holds at
// most 16 MiB, and one user's connections together take more than 8 MiB
// only while 16 MiB stays free. Each hostile statement of user "a" is
// answered 7 (no memory) or 18 (too big), without taking the memory of the
// server; the server serves on, and user "b" still gets a result of an
// eighth of the limit.
class EngineMemoryShares : public EngineServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        StartWith({"MEMORYLIMIT=64", "DATABASENAME=s.db", "SECURITY=a|p", "SECURITY=b|p"}));
    kelm::Client setup = ConnectTo(server_);
    const uint32_t db = UseOk(setup, "a", "p", "s.db");
    ASSERT_TRUE(setup.Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  }

  // A SELECT of `rows` rows of 1,000 bytes, one 1.005 KB of held memory each.
  static std::string RowsOf(int rows) {
    return "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
           std::to_string(rows) + ") SELECT printf('%.1000c', 'r') AS v FROM r";
  }

  // Whether user "b", on a connection of its own, gets a result of 8 MB,
  // and fetches its last row.
  bool OtherUserServed() {
    kelm::Client other = ConnectTo(server_);
    const uint32_t db = UseOk(other, "b", "p", "s.db");
    const kelm::Reply reply = Raw(other, kCmdSelect, db, RowsOf(8000));
    if (reply.header.STATUS != kStatusOk) {
      ADD_FAILURE() << "user b's SELECT answered " << reply.header.STATUS;
      return false;
    }
    kelm::Query query{reply.header.QUERYHANDLE, db, {"v"}};
    std::vector<std::vector<std::string>> rows;
    EXPECT_TRUE(other.FetchAll(query, &rows, 10000).ok());
    return rows.size() == 8000u;
  }

  static constexpr int32_t kNoMem = 7;
  static constexpr int32_t kTooBig = 18;
};

TEST_F(EngineMemoryShares, HostileStatementsAreRefusedAndOthersServed) {
  const std::string bigTemp =
      "CREATE TEMP TABLE big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 3000000) SELECT x, randomblob(100) AS b FROM c";
  struct Case {
    const char* name;
    int32_t command;
    std::string before;  // an EXEC that must succeed first, when not empty
    std::string sql;
  };
  const Case cases[] = {
      {"a blob of 900 MB", kCmdSelect, "", "SELECT zeroblob(900000000)"},
      {"a blob of 900 MB in EXEC", kCmdExec, "", "SELECT length(CAST(zeroblob(900000000) AS TEXT))"},
      {"a text of 2 GB", kCmdSelect, "", "SELECT printf('%.*c', 2000000000, 'x')"},
      {"a huge cache, then a big temp table", kCmdExec, "PRAGMA cache_size = -100000000", bigTemp},
      {"both in one text", kCmdExec, "", "PRAGMA cache_size = -100000000; " + bigTemp},
      {"a big aggregate", kCmdSelect, "",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
       "SELECT length(group_concat(hex(randomblob(100)))) FROM c"},
      {"a sort of 100 MB", kCmdSelect, "",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
       "SELECT x FROM c ORDER BY randomblob(1000)"},
      {"a result past a connection's share", kCmdSelect, "", RowsOf(20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelm::Client hostile = ConnectTo(server_);
    const uint32_t db = UseOk(hostile, "a", "p", "s.db");
    if (!c.before.empty()) {
      EXPECT_TRUE(hostile.Exec(db, c.before).ok());
    }
    const kelm::Reply reply = Raw(hostile, c.command, db, c.sql);
    EXPECT_TRUE(reply.header.STATUS == kNoMem || reply.header.STATUS == kTooBig) << reply.header.STATUS;
    EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
    // The session goes on; a cache size set past the share is held to it.
    const std::string cache = Value(hostile, db, "PRAGMA cache_size");
    EXPECT_GE(std::stoll(cache.empty() ? "0" : cache), -20000) << cache;
    ASSERT_TRUE(server_.Running());
    EXPECT_TRUE(OtherUserServed());
  }
}

// Eight connections of one user each hold a result of 6.5 MB and vanish.
// The user's connections stop short of the 16 MiB kept free, so the other
// user's result fits; and once they are gone, their rows (which nobody can
// fetch any more) give their memory back at once, not when their abandoned
// databases are closed (ORPHANTIMEOUT, 60 s).
TEST_F(EngineMemoryShares, OneUsersConnectionsLeaveRoomForTheOthers) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<kelm::Client> holders;
    int held = 0;
    for (int i = 0; i < 8; ++i) {
      holders.push_back(ConnectTo(server_));
      const uint32_t db = UseOk(holders.back(), "a", "p", "s.db");
      // After the first round, the rows of the one before come back soon.
      if (round > 0 && i < 5) {
        EXPECT_TRUE(Eventually(
            [&] { return Raw(holders.back(), kCmdSelect, db, RowsOf(6500)).header.STATUS == kStatusOk; }));
        ++held;
        continue;
      }
      const kelm::Reply reply = Raw(holders.back(), kCmdSelect, db, RowsOf(6500));
      EXPECT_TRUE(reply.header.STATUS == kStatusOk || reply.header.STATUS == kNoMem) << reply.header.STATUS;
      if (reply.header.STATUS == kStatusOk) ++held;
    }
    EXPECT_GE(held, 5);
    EXPECT_LT(held, 8);
    EXPECT_TRUE(OtherUserServed());
  }
}

// Busy connections keep their page caches within the limit too: all client
// connections together keep at most a quarter of it (16 MiB here), so each
// one's cache shrinks as databases open and grows back as they close. A
// cache_size a client set is only ever lowered: a small one stays, a large
// one is held to the smallest bound it met.
TEST_F(EngineMemoryShares, PageCachesShrinkAsConnectionsGrow) {
  kelm::Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "a", "p", "s.db");
  kelm::Client modest = ConnectTo(server_);
  const uint32_t modestDb = UseOk(modest, "a", "p", "s.db");
  ASSERT_TRUE(modest.Exec(modestDb, "PRAGMA cache_size = -100").ok());
  kelm::Client greedy = ConnectTo(server_);
  const uint32_t greedyDb = UseOk(greedy, "a", "p", "s.db");
  ASSERT_TRUE(greedy.Exec(greedyDb, "PRAGMA cache_size = 1000000").ok());
  kelm::Client crowd = ConnectTo(server_);
  std::vector<uint32_t> crowdDbs;
  struct Step {
    const char* name;
    size_t open;  // client databases open in all
    const char* cache;
    const char* greedyCache;
  };
  const Step steps[] = {
      {"four open: 16 MiB / 4", 4, "-4096", "-4096"},
      {"five open: 16 MiB / 5, to a power of two", 5, "-2048", "-2048"},
      {"64 open: 256 KiB each", 64, "-256", "-256"},
      {"200 open: the smallest cache", 200, "-128", "-128"},
      {"back to four", 4, "-4096", "-128"},
  };
  // These three, and the database SetUp's client left open when it vanished.
  constexpr size_t kOpenBesides = 4;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    while (crowdDbs.size() + kOpenBesides < step.open) crowdDbs.push_back(UseOk(crowd, "a", "p", "s.db"));
    while (crowdDbs.size() + kOpenBesides > step.open) {
      ASSERT_TRUE(crowd.Close(crowdDbs.back()).ok());
      crowdDbs.pop_back();
    }
    EXPECT_EQ(Value(client, db, "PRAGMA cache_size"), step.cache);
    EXPECT_EQ(Value(modest, modestDb, "PRAGMA cache_size"), "-100");
    EXPECT_EQ(Value(greedy, greedyDb, "PRAGMA cache_size"), step.greedyCache);
  }
}

// --- ATTACH confinement// --- ATTACH confinement -------------------------------------------------------

class EngineAttach : public EngineServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        StartWith({"DATABASENAME=main.db", "SECURITY=u|p", "DATABASENAME=also.db", "SECURITY=u|p",
                   "DATABASENAME=theirs.db", "SECURITY=v|p", "DATABASENAME=otherpass.db", "SECURITY=u|q",
                   "DATABASENAME=ALSO2.DB", "SECURITY=v|p", "DATABASENAME=also2.db", "SECURITY=u|p",
                   "DATABASENAME=\\sub\\deep.db", "SECURITY=u|p"}));
    ASSERT_EQ(mkdir(server_.Path("sub").c_str(), 0755), 0);
    client_ = ConnectTo(server_);
    db_ = UseOk(client_, "u", "p", "main.db");
    ASSERT_NE(db_, 0u);
  }

  kelm::Client client_;
  uint32_t db_ = 0;
};

TEST_F(EngineAttach, OnlyGrantedFilesAndMemoryMayBeAttached) {
  struct Case {
    const char* sql;
    int32_t status;
    const char* file;  // a file the statement would make, or null
  } cases[] = {
      {"ATTACH 'elsewhere.db' AS x", kSqliteAuth, "elsewhere.db"},
      {"ATTACH 'theirs.db' AS x", kSqliteAuth, "theirs.db"},              // another user's
      {"ATTACH 'otherpass.db' AS x", kSqliteAuth, "otherpass.db"},        // same user, other password
      {"ATTACH 'elsewhere' || '.db' AS x", kSqliteAuth, "elsewhere.db"},  // name from an expression
      // A grant's name in another letter case: on this file system another
      // file, here one granted to someone else.
      {"ATTACH 'ALSO2.DB' AS x", kSqliteAuth, "ALSO2.DB"},
      // A "\" is no separator for ATTACH: the name would make a new file.
      {"ATTACH '.\\sub\\deep.db' AS x", kSqliteAuth, ".\\sub\\deep.db"},
      {"VACUUM INTO 'copy.db'", kSqliteAuth, "copy.db"},
      {"VACUUM INTO 'theirs.db'", kSqliteAuth, "theirs.db"},
      {"ATTACH ':memory:' AS x", kStatusOk, nullptr},
      {"ATTACH 'also.db' AS x", kStatusOk, nullptr},
      {"ATTACH 'also2.db' AS x", kStatusOk, nullptr},
      {"ATTACH './sub/deep.db' AS x", kStatusOk, nullptr},
      {"VACUUM", kStatusOk, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(client_.Exec(db_, c.sql).code, c.status);
    if (c.file) {
      EXPECT_FALSE(fs::exists(server_.Path(c.file)));
    }
    if (c.status == kStatusOk && std::string_view(c.sql).starts_with("ATTACH")) {
      EXPECT_TRUE(client_.Exec(db_, "CREATE TABLE x.t(a); DROP TABLE x.t; DETACH x").ok());
    }
  }
  // The attached grants are the files the grants name.
  EXPECT_TRUE(fs::exists(server_.Path("also.db")));
  EXPECT_TRUE(fs::exists(server_.Path("sub/deep.db")));
}

TEST_F(EngineAttach, SelectIsConfinedToo) {
  const kelm::Reply reply = Raw(client_, kCmdSelect, db_, "SELECT 1 AS a");
  ASSERT_EQ(reply.header.STATUS, kStatusOk);
  EXPECT_TRUE(client_.Finalize(reply.header.QUERYHANDLE).ok());
  EXPECT_EQ(
      Raw(client_, kCmdSelect, db_, "SELECT sqlite_version() AS v; ATTACH 'elsewhere.db' AS x").header.STATUS,
      kSqliteAuth);
  EXPECT_FALSE(fs::exists(server_.Path("elsewhere.db")));
  EXPECT_TRUE(Holds(client_, db_, TempTableCount() + " = 0"));
}

// --- Closing databases --------------------------------------------------------

TEST_F(EngineClose, CloseTwiceAndCloseOfZeroCloseNothing) {
  StartWith({"DATABASENAME=c.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t kept = UseOk(client, "u", "p", "c.db");
  const uint32_t db = UseOk(client, "u", "p", "c.db");
  for (uint32_t handle : {db, db, 0u}) {
    SCOPED_TRACE(handle);
    const kelm::Reply reply = Raw(client, kCmdClose, handle);
    EXPECT_EQ(reply.header.STATUS, kStatusOk);
    EXPECT_EQ(reply.header.DBHANDLE, 0u);
    EXPECT_TRUE(reply.payload.empty());
  }
  EXPECT_EQ(client.Exec(db, "SELECT 1").code, kStatusNoDatabase);
  EXPECT_TRUE(client.Exec(kept, "SELECT 1").ok());
}

TEST_F(EngineClose, EndSessionAndDisconnectCloseTheNamedDatabase) {
  StartWith({"DATABASENAME=c.db", "SECURITY=u|p"});
  kelm::Client watcher = ConnectTo(server_);
  ASSERT_TRUE(watcher.ValidateUser("u", "p").ok());
  for (int32_t command : {kCmdEndSession, kCmdDisconnect}) {
    SCOPED_TRACE(command);
    kelm::Client leaving = ConnectTo(server_);
    const uint32_t db = UseOk(leaving, "u", "p", "c.db");
    const uint32_t untouched = UseOk(leaving, "u", "p", "c.db");
    // An open transaction is committed when its database is closed.
    ASSERT_TRUE(leaving.Exec(db, "CREATE TABLE IF NOT EXISTS t(x); BEGIN; INSERT INTO t VALUES (1)").ok());
    const kelm::Status s = command == kCmdEndSession ? leaving.EndSession(db) : leaving.Disconnect(db);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_FALSE(leaving.connected());
    EXPECT_EQ(watcher.Exec(db, "SELECT 1").code, kStatusNoDatabase);
    // Handles are not tied to the connection that opened them: the other one
    // stays open, for a connection that proved the same grant.
    EXPECT_TRUE(watcher.Exec(untouched, "SELECT 1").ok());
    EXPECT_TRUE(watcher.Close(untouched).ok());
  }
  const uint32_t db = UseOk(watcher, "u", "p", "c.db");
  EXPECT_TRUE(Holds(watcher, db, "(SELECT count(*) FROM t) = 2"));
}

// A query holds its rows, not its database: the database closes at once and
// gives its file back, and the rows can still be fetched until FINALIZE.
TEST_F(EngineClose, QueryOutlivesItsClosedDatabase) {
  StartWith({"DATABASENAME=c.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "u", "p", "c.db");
  ASSERT_TRUE(client.Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)").ok());
  kelm::Query first, second;
  ASSERT_TRUE(client.Select(db, "SELECT x FROM t ORDER BY x", &first).ok());
  ASSERT_TRUE(client.Select(db, "SELECT x FROM t ORDER BY x DESC", &second).ok());
  kelm::RowBatch batch;
  ASSERT_TRUE(client.Fetch(first, 1, &batch).ok());
  ASSERT_EQ(batch.rows(), 1u);
  EXPECT_GE(OpenDescriptors(server_.pid(), server_.Path("c.db")), 1);

  ASSERT_TRUE(client.Close(db).ok());
  EXPECT_EQ(client.Exec(db, "SELECT 1").code, kStatusNoDatabase);
  EXPECT_EQ(OpenDescriptors(server_.pid(), server_.Path("c.db")), 0);
  ASSERT_TRUE(client.Fetch(first, 10, &batch).ok());
  EXPECT_TRUE(batch.reachedEnd());
  ASSERT_EQ(batch.rows(), 2u);
  EXPECT_EQ(batch.value(0, 0), "2");
  EXPECT_EQ(batch.value(1, 0), "3");
  ASSERT_TRUE(client.Finalize(first.handle).ok());
  ASSERT_TRUE(client.Fetch(second, 1, &batch).ok());
  EXPECT_EQ(batch.value(0, 0), "3");
  ASSERT_TRUE(client.Finalize(second.handle).ok());

  // A finalised query is gone for good.
  const kelm::Reply gone = Raw(client, kCmdFetch, 0, {}, second.handle, 1);
  EXPECT_EQ(gone.header.STATUS, kStatusNoQuery);
  EXPECT_TRUE(gone.payload.empty());
  // The file is whole and can be opened again.
  const uint32_t again = UseOk(client, "u", "p", "c.db");
  EXPECT_TRUE(Holds(client, again, "(SELECT count(*) FROM t) = 3"));
}

// Queries still open when the server stops are released with their
// databases: the server ends cleanly (a sanitizer build checks for leaks).
TEST_F(EngineClose, ShutdownReleasesQueriesLeftOpen) {
  StartWith({"DATABASENAME=c.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "u", "p", "c.db");
  ASSERT_TRUE(client.Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)").ok());
  kelm::Query reading, untouched, ofClosed;
  ASSERT_TRUE(client.Select(db, "SELECT x FROM t", &reading).ok());
  ASSERT_TRUE(client.Select(db, "SELECT x FROM t", &untouched).ok());
  kelm::RowBatch batch;
  ASSERT_TRUE(client.Fetch(reading, 1, &batch).ok());
  const uint32_t closed = UseOk(client, "u", "p", "c.db");
  ASSERT_TRUE(client.Select(closed, "SELECT x FROM t", &ofClosed).ok());
  ASSERT_TRUE(client.Close(closed).ok());
  EXPECT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Stderr();
}

// --- Handles bound to their grant -----------------------------------------

class EngineGrants : public EngineServer {
 protected:
  void SetUp() override {
    // Its strangers fail many logins on purpose: none of them waits for it.
    ASSERT_NO_FATAL_FAILURE(
        StartWith({"DATABASENAME=own.db", "SECURITY=u|p", "DATABASENAME=also.db", "SECURITY=u|p",
                   "DATABASENAME=other.db", "SECURITY=x|y", "LOGINDELAY=0"}));
    owner_ = ConnectTo(server_);
    db_ = UseOk(owner_, "u", "p", "own.db");
    ASSERT_TRUE(owner_.Exec(db_, "CREATE TABLE t(n); INSERT INTO t VALUES (1), (2), (3)").ok());
    ASSERT_TRUE(owner_.Select(db_, "SELECT n FROM t ORDER BY n", &query_).ok());
  }

  // The owner still reaches its database and query, untouched: every row in
  // order, and the table as it was.
  void ExpectOwnerUntouched() {
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(owner_.FetchAll(query_, &rows, 1).ok());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[2][0], "3");
    EXPECT_TRUE(Holds(owner_, db_, "(SELECT group_concat(n) FROM t) = '1,2,3'"));
  }

  kelm::Client owner_;
  uint32_t db_ = 0;
  kelm::Query query_;
};

TEST_F(EngineGrants, HandlesAreNeverZeroDistinctAndNotInSequence) {
  std::vector<uint32_t> handles{db_};
  for (int i = 0; i < 20; ++i) handles.push_back(UseOk(owner_, "u", "p", "own.db"));
  for (int i = 0; i < 20; ++i) {
    kelm::Query query;
    ASSERT_TRUE(owner_.Select(db_, "SELECT 1", &query).ok());
    handles.push_back(query.handle);
  }
  EXPECT_EQ(std::count(handles.begin(), handles.end(), 0u), 0);
  std::vector<uint32_t> sorted = handles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "two handles are equal";
  // Handles that count up would sit within a few of each other.
  int close = 0;
  for (size_t i = 1; i < handles.size(); ++i) close += handles[i] - handles[i - 1] < 1000;
  EXPECT_LT(close, 3);
}

// A connection that proved nothing, or only another grant, is answered for
// every command that names the owner's handles as if they did not exist,
// and the owner's database and query are untouched.
TEST_F(EngineGrants, StrangersAreAnsweredAsIfTheHandleDidNotExist) {
  struct Stranger {
    const char* what;
    int32_t proofCommand;  // 0: nothing is sent first
    const char* proof;
  };
  const Stranger strangers[] = {
      {"nothing proved", 0, ""},
      {"another user's USE", kCmdUse, "x|y|other.db"},
      {"another user's VALIDATEUSER", kCmdValidateUser, "x|y"},
      {"a failed VALIDATEUSER of the owner", kCmdValidateUser, "u|wrong"},
      {"a failed USE of the owner", kCmdUse, "u|wrong|own.db"},
  };
  struct Command {
    int32_t command;
    bool endsSession;
  };
  const Command commands[] = {{kCmdExec, false},     {kCmdSelect, false}, {kCmdFetch, false},
                              {kCmdFinalize, false}, {kCmdClose, false},  {kCmdEndSession, true},
                              {kCmdDisconnect, true}};
  for (const Stranger& stranger : strangers) {
    for (const Command& c : commands) {
      SCOPED_TRACE(testing::Message() << stranger.what << ", command " << c.command);
      kelm::Client client = ConnectTo(server_);
      if (stranger.proofCommand != 0) Raw(client, stranger.proofCommand, 0, stranger.proof);
      const std::string_view sql = c.command == kCmdExec ? "INSERT INTO t VALUES (99)" : "SELECT n FROM t";
      const kelm::Reply reply = Raw(client, c.command, db_, sql, query_.handle, 5);
      switch (c.command) {
        case kCmdExec:
        case kCmdSelect:
          EXPECT_EQ(reply.header.STATUS, kStatusNoDatabase);
          EXPECT_EQ(reply.header.DBHANDLE, db_);
          EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
          break;
        case kCmdFetch:
          EXPECT_EQ(reply.header.STATUS, kStatusNoQuery);
          EXPECT_EQ(reply.header.DBHANDLE, 0u);
          EXPECT_EQ(reply.header.QUERYHANDLE, query_.handle);
          break;
        default:
          EXPECT_EQ(reply.header.STATUS, kStatusOk);
          EXPECT_EQ(reply.header.DBHANDLE, 0u);
          EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
      }
      EXPECT_TRUE(reply.payload.empty());
      if (c.endsSession) {
        kelm::Reply none;
        EXPECT_FALSE(client.ReadReply(&none).ok()) << "the session ends after the reply";
      }
    }
  }
  ExpectOwnerUntouched();
}

// A second connection of the same user reaches the handles once it has
// proved the grant: by VALIDATEUSER, or by a USE of another file granted to
// the same user name and password.
TEST_F(EngineGrants, AnotherConnectionOfTheSameUserWorksAfterProvingTheGrant) {
  for (const char* proof : {"VALIDATEUSER", "USE"}) {
    SCOPED_TRACE(proof);
    kelm::Client second = ConnectTo(server_);
    EXPECT_EQ(second.Exec(db_, "SELECT 1").code, kStatusNoDatabase);
    if (std::string_view(proof) == "USE") {
      UseOk(second, "u", "p", "also.db");
    } else {
      ASSERT_TRUE(second.ValidateUser("u", "p").ok());
    }
    ASSERT_TRUE(second.Exec(db_, "INSERT INTO t VALUES (4)").ok());
    kelm::Query mine;
    ASSERT_TRUE(second.Select(db_, "SELECT count(*) FROM t", &mine).ok());
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(second.FetchAll(mine, &rows, 10).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "4");
    ASSERT_TRUE(second.Finalize(mine.handle).ok());
    // The owner's query, fetched from here: its first row.
    kelm::RowBatch batch;
    kelm::Query owners = query_;
    ASSERT_TRUE(second.Fetch(owners, 1, &batch).ok());
    ASSERT_EQ(batch.rows(), 1u);
    ASSERT_TRUE(second.Exec(db_, "DELETE FROM t WHERE n = 4").ok());
  }
  kelm::Client closer = ConnectTo(server_);
  ASSERT_TRUE(closer.ValidateUser("u", "p").ok());
  ASSERT_TRUE(closer.Finalize(query_.handle).ok());
  kelm::RowBatch batch;
  EXPECT_EQ(owner_.Fetch(query_, 1, &batch).code, kStatusNoQuery);
  ASSERT_TRUE(closer.Close(db_).ok());
  EXPECT_EQ(owner_.Exec(db_, "SELECT 1").code, kStatusNoDatabase);
}

// --- Abandoned databases -----------------------------------------------------

// Clients that open a database, leave a transaction and a query open, and
// vanish: their work is rolled back and every descriptor comes back.
TEST_F(EngineServer, AbandonedDatabasesAreRolledBackAndClosed) {
  constexpr int kClients = 500;
  std::string ini = IniText({"REQUESTPAUSE=0", "ORPHANTIMEOUT=1"});
  for (int i = 0; i < kClients; ++i) {
    ini += IniText({"DATABASENAME=a" + std::to_string(i) + ".db", "SECURITY=u|p"});
  }
  ASSERT_TRUE(server_.Start({.ini = ini})) << server_.error();
  const int baseline = AllDescriptors(server_.pid());
  for (int i = 0; i < kClients; ++i) {
    kelm::Client client = ConnectTo(server_);
    const uint32_t db = UseOk(client, "u", "p", "a" + std::to_string(i) + ".db");
    ASSERT_TRUE(client.Exec(db, "CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1)").ok());
    kelm::Query query;
    ASSERT_TRUE(client.Select(db, "SELECT x FROM t", &query).ok());
    // The client goes away without a word.
  }
  EXPECT_TRUE(Eventually([&] { return AllDescriptors(server_.pid()) <= baseline; }))
      << AllDescriptors(server_.pid()) << " descriptors, " << baseline << " at the start";
  for (int i = 0; i < kClients; i += 50) {
    SCOPED_TRACE(i);
    DirectDatabase file(server_.Path("a" + std::to_string(i) + ".db"));
    EXPECT_EQ(file.Value("SELECT count(*) FROM t"), "0");
  }
}

// A connection that proved the grant and uses an abandoned handle keeps it
// open; a handle abandoned at the same moment and not used is closed.
TEST_F(EngineServer, UsingAnAbandonedHandleAgainKeepsItOpen) {
  ASSERT_NO_FATAL_FAILURE(StartWith({"ORPHANTIMEOUT=2", "DATABASENAME=k.db", "SECURITY=u|p"}));
  uint32_t kept = 0;
  uint32_t dropped = 0;
  {
    kelm::Client vanishing = ConnectTo(server_);
    kept = UseOk(vanishing, "u", "p", "k.db");
    dropped = UseOk(vanishing, "u", "p", "k.db");
  }
  kelm::Client heir = ConnectTo(server_);
  ASSERT_TRUE(heir.ValidateUser("u", "p").ok());
  ASSERT_TRUE(heir.Exec(kept, "SELECT 1").ok());
  // Watched by its descriptor: a request naming it would use it again.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(server_.pid(), server_.Path("k.db")) == 1; }));
  EXPECT_TRUE(heir.Exec(kept, "SELECT 1").ok());
  EXPECT_EQ(heir.Exec(dropped, "SELECT 1").code, kStatusNoDatabase);
  // The operator hears of it, once.
  const std::string log = server_.Stderr();
  const std::string line = "Rolled back and closed an abandoned database: \"k.db\" of user \"u\"";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// Shutdown closes every open database by committing its transaction: here
// one whose client is still connected, so that no sweep of abandoned
// databases (which rolls their transactions back) can come first.
TEST_F(EngineServer, ShutdownCommitsWhatOpenDatabasesHold) {
  ASSERT_NO_FATAL_FAILURE(StartWith({"DATABASENAME=z.db", "SECURITY=u|p"}));
  kelm::Client holder = ConnectTo(server_);
  const uint32_t db = UseOk(holder, "u", "p", "z.db");
  ASSERT_TRUE(holder.Exec(db, "CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Stderr();
  DirectDatabase file(server_.Path("z.db"));
  EXPECT_EQ(file.Value("SELECT count(*) FROM t"), "1");
}

// --- The Engine object ---------------------------------------------------------

// Engines built side by side in one process share nothing: each answers from
// its own grants and knows only its own handles; ending one commits and
// closes what it holds open; its worker starts and stops on request.
class EngineObject : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "engine_object_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<server::Engine> Build(const std::string& user) {
    return std::make_unique<server::Engine>(server::EngineSettings{},
                                            server::Grants({server::Grant{dir_ + "/e.db", user, "p"}}));
  }

  std::string dir_;
};

TEST_F(EngineObject, EnginesShareNothing) {
  std::unique_ptr<server::Engine> first = Build("one");
  std::unique_ptr<server::Engine> second = Build("two");
  auto client = std::make_shared<server::ClientConnection>();
  const std::string asOne = "one|p|" + dir_ + "/e.db";
  const std::string asTwo = "two|p|" + dir_ + "/e.db";
  struct Case {
    server::Engine* engine;
    const std::string* use;
    int32_t status;
  };
  const Case cases[] = {
      {first.get(), &asOne, kStatusOk},
      {first.get(), &asTwo, kStatusAccessDenied},
      {second.get(), &asTwo, kStatusOk},
      {second.get(), &asOne, kStatusAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.use);
    EXPECT_EQ(server::ExecuteRequest(*c.engine, kCmdUse, *c.use, 0, 0, client).status, c.status);
  }
  // The same client has proved both grants; each handle is known only to
  // the engine that issued it.
  const uint32_t handle = server::ExecuteRequest(*first, kCmdUse, asOne, 0, 0, client).database;
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(server::ExecuteRequest(*first, kCmdExec, "CREATE TABLE t(x)", 0, handle, client).status,
            kStatusOk);
  EXPECT_EQ(server::ExecuteRequest(*second, kCmdExec, "SELECT 1", 0, handle, client).status,
            kStatusNoDatabase);
}

TEST_F(EngineObject, EndingAnEngineCommitsAndClosesWhatItHolds) {
  std::unique_ptr<server::Engine> engine = Build("u");
  auto client = std::make_shared<server::ClientConnection>();
  const uint32_t handle =
      server::ExecuteRequest(*engine, kCmdUse, "u|p|" + dir_ + "/e.db", 0, 0, client).database;
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(server::ExecuteRequest(*engine, kCmdExec, "CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (7)", 0,
                                   handle, client)
                .status,
            kStatusOk);
  engine->StartWorker();
  EXPECT_TRUE(engine->WorkerRunning());
  engine.reset();
  DirectDatabase file(dir_ + "/e.db");
  EXPECT_EQ(file.Value("SELECT group_concat(x) FROM t"), "7");
}

// The worker's sweep, with its times made short: a database whose every
// client has gone is rolled back, and closed once the orphan time-out has
// passed; its handle is known no more.
TEST_F(EngineObject, TheWorkerRollsBackWhatEveryClientAbandoned) {
  server::EngineSettings settings;
  settings.orphanTimeout = std::chrono::milliseconds(50);
  settings.sweepInterval = std::chrono::milliseconds(10);
  server::Engine engine(settings, server::Grants({server::Grant{dir_ + "/e.db", "u", "p"}}));
  auto client = std::make_shared<server::ClientConnection>();
  const uint32_t handle =
      server::ExecuteRequest(engine, kCmdUse, "u|p|" + dir_ + "/e.db", 0, 0, client).database;
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(server::ExecuteRequest(engine, kCmdExec, "CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (7)", 0,
                                   handle, client)
                .status,
            kStatusOk);
  ASSERT_TRUE(engine.StartWorker());
  // Another connection that proved the grant finds the handle as long as
  // the first one lives.
  auto heir = std::make_shared<server::ClientConnection>();
  heir->AddProof("u", "p");
  EXPECT_NE(engine.registry().Use(handle, heir), nullptr);
  client.reset();
  heir.reset();
  // Watched from outside, without a request that would use the handle
  // again: the file can be written once the transaction is rolled back.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ + "/e.db").c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_TRUE(Eventually([&] {
    return sqlite3_exec(outside, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
  }));
  sqlite3_close(outside);
  DirectDatabase file(dir_ + "/e.db");
  EXPECT_EQ(file.Value("SELECT count(*) FROM t"), "0");
  EXPECT_TRUE(Eventually([&] { return engine.registry().Count() == 0; }));
  auto later = std::make_shared<server::ClientConnection>();
  later->AddProof("u", "p");
  EXPECT_EQ(engine.registry().Use(handle, later), nullptr);
}

TEST_F(EngineObject, TheWorkerStopsOnRequest) {
  std::unique_ptr<server::Engine> engine = Build("u");
  EXPECT_FALSE(engine->WorkerRunning());
  EXPECT_TRUE(engine->StartWorker());
  EXPECT_TRUE(engine->StartWorker()) << "a second start finds it running";
  EXPECT_TRUE(engine->WorkerRunning());
  engine->StopWorker();
  EXPECT_FALSE(engine->WorkerRunning());
  engine->StopWorker();
}

}  // namespace
