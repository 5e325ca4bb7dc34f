// A Database given several servers: it opens on the first that answers, goes
// on through the next when its server dies between requests, reports a
// request whose connection was lost while it ran as of unknown outcome
// without sending it again, and gives up a handle whose transaction was lost.
// Two real kelmservers serve the same file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_database.h"
#include "tests/direct_database.h"
#include "tests/eventually.h"
#include "tests/loopback.h"
#include "tests/marker_relay.h"
#include "tests/server_fixture.h"

namespace kelm {
void PrintTo(const ServerAddress& server, std::ostream* out) { *out << server.host << ":" << server.port; }
}  // namespace kelm

namespace {

uint16_t RefusingPort() {
  const uint16_t port = RefusingLoopbackPort();
  EXPECT_NE(port, 0);
  return port;
}

kelm::ServerAddress Loopback(uint16_t port) { return {"127.0.0.1", port}; }

TEST(ServerAddresses, ParseAsTheirTextSays) {
  struct Case {
    std::string text;
    std::vector<kelm::ServerAddress> want;  // empty: refused
  };
  const Case cases[] = {
      {"db1", {{"db1", 5000}}},
      {"db1:7,db2", {{"db1", 7}, {"db2", 5000}}},
      {" 10.0.0.1:12069 , db2:65535 ", {{"10.0.0.1", 12069}, {"db2", 65535}}},
      {"", {}},
      {"a,,b", {}},
      {"a,", {}},
      {":7", {}},
      {"a:0", {}},
      {"a:65536", {}},
      {"a:99999999999", {}},
      {"a:x", {}},
      {"a:", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<kelm::ServerAddress> got{{"left over", 1}};
    const kelm::Status s = kelm::ParseServerAddresses(c.text, 5000, &got);
    EXPECT_EQ(s.ok(), !c.want.empty()) << s.ToString();
    if (!s.ok()) {
      EXPECT_EQ(s.code, kelm::kErrorInvalidArgument);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ServerAddresses, NoneReachableNamesEach) {
  const uint16_t first = RefusingPort();
  const uint16_t second = RefusingPort();
  kelm::Database db;
  const kelm::Status s = kelm::Database::Open(
      {.servers = {Loopback(first), Loopback(second)}, .user = "u", .password = "p", .database = "t.db"},
      &db);
  EXPECT_EQ(s.code, kelm::kErrorConnect) << s.ToString();
  EXPECT_EQ(s.message.rfind("no server could be reached: 127.0.0.1:" + std::to_string(first) + ": ", 0), 0u)
      << s.message;
  EXPECT_NE(s.message.find("; 127.0.0.1:" + std::to_string(second) + ": "), std::string::npos) << s.message;
  EXPECT_FALSE(db.open());
}

TEST(ServerAddresses, AServersOwnUnknownOutcomeReadsAsTheClientsOwn) {
  const kelm::Status s = kelm::Status::FromServer(kelm::kStatusUnknownOutcome);
  EXPECT_EQ(s.code, 1070);
  EXPECT_EQ(s.message, "unknown outcome, the write may have committed");
  EXPECT_EQ(s.message, kelm::kUnknownOutcomeText);
}

// Two servers granting user "u" the same file, by its full name, in a
// directory of the test's own; each test runs with the extension and
// without it.
class FailoverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelm-failover-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    file_ = dir_ + "/t.db";
    const std::string grant = "DATABASENAME=" + file_;
    for (TestServer* server : {&first_, &second_}) {
      ASSERT_TRUE(server->Start({.ini = IniText({"REQUESTPAUSE=0", grant, "SECURITY=u|p"})}))
          << server->error();
    }
    kelm::Database db;
    ASSERT_TRUE(Open({Loopback(first_.port())}, &db).ok());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(a)").ok());
    ASSERT_TRUE(db.Close().ok());
  }

  void TearDown() override {
    first_.StopAndWait();
    second_.StopAndWait();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  kelm::Status Open(std::vector<kelm::ServerAddress> servers, kelm::Database* db,
                    int32_t rowsPerFetch = 100) {
    return kelm::Database::Open({.servers = std::move(servers),
                                 .user = "u",
                                 .password = "p",
                                 .database = file_,
                                 .useExtensions = GetParam(),
                                 .rowsPerFetch = rowsPerFetch},
                                db);
  }

  // Waits until the database's client sees that its server has ended the
  // connection (the server's end of it closes as the process dies, and
  // reaches the client a moment later).
  static bool SeesTheLoss(kelm::Database& db) {
    return Eventually([&] { return !db.client().Idle(); });
  }

  std::string Count(const std::string& where) {
    DirectDatabase direct(file_);
    return direct.Value(("SELECT count(*) FROM t WHERE " + where).c_str());
  }

  std::string dir_;
  std::string file_;
  TestServer first_;
  TestServer second_;
};

TEST_P(FailoverTest, AnIdleHandleGoesOnThroughTheNextServer) {
  kelm::Database db;
  const kelm::ServerAddress first = Loopback(first_.port());
  const kelm::ServerAddress second = Loopback(second_.port());
  // A server that cannot be reached is passed over.
  ASSERT_TRUE(Open({Loopback(RefusingPort()), first, second}, &db, 1).ok());
  EXPECT_EQ(db.server(), first);
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1), (2), (3)").ok());
  EXPECT_EQ(db.client().connection(), 1u);
  kelm::Rows rows;
  ASSERT_TRUE(db.Query("SELECT a FROM t ORDER BY a", &rows).ok());
  kelm::Row row;
  ASSERT_TRUE(rows.Next(&row));
  EXPECT_EQ(row[0].AsInteger(), 1);

  ASSERT_TRUE(first_.Kill9());
  ASSERT_TRUE(SeesTheLoss(db));
  const kelm::Status s = db.Exec("INSERT INTO t VALUES (?)", {4});
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(db.server(), second);
  EXPECT_EQ(db.client().connection(), 2u);
  EXPECT_TRUE(db.open());
  // The rows were read through the lost connection: they are gone with it,
  // and nothing of them reaches the new one.
  EXPECT_FALSE(rows.Next(&row));
  EXPECT_EQ(rows.status().code, kelm::kErrorClosed) << rows.status().ToString();
  kelm::Rows again;
  ASSERT_TRUE(db.Query("SELECT group_concat(a) FROM t", &again).ok());
  ASSERT_TRUE(again.Next(&row));
  EXPECT_EQ(row[0].ToText(), "1,2,3,4");
  EXPECT_TRUE(db.Close().ok());
}

TEST_P(FailoverTest, ARequestInFlightIsOfUnknownOutcomeAndNeverSentAgain) {
  MarkerRelay relay(first_.port(), "held-request");
  ASSERT_TRUE(relay.ok());
  kelm::Database db;
  ASSERT_TRUE(Open({Loopback(relay.port()), Loopback(second_.port())}, &db).ok());

  // The server runs the INSERT and answers; its answer is held back, and
  // the server dies with the request still in flight for the client.
  kelm::Status inFlight;
  std::thread request([&] { inFlight = db.Exec("INSERT INTO t VALUES ('held-request')"); });
  relay.WaitUntilHeld();
  ASSERT_TRUE(first_.Kill9());
  request.join();
  EXPECT_EQ(inFlight.code, kelm::kStatusUnknownOutcome);
  EXPECT_EQ(inFlight.message, "unknown outcome, the write may have committed");
  // It had committed, and it ran once: the library did not send it again.
  EXPECT_EQ(Count("a = 'held-request'"), "1");

  // The next request goes through the other server.
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('after')").ok());
  EXPECT_EQ(db.server(), Loopback(second_.port()));
  EXPECT_EQ(Count("a = 'held-request'"), "1");
  EXPECT_EQ(Count("a = 'after'"), "1");
  EXPECT_TRUE(db.Close().ok());
}

TEST_P(FailoverTest, AReadInFlightIsNotSentAgainEither) {
  MarkerRelay relay(first_.port(), "held-read");
  ASSERT_TRUE(relay.ok());
  kelm::Database db;
  ASSERT_TRUE(Open({Loopback(relay.port()), Loopback(second_.port())}, &db).ok());
  kelm::Status inFlight;
  kelm::Rows rows;
  std::thread request([&] { inFlight = db.Query("SELECT 'held-read'", &rows); });
  relay.WaitUntilHeld();
  relay.Cut();
  request.join();
  EXPECT_EQ(inFlight.code, kelm::kStatusUnknownOutcome) << inFlight.ToString();
  EXPECT_EQ(inFlight.message, kelm::kUnknownOutcomeText);
  // Cut alone, the first server still runs: the database opens there again.
  kelm::Rows again;
  ASSERT_TRUE(db.Query("SELECT 2", &again).ok());
  EXPECT_TRUE(db.Close().ok());
}

TEST_P(FailoverTest, AHandleWhoseTransactionWasLostFailsUntilClosed) {
  struct Case {
    std::vector<std::string> statements;
    bool lost;  // a transaction is open when the connection goes
  };
  const Case cases[] = {
      {{"BEGIN", "INSERT INTO t VALUES ('in-transaction')"}, true},
      {{"BEGIN", "COMMIT"}, false},
      {{"begin transaction", "end"}, false},
      {{"BEGIN", "ROLLBACK"}, false},
      {{"SAVEPOINT a"}, true},
      {{"SAVEPOINT a", "RELEASE a"}, false},
      {{"SAVEPOINT a", "SAVEPOINT b", "RELEASE b"}, true},
      {{"BEGIN", "SAVEPOINT a", "ROLLBACK TO a"}, true},
      {{"BEGIN", "SAVEPOINT a", "ROLLBACK TRANSACTION TO SAVEPOINT a"}, true},
  };
  MarkerRelay relay(first_.port(), "no marker is sent");
  ASSERT_TRUE(relay.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.statements));
    kelm::Database db;
    ASSERT_TRUE(Open({Loopback(relay.port()), Loopback(second_.port())}, &db).ok());
    for (const std::string& statement : c.statements) ASSERT_TRUE(db.Exec(statement).ok()) << statement;
    relay.Cut();
    ASSERT_TRUE(SeesTheLoss(db));
    if (!c.lost) {
      const kelm::Status s = db.Exec("SELECT 1");
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(db.server(), Loopback(second_.port()));
      EXPECT_TRUE(db.Close().ok());
      continue;
    }
    // Nothing is sent: the transaction cannot be had again.
    for (int i = 0; i < 2; ++i) {
      const kelm::Status s = db.Exec("INSERT INTO t VALUES ('after the loss')");
      EXPECT_EQ(s.code, kelm::kErrorTransactionLost) << s.ToString();
    }
    kelm::Rows rows;
    EXPECT_EQ(db.Query("SELECT 1", &rows).code, kelm::kErrorTransactionLost);
    EXPECT_EQ(db.ExecMany("INSERT INTO t VALUES (?)", std::vector<kelm::Parameters>{{1}}).code,
              kelm::kErrorTransactionLost);
    EXPECT_TRUE(db.open());
    EXPECT_TRUE(db.Close().ok());
    EXPECT_FALSE(db.open());
  }
  EXPECT_EQ(Count("a = 'after the loss'"), "0");
}

INSTANTIATE_TEST_SUITE_P(Extension, FailoverTest, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Typed" : "Original";
                         });

}  // namespace
