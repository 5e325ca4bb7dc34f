#include "services/sql.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/memory.h"

using namespace kelm;

namespace {

namespace fs = std::filesystem;

// Descriptors of this process open on `path` or on a file whose name starts
// with it (its journal, say).
int OpenFds(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().rfind(path, 0) == 0) ++count;
  }
  return count;
}

// The integer the first row of `sql` gives on a raw connection.
int64_t QueryInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
  int64_t value = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

// The integer the first row of `sql` gives in the database file `path`,
// opened afresh.
int64_t QueryFile(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int64_t value = QueryInt(db, sql);
  sqlite3_close(db);
  return value;
}

class Sql : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "sql_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern).string();
    // Warm SQLite up so that its one-time allocations do not count against
    // the memory checks of the tests.
    uint32_t handle = 0;
    ASSERT_EQ(sql::OpenWithSettings(dir_ + "/warmup.db", &handle, 0), SQLITE_OK);
    sql::CommitAndClose(&handle);
    fs::remove(dir_ + "/warmup.db");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(Sql, OpenCreatesTheFileAndAppliesTheSettings) {
  std::string path = Path("new.db");
  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(path, &handle, 0), SQLITE_OK);
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(fs::exists(path));
  sqlite3* db = sql::DatabaseOf(handle);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(QueryInt(db, "PRAGMA temp_store"), 2);
  EXPECT_EQ(QueryInt(db, "PRAGMA synchronous"), 1);
  EXPECT_EQ(QueryInt(db, "PRAGMA page_size"), 4096);
  EXPECT_EQ(QueryInt(db, "PRAGMA default_cache_size"), 5000);
  EXPECT_EQ(sql::CommitAndClose(&handle), SQLITE_OK);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(sql::DatabaseOf(handle), nullptr);
  EXPECT_EQ(OpenFds(path), 0);
}

TEST_F(Sql, FailedOpenLeavesNothingOpen) {
  std::string garbage = Path("garbage.db");
  std::ofstream(garbage) << std::string(4096, 'x');
  struct Case {
    const char* what;
    std::string name;
    int32_t code;
  } cases[] = {
      {"a directory", dir_, SQLITE_CANTOPEN},
      {"a file in a missing directory", Path("missing/x.db"), SQLITE_CANTOPEN},
      {"a file that is not a database (the settings fail)", garbage, SQLITE_NOTADB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sqlite3_int64 before = sqlite3_memory_used();
    uint32_t handle = 12345;
    EXPECT_EQ(sql::OpenWithSettings(c.name, &handle, 0), c.code);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(sqlite3_memory_used(), before) << "a connection was left behind";
    EXPECT_EQ(OpenFds(c.name), 0);
  }
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(Sql, FileNamesAreReadAsTheClientSpellsThem) {
  fs::create_directory(Path("sub"));
  std::string windows = Path("sub/win.db");
  for (char& c : windows) c = c == '/' ? '\\' : c;

  // Names longer than 399 bytes are cut there: build a 399-byte name from
  // directories short enough for the file system, then add 51 more bytes.
  std::string longDir = Path(std::string(200, 'd'));
  fs::create_directory(longDir);
  std::string cut = longDir + "/" + std::string(399 - longDir.size() - 1, 'f');
  ASSERT_EQ(cut.size(), 399u);
  std::string tooLong = cut + std::string(51, 'g');

  std::u16string utf16(dir_.begin(), dir_.end());  // the temporary directory's name is ASCII
  utf16 += u"/sub\\caf\u00e9.db";
  std::string utf16Bytes(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
  utf16Bytes += std::string("\0\0ignored", 9);

  struct Case {
    const char* what;
    std::string name;
    int32_t flag;
    std::string expected;
  } cases[] = {
      {"backslashes as separators", windows, 0, Path("sub/win.db")},
      {"450 bytes, of which 399 count", tooLong, 0, cut},
      {"bytes after a NUL", Path("nul.db") + std::string("\0tail", 5), 0, Path("nul.db")},
      {"UTF-16 with a backslash and a non-ASCII letter", utf16Bytes, 1, Path("sub/caf\u00e9.db")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t handle = 0;
    EXPECT_EQ(sql::OpenWithSettings(c.name, &handle, c.flag), SQLITE_OK);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(sql::Execute(handle, "CREATE TABLE t(a)"), SQLITE_OK);
    sql::CommitAndClose(&handle);
    EXPECT_EQ(QueryFile(c.expected, "SELECT count(*) FROM sqlite_schema"), 1);
  }
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 4u) << "no file was created under another name";
}

TEST_F(Sql, CloseCommitsAnOpenTransaction) {
  std::string path = Path("tx.db");
  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(path, &handle, 0), SQLITE_OK);
  ASSERT_EQ(sql::Execute(handle, "CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1), (2);"), SQLITE_OK);
  EXPECT_EQ(sql::CommitAndClose(&handle), SQLITE_OK);
  EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM t"), 2);
}

TEST_F(Sql, ZeroAndDeadHandles) {
  uint32_t zero = 0;
  EXPECT_EQ(sql::CommitAndClose(&zero), SQLITE_OK);
  EXPECT_EQ(sql::CommitAndClose(nullptr), SQLITE_MISUSE);

  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(Path("dead.db"), &handle, 0), SQLITE_OK);
  uint32_t stale = handle;
  ASSERT_EQ(sql::CommitAndClose(&handle), SQLITE_OK);

  const uint32_t dead[] = {0, stale, 0xDEADBEEF};
  for (uint32_t value : dead) {
    SCOPED_TRACE(value);
    EXPECT_EQ(sql::DatabaseOf(value), nullptr);
    EXPECT_EQ(sql::StatementOf(value), nullptr);
    EXPECT_EQ(sql::Execute(value, "CREATE TABLE t(a)"), SQLITE_MISUSE);
    EXPECT_EQ(sql::ColumnCount(value), 0);
    EXPECT_EQ(sql::ColumnName(value, 0), "");
    if (value != 0) {
      uint32_t variable = value;
      EXPECT_EQ(sql::CommitAndClose(&variable), SQLITE_MISUSE);
      EXPECT_EQ(variable, 0u);
    }
  }
}

// A database closed while one of its statements is still open must not stay
// open for good: it goes away when the statement is finalised.
TEST_F(Sql, CloseWithAnOpenStatementReleasesAllOnFinalize) {
  std::string path = Path("busy.db");
  sqlite3_int64 before = sqlite3_memory_used();
  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(path, &handle, 0), SQLITE_OK);
  ASSERT_EQ(sql::Execute(handle, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);"), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(sql::DatabaseOf(handle), "SELECT a FROM t", -1, &stmt, nullptr), SQLITE_OK);
  uint32_t statement = sql::IssueStatementHandle(stmt);
  ASSERT_NE(statement, 0u);
  ASSERT_EQ(sqlite3_step(sql::StatementOf(statement)), SQLITE_ROW);

  uint32_t closed = handle;
  EXPECT_EQ(sql::CommitAndClose(&handle), SQLITE_OK);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(sql::DatabaseOf(closed), nullptr);
  EXPECT_EQ(sql::ColumnCount(statement), 1) << "the statement outlives its handle's close";
  EXPECT_EQ(sqlite3_step(sql::StatementOf(statement)), SQLITE_ROW);

  EXPECT_EQ(sqlite3_finalize(sql::ReleaseStatementHandle(statement)), SQLITE_OK);
  EXPECT_EQ(OpenFds(path), 0) << "the connection was leaked";
  EXPECT_EQ(sqlite3_memory_used(), before);
}

TEST_F(Sql, ExeRunsTheWholeTextAndReportsErrors) {
  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(Path("exe.db"), &handle, 0), SQLITE_OK);
  EXPECT_EQ(sql::Execute(handle, "CREATE TABLE t(a); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"),
            SQLITE_OK);
  EXPECT_EQ(QueryInt(sql::DatabaseOf(handle), "SELECT count(*) FROM t"), 2);
  // The text is its view's bytes only, not whatever follows them in memory.
  std::string_view text("INSERT INTO t VALUES (3); DROP TABLE t", 25);
  EXPECT_EQ(sql::Execute(handle, text), SQLITE_OK);
  EXPECT_EQ(QueryInt(sql::DatabaseOf(handle), "SELECT count(*) FROM t"), 3);
  EXPECT_EQ(sql::Execute(handle, "SELEC 1"), SQLITE_ERROR);
  EXPECT_EQ(sql::Execute(handle, "INSERT INTO missing VALUES (1)"), SQLITE_ERROR);
  sql::CommitAndClose(&handle);
}

TEST_F(Sql, ColumnCountAndNames) {
  uint32_t handle = 0;
  ASSERT_EQ(sql::OpenWithSettings(Path("cols.db"), &handle, 0), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(sql::DatabaseOf(handle), "SELECT 1 AS a, 2 AS bb, 3 AS ccc", -1, &stmt, nullptr),
      SQLITE_OK);
  uint32_t statement = sql::IssueStatementHandle(stmt);
  EXPECT_EQ(sql::ColumnCount(statement), 3);
  EXPECT_EQ(sql::ColumnName(statement, 0), "a");
  EXPECT_EQ(sql::ColumnName(statement, 1), "bb");
  EXPECT_EQ(sql::ColumnName(statement, 2), "ccc");
  EXPECT_EQ(sql::ColumnName(statement, 3), "");
  EXPECT_EQ(sql::ColumnName(statement, -1), "");
  sqlite3_finalize(sql::ReleaseStatementHandle(statement));
  sql::CommitAndClose(&handle);
}

TEST(SqlQuery, NewQueryRecord) {
  struct Case {
    int32_t rows;
    int32_t stored;
  } cases[] = {{0, 1}, {-5, 1}, {INT32_MIN, 1}, {1, 1}, {7, 7}, {INT32_MAX, INT32_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    QueryRecord* record = sql::NewQueryRecord(11, 22, c.rows, 33);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->database, 11u);
    EXPECT_EQ(record->statement, 22u);
    EXPECT_EQ(record->columnCount, 0);
    EXPECT_EQ(record->block, 0u);
    EXPECT_EQ(record->rowCount, c.stored);
    EXPECT_EQ(record->fourth, 33);
    EXPECT_EQ(record->reserved1, 0u);
    EXPECT_EQ(record->list, 0u);
    EXPECT_EQ(record->reserved2, 0u);
    MemFree(record);
  }
}

}  // namespace
