/*
 * Guards the start of the cluster's node, then polls the cluster on one thread until it is
 * stopped. Each round asks the node itself, and its peers while it has not joined, for the leader,
 * tries to join through that leader, and turns the answers into a new ClusterView. The view of the
 * round before is carried along: it keeps the joined flag and shows which changes to log. The
 * mutex covers the published view and the wait, not the network calls, so Current does not wait
 * for a slow answer.
 */
#include "server/cluster_node.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cluster/dqlite_client.h"
#include "platform/log.h"

namespace kelm::server {

namespace {

// The wait for a node's answer about the leader and the members.
constexpr int kAskTimeoutMs = 1000;
// The wait for the leader to add this node and make it a voter: the leader
// answers once the node has caught up with the log.
constexpr int kJoinTimeoutMs = 30000;
// How often the node is asked: often while it joins, so that a cluster of
// new nodes forms at once; then once a second, off every client's path.
constexpr auto kJoiningInterval = std::chrono::milliseconds(200);
constexpr auto kMemberInterval = std::chrono::seconds(1);
// The log tells of the replicated databases' memory each time it grows past
// another tenth of CLUSTERMEMORYLIMIT.
constexpr uint64_t kMemorySteps = 10;

// Whether `directory` holds nothing (or is not there): a node started on it
// has no log and no member list yet.
bool Empty(const std::string& directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  // An error counts as empty, so a directory that cannot be read also sends Start to its peer
  // check.
  return error || entries == std::filesystem::directory_iterator();
}

// A voter reads as "follower" even when it leads; Ask then puts "leader" over it. A value outside
// the three roles gives "member".
std::string RoleName(uint64_t role) {
  switch (static_cast<dqlite::Role>(role)) {
    case dqlite::Role::kVoter:
      return "follower";
    case dqlite::Role::kStandBy:
      return "stand-by";
    case dqlite::Role::kSpare:
      return "spare";
  }
  return "member";
}

// A registered client of the node at `address`, or null.
std::unique_ptr<dqlite::Client> ClientOf(const std::string& address, uint64_t clientId, int timeoutMs,
                                         std::string* error) {
  std::unique_ptr<dqlite::Client> client = dqlite::Client::Connect(address, timeoutMs, error);
  if (!client) return nullptr;
  const dqlite::Status registered = client->Register(clientId);
  if (!registered.ok()) {
    *error = address + ": " + registered.message;
    return nullptr;
  }
  return client;
}

// The leader that the node at `address` knows; id 0 when it knows none or
// does not answer.
dqlite::NodeInfo LeaderKnownBy(const std::string& address, uint64_t clientId) {
  std::string error;
  dqlite::NodeInfo leader;
  std::unique_ptr<dqlite::Client> client = ClientOf(address, clientId, kAskTimeoutMs, &error);
  if (!client || !client->Leader(&leader).ok()) return {};
  return leader;
}

std::string Mib(uint64_t bytes) {
  char text[32];
  // 1572864 bytes give "1.5 MiB". The largest uint64_t has 14 digits before the point here, so the
  // buffer holds every value.
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

std::string ClusterRoleText(uint64_t id, const ClusterView& view) {
  std::string text = "node " + std::to_string(id) + " " + view.role;
  if (view.leaderId == 0) return text + "; no leader";
  if (view.leaderId == id) return text;
  return text + "; leader " + std::to_string(view.leaderId) + " " + view.leaderAddress;
}

std::string ClusterMemoryText(uint64_t bytes, uint64_t limitBytes) {
  return Mib(bytes) + (limitBytes == 0 ? std::string(", no bound") : " of " + Mib(limitBytes));
}

std::unique_ptr<ClusterNode> ClusterNode::Start(const ClusterConfiguration& configuration,
                                                const std::string& directory, std::string* error) {
  // A node 1 that has data starts without asking. A peer that does not answer counts as knowing no
  // leader, so peers that are still down do not hold back a new cluster's first start.
  if (configuration.id == 1 && Empty(directory)) {
    for (const std::string& peer : configuration.peers) {
      const dqlite::NodeInfo leader = LeaderKnownBy(peer, configuration.id);
      if (leader.id != 0) {
        *error = "node 1's directory " + directory + " is empty, but its peer " + peer +
                 " knows the leader node " + std::to_string(leader.id) + " at " + leader.address +
                 ": it would found a second cluster; restore its directory, or give it another CLUSTERID to "
                 "join the cluster";
        return nullptr;
      }
    }
  }
  std::unique_ptr<dqlite::Node> node =
      dqlite::Node::Start(configuration.id, configuration.address, directory, configuration.latencyMs, error);
  if (!node) return nullptr;
  return std::unique_ptr<ClusterNode>(new ClusterNode(configuration, std::move(node)));
}

ClusterNode::~ClusterNode() {
  // The jthread's own destructor would request the stop and join, but not signal wake_, so the
  // wait could run on to its deadline.
  StopTending();
  node_.reset();
}

void ClusterNode::StopTending() {
  // Not joinable before Tend or after an earlier stop, which makes a second call do nothing.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    // Run tests the stop request under this mutex before it waits. Taking the mutex after the
    // request keeps the signal from falling between that test and the wait, where it would be
    // lost.
    MutexLock lock(mutex_);
    wake_.Signal();
  }
  // Joined with the mutex released, since Run needs it to leave its wait. A round under way is
  // finished first, including a join attempt.
  thread_.join();
}

void ClusterNode::Tend(Display display, std::function<uint64_t()> replicatedBytes) {
  // Both functions are set before the thread exists, because it reads them without the mutex.
  display_ = std::move(display);
  replicatedBytes_ = std::move(replicatedBytes);
  {
    MutexLock lock(mutex_);
    view_.role = "joining";
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

ClusterView ClusterNode::Current() const {
  MutexLock lock(mutex_);
  return view_;
}

void ClusterNode::Run(std::stop_token stop) {
  ClusterView last = Current();
  while (!stop.stop_requested()) {
    ClusterView now = Ask(last);
    now.replicatedBytes = replicatedBytes_ ? replicatedBytes_() : 0;
    // Runs before the mutex is taken, so a display function may call Current without a deadlock.
    Report(last, now);
    {
      MutexLock lock(mutex_);
      view_ = now;
      // The deadline is fixed once per round, so a spurious wake-up goes back to waiting for the
      // rest of the interval instead of starting another round.
      const auto deadline =
          std::chrono::steady_clock::now() + (now.joined ? kMemberInterval : kJoiningInterval);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        wake_.WaitUntil(mutex_, deadline);
      }
    }
    last = std::move(now);
  }
}

ClusterView ClusterNode::Ask(const ClusterView& last) {
  const uint64_t id = configuration_.id;
  ClusterView view;
  // Once true, the flag stays true from round to round, so a node that was removed from the
  // cluster does not add itself again.
  view.joined = last.joined;
  view.role = view.joined ? "not a member" : "joining";
  std::string error;
  std::unique_ptr<dqlite::Client> own = ClientOf(configuration_.address, id, kAskTimeoutMs, &error);
  dqlite::NodeInfo leader;
  if (own && !own->Leader(&leader).ok()) leader = {};
  // A new node knows no leader until it is added: its peers know.
  for (size_t i = 0; leader.id == 0 && !view.joined && i < configuration_.peers.size(); ++i) {
    leader = LeaderKnownBy(configuration_.peers[i], id);
  }
  view.leaderId = leader.id;
  view.leaderAddress = leader.address;

  if (!view.joined && leader.id != 0) view.joined = Join(leader.address);
  std::vector<dqlite::NodeInfo> members;
  // Asked after the join attempt, so a node that has just been added can show its new role in the
  // same round.
  if (own && own->Cluster(&members).ok()) {
    auto member = std::find_if(members.begin(), members.end(),
                               [id](const dqlite::NodeInfo& node) { return node.id == id; });
    if (member != members.end()) view.role = RoleName(member->role);
  }
  if (leader.id == id) view.role = "leader";
  return view;
}

// Each step is skipped when the cluster already has it done, so a later round resumes where a
// failed one stopped: a node that was added but not promoted just gets the Assign. A node that is
// already a voter at its own address, such as one restarted, changes nothing and succeeds.
bool ClusterNode::Join(const std::string& leaderAddress) {
  const uint64_t id = configuration_.id;
  std::string error;
  std::unique_ptr<dqlite::Client> leader = ClientOf(leaderAddress, id, kJoinTimeoutMs, &error);
  std::vector<dqlite::NodeInfo> members;
  dqlite::Status status;
  if (!leader) {
    status = {dqlite::Status::kConnectionLost, error};
  } else if ((status = leader->Cluster(&members)).ok()) {
    auto member = std::find_if(members.begin(), members.end(),
                               [id](const dqlite::NodeInfo& node) { return node.id == id; });
    if (member == members.end()) {
      status = leader->Add(id, configuration_.address);
      if (status.ok()) {
        LogWrite(LogLevel::kInfo, "Cluster: node " + std::to_string(id) + " at " + configuration_.address +
                                      " added by the leader at " + leaderAddress);
      }
    } else if (member->address != configuration_.address) {
      status = {1, "the cluster holds node " + std::to_string(id) + " at " + member->address +
                       ", not at CLUSTERADDRESS " + configuration_.address};
    }
    // A node added just above still has member at end(), as the list was read before the Add. An
    // address mismatch has set a failed status, so that node is not promoted.
    if (status.ok() &&
        (member == members.end() || member->role != static_cast<uint64_t>(dqlite::Role::kVoter))) {
      status = leader->Assign(id, dqlite::Role::kVoter);
    }
  }
  if (status.ok()) {
    LogWrite(LogLevel::kInfo, "Cluster: node " + std::to_string(id) + " is a voter of the cluster");
    return true;
  }
  // Each new cause once: the node asks again every round until it joins.
  const std::string text = "Cluster: node " + std::to_string(id) + " cannot join through the leader at " +
                           leaderAddress + " yet (" + status.message + "); it tries again";
  // The text includes the leader's address, so the same cause through another leader is logged
  // again.
  if (text != lastJoinFailure_) LogWrite(LogLevel::kWarning, text);
  lastJoinFailure_ = text;
  return false;
}

void ClusterNode::Report(const ClusterView& before, const ClusterView& now) {
  const uint64_t id = configuration_.id;
  if (now.role != before.role || now.leaderId != before.leaderId ||
      now.leaderAddress != before.leaderAddress) {
    LogWrite(now.leaderId == 0 ? LogLevel::kWarning : LogLevel::kNotice,
             "Cluster: " + ClusterRoleText(id, now));
  }
  const uint64_t limit = configuration_.memoryLimitMiB << 20;
  if (limit != 0) {
    // With a limit of 100 MiB, growth from 19 to 21 MiB goes from step 1 to 2 and is logged; 21 to
    // 29 stays at 2 and is not. A jump over several steps gives one line, and a step is logged
    // again if memory shrinks below it and grows back.
    const uint64_t stepBefore = before.replicatedBytes * kMemorySteps / limit;
    const uint64_t stepNow = now.replicatedBytes * kMemorySteps / limit;
    if (stepNow > stepBefore) {
      LogWrite(LogLevel::kNotice, "Cluster: the replicated databases hold " +
                                      ClusterMemoryText(now.replicatedBytes, limit) +
                                      " (CLUSTERMEMORYLIMIT)");
    }
  }
  // Shown every round, changed or not; a display function left empty is skipped.
  if (display_.role) display_.role(ClusterRoleText(id, now));
  if (display_.memory) display_.memory(ClusterMemoryText(now.replicatedBytes, limit));
}

}  // namespace kelm::server
