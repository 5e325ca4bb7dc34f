#include "engine/grants.h"

#include "services/text.h"

namespace kelm::server {

std::string OpenedName(std::string_view name) {
  std::string opened(name);
  for (char& c : opened) {
    if (c == '\\') c = '/';
  }
  return opened;
}

Grants::Grants(std::vector<Grant> grants) : grants_(std::move(grants)) {
  for (Grant& grant : grants_)
    grant.scramKeys = grant.verifier ? *grant.verifier : scram::MakeVerifier(grant.password);
}

const Grant* Grants::FindForScram(std::string_view user, std::string_view database) const {
  for (const Grant& grant : grants_) {
    if (text::EqualNoCase(database, grant.databaseName) && user == grant.userName) return &grant;
  }
  return nullptr;
}

bool Grant::Accepts(std::string_view clear) const {
  return verifier ? scram::PasswordMatches(*verifier, clear) : clear == password;
}

const Grant* Grants::Find(std::string_view user, std::string_view password, std::string_view database) const {
  for (const Grant& grant : grants_) {
    if (text::EqualNoCase(database, grant.databaseName) && user == grant.userName &&
        grant.Accepts(password)) {
      return &grant;
    }
  }
  return nullptr;
}

std::string Grants::WhyNoGrant(std::string_view user, std::string_view database) const {
  bool userKnown = false;
  for (const Grant& grant : grants_) {
    if (user != grant.userName) continue;
    if (text::EqualNoCase(database, grant.databaseName)) return "wrong password";
    userKnown = true;
  }
  return userKnown ? "no such grant: the user has no grant of this database" : "no such grant for this user";
}

std::vector<const Grant*> Grants::Accepting(std::string_view user, std::string_view password) const {
  std::vector<const Grant*> accepting;
  for (const Grant& grant : grants_) {
    if (user == grant.userName && grant.Accepts(password)) accepting.push_back(&grant);
  }
  return accepting;
}

bool Grants::AttachAllowed(const Grant& grant, const char* fileName) const {
  if (!fileName) return false;
  std::string_view name(fileName);
  if (name.empty() || name == ":memory:") return true;
  // ATTACH opens the name exactly as written, so it must be the very file a
  // grant names. A spelling that differs only in letter case names another
  // file on this file system (perhaps one granted to someone else), and a
  // "\" would not be taken as a separator.
  for (const Grant& other : grants_) {
    if (other.userName == grant.userName && other.password == grant.password &&
        OpenedName(other.databaseName) == name) {
      return true;
    }
  }
  return false;
}

}  // namespace kelm::server
