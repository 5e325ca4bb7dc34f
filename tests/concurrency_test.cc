// Requests of many clients at once, end to end against the real kelmserver:
// readers and writers of one file, one file under two names, a long query
// beside the clients of another file, and a client that does not read its
// reply. Every check is judged by the order things happen in (what is still
// running or unsent while something else finishes), never by a clock.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "tests/direct_database.h"
#include "tests/eventually.h"
#include "tests/process_probe.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"
#include "wire/wire.h"

namespace {

using Concurrency = UnpausedServerTest;

// True while some connection outside this one holds a lock on the file: an
// exclusive transaction cannot begin. One that can is ended at once.
bool FileLockedByAnother(const std::string& path) {
  sqlite3* probe = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const int rc = sqlite3_exec(probe, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(probe);
  return rc == SQLITE_BUSY;
}

// True while a connection of the server's `port` holds reply bytes that its
// client has not taken.
bool ReplyWaitsToBeSent(uint16_t port) {
  for (const TcpSocket& socket : TcpSockets()) {
    if (socket.state == kTcpEstablished && socket.localPort == port && socket.unsent > 0) return true;
  }
  return false;
}

// One client's whole use of a database of its own: USE, EXEC, SELECT with
// FETCH and FINALIZE, and CLOSE, each of them answered with success.
void UseExecSelect(const TestServer& server, std::string_view database) {
  kelm::Client client = ConnectTo(server);
  const uint32_t db = UseOk(client, database);
  EXPECT_TRUE(client.Exec(db, "CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(Value(client, db, "SELECT count(*) > 0 FROM t"), "1");
  EXPECT_TRUE(client.Close(db).ok());
}

// Readers and writers of one file at once: the readers' queries share the
// file, the writers take it in turn, and a steady stream of readers does not
// keep the writers out. No request fails (SQLITE_BUSY included), every row
// an INSERT was acknowledged for is there, and no reader sees the count go
// back.
TEST_F(Concurrency, ThirtyTwoReadersAndThirtyTwoWritersOfOneFile) {
  constexpr int kWriters = 32;
  constexpr int kReaders = 32;
  constexpr int kRowsEach = 40;
  StartWith({"DATABASENAME=rw.db", "SECURITY=u|p"});
  {
    kelm::Client setup = ConnectTo(server_);
    ASSERT_TRUE(setup.Exec(UseOk(setup, "rw.db"), "CREATE TABLE t(writer INTEGER, seq INTEGER)").ok());
  }
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  for (int me = 0; me < kWriters; ++me) {
    threads.emplace_back([&, me] {
      kelm::Client client = ConnectTo(server_);
      const uint32_t db = UseOk(client, "rw.db");
      for (int seq = 0; seq < kRowsEach; ++seq) {
        const kelm::Status s =
            client.Exec(db, "INSERT INTO t VALUES (" + std::to_string(me) + ", " + std::to_string(seq) + ")");
        EXPECT_TRUE(s.ok()) << "writer " << me << " row " << seq << ": " << s.ToString();
      }
      writersLeft.fetch_sub(1);
    });
  }
  for (int me = 0; me < kReaders; ++me) {
    threads.emplace_back([&, me] {
      kelm::Client client = ConnectTo(server_);
      const uint32_t db = UseOk(client, "rw.db");
      long last = 0;
      while (writersLeft.load() > 0) {
        kelm::ResultSet result;
        const kelm::Status s = client.QueryAll(db, "SELECT count(*), max(seq) FROM t", &result, 1);
        ASSERT_TRUE(s.ok()) << "reader " << me << ": " << s.ToString();
        const long count = std::stol(result.rows.at(0).at(0));
        EXPECT_GE(count, last) << "reader " << me;
        last = count;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  kelm::Client check = ConnectTo(server_);
  const uint32_t db = UseOk(check, "rw.db");
  EXPECT_EQ(Value(check, db, "SELECT count(*) FROM t"), std::to_string(kWriters * kRowsEach));
  EXPECT_EQ(Value(check, db, "SELECT count(DISTINCT writer * 1000 + seq) FROM t"),
            std::to_string(kWriters * kRowsEach));
}

// Two grants name one file, one of them through a symbolic link: their
// connections share the file's exclusion, so writes through both names at
// once never collide (SQLITE_BUSY) and none is lost.
TEST_F(Concurrency, TwoNamesOfOneFileShareItsExclusion) {
  constexpr int kClientsPerName = 8;
  constexpr int kWritesEach = 30;
  StartWith({"DATABASENAME=real.db", "SECURITY=u|p", "DATABASENAME=link.db", "SECURITY=u|p"});
  {
    kelm::Client setup = ConnectTo(server_);
    ASSERT_TRUE(setup.Exec(UseOk(setup, "real.db"), "CREATE TABLE t(client INTEGER, seq INTEGER)").ok());
  }
  std::filesystem::create_symlink("real.db", server_.Path("link.db"));
  std::vector<std::thread> threads;
  for (int me = 0; me < 2 * kClientsPerName; ++me) {
    threads.emplace_back([&, me] {
      kelm::Client client = ConnectTo(server_);
      const uint32_t db = UseOk(client, me % 2 == 0 ? "real.db" : "link.db");
      for (int seq = 0; seq < kWritesEach; ++seq) {
        const std::string row = "(" + std::to_string(me) + ", " + std::to_string(seq) + ")";
        const kelm::Status s = client.Exec(db, "BEGIN; INSERT INTO t VALUES " + row + "; COMMIT");
        EXPECT_TRUE(s.ok()) << "client " << me << " write " << seq << ": " << s.ToString();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  DirectDatabase file(server_.Path("real.db"));
  EXPECT_EQ(file.Value("SELECT count(*) FROM t"), std::to_string(2 * kClientsPerName * kWritesEach));
}

// While one client's query holds its file for a long time, clients of
// another file are served from start to end.
TEST_F(Concurrency, ALongQueryOnOneFileHoldsUpNoOtherFile) {
  // The probe below briefly locks the long query's file while it looks; the
  // query waits for that instead of failing.
  StartWith(
      {"BUSYTIMEOUT=10000", "DATABASENAME=long.db", "SECURITY=u|p", "DATABASENAME=other.db", "SECURITY=u|p"});
  kelm::Client slow = ConnectTo(server_);
  const uint32_t db = UseOk(slow, "long.db");
  ASSERT_TRUE(slow.Exec(db, "CREATE TABLE one(x); INSERT INTO one VALUES (1)").ok());
  constexpr long kSteps = 4'000'000;
  std::string counted;
  std::thread query([&] {
    counted = Value(slow, db,
                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                        std::to_string(kSteps) + ") SELECT count(*) FROM c, one");
  });
  // The query reads the file from its first step to its last.
  const std::string path = server_.Path("long.db");
  ASSERT_TRUE(Eventually([&] { return FileLockedByAnother(path); }));
  UseExecSelect(server_, "other.db");
  EXPECT_TRUE(FileLockedByAnother(path)) << "the long query ended before the other client was served";
  query.join();
  EXPECT_EQ(counted, std::to_string(kSteps));
}

// A client that sends a SELECT and reads none of its large reply delays
// nobody: while that reply waits to be sent, other clients of the same file
// run USE, EXEC and SELECT to their end. The reply then arrives whole.
TEST_F(Concurrency, AClientThatDoesNotReadItsReplyDelaysNobody) {
  StartWith({"DATABASENAME=shared.db", "SECURITY=u|p"});
  kelm::Client reader = ConnectTo(server_);
  const uint32_t db = UseOk(reader, "shared.db");
  // A column name far larger than the sockets' buffers, of letters that do
  // not compress away.
  std::string name(32 << 20, 'a');
  std::mt19937 random(7);
  for (char& c : name) c = static_cast<char>('a' + random() % 26);
  const std::string sql = "SELECT 1 AS \"" + name + "\"";
  kelm::MessageHeader request;
  request.COMMAND = kelm::kCmdSelect;
  request.DBHANDLE = db;
  request.PAYLOADLEN = static_cast<int32_t>(sql.size());
  ASSERT_TRUE(reader.SendMessage(request, sql).ok());
  // The reply has begun and stalls: the server holds bytes of it that the
  // reader has not taken.
  ASSERT_TRUE(Eventually([&] { return ReplyWaitsToBeSent(server_.port()); }));

  for (int client = 0; client < 3; ++client) UseExecSelect(server_, "shared.db");
  EXPECT_TRUE(ReplyWaitsToBeSent(server_.port()));

  kelm::Reply reply;
  const kelm::Status s = reader.ReadReply(&reply);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(reply.header.STATUS, 0);
  EXPECT_NE(reply.payload.find(name), std::string::npos);
}

}  // namespace
