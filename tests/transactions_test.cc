// Transactions of several clients of one file, end to end against the real
// kelmserver: a writer waits for another client's open transaction and runs
// once it ends, in the order the writers came; the waits that could never end
// answer 5 (busy) at once; a vanished client's transaction is rolled back by
// the server; the extension's replies tell the transaction state. Every
// check is judged by order (what has been read or answered while something
// else still holds), never by a clock: BUSYTIMEOUT is far longer than any
// test, so a wait that should not happen would hang the test, not pass it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "tests/eventually.h"
#include "tests/process_probe.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"
#include "wire/values.h"
#include "wire/wire.h"

using namespace kelm;

namespace {

constexpr std::string_view kLongBusyTimeout = "BUSYTIMEOUT=600000";
constexpr int32_t kBusy = 5;

class Transactions : public UnpausedServerTest {
 protected:
  uint16_t Port() const { return server_.port(); }

  // A new client of the server and the local port of its connection.
  kelm::Client Connect(uint16_t* localPort) {
    std::set<uint16_t> before = ClientPorts();
    kelm::Client client = ConnectTo(server_);
    for (uint16_t port : ClientPorts()) {
      if (!before.count(port)) *localPort = port;
    }
    EXPECT_NE(*localPort, 0);
    return client;
  }

  // True once the server has read everything the client at `clientPort` sent.
  bool ServerReadAll(uint16_t clientPort) const {
    for (const TcpSocket& socket : TcpSockets()) {
      if (socket.localPort == Port() && socket.remotePort == clientPort) return socket.unread == 0;
    }
    return false;
  }

  // True while a reply waits, unread, at the client at `clientPort`.
  bool ReplyArrived(uint16_t clientPort) const {
    for (const TcpSocket& socket : TcpSockets()) {
      if (socket.localPort == clientPort && socket.remotePort == Port()) return socket.unread > 0;
    }
    return false;
  }

 private:
  std::set<uint16_t> ClientPorts() const {
    std::set<uint16_t> ports;
    for (const TcpSocket& socket : TcpSockets()) {
      if (socket.remotePort == Port() && socket.state == kTcpEstablished) ports.insert(socket.localPort);
    }
    return ports;
  }
};

MessageHeader Header(int32_t command, uint32_t db, std::string_view payload) {
  MessageHeader header;
  header.COMMAND = command;
  header.DBHANDLE = db;
  header.PAYLOADLEN = static_cast<int32_t>(payload.size());
  return header;
}

// Sends an EXEC (150) of `sql` and reads nothing.
void SendExec(kelm::Client& client, uint32_t db, std::string_view sql) {
  ASSERT_TRUE(client.SendMessage(Header(kCmdExec, db, sql), sql).ok());
}

// The status of the reply to a request sent before.
int32_t ReplyStatus(kelm::Client& client) {
  kelm::Reply reply;
  const kelm::Status s = client.ReadReply(&reply);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return reply.header.STATUS;
}

// The extension's EXEC (210) or QUERY (220) of `sql`, without parameters.
kelm::Reply Typed(kelm::Client& client, int32_t command, uint32_t db, std::string_view sql) {
  std::string payload;
  wire::AppendRequest(&payload, sql, {});
  MessageHeader header;
  header.COMMAND = command;
  header.DBHANDLE = db;
  header.ROWCOUNT = 10;
  kelm::Reply reply;
  const kelm::Status s = client.Call(header, payload, &reply);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return reply;
}

std::string Column(kelm::Client& client, uint32_t db, std::string_view sql) {
  kelm::ResultSet result;
  const kelm::Status s = client.QueryAll(db, sql, &result);
  EXPECT_TRUE(s.ok()) << sql << ": " << s.ToString();
  std::string joined;
  for (const auto& row : result.rows) joined += (joined.empty() ? "" : ",") + row.at(0);
  return joined;
}

// A writer that comes while another client's transaction holds the file
// waits in the file's queue: the holder's own requests go through meanwhile,
// and once the transaction ends (COMMIT, ROLLBACK, CLOSE) the waiting writers
// run in the order they came, each seeing what the holder left. In a
// rollback-journal file and in a WAL file (JOURNALMODE).
TEST_F(Transactions, AWriterWaitsForAnotherClientsTransactionAndRunsInItsTurn) {
  enum class End { kCommit, kRollback, kClose };
  struct Case {
    const char* name;
    End end;
    const char* expected;  // t after the writers: what each one saw
  };
  const Case cases[] = {
      {"commit", End::kCommit, "a1,a2,b2,b3"},
      {"rollback", End::kRollback, "b0,b1"},
      {"close, which commits", End::kClose, "a1,a2,b2,b3"},
  };
  for (const char* journal : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal);
    if (server_.pid() > 0) {
      ASSERT_EQ(server_.StopAndWait(SIGTERM), 0) << server_.Stderr();
    }
    const std::string journalLine = std::string("JOURNALMODE=") + journal;
    StartWith({kLongBusyTimeout, journalLine, "DATABASENAME=w.db", "SECURITY=u|p"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      uint16_t aPort = 0, bPort = 0, cPort = 0;
      kelm::Client a = Connect(&aPort);
      const uint32_t adb = UseOk(a, "w.db");
      ASSERT_TRUE(a.Exec(adb, "DROP TABLE IF EXISTS t; CREATE TABLE t(x)").ok());
      EXPECT_EQ(Column(a, adb, "SELECT * FROM pragma_journal_mode"),
                std::string(journal == std::string("WAL") ? "wal" : "delete"));
      ASSERT_TRUE(a.Exec(adb, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('a1')").ok());

      kelm::Client b = Connect(&bPort);
      kelm::Client w = Connect(&cPort);
      const uint32_t bdb = UseOk(b, "w.db");
      const uint32_t wdb = UseOk(w, "w.db");
      constexpr char kSeen[] = "INSERT INTO t SELECT 'b' || count(*) FROM t";
      SendExec(b, bdb, kSeen);
      ASSERT_TRUE(Eventually([&] { return ServerReadAll(bPort); }));
      SendExec(w, wdb, kSeen);
      ASSERT_TRUE(Eventually([&] { return ServerReadAll(cPort); }));
      // The holder goes on while they wait.
      ASSERT_TRUE(a.Exec(adb, "INSERT INTO t VALUES ('a2')").ok());
      EXPECT_EQ(Column(a, adb, "SELECT count(*) FROM t"), "2");
      EXPECT_FALSE(ReplyArrived(bPort));
      EXPECT_FALSE(ReplyArrived(cPort));
      switch (c.end) {
        case End::kCommit:
          ASSERT_TRUE(a.Exec(adb, "COMMIT").ok());
          break;
        case End::kRollback:
          ASSERT_TRUE(a.Exec(adb, "ROLLBACK").ok());
          break;
        case End::kClose:
          ASSERT_TRUE(a.Close(adb).ok());
          break;
      }
      EXPECT_EQ(ReplyStatus(b), 0);
      EXPECT_EQ(ReplyStatus(w), 0);
      EXPECT_EQ(Column(b, bdb, "SELECT x FROM t ORDER BY rowid"), c.expected);
    }
  }
}

// A client whose connection holds a read transaction and then needs to write
// could never get the lock: in a rollback-journal file its shared lock keeps
// the holder from committing, in a WAL file its snapshot is out of date once
// the holder commits. It answers 5 at once, its transaction is marked as
// failed, and once it rolls back the holder's COMMIT (sent before or after)
// succeeds and the client can write.
TEST_F(Transactions, AReaderThatNeedsToWriteAnswersBusyAtOnce) {
  struct Case {
    const char* journal;
    bool commitBeforeRollback;  // the holder's COMMIT is sent before the reader rolls back
  };
  const Case cases[] = {{"DELETE", false}, {"DELETE", true}, {"WAL", false}, {"WAL", true}};
  StartWith(
      {kLongBusyTimeout, "DATABASENAME=delete.db", "SECURITY=u|p", "DATABASENAME=wal.db", "SECURITY=u|p"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.journal) + (c.commitBeforeRollback ? ", commit first" : ", rollback first"));
    const std::string file = c.journal == std::string("WAL") ? "wal.db" : "delete.db";
    uint16_t aPort = 0, bPort = 0;
    kelm::Client a = Connect(&aPort);
    kelm::Client b = Connect(&bPort);
    const uint32_t adb = UseOk(a, file);
    const uint32_t bdb = UseOk(b, file);
    ASSERT_TRUE(a.Exec(adb, std::string("PRAGMA journal_mode = ") + c.journal).ok());
    ASSERT_TRUE(a.Exec(adb, "DROP TABLE IF EXISTS t; CREATE TABLE t(x)").ok());
    ASSERT_TRUE(b.Exec(bdb, "BEGIN; SELECT count(*) FROM t").ok());
    ASSERT_TRUE(a.Exec(adb, "BEGIN; INSERT INTO t VALUES ('a')").ok());
    if (c.commitBeforeRollback) {
      SendExec(a, adb, "COMMIT");
      ASSERT_TRUE(Eventually([&] { return ServerReadAll(aPort); }));
    }
    kelm::Reply failed = Typed(b, kCmdExecOne, bdb, "INSERT INTO t VALUES ('b')");
    EXPECT_EQ(failed.header.STATUS, kBusy);
    EXPECT_EQ(failed.header.RESERVED1, kTransactionFailed);
    if (c.commitBeforeRollback && c.journal == std::string("DELETE")) {
      // The reader's shared lock still keeps the COMMIT waiting.
      EXPECT_FALSE(ReplyArrived(aPort));
    }
    kelm::Reply rolledBack = Typed(b, kCmdExecOne, bdb, "ROLLBACK");
    EXPECT_EQ(rolledBack.header.STATUS, 0);
    EXPECT_EQ(rolledBack.header.RESERVED1, kTransactionNone);
    if (c.commitBeforeRollback) {
      EXPECT_EQ(ReplyStatus(a), 0);
    } else {
      EXPECT_TRUE(a.Exec(adb, "COMMIT").ok());
    }
    EXPECT_TRUE(b.Exec(bdb, "INSERT INTO t VALUES ('b')").ok());
    EXPECT_EQ(Column(b, bdb, "SELECT x FROM t ORDER BY rowid"), "a,b");
  }
}

// CLOSE commits an open transaction. In a rollback-journal file another
// client's read transaction keeps that COMMIT out; the CLOSE waits for it to
// end rather than lose the work.
TEST_F(Transactions, ACloseWaitsForAReaderToCommitItsTransaction) {
  StartWith({kLongBusyTimeout, "DATABASENAME=c.db", "SECURITY=u|p"});
  uint16_t aPort = 0, bPort = 0;
  kelm::Client a = Connect(&aPort);
  kelm::Client b = Connect(&bPort);
  const uint32_t adb = UseOk(a, "c.db");
  const uint32_t bdb = UseOk(b, "c.db");
  ASSERT_TRUE(a.Exec(adb, "CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES ('kept')").ok());
  ASSERT_TRUE(b.Exec(bdb, "BEGIN; SELECT count(*) FROM t").ok());
  ASSERT_TRUE(a.SendMessage(Header(kCmdClose, adb, ""), "").ok());
  ASSERT_TRUE(Eventually([&] { return ServerReadAll(aPort); }));
  EXPECT_EQ(Column(b, bdb, "SELECT count(*) FROM t"), "0");
  EXPECT_FALSE(ReplyArrived(aPort));
  ASSERT_TRUE(b.Exec(bdb, "COMMIT").ok());
  EXPECT_EQ(ReplyStatus(a), 0);
  EXPECT_EQ(Column(b, bdb, "SELECT x FROM t"), "kept");
}

// Waits that could never end answer 5 at once: the holder is another handle
// of the same session (which runs one request at a time), or the wait would
// close a cycle (two sessions, each holding one file and waiting for the
// other's). Once the holder ends its transaction, the write goes through.
// A bulk EXEC (240) that meets another client's transaction waits for it as
// EXEC does, and then runs whole: every row sees the holder's committed
// work, none ran twice.
TEST_F(Transactions, ABulkExecWaitsForAnotherClientsTransactionAndRunsWhole) {
  StartWith({kLongBusyTimeout, "DATABASENAME=w.db", "SECURITY=u|p"});
  uint16_t aPort = 0, bPort = 0;
  kelm::Client a = Connect(&aPort);
  const uint32_t adb = UseOk(a, "w.db");
  ASSERT_TRUE(a.Exec(adb, "CREATE TABLE t(x)").ok());
  ASSERT_TRUE(a.Exec(adb, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('a1')").ok());

  kelm::Client b = Connect(&bPort);
  const uint32_t bdb = UseOk(b, "w.db");
  const auto row = [](std::string_view text) {
    return std::vector<WireParameter>{{"", WireValue{ValueType::kText, 0, 0, text}}};
  };
  std::string payload;
  wire::AppendBulkRequest(&payload, "INSERT INTO t SELECT ? || count(*) FROM t", {row("b"), row("c")});
  ASSERT_TRUE(b.SendMessage(Header(kCmdExecMany, bdb, payload), payload).ok());
  ASSERT_TRUE(Eventually([&] { return ServerReadAll(bPort); }));
  ASSERT_TRUE(a.Exec(adb, "INSERT INTO t VALUES ('a2')").ok());
  EXPECT_FALSE(ReplyArrived(bPort));
  ASSERT_TRUE(a.Exec(adb, "COMMIT").ok());

  kelm::Reply reply;
  ASSERT_TRUE(b.ReadReply(&reply).ok());
  EXPECT_EQ(reply.header.STATUS, 0);
  ASSERT_EQ(reply.payload.size(), 16u);
  EXPECT_EQ(wire::Get64(reinterpret_cast<const unsigned char*>(reply.payload.data())), 2u);
  EXPECT_EQ(Column(a, adb, "SELECT x FROM t ORDER BY rowid"), "a1,a2,b2,c3");
}

TEST_F(Transactions, WaitsThatCouldNeverEndAnswerBusyAtOnce) {
  StartWith({kLongBusyTimeout, "DATABASENAME=x.db", "SECURITY=u|p", "DATABASENAME=y.db", "SECURITY=u|p"});
  {
    SCOPED_TRACE("two handles of one session");
    kelm::Client client = ConnectTo(server_);
    const uint32_t holder = UseOk(client, "x.db");
    const uint32_t other = UseOk(client, "x.db");
    ASSERT_TRUE(client.Exec(holder, "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(client.Exec(other, "INSERT INTO t VALUES (2)").code, kBusy);
    ASSERT_TRUE(client.Exec(holder, "COMMIT").ok());
    EXPECT_TRUE(client.Exec(other, "INSERT INTO t VALUES (2)").ok());
  }
  {
    SCOPED_TRACE("a cycle of two sessions");
    uint16_t onePort = 0, twoPort = 0;
    kelm::Client one = Connect(&onePort);
    kelm::Client two = Connect(&twoPort);
    const uint32_t oneX = UseOk(one, "x.db");
    const uint32_t oneY = UseOk(one, "y.db");
    const uint32_t twoX = UseOk(two, "x.db");
    const uint32_t twoY = UseOk(two, "y.db");
    ASSERT_TRUE(two.Exec(twoY, "CREATE TABLE u(x)").ok());
    ASSERT_TRUE(one.Exec(oneX, "BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(two.Exec(twoY, "BEGIN IMMEDIATE").ok());
    // One waits for two's transaction on y.db ...
    SendExec(one, oneY, "INSERT INTO u VALUES (1)");
    ASSERT_TRUE(Eventually([&] { return ServerReadAll(onePort); }));
    // ... so two, waiting for one's on x.db, would close the cycle.
    EXPECT_EQ(two.Exec(twoX, "INSERT INTO t VALUES (3)").code, kBusy);
    EXPECT_FALSE(ReplyArrived(onePort));
    ASSERT_TRUE(two.Exec(twoY, "ROLLBACK").ok());
    EXPECT_EQ(ReplyStatus(one), 0);
    ASSERT_TRUE(one.Exec(oneX, "COMMIT").ok());
    EXPECT_TRUE(two.Exec(twoX, "INSERT INTO t VALUES (3)").ok());
    EXPECT_EQ(Column(two, twoY, "SELECT x FROM u"), "1");
  }
}

// A client that vanishes inside BEGIN IMMEDIATE leaves a transaction that
// nobody can end: the server rolls it back as soon as it sees the client
// gone, says so in its log, and the writer that waited for it goes on.
TEST_F(Transactions, AVanishedClientsTransactionIsRolledBackAndNoLongerBlocks) {
  StartWith({kLongBusyTimeout, "DATABASENAME=v.db", "SECURITY=u|p"});
  kelm::Client writer = ConnectTo(server_);
  const uint32_t wdb = UseOk(writer, "v.db");
  ASSERT_TRUE(writer.Exec(wdb, "CREATE TABLE t(x)").ok());
  {
    kelm::Client vanishing = ConnectTo(server_);
    const uint32_t vdb = UseOk(vanishing, "v.db");
    ASSERT_TRUE(vanishing.Exec(vdb, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('lost')").ok());
  }  // the socket closes without a word
  EXPECT_TRUE(writer.Exec(wdb, "INSERT INTO t VALUES ('kept')").ok());
  EXPECT_EQ(Column(writer, wdb, "SELECT x FROM t"), "kept");
  EXPECT_TRUE(Eventually([&] {
    return server_.Stderr().find("Rolled back the open transaction of an abandoned database: \"v.db\"") !=
           std::string::npos;
  })) << server_.Stderr();
}

// The extension's EXEC and QUERY replies carry the connection's transaction
// state in RESERVED1, and EXTENSIONS names the field. A statement that fails
// inside a transaction with a code that undoes only itself (a constraint)
// leaves the transaction open; the failed state is shown with the deadlock
// above.
TEST_F(Transactions, RepliesCarryTheTransactionState) {
  StartWith({"DATABASENAME=s.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "s.db");
  kelm::Reply offered;
  ASSERT_TRUE(client.Call(Header(kCmdExtensions, 0, ""), "", &offered).ok());
  EXPECT_NE(offered.payload.find("transaction-state"), std::string::npos);
  struct Step {
    int32_t command;
    const char* sql;
    int32_t status;
    uint32_t state;
  };
  const Step steps[] = {
      {kCmdExecOne, "CREATE TABLE u(k UNIQUE)", 0, kTransactionNone},
      {kCmdExecOne, "BEGIN", 0, kTransactionOpen},
      {kCmdQuery, "SELECT count(*) FROM u", 0, kTransactionOpen},
      {kCmdExecOne, "INSERT INTO u VALUES (1)", 0, kTransactionOpen},
      {kCmdExecOne, "INSERT INTO u VALUES (1)", 19, kTransactionOpen},
      {kCmdQuery, "SELECT no_such_function()", 1, kTransactionOpen},
      {kCmdExecOne, "COMMIT", 0, kTransactionNone},
      {kCmdExecOne, "INSERT INTO u VALUES (1)", 19, kTransactionNone},
      {kCmdQuery, "SELECT count(*) FROM u", 0, kTransactionNone},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    const kelm::Reply reply = Typed(client, step.command, db, step.sql);
    EXPECT_EQ(reply.header.STATUS, step.status);
    EXPECT_EQ(reply.header.RESERVED1, step.state);
  }
}

// SYNCHRONOUS and JOURNALMODE reach every connection the server opens.
TEST_F(Transactions, DurabilitySettingsApplyToClientsConnections) {
  StartWith({"SYNCHRONOUS=FULL", "JOURNALMODE=WAL", "DATABASENAME=d.db", "SECURITY=u|p"});
  kelm::Client client = ConnectTo(server_);
  const uint32_t db = UseOk(client, "d.db");
  EXPECT_EQ(Column(client, db, "SELECT * FROM pragma_synchronous"), "2");
  EXPECT_EQ(Column(client, db, "SELECT * FROM pragma_journal_mode"), "wal");
}

}  // namespace
