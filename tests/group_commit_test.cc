// Group commit inside the engine: writes queued behind a held turn of their
// file are let go together, so the first becomes the leader of a group with
// the others. Each write has a connection of its own, as a client's would.
// Every check compares with running the same statements one by one.
#include "engine/group_commit.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/client_connection.h"
#include "engine/database_file.h"
#include "engine/executor.h"
#include "engine/extension.h"
#include "engine/on_connection.h"
#include "engine/registry.h"
#include "protocol/values.h"
#include "protocol/wire.h"
#include "server/state.h"
#include "services/memory.h"
#include "services/sql.h"
#include "tests/eventually.h"

using namespace kelm;
using namespace kelm::server;

namespace {

// One client: its own connection record and its own open database.
struct Writer {
  ClientConnectionPtr client = std::make_shared<ClientConnection>();
  OpenDatabasePtr db;
};

// The first column of every row of `sql`, joined by ",".
std::string Column(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  std::string joined;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (!joined.empty()) joined += ",";
    joined += text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(statement);
  return joined;
}

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "group_commit_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    path_ = dir_ + "/g.db";
    g_accessTable = list::Create(0, 0);
    auto* grant = MemAllocRecord<AccessRecord>();
    snprintf(grant->databaseName, sizeof grant->databaseName, "%s", path_.c_str());
    snprintf(grant->userName, sizeof grant->userName, "u");
    snprintf(grant->password, sizeof grant->password, "p");
    list::Add(g_accessTable, "", reinterpret_cast<uintptr_t>(grant));
  }

  void TearDown() override {
    for (Writer& writer : writers_) {
      if (writer.db) CloseDatabaseFor(writer.db->handle, writer.client);
    }
    writers_.clear();
    while (ListEntry* entry = list::GetFirst(g_accessTable)) {
      auto* grant = list::Record<AccessRecord>(entry);
      MemFree(grant);
      list::Delete(g_accessTable, entry);
    }
    g_accessTable = list::Destroy(g_accessTable);
    std::filesystem::remove_all(dir_);
  }

  // A new client with the file open; it first runs `setup`, if any.
  Writer& Open(const std::string& setup = "") {
    Writer& writer = writers_.emplace_back();
    const Reply reply = ExecuteRequest(kCmdUse, "u|p|" + path_, 0, 0, writer.client);
    EXPECT_EQ(reply.status, 0);
    writer.db = UseDatabase(reply.database, writer.client);
    if (!setup.empty()) {
      EXPECT_EQ(Exec(writer, setup), 0) << setup;
    }
    return writer;
  }

  static int32_t Exec(Writer& writer, const std::string& sql) {
    return ExecuteRequest(kCmdExec, sql, 0, writer.db->handle, writer.client).status;
  }

  // Runs each write on its writer, all queued at once: the file's turn is
  // held while the writes join its queue one after another, in order, and
  // then let go. Returns their statuses.
  // `whileQueued` runs once every write waits, before they are let go.
  std::vector<int32_t> Queued(
      const std::vector<std::pair<Writer*, std::string>>& writes,
      const std::function<void()>& whileQueued = [] {}) {
    DatabaseFile& file = *writes.front().first->db->file;
    std::vector<int32_t> statuses(writes.size(), -1);
    std::vector<std::thread> threads;
    {
      FileTurn hold(file, TurnMode::kExclusive);
      for (size_t i = 0; i < writes.size(); ++i) {
        threads.emplace_back([&, i] { statuses[i] = Exec(*writes[i].first, writes[i].second); });
        EXPECT_TRUE(Eventually([&] { return file.Waiting() == i + 1; }));
      }
      whileQueued();
    }
    for (std::thread& thread : threads) thread.join();
    return statuses;
  }

  uint64_t Grouped() {
    DatabaseFile& file = *writers_.front().db->file;
    FileTurn hold(file, TurnMode::kExclusive);
    return GroupedWrites(file);
  }

  // The file, read directly.
  std::string Read(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string value = Column(db, sql);
    sqlite3_close(db);
    return value;
  }

  std::string dir_;
  std::string path_;
  std::vector<Writer> writers_;  // emplaced before any reference to one is kept beyond Open
};

constexpr char kSchema[] =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER CHECK (v >= 0)); INSERT INTO t VALUES (1, 0);"
    "CREATE TABLE log(x);";
constexpr char kRows[] = "SELECT id || ':' || v FROM t ORDER BY id";

// Inserts, a duplicate key, a CHECK failure, an UPDATE, a DELETE and an
// OR FAIL that fails half-way in one group: each gets the status it gets alone, the file ends as running them
// one by one in the queue's order leaves it, and each client's connection
// reports the rowid its own statement inserted.
TEST_F(GroupCommit, MixedWritesInOneGroupAnswerAsAlone) {
  writers_.reserve(9);
  Open(kSchema);
  const std::vector<std::string> statements = {
      "INSERT INTO t VALUES (2, 5)",
      "INSERT INTO t VALUES (1, 9)",
      "INSERT INTO t VALUES (3, -1)",
      "UPDATE t SET v = v + 1 WHERE id = 1",
      "DELETE FROM t WHERE id = 2",
      "INSERT INTO t(v) VALUES (7)",
      // Fails on its second row and keeps its first, as it does alone.
      "INSERT OR FAIL INTO t VALUES (20, 0), (1, 0), (21, 0)",
  };
  std::vector<std::pair<Writer*, std::string>> writes;
  for (const std::string& statement : statements) writes.emplace_back(&Open(), statement);
  const std::vector<int32_t> statuses = Queued(writes);

  sqlite3* alone = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &alone), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(alone, kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<int32_t> expected;
  std::vector<sqlite3_int64> rowids;
  for (const std::string& statement : statements) {
    sqlite3_set_last_insert_rowid(alone, 0);
    expected.push_back(sqlite3_exec(alone, statement.c_str(), nullptr, nullptr, nullptr));
    rowids.push_back(sqlite3_last_insert_rowid(alone));
  }
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(Read(kRows), Column(alone, kRows));
  sqlite3_close(alone);

  EXPECT_EQ(Grouped(), statements.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(statements[i]);
    Writer& writer = *writes[i].first;
    EXPECT_EQ(sqlite3_last_insert_rowid(sql::DatabaseOf(writer.db->connection)), rowids[i]);
  }
}

// Writes that could see a difference run alone, on their own connections:
// each case's write sits between two plain ones, no group forms around it,
// and what it did is what it does alone.
TEST_F(GroupCommit, WritesThatCouldTellRunAlone) {
  struct Case {
    const char* name;
    const char* setup;  // run first on the write's own connection
    const char* write;
    const char* check;  // a query of the file, and what it must give
    const char* expected;
  };
  const Case cases[] = {
      {"temp trigger",
       "CREATE TEMP TRIGGER note AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id); END",
       "INSERT INTO t VALUES (41, 0)", "SELECT x FROM log WHERE x = 41", "41"},
      {"attached database", "ATTACH ':memory:' AS m", "INSERT INTO t VALUES (42, 0)",
       "SELECT id FROM t WHERE id = 42", "42"},
      {"several statements", "", "INSERT INTO t VALUES (43, 0); INSERT INTO log VALUES (43)",
       "SELECT x FROM log WHERE x = 43", "43"},
      {"temp table", "CREATE TEMP TABLE scratch(x)", "INSERT INTO scratch VALUES (44)",
       "SELECT count(*) FROM t WHERE id = 44", "0"},
      {"changes()", "", "INSERT INTO log VALUES (100 + changes())", "SELECT x FROM log WHERE x >= 100",
       "100"},
      {"a PRAGMA set", "PRAGMA recursive_triggers = ON", "INSERT INTO t VALUES (45, 0)",
       "SELECT id FROM t WHERE id = 45", "45"},
      {"BEGIN", "", "BEGIN", "SELECT count(*) FROM t WHERE id = 1", "1"},
  };
  writers_.reserve(3 * std::size(cases) + 1);
  Open(kSchema);
  int row = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer& special = Open(c.setup);
    const std::vector<int32_t> statuses =
        Queued({{&Open(), "INSERT INTO t VALUES (" + std::to_string(row++) + ", 0)"},
                {&special, c.write},
                {&Open(), "INSERT INTO t VALUES (" + std::to_string(row++) + ", 0)"}});
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(Read(c.check), c.expected);
    EXPECT_EQ(Grouped(), 0u);
    if (std::string_view(c.write) == "BEGIN") {
      EXPECT_EQ(Exec(special, "COMMIT"), 0);
    }
  }
}

// A group whose transaction ends in the middle (a trigger's
// RAISE(ROLLBACK), OR ROLLBACK) is rolled back whole, and every write then
// runs alone: each still gets the status it gets alone.
TEST_F(GroupCommit, AGroupEndedInTheMiddleRunsEachWriteAlone) {
  writers_.reserve(8);
  Open(std::string(kSchema) +
       "CREATE TRIGGER refuse BEFORE INSERT ON t WHEN new.id = 666 BEGIN SELECT RAISE(ROLLBACK, 'no'); END;");
  const std::vector<int32_t> statuses = Queued({{&Open(), "INSERT INTO t VALUES (10, 0)"},
                                                {&Open(), "INSERT INTO t VALUES (666, 0)"},
                                                {&Open(), "INSERT INTO t VALUES (11, 0)"},
                                                {&Open(), "INSERT OR ROLLBACK INTO t VALUES (1, 0)"},
                                                {&Open(), "INSERT INTO t VALUES (12, 0)"}});
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, SQLITE_CONSTRAINT, 0, SQLITE_CONSTRAINT, 0}));
  EXPECT_EQ(Read(kRows), "1:0,10:0,11:0,12:0");
}

// A write cancelled while it waits in the queue answers SQLITE_INTERRUPT
// and writes nothing; no group takes it, and the writes around it still
// run, grouped.
TEST_F(GroupCommit, ACancelledWriteIsLeftOutOfTheGroup) {
  writers_.reserve(5);
  Open(kSchema);
  Writer& first = Open();
  Writer& cancelled = Open();
  Writer& third = Open();
  Writer& fourth = Open();
  const std::vector<int32_t> statuses =
      Queued({{&first, "INSERT INTO t VALUES (2, 0)"},
              {&third, "INSERT INTO t VALUES (3, 0)"},
              {&cancelled, "INSERT INTO t VALUES (4, 0)"},
              {&fourth, "INSERT INTO t VALUES (5, 0)"}},
             [&] { EXPECT_EQ(CancelRequests(cancelled.db->handle, cancelled.client), 0); });
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, SQLITE_INTERRUPT, 0}));
  EXPECT_EQ(Read(kRows), "1:0,2:0,3:0,5:0");
  EXPECT_EQ(Grouped(), 2u);
}

// A request that got its open database before another session CLOSEd the
// handle, and then waited for its turn, finds the handle no longer open:
// here a SELECT that tried a shared turn and must come back for an
// exclusive one, behind the CLOSE.
TEST_F(GroupCommit, ARequestWhoseHandleWasClosedWhileItWaitedFindsItNotOpen) {
  writers_.reserve(2);
  Writer& writer = Open(kSchema);
  DatabaseFile& file = *writer.db->file;
  int32_t selected = -1;
  std::thread select;
  std::thread close;
  {
    FileTurn hold(file, TurnMode::kExclusive);
    select = std::thread([&] {
      selected =
          ExecuteRequest(kCmdSelect, "PRAGMA table_info(t)", 0, writer.db->handle, writer.client).status;
    });
    ASSERT_TRUE(Eventually([&] { return file.Waiting() == 1; }));
    close = std::thread([&] { EXPECT_TRUE(CloseDatabaseFor(writer.db->handle, writer.client)); });
    ASSERT_TRUE(Eventually([&] { return file.Waiting() == 2; }));
  }
  select.join();
  close.join();
  EXPECT_EQ(selected, kStatusNoDatabase);
  writer.db.reset();
}

// A group that ends half-way gives the writes it took back in their order:
// run alone, they leave the rows in the order they arrived.
TEST_F(GroupCommit, WritesOfAGroupEndedHalfWayRunAloneInTheirOrder) {
  writers_.reserve(6);
  Open(std::string(kSchema) +
       "CREATE TABLE seen(n INTEGER PRIMARY KEY AUTOINCREMENT, x);"
       "CREATE TRIGGER note AFTER INSERT ON log BEGIN INSERT INTO seen(x) VALUES (new.x); END;");
  const std::vector<int32_t> statuses = Queued({{&Open(), "INSERT INTO log VALUES ('a')"},
                                                {&Open(), "INSERT INTO log VALUES ('b')"},
                                                {&Open(), "INSERT OR ROLLBACK INTO t VALUES (1, 0)"},
                                                {&Open(), "INSERT INTO log VALUES ('c')"},
                                                {&Open(), "INSERT INTO log VALUES ('d')"}});
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, SQLITE_CONSTRAINT, 0, 0}));
  EXPECT_EQ(Read("SELECT x FROM seen ORDER BY n"), "a,b,c,d");
}

// The file's own connection has a client connection's settings, in the
// file's journal mode.
TEST_F(GroupCommit, TheGroupsConnectionHasAClientsSettings) {
  writers_.reserve(4);
  Open(std::string(kSchema) + "PRAGMA journal_mode = WAL;");
  Writer& first = Open();
  Writer& second = Open();
  EXPECT_EQ(Queued({{&first, "INSERT INTO t VALUES (2, 0)"}, {&second, "INSERT INTO t VALUES (3, 0)"}}),
            (std::vector<int32_t>{0, 0}));
  DatabaseFile& file = *first.db->file;
  FileTurn hold(file, TurnMode::kExclusive);
  sqlite3* group = GroupConnectionDb(file);
  ASSERT_NE(group, nullptr);
  sqlite3* client = sql::DatabaseOf(first.db->connection);
  for (const char* pragma : {"PRAGMA synchronous", "PRAGMA journal_mode", "PRAGMA foreign_keys",
                             "PRAGMA cache_size", "PRAGMA trusted_schema", "PRAGMA cell_size_check"}) {
    SCOPED_TRACE(pragma);
    EXPECT_EQ(Column(group, pragma), Column(client, pragma));
  }
  EXPECT_EQ(Column(group, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(GroupedWrites(file), 2u);
}

// The extension's EXEC with parameters joins a group as the original EXEC
// does, and each request gets its own reply: changes(), the rowid its own
// statement inserted, or its own failure with SQLite's code and message.
TEST_F(GroupCommit, TypedWritesInOneGroupGetTheirOwnReplies) {
  writers_.reserve(6);
  Open(kSchema);
  struct Case {
    const char* sql;
    std::vector<int64_t> values;
    int32_t status;
    int64_t changes;
    int64_t rowid;
    int32_t extended;  // for a failure
  };
  const Case cases[] = {
      {"INSERT INTO t(v) VALUES (?)", {5}, 0, 1, 2, 0},
      {"INSERT INTO t VALUES (?, ?)", {1, 0}, SQLITE_CONSTRAINT, 0, 0, SQLITE_CONSTRAINT_PRIMARYKEY},
      {"UPDATE t SET v = v + ? WHERE id <= 2", {1}, 0, 2, 0, 0},
      {"INSERT INTO t VALUES (?, ?)", {9, -1}, SQLITE_CONSTRAINT, 0, 0, SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO t VALUES (?, ?), (?, ?)", {10, 0, 11, 0}, 0, 2, 11, 0},
  };
  std::vector<Writer*> writers;
  for (size_t i = 0; i < std::size(cases); ++i) writers.push_back(&Open());
  std::vector<Reply> replies(std::size(cases), Reply{-1});
  std::vector<std::thread> threads;
  DatabaseFile& file = *writers.front()->db->file;
  {
    FileTurn hold(file, TurnMode::kExclusive);
    for (size_t i = 0; i < std::size(cases); ++i) {
      threads.emplace_back([&, i] {
        std::vector<WireParameter> parameters;
        for (int64_t value : cases[i].values) {
          WireValue wired;
          wired.type = ValueType::kInteger;
          wired.integer = value;
          parameters.push_back({"", wired});
        }
        std::string payload;
        wire::AppendRequest(&payload, cases[i].sql, parameters);
        replies[i] = ExecuteExtension(kCmdExecOne, payload, 0, writers[i]->db->handle, writers[i]->client);
      });
      EXPECT_TRUE(Eventually([&] { return file.Waiting() == i + 1; }));
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(Grouped(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.sql);
    const Reply& reply = replies[i];
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.transactionState, kTransactionNone);
    if (c.status == 0) {
      ASSERT_EQ(reply.payload.size(), 16u);
      const auto* bytes = reinterpret_cast<const unsigned char*>(reply.payload.data());
      EXPECT_EQ(static_cast<int64_t>(wire::Get64(bytes)), c.changes);
      if (c.rowid != 0) {
        EXPECT_EQ(static_cast<int64_t>(wire::Get64(bytes + 8)), c.rowid);
      }
    } else {
      int32_t extended = 0;
      std::string_view message;
      wire::Reader reader(reply.payload);
      ASSERT_TRUE(reader.Failure(&extended, &message));
      EXPECT_EQ(extended, c.extended);
      EXPECT_NE(message.find("constraint failed"), std::string_view::npos) << message;
    }
  }
  EXPECT_EQ(Read(kRows), "1:1,2:6,10:0,11:0");
}

// SYNCHRONOUS and JOURNALMODE reach the file's own connection as they reach
// a client's.
TEST_F(GroupCommit, TheDurabilitySettingsReachTheGroupsConnection) {
  struct Restore {
    ~Restore() {
      g_synchronous = kDefaultSynchronous;
      g_journalMode = JournalMode::kKeep;
    }
  } restore;
  g_synchronous = 2;
  g_journalMode = JournalMode::kWal;
  writers_.reserve(3);
  Open(kSchema);
  Writer& first = Open();
  Writer& second = Open();
  EXPECT_EQ(Queued({{&first, "INSERT INTO t VALUES (2, 0)"}, {&second, "INSERT INTO t VALUES (3, 0)"}}),
            (std::vector<int32_t>{0, 0}));
  DatabaseFile& file = *first.db->file;
  FileTurn hold(file, TurnMode::kExclusive);
  sqlite3* group = GroupConnectionDb(file);
  ASSERT_NE(group, nullptr);
  for (sqlite3* db : {group, sql::DatabaseOf(first.db->connection)}) {
    EXPECT_EQ(Column(db, "PRAGMA synchronous"), "2");
    EXPECT_EQ(Column(db, "PRAGMA journal_mode"), "wal");
  }
  EXPECT_EQ(GroupedWrites(file), 2u);
}

}  // namespace
