// Replicated databases through the engine, with dqlite nodes run in the
// test's process: every command answers as it does for a file (the same
// bytes), texts of several statements, refusals that leave the node alive,
// writers that wait for another node's transaction, the memory bound, and
// what the leader's loss does to a request in flight and to open handles.
#include "engine/replicated_database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cluster/dqlite_client.h"
#include "cluster/dqlite_protocol.h"
#include "cluster/node.h"
#include "engine/client_connection.h"
#include "engine/engine.h"
#include "engine/executor.h"
#include "engine/extension.h"
#include "engine/on_connection.h"
#include "tests/eventually.h"
#include "tests/loopback.h"
#include "wire/values.h"
#include "wire/wire.h"

namespace kelm::server {
namespace {

namespace fs = std::filesystem;

// Each test builds the same stack: dqlite nodes, an engine given their addresses, and sessions
// whose requests run through ExecuteRequest or ExecuteExtension. Tests of answers send the same
// text to a plain file and compare. Tests of waiting keep a transaction open in one engine while
// another engine writes from a second thread, and go on once Running or QueuedWrites shows that
// the write has arrived. Tests of loss destroy a real node or talk to DroppingNode, which fails at
// a chosen moment. This latency is passed to each node the fixture starts.
constexpr unsigned kLatencyMs = 20;

// A client of an engine: its connection and one open database.
struct Session {
  // Handles are looked up by number and client together, so a request must pass both from the same
  // session.
  ClientConnectionPtr client = std::make_shared<ClientConnection>();
  uint32_t db = 0;
};

// What a SELECT answered: its status, column header and every row's bytes.
struct Selected {
  int32_t status = -1;
  std::string header;
  // A 0xFF byte ends each value: two rows of one column read "holder\xFFwriter\xFF".
  std::string rows;
  // Memberwise, so one EXPECT_EQ covers the status, the first reply's payload and the rows, for
  // failed statements as well.
  bool operator==(const Selected&) const = default;
};

// Owns the nodes, the engines and the directory of one test, and wraps the engine's commands so
// that a test can send the same request to a replicated database and to a file.
class ReplicatedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nodes share this process, and some tests destroy one while it has connections. A write
    // to a closed socket would otherwise raise SIGPIPE and end the whole run.
    signal(SIGPIPE, SIG_IGN);
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    directory_ =
        fs::temp_directory_path() / ("kelm-replicated-" + std::to_string(getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a directory left by an earlier run is cleared before
    // the nodes start in it.
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override {
    // Engines go first, while the nodes they are connected to still exist; the nodes go next,
    // before the directory that holds their data is removed.
    engines_.clear();
    nodes_.clear();
    fs::remove_all(directory_);
  }

  // Starts a node on a free loopback address with a subdirectory named after its id. The node
  // stays in nodes_, so tests can reach it by index: id 1 is nodes_[0] when it is started first.
  dqlite::Node& StartNode(uint64_t id) {
    std::string error;
    auto node =
        dqlite::Node::Start(id, FreeLoopbackAddress(), directory_ / std::to_string(id), kLatencyMs, &error);
    EXPECT_TRUE(node) << error;
    // The vector holds pointers, so references returned earlier stay valid when it grows.
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  // Returns null both when the connection fails and when the node refuses the registration, so
  // callers have a single thing to test.
  std::unique_ptr<dqlite::Client> ClientOf(const std::string& address) {
    std::string error;
    auto client = dqlite::Client::Connect(address, 5000, &error);
    if (client && !client->Register(1).ok()) client.reset();
    return client;
  }

  // Asks the node at address, over a new connection each time, until it names a leader other than
  // notId. An id of 0 counts as no leader yet. Tests also call it just to wait until a freshly
  // started node is ready, and then ignore the result. If the wait runs out, the expectation fails
  // and the string is empty.
  std::string LeaderSeenBy(const std::string& address, uint64_t notId = 0) {
    std::string leader;
    EXPECT_TRUE(Eventually([&] {
      auto client = ClientOf(address);
      dqlite::NodeInfo info;
      if (!client || !client->Leader(&info).ok() || info.id == 0 || info.id == notId) return false;
      leader = info.address;
      return true;
    }));
    return leader;
  }

  // Starts nodes 2..count and makes them voters of node 1's cluster.
  void JoinVoters(size_t count) {
    // Changes of membership go to the leader, so the first step is to wait until node 1 names one.
    // Node 1 must be running before this is called.
    auto leader = ClientOf(LeaderSeenBy(nodes_[0]->address()));
    ASSERT_TRUE(leader);
    for (uint64_t id = 2; id <= count; ++id) {
      dqlite::Node& node = StartNode(id);
      // The node joins the cluster first and is given its role second, since Assign refers to a
      // member by its id.
      ASSERT_TRUE(leader->Add(node.id(), node.address()).ok());
      ASSERT_TRUE(leader->Assign(node.id(), dqlite::Role::kVoter).ok());
    }
  }

  // An engine that reaches the cluster through `nodes` (its own first), with
  // the replicated database "shop" and the file "file.db" granted to u/p.
  Engine& MakeEngine(std::vector<std::string> nodes, int32_t busyTimeoutMs = 60000,
                     uint64_t memoryLimit = 0) {
    EngineSettings settings;
    // The default of 60000 ms is long, so that in tests about waiting it is an event that ends the
    // wait and not the timeout. Tests that want SQLITE_BUSY pass 200 or 0.
    settings.busyTimeoutMs = busyTimeoutMs;
    settings.cluster.nodes = std::move(nodes);
    settings.cluster.memoryLimitBytes = memoryLimit;
    // Both databases share one user and password, so a test moves between them by the name alone.
    Grant replicated{.databaseName = "shop", .userName = "u", .password = "p", .replicated = true};
    Grant file{.databaseName = (directory_ / "file.db").string(), .userName = "u", .password = "p"};
    engines_.push_back(std::make_unique<Engine>(settings, Grants({replicated, file})));
    return *engines_.back();
  }

  Session Open(Engine& engine, const std::string& name = "shop") {
    Session session;
    // USE carries user, password and database name joined by "|". The reply's database number is
    // the handle that later requests pass.
    const Reply reply = ExecuteRequest(engine, kCmdUse, "u|p|" + name, 0, 0, session.client);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a Session.
    EXPECT_EQ(reply.status, kStatusOk) << reply.refusal;
    session.db = reply.database;
    return session;
  }
  // The name must be the very string MakeEngine put in the file's grant, so both build it from
  // directory_ in the same way.
  Session OpenFile(Engine& engine) { return Open(engine, (directory_ / "file.db").string()); }

  static int32_t Exec(Engine& engine, const Session& session, const std::string& sql) {
    return ExecuteRequest(engine, kCmdExec, sql, 0, session.db, session.client).status;
  }

  // The first reply carries the column header, and a query number when there are rows to fetch. A
  // number of 0 leaves rows empty, as for a statement that failed.
  static Selected Select(Engine& engine, const Session& session, const std::string& sql) {
    Selected selected;
    const Reply reply = ExecuteRequest(engine, kCmdSelect, sql, 0, session.db, session.client);
    selected.status = reply.status;
    selected.header = reply.payload;
    if (reply.query != 0) {
      // Remove takes the query out of the engine's table, so a test leaves no open query behind on
      // the handle.
      std::shared_ptr<OpenQuery> query = engine.queries().Remove(reply.query);
      EXPECT_TRUE(query);
      if (query) query->result->Fetch(1 << 30, kMaxPayload, &selected.rows);
    }
    return selected;
  }

  static Reply Extension(Engine& engine, const Session& session, int32_t command, const std::string& sql,
                         const std::vector<WireParameter>& parameters = {}, int32_t rows = 1000) {
    std::string payload;
    // The text and its values are packed into one payload. The row limit is not part of it but a
    // separate argument of the request.
    wire::AppendRequest(&payload, sql, parameters);
    return ExecuteExtension(engine, command, payload, rows, session.db, session.client);
  }

  // Gives an empty string when the payload is not a failure, so it can be added to any
  // expectation's message without checking the status first.
  static std::string FailureText(const Reply& reply) {
    wire::Reader reader(reply.payload);
    int32_t code = 0;
    std::string_view message;
    // The message is a view, so it is copied into a string of its own before it is returned.
    return reader.Failure(&code, &message) ? std::string(message) : std::string();
  }

  // Lets a test's main thread see that a request sent from another thread has started. It says
  // nothing of how far the request has come, and is also false when the handle is not found.
  static bool Running(Engine& engine, const Session& session) {
    OpenDatabasePtr opened = engine.registry().Use(session.db, session.client);
    if (!opened) return false;
    // The flag changes on the thread that runs the request, so it is read under the handle's
    // cancelLock.
    MutexLock hold(opened->cancelLock);
    return opened->running;
  }

  fs::path directory_;
  std::vector<std::unique_ptr<dqlite::Node>> nodes_;
  // Declared after nodes_ and therefore destroyed before it, the same order TearDown keeps.
  std::vector<std::unique_ptr<Engine>> engines_;
};

// The empty name makes the value positional.
WireParameter Integer(int64_t value) { return {{}, {ValueType::kInteger, value, 0, {}}}; }
// With a name such as ":name" the value belongs to that parameter; without one it is positional.
WireParameter Text(std::string_view value, std::string_view name = {}) {
  return {name, {ValueType::kText, 0, 0, value}};
}

// The file's answer is the expected value throughout, so few results are spelled out. Both
// databases must receive the same statements in the same order, or later comparisons would differ
// for reasons of the test's own.
TEST_F(ReplicatedDatabaseTest, EveryCommandAnswersAsForAFile) {
  dqlite::Node& node = StartNode(1);
  LeaderSeenBy(node.address());
  Engine& engine = MakeEngine({node.address()});
  const Session replicated = Open(engine);
  const Session file = OpenFile(engine);

  // A text of several statements runs statement by statement, a trigger's
  // body whole.
  const std::string setup =
      "CREATE TABLE t (i INTEGER PRIMARY KEY, r REAL, s TEXT, b BLOB, n);"
      "CREATE TABLE log (what TEXT);"
      "CREATE TRIGGER logged AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('row ' || new.i); END;"
      "INSERT INTO t VALUES (1, 0.1, 'one', x'00ff41', NULL);"
      "INSERT INTO t VALUES (-9007199254740993, 1e300 * 1e300, '', x'', 2.5);"
      "INSERT INTO t VALUES (3, -0.0, 'ünï', 'text\x01', 123456789.123456789);"
      " -- a comment after the last";
  // The rows hold values that are easy to spoil on the way: -9007199254740993 needs more than a
  // double's 53 bits, 1e300 * 1e300 is infinity, and there are a negative zero, an empty text and
  // an empty blob, a control character and letters outside ASCII.
  for (const Session* session : {&replicated, &file}) ASSERT_EQ(Exec(engine, *session, setup), kStatusOk);

  // Covers empty results, column names that differ just in case, errors, and a write sent as a
  // SELECT. The recursive query gives 3000 rows with a 100-character column, about 300 KB, to
  // compare a long answer too.
  for (const char* sql : {
           "SELECT * FROM t ORDER BY i",
           "SELECT count(*), sum(i), total(r) FROM t",
           "SELECT * FROM log ORDER BY rowid",
           "SELECT i, i AS I, s FROM t WHERE i > 100",
           "SELECT * FROM t WHERE i = 42",
           "VALUES (1, 'a'), (2, NULL)",
           "WITH c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) SELECT x, printf('%0100d', "
           "x) "
           "FROM c",
           "PRAGMA table_info(t)",
           "EXPLAIN QUERY PLAN SELECT * FROM t WHERE i = 1",
           "SELECT * FROM nowhere",
           "INSERT INTO t VALUES (9, 0, 'x', NULL, NULL)",
           "SELECT 1; SELECT 2 FROM nowhere",
       }) {
    SCOPED_TRACE(sql);
    // The INSERT in the list really adds row 9, once in each database, so the two stay alike for
    // what follows.
    EXPECT_EQ(Select(engine, replicated, sql), Select(engine, file, sql));
  }
  // A text stops at its first failing statement; what ran before it stays.
  for (const Session* session : {&replicated, &file}) {
    // No transaction surrounds the text, so 'kept' is committed by itself before the second
    // statement fails.
    EXPECT_EQ(Exec(engine, *session,
                   "INSERT INTO log VALUES ('kept'); INSERT INTO nowhere VALUES (1); INSERT INTO log VALUES "
                   "('never')"),
              SQLITE_ERROR);
  }
  // The rest of a SELECT's text runs after its query.
  for (const Session* session : {&replicated, &file}) {
    EXPECT_EQ(Select(engine, *session, "SELECT count(*) FROM t; INSERT INTO log VALUES ('after')").status, 0);
  }
  // Compares what the two loops above left in log: a database that had run 'never', or had lost
  // 'kept' or 'after', would show here.
  EXPECT_EQ(Select(engine, replicated, "SELECT * FROM log ORDER BY rowid"),
            Select(engine, file, "SELECT * FROM log ORDER BY rowid"));

  // The extension: typed EXEC with positional and named values, QUERY
  // (first reply and the rest), bulk EXEC.
  for (const Session* session : {&replicated, &file}) {
    SCOPED_TRACE(session == &file ? "file" : "replicated");
    // The plain ? is parameter 1, :name takes the next number, 2, and ?3 names its own, so the
    // three values cover all the ways to refer to a parameter.
    const Reply exec =
        Extension(engine, *session, kCmdExecOne, "INSERT INTO t (i, s, n) VALUES (?, :name, ?3)",
                  {Integer(10), Text("ten", ":name"), Text("third")});
    EXPECT_EQ(exec.status, kStatusOk) << FailureText(exec);
    // One row changed, with rowid 10, as i is the table's integer key. The trigger's insert into
    // log shows in neither number: SQLite leaves trigger changes out of the count and restores the
    // last rowid when the trigger ends.
    EXPECT_EQ(exec.payload, ExecPayload(1, 10));
    std::string bulk;
    wire::AppendBulkRequest(&bulk, "INSERT INTO log VALUES (?)", {{Text("a")}, {Text("b")}, {Text("c")}});
    const Reply many = ExecuteExtension(engine, kCmdExecMany, bulk, 0, session->db, session->client);
    EXPECT_EQ(many.status, kStatusOk) << FailureText(many);
    // Just the first 8 bytes are compared, because the last rowid depends on how many rows log
    // already holds.
    EXPECT_EQ(many.payload.substr(0, 8), ExecPayload(3, 0).substr(0, 8));
    // A bulk EXEC is all or nothing.
    std::string failing;
    // The first 20 goes in and the second violates the key, so the first must be undone as well.
    // The count of rows with i = 20, further down, compares that.
    wire::AppendBulkRequest(&failing, "INSERT INTO t (i) VALUES (?)", {{Integer(20)}, {Integer(20)}});
    EXPECT_EQ(ExecuteExtension(engine, kCmdExecMany, failing, 0, session->db, session->client).status,
              SQLITE_CONSTRAINT);
    EXPECT_EQ(Extension(engine, *session, kCmdExecOne, "SELECT 1; SELECT 2").status, SQLITE_ERROR);
    // A parameter that was given no value is an error here, not a NULL.
    EXPECT_EQ(Extension(engine, *session, kCmdExecOne, "INSERT INTO t (i) VALUES (?)").status, SQLITE_RANGE);
  }
  // The unary + makes each column an expression without a declared type, so the typed reply has to
  // rely on the values themselves.
  for (const char* sql : {
           "SELECT +i, +r, +s, +b, +n FROM t ORDER BY i",
           "SELECT count(*) FROM t WHERE i = 20",
           "SELECT +what FROM log ORDER BY rowid",
           "SELECT x FROM generate_series",
       }) {
    SCOPED_TRACE(sql);
    // With a limit of 1, a longer result does not fit the first reply, so complete and divided
    // answers are both compared.
    for (int32_t rows : {1000, 1}) {
      const Reply fromReplicated = Extension(engine, replicated, kCmdQuery, sql, {}, rows);
      const Reply fromFile = Extension(engine, file, kCmdQuery, sql, {}, rows);
      EXPECT_EQ(fromReplicated.status, fromFile.status);
      EXPECT_EQ(fromReplicated.payload, fromFile.payload);
      EXPECT_EQ(fromReplicated.query != 0, fromFile.query != 0);
      for (const Reply* reply : {&fromReplicated, &fromFile}) {
        // Released as FINALIZE does: a file's QUERY may be a stream, whose
        // statement ends under its file's turn.
        if (reply->query == 0) continue;
        if (std::shared_ptr<OpenQuery> query = engine.queries().Remove(reply->query)) query->Release();
      }
    }
  }
  // Transactions: the state each reply carries, and ROLLBACK.
  for (const Session* session : {&replicated, &file}) {
    EXPECT_EQ(Extension(engine, *session, kCmdExecOne, "BEGIN").transactionState, kTransactionOpen);
    EXPECT_EQ(Extension(engine, *session, kCmdExecOne, "DELETE FROM log").transactionState, kTransactionOpen);
    EXPECT_EQ(Extension(engine, *session, kCmdExecOne, "ROLLBACK").transactionState, kTransactionNone);
  }
  // The DELETE was rolled back in both, so the two counts must still agree.
  EXPECT_EQ(Select(engine, replicated, "SELECT count(*) FROM log"),
            Select(engine, file, "SELECT count(*) FROM log"));
  EXPECT_GT(engine.ReplicatedBytes(), 0u);
}

TEST_F(ReplicatedDatabaseTest, CloseCommitsAndAnotherNodeSeesTheRows) {
  dqlite::Node& first = StartNode(1);
  JoinVoters(2);
  // Through the follower: the work goes to the leader.
  Engine& engine = MakeEngine({nodes_[1]->address(), first.address()});
  Session session = Open(engine);
  // The text ends with its transaction still open: no COMMIT is sent.
  ASSERT_EQ(Exec(engine, session, "CREATE TABLE kept (n); BEGIN; INSERT INTO kept VALUES (1)"), kStatusOk);
  // An orderly close commits that open transaction. The sweep of a handle whose client is gone
  // rolls it back instead, as a later test shows.
  ASSERT_TRUE(engine.registry().CloseFor(session.db, session.client));
  Session again = Open(engine);
  EXPECT_EQ(Select(engine, again, "SELECT n FROM kept").rows, std::string("1\xFF", 2));
}

TEST_F(ReplicatedDatabaseTest, RefusesWhatTheClusterCannotRunAndTheNodeLivesOn) {
  dqlite::Node& node = StartNode(1);
  LeaderSeenBy(node.address());
  Engine& engine = MakeEngine({node.address()});
  const Session session = Open(engine);
  ASSERT_EQ(Exec(engine, session, "CREATE TABLE t (a INTEGER PRIMARY KEY, b)"), kStatusOk);
  for (const std::string sql : {
           "PRAGMA journal_mode=DELETE",
           "PRAGMA journal_mode = delete",
           "pragma main.JOURNAL_MODE('DELETE')",
           "PRAGMA page_size=8192",
           "PRAGMA \"page_size\" = 8192",
           "SELECT 1; PRAGMA page_size=8192",
           "/* x */ PRAGMA [journal_mode] -- y\n= OFF",
           "PRAGMA synchronous = FULL",
           "PRAGMA foreign_keys = OFF",
           "SELECT * FROM pragma_journal_mode",
           "ATTACH 'other.db' AS other",
           "DETACH other",
           "VACUUM",
           "VACUUM INTO '/tmp/kelm-copy.db'",
           "PRAGMA soft_heap_limit = 1",
           "PRAGMA hard_heap_limit",
           "PRAGMA busy_timeout = 100000",
           "SELECT fts3_tokenizer('simple')",
           "INSERT INTO t VALUES (1, load_extension('x'))",
           "INSERT INTO t VALUES (1, 2) RETURNING a",
           "UPDATE t SET b = 3 returning *",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Exec(engine, session, sql), SQLITE_AUTH);
    EXPECT_EQ(Select(engine, session, sql).status, SQLITE_AUTH);
    // The extension's commands are tried as well as the original ones, since a refusal has to hold
    // whichever way a statement comes in, and they also return a message to check.
    for (int32_t command : {kCmdExecOne, kCmdQuery}) {
      const Reply reply = Extension(engine, session, command, sql);
      EXPECT_EQ(reply.status, SQLITE_AUTH);
      EXPECT_NE(FailureText(reply).find("replicated database"), std::string::npos) << FailureText(reply);
    }
    // The node still answers.
    EXPECT_EQ(Select(engine, session, "SELECT count(*) FROM t").rows, std::string("0\xFF", 2));
  }
}

// A transaction of one engine (on one node) holds the leader's write lock;
// another engine's writer through another node waits for it.
class ReplicatedWaitTest : public ReplicatedDatabaseTest {
 protected:
  void SetUp() override {
    // The base class makes the directory in which the nodes keep their data, so it has to run
    // first.
    ReplicatedDatabaseTest::SetUp();
    StartNode(1);
    JoinVoters(2);
  }
};

TEST_F(ReplicatedWaitTest, AWriterWaitsForAnotherNodesTransaction) {
  // Two engines, so that the writer meets the holder's transaction at the leader and not inside a
  // single engine.
  Engine& holderEngine = MakeEngine({nodes_[0]->address()});
  Engine& writerEngine = MakeEngine({nodes_[1]->address(), nodes_[0]->address()});
  Session holder = Open(holderEngine);
  Session writer = Open(writerEngine);
  ASSERT_EQ(Exec(holderEngine, holder, "CREATE TABLE t (id INTEGER PRIMARY KEY, who TEXT)"), kStatusOk);
  // A plain BEGIN takes no lock yet; the INSERT after it takes the write lock and keeps it until
  // COMMIT.
  ASSERT_EQ(Exec(holderEngine, holder, "BEGIN; INSERT INTO t (who) VALUES ('holder')"), kStatusOk);
  int32_t written = -1;
  std::thread write([&] { written = Exec(writerEngine, writer, "INSERT INTO t (who) VALUES ('writer')"); });
  // This shows that the request has started, not that it is already waiting. The result is the
  // same either way, because the holder got the lock before the thread began.
  ASSERT_TRUE(Eventually([&] { return Running(writerEngine, writer); }));
  ASSERT_EQ(Exec(holderEngine, holder, "COMMIT"), kStatusOk);
  // The thread writes to written without a lock, so it may be read only after the join.
  write.join();
  EXPECT_EQ(written, kStatusOk);
  // The writer's row came after the holder's.
  EXPECT_EQ(Select(holderEngine, holder, "SELECT who FROM t ORDER BY id").rows, "holder\xFFwriter\xFF");
}

TEST_F(ReplicatedWaitTest, AWriterGivesUpWithBusyAfterTheBusyTimeout) {
  Engine& holderEngine = MakeEngine({nodes_[0]->address()});
  // With 200 ms the writer gives up while the holder's transaction is still open.
  Engine& writerEngine = MakeEngine({nodes_[1]->address(), nodes_[0]->address()}, 200);
  Session holder = Open(holderEngine);
  Session writer = Open(writerEngine);
  ASSERT_EQ(Exec(holderEngine, holder, "CREATE TABLE t (id INTEGER PRIMARY KEY)"), kStatusOk);
  ASSERT_EQ(Exec(holderEngine, holder, "BEGIN; INSERT INTO t VALUES (1)"), kStatusOk);
  EXPECT_EQ(Exec(writerEngine, writer, "INSERT INTO t VALUES (2)"), SQLITE_BUSY);
  std::string bulk;
  wire::AppendBulkRequest(&bulk, "INSERT INTO t VALUES (?)", {{Integer(3)}, {Integer(4)}});
  // A bulk EXEC is held to the same timeout as a single statement.
  EXPECT_EQ(ExecuteExtension(writerEngine, kCmdExecMany, bulk, 0, writer.db, writer.client).status,
            SQLITE_BUSY);
  // Reads go on beside the transaction.
  EXPECT_EQ(Select(writerEngine, writer, "SELECT count(*) FROM t").rows, std::string("0\xFF", 2));
  // CANCEL ends a wait.
  Engine& patientEngine = MakeEngine({nodes_[1]->address()});
  Session patient = Open(patientEngine);
  int32_t written = -1;
  std::thread write([&] { written = Exec(patientEngine, patient, "INSERT INTO t VALUES (5)"); });
  // CANCEL acts on a request that is running, so the test waits for the write to start before it
  // sends one.
  ASSERT_TRUE(Eventually([&] { return Running(patientEngine, patient); }));
  EXPECT_EQ(CancelRequests(patientEngine, patient.db, patient.client), kStatusOk);
  write.join();
  EXPECT_EQ(written, SQLITE_INTERRUPT);
  ASSERT_EQ(Exec(holderEngine, holder, "COMMIT"), kStatusOk);
  // Neither the timeout nor the bulk failure left anything behind: key 2 is still free and the
  // handle still works.
  EXPECT_EQ(Exec(writerEngine, writer, "INSERT INTO t VALUES (2)"), kStatusOk);
}

TEST_F(ReplicatedWaitTest, TheSweepRollsBackAnAbandonedTransaction) {
  Engine& holderEngine = MakeEngine({nodes_[0]->address()});
  // A timeout of 0 turns a held lock into SQLITE_BUSY without a wait, so the first write below
  // proves that the transaction is open.
  Engine& writerEngine = MakeEngine({nodes_[1]->address(), nodes_[0]->address()}, 0);
  Session holder = Open(holderEngine);
  Session writer = Open(writerEngine);
  ASSERT_EQ(Exec(holderEngine, holder, "CREATE TABLE t (n INTEGER PRIMARY KEY)"), kStatusOk);
  ASSERT_EQ(Exec(holderEngine, holder, "BEGIN; INSERT INTO t VALUES (1)"), kStatusOk);
  EXPECT_EQ(Exec(writerEngine, writer, "INSERT INTO t VALUES (2)"), SQLITE_BUSY);
  // Its client goes: the sweep rolls its transaction back at once.
  holder.client.reset();
  // The handle has been idle for far less than the hour passed here, so it is closed because its
  // client is gone and not because of its age.
  holderEngine.registry().CloseAbandoned(std::chrono::hours(1));
  EXPECT_EQ(Exec(writerEngine, writer, "INSERT INTO t VALUES (2)"), kStatusOk);
  // The holder's row 1 is missing, which shows a rollback and not a commit.
  EXPECT_EQ(Select(writerEngine, writer, "SELECT n FROM t").rows, std::string("2\xFF", 2));
}

TEST_F(ReplicatedWaitTest, WritersQueuedBehindAGroupCommitInOneTransaction) {
  // One writer of the group meets the UNIQUE constraint. Plainly, it fails
  // alone and the group's transaction goes on; with OR ROLLBACK it ends the
  // transaction, every write runs again alone, and the writes sent after it
  // must not have committed on their own (run again, they would fail).
  struct Case {
    std::string_view name;
    // The statement sent by writer kFailing; the other writers send the same statements in both
    // cases.
    std::string_view failing;
  };
  const Case cases[] = {
      {"plain", "INSERT INTO t (id, who) VALUES (?, ?)"},
      {"or rollback", "INSERT OR ROLLBACK INTO t (id, who) VALUES (?, ?)"},
  };
  Engine& holderEngine = MakeEngine({nodes_[0]->address()});
  Engine& writerEngine = MakeEngine({nodes_[1]->address(), nodes_[0]->address()});
  Session holder = Open(holderEngine);
  constexpr int kWriters = 6;
  // Writer 2 stands in the middle, so the group has writes both before and after the one that
  // fails.
  constexpr int kFailing = 2;
  std::vector<Session> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(Open(writerEngine));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is built anew for each case, with 'taken' committed beforehand so that the failing
    // writer is sure to collide with it.
    ASSERT_EQ(Exec(holderEngine, holder,
                   "DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER PRIMARY KEY, who TEXT UNIQUE); "
                   "INSERT INTO t VALUES (100, 'taken')"),
              kStatusOk);
    // The other node's transaction keeps the first writer (the group's
    // leader) waiting, so the others queue behind it.
    ASSERT_EQ(Exec(holderEngine, holder, "BEGIN; INSERT INTO t VALUES (1, 'holder')"), kStatusOk);
    // The vector has its full size before the threads start, so each writes its own element
    // without a lock. The status -1 marks a reply that was never filled in.
    std::vector<Reply> replies(kWriters, Reply{-1});
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // i is captured by value, since the loop changes it while the thread runs.
      threads.emplace_back([&, i] {
        const int id = 10 + i;
        if (i == kFailing) {
          replies[i] = Extension(writerEngine, writers[i], kCmdExecOne, std::string(c.failing),
                                 {Integer(id), Text("taken")});
        } else if (i % 2 == 0) {
          // The temporary text lives until the whole call has returned, so the view passed to Text
          // stays valid.
          replies[i] =
              Extension(writerEngine, writers[i], kCmdExecOne, "INSERT INTO t (id, who) VALUES (?, ?)",
                        {Integer(id), Text("w" + std::to_string(i))});
        } else {
          // The original EXEC: a write without values.
          replies[i].status = Exec(
              writerEngine, writers[i],
              "INSERT INTO t (id, who) VALUES (" + std::to_string(id) + ", 'w" + std::to_string(i) + "')");
        }
      });
      // In order: each joins the queue before the next starts.
      ASSERT_TRUE(Eventually([&] {
        // The first writer runs and is not counted as queued, so once writer i has joined the
        // queue holds i writes: at i = 3 these are writers 1, 2 and 3.
        return i == 0 ? Running(writerEngine, writers[0])
                      : writerEngine.replicated().QueuedWrites("shop") == static_cast<size_t>(i);
      }));
    }
    // Ends the first writer's wait, and by then the whole group has gathered behind it.
    ASSERT_EQ(Exec(holderEngine, holder, "COMMIT"), kStatusOk);
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE(i);
      if (i == kFailing) {
        EXPECT_EQ(replies[i].status, SQLITE_CONSTRAINT);
        EXPECT_NE(FailureText(replies[i]).find("UNIQUE"), std::string::npos) << FailureText(replies[i]);
      } else {
        EXPECT_EQ(replies[i].status, kStatusOk) << FailureText(replies[i]);
        if (i % 2 == 0) {
          // Each write gets its own count and rowid, although the group shared a transaction:
          // writer 4 sees one change and rowid 14. The odd writers use the original EXEC, for
          // which just the status is kept.
          EXPECT_EQ(replies[i].payload, ExecPayload(1, 10 + i));
        }
      }
    }
    // In order of id: 1 is the holder's row, 10 to 15 belong to the writers without 12, which
    // collided, and 100 is the row that was there first.
    EXPECT_EQ(
        Select(holderEngine, holder, "SELECT group_concat(who) FROM (SELECT who FROM t ORDER BY id)").rows,
        "holder,w0,w1,w3,w4,w5,taken\xFF");
    EXPECT_EQ(writerEngine.replicated().QueuedWrites("shop"), 0u);
  }
}

TEST_F(ReplicatedDatabaseTest, AValueTooLargeToReadEndsItsRequestAndNothingElse) {
  dqlite::Node& node = StartNode(1);
  LeaderSeenBy(node.address());
  Engine& engine = MakeEngine({node.address()});
  const Session session = Open(engine);
  // Larger than the largest response the server reads from a node: the
  // connection ends with the request, and the handle goes on.
  EXPECT_EQ(Select(engine, session, "SELECT zeroblob(70 * 1024 * 1024)").status, SQLITE_TOOBIG);
  // The same value again through the typed command, on the handle whose connection the first
  // request ended, so the handle must have recovered by now.
  const Reply typed = Extension(engine, session, kCmdQuery, "SELECT zeroblob(70 * 1024 * 1024)");
  EXPECT_EQ(typed.status, SQLITE_TOOBIG);
  EXPECT_NE(FailureText(typed).find("MiB"), std::string::npos) << FailureText(typed);
  EXPECT_EQ(Select(engine, session, "SELECT 1").rows, std::string("1\xFF", 2));
}

TEST_F(ReplicatedDatabaseTest, WritesStopAtTheMemoryLimit) {
  dqlite::Node& node = StartNode(1);
  LeaderSeenBy(node.address());
  constexpr uint64_t kLimit = 64 * 1024;
  Engine& engine = MakeEngine({node.address()}, 60000, kLimit);
  const Session session = Open(engine);
  ASSERT_EQ(Exec(engine, session, "CREATE TABLE t (b BLOB)"), kStatusOk);
  Reply reply{kStatusOk};
  // Nine blobs of 8000 bytes make 72,000, already over the limit of 65,536, so the loop should
  // stop early; the bound of 100 ends it if the limit is never applied.
  for (int i = 0; i < 100 && reply.status == kStatusOk; ++i) {
    reply = Extension(engine, session, kCmdExecOne, "INSERT INTO t VALUES (zeroblob(8000))");
  }
  EXPECT_EQ(reply.status, SQLITE_FULL);
  EXPECT_NE(FailureText(reply).find("CLUSTERMEMORYLIMIT"), std::string::npos) << FailureText(reply);
  // The limit is not an exact ceiling: a write is refused once the bytes in use have reached it,
  // so the total may lie above.
  EXPECT_GE(engine.ReplicatedBytes(), kLimit);
  // Reads and deletes still run.
  EXPECT_EQ(Select(engine, session, "SELECT count(*) > 0 FROM t").rows, std::string("1\xFF", 2));
  EXPECT_EQ(Exec(engine, session, "DELETE FROM t"), kStatusOk);
}

TEST_F(ReplicatedDatabaseTest, TheLeadersLossReopensIdleHandlesAndInvalidatesOpenTransactions) {
  StartNode(1);
  // With three voters, the two that remain are still a majority and can elect a new leader.
  JoinVoters(3);
  std::vector<std::string> addresses;
  for (const auto& node : nodes_) addresses.push_back(node->address());
  Engine& engine = MakeEngine(addresses);
  Session idle = Open(engine);
  Session inTransaction = Open(engine);
  Session withTemporary = Open(engine);
  ASSERT_EQ(Exec(engine, idle, "CREATE TABLE t (n INTEGER PRIMARY KEY)"), kStatusOk);
  ASSERT_EQ(Exec(engine, idle, "INSERT INTO t VALUES (1)"), kStatusOk);
  // An open transaction cannot be carried to another leader, so this handle has to be given up;
  // the handle with the temporary table below is in the same position.
  ASSERT_EQ(Exec(engine, inTransaction, "BEGIN; INSERT INTO t VALUES (2)"), kStatusOk);
  ASSERT_EQ(Exec(engine, withTemporary, "CREATE TEMP TABLE scratch (x)"), kStatusOk);

  const std::string leader = LeaderSeenBy(nodes_[0]->address());
  uint64_t leaderId = 0;
  for (auto& node : nodes_) {
    // Resetting a node leaves a null pointer in the vector, and the loop goes on after it, hence
    // the check before each use.
    if (node && node->address() == leader) {
      leaderId = node->id();
      node.reset();
    }
  }
  ASSERT_NE(leaderId, 0u);
  // The idle handle is opened again on the new leader, unseen.
  EXPECT_EQ(Exec(engine, idle, "INSERT INTO t VALUES (3)"), kStatusOk);
  // Row 2 belonged to the transaction that was open when the leader went, so it was never
  // committed. The literal is split because a hex escape would otherwise take the digit 3 as part
  // of itself.
  EXPECT_EQ(Select(engine, idle, "SELECT n FROM t ORDER BY n").rows,
            "1\xFF"
            "3\xFF");
  for (const Session* lost : {&inTransaction, &withTemporary}) {
    const Reply reply = Extension(engine, *lost, kCmdExecOne, "SELECT 1");
    EXPECT_EQ(reply.status, kStatusNoDatabase);
    EXPECT_NE(FailureText(reply).find("leader changed"), std::string::npos) << FailureText(reply);
    // The handle stays invalid: a second request, through the original command, fails in the same
    // way instead of quietly opening the database again.
    EXPECT_EQ(Exec(engine, *lost, "SELECT 1"), kStatusNoDatabase);
    // An invalid handle still exists and can be closed by its client.
    EXPECT_TRUE(engine.registry().CloseFor(lost->db, lost->client));
  }
}

// A stand-in for a dqlite node: it names itself leader, opens any
// database, and drops the connection, as a node that dies with a request in
// flight: at the first statement, or (kAtCommit) at a COMMIT, answering
// the statements before it as done. With kAtCommit a BEGIN IMMEDIATE is
// held until Release(), so that writes can queue behind it. With
// kNotLeaderUntilRelease it drops nothing: it refuses every statement as a
// node that no longer leads until Release(), and then runs them.
class DroppingNode {
 public:
  enum class Drop { kAtStatement, kAtCommit, kNotLeaderUntilRelease };

  explicit DroppingNode(Drop drop = Drop::kAtStatement) : drop_(drop) {
    listener_ = ListenOnLoopback(16, &port_);
    // Started in the constructor's body, when the port is known and all members exist: accepting_
    // is declared before lock_ and begun_, which the threads use.
    accepting_ = std::thread([this] { Accept(); });
  }
  ~DroppingNode() {
    // A thread may be held at BEGIN IMMEDIATE, and could not be joined below unless it is let go
    // first.
    Release();
    // Shutting the socket down makes the blocked accept return, which closing it would not
    // reliably do. After the join no more connections or threads can be added.
    shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    close(listener_);
    {
      // Ends the reads the serving threads wait in. The lock is given up before they are joined,
      // because they may need it to finish.
      MutexLock hold(lock_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : serving_) thread.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Release() {
    MutexLock hold(lock_);
    // Stays set, so a BEGIN IMMEDIATE that comes later does not wait at all.
    released_ = true;
    begun_.Signal();
  }
  // The statements refused as not led here.
  int refusals() {
    MutexLock hold(lock_);
    return refusals_;
  }

 private:
  // recv may return fewer bytes than asked for, so it is repeated until length is reached. The
  // result is false when the peer closes or the read fails; a length of 0 succeeds without
  // reading.
  static bool ReadAll(int fd, std::string* bytes, size_t length) {
    bytes->resize(length);
    size_t got = 0;
    while (got < length) {
      const ssize_t n = recv(fd, bytes->data() + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  static void Respond(int fd, dqlite::Response type, const dqlite::RequestWriter& body) {
    // Requests and responses share the same framing, so the request writer builds the response and
    // just the type number is cast.
    std::string message = body.Message(static_cast<dqlite::Request>(type));
    send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  }
  void Accept() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      MutexLock hold(lock_);
      open_.push_back(fd);
      // While connections are accepted, this thread alone touches serving_; the destructor reads
      // it after joining this thread and so needs no lock.
      serving_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Whether the statement of an EXEC_SQL body (database, then its text)
  // is `sql`.
  static bool IsStatement(const std::string& body, std::string_view sql) {
    // Skips the word that holds the database and compares the start of the text. The view ends at
    // the first zero byte, at the latest the one std::string keeps behind its data.
    return body.size() > dqlite::kWordBytes &&
           std::string_view(body.data() + dqlite::kWordBytes).starts_with(sql);
  }
  bool RefusedAsNotLeader() {
    // The flag and the counter share one lock, so no refusal is counted once Release has returned.
    MutexLock hold(lock_);
    if (released_) return false;
    ++refusals_;
    return true;
  }
  void Serve(int fd) {
    std::string bytes;
    // A client sends one word, the protocol version, before its first message. After it come
    // messages of a header and a body, whose length the header gives in words.
    if (ReadAll(fd, &bytes, dqlite::kWordBytes)) {
      while (ReadAll(fd, &bytes, dqlite::kHeaderBytes)) {
        const dqlite::Header header =
            dqlite::ReadHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
        std::string body;
        if (!ReadAll(fd, &body, header.words * dqlite::kWordBytes)) break;
        const auto request = static_cast<dqlite::Request>(header.type);
        if (request == dqlite::Request::kLeader) {
          // Names its own address as the leader, so the engine comes back to this node whenever it
          // looks for one.
          Respond(fd, dqlite::Response::kNode, dqlite::RequestWriter().Uint64(1).Text(address()));
        } else if (request == dqlite::Request::kClient) {
          Respond(fd, dqlite::Response::kWelcome, dqlite::RequestWriter().Uint64(0));
        } else if (request == dqlite::Request::kOpen) {
          Respond(fd, dqlite::Response::kDatabase, dqlite::RequestWriter().Uint32Pair(0, 0));
        } else if (drop_ == Drop::kNotLeaderUntilRelease && request == dqlite::Request::kExecSql &&
                   RefusedAsNotLeader()) {
          // The code is SQLITE_IOERR extended by 40, that is 10 + 40 * 256 = 10250, which dqlite
          // uses for a node that does not lead. The connection stays open after it.
          Respond(fd, dqlite::Response::kFailure,
                  dqlite::RequestWriter().Uint64(SQLITE_IOERR | (40 << 8)).Text("not leader"));
        } else if (drop_ == Drop::kAtStatement || request != dqlite::Request::kExecSql ||
                   IsStatement(body, "COMMIT")) {
          break;  // the node is gone before it answers
        } else {
          if (IsStatement(body, "BEGIN IMMEDIATE")) {
            // Wait gives up the lock while it sleeps, and the loop checks the flag again after
            // each wake-up. The response is sent after the lock is released.
            MutexLock hold(lock_);
            while (!released_) begun_.Wait(lock_);
          }
          Respond(fd, dqlite::Response::kResult, dqlite::RequestWriter().Uint64(0).Uint64(1));
        }
      }
    }
    // Just shut down, not closed: the descriptor is still listed in open_, and a closed number
    // could be given to another socket, which the destructor would then shut down.
    shutdown(fd, SHUT_RDWR);
  }

  const Drop drop_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::thread accepting_;
  Mutex lock_;
  std::vector<int> open_ KELM_GUARDED_BY(lock_);
  std::vector<std::thread> serving_;  // joined at the end, after the accepting thread
  bool released_ KELM_GUARDED_BY(lock_) = false;
  int refusals_ KELM_GUARDED_BY(lock_) = 0;
  CondVar begun_;
};

TEST_F(ReplicatedDatabaseTest, AWriteInFlightWhenTheLeaderGoesHasAnUnknownOutcome) {
  DroppingNode node;
  Engine& engine = MakeEngine({node.address()});
  const Session session = Open(engine);
  // Opening the database is answered and just the statement is dropped, so the engine cannot know
  // whether it ran. Each command uses the same handle again, so the engine has to connect anew
  // before each is lost in turn.
  for (int32_t command : {kCmdExecOne, kCmdQuery}) {
    const Reply reply = Extension(engine, session, command, "INSERT INTO t VALUES (1)");
    EXPECT_EQ(reply.status, kStatusUnknownOutcome);
    EXPECT_EQ(FailureText(reply), kUnknownOutcomeText);
  }
  EXPECT_EQ(Exec(engine, session, "INSERT INTO t VALUES (1)"), kStatusUnknownOutcome);
}

TEST_F(ReplicatedDatabaseTest, AStatementWaitsForALeaderThroughAnElectionAndThenRuns) {
  // While an election runs, the node the others name may refuse a statement
  // as no longer leading, again and again: the statement waits for a leader
  // (up to 10 s) and runs once there is one, instead of failing.
  DroppingNode node(DroppingNode::Drop::kNotLeaderUntilRelease);
  Engine& engine = MakeEngine({node.address()});
  const Session session = Open(engine);
  int32_t written = -1;
  // Runs on its own thread, because Exec does not return until the node stops refusing.
  std::thread write([&] { written = Exec(engine, session, "INSERT INTO t VALUES (1)"); });
  // More refusals than a statement that follows leaders without waiting
  // would take before giving up.
  ASSERT_TRUE(Eventually([&] { return node.refusals() > 22; }));
  node.Release();
  write.join();
  EXPECT_EQ(written, kStatusOk);
}

TEST_F(ReplicatedDatabaseTest, AGroupLostAtItsCommitHasAnUnknownOutcomeForEveryWrite) {
  DroppingNode node(DroppingNode::Drop::kAtCommit);
  Engine& engine = MakeEngine({node.address()});
  constexpr int kWriters = 4;
  std::vector<Session> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(Open(engine));
  std::vector<Reply> replies(kWriters, Reply{-1});
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = Extension(engine, writers[i], kCmdExecOne, "INSERT INTO t VALUES (?)", {Integer(i)});
    });
    // The node holds the first writer's BEGIN IMMEDIATE, which keeps the group open while the
    // others queue behind it one at a time.
    ASSERT_TRUE(Eventually([&] {
      return i == 0 ? Running(engine, writers[0])
                    : engine.replicated().QueuedWrites("shop") == static_cast<size_t>(i);
    }));
  }
  // Now BEGIN and the inserts are answered as done, and the connection is dropped at the COMMIT.
  node.Release();
  for (std::thread& thread : threads) thread.join();
  for (const Reply& reply : replies) {
    // The node reported each insert as done, but without an answer to the COMMIT nobody knows
    // whether it lasts, so no writer may be told that it succeeded.
    EXPECT_EQ(reply.status, kStatusUnknownOutcome);
    EXPECT_EQ(FailureText(reply), kUnknownOutcomeText);
  }
}

}  // namespace
}  // namespace kelm::server
