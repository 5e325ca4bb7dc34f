// Real kelmserver processes on loopback that each run a dqlite node and form
// one cluster, for the end-to-end tests, `make clustertest` and the bench.
//
// Node i (0-based) has CLUSTERID i + 1, its dqlite node at an address the
// system picked, its data in "data" of its server's temporary directory, and
// the other nodes as CLUSTERPEERS. Every node grants the replicated database
// kDatabase to kUser / kPassword.
//
// Threads: like a TestServer, used by one thread at a time, started from a
// thread that outlives it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/dqlite_client.h"
#include "tests/server_fixture.h"

class ServerCluster {
 public:
  static constexpr int kNodes = 3;
  static constexpr char kDatabase[] = "shop";
  static constexpr char kUser[] = "u";
  static constexpr char kPassword[] = "p";

  // `latencyMs` is every node's CLUSTERLATENCY; `extraLines` go into every
  // node's kelmserver.ini.
  explicit ServerCluster(unsigned latencyMs = 10, std::vector<std::string> extraLines = {});

  // Starts the server of node `index`; false with *error when it does not
  // start or listen.
  bool Start(int index, std::string* error);
  // Starts every node, then waits until each knows all of them as voters.
  bool StartAll(std::string* error);

  // Whether every node answers and knows every node as a voter.
  bool AllVoters() const;
  // The index of the leader that the first node to answer knows; -1 while
  // it knows none.
  int Leader() const;
  // A registered dqlite client of node `index`; null when it does not answer.
  std::unique_ptr<kelm::dqlite::Client> DqliteClient(int index) const;

  TestServer& server(int index) { return servers_[index]; }
  // The client port of node `index`'s server (beside it, the process
  // listens at its node's address), 0 before it started.
  uint16_t port(int index) const { return ports_[index]; }
  const std::string& nodeAddress(int index) const { return addresses_[index]; }
  // The comma list of every node's address.
  std::string Nodes() const;
  std::string Ini(int index) const;

 private:
  unsigned latencyMs_;
  std::vector<std::string> extraLines_;
  std::array<std::string, kNodes> addresses_;
  std::array<TestServer, kNodes> servers_;
  std::array<uint16_t, kNodes> ports_{};
};
