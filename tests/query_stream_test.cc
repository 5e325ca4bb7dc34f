// The streaming QUERY against the real server: its first reply goes out
// before a later row that fails was ever stepped, and that failure is the
// answer of the FETCH that reaches it; a writer that meets a stream's shared
// lock in a rollback-journal file gets its turn while the stream's remaining
// rows arrive as they were (or, past the memory account, the next FETCH says
// so); with no writer, the stream lets go of the file after STREAMHOLD; the
// streams of a client that vanished end at once, and so does a QUERY still
// running when its client goes; a stream's replies follow the connection's
// compression choice; a CANCEL that hits
// a request on a stream's connection ends the stream rather than the
// requests after it. Every wait is for an order of events, never a time.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_database.h"
#include "tests/eventually.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"
#include "wire/values.h"

using namespace kelm;

namespace {

// One typed reply of QUERY or FETCH, read apart.
struct Answer {
  int32_t status = -1;
  uint32_t query = 0;
  std::vector<std::vector<WireValue>> rows;
  std::string payload;  // the rows' values point into it
  int32_t extended = 0;
  std::string message;
};

// Reads the rows of `answer.payload` from `at`, `columns` values each.
void ReadRows(Answer& answer, size_t at, uint32_t columns) {
  wire::Reader reader(std::string_view(answer.payload).substr(at));
  while (!reader.AtEnd()) {
    std::vector<WireValue> row(columns);
    for (WireValue& value : row) ASSERT_TRUE(reader.Value(&value));
    answer.rows.push_back(std::move(row));
  }
}

void ReadFailure(Answer& answer) {
  std::string_view message;
  ASSERT_TRUE(wire::Reader(answer.payload).Failure(&answer.extended, &message)) << answer.status;
  answer.message = std::string(message);
}

// QUERY of `sql` on `db` with `rowCount` rows in its first reply.
Answer Query(Client& client, uint32_t db, std::string_view sql, int32_t rowCount, uint32_t columns) {
  std::string payload;
  wire::AppendRequest(&payload, sql, {});
  MessageHeader request;
  request.COMMAND = kCmdQuery;
  request.DBHANDLE = db;
  request.ROWCOUNT = rowCount;
  Reply reply;
  Answer answer;
  const Status sent = client.Call(request, payload, &reply);
  EXPECT_TRUE(sent.ok()) << sent.ToString();
  answer.status = reply.header.STATUS;
  answer.query = reply.header.QUERYHANDLE;
  answer.payload = std::move(reply.payload);
  if (answer.status != kStatusOk) {
    ReadFailure(answer);
    return answer;
  }
  wire::Reader reader(answer.payload);
  uint32_t count = 0;
  EXPECT_TRUE(reader.U32(&count));
  EXPECT_EQ(count, columns);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name, declared;
    EXPECT_TRUE(reader.Bytes(&name) && reader.Bytes(&declared));
  }
  ReadRows(answer, reader.position(), columns);
  return answer;
}

Answer Fetch(Client& client, uint32_t query, int32_t rowCount, uint32_t columns) {
  MessageHeader request;
  request.COMMAND = kCmdFetch;
  request.QUERYHANDLE = query;
  request.ROWCOUNT = rowCount;
  Reply reply;
  Answer answer;
  const Status sent = client.Call(request, {}, &reply);
  EXPECT_TRUE(sent.ok()) << sent.ToString();
  answer.status = reply.header.STATUS;
  answer.payload = std::move(reply.payload);
  if (answer.status == kStatusOk || answer.status == kStatusEndOfRows) {
    ReadRows(answer, 0, columns);
  } else if (answer.status != kStatusNoQuery) {
    ReadFailure(answer);
  }
  return answer;
}

// A series 1..count whose second column fails at row `failing`.
std::string FailingSeries(int64_t count, int64_t failing) {
  return "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " + std::to_string(count) +
         ") SELECT x, CASE WHEN x = " + std::to_string(failing) + " THEN json('x') END FROM s";
}

// Another program's connection to a file of the server, with no busy
// timeout: whether it can take the file's EXCLUSIVE lock shows whether a
// read of the server's still holds the file.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~OtherProgram() { sqlite3_close(db_); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  // Takes the EXCLUSIVE lock, then runs `end` (statements that end the
  // transaction: ROLLBACK, or writes and COMMIT); false while a lock of
  // another connection stands in the way.
  bool TakesExclusive(const char* end) {
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    return sqlite3_exec(db_, end, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

class QueryStreamTest : public UnpausedServerTest {
 protected:
  uint32_t Open(Client& client, const std::string& database = "t.db", int32_t openFlag = 0) {
    uint32_t db = 0;
    const Status s = client.Use("u", "p", database, &db, openFlag);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return db;
  }
  // Opens t.db as u through the typed client.
  void OpenTyped(Database* db, int32_t rowsPerFetch = kDefaultFetchRows) {
    DatabaseOptions options;
    options.port = server_.port();
    options.user = "u";
    options.password = "p";
    options.database = "t.db";
    options.rowsPerFetch = rowsPerFetch;
    ASSERT_TRUE(Database::Open(options, db).ok());
  }
};

// The first reply comes while the failing row lies ahead; every row before
// it arrives, in order, and the FETCH that reaches it answers SQLite's
// failure in the extension's form. In either journal mode and text encoding,
// for batches that do and do not meet the failure at their edge.
TEST_F(QueryStreamTest, AFailureAfterTheFirstReplyIsAnsweredByTheFetchThatReachesIt) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "DATABASENAME=w.db", "SECURITY=u|p"});
  struct Case {
    const char* database;
    int32_t openFlag;  // non-zero: a UTF-16 file
    bool wal;
    int64_t count;
    int64_t failing;
    int32_t rowCount;
  };
  const Case cases[] = {
      {"t.db", 0, false, 1000000, 500000, 10000},
      {"w.db", 1, true, 1000000, 500000, 10000},
      {"t.db", 0, false, 100, 50, 1},
      {"w.db", 1, true, 100, 50, 7},
      {"t.db", 0, false, 100, 50, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " rows " + std::to_string(c.rowCount));
    Client client = ConnectTo(server_);
    const uint32_t db = Open(client, c.database, c.openFlag);
    if (c.wal) {
      ASSERT_TRUE(client.Exec(db, "PRAGMA journal_mode=WAL").ok());
    }
    Answer first = Query(client, db, FailingSeries(c.count, c.failing), c.rowCount, 2);
    ASSERT_EQ(first.status, kStatusOk) << first.message;
    ASSERT_NE(first.query, 0u);
    ASSERT_EQ(first.rows.size(), static_cast<size_t>(c.rowCount));
    int64_t next = 1;
    Answer answer = std::move(first);
    for (;;) {
      for (const auto& row : answer.rows) {
        ASSERT_EQ(row[0].type, ValueType::kInteger);
        ASSERT_EQ(row[0].integer, next);
        ASSERT_EQ(row[1].type, ValueType::kNull);
        ++next;
      }
      if (answer.status != kStatusOk || next > c.failing) break;
      answer = Fetch(client, first.query, c.rowCount, 2);
    }
    // Every row before the failing one came; the reply after the last of
    // them is the failure, with no row.
    EXPECT_EQ(next, c.failing);
    if (answer.status == kStatusOk) answer = Fetch(client, first.query, c.rowCount, 2);
    EXPECT_EQ(answer.status, SQLITE_ERROR);
    EXPECT_EQ(answer.message, "malformed JSON");
    EXPECT_TRUE(answer.rows.empty());
    ASSERT_TRUE(client.Finalize(first.query).ok());
    EXPECT_EQ(Fetch(client, first.query, 1, 2).status, kStatusNoQuery);
    // The connection serves on.
    EXPECT_EQ(::Value(client, db, "SELECT 6 * 7"), "42");
  }
}

// The typed client tells the same failure, its code and text, after the rows
// before it, though the FETCH that meets it went out ahead while those rows
// were read: at batches that do and do not meet the failure at their edge.
TEST_F(QueryStreamTest, TheClientTellsAFailureMetWhileReadingOn) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p"});
  for (int32_t batch : {1, 2, 100, 4999}) {
    SCOPED_TRACE("rows per fetch " + std::to_string(batch));
    Database db;
    ASSERT_NO_FATAL_FAILURE(OpenTyped(&db, batch));
    Rows rows;
    ASSERT_TRUE(db.Query(FailingSeries(10000, 5000), &rows).ok());
    Row row;
    int64_t read = 0;
    while (rows.Next(&row)) ASSERT_EQ(row[0].AsInteger(), ++read);
    EXPECT_EQ(read, 4999);
    EXPECT_EQ(rows.status().code, SQLITE_ERROR);
    EXPECT_EQ(rows.status().message, "malformed JSON");
    ASSERT_TRUE(db.Exec("SELECT 1").ok());
  }
}

// Rows closed or destroyed with a FETCH on its way release their query on
// the server: in a rollback-journal file whose streams hold their read for
// long, the stream's shared lock keeps another program from the file until
// then.
TEST_F(QueryStreamTest, RowsLeftWithAFetchAheadReleaseTheirQuery) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "STREAMHOLD=3600000", "JOURNALMODE=DELETE"});
  Database db;
  ASSERT_NO_FATAL_FAILURE(OpenTyped(&db, 2));
  ASSERT_TRUE(db.Exec("CREATE TABLE t(i)").ok());
  ASSERT_TRUE(db.Exec("WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 100) "
                      "INSERT INTO t SELECT x FROM s")
                  .ok());
  OtherProgram other(server_.Path("t.db"));
  const auto exclusive = [&other] { return other.TakesExclusive("ROLLBACK"); };
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    {
      Rows rows;
      ASSERT_TRUE(db.Query("SELECT i FROM t ORDER BY i", &rows).ok());
      Row row;
      ASSERT_TRUE(rows.Next(&row));
      EXPECT_EQ(row[0].AsInteger(), 1);
      EXPECT_FALSE(exclusive());
      if (!destroy) {
        EXPECT_TRUE(rows.Close().ok());
      }
    }
    EXPECT_TRUE(Eventually(exclusive));
    EXPECT_EQ(::Value(db.client(), db.handle(), "SELECT count(*) FROM t"), "100");
  }
}

// A writer that meets a streaming reader's shared lock in a rollback-journal
// file gets its turn: with no time to wait for locks (BUSYTIMEOUT=0) and a
// stream that may hold its read for long (STREAMHOLD), only the stream's
// letting go lets the writer commit. The reader's remaining rows then come
// as they were before the write. From another connection, and from another
// handle of the reader's own connection.
TEST_F(QueryStreamTest, AWriterBehindAStreamingReaderGetsItsTurnAndTheRowsStayWhole) {
  StartWith(
      {"DATABASENAME=t.db", "SECURITY=u|p", "BUSYTIMEOUT=0", "STREAMHOLD=600000", "JOURNALMODE=DELETE"});
  Client reader = ConnectTo(server_);
  const uint32_t readDb = Open(reader);
  ASSERT_TRUE(reader.Exec(readDb, "CREATE TABLE t(i INTEGER PRIMARY KEY, v TEXT)").ok());
  constexpr int64_t kRows = 3000;
  ASSERT_TRUE(reader
                  .Exec(readDb, "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " +
                                    std::to_string(kRows) + ") INSERT INTO t SELECT x, 'v' || x FROM s")
                  .ok());
  for (const bool sameConnection : {false, true}) {
    SCOPED_TRACE(sameConnection ? "another handle of the reader's connection" : "another connection");
    Client other = ConnectTo(server_);
    Client& writer = sameConnection ? reader : other;
    const uint32_t writeDb = Open(writer);
    Answer answer = Query(reader, readDb, "SELECT i, v FROM t ORDER BY i", 10, 2);
    ASSERT_EQ(answer.status, kStatusOk);
    ASSERT_NE(answer.query, 0u);
    const uint32_t query = answer.query;
    ASSERT_TRUE(writer.Exec(writeDb, "UPDATE t SET v = v || '!'").ok());
    int64_t next = 1;
    for (;;) {
      for (const auto& row : answer.rows) {
        ASSERT_EQ(row[0].integer, next);
        ASSERT_EQ(row[1].bytes, "v" + std::to_string(next) + (sameConnection ? "!" : ""));
        ++next;
      }
      if (answer.status != kStatusOk) break;
      answer = Fetch(reader, query, 250, 2);
    }
    EXPECT_EQ(answer.status, kStatusEndOfRows);
    EXPECT_EQ(next, kRows + 1);
    ASSERT_TRUE(reader.Finalize(query).ok());
    // The write is there for every later read.
    EXPECT_EQ(::Value(reader, readDb, "SELECT v FROM t WHERE i = 7"), sameConnection ? "v7!!" : "v7!");
    ASSERT_TRUE(writer.Close(writeDb).ok());
  }
}

// When the memory account cannot hold the rows a stream must let go of, the
// writer still gets its turn, and the reader's next FETCH answers 7.
TEST_F(QueryStreamTest, RowsTheAccountCannotHoldAreAnsweredWithOutOfMemory) {
  // About 20 MiB, written before the limit: more than a connection's
  // quarter of the account.
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p"});
  {
    Client filler = ConnectTo(server_);
    const uint32_t db = Open(filler);
    ASSERT_TRUE(filler.Exec(db, "CREATE TABLE big(b BLOB)").ok());
    ASSERT_TRUE(filler.Exec(db, "CREATE TABLE w(i)").ok());
    ASSERT_TRUE(filler
                    .Exec(db,
                          "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 20000) "
                          "INSERT INTO big SELECT randomblob(1000) FROM s")
                    .ok());
  }
  ASSERT_EQ(server_.StopAndWait(SIGTERM), 0);
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "BUSYTIMEOUT=0", "STREAMHOLD=600000", "JOURNALMODE=DELETE",
             "MEMORYLIMIT=16"});
  Client reader = ConnectTo(server_);
  const uint32_t readDb = Open(reader);
  Answer answer = Query(reader, readDb, "SELECT b FROM big", 1, 1);
  ASSERT_EQ(answer.status, kStatusOk);
  ASSERT_NE(answer.query, 0u);
  Client writer = ConnectTo(server_);
  const uint32_t writeDb = Open(writer);
  const Status written = writer.Exec(writeDb, "INSERT INTO w VALUES (1)");
  ASSERT_TRUE(written.ok()) << written.ToString();
  Answer next = Fetch(reader, answer.query, 10, 1);
  EXPECT_EQ(next.status, SQLITE_NOMEM);
  EXPECT_TRUE(next.rows.empty());
  ASSERT_TRUE(reader.Finalize(answer.query).ok());
  EXPECT_EQ(::Value(reader, readDb, "SELECT count(*) FROM w"), "1");
}

// A stream's FETCH replies follow the connection's compression choice, as
// every other reply: with COMPRESSION=OFF none comes gzip'd, however well
// its rows would shrink.
TEST_F(QueryStreamTest, AStreamsRepliesFollowTheCompressionChoice) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "COMPRESSION=OFF"});
  Client client = ConnectTo(server_);
  const uint32_t db = Open(client);
  Answer answer = Query(client, db,
                        "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 20000) "
                        "SELECT x, 'the same words again and again' FROM s",
                        1000, 2);
  ASSERT_EQ(answer.status, kStatusOk);
  ASSERT_NE(answer.query, 0u);
  MessageHeader fetch;
  fetch.COMMAND = kCmdFetch;
  fetch.QUERYHANDLE = answer.query;
  fetch.ROWCOUNT = 1000;
  int replies = 0;
  for (;;) {
    ASSERT_TRUE(client.SendMessage(fetch, "").ok());
    Reply raw;
    ASSERT_TRUE(client.ReadReply(&raw, false).ok());
    EXPECT_EQ(raw.header.COMPRESSED, 0);
    ++replies;
    if (raw.header.STATUS != kStatusOk) {
      EXPECT_EQ(raw.header.STATUS, kStatusEndOfRows);
      break;
    }
  }
  EXPECT_EQ(replies, 19);
  ASSERT_TRUE(client.Finalize(answer.query).ok());
}

// A client that vanishes in the middle of a stream: its statement ends at
// once, and with it the shared lock on the file, though another connection
// keeps the database in use (so no sweep of abandoned databases ends it) and
// the stream could hold its read for long.
TEST_F(QueryStreamTest, TheStreamOfAVanishedClientEndsAtOnce) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "STREAMHOLD=600000", "JOURNALMODE=DELETE"});
  Client gone = ConnectTo(server_);
  const uint32_t db = Open(gone);
  ASSERT_TRUE(gone.Exec(db, "CREATE TABLE t(i)").ok());
  ASSERT_TRUE(gone.Exec(db, "INSERT INTO t VALUES (1), (2), (3)").ok());
  Answer answer = Query(gone, db, "SELECT i FROM t", 1, 1);
  ASSERT_EQ(answer.status, kStatusOk);
  ASSERT_NE(answer.query, 0u);
  // The other connection proves the grant and uses the same handle.
  Client stays = ConnectTo(server_);
  ASSERT_TRUE(stays.ValidateUser("u", "p").ok());
  ASSERT_EQ(::Value(stays, db, "SELECT count(*) FROM t"), "3");

  // While the stream holds its read, no other process can take the file.
  OtherProgram other(server_.Path("t.db"));
  const auto exclusive = [&other] { return other.TakesExclusive("ROLLBACK"); };
  EXPECT_FALSE(exclusive());
  gone.CloseSocket();
  EXPECT_TRUE(Eventually(exclusive));
  EXPECT_EQ(Fetch(stays, answer.query, 1, 1).status, kStatusNoQuery);
}

// With no writer in sight, a stream in a rollback-journal file lets go of the
// shared lock once it has held it STREAMHOLD milliseconds (0: at the worker's
// next sweep): another process can then take the file, while the client is
// still there, and the rest of the rows arrive whole.
TEST_F(QueryStreamTest, AStreamLetsGoOfARollbackJournalFileAfterItsHold) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "STREAMHOLD=0", "JOURNALMODE=DELETE"});
  Client client = ConnectTo(server_);
  const uint32_t db = Open(client);
  ASSERT_TRUE(client.Exec(db, "CREATE TABLE t(i)").ok());
  ASSERT_TRUE(client
                  .Exec(db,
                        "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 1000) "
                        "INSERT INTO t SELECT x FROM s")
                  .ok());
  Answer answer = Query(client, db, "SELECT i FROM t ORDER BY i", 3, 1);
  ASSERT_EQ(answer.status, kStatusOk);
  const uint32_t query = answer.query;
  ASSERT_NE(query, 0u);
  OtherProgram other(server_.Path("t.db"));
  // Written while the stream's rest is held: its rows do not show it.
  EXPECT_TRUE(Eventually([&other] { return other.TakesExclusive("DELETE FROM t; COMMIT"); }));
  int64_t next = 1;
  for (;;) {
    for (const auto& row : answer.rows) ASSERT_EQ(row[0].integer, next++);
    if (answer.status != kStatusOk) break;
    answer = Fetch(client, query, 100, 1);
  }
  EXPECT_EQ(answer.status, kStatusEndOfRows);
  EXPECT_EQ(next, 1001);
  ASSERT_TRUE(client.Finalize(query).ok());
  EXPECT_EQ(::Value(client, db, "SELECT count(*) FROM t"), "0");
}

// A stream let go with only the row it stood on left: a FETCH of no rows
// keeps it, the next hands it out with the end.
TEST_F(QueryStreamTest, TheLastRowOfAStreamLetGoIsKept) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "STREAMHOLD=0", "JOURNALMODE=DELETE"});
  Client client = ConnectTo(server_);
  const uint32_t db = Open(client);
  ASSERT_TRUE(client.Exec(db, "CREATE TABLE t(i)").ok());
  ASSERT_TRUE(client.Exec(db, "INSERT INTO t VALUES (1), (2), (3), (4)").ok());
  Answer answer = Query(client, db, "SELECT i FROM t", 3, 1);
  ASSERT_EQ(answer.status, kStatusOk);
  ASSERT_EQ(answer.rows.size(), 3u);
  const uint32_t query = answer.query;
  ASSERT_NE(query, 0u);
  OtherProgram other(server_.Path("t.db"));
  EXPECT_TRUE(Eventually([&other] { return other.TakesExclusive("ROLLBACK"); }));
  Answer none = Fetch(client, query, 0, 1);
  EXPECT_EQ(none.status, kStatusOk);
  EXPECT_TRUE(none.rows.empty());
  Answer last = Fetch(client, query, 10, 1);
  EXPECT_EQ(last.status, kStatusEndOfRows);
  ASSERT_EQ(last.rows.size(), 1u);
  EXPECT_EQ(last.rows[0][0].integer, 4);
  ASSERT_TRUE(client.Finalize(query).ok());
}

// A query that runs until it is interrupted.
constexpr const char* kEndless =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c";

// A QUERY whose client went away while it ran stops and gives up its turn:
// a writer queued behind its shared turn of a rollback-journal file runs,
// though the query itself would never end.
TEST_F(QueryStreamTest, TheQueryOfAClientThatWentAwayGivesUpItsTurn) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p", "JOURNALMODE=DELETE"});
  Client writer = ConnectTo(server_);
  const uint32_t writeDb = Open(writer);
  ASSERT_TRUE(writer.Exec(writeDb, "CREATE TABLE w(i)").ok());
  ASSERT_TRUE(writer.Exec(writeDb, "INSERT INTO w VALUES (1)").ok());
  OtherProgram other(server_.Path("t.db"));
  const auto exclusive = [&other] { return other.TakesExclusive("ROLLBACK"); };
  {
    Client gone = ConnectTo(server_);
    const uint32_t db = Open(gone);
    std::string payload;
    // Reads w for ever: it holds the file's shared lock while it runs.
    wire::AppendRequest(&payload, std::string(kEndless) + ", w", {});
    MessageHeader request;
    request.COMMAND = kCmdQuery;
    request.DBHANDLE = db;
    request.ROWCOUNT = 1;
    ASSERT_TRUE(gone.Send(request, payload).ok());
    ASSERT_TRUE(Eventually([&] { return !exclusive(); }));
    gone.CloseSocket();
  }
  ASSERT_TRUE(writer.Exec(writeDb, "INSERT INTO w VALUES (2)").ok());
  EXPECT_EQ(::Value(writer, writeDb, "SELECT count(*) FROM w"), "2");
}

// SQLite keeps a connection's interrupt flag while any statement of it is
// active: a CANCEL that hits a request on a connection with a stream open
// ends that stream (its next FETCH answers 9), and the requests after it run.
TEST_F(QueryStreamTest, ACancelOnTheStreamsConnectionEndsTheStreamNotTheRequestsAfter) {
  StartWith({"DATABASENAME=t.db", "SECURITY=u|p"});
  Database db;
  ASSERT_NO_FATAL_FAILURE(OpenTyped(&db));
  Answer stream = Query(db.client(), db.handle(), FailingSeries(1000, 1001), 1, 2);
  ASSERT_EQ(stream.status, kStatusOk);
  ASSERT_NE(stream.query, 0u);
  Canceller canceller;
  ASSERT_TRUE(db.MakeCanceller(&canceller).ok());
  std::atomic<bool> done{false};
  Status endless;
  std::thread runner([&] {
    endless = db.Exec(kEndless);
    done = true;
  });
  EXPECT_TRUE(Eventually([&] {
    EXPECT_TRUE(canceller.Cancel().ok());
    return done.load();
  }));
  runner.join();
  EXPECT_EQ(endless.code, SQLITE_INTERRUPT);
  EXPECT_TRUE(db.Exec("SELECT 1").ok());
  Answer next = Fetch(db.client(), stream.query, 10, 2);
  EXPECT_EQ(next.status, SQLITE_INTERRUPT);
  EXPECT_EQ(next.message, "interrupted");
  ASSERT_TRUE(db.client().Finalize(stream.query).ok());
  Rows rows;
  ASSERT_TRUE(db.Query("SELECT 6 * 7", &rows).ok());
  Row row;
  ASSERT_TRUE(rows.Next(&row));
  EXPECT_EQ(row[0].AsInteger(), 42);
}

}  // namespace
