/*
 * Runs three server processes as one cluster and questions their nodes through dqlite clients. The
 * constructor fixes every node's address before any server starts, since each configuration names
 * the other nodes. Start hands that text to a TestServer and records its client port, and StartAll
 * then polls AllVoters. The queries connect afresh on each call, so they hold no connection that a
 * stopped node could break.
 */
#include "tests/server_cluster.h"

#include <signal.h>

#include "tests/eventually.h"
#include "tests/loopback.h"

namespace {
constexpr int kTimeoutMs = 5000;
}  // namespace

ServerCluster::ServerCluster(unsigned latencyMs, std::vector<std::string> extraLines)
    : latencyMs_(latencyMs), extraLines_(std::move(extraLines)) {
  // A node's network writes may meet a peer that was just killed.
  signal(SIGPIPE, SIG_IGN);
  for (std::string& address : addresses_) address = FreeLoopbackAddress();
}

std::string ServerCluster::Nodes() const {
  std::string nodes;
  for (const std::string& address : addresses_) nodes += (nodes.empty() ? "" : ",") + address;
  return nodes;
}

std::string ServerCluster::Ini(int index) const {
  std::string peers;
  for (int other = 0; other < kNodes; ++other) {
    if (other != index) peers += (peers.empty() ? "" : ",") + addresses_[other];
  }
  // Ids are one-based: index 0 writes CLUSTERID=1, and Leader subtracts the 1 again.
  std::string ini = IniText(
      {"CLUSTERID=" + std::to_string(index + 1), "CLUSTERADDRESS=" + addresses_[index],
       "CLUSTERPEERS=" + peers, "CLUSTERDATA=data", "CLUSTERLATENCY=" + std::to_string(latencyMs_),
       "CLUSTERDATABASE=" + std::string(kDatabase), "SECURITY=" + std::string(kUser) + "|" + kPassword});
  for (const std::string& line : extraLines_) ini += line + "\r\n";
  return ini;
}

bool ServerCluster::Start(int index, std::string* error) {
  // Its node's socket and its own listener.
  if (!servers_[index].Start({.ini = Ini(index), .listeners = 2})) {
    *error = "node " + std::to_string(index + 1) + ": " + servers_[index].error();
    return false;
  }
  const std::string node = addresses_[index].substr(addresses_[index].rfind(':') + 1);
  for (uint16_t port : servers_[index].ports()) {
    if (std::to_string(port) != node) ports_[index] = port;
  }
  return true;
}

bool ServerCluster::StartAll(std::string* error) {
  for (int i = 0; i < kNodes; ++i) {
    if (!Start(i, error)) return false;
  }
  if (Eventually([this] { return AllVoters(); })) return true;
  *error = "the nodes did not form one cluster: " + servers_[kNodes - 1].Stderr();
  return false;
}

std::unique_ptr<kelm::dqlite::Client> ServerCluster::DqliteClient(int index) const {
  std::string error;
  std::unique_ptr<kelm::dqlite::Client> client =
      kelm::dqlite::Client::Connect(addresses_[index], kTimeoutMs, &error);
  if (client && !client->Register(1).ok()) return nullptr;
  return client;
}

bool ServerCluster::AllVoters() const {
  for (int i = 0; i < kNodes; ++i) {
    std::vector<kelm::dqlite::NodeInfo> members;
    std::unique_ptr<kelm::dqlite::Client> client = DqliteClient(i);
    // The count matters beside the roles: a node that so far lists just itself as a voter would
    // pass the role check alone.
    if (!client || !client->Cluster(&members).ok() || members.size() != kNodes) return false;
    for (const kelm::dqlite::NodeInfo& member : members) {
      if (member.role != static_cast<uint64_t>(kelm::dqlite::Role::kVoter)) return false;
    }
  }
  return true;
}

int ServerCluster::Leader() const {
  for (int i = 0; i < kNodes; ++i) {
    kelm::dqlite::NodeInfo leader;
    std::unique_ptr<kelm::dqlite::Client> client = DqliteClient(i);
    // An id outside 1 to 3 maps to no index, so the search goes on to the next node.
    if (client && client->Leader(&leader).ok() && leader.id >= 1 && leader.id <= kNodes) {
      return static_cast<int>(leader.id) - 1;
    }
  }
  return -1;
}
