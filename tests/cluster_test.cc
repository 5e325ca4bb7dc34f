// dqlite nodes run in this process, spoken to through the project's own
// client of dqlite's protocol: one node that starts a cluster, and three
// that survive the loss of their leader with the acknowledged rows intact.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cluster/dqlite_client.h"
#include "cluster/node.h"
#include "tests/eventually.h"
#include "tests/loopback.h"

namespace kelm::dqlite {
namespace {

// A fixture owns the nodes, their data directory and the helpers that connect clients. Each test
// starts its nodes, polls one of them until it names a leader, and then sends its SQL through a
// client of that leader. Nodes are kept in the order they were started, which the failover test
// relies on to destroy the one it means to lose.
constexpr int kTimeoutMs = 5000;
constexpr unsigned kLatencyMs = 20;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process,
    // and with it the test and its nodes. Ignored, it leaves the write to fail with an error
    // instead.
    signal(SIGPIPE, SIG_IGN);
    // Process id and test name keep test processes that run side by side out of each other's
    // files.
    directory_ = std::filesystem::temp_directory_path() /
                 ("kelm-cluster-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory_);
  }
  void TearDown() override {
    // Nodes go before the directory that holds their data. An entry a test has already reset is
    // null, and resetting it again does nothing.
    for (auto& node : nodes_) node.reset();
    std::filesystem::remove_all(directory_);
  }

  Node& StartNode(uint64_t id) {
    std::string error;
    auto node = Node::Start(id, FreeLoopbackAddress(), directory_ / std::to_string(id), kLatencyMs, &error);
    EXPECT_TRUE(node) << error;
    // The vector holds pointers, so its growth moves those and not the nodes: references returned
    // by earlier calls stay valid.
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  // A registered client of the node at `address`.
  std::unique_ptr<Client> ClientOf(const std::string& address) {
    std::string error;
    auto client = Client::Connect(address, kTimeoutMs, &error);
    EXPECT_TRUE(client) << error;
    if (client) {
      EXPECT_TRUE(client->Register(1).ok());
    }
    return client;
  }

  // The leader's address once a node at `address` knows one.
  std::string LeaderSeenBy(const std::string& address, uint64_t notId = 0) {
    std::string leader;
    EXPECT_TRUE(Eventually([&] {
      auto client = ClientOf(address);
      NodeInfo info;
      // Id 0 counts as no leader known yet. After a loss, a surviving node may still name the old
      // leader for a while, so notId keeps the polling going until another one is named.
      if (!client || !client->Leader(&info).ok() || info.id == 0 || info.id == notId) return false;
      leader = info.address;
      return true;
    }));
    return leader;
  }

  std::filesystem::path directory_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ClusterTest, OneNodeRunsStatementsAndReturnsTypedRows) {
  Node& node = StartNode(1);
  EXPECT_EQ(LeaderSeenBy(node.address()), node.address());
  auto client = ClientOf(node.address());
  uint32_t database = 0;
  ASSERT_TRUE(client->Open("shop.db", &database).ok());
  ExecResult result;
  ASSERT_TRUE(
      client->ExecSql(database, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)", {}, &result).ok());

  uint32_t insert = 0;
  uint64_t parameters = 0;
  ASSERT_TRUE(client->Prepare(database, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", &insert, &parameters).ok());
  EXPECT_EQ(parameters, 5u);
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change it. The blob starts with a zero byte and needs its explicit length of 3.
  const std::vector<Value> values = {Value{int64_t{-9007199254740993}}, Value{0.1}, Value{std::string("ünï")},
                                     Value{Blob{std::string("\x00\xff\x01", 3)}}, Value{Null{}}};
  ASSERT_TRUE(client->Exec(database, insert, values, &result).ok());
  EXPECT_EQ(result.rowsAffected, 1u);
  EXPECT_EQ(result.lastInsertId, 1u);
  // Rows that take several batches: the node sends the batches after the
  // first on its own.
  ASSERT_TRUE(client
                  ->ExecSql(database,
                            "INSERT INTO t(i, s) SELECT value, printf('%0200d', value) FROM "
                            "json_each((SELECT json_group_array(x) FROM (WITH RECURSIVE c(x) AS (SELECT 2 "
                            "UNION ALL SELECT x + 1 FROM c WHERE x < 3000) SELECT x FROM c)))",
                            {}, &result)
                  .ok());
  // The recursive query yields 2 to 3000, hence 2999 rows.
  EXPECT_EQ(result.rowsAffected, 2999u);
  ASSERT_TRUE(client->Finalize(database, insert).ok());

  Rows rows;
  ASSERT_TRUE(
      client->QuerySql(database, "SELECT * FROM t WHERE i = ?", {Value{int64_t{-9007199254740993}}}, &rows)
          .ok());
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"i", "r", "s", "b", "n"}));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], values);
  // Each generated s is padded to 200 characters, so this result carries about 600,000 bytes of
  // text. The negative i sorts first and 3000 last.
  ASSERT_TRUE(client->QuerySql(database, "SELECT i, s FROM t ORDER BY i", {}, &rows).ok());
  ASSERT_EQ(rows.rows.size(), 3000u);
  EXPECT_EQ(rows.rows.back()[0], Value{int64_t{3000}});

  Status failed = client->ExecSql(database, "INSERT INTO nowhere VALUES (1)", {}, &result);
  EXPECT_EQ(failed.code, 1u);
  EXPECT_NE(failed.message.find("no such table"), std::string::npos) << failed.message;
  // The connection goes on after a failure.
  ASSERT_TRUE(client->QuerySql(database, "SELECT count(*) FROM t", {}, &rows).ok());
  EXPECT_EQ(rows.rows[0][0], Value{int64_t{3000}});
}

TEST_F(ClusterTest, ThreeNodesKeepAcknowledgedRowsWhenTheLeaderIsLost) {
  Node& first = StartNode(1);
  Node& second = StartNode(2);
  Node& third = StartNode(3);
  {
    auto leader = ClientOf(LeaderSeenBy(first.address()));
    for (Node* node : {&second, &third}) {
      // A node must be a member before it can be given a role. With three voters a majority is
      // two, so the cluster can still elect and commit after losing one.
      ASSERT_TRUE(leader->Add(node->id(), node->address()).ok());
      ASSERT_TRUE(leader->Assign(node->id(), Role::kVoter).ok());
    }
    std::vector<NodeInfo> members;
    ASSERT_TRUE(leader->Cluster(&members).ok());
    ASSERT_EQ(members.size(), 3u);
    for (const NodeInfo& member : members) EXPECT_EQ(member.role, static_cast<uint64_t>(Role::kVoter));

    uint32_t database = 0;
    ASSERT_TRUE(leader->Open("replicated.db", &database).ok());
    ExecResult result;
    ASSERT_TRUE(leader->ExecSql(database, "CREATE TABLE acked (n INTEGER PRIMARY KEY)", {}, &result).ok());
    for (int64_t n = 1; n <= 50; ++n) {
      ASSERT_TRUE(leader->ExecSql(database, "INSERT INTO acked VALUES (?)", {Value{n}}, &result).ok());
    }
  }
  // The leader goes; the two that remain elect one of themselves.
  const uint64_t lostId = first.id();
  const std::string lostAddress = first.address();
  nodes_[0].reset();  // `first` is gone with it
  const std::string newLeader = LeaderSeenBy(second.address(), lostId);
  ASSERT_FALSE(newLeader.empty());
  EXPECT_NE(newLeader, lostAddress);
  auto client = ClientOf(newLeader);
  uint32_t database = 0;
  ASSERT_TRUE(client->Open("replicated.db", &database).ok());
  Rows rows;
  ASSERT_TRUE(client->QuerySql(database, "SELECT count(*), min(n), max(n) FROM acked", {}, &rows).ok());
  // n is the primary key, so 50 distinct integers between 1 and 50 mean that no acknowledged row
  // is missing.
  EXPECT_EQ(rows.rows[0], (std::vector<Value>{Value{int64_t{50}}, Value{int64_t{1}}, Value{int64_t{50}}}));
}

}  // namespace
}  // namespace kelm::dqlite
