// The grants: which user name and password may use which database file, as
// the configuration's SECURITY lines give them, each with its password in the
// clear or as a SCRAM-SHA-256 verifier. The engine answers every
// login (VALIDATEUSER, USE) and every ATTACH from them.
//
// Filled before the engine that owns them serves anyone, and never changed
// afterwards, so every thread reads them without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/scram.h"

namespace kelm::server {

// One grant of a database file to a user name and password.
struct Grant {
  std::string databaseName;  // the file's name as the configuration spells it
  std::string userName;
  std::string password;  // the password, or the text of its verifier
  // The password field read as a SCRAM-SHA-256 verifier (RFC 5803), when it
  // is one whole: the grant then holds the keys of a password, not the
  // password itself.
  std::optional<scram::Verifier> verifier = std::nullopt;
  // The keys a SCRAM login proves against: the verifier's, or, for a
  // password in the clear, keys the engine derives from it when it starts.
  scram::Verifier scramKeys{};
  // A CLUSTERDATABASE grant: databaseName names a database of the cluster,
  // not a file.
  bool replicated = false;

  // Whether `clear` is the grant's password: equal byte for byte, or, for a
  // verifier, giving its keys (compared in constant time). A verifier's own
  // text is no password of it.
  bool Accepts(std::string_view clear) const;

  bool operator==(const Grant&) const = default;
};

class Grants {
 public:
  Grants() = default;
  // Derives the SCRAM keys of every grant held in the clear.
  explicit Grants(std::vector<Grant> grants);

  // The first grant of `database` to `user` that accepts `password`: the
  // name compared without regard to ASCII letter case, the user name byte
  // for byte; null when there is none.
  const Grant* Find(std::string_view user, std::string_view password, std::string_view database) const;

  // Why no grant of `database` matched `user`, for the operator's log: the
  // password was wrong, or the user has no grant of it, or none at all.
  std::string WhyNoGrant(std::string_view user, std::string_view database) const;

  // The first grant of `database` to `user` (the name compared without
  // regard to ASCII letter case), whatever its password: the grant a SCRAM
  // login of that user and database proves or fails to prove.
  const Grant* FindForScram(std::string_view user, std::string_view database) const;

  // Every grant to `user` that accepts `password` (VALIDATEUSER proves them
  // all: one user may have another password for each file).
  std::vector<const Grant*> Accepting(std::string_view user, std::string_view password) const;

  // Whether `grant`'s user may attach `fileName`: the empty name (plain VACUUM
  // uses it), ":memory:", or exactly the file that USE opens for a database
  // granted to the same user and password (the granted name with "\" taken
  // as "/"); null (a name given as an expression) is refused.
  bool AttachAllowed(const Grant& grant, const char* fileName) const;

  const std::vector<Grant>& all() const { return grants_; }

  // Random bytes of this engine's, which key the made-up salts a SCRAM
  // login of an unknown user is shown.
  const std::string& scramSecret() const { return scramSecret_; }

 private:
  std::vector<Grant> grants_;
  std::string scramSecret_ = scram::RandomSecret();
};

// The name of the file that USE opens for a granted database name: "\" is
// taken as "/".
std::string OpenedName(std::string_view name);

}  // namespace kelm::server
