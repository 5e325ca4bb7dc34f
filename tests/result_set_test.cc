// The held result of a SELECT: the rows it hands out batch by batch are the
// query's rows in FETCH's form, whatever the batch sizes and however the
// blocks fall; a reply stops before the row that would pass its limit; the end is
// answered once found; and its memory is charged to its share, refused past
// the share's limit and given back as rows are handed out or released.
#include "engine/result_set.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "services/memory_account.h"

using namespace kelm;
using namespace kelm::server;

namespace {

constexpr size_t kNoLimit = SIZE_MAX;

class ResultSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override {
    sqlite3_close(db_);
    memory_account::SetLimit(SIZE_MAX);
  }

  // A set holding the rows of `sql`; `status` is what AppendRows answered.
  std::unique_ptr<ResultSet> Hold(const std::string& sql, int32_t* status = nullptr) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    auto set = std::make_unique<ResultSet>(share_);
    const int32_t appended = set->AppendRows(statement);
    sqlite3_finalize(statement);
    if (status) {
      *status = appended;
    } else {
      EXPECT_EQ(appended, SQLITE_OK);
    }
    return set;
  }

  // Every row of `sql` in FETCH's form, read straight from SQLite.
  std::vector<std::string> Rendered(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        if (text) row.append(text, strnlen(text, static_cast<size_t>(sqlite3_column_bytes(statement, c))));
        row.push_back('\xff');
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  sqlite3* db_ = nullptr;
  std::shared_ptr<memory_account::Share> share_ = std::make_shared<memory_account::Share>();
};

// Rows of many lengths, some longer than a block, with NULLs, NUL bytes and
// blobs: fetched in batches of each size, they come back whole and in order,
// each batch holding as many as asked, and the end is answered once found and
// again after.
TEST_F(ResultSetTest, BatchesOfAnySizeGiveEveryRow) {
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE printf('%.*c', i % 500, 'v') END, "
      "'a' || char(0) || 'b', x'00ff41', "
      "CASE WHEN i IN (5, 1500, 2999) THEN zeroblob(1500000) || 'tail' END FROM n";
  const std::vector<std::string> rows = Rendered(sql);
  ASSERT_EQ(rows.size(), 3000u);
  for (int32_t batch : {1, 2, 7, 1000, 2999, 3000, 5000}) {
    SCOPED_TRACE(batch);
    std::unique_ptr<ResultSet> set = Hold(sql);
    std::string got;
    EXPECT_EQ(set->Fetch(0, kNoLimit, &got), 0);
    EXPECT_EQ(got, "");
    size_t next = 0;
    int32_t status = 0;
    while (status == 0) {
      status = set->Fetch(batch, kNoLimit, &got);
      std::string expected;
      size_t taken = 0;
      for (; taken < static_cast<size_t>(batch) && next < rows.size(); ++taken) expected += rows[next++];
      ASSERT_EQ(got, expected) << "at row " << next;
      ASSERT_EQ(status, taken < static_cast<size_t>(batch) ? kStatusEndOfRows : 0);
    }
    EXPECT_EQ(next, rows.size());
    for (int32_t again : {batch, 0, -1}) {
      EXPECT_EQ(set->Fetch(again, kNoLimit, &got), kStatusEndOfRows);
      EXPECT_EQ(got, "");
    }
  }
}

TEST_F(ResultSetTest, NoRowsEndsAtTheFirstFetch) {
  std::unique_ptr<ResultSet> set = Hold("SELECT 1 WHERE 0");
  std::string got = "stale";
  EXPECT_EQ(set->Fetch(10, kNoLimit, &got), kStatusEndOfRows);
  EXPECT_EQ(got, "");
  EXPECT_EQ(share_->held(), 0u);
}

// A reply holds the rows that fit within its limit; the row that would take
// it past waits for the next FETCH. The FETCH that hands out the last row
// finds the end.
TEST_F(ResultSetTest, AReplyStopsBeforeTheRowThatWouldPassItsLimit) {
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9) SELECT i * 111 FROM n";
  const std::string all =
      "111\xff"
      "222\xff"
      "333\xff"
      "444\xff"
      "555\xff"
      "666\xff"
      "777\xff"
      "888\xff"
      "999\xff";
  struct Fetched {
    int32_t status;
    std::string rows;
  };
  struct Case {
    size_t limit;
    std::vector<Fetched> replies;  // each FETCH asks for 100 rows
  } cases[] = {
      {11,
       {{0, all.substr(0, 8)},
        {0, all.substr(8, 8)},
        {0, all.substr(16, 8)},
        {0, all.substr(24, 8)},
        {kStatusEndOfRows, all.substr(32)}}},
      {4, {{0, all.substr(0, 4)}, {0, all.substr(4, 4)}}},
      {35, {{0, all.substr(0, 32)}, {kStatusEndOfRows, all.substr(32)}}},
      {36, {{kStatusEndOfRows, all}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::unique_ptr<ResultSet> set = Hold(sql);
    for (const Fetched& expected : c.replies) {
      std::string got;
      EXPECT_EQ(set->Fetch(100, c.limit, &got), expected.status);
      EXPECT_EQ(got, expected.rows);
    }
  }
}

TEST_F(ResultSetTest, AFailedStepIsAnsweredByItsCode) {
  int32_t status = 0;
  Hold(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) "
      "SELECT x, CASE WHEN x < 3 THEN 'v' ELSE abs(-9223372036854775807 - 1) END FROM n",
      &status);
  EXPECT_EQ(status, SQLITE_ERROR);
}

// The share holds what the rows take while they are held, and gets it back
// as blocks are read to their end and when the set is released or goes.
TEST_F(ResultSetTest, MemoryIsChargedAndGivenBack) {
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "SELECT i, printf('%.100c', 'r') FROM n";
  size_t bytes = 0;
  for (const std::string& row : Rendered(sql)) bytes += row.size() + sizeof(uint32_t);
  {
    std::unique_ptr<ResultSet> set = Hold(sql);
    const size_t held = share_->held();
    EXPECT_GE(held, bytes);
    EXPECT_LT(held, bytes + bytes / 10);
    std::string got;
    EXPECT_EQ(set->Fetch(10000, kNoLimit, &got), 0);
    EXPECT_LT(share_->held(), held * 3 / 4);
    EXPECT_EQ(set->Fetch(20000, kNoLimit, &got), kStatusEndOfRows);
    EXPECT_EQ(share_->held(), 0u);
  }
  {
    std::unique_ptr<ResultSet> set = Hold(sql);
    EXPECT_GT(share_->held(), 0u);
    set->Release();
    EXPECT_EQ(share_->held(), 0u);
    std::string got;
    EXPECT_EQ(set->Fetch(1, kNoLimit, &got), kStatusNoQuery);
    EXPECT_EQ(got, "");
  }
  {
    std::unique_ptr<ResultSet> set = Hold(sql);
    std::string got;
    EXPECT_EQ(set->Fetch(1, kNoLimit, &got), 0);
  }
  EXPECT_EQ(share_->held(), 0u);
}

// Past the share's limit the rows are refused; up to it they are held, even
// where a doubling block would no longer fit.
TEST_F(ResultSetTest, TheShareLimitsTheRows) {
  memory_account::SetLimit(8 << 20);  // 2 MiB for a share
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ";
  const std::string values = ") SELECT printf('%.1000c', 'r') FROM n";
  int32_t status = 0;
  {
    std::unique_ptr<ResultSet> set = Hold(rows + "2500" + values, &status);  // 2.5 MB
    EXPECT_EQ(status, SQLITE_NOMEM);
  }
  EXPECT_EQ(share_->held(), 0u);
  // 2.09 MB: the blocks of 4 KiB doubling to 1 MiB hold 2,093,056 bytes, so
  // the last rows need blocks of their own size.
  std::unique_ptr<ResultSet> held = Hold(rows + "2080" + values);
  EXPECT_LE(share_->held(), memory_account::ShareLimit());
  EXPECT_GT(share_->held(), 2080u * 1001);
  held.reset();
  EXPECT_EQ(share_->held(), 0u);
}

// Two threads fetching one set by single rows get every row once between
// them, while a third releases it at some point.
TEST_F(ResultSetTest, FetchesFromSeveralThreadsShareTheRows) {
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) SELECT i FROM n";
  for (bool release : {false, true}) {
    SCOPED_TRACE(release);
    std::unique_ptr<ResultSet> set = Hold(sql);
    std::atomic<size_t> rows{0};
    std::atomic<bool> released{false};
    auto fetcher = [&] {
      std::string got;
      while (set->Fetch(1, kNoLimit, &got) == 0) {
        rows += got.empty() ? 0 : 1;
        // With a release to come, the fetchers wait for it after the first
        // thousand rows, so that it lands while rows remain.
        while (release && rows.load() >= 1000 && !released.load()) std::this_thread::yield();
      }
    };
    std::thread first(fetcher), second(fetcher);
    if (release) {
      while (rows.load() < 1000) std::this_thread::yield();
      set->Release();
      released = true;
    }
    first.join();
    second.join();
    if (release) {
      EXPECT_LT(rows.load(), 50000u);
    } else {
      EXPECT_EQ(rows.load(), 50000u);
    }
    EXPECT_EQ(share_->held(), 0u);
  }
}

}  // namespace
