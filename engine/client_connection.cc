#include "engine/client_connection.h"

#include <algorithm>
#include <string>

#include "engine/grants.h"

namespace kelm::server {

memory_account::User& UserMemoryTable::Of(std::string_view userName) {
  MutexLock hold(lock_);
  std::unique_ptr<memory_account::User>& user = users_[std::string(userName)];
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
  if (users_) memory->BindUser(&users_->Of(user));
}

bool ClientConnection::Proves(const Grant& grant) const {
  MutexLock hold(lock_);
  return HoldsProof(grant.userName, grant.password);
}

}  // namespace kelm::server
