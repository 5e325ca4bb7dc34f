// Three real kelmserver processes that each run a dqlite node: they form one
// cluster by themselves, a node restarted on its directory takes its place
// again, and kelmcluster lists, removes and recovers the members. A cluster
// value that cannot be used stops the start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cluster/dqlite_client.h"
#include "tests/eventually.h"
#include "tests/loopback.h"
#include "tests/server_cluster.h"
#include "tests/server_fixture.h"

namespace {

using kelm::dqlite::Client;
using kelm::dqlite::NodeInfo;

constexpr int kNodes = ServerCluster::kNodes;

// What a command printed to its standard output, and its exit status.
struct Ran {
  std::string out;
  int status = -1;
};

Ran Run(const std::string& command) {
  Ran ran;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, n);
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

Ran Kelmcluster(const std::string& arguments) { return Run(KELM_BUILD_DIR "/kelmcluster " + arguments); }

class ClusterServers : public ::testing::Test {
 protected:
  void StartNode(int index) {
    std::string error;
    ASSERT_TRUE(cluster_.Start(index, &error)) << error;
  }
  bool AllVoters() const { return cluster_.AllVoters(); }
  uint64_t LeaderSeenBy(int index) const {
    kelm::dqlite::NodeInfo leader;
    std::unique_ptr<Client> client = cluster_.DqliteClient(index);
    if (!client || !client->Leader(&leader).ok()) return 0;
    return leader.id;
  }

  // A bound small enough for the log's lines of the replicated memory.
  ServerCluster cluster_{10, {"CLUSTERMEMORYLIMIT=1"}};
  TestServer* servers_[kNodes] = {&cluster_.server(0), &cluster_.server(1), &cluster_.server(2)};
  const std::string addresses_[kNodes] = {cluster_.nodeAddress(0), cluster_.nodeAddress(1),
                                          cluster_.nodeAddress(2)};
};

TEST_F(ClusterServers, FormOneClusterAndARestartedNodeTakesItsPlaceAgain) {
  for (int i = 0; i < kNodes; ++i) StartNode(i);
  ASSERT_TRUE(Eventually([this] { return AllVoters(); })) << servers_[1]->Stderr();
  // Each log tells the node's role and its leader.
  EXPECT_TRUE(Eventually([&] {
    return servers_[0]->Stderr().find("Cluster: node 1 leader") != std::string::npos;
  })) << servers_[0]->Stderr();
  for (int i : {1, 2}) {
    const std::string line =
        "Cluster: node " + std::to_string(i + 1) + " follower; leader 1 " + addresses_[0];
    EXPECT_TRUE(Eventually([&] { return servers_[i]->Stderr().find(line) != std::string::npos; }))
        << servers_[i]->Stderr();
  }

  // The leader is killed: another takes over, and the old one comes back on
  // its directory as a follower.
  ASSERT_TRUE(servers_[0]->Kill9());
  ASSERT_TRUE(Eventually([&] {
    const uint64_t leader = LeaderSeenBy(1);
    return leader == 2 || leader == 3;
  }));
  StartNode(0);
  ASSERT_TRUE(Eventually([this] { return AllVoters(); }));
  EXPECT_TRUE(Eventually([&] {
    const std::string log = servers_[0]->Stderr();
    return log.find("Cluster: node 1 follower; leader ") != std::string::npos ||
           log.find("Cluster: node 1 leader\n") != std::string::npos;
  })) << servers_[0]->Stderr();
  // A follower that joined comes back as the member it was, not added again.
  const int follower = cluster_.Leader() == 1 ? 2 : 1;
  ASSERT_TRUE(servers_[follower]->Kill9());
  StartNode(follower);
  // It may win the election its return can start.
  const std::string node = "Cluster: node " + std::to_string(follower + 1);
  EXPECT_TRUE(Eventually([&] {
    const std::string log = servers_[follower]->Stderr();
    return log.find(node + " follower; leader ") != std::string::npos ||
           log.find(node + " leader\n") != std::string::npos;
  })) << servers_[follower]->Stderr();
  EXPECT_TRUE(AllVoters());
  EXPECT_EQ(servers_[follower]->Stderr().find("added by the leader"), std::string::npos)
      << servers_[follower]->Stderr();
}

// The rows of `sql` in the replicated database, through node `index`'s
// server; a failure is the status's text as the only row.
std::vector<std::vector<std::string>> RowsThrough(ServerCluster& cluster, int index, const std::string& sql) {
  kelm::Client client;
  uint32_t db = 0;
  kelm::ResultSet result;
  kelm::Status status = client.Connect("127.0.0.1", cluster.port(index));
  if (status.ok())
    status = client.Use(ServerCluster::kUser, ServerCluster::kPassword, ServerCluster::kDatabase, &db);
  if (status.ok()) status = client.QueryAll(db, sql, &result);
  if (!status.ok()) return {{status.ToString()}};
  return result.rows;
}

kelm::Status ExecThrough(ServerCluster& cluster, int index, const std::string& sql) {
  kelm::Client client;
  uint32_t db = 0;
  kelm::Status status = client.Connect("127.0.0.1", cluster.port(index));
  if (status.ok())
    status = client.Use(ServerCluster::kUser, ServerCluster::kPassword, ServerCluster::kDatabase, &db);
  if (status.ok()) status = client.Exec(db, sql);
  return status;
}

// A row written through one server reads back through every server, a node
// restarted on its directory holds what was written while it was down, and
// the log tells what the replicated databases hold.
TEST_F(ClusterServers, AReplicatedWriteReadsBackThroughEveryNode) {
  std::string error;
  ASSERT_TRUE(cluster_.StartAll(&error)) << error;
  const int writer = (cluster_.Leader() + 1) % kNodes;  // not the leader
  const kelm::Status created = ExecThrough(cluster_, writer, "CREATE TABLE t (x TEXT)");
  ASSERT_TRUE(created.ok()) << created.ToString();
  const kelm::Status inserted = ExecThrough(cluster_, writer, "INSERT INTO t VALUES ('first')");
  ASSERT_TRUE(inserted.ok()) << inserted.ToString();
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(RowsThrough(cluster_, i, "SELECT x FROM t"),
              (std::vector<std::vector<std::string>>{{"first"}}));
  }

  const int down = (writer + 1) % kNodes;
  ASSERT_TRUE(servers_[down]->Kill9());
  ASSERT_TRUE(
      Eventually([&] { return ExecThrough(cluster_, writer, "INSERT INTO t VALUES ('second')").ok(); }));
  StartNode(down);
  EXPECT_EQ(RowsThrough(cluster_, down, "SELECT x FROM t ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"first"}, {"second"}}));
  // Its own copy holds both, once it leads.
  ASSERT_TRUE(Eventually([this] { return AllVoters(); }));
  // The leader hands over once the node has caught up.
  ASSERT_TRUE(Eventually([&] {
    const int leader = cluster_.Leader();
    if (leader == down) return true;
    std::unique_ptr<Client> client = leader < 0 ? nullptr : cluster_.DqliteClient(leader);
    return client && client->Transfer(static_cast<uint64_t>(down) + 1).ok();
  }));
  EXPECT_EQ(RowsThrough(cluster_, down, "SELECT x FROM t ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"first"}, {"second"}}));

  // The log tells what the replicated databases hold as they grow past a
  // tenth of CLUSTERMEMORYLIMIT (1 MiB), and so would the panel.
  ASSERT_TRUE(ExecThrough(cluster_, writer, "INSERT INTO t VALUES (zeroblob(300000))").ok());
  EXPECT_TRUE(Eventually([&] {
    return servers_[writer]->Stderr().find("Cluster: the replicated databases hold 0.") != std::string::npos;
  })) << servers_[writer]->Stderr();
}

// Removal while a majority lives, then the loss of the majority and the
// recovery from the one node left, with its data.
TEST_F(ClusterServers, KelmclusterListsRemovesAndRecovers) {
  for (int i = 0; i < kNodes; ++i) StartNode(i);
  ASSERT_TRUE(Eventually([this] { return AllVoters(); }));
  {
    std::unique_ptr<Client> leader = cluster_.DqliteClient(0);
    uint32_t database = 0;
    kelm::dqlite::ExecResult result;
    ASSERT_TRUE(leader->Open("shop", &database).ok());
    ASSERT_TRUE(leader->ExecSql(database, "CREATE TABLE t (x)", {}, &result).ok());
    ASSERT_TRUE(leader->ExecSql(database, "INSERT INTO t VALUES (42)", {}, &result).ok());
  }

  // Through any node, even one that is not the leader.
  Ran listed = Kelmcluster("list " + addresses_[2]);
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.out, "1 " + addresses_[0] + " voter leader\n2 " + addresses_[1] + " voter\n3 " +
                            addresses_[2] + " voter\n");

  Ran transferred = Kelmcluster("transfer " + addresses_[1] + " 2");
  EXPECT_EQ(transferred.status, 0) << transferred.out;
  EXPECT_EQ(LeaderSeenBy(0), 2u);
  transferred = Kelmcluster("transfer " + addresses_[1] + " 1");
  EXPECT_EQ(transferred.status, 0) << transferred.out;

  ASSERT_EQ(servers_[2]->StopAndWait(), 0);
  Ran removed = Kelmcluster("remove " + cluster_.Nodes() + " 3");
  EXPECT_EQ(removed.status, 0) << removed.out;
  listed = Kelmcluster("list " + cluster_.Nodes());
  EXPECT_EQ(listed.out, "1 " + addresses_[0] + " voter leader\n2 " + addresses_[1] + " voter\n");

  // Node 2 is lost for good: node 1 alone is no majority of two.
  ASSERT_TRUE(servers_[1]->Kill9());
  ASSERT_TRUE(Eventually([&] { return LeaderSeenBy(0) != 1; }));
  ASSERT_EQ(servers_[0]->StopAndWait(), 0);
  const std::string directory = servers_[0]->Path("data");
  const Ran recovered = Kelmcluster("recover " + directory + " 1 " + addresses_[0]);
  EXPECT_EQ(recovered.status, 0) << recovered.out;
  StartNode(0);
  ASSERT_TRUE(Eventually([&] { return LeaderSeenBy(0) == 1; })) << servers_[0]->Stderr();
  listed = Kelmcluster("list " + addresses_[0]);
  EXPECT_EQ(listed.out, "1 " + addresses_[0] + " voter leader\n");
  std::unique_ptr<Client> leader = cluster_.DqliteClient(0);
  uint32_t database = 0;
  kelm::dqlite::Rows rows;
  ASSERT_TRUE(leader->Open("shop", &database).ok());
  ASSERT_TRUE(leader->QuerySql(database, "SELECT x FROM t", {}, &rows).ok());
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], kelm::dqlite::Value{int64_t{42}});

  // What the tool refuses.
  struct Refused {
    std::string arguments;
    int status;
  };
  const Refused refused[] = {
      {"", 2},
      {"list", 2},
      {"remove " + addresses_[0] + " x", 2},
      {"remove " + addresses_[0] + " 9", 1},
      {"transfer " + addresses_[0] + " 9", 1},
      {"list " + FreeLoopbackAddress(), 1},
      {"recover " + servers_[0]->Path("nowhere") + " 1 " + addresses_[0], 1},
      {"recover " + directory + " 1 " + addresses_[0] + " 2", 2},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Kelmcluster(c.arguments).status, c.status);
  }
}

// A cluster value that cannot be used ends the start with 1 and one error
// line that names the key.
TEST(ClusterKeys, AnUnusableValueStopsTheStart) {
  const std::string address = FreeLoopbackAddress();
  const std::string cases[] = {
      IniText({"CLUSTERID=1", "CLUSTERADDRESS=nowhere", "CLUSTERDATA=data"}),
      IniText({"CLUSTERDATABASE=shop", "SECURITY=u|p"}),
      IniText({"CLUSTERID=2", "CLUSTERADDRESS=" + address, "CLUSTERDATA=data"}),
  };
  for (const std::string& ini : cases) {
    SCOPED_TRACE(ini);
    TestServer server;
    ASSERT_TRUE(server.Start({.ini = ini, .listeners = 0})) << server.error();
    ASSERT_TRUE(Eventually([&] { return !server.Running(); }));
    EXPECT_EQ(server.exitStatus(), 1);
    EXPECT_EQ(CountOf(server.Stderr(), " error: "), 1u) << server.Stderr();
    EXPECT_NE(server.Stderr().find("kelmserver.ini:"), std::string::npos) << server.Stderr();
  }
}

}  // namespace
