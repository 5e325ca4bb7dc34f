// The server's own dqlite node (CLUSTERID and the keys beside it,
// server/config.h) and the thread that tends it: joins the cluster through
// its leader, then shows the node's role, the leader and what the replicated
// databases hold on the panel, and logs each change of them.
//
// Start and the destructor run on the main thread (start-up and shutdown);
// the tending thread is the object's own; Current from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cluster/node.h"
#include "platform/mutex.h"
#include "server/config.h"

namespace kelm::server {

// What the node knows of the cluster, as last asked.
struct ClusterView {
  uint64_t leaderId = 0;  // 0 while no leader is known
  std::string leaderAddress;
  // "leader", "follower", "stand-by", "spare"; "joining" before it is a
  // member, "not a member" after it was removed
  std::string role;
  bool joined = false;  // the cluster holds this node as a voter
  uint64_t replicatedBytes = 0;
};

// The one line the panel shows of `view` for node `id`, and the memory line
// against `limitBytes` (0: no bound).
std::string ClusterRoleText(uint64_t id, const ClusterView& view);
std::string ClusterMemoryText(uint64_t bytes, uint64_t limitBytes);

class ClusterNode {
 public:
  // What the tending thread shows: the panel's role line and memory line.
  struct Display {
    std::function<void(std::string_view)> role;
    std::function<void(std::string_view)> memory;
  };

  // Starts the node of `configuration` with its data in `directory`. A
  // node 1 whose directory holds nothing would found a cluster of its own:
  // when one of its peers already knows a leader, it is refused, since its
  // writes would then go to a second cluster beside the first. Null with
  // *error (one line) when the node cannot start.
  static std::unique_ptr<ClusterNode> Start(const ClusterConfiguration& configuration,
                                            const std::string& directory, std::string* error);
  // Stops the tending thread, then the node.
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // Starts the tending thread. `replicatedBytes` tells what the replicated
  // databases hold now (called on that thread); `display`'s functions run
  // on it too. REQUIRES: called once, on the main thread.
  void Tend(Display display, std::function<uint64_t()> replicatedBytes);

  // Stops the tending thread (the destructor does too): nothing is shown
  // from here on.
  void StopTending();

  ClusterView Current() const;

 private:
  ClusterNode(const ClusterConfiguration& configuration, std::unique_ptr<dqlite::Node> node)
      : configuration_(configuration), node_(std::move(node)) {}
  void Run(std::stop_token stop);
  // One round: what the own node reports, and a step towards joining.
  ClusterView Ask(const ClusterView& last);
  bool Join(const std::string& leaderAddress);
  void Report(const ClusterView& before, const ClusterView& now);

  const ClusterConfiguration configuration_;
  std::unique_ptr<dqlite::Node> node_;
  Display display_;
  std::function<uint64_t()> replicatedBytes_;
  mutable Mutex mutex_;
  ClusterView view_ KELM_GUARDED_BY(mutex_);
  CondVar wake_;                 // stopping wakes the tending thread's wait
  std::string lastJoinFailure_;  // the tending thread's own: the last cause logged
  std::jthread thread_;
};

}  // namespace kelm::server
