#include "engine/busy_handler.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/database_file.h"
#include "tests/eventually.h"

using namespace kelm::server;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough never to run out while a test waits for a holder to finish.
constexpr int32_t kLongTimeoutMs = 60'000;

using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

int Exec(const Connection& db, const char* sql) {
  return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
}

Connection Open(const std::string& name) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  return Connection(db, sqlite3_close);
}

// A client's connection with the server's busy handler, which outlives it.
struct Client {
  Client(DatabaseFiles& files, const std::string& name, int32_t timeoutMs)
      : db(Open(name)), file(files.Of(db.get())), handler(db.get(), *file, timeoutMs) {}
  ~Client() { db.reset(); }

  // Runs `sql` as a request does: under an exclusive turn of the file,
  // noting the transaction it leaves open.
  int Request(const char* sql) {
    FileTurn turn(*file, TurnMode::kExclusive);
    const int status = Exec(db, sql);
    file->NoteTransactionState(db.get());
    return status;
  }

  Connection db;
  std::shared_ptr<DatabaseFile> file;
  BusyHandler handler;
};

// A database file with a table t, and a connection (`holder_`) that takes
// the lock in a client's way.
class BusyHandlerTest : public ::testing::Test {
 protected:
  DatabaseFiles files_;

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "busy_handler_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern).string();
    name_ = dir_ + "/busy.db";
    holder_ = Open(name_);
    ASSERT_EQ(Exec(holder_, "CREATE TABLE t(x)"), SQLITE_OK);
    file_ = files_.Of(holder_.get());
    ASSERT_NE(file_, nullptr);
    // A holder outside the server has a busy timeout of its own: its COMMIT
    // waits out the client's brief shared locks between retries.
    sqlite3_busy_timeout(holder_.get(), kLongTimeoutMs);
  }
  void TearDown() override {
    holder_.reset();
    fs::remove_all(dir_);
  }

  // Notes the holder's transaction as one of a server connection's.
  void NoteHolderAsServers() {
    FileTurn turn(*file_, TurnMode::kExclusive);
    file_->NoteTransactionState(holder_.get());
  }

  int64_t Rows() {
    sqlite3_stmt* statement = nullptr;
    int64_t rows = -1;
    if (sqlite3_prepare_v2(holder_.get(), "SELECT count(*) FROM t", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return rows;
  }

  std::string dir_;
  std::string name_;
  Connection holder_{nullptr, sqlite3_close};
  std::shared_ptr<DatabaseFile> file_;
};

// Who holds the lock decides whether the client waits: it waits for a holder
// outside the server (then succeeds once the holder is done), and gives up at
// once, with SQLITE_BUSY, when another connection of the server holds it
// with a transaction left open, or when there is no time to wait.
TEST_F(BusyHandlerTest, WaitsOnlyForHoldersOutsideTheServer) {
  struct Case {
    const char* name;
    bool holderWrites;         // the holder has a write transaction open, else a read one
    bool holderIsServers;      // the holder's transaction is noted as a server connection's
    bool clientInTransaction;  // the client has its own write transaction open and commits
    int32_t timeoutMs;
    bool waits;
  };
  const Case cases[] = {
      {"a writer outside", true, false, false, kLongTimeoutMs, true},
      {"a reader outside, the client committing", false, false, true, kLongTimeoutMs, true},
      {"a server connection's writer", true, true, false, kLongTimeoutMs, false},
      {"a server connection's reader, the client committing", false, true, true, kLongTimeoutMs, false},
      {"a writer outside, no time-out", true, false, false, 0, false},
      {"a writer outside, a negative time-out", true, false, false, -5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(files_, name_, c.timeoutMs);
    ASSERT_EQ(client.file, file_);
    const int64_t rowsBefore = Rows();
    if (c.clientInTransaction) {
      ASSERT_EQ(client.Request("BEGIN; INSERT INTO t VALUES (1)"), SQLITE_OK);
    }
    ASSERT_EQ(Exec(holder_, c.holderWrites ? "BEGIN IMMEDIATE" : "BEGIN; SELECT count(*) FROM t"), SQLITE_OK);
    if (c.holderIsServers) NoteHolderAsServers();
    const char* blocked = c.clientInTransaction ? "COMMIT" : "INSERT INTO t VALUES (1)";

    if (c.waits) {
      int status = -1;
      std::thread request([&] { status = client.Request(blocked); });
      EXPECT_TRUE(Eventually([&] { return client.handler.Waits() > 0; }));
      EXPECT_EQ(Exec(holder_, "COMMIT"), SQLITE_OK);
      request.join();
      EXPECT_EQ(status, SQLITE_OK);
      EXPECT_EQ(Rows(), rowsBefore + 1);
    } else {
      EXPECT_EQ(client.Request(blocked), SQLITE_BUSY);
      EXPECT_EQ(client.handler.Waits(), 0u);
      EXPECT_EQ(Exec(holder_, "COMMIT"), SQLITE_OK);
      if (c.holderIsServers) NoteHolderAsServers();
      // The lock is free now: what failed goes through when asked again.
      EXPECT_EQ(client.Request(blocked), SQLITE_OK);
      EXPECT_EQ(Rows(), rowsBefore + 1);
    }
    EXPECT_FALSE(file_->OtherConnectionInTransaction(nullptr));
  }
}

TEST_F(BusyHandlerTest, GivesUpOnceTheTimeOutIsSlept) {
  constexpr int32_t kTimeoutMs = 50;
  Client client(files_, name_, kTimeoutMs);
  ASSERT_EQ(Exec(holder_, "BEGIN IMMEDIATE"), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Request("INSERT INTO t VALUES (1)"), SQLITE_BUSY);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
  EXPECT_GT(client.handler.Waits(), 0u);
  EXPECT_EQ(Exec(holder_, "COMMIT"), SQLITE_OK);
}

}  // namespace
