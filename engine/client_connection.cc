#include "engine/client_connection.h"

#include <algorithm>

#include "engine/grants.h"

namespace kelm::server {

bool ClientConnection::HoldsProof(std::string_view user, std::string_view password) const {
  return std::any_of(proofs_.begin(), proofs_.end(),
                     [&](const auto& proof) { return proof.first == user && proof.second == password; });
}

void ClientConnection::AddProof(std::string_view user, std::string_view password) {
  MutexLock hold(lock_);
  if (!HoldsProof(user, password)) proofs_.emplace_back(user, password);
}

bool ClientConnection::Proves(const Grant& grant) const {
  MutexLock hold(lock_);
  return HoldsProof(grant.userName, grant.password);
}

}  // namespace kelm::server
