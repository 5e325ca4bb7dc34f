// The query engine under load, end to end against the real kelmserver: many
// clients at once, FETCH racing FINALIZE on a shared query, shutdown while
// requests run, and committed rows surviving a killed server_.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "tests/direct_database.h"
#include "tests/eventually.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"
#include "wire/wire.h"

using namespace kelm;

namespace {

using EngineLoad = UnpausedServerTest;

// True when the connection holds no temporary table. The check runs as EXEC;
// a false condition makes the statement fail (abs() of the smallest integer
// overflows).
bool NoTempTables(kelm::Client& client, uint32_t db) {
  return client
      .Exec(db,
            "SELECT CASE WHEN (SELECT count(*) FROM temp.sqlite_master) = 0 THEN 0 "
            "ELSE abs(-9223372036854775808) END")
      .ok();
}

// Dozens of connections, each with a USE of its own on one shared file,
// mixing INSERTs of their own rows with SELECT, FETCH and FINALIZE. Every
// request gets its own reply (a reply too many or too few would show up as
// the wrong answer to a later request), and every row whose INSERT
// succeeded is there at the end.
TEST_F(EngineLoad, ManyClientsAtOnce) {
  constexpr int kClients = 32;
  constexpr int kRounds = 30;
  StartWith({"DATABASENAME=load.db", "SECURITY=u|p"});
  {
    kelm::Client setup = ConnectTo(server_);
    const uint32_t db = UseOk(setup, "load.db");
    ASSERT_TRUE(setup.Exec(db, "CREATE TABLE t(client INTEGER, seq INTEGER, UNIQUE(client, seq))").ok());
  }

  std::vector<std::thread> clients;
  for (int me = 0; me < kClients; ++me) {
    clients.emplace_back([this, me] {
      kelm::Client client = ConnectTo(server_);
      const uint32_t db = UseOk(client, "load.db");
      const std::string mine = "client = " + std::to_string(me);
      for (int seq = 0; seq < kRounds; ++seq) {
        const kelm::Status s =
            client.Exec(db, "INSERT INTO t VALUES (" + std::to_string(me) + ", " + std::to_string(seq) + ")");
        ASSERT_TRUE(s.ok()) << "client " << me << " row " << seq << ": " << s.ToString();
        if (seq % 3 != 0) continue;
        // Its own rows, read back in batches of two.
        kelm::Query query;
        ASSERT_TRUE(client.Select(db, "SELECT seq FROM t WHERE " + mine + " ORDER BY seq", &query).ok());
        std::vector<std::vector<std::string>> rows;
        const kelm::Status fetched = client.FetchAll(query, &rows, 2);
        ASSERT_TRUE(fetched.ok()) << fetched.ToString();
        ASSERT_TRUE(client.Finalize(query.handle).ok());
        ASSERT_EQ(rows.size(), static_cast<size_t>(seq + 1)) << "client " << me;
        for (int r = 0; r <= seq; ++r) ASSERT_EQ(rows[r][0], std::to_string(r));
      }
      EXPECT_EQ(Value(client, db, "SELECT count(*) FROM t WHERE " + mine), std::to_string(kRounds));
      EXPECT_TRUE(client.Disconnect(db).ok());
    });
  }
  for (std::thread& t : clients) t.join();

  kelm::Client check = ConnectTo(server_);
  const uint32_t db = UseOk(check, "load.db");
  EXPECT_EQ(Value(check, db, "SELECT count(*) FROM t"), std::to_string(kClients * kRounds));
  EXPECT_TRUE(NoTempTables(check, db));
  EXPECT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Stderr();
}

// A query handle is honoured on every connection that proved its grant.
// FETCHes from several such connections race a FINALIZE of the same query:
// each is answered with rows, the end, or "no such query", and nothing
// touches the released query.
TEST_F(EngineLoad, FetchRacingFinalizeOfASharedQuery) {
  constexpr int kRoundsOfRace = 20;
  constexpr int kFetchers = 3;
  StartWith({"DATABASENAME=race.db", "SECURITY=u|p"});
  kelm::Client owner = ConnectTo(server_);
  const uint32_t db = UseOk(owner, "race.db");
  ASSERT_TRUE(owner
                  .Exec(db,
                        "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                        "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t SELECT i FROM n")
                  .ok());
  std::vector<kelm::Client> fetchers;
  for (int i = 0; i < kFetchers; ++i) {
    fetchers.push_back(ConnectTo(server_));
    ASSERT_TRUE(fetchers.back().ValidateUser("u", "p").ok());
  }
  std::atomic<int> rowsSeen{0};

  for (int round = 0; round < kRoundsOfRace; ++round) {
    SCOPED_TRACE(round);
    kelm::Query query;
    ASSERT_TRUE(owner.Select(db, "SELECT x, x * 2 FROM t", &query).ok());
    std::atomic<int> fetches{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (kelm::Client& fetcher : fetchers) {
      threads.emplace_back([&fetcher, &fetches, &finished, &rowsSeen, handle = query.handle] {
        struct Finish {
          std::atomic<int>& count;
          ~Finish() { count.fetch_add(1); }
        } finish{finished};
        MessageHeader request;
        request.COMMAND = kCmdFetch;
        request.QUERYHANDLE = handle;
        request.ROWCOUNT = 50;
        for (;;) {
          kelm::Reply reply;
          const kelm::Status s = fetcher.Call(request, "", &reply);
          ASSERT_TRUE(s.ok()) << s.ToString();
          fetches.fetch_add(1);
          const int32_t status = reply.header.STATUS;
          ASSERT_TRUE(status == kStatusOk || status == kStatusEndOfRows || status == kStatusNoQuery)
              << status;
          if (!reply.payload.empty()) rowsSeen.fetch_add(1);
          if (status != kStatusOk) return;
        }
      });
    }
    // Finalise once the fetchers are under way.
    while (fetches.load() < kFetchers && finished.load() < kFetchers) std::this_thread::yield();
    EXPECT_TRUE(owner.Finalize(query.handle).ok());
    for (std::thread& t : threads) t.join();
  }
  // The fetchers really reached the query, not only its absence.
  EXPECT_GT(rowsSeen.load(), 0);
  EXPECT_TRUE(NoTempTables(owner, db));
}

// SIGTERM while clients run requests in a loop (INSERTs; and USE, SELECT and
// FETCH, leaving some queries open): the server ends with code 0, and every
// row whose INSERT was answered with success is in the file.
TEST_F(EngineLoad, ShutdownWhileRequestsRun) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  StartWith({"DATABASENAME=stop.db", "SECURITY=u|p"});
  {
    kelm::Client setup = ConnectTo(server_);
    ASSERT_TRUE(setup.Exec(UseOk(setup, "stop.db"), "CREATE TABLE t(x)").ok());
  }
  std::atomic<int> acknowledged{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kWriters; ++i) {
    clients.emplace_back([&, client = ConnectTo(server_)]() mutable {
      uint32_t db = 0;
      if (client.Use("u", "p", "stop.db", &db).ok()) {
        // Runs until the server goes away under it.
        while (client.Exec(db, "INSERT INTO t VALUES (1)").ok()) acknowledged.fetch_add(1);
      }
      ended.fetch_add(1);
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    clients.emplace_back([&, client = ConnectTo(server_)]() mutable {
      for (int round = 0;; ++round) {
        uint32_t db = 0;
        kelm::Query query;
        kelm::RowBatch batch;
        if (!client.Use("u", "p", "stop.db", &db).ok() ||
            !client.Select(db, "SELECT x FROM t LIMIT 5", &query).ok() ||
            !client.Fetch(query, 2, &batch).ok() || (round % 2 == 0 && !client.Finalize(query.handle).ok())) {
          break;
        }
      }
      ended.fetch_add(1);
    });
  }
  while (acknowledged.load() < 200 && ended.load() < kWriters + kReaders) std::this_thread::yield();
  EXPECT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Stderr();
  for (std::thread& t : clients) t.join();

  DirectDatabase file(server_.Path("stop.db"));
  EXPECT_EQ(file.Value("PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoi(file.Value("SELECT count(*) FROM t")), acknowledged.load());
}

// Rows whose INSERT was answered survive kill -9 of the server; a
// transaction still open at that moment is rolled back, and the file is
// whole.
TEST_F(EngineLoad, CommittedRowsSurviveAKilledServer) {
  constexpr int kRows = 300;
  StartWith({"DATABASENAME=kill.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "kill.db");
  ASSERT_TRUE(client.Exec(db, "CREATE TABLE t(x TEXT)").ok());
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(client.Exec(db, "INSERT INTO t VALUES ('row " + std::to_string(i) + "')").ok());
  }
  // A result set open, and a large transaction not yet committed.
  kelm::Query query;
  ASSERT_TRUE(client.Select(db, "SELECT x FROM t", &query).ok());
  kelm::Client writer = ConnectTo(server_);
  const uint32_t pending = UseOk(writer, "kill.db");
  ASSERT_TRUE(writer
                  .Exec(pending,
                        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                        "FROM n WHERE i < 5000) INSERT INTO t SELECT zeroblob(500) FROM n")
                  .ok());
  ASSERT_TRUE(server_.Kill9());

  DirectDatabase file(server_.Path("kill.db"));
  EXPECT_EQ(file.Value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(file.Value("SELECT count(*) FROM t"), std::to_string(kRows));
  EXPECT_EQ(file.Value("SELECT x FROM t ORDER BY rowid DESC LIMIT 1"), "row " + std::to_string(kRows - 1));

  // The server serves the file again after a restart.
  StartWith({"DATABASENAME=kill.db", "SECURITY=u|p"});
  kelm::Client again = ConnectTo(server_);
  const uint32_t reopened = UseOk(again, "kill.db");
  EXPECT_EQ(Value(again, reopened, "SELECT * FROM pragma_integrity_check"), "ok");
  EXPECT_EQ(Value(again, reopened, "SELECT count(*) FROM t"), std::to_string(kRows));
}

// Many clients inserting at once have their commits grouped. Killing the
// server with SIGKILL in the middle of that, again and again, loses no row
// whose INSERT was answered, and leaves the file whole.
TEST_F(EngineLoad, GroupedCommitsSurviveKilledServers) {
  constexpr int kClients = 16;
  constexpr int kIterations = 3;
  constexpr int kAcknowledgedBeforeKill = 300;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    StartWith({"DATABASENAME=grouped.db", "SECURITY=u|p"});
    if (iteration == 0) {
      kelm::Client setup = ConnectTo(server_);
      ASSERT_TRUE(setup.Exec(UseOk(setup, "grouped.db"), "CREATE TABLE t(run, client, seq)").ok());
    }
    std::atomic<int> acknowledged{0};
    std::vector<int> lastAcknowledged(kClients, -1);  // each written by its own client only
    std::vector<std::thread> clients;
    for (int me = 0; me < kClients; ++me) {
      clients.emplace_back([&, me] {
        kelm::Client client = ConnectTo(server_);
        uint32_t db = 0;
        if (!client.Use("u", "p", "grouped.db", &db).ok()) return;
        for (int seq = 0;; ++seq) {
          const std::string row =
              std::to_string(iteration) + ", " + std::to_string(me) + ", " + std::to_string(seq);
          if (!client.Exec(db, "INSERT INTO t VALUES (" + row + ")").ok()) return;
          lastAcknowledged[me] = seq;
          acknowledged.fetch_add(1);
        }
      });
    }
    ASSERT_TRUE(Eventually([&] { return acknowledged.load() >= kAcknowledgedBeforeKill; }));
    ASSERT_TRUE(server_.Kill9());
    for (std::thread& client : clients) client.join();

    DirectDatabase file(server_.Path("grouped.db"));
    EXPECT_EQ(file.Value("PRAGMA integrity_check"), "ok");
    for (int me = 0; me < kClients; ++me) {
      const std::string rows = "SELECT count(*) FROM t WHERE run = " + std::to_string(iteration) +
                               " AND client = " + std::to_string(me) +
                               " AND seq <= " + std::to_string(lastAcknowledged[me]);
      EXPECT_EQ(file.Value(rows.c_str()), std::to_string(lastAcknowledged[me] + 1)) << "client " << me;
    }
  }
}

}  // namespace
