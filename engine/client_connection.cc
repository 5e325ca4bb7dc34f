#include "engine/client_connection.h"

#include <algorithm>

#include "server/state.h"

namespace kelm::server {

void ClientConnection::AddProof(std::string_view user, std::string_view password) {
  MutexLock hold(lock_);
  auto proved = [&](const auto& proof) { return proof.first == user && proof.second == password; };
  if (std::none_of(proofs_.begin(), proofs_.end(), proved)) proofs_.emplace_back(user, password);
}

bool ClientConnection::Proves(const AccessRecord& grant) const {
  std::string_view user = grant.userName;
  std::string_view password = grant.password;
  MutexLock hold(lock_);
  return std::any_of(proofs_.begin(), proofs_.end(), [&](const auto& proof) {
    return proof.first == user && proof.second == password;
  });
}

}  // namespace kelm::server
