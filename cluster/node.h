// A dqlite node run inside this process: its Raft log and snapshots in a
// directory of its own, serving dqlite's protocol on an address of its own.
// A new node with id 1 and an empty directory starts a cluster of one; any
// other new node waits until the leader adds it. A node restarted on its
// directory rejoins with its data.
//
// dqlite runs the node on threads of its own. Its network writes may raise
// SIGPIPE when a peer vanishes, so a process that runs a node ignores
// SIGPIPE (kelmserver does, and so must a test).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct dqlite_node;

namespace kelm::dqlite {

class Node {
 public:
  // Starts node `id` listening on `address` ("host:port") with its data in
  // `directory` (made when missing). `latencyMs` is the network's usual
  // round trip, from which Raft's heartbeat and election time-outs follow:
  // lower means a faster take-over after a leader is lost. Null with *error
  // (dqlite's reason) on failure.
  static std::unique_ptr<Node> Start(uint64_t id, const std::string& address, const std::string& directory,
                                     unsigned latencyMs, std::string* error);
  // A member as a recovery names it.
  struct Member {
    uint64_t id;
    std::string address;
  };
  // Makes the stopped node `id` (`address`, its data in `directory`) the
  // seed of a cluster of `members` alone (itself among them, all voters):
  // the way back when a majority of the nodes is lost for good. Run once,
  // with every node stopped, on the survivor with the longest log; the
  // other survivors then start on a copy of its directory. False with
  // *error (dqlite's reason) when it fails.
  static bool Recover(uint64_t id, const std::string& address, const std::string& directory,
                      const std::vector<Member>& members, std::string* error);

  // Stops the node and waits for its threads.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  uint64_t id() const { return id_; }
  const std::string& address() const { return address_; }

 private:
  Node(dqlite_node* node, uint64_t id, std::string address)
      : node_(node), id_(id), address_(std::move(address)) {}
  dqlite_node* node_;
  uint64_t id_;
  std::string address_;
  bool started_ = false;
};

}  // namespace kelm::dqlite
