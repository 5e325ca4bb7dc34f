#include "engine/client_connection.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "server/state.h"

namespace kelm::server {

namespace {

using UserTable = std::unordered_map<std::string, std::unique_ptr<memory_account::User>>;

Mutex g_usersLock;
// Guarded by g_usersLock, taken only when a connection first proves a user.
// One entry per user name ever proved (no more than the grants name), made
// once and never destroyed: the shares bound to a user may outlive
// everything else.
UserTable& g_users KELM_GUARDED_BY(g_usersLock) = *new UserTable;

}  // namespace

memory_account::User& UserMemory(std::string_view userName) {
  MutexLock hold(g_usersLock);
  std::unique_ptr<memory_account::User>& user = g_users[std::string(userName)];
  if (!user) user = std::make_unique<memory_account::User>();
  return *user;
}

bool ClientConnection::HoldsProof(std::string_view user, std::string_view password) const {
  return std::any_of(proofs_.begin(), proofs_.end(),
                     [&](const auto& proof) { return proof.first == user && proof.second == password; });
}

void ClientConnection::AddProof(std::string_view user, std::string_view password) {
  {
    MutexLock hold(lock_);
    if (HoldsProof(user, password)) return;
    proofs_.emplace_back(user, password);
  }
  // On the session thread, so nothing else uses the share yet when it is
  // first bound.
  memory->BindUser(&UserMemory(user));
}

bool ClientConnection::Proves(const AccessRecord& grant) const {
  MutexLock hold(lock_);
  return HoldsProof(grant.userName, grant.password);
}

}  // namespace kelm::server
