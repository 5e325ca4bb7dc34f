#include "cluster/node.h"

#include "cluster/dqlite_client.h"

// dqlite's header declares no C linkage of its own.
extern "C" {
#include <dqlite.h>
}

#include <filesystem>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kelm::dqlite {

namespace {

// Raft's connections to the other nodes, made as dqlite's own are but with
// Nagle's rule off: a node sends its messages to a peer on a connection of
// its own, and one sent while the peer still delays its acknowledgement of
// the last would wait for it, tens of milliseconds, holding the commit that
// waits for that message.
int ConnectToPeer(void*, const char* address, int* fd) {
  std::string unused;
  *fd = ConnectSocket(address, 0, &unused);
  return *fd < 0 ? 1 : 0;
}

}  // namespace

std::unique_ptr<Node> Node::Start(uint64_t id, const std::string& address, const std::string& directory,
                                  unsigned latencyMs, std::string* error) {
  std::error_code made;
  std::filesystem::create_directories(directory, made);
  if (made) {
    *error = "cannot make " + directory + ": " + made.message();
    return nullptr;
  }
  dqlite_node* raw = nullptr;
  if (dqlite_node_create(id, address.c_str(), directory.c_str(), &raw) != 0) {
    *error = raw ? dqlite_node_errmsg(raw) : "cannot create the node";
    if (raw) dqlite_node_destroy(raw);
    return nullptr;
  }
  std::unique_ptr<Node> node(new Node(raw, id, address));
  if (dqlite_node_set_bind_address(raw, address.c_str()) != 0 ||
      dqlite_node_set_connect_func(raw, ConnectToPeer, nullptr) != 0 ||
      dqlite_node_set_network_latency_ms(raw, latencyMs) != 0 || dqlite_node_start(raw) != 0) {
    *error = "node " + std::to_string(id) + " at " + address + ": " + dqlite_node_errmsg(raw);
    return nullptr;
  }
  node->started_ = true;
  return node;
}

bool Node::Recover(uint64_t id, const std::string& address, const std::string& directory,
                   const std::vector<Member>& members, std::string* error) {
  std::error_code found;
  if (!std::filesystem::is_directory(directory, found)) {
    *error = directory + " is not a node's directory";
    return false;
  }
  dqlite_node* raw = nullptr;
  int created = 0;
  {
#if defined(__SANITIZE_ADDRESS__)
    // A node that never ran keeps its raft instance, raft I/O and event
    // loop when destroyed (dqlite 1.11.1 frees those only as the running
    // node stops): a few KB, once, in the tool that recovers and then ends.
    // The leak checker skips what is allocated here, and only that.
    __lsan::ScopedDisabler unreleased;
#endif
    created = dqlite_node_create(id, address.c_str(), directory.c_str(), &raw);
  }
  if (created != 0) {
    *error = raw ? dqlite_node_errmsg(raw) : "cannot create the node";
    if (raw) dqlite_node_destroy(raw);
    return false;
  }
  std::vector<dqlite_node_info> infos;
  for (const Member& member : members) infos.push_back({member.id, member.address.c_str()});
  const bool recovered = dqlite_node_recover(raw, infos.data(), static_cast<int>(infos.size())) == 0;
  if (!recovered) *error = "recovering node " + std::to_string(id) + ": " + dqlite_node_errmsg(raw);
  dqlite_node_destroy(raw);
  return recovered;
}

Node::~Node() {
  if (started_) dqlite_node_stop(node_);
  dqlite_node_destroy(node_);
}

}  // namespace kelm::dqlite
