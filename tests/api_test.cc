// The exported wrapper library as an outside program sees it: loaded with
// dlopen, its functions found by name.
#include "api/kelmsqlite.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <concepts>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "services/sql.h"

using namespace kelm;

namespace {

namespace fs = std::filesystem;

// The library's functions, each typed after its declaration in the header.
struct Api {
  void* library = nullptr;
#define KELM_FUNCTION(name) decltype(&::name) name = nullptr;
// clang-format 14 does not settle on one layout of this list.
// clang-format off
#define KELM_FUNCTIONS(X) \
  X(SQLSTRALLOC) \
  X(SQLSTRFREE) \
  X(SQLSTRLEN) \
  X(SQLOPEN) \
  X(SQLCLOSE) \
  X(SQLEXE) \
  X(SQLPREPARE) \
  X(SQLSTEP) \
  X(SQLFINALIZE) \
  X(SQLCOLCOUNT) \
  X(SQLCOLNAME) \
  X(SQLCOLTYPE) \
  X(SQLCOLTEXT) \
  X(SQLCOLINT) \
  X(SQLCOLINT64) \
  X(SQLNEWQUERY) \
  X(SQLFREEQUERY)
  // clang-format on
  KELM_FUNCTIONS(KELM_FUNCTION)
#undef KELM_FUNCTION
};

const Api& LoadedApi() {
  static const Api api = [] {
    Api a;
    a.library = dlopen(KELM_BUILD_DIR "/libkelmsqlite.so", RTLD_NOW | RTLD_LOCAL);
    if (!a.library) return a;
#define KELM_FUNCTION(name) a.name = reinterpret_cast<decltype(&::name)>(dlsym(a.library, #name));
    KELM_FUNCTIONS(KELM_FUNCTION)
#undef KELM_FUNCTION
    return a;
  }();
  return api;
}

// A new text of the library's own making, for functions that take one over.
char* NewText(const void* data, size_t size) {
  return LoadedApi().SQLSTRALLOC(data, static_cast<uint32_t>(size));
}

// A text owned by the test, released at the end of its scope.
class Text {
 public:
  explicit Text(std::string_view bytes) : text_(NewText(bytes.data(), bytes.size())) {}
  // Takes over a text the library returned.
  template <typename T>
  requires std::same_as<T, char*>
  explicit Text(T text) : text_(text) {}
  ~Text() { LoadedApi().SQLSTRFREE(text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  char** ref() { return &text_; }
  char* get() const { return text_; }
  std::string_view view() const { return {text_, LoadedApi().SQLSTRLEN(text_)}; }

 private:
  char* text_;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LoadedApi().library, nullptr) << dlerror();
    std::string pattern = ::testing::TempDir() + "api_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Opens `name` in the temporary directory, expecting success.
  uint32_t Open(const std::string& name) {
    uint32_t db = 0;
    EXPECT_EQ(LoadedApi().SQLOPEN(NewText(Path(name).data(), Path(name).size()), &db, 0), 0);
    EXPECT_NE(db, 0u);
    return db;
  }

  int32_t Exec(uint32_t db, std::string_view sql) {
    Text text(sql);
    return LoadedApi().SQLEXE(db, text.ref());
  }

  uint32_t Prepare(uint32_t db, std::string_view sql) {
    Text text(sql);
    uint32_t stmt = 0;
    EXPECT_EQ(LoadedApi().SQLPREPARE(db, text.ref(), &stmt), 0) << sql;
    return stmt;
  }

  std::string dir_;
};

TEST_F(ApiTest, EveryFunctionIsExportedByName) {
#define KELM_FUNCTION(name) EXPECT_NE(LoadedApi().name, nullptr) << #name;
  KELM_FUNCTIONS(KELM_FUNCTION)
#undef KELM_FUNCTION
  EXPECT_EQ(dlsym(LoadedApi().library, "_ZN4kelm10bytestring5AllocEPKvm"), nullptr)
      << "internal names stay hidden";
}

TEST_F(ApiTest, CountedStrings) {
  Text text(std::string_view("a\0b", 3));
  ASSERT_NE(text.get(), nullptr);
  EXPECT_EQ(LoadedApi().SQLSTRLEN(text.get()), 3u);
  uint32_t prefix;
  std::memcpy(&prefix, text.get() - 4, 4);
  EXPECT_EQ(prefix, 3u);
  EXPECT_EQ(std::memcmp(text.get(), "a\0b\0\0", 5), 0) << "the bytes, then two NUL bytes";
  EXPECT_EQ(LoadedApi().SQLSTRLEN(nullptr), 0u);
  LoadedApi().SQLSTRFREE(nullptr);
}

TEST_F(ApiTest, OpenExecPrepareStepAndReadColumns) {
  uint32_t db = Open("main.db");
  ASSERT_EQ(Exec(db,
                 "CREATE TABLE t(id INTEGER, name TEXT, data BLOB, big INTEGER);"
                 "INSERT INTO t VALUES (7, 'seven', x'41004200', 1099511627776);"
                 "INSERT INTO t VALUES (NULL, '', NULL, -1)"),
            0);

  uint32_t stmt = Prepare(db, "SELECT id, name, data, big, name || '!' AS shout FROM t ORDER BY rowid");
  ASSERT_NE(stmt, 0u);
  EXPECT_EQ(LoadedApi().SQLCOLCOUNT(stmt), 5);
  struct Column {
    const char* name;
    const char* type;
  } columns[] = {{"id", "INTEGER"}, {"name", "TEXT"}, {"data", "BLOB"}, {"big", "INTEGER"}, {"shout", ""}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(LoadedApi().SQLCOLNAME(stmt, i)).view(), columns[i].name);
    EXPECT_EQ(Text(LoadedApi().SQLCOLTYPE(stmt, i)).view(), columns[i].type);
  }

  ASSERT_EQ(LoadedApi().SQLSTEP(stmt), 100);
  EXPECT_EQ(Text(LoadedApi().SQLCOLTEXT(stmt, 0)).view(), "7");
  EXPECT_EQ(Text(LoadedApi().SQLCOLTEXT(stmt, 1)).view(), "seven");
  EXPECT_EQ(Text(LoadedApi().SQLCOLTEXT(stmt, 2)).view(), "A") << "cut at the first NUL byte";
  EXPECT_EQ(Text(LoadedApi().SQLCOLTEXT(stmt, 4)).view(), "seven!");
  EXPECT_EQ(LoadedApi().SQLCOLINT(stmt, 0), 7);
  EXPECT_EQ(LoadedApi().SQLCOLINT64(stmt, 3), int64_t{1} << 40);

  ASSERT_EQ(LoadedApi().SQLSTEP(stmt), 100);
  // NULL, the empty text and an index out of range all give a real empty text.
  for (int i : {0, 1, 2, 5, -1}) {
    SCOPED_TRACE(i);
    Text value(LoadedApi().SQLCOLTEXT(stmt, i));
    ASSERT_NE(value.get(), nullptr);
    EXPECT_EQ(value.view(), "");
    EXPECT_EQ(value.get()[0], '\0');
  }
  EXPECT_EQ(LoadedApi().SQLCOLINT64(stmt, 3), -1);

  EXPECT_EQ(LoadedApi().SQLSTEP(stmt), 101);
  EXPECT_EQ(LoadedApi().SQLFINALIZE(stmt), 0);
  EXPECT_EQ(LoadedApi().SQLCLOSE(&db), 0);
  EXPECT_EQ(db, 0u);
}

TEST_F(ApiTest, PrepareTakesTheFirstStatementOnly) {
  uint32_t db = Open("first.db");
  uint32_t stmt = Prepare(db, "SELECT 1; SELECT 2");
  ASSERT_EQ(LoadedApi().SQLSTEP(stmt), 100);
  EXPECT_EQ(LoadedApi().SQLCOLINT(stmt, 0), 1);
  EXPECT_EQ(LoadedApi().SQLFINALIZE(stmt), 0);

  Text bad("SELEC 1");
  uint32_t none = 99;
  EXPECT_EQ(LoadedApi().SQLPREPARE(db, bad.ref(), &none), 1);
  EXPECT_EQ(none, 0u);
  Text empty(static_cast<char*>(nullptr));
  none = 99;
  EXPECT_EQ(LoadedApi().SQLPREPARE(db, empty.ref(), &none), 0) << "no statement to prepare";
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(LoadedApi().SQLFINALIZE(none), 0);
  LoadedApi().SQLCLOSE(&db);
}

TEST_F(ApiTest, CloseCommitsAnOpenTransaction) {
  uint32_t db = Open("tx.db");
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1), (2), (3)"), 0);
  EXPECT_EQ(LoadedApi().SQLCLOSE(&db), 0);
  EXPECT_EQ(db, 0u);

  db = Open("tx.db");
  uint32_t stmt = Prepare(db, "SELECT count(*) FROM t");
  ASSERT_EQ(LoadedApi().SQLSTEP(stmt), 100);
  EXPECT_EQ(LoadedApi().SQLCOLINT(stmt, 0), 3);
  LoadedApi().SQLFINALIZE(stmt);
  uint32_t zero = 0;
  EXPECT_EQ(LoadedApi().SQLCLOSE(&zero), 0);
  EXPECT_EQ(LoadedApi().SQLCLOSE(&db), 0);
}

TEST_F(ApiTest, DeadHandlesAreRefused) {
  uint32_t db = Open("dead.db");
  uint32_t stmt = Prepare(db, "SELECT 1");
  uint32_t staleDb = db;
  uint32_t staleStmt = stmt;
  ASSERT_EQ(LoadedApi().SQLFINALIZE(stmt), 0);
  ASSERT_EQ(LoadedApi().SQLCLOSE(&db), 0);

  for (uint32_t value : {staleDb, 0xDEADBEEFu}) {
    SCOPED_TRACE(value);
    Text sql("SELECT 1");
    uint32_t out = 5;
    EXPECT_EQ(LoadedApi().SQLEXE(value, sql.ref()), 21);
    EXPECT_EQ(LoadedApi().SQLPREPARE(value, sql.ref(), &out), 21);
    EXPECT_EQ(out, 0u);
    uint32_t variable = value;
    EXPECT_EQ(LoadedApi().SQLCLOSE(&variable), 21);
  }
  for (uint32_t value : {staleStmt, 0xDEADBEEFu}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(LoadedApi().SQLSTEP(value), 21);
    EXPECT_EQ(LoadedApi().SQLFINALIZE(value), 21);
    EXPECT_EQ(LoadedApi().SQLCOLCOUNT(value), 0);
    EXPECT_EQ(LoadedApi().SQLCOLINT(value, 0), 0);
    EXPECT_EQ(LoadedApi().SQLCOLINT64(value, 0), 0);
    for (auto* column : {LoadedApi().SQLCOLNAME, LoadedApi().SQLCOLTYPE, LoadedApi().SQLCOLTEXT}) {
      Text text(column(value, 0));
      ASSERT_NE(text.get(), nullptr);
      EXPECT_EQ(text.view(), "");
    }
  }
}

TEST_F(ApiTest, OpenFailures) {
  // A failed open: its code, no handle.
  uint32_t db = 77;
  std::string missing = Path("missing/x.db");
  EXPECT_EQ(LoadedApi().SQLOPEN(NewText(missing.data(), missing.size()), &db, 0), 14);
  EXPECT_EQ(db, 0u);

  // A file that is not a database opens, but the settings batch fails: its
  // code, with the database left open for the caller to close.
  std::string garbage = Path("garbage.db");
  std::ofstream(garbage) << std::string(4096, 'x');
  EXPECT_EQ(LoadedApi().SQLOPEN(NewText(garbage.data(), garbage.size()), &db, 0), 26);
  EXPECT_NE(db, 0u);
  EXPECT_NE(sql::DatabaseOf(db), nullptr);
  EXPECT_EQ(LoadedApi().SQLCLOSE(&db), 0);
  EXPECT_EQ(db, 0u);
}

TEST_F(ApiTest, OpenWithUtf16Name) {
  std::u16string name(dir_.begin(), dir_.end());  // the temporary directory's name is ASCII
  name += u"\\wide.db";
  uint32_t db = 0;
  EXPECT_EQ(LoadedApi().SQLOPEN(NewText(name.data(), name.size() * 2), &db, 1), 0);
  EXPECT_EQ(Exec(db, "CREATE TABLE t(a)"), 0);
  EXPECT_EQ(LoadedApi().SQLCLOSE(&db), 0);
  EXPECT_TRUE(fs::exists(Path("wide.db")));
}

TEST_F(ApiTest, HandlesAreSharedWithTheServicesLibrary) {
  uint32_t db = Open("shared.db");
  EXPECT_NE(sql::DatabaseOf(db), nullptr);
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a, bb)"), 0);
  uint32_t stmt = Prepare(db, "SELECT * FROM t");
  EXPECT_EQ(sql::ColumnCount(stmt), 2);
  EXPECT_EQ(sql::ColumnName(stmt, 1), "bb");
  LoadedApi().SQLFINALIZE(stmt);
  EXPECT_EQ(sql::CommitAndClose(&db), 0);
}

// Closing a database whose statement is still open must neither leave the
// connection open for good nor break the statement: the connection goes when
// the statement is finalised.
TEST_F(ApiTest, CloseWithAnOpenStatement) {
  std::string path = Path("busy.db");
  uint32_t db = Open("busy.db");
  ASSERT_EQ(Exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"), 0);
  uint32_t stmt = Prepare(db, "SELECT a FROM t");
  ASSERT_EQ(LoadedApi().SQLSTEP(stmt), 100);
  EXPECT_EQ(LoadedApi().SQLCLOSE(&db), 0);
  EXPECT_EQ(db, 0u);
  ASSERT_EQ(LoadedApi().SQLSTEP(stmt), 100);
  EXPECT_EQ(Text(LoadedApi().SQLCOLTEXT(stmt, 0)).view(), "2");
  EXPECT_EQ(LoadedApi().SQLFINALIZE(stmt), 0);

  int open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    open += fs::read_symlink(entry.path(), error).string().rfind(path, 0) == 0;
  }
  EXPECT_EQ(open, 0) << "the connection was leaked";
}

TEST_F(ApiTest, NewQueryRecord) {
  struct Case {
    int32_t rows;
    int32_t stored;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {250, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    KelmQueryRecord* record = LoadedApi().SQLNEWQUERY(4, 5, c.rows, 6);
    ASSERT_NE(record, nullptr);
    const KelmQueryRecord expected = {4, 5, 0, 0, c.stored, 6, 0, 0, 0};
    EXPECT_EQ(std::memcmp(record, &expected, sizeof expected), 0);
    LoadedApi().SQLFREEQUERY(record);
  }
  LoadedApi().SQLFREEQUERY(nullptr);
}

}  // namespace
