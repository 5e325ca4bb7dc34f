#include "engine/database_file.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/eventually.h"

using namespace kelm::server;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A thread that asks for a turn of a file and, once granted, holds it until
// Release(). held() is true while it holds the turn.
class Holder {
 public:
  Holder(DatabaseFile& file, TurnMode mode)
      : thread_([this, &file, mode] {
          FileTurn turn(file, mode);
          held_ = true;
          release_.wait(false);
          held_ = false;
        }) {}
  ~Holder() { Release(); }

  bool held() const { return held_; }

  // Ends the turn and returns once it has ended.
  void Release() {
    release_ = true;
    release_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

const char* ModeName(TurnMode mode) { return mode == TurnMode::kShared ? "shared" : "exclusive"; }

class Turns : public ::testing::Test {
 protected:
  // Device 0 is no real file system's. The object is new for each test: the
  // last one went with its test.
  std::shared_ptr<DatabaseFile> file_ = FindOrAddDatabaseFile(0, 1);
};

TEST_F(Turns, SharedTurnsRunTogetherAnExclusiveOneAlone) {
  struct Case {
    TurnMode first;
    TurnMode second;
    bool secondWaits;
  };
  const Case cases[] = {
      {TurnMode::kShared, TurnMode::kShared, false},
      {TurnMode::kShared, TurnMode::kExclusive, true},
      {TurnMode::kExclusive, TurnMode::kShared, true},
      {TurnMode::kExclusive, TurnMode::kExclusive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.first)) + " then " + ModeName(c.second));
    Holder first(*file_, c.first);
    ASSERT_TRUE(Eventually([&] { return first.held(); }));
    Holder second(*file_, c.second);
    if (c.secondWaits) {
      ASSERT_TRUE(Eventually([&] { return file_->Waiting() == 1; }));
      EXPECT_FALSE(second.held());
      first.Release();
    }
    EXPECT_TRUE(Eventually([&] { return second.held(); }));
    EXPECT_EQ(file_->Waiting(), 0u);
  }
}

TEST_F(Turns, ManyReadersHoldTheFileAtOnce) {
  std::vector<std::unique_ptr<Holder>> readers;
  for (int i = 0; i < 16; ++i) readers.push_back(std::make_unique<Holder>(*file_, TurnMode::kShared));
  for (const auto& reader : readers) EXPECT_TRUE(Eventually([&] { return reader->held(); }));
  EXPECT_EQ(file_->Counts().waited, 0u);
}

TEST_F(Turns, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  Holder reader(*file_, TurnMode::kShared);
  ASSERT_TRUE(Eventually([&] { return reader.held(); }));
  Holder writer(*file_, TurnMode::kExclusive);
  ASSERT_TRUE(Eventually([&] { return file_->Waiting() == 1; }));
  // Only a reader runs, yet a later reader queues behind the writer.
  Holder lateReader(*file_, TurnMode::kShared);
  ASSERT_TRUE(Eventually([&] { return file_->Waiting() == 2; }));
  EXPECT_FALSE(lateReader.held());

  reader.Release();
  EXPECT_TRUE(Eventually([&] { return writer.held(); }));
  EXPECT_FALSE(lateReader.held());
  EXPECT_EQ(file_->Waiting(), 1u);
  writer.Release();
  EXPECT_TRUE(Eventually([&] { return lateReader.held(); }));
}

// Turns queue in the order asked for; each release hands the file to the
// front of the queue: one writer, or the readers at the front together.
TEST_F(Turns, GrantedInOrderWithReadersAtTheFrontTogether) {
  constexpr TurnMode S = TurnMode::kShared;
  constexpr TurnMode X = TurnMode::kExclusive;
  struct Case {
    const char* name;
    std::vector<TurnMode> modes;         // modes[0] holds first; the rest queue in order
    std::vector<std::set<int>> granted;  // who holds after each release of those before
  };
  const Case cases[] = {
      {"mixed", {X, X, S, S, X, S, X}, {{1}, {2, 3}, {4}, {5}, {6}}},
      {"readers behind a writer", {X, S, S, S, S}, {{1, 2, 3, 4}}},
      {"writers behind a reader", {S, X, X, S}, {{1}, {2}, {3}}},
      {"a reader between writers", {X, X, S, X, S, S}, {{1}, {2}, {3}, {4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Holder>> holders;
    holders.push_back(std::make_unique<Holder>(*file_, c.modes[0]));
    ASSERT_TRUE(Eventually([&] { return holders[0]->held(); }));
    for (size_t i = 1; i < c.modes.size(); ++i) {
      holders.push_back(std::make_unique<Holder>(*file_, c.modes[i]));
      ASSERT_TRUE(Eventually([&] { return file_->Waiting() == i; }));
    }
    std::set<int> running = {0};
    size_t waiting = c.modes.size() - 1;
    for (const std::set<int>& next : c.granted) {
      for (int i : running) holders[i]->Release();
      // Release returns once the turn has ended, and the ending turn grants
      // the next ones before it returns: the queue has shrunk by exactly them.
      waiting -= next.size();
      EXPECT_EQ(file_->Waiting(), waiting);
      for (int i : next) EXPECT_TRUE(Eventually([&] { return holders[i]->held(); })) << "holder " << i;
      for (size_t i = 0; i < holders.size(); ++i) {
        if (!next.count(static_cast<int>(i))) {
          EXPECT_FALSE(holders[i]->held()) << "holder " << i;
        }
      }
      running = next;
    }
    EXPECT_EQ(waiting, 0u);
  }
}

// Each waiter sleeps on its own condition: a release wakes the waiters it
// grants a turn to, and no other.
TEST_F(Turns, AReleaseWakesOnlyTheWaitersItGrants) {
  struct Case {
    TurnMode waiters;
    uint64_t wokenByFirstRelease;
  };
  const Case cases[] = {{TurnMode::kExclusive, 1}, {TurnMode::kShared, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ModeName(c.waiters));
    auto file = FindOrAddDatabaseFile(0, 2000 + static_cast<ino_t>(c.waiters));
    auto holder = std::make_unique<Holder>(*file, TurnMode::kExclusive);
    ASSERT_TRUE(Eventually([&] { return holder->held(); }));
    std::vector<std::unique_ptr<Holder>> waiters;
    for (size_t i = 0; i < 6; ++i) {
      waiters.push_back(std::make_unique<Holder>(*file, c.waiters));
      ASSERT_TRUE(Eventually([&] { return file->Waiting() == i + 1; }));
    }
    EXPECT_EQ(file->Counts().wakeups, 0u) << "waiters sleep until granted";

    holder->Release();
    for (uint64_t i = 0; i < c.wokenByFirstRelease; ++i) {
      EXPECT_TRUE(Eventually([&] { return waiters[i]->held(); }));
    }
    EXPECT_EQ(file->Counts().wakeups, c.wokenByFirstRelease);

    for (auto& waiter : waiters) waiter->Release();
    const TurnCounts counts = file->Counts();
    EXPECT_EQ(counts.taken, 7u);
    EXPECT_EQ(counts.waited, 6u);
    EXPECT_EQ(counts.wakeups, 6u) << "every waiter woke once";
  }
}

// Many threads taking turns of one file for a while: the turns exclude each
// other as their modes say, and every thread gets through.
TEST_F(Turns, ReadersAndWritersUnderLoad) {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const bool write = (t + i) % 4 == 0;
        FileTurn turn(*file_, write ? TurnMode::kExclusive : TurnMode::kShared);
        if (write) {
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlapped = true;
          writers.fetch_sub(1);
        } else {
          readers.fetch_add(1);
          if (writers.load() != 0) overlapped = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(file_->Counts().taken, 8u * 500u);
  EXPECT_EQ(file_->Waiting(), 0u);
}

TEST_F(Turns, HeldByThisThreadInTheModeOrAStrongerOne) {
  struct Case {
    TurnMode held;
    TurnMode needed;
    bool expected;
  };
  const Case cases[] = {
      {TurnMode::kShared, TurnMode::kShared, true},
      {TurnMode::kShared, TurnMode::kExclusive, false},
      {TurnMode::kExclusive, TurnMode::kShared, true},
      {TurnMode::kExclusive, TurnMode::kExclusive, true},
  };
  auto other = FindOrAddDatabaseFile(0, 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.held)) + " held, " + ModeName(c.needed) + " needed");
    EXPECT_FALSE(file_->HeldByThisThread(c.needed)) << "before the turn";
    {
      FileTurn turn(*file_, c.held);
      EXPECT_EQ(file_->HeldByThisThread(c.needed), c.expected);
      EXPECT_FALSE(other->HeldByThisThread(c.needed)) << "another file's turn";
    }
    EXPECT_FALSE(file_->HeldByThisThread(c.needed)) << "after the turn";
  }
  // A turn another thread holds is not this thread's.
  Holder elsewhere(*file_, TurnMode::kShared);
  ASSERT_TRUE(Eventually([&] { return elsewhere.held(); }));
  EXPECT_FALSE(file_->HeldByThisThread(TurnMode::kShared));
}

#if KELM_ASSERT_TURNS
TEST_F(Turns, AssertionsAbortWithoutTheNeededTurn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AssertTurnHeld(*file_, TurnMode::kShared),
               "SQLite was called without a turn of the database file at .*database_file_test.cc:");
  EXPECT_DEATH(
      {
        FileTurn turn(*file_, TurnMode::kShared);
        AssertTurnHeld(*file_, TurnMode::kExclusive);
      },
      "without the database file's exclusive turn");
  EXPECT_DEATH(
      {
        FileTurn turn(*file_, TurnMode::kShared);
        FileTurn second(*FindOrAddDatabaseFile(0, 3001), TurnMode::kShared);
      },
      "holds a database file turn asked for another one");
  FileTurn turn(*file_, TurnMode::kExclusive);
  AssertTurnHeld(*file_, TurnMode::kExclusive);
  AssertTurnHeld(*file_, TurnMode::kShared);
}
#endif

TEST(DatabaseFiles, OneObjectPerDeviceAndInode) {
  const size_t listed = ListedDatabaseFiles();
  {
    auto a = FindOrAddDatabaseFile(7, 42);
    EXPECT_EQ(FindOrAddDatabaseFile(7, 42), a);
    EXPECT_NE(FindOrAddDatabaseFile(7, 43), a);
    EXPECT_NE(FindOrAddDatabaseFile(8, 42), a);
    EXPECT_EQ(a->device(), 7u);
    EXPECT_EQ(a->inode(), 42u);
    EXPECT_EQ(ListedDatabaseFiles(), listed + 1) << "the other two went with their last pointers";
  }
  EXPECT_EQ(ListedDatabaseFiles(), listed);
}

// Threads that find and drop the same file at once always share one object
// while any of them holds it, and leave nothing listed.
TEST(DatabaseFiles, FindAndReleaseFromManyThreads) {
  const size_t listed = ListedDatabaseFiles();
  std::mutex lock;
  const DatabaseFile* live = nullptr;  // guarded by lock
  int holders = 0;                     // guarded by lock
  std::atomic<bool> split{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto file = FindOrAddDatabaseFile(9, 99);
        {
          std::lock_guard<std::mutex> hold(lock);
          if (holders > 0 && live != file.get()) split = true;
          live = file.get();
          ++holders;
        }
        {
          std::lock_guard<std::mutex> hold(lock);
          --holders;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(split) << "two objects for one file were alive at once";
  EXPECT_EQ(ListedDatabaseFiles(), listed);
}

class DatabaseFileOfConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "database_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern).string();
  }
  void TearDown() override {
    connections_.clear();
    fs::remove_all(dir_);
  }

  // A connection of `name`, kept open until the test ends.
  sqlite3* Open(const std::string& name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK)
        << name;
    connections_.emplace_back(db, sqlite3_close);
    return db;
  }

  std::string dir_;
  std::vector<std::unique_ptr<sqlite3, decltype(&sqlite3_close)>> connections_;
};

TEST_F(DatabaseFileOfConnection, EverySpellingOfAFileSharesOneObject) {
  sqlite3* first = Open(dir_ + "/a.db");
  ASSERT_EQ(sqlite3_exec(first, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  fs::create_directory(dir_ + "/sub");
  fs::create_symlink(dir_ + "/a.db", dir_ + "/link.db");
  fs::create_symlink("../link.db", dir_ + "/sub/chain.db");
  fs::create_hard_link(dir_ + "/a.db", dir_ + "/hard.db");
  auto file = DatabaseFileOf(first);
  ASSERT_NE(file, nullptr);
  struct stat status;
  ASSERT_EQ(stat((dir_ + "/a.db").c_str(), &status), 0);
  EXPECT_EQ(file->device(), status.st_dev);
  EXPECT_EQ(file->inode(), status.st_ino);

  const std::string spellings[] = {
      dir_ + "/a.db",    dir_ + "/./a.db",       dir_ + "/sub/../a.db", dir_ + "//a.db",
      dir_ + "/link.db", dir_ + "/sub/chain.db", dir_ + "/hard.db",
  };
  for (const std::string& name : spellings) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DatabaseFileOf(Open(name)), file);
  }
  // A relative spelling, from the directory the name is relative to.
  const fs::path before = fs::current_path();
  fs::current_path(dir_ + "/sub");
  EXPECT_EQ(DatabaseFileOf(Open("../a.db")), file);
  fs::current_path(before);

  EXPECT_NE(DatabaseFileOf(Open(dir_ + "/b.db")), file);
}

TEST_F(DatabaseFileOfConnection, AFileOfNoNameSharesWithNone) {
  const size_t listed = ListedDatabaseFiles();
  for (const char* name : {":memory:", ""}) {
    SCOPED_TRACE(name);
    auto one = DatabaseFileOf(Open(name));
    auto two = DatabaseFileOf(Open(name));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);
    EXPECT_EQ(one->device(), 0u);
    EXPECT_EQ(one->inode(), 0u);
    EXPECT_EQ(ListedDatabaseFiles(), listed);
  }
}

TEST_F(DatabaseFileOfConnection, TransactionsLeftOpenAreNoted) {
  sqlite3* setup = Open(dir_ + "/t.db");
  ASSERT_EQ(sqlite3_exec(setup, "CREATE TABLE t(x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Case {
    const char* sql;
    bool open;
  };
  const Case cases[] = {
      {"SELECT count(*) FROM t", false},
      {"BEGIN", false},  // deferred: no lock until it reads
      {"BEGIN; SELECT count(*) FROM t", true},
      {"BEGIN IMMEDIATE", true},
      {"BEGIN; INSERT INTO t VALUES (2)", true},
      {"SAVEPOINT s; INSERT INTO t VALUES (3)", true},
      {"BEGIN; INSERT INTO t VALUES (4); COMMIT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    sqlite3* client = Open(dir_ + "/t.db");
    sqlite3* other = Open(dir_ + "/t.db");
    auto file = DatabaseFileOf(client);
    ASSERT_NE(file, nullptr);
    FileTurn turn(*file, TurnMode::kExclusive);
    ASSERT_EQ(sqlite3_exec(client, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    file->NoteTransactionState(client);
    EXPECT_EQ(file->OtherConnectionInTransaction(other), c.open);
    EXPECT_FALSE(file->OtherConnectionInTransaction(client)) << "a connection's own transaction";

    sqlite3_exec(client, "ROLLBACK", nullptr, nullptr, nullptr);
    file->NoteTransactionState(client);
    EXPECT_FALSE(file->OtherConnectionInTransaction(other)) << "after ROLLBACK";
    if (c.open) {
      ASSERT_EQ(sqlite3_exec(client, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      file->NoteTransactionState(client);
      file->ForgetConnection(client);
      EXPECT_FALSE(file->OtherConnectionInTransaction(other)) << "after the connection was forgotten";
      sqlite3_exec(client, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
}

// Runs `sql` on `db` under an exclusive turn of `file` and notes what it
// left open, as a request does.
void Request(DatabaseFile& file, sqlite3* db, const char* sql) {
  FileTurn turn(file, TurnMode::kExclusive);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  file.NoteTransactionState(db);
}

// A request of its own thread that gives up its turn to wait for a
// transaction of the file to end, then notes its place in `order`.
class Parker {
 public:
  Parker(DatabaseFile& file, sqlite3* db, bool writes, std::vector<int>* order, std::mutex* orderLock, int id,
         std::chrono::milliseconds wait = 10min)
      : thread_([=, this, &file] {
          FileTurn turn(file, TurnMode::kExclusive);
          mayWait_ = file.MayWaitForTransactions(db);
          if (mayWait_) {
            ended_ = file.WaitForTransactionEnd(std::chrono::steady_clock::now() + wait, db, writes,
                                                file.TransactionEnds());
          }
          std::lock_guard<std::mutex> hold(*orderLock);
          order->push_back(id);
        }) {}
  ~Parker() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool mayWait() const { return mayWait_; }
  bool ended() const { return ended_; }

 private:
  std::atomic<bool> mayWait_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Requests parked for a transaction hold no turn; once it ends they come
// back at the front of the queue, in the order they parked, before a turn
// asked for meanwhile. A parked writer is not let go while another
// connection has a write transaction open; one that runs out of time comes
// back without a transaction having ended.
TEST_F(DatabaseFileOfConnection, ParkedRequestsComeBackInTheirOrder) {
  const std::string name = dir_ + "/p.db";
  sqlite3* holder = Open(name);
  sqlite3* second = Open(name);
  sqlite3* one = Open(name);
  sqlite3* two = Open(name);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto file = DatabaseFileOf(holder);
  std::mutex orderLock;
  std::vector<int> order;
  const auto seen = [&] {
    std::lock_guard<std::mutex> hold(orderLock);
    return order;
  };

  Request(*file, holder, "BEGIN IMMEDIATE");
  Parker first(*file, one, false, &order, &orderLock, 1);
  ASSERT_TRUE(Eventually([&] { return file->Parked() == 1; }));
  Parker writer(*file, two, true, &order, &orderLock, 2);
  ASSERT_TRUE(Eventually([&] { return file->Parked() == 2; }));
  {
    FileTurn turn(*file, TurnMode::kExclusive);
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    file->NoteTransactionState(holder);
    // Another writer begins before the parked ones come back.
    ASSERT_EQ(sqlite3_exec(second, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    file->NoteTransactionState(second);
    EXPECT_EQ(file->Parked(), 0u);
    EXPECT_EQ(file->Waiting(), 2u);
  }
  first.Join();
  EXPECT_TRUE(first.ended());
  EXPECT_EQ(seen(), std::vector<int>{1});
  // The writer went back to wait for `second`.
  EXPECT_TRUE(Eventually([&] { return file->Parked() == 1 && file->Waiting() == 0; }));
  {
    FileTurn turn(*file, TurnMode::kExclusive);
    ASSERT_EQ(sqlite3_exec(second, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    file->NoteTransactionState(second);
  }
  writer.Join();
  EXPECT_TRUE(writer.ended());
  EXPECT_EQ(seen(), (std::vector<int>{1, 2}));

  {
    // A transaction that ended after the statement failed leaves nothing
    // to wait for: the turn is kept.
    FileTurn turn(*file, TurnMode::kExclusive);
    const uint64_t seen = file->TransactionEnds();
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    file->NoteTransactionState(holder);
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    file->NoteTransactionState(holder);
    ASSERT_TRUE(file->MayWaitForTransactions(one));
    EXPECT_TRUE(file->WaitForTransactionEnd(std::chrono::steady_clock::now() + 10min, one, false, seen));
    EXPECT_TRUE(file->HeldByThisThread(TurnMode::kExclusive));
    EXPECT_EQ(file->Parked(), 0u);
  }

  Request(*file, holder, "BEGIN IMMEDIATE");
  Parker late(*file, one, false, &order, &orderLock, 3, 20ms);
  late.Join();
  EXPECT_TRUE(late.mayWait());
  EXPECT_FALSE(late.ended());
  Request(*file, holder, "ROLLBACK");
}

// A wait is refused when it could never end: the transaction was left open
// by the waiting session itself, or its owner waits for one of the waiting
// session's (a session is its thread).
TEST_F(DatabaseFileOfConnection, AWaitThatWouldCloseACycleIsRefused) {
  sqlite3* mineX = Open(dir_ + "/x.db");
  sqlite3* otherX = Open(dir_ + "/x.db");
  ASSERT_EQ(sqlite3_exec(mineX, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3* theirsY = Open(dir_ + "/y.db");
  sqlite3* mineY = Open(dir_ + "/y.db");
  ASSERT_EQ(sqlite3_exec(theirsY, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto x = DatabaseFileOf(mineX);
  auto y = DatabaseFileOf(theirsY);

  Request(*x, mineX, "BEGIN IMMEDIATE");
  {
    FileTurn turn(*x, TurnMode::kExclusive);
    EXPECT_FALSE(x->MayWaitForTransactions(otherX)) << "this session's own transaction";
  }
  std::atomic<bool> theyHold{false};
  std::atomic<bool> done{false};
  // Another session holds y.db and waits for this one's x.db transaction.
  std::thread them([&] {
    Request(*y, theirsY, "BEGIN IMMEDIATE");
    theyHold = true;
    {
      FileTurn turn(*x, TurnMode::kExclusive);
      ASSERT_TRUE(x->MayWaitForTransactions(otherX));
      EXPECT_TRUE(x->WaitForTransactionEnd(std::chrono::steady_clock::now() + 10min, otherX, true,
                                           x->TransactionEnds()));
    }
    Request(*y, theirsY, "ROLLBACK");
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return theyHold.load() && x->Parked() == 1; }));
  {
    FileTurn turn(*y, TurnMode::kExclusive);
    EXPECT_FALSE(y->MayWaitForTransactions(mineY)) << "a cycle";
  }
  Request(*x, mineX, "ROLLBACK");
  them.join();
  EXPECT_TRUE(done);
  {
    FileTurn turn(*y, TurnMode::kExclusive);
    EXPECT_FALSE(y->OtherConnectionInTransaction(mineY));
  }
}

}  // namespace
