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
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/text_pool.h"
#include "services/gzip.h"
#include "services/memory_account.h"
#include "wire/wire.h"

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

// --- Rows made text on several cores -----------------------------------------

// A file of values of every kind, in `encoding`: NULLs, integers at their
// ends, reals at edges of their text, blobs and texts with NUL bytes, texts
// of other scripts, values near the size of a batch and past it.
class PipelineTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec(std::string("PRAGMA encoding = '") + GetParam() + "'");
    Exec(
        "CREATE TABLE t(i INTEGER, v);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO t SELECT i, CASE i % 11"
        " WHEN 0 THEN NULL"
        " WHEN 1 THEN -9223372036854775807 - i % 2"
        " WHEN 2 THEN 9223372036854775807 - i"
        " WHEN 3 THEN (i - 2000) * 1.0e-310"
        " WHEN 4 THEN 1.0 / (i - 2000)"
        " WHEN 5 THEN (i - 2000) * 1.0e300"
        " WHEN 6 THEN 'a' || char(0) || 'hidden'"
        " WHEN 7 THEN CAST(x'00ff41' AS BLOB) || randomblob(i % 5)"
        " WHEN 8 THEN 'ünïcødé ✓ ' || char(0x1F600) || printf('%.*c', i % 300, 'x')"
        " WHEN 9 THEN CASE WHEN i % 3 = 0 THEN printf('%.*c', 60000 + i % 9000, 'w') ELSE 0.5 END"
        " ELSE CASE WHEN i IN (10, 2010) THEN zeroblob(200000) || 'tail' ELSE -0.0 END END FROM n");
  }
  void TearDown() override {
    sqlite3_close(db_);
    memory_account::SetLimit(SIZE_MAX);
  }

  void Exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

  // A set of `sql`'s rows, made on `pool` unless it is null; `status` is
  // what the append answered.
  std::unique_ptr<ResultSet> Hold(const std::string& sql, TextPool* pool, size_t batchRows,
                                  int32_t* status = nullptr) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    auto set = std::make_unique<ResultSet>(share_);
    const int32_t appended =
        pool ? set->AppendTextRows(statement, *pool, batchRows) : set->AppendRows(statement);
    sqlite3_finalize(statement);
    if (status) {
      *status = appended;
    } else {
      EXPECT_EQ(appended, SQLITE_OK);
    }
    return set;
  }

  // What the FETCHes of `set` hand out, asking `wanted` rows at a time
  // within `limit` bytes, to the end.
  static std::vector<std::string> FetchAll(ResultSet& set, int32_t wanted, size_t limit) {
    std::vector<std::string> replies;
    std::string rows;
    int32_t status = 0;
    while (status == 0) {
      status = set.Fetch(wanted, limit, &rows);
      EXPECT_TRUE(status == 0 || status == kStatusEndOfRows) << status;
      replies.push_back(rows);
    }
    return replies;
  }

  sqlite3* db_ = nullptr;
  std::shared_ptr<memory_account::Share> share_ = std::make_shared<memory_account::Share>();
};

// Whatever the batches, threads and FETCH sizes, each FETCH hands out the
// bytes the single-thread form hands out.
TEST_P(PipelineTest, EveryFetchIsTheSingleThreadForm) {
  const std::string sql = "SELECT i, v, i * 0.1, NULL FROM t";
  struct Fetching {
    int32_t wanted;
    size_t limit;
  };
  const Fetching fetches[] = {
      {1, kNoLimit}, {7, kNoLimit}, {1000, kNoLimit}, {100000, kNoLimit}, {50, 70000}};
  for (size_t threads : {1, 3}) {
    TextPool pool(threads);
    ASSERT_EQ(pool.threads(), threads);
    for (size_t batchRows : {size_t{1}, size_t{2}, size_t{1000}, SIZE_MAX}) {
      for (const Fetching& fetch : fetches) {
        SCOPED_TRACE(testing::Message() << threads << " threads, batches of " << batchRows << ", fetches of "
                                        << fetch.wanted << " within " << fetch.limit);
        const std::vector<std::string> expected = FetchAll(*Hold(sql, nullptr, 0), fetch.wanted, fetch.limit);
        const std::vector<std::string> got =
            FetchAll(*Hold(sql, &pool, batchRows), fetch.wanted, fetch.limit);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "reply " << i;
      }
    }
  }
  EXPECT_EQ(share_->held(), 0u);
}

// A step that fails after many rows fails the append, and the set given up
// holds nothing.
TEST_P(PipelineTest, AFailedStepIsAnsweredAndItsRowsGiveTheirMemoryBack) {
  TextPool pool(2);
  for (size_t batchRows : {size_t{1}, size_t{1000}}) {
    SCOPED_TRACE(batchRows);
    int32_t status = 0;
    Hold("SELECT i, v, CASE WHEN i = 3500 THEN json('x') END FROM t", &pool, batchRows, &status).reset();
    EXPECT_EQ(status, SQLITE_ERROR);
    EXPECT_EQ(share_->held(), 0u);
  }
}

// Past the share's limit the rows are refused; up to it they are held, the
// typed values counted beside their text.
TEST_P(PipelineTest, TheShareLimitsTheRows) {
  memory_account::SetLimit(8 << 20);  // 2 MiB for a share
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ";
  const std::string values = ") SELECT i, printf('%.1000c', 'r') FROM n";
  TextPool pool(2);
  for (size_t batchRows : {size_t{1}, size_t{1000}, SIZE_MAX}) {
    SCOPED_TRACE(batchRows);
    int32_t status = 0;
    Hold(rows + "2500" + values, &pool, batchRows, &status).reset();  // 2.5 MB
    EXPECT_EQ(status, SQLITE_NOMEM);
    EXPECT_EQ(share_->held(), 0u);
    std::unique_ptr<ResultSet> held = Hold(rows + "2000" + values, &pool, batchRows);
    EXPECT_LE(share_->held(), memory_account::ShareLimit());
    const std::vector<std::string> replies = FetchAll(*held, 2000, kNoLimit);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0].size(),
              2000u * 1002 + 9 * 1 + 90 * 2 + 900 * 3 + 1001 * 4);  // the keys, then 1,000 bytes
    EXPECT_EQ(share_->held(), 0u);
  }
}

// Batches still waiting for the pool when the set is released or dropped are
// given up with it, and a FETCH does not wait for a pool busy elsewhere: it
// makes the text itself.
TEST_P(PipelineTest, BatchesInFlightAreGivenUpOrMadeByTheFetch) {
  const std::string sql = "SELECT i, v FROM t";
  const std::vector<std::string> expected = FetchAll(*Hold(sql, nullptr, 0), 100000, kNoLimit);
  enum class Ending { kRelease, kDrop, kFetch };
  for (Ending ending : {Ending::kRelease, Ending::kDrop, Ending::kFetch}) {
    SCOPED_TRACE(static_cast<int>(ending));
    TextPool pool(1);
    // The pool's one thread is held by another owner's task until the end.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    int busy = 0;
    pool.Post(&busy, [opened] { opened.wait(); });
    std::unique_ptr<ResultSet> set = Hold(sql, &pool, 10);
    if (ending == Ending::kRelease) {
      set->Release();
      EXPECT_EQ(share_->held(), 0u);
      std::string rows;
      EXPECT_EQ(set->Fetch(10, kNoLimit, &rows), kStatusNoQuery);
    } else if (ending == Ending::kDrop) {
      set.reset();
      EXPECT_EQ(share_->held(), 0u);
    } else {
      EXPECT_EQ(FetchAll(*set, 100000, kNoLimit), expected);
      EXPECT_EQ(share_->held(), 0u);
    }
    gate.set_value();
  }
}

// Replies made ahead on the pool are the replies FETCH makes itself, byte
// for byte, and so is their gzip form, however the FETCH sizes change; what
// they hold is charged and given back.
TEST_P(PipelineTest, RepliesMadeAheadAreTheFetchesOwn) {
  const std::string sql = "SELECT i, v, i * 0.1 FROM t";
  TextPool pool(3);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    std::unique_ptr<ResultSet> single = Hold(sql, nullptr, 0);
    std::unique_ptr<ResultSet> ahead = Hold(sql, &pool, SIZE_MAX);
    // Runs of one size, then others: what was made for the old size goes.
    const int32_t sizes[] = {300, 300, 300, 300, 300, 7, 300, 300, 1, 1, 500, 500, 500, 500, 500, 500, 5000};
    int32_t status = 0;
    for (size_t i = 0; status == 0; ++i) {
      const int32_t wanted = sizes[std::min(i, std::size(sizes) - 1)];
      SCOPED_TRACE(testing::Message() << "fetch " << i << " of " << wanted);
      std::string expected;
      const int32_t expectedStatus = single->Fetch(wanted, kNoLimit, &expected);
      ResultSet::FetchedRows got;
      status = ahead->FetchAhead(wanted, kNoLimit, &got);
      ahead->NoteCompressed(compressed);
      ASSERT_EQ(status, expectedStatus);
      ASSERT_EQ(got.rows, expected);
      if (got.gzipped) {
        std::string gzipped;
        const bool smaller = gzip::Compress(expected, gzipped) == 1;
        EXPECT_EQ(*got.gzipped, smaller ? gzipped : "");
      }
    }
    EXPECT_EQ(status, kStatusEndOfRows);
  }
  EXPECT_EQ(share_->held(), 0u);
}

// FETCHes that come while the text of the rows they reach is still being
// made on the pool, and while the next reply is being made ahead: every row
// comes once and in order, whatever the threads' timing.
TEST_P(PipelineTest, FetchesRacingThePoolGetEveryRowOnce) {
  // Rows of many REALs, whose text takes longest to make.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "SELECT i, i / 7.0, i / 9.0, i / 11.0, i / 13.0, i / 17.0, i / 19.0, i / 23.0, i / 29.0 FROM n";
  std::string all;
  for (const std::string& reply : FetchAll(*Hold(sql, nullptr, 0), 100000, kNoLimit)) all += reply;
  TextPool pool(3);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<ResultSet> set = Hold(sql, &pool, SIZE_MAX);
    std::string got;
    ResultSet::FetchedRows reply;
    int32_t status = 0;
    while (status == 0) {
      status = set->FetchAhead(round % 2 == 0 ? 150 : 400, kNoLimit, &reply);
      set->NoteCompressed(round % 3 == 0);
      got += reply.rows;
    }
    ASSERT_EQ(status, kStatusEndOfRows);
    ASSERT_EQ(got.size(), all.size());
    ASSERT_TRUE(got == all);
  }
  EXPECT_EQ(share_->held(), 0u);
}

// Replies still being made ahead when the set is released or dropped go
// with it.
TEST_P(PipelineTest, RepliesMadeAheadGoWithTheSet) {
  TextPool pool(2);
  for (bool release : {true, false}) {
    SCOPED_TRACE(release);
    std::unique_ptr<ResultSet> set = Hold("SELECT i, v FROM t", &pool, SIZE_MAX);
    ResultSet::FetchedRows got;
    ASSERT_EQ(set->FetchAhead(300, kNoLimit, &got), 0);
    set->NoteCompressed(true);
    ASSERT_EQ(set->FetchAhead(300, kNoLimit, &got), 0);
    if (release) {
      set->Release();
      EXPECT_EQ(set->FetchAhead(300, kNoLimit, &got), kStatusNoQuery);
    } else {
      set.reset();
    }
    EXPECT_EQ(share_->held(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, PipelineTest, ::testing::Values("UTF-8", "UTF-16le", "UTF-16be"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
