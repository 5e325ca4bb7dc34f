// What a replicated database refuses, in every spelling a client might
// send, and what it lets through.
#include "engine/replicated_statements.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::server {
namespace {

// Whether plain SQLite compiles `sql` at all: not every PRAGMA has a
// table-valued function.
bool SqliteCompiles(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  // Finalize accepts the null left by a failed prepare. It has to come before the close, which
  // refuses while a statement is still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

TEST(ReplicatedStatements, RefusesTheClustersOwnPragmasInEveryForm) {
  ReplicatedStatementCheck check;
  for (const char* pragma :
       {"journal_mode", "page_size", "synchronous", "locking_mode", "wal_checkpoint", "wal_autocheckpoint",
        "journal_size_limit", "auto_vacuum", "mmap_size", "foreign_keys", "hard_heap_limit",
        "soft_heap_limit", "temp_store_directory", "data_store_directory", "busy_timeout"}) {
    const std::string name = pragma;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& sql : {
             "PRAGMA " + name,
             "PRAGMA " + name + " = 1",
             "pragma " + upper + "=DELETE",
             "PRAGMA main." + name + "(8192)",
             "PRAGMA \"" + name + "\" = 'wal'",
             "PRAGMA [" + name + "]",
             "  /* a comment */ PRAGMA\n\t" + name + " -- and another\n = 0",
             "SELECT 1; PRAGMA " + name + " = 1",
             "SELECT * FROM pragma_" + name,
             "SELECT " + name + " FROM main.pragma_" + name + "()",
         }) {
      SCOPED_TRACE(sql);
      const std::optional<std::string> refusal = check.Refusal(sql);
      if (sql.find("pragma_") != std::string::npos && !SqliteCompiles(sql)) {
        EXPECT_FALSE(refusal);  // no such function: the cluster answers that itself
        continue;
      }
      ASSERT_TRUE(refusal);
      // The refusal gives the name in lower case whatever the client typed: PAGE_SIZE must be
      // reported as page_size.
      EXPECT_NE(refusal->find(name), std::string::npos) << *refusal;
    }
  }
}

// Keywords are matched in either case, after a leading comment and in a later statement of the
// same text.
TEST(ReplicatedStatements, RefusesAttachDetachAndVacuum) {
  ReplicatedStatementCheck check;
  for (const char* sql :
       {"ATTACH 'other.db' AS other", "attach database ':memory:' as m", "DETACH other", "VACUUM",
        "vacuum main", "VACUUM INTO '/tmp/copy.db'", "/**/VACUUM;", "SELECT 1; VACUUM"}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(check.Refusal(sql));
  }
}

TEST(ReplicatedStatements, RefusesFunctionsThatReachThePointersAndFilesOfTheProcess) {
  ReplicatedStatementCheck check;
  // The INSERT hides the call inside a VALUES list. No table `t` is created here, so the refusal
  // must not depend on finding one.
  for (const char* sql :
       {"SELECT fts3_tokenizer('simple')", "SELECT FTS3_TOKENIZER('mine', x'0000000000000000')",
        "INSERT INTO t VALUES (fts3_tokenizer('a', x'00'))", "SELECT load_extension('/tmp/x.so')"}) {
    SCOPED_TRACE(sql);
    const std::optional<std::string> refusal = check.Refusal(sql);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("()"), std::string::npos) << *refusal;
  }
}

TEST(ReplicatedStatements, LetsEverythingElseThrough) {
  ReplicatedStatementCheck check;
  for (const char* sql : {
           "SELECT 1",
           "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)",
           "INSERT INTO t VALUES (1, 'PRAGMA page_size')",
           "SELECT * FROM no_such_table",
           "PRAGMA table_info(t)",
           "PRAGMA user_version = 3",
           "PRAGMA integrity_check",
           "BEGIN; INSERT INTO t VALUES (2, 'x'); COMMIT",
           "SELECT 'vacuum'",
           "-- PRAGMA journal_mode=DELETE\nSELECT 2",
           "SELECT 1 /* ; VACUUM */",
           "",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(check.Refusal(sql));
  }
}

}  // namespace
}  // namespace kelm::server
