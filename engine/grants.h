// The grants: which user name and password may use which database file, as
// the configuration's SECURITY lines give them. The engine answers every
// login (VALIDATEUSER, USE) and every ATTACH from them.
//
// Filled before the engine that owns them serves anyone, and never changed
// afterwards, so every thread reads them without a lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelm::server {

// One grant of a database file to a user name and password.
struct Grant {
  std::string databaseName;  // the file's name as the configuration spells it
  std::string userName;
  std::string password;

  bool operator==(const Grant&) const = default;
};

class Grants {
 public:
  Grants() = default;
  explicit Grants(std::vector<Grant> grants) : grants_(std::move(grants)) {}

  // The first grant of `database` to `user` with `password`: the name
  // compared without regard to ASCII letter case, the user name and password
  // byte for byte; null when there is none.
  const Grant* Find(std::string_view user, std::string_view password, std::string_view database) const;

  // Why no grant of `database` matched `user`, for the operator's log: the
  // password was wrong, or the user has no grant of it, or none at all.
  std::string WhyNoGrant(std::string_view user, std::string_view database) const;

  // True when some grant names `user` with `password` (VALIDATEUSER).
  bool KnowsUser(std::string_view user, std::string_view password) const;

  // Whether `grant`'s user may attach `fileName`: the empty name (plain VACUUM
  // uses it), ":memory:", or exactly the file that USE opens for a database
  // granted to the same user and password (the granted name with "\" taken
  // as "/"); null (a name given as an expression) is refused.
  bool AttachAllowed(const Grant& grant, const char* fileName) const;

  const std::vector<Grant>& all() const { return grants_; }

 private:
  std::vector<Grant> grants_;
};

// The name of the file that USE opens for a granted database name: "\" is
// taken as "/".
std::string OpenedName(std::string_view name);

}  // namespace kelm::server
