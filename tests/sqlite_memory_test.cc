// SQLite's memory in the memory account: what SQLite allocates on a thread
// that charges a share is reserved in it, a block the share cannot hold
// makes the statement fail with SQLITE_NOMEM, and every block credits the
// share it was charged to when it is freed, on whatever thread, keeping that
// share alive until then.
#include "services/sqlite_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "services/memory_account.h"

using namespace kelm;

namespace {

class SqliteMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allocator must come before anything else uses SQLite, and each
    // test runs in a process of its own. Memory statistics are off, as the
    // server has them.
    static const bool installed =
        sqlite_memory::Install() && sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    ASSERT_TRUE(installed);
    memory_account::SetLimit(8 << 20);  // 2 MiB for a share, counted exactly
  }
  void TearDown() override { memory_account::SetLimit(SIZE_MAX); }

  // An in-memory database opened on this thread.
  static sqlite3* Open() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
              SQLITE_OK);
    return db;
  }

  static int Run(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
};

TEST_F(SqliteMemory, WhatSqliteTakesIsChargedAndRefusedPastTheShare) {
  memory_account::User user;
  std::shared_ptr<memory_account::Share> share = memory_account::NewShare();
  share->BindUser(&user);
  const size_t before = memory_account::Held();
  sqlite3* db = nullptr;
  {
    sqlite_memory::SqliteCharge charge(share.get());
    db = Open();
    const size_t opened = share->held();
    EXPECT_GT(opened, 0u);
    EXPECT_EQ(user.held(), opened);
    struct Case {
      const char* name;
      std::string sql;
      int status;
    };
    const Case cases[] = {
        {"a value within the share", "SELECT length(CAST(zeroblob(500000) AS TEXT))", SQLITE_OK},
        {"a value past it", "SELECT length(CAST(zeroblob(3000000) AS TEXT))", SQLITE_NOMEM},
        {"a text grown past it", "SELECT length(printf('%.*c', 3000000, 'x'))", SQLITE_NOMEM},
        {"a table past it",
         "CREATE TABLE t AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
         "WHERE x < 100000) SELECT x, randomblob(100) FROM c",
         SQLITE_NOMEM},
        {"the connection serves on", "CREATE TABLE u(x); INSERT INTO u VALUES (1)", SQLITE_OK},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Run(db, c.sql), c.status);
      EXPECT_LE(share->held(), memory_account::ShareLimit());
    }
  }
  // Freed on a thread that charges nobody: the blocks still credit the share.
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  EXPECT_EQ(share->held(), 0u);
  EXPECT_EQ(user.held(), 0u);
  EXPECT_EQ(memory_account::Held(), before);
}

// A page cache filled for one connection's request and freed by another
// thread after that connection ended: the share lives until its last block
// goes (AddressSanitizer checks the order), and the account is whole again.
TEST_F(SqliteMemory, BlocksFreedLaterOnAnotherThreadCreditTheirShare) {
  memory_account::User user;
  std::shared_ptr<memory_account::Share> share = memory_account::NewShare();
  share->BindUser(&user);
  sqlite3* db = nullptr;
  {
    sqlite_memory::SqliteCharge charge(share.get());
    db = Open();
    ASSERT_EQ(Run(db,
                  "CREATE TABLE t AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                  "WHERE x < 5000) SELECT x, randomblob(100) FROM c"),
              SQLITE_OK);
  }
  EXPECT_GT(user.held(), 500000u);
  share.reset();  // the connection's last owner goes
  std::thread closer([db] { EXPECT_EQ(sqlite3_close(db), SQLITE_OK); });
  closer.join();
  EXPECT_EQ(user.held(), 0u);
  EXPECT_EQ(memory_account::Held(), 0u);
}

// Blocks allocated while no share is charged count nowhere; a charge ends
// with its scope, and scopes nest.
TEST_F(SqliteMemory, OnlyChargedThreadsCount) {
  memory_account::Share outer;
  memory_account::Share inner;
  sqlite3* uncharged = Open();
  EXPECT_EQ(memory_account::Held(), 0u);
  sqlite3* first = nullptr;
  sqlite3* second = nullptr;
  {
    sqlite_memory::SqliteCharge charge(&outer);
    {
      sqlite_memory::SqliteCharge nested(&inner);
      second = Open();
    }
    first = Open();
  }
  sqlite3* after = Open();
  EXPECT_GT(outer.held(), 0u);
  EXPECT_GT(inner.held(), 0u);
  EXPECT_EQ(memory_account::Held(), outer.held() + inner.held());
  for (sqlite3* db : {uncharged, first, second, after}) EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  EXPECT_EQ(outer.held(), 0u);
  EXPECT_EQ(inner.held(), 0u);
}

// With memory statistics off SQLite asks for exact sizes, yet each block
// still holds a whole number of 8-byte words and says so. dqlite's VFS, in
// the server's process, counts on it: it grows its list of n frames to
// 8n + 1 bytes and stores the whole entry n.
TEST_F(SqliteMemory, BlocksHoldWholeEightByteWords) {
  memory_account::Share share;
  sqlite_memory::SqliteCharge charge(&share);
  uint64_t* list = nullptr;
  for (uint64_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    auto* grown = static_cast<uint64_t*>(sqlite3_realloc64(list, sizeof *list * n + 1));
    ASSERT_NE(grown, nullptr);
    list = grown;
    ASSERT_EQ(sqlite3_msize(list), sizeof *list * (n + 1));
    list[n] = (n + 1) * 0x0101010101010101;
    for (uint64_t i = 0; i <= n; ++i) ASSERT_EQ(list[i], (i + 1) * 0x0101010101010101);
  }
  sqlite3_free(list);
  EXPECT_EQ(share.held(), 0u);
}

}  // namespace
