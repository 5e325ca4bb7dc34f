// kelmcluster: the operator's commands of a cluster of Kelm servers
// (docs/cluster.md), spoken to the nodes over dqlite's protocol:
//
//   kelmcluster list NODES            the members, their roles and the leader
//   kelmcluster remove NODES ID       takes node ID out of the cluster
//   kelmcluster transfer NODES ID     hands the leadership to node ID
//   kelmcluster recover DIRECTORY ID ADDRESS [ID=ADDRESS ...]
//                                     makes a stopped node the seed of a
//                                     cluster of the given survivors
//
// NODES is a comma list of nodes' CLUSTERADDRESS values; the leader is found
// through whichever of them answers. Exit status: 0 done, 1 failed, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/dqlite_client.h"
#include "cluster/node.h"

namespace {

using kelm::dqlite::Client;
using kelm::dqlite::NodeInfo;
using kelm::dqlite::Status;

constexpr int kTimeoutMs = 5000;
// The client id this tool registers under; the nodes only tell clients apart by it.
constexpr uint64_t kClientId = 0x6b656c6d;

constexpr char kUsage[] =
    "Usage: kelmcluster list NODES\n"
    "       kelmcluster remove NODES ID\n"
    "       kelmcluster transfer NODES ID\n"
    "       kelmcluster recover DIRECTORY ID ADDRESS [ID=ADDRESS ...]\n"
    "\n"
    "NODES is a comma list of the nodes' CLUSTERADDRESS values (host:port);\n"
    "the leader is found through whichever of them answers.\n"
    "\n"
    "  list     prints each member: id, address, role, and which one leads\n"
    "  remove   takes node ID out of the cluster (stop its server first)\n"
    "  transfer hands the leadership to node ID (before the leader's\n"
    "           machine is taken down on purpose)\n"
    "  recover  after a majority of the nodes is lost for good, with every\n"
    "           server stopped: makes the node of DIRECTORY (its CLUSTERDATA,\n"
    "           its CLUSTERID and CLUSTERADDRESS) the seed of a cluster of\n"
    "           itself and the other survivors given as ID=ADDRESS; copy\n"
    "           DIRECTORY to those survivors, then start them all\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "kelmcluster: %s\n", text.c_str());
  return 1;
}

bool ParseId(std::string_view text, uint64_t* id) {
  if (text.empty() || text.size() > 19) return false;
  *id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *id = *id * 10 + static_cast<uint64_t>(c - '0');
  }
  return *id != 0;
}

std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) parts.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

std::unique_ptr<Client> Registered(const std::string& address, std::string* error) {
  std::unique_ptr<Client> client = Client::Connect(address, kTimeoutMs, error);
  if (!client) return nullptr;
  const Status status = client->Register(kClientId);
  if (!status.ok()) {
    *error = address + ": " + status.message;
    return nullptr;
  }
  return client;
}

// A client of the leader, found through the first of `nodes` that knows one;
// *leader names it.
std::unique_ptr<Client> ConnectToLeader(const std::vector<std::string>& nodes, NodeInfo* leader,
                                        std::string* error) {
  for (const std::string& node : nodes) {
    std::unique_ptr<Client> client = Registered(node, error);
    if (!client) continue;
    const Status status = client->Leader(leader);
    if (!status.ok()) {
      *error = node + ": " + status.message;
      continue;
    }
    if (leader->id == 0) {
      *error = node + " knows no leader: the cluster has lost its majority, or is electing one";
      continue;
    }
    if (leader->address == node) return client;
    if (std::unique_ptr<Client> atLeader = Registered(leader->address, error)) return atLeader;
  }
  return nullptr;
}

std::string RoleName(uint64_t role) {
  switch (static_cast<kelm::dqlite::Role>(role)) {
    case kelm::dqlite::Role::kVoter:
      return "voter";
    case kelm::dqlite::Role::kStandBy:
      return "stand-by";
    case kelm::dqlite::Role::kSpare:
      return "spare";
  }
  return "role " + std::to_string(role);
}

int List(const std::vector<std::string>& nodes) {
  NodeInfo leader;
  std::string error;
  std::unique_ptr<Client> client = ConnectToLeader(nodes, &leader, &error);
  if (!client) return Fail(error);
  std::vector<NodeInfo> members;
  const Status status = client->Cluster(&members);
  if (!status.ok()) return Fail(leader.address + ": " + status.message);
  for (const NodeInfo& member : members) {
    std::printf("%llu %s %s%s\n", static_cast<unsigned long long>(member.id), member.address.c_str(),
                RoleName(member.role).c_str(), member.id == leader.id ? " leader" : "");
  }
  return 0;
}

// Sends `command` (remove or transfer) of node `id` to the leader.
int ChangeMember(const std::vector<std::string>& nodes, std::string_view command, uint64_t id) {
  NodeInfo leader;
  std::string error;
  std::unique_ptr<Client> client = ConnectToLeader(nodes, &leader, &error);
  if (!client) return Fail(error);
  const bool remove = command == "remove";
  const Status status = remove ? client->Remove(id) : client->Transfer(id);
  if (!status.ok())
    return Fail(std::string(command) + " of node " + std::to_string(id) + ": " + status.message);
  std::printf("node %llu %s\n", static_cast<unsigned long long>(id), remove ? "removed" : "leads");
  return 0;
}

int Recover(int argc, char** argv) {
  const std::string directory = argv[2];
  std::vector<kelm::dqlite::Node::Member> members(1);
  if (!ParseId(argv[3], &members[0].id)) return Usage();
  members[0].address = argv[4];
  for (int i = 5; i < argc; ++i) {
    const std::string_view given = argv[i];
    const size_t equals = given.find('=');
    kelm::dqlite::Node::Member member;
    if (equals == std::string_view::npos || !ParseId(given.substr(0, equals), &member.id)) return Usage();
    member.address = given.substr(equals + 1);
    for (const auto& other : members) {
      if (other.id == member.id) return Fail("node " + std::to_string(member.id) + " is named twice");
    }
    members.push_back(member);
  }
  std::string error;
  if (!kelm::dqlite::Node::Recover(members[0].id, members[0].address, directory, members, &error)) {
    return Fail(error);
  }
  std::printf("%s now holds a cluster of %zu node%s; copy it to the other survivors, then start them all\n",
              directory.c_str(), members.size(), members.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view command = argv[1];
  if (command == "list" && argc == 3) return List(Split(argv[2]));
  uint64_t id = 0;
  if ((command == "remove" || command == "transfer") && argc == 4 && ParseId(argv[3], &id)) {
    return ChangeMember(Split(argv[2]), command, id);
  }
  if (command == "recover" && argc >= 5) return Recover(argc, argv);
  return Usage();
}
