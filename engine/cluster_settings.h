// Where an engine finds the cluster that holds its replicated databases (the
// grants of CLUSTERDATABASE lines), and the bound on what they may hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelm::server {

struct ClusterSettings {
  // The dqlite address ("host:port") of every node the server knows, its own
  // node's first; empty when the server runs no cluster.
  std::vector<std::string> nodes;
  // CLUSTERMEMORYLIMIT in bytes: what the replicated databases together may
  // hold (dqlite keeps each in memory on every node); 0 for no bound.
  uint64_t memoryLimitBytes = 0;

  bool enabled() const { return !nodes.empty(); }
};

}  // namespace kelm::server
