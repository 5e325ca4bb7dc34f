// The engine's view of one client connection: the grants it has proved, and
// its share of the memory account (services/memory_account.h), which counts
// to the user the connection proved first (so that one user's connections
// together keep within the rule of memory_account::UserPart). A
// handle is honoured only on a connection that has proved, by a successful
// USE or VALIDATEUSER on that same connection, the user name and password of
// the grant that opened it. Proofs accumulate for the life of the connection;
// a failed attempt revokes none.
//
// The session thread owns its connection's record through a shared pointer
// for as long as the connection lives; the registry keeps weak pointers to
// the records of the connections that used a database, so that it can tell
// when every one of them has ended (engine/registry.h).
//
// Safe from any thread: the record guards its proofs with its own lock, a
// leaf lock held only while the list is read or extended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "services/memory_account.h"
#include "services/scram.h"

namespace kelm::server {

struct Grant;

// What the connections of each user hold together (memory_account::User), by
// user name: one entry per user name ever proved (no more than the grants
// name), kept as long as the table, which the engine owns. Safe from any
// thread; its lock is a leaf, taken only when a connection first proves a
// user.
class UserMemoryTable {
 public:
  UserMemoryTable() = default;
  UserMemoryTable(const UserMemoryTable&) = delete;
  UserMemoryTable& operator=(const UserMemoryTable&) = delete;

  // The record of `userName`; the same object for every call with that name.
  memory_account::User& Of(std::string_view userName) KELM_EXCLUDES(lock_);

 private:
  Mutex lock_;
  std::unordered_map<std::string, std::unique_ptr<memory_account::User>> users_ KELM_GUARDED_BY(lock_);
};

class ClientConnection {
 public:
  // A connection whose share counts to its user in `users` (the engine's);
  // without a table, to nobody but the account.
  explicit ClientConnection(UserMemoryTable* users = nullptr) : users_(users) {}

  // Remembers that the connection proved `user` and `password`; the first
  // proof binds the connection's share to that user's memory.
  // REQUIRES: called on the connection's session thread.
  void AddProof(std::string_view user, std::string_view password) KELM_EXCLUDES(lock_);

  // True when the connection has proved the user name and password of `grant`.
  bool Proves(const Grant& grant) const KELM_EXCLUDES(lock_);

  // What the connection holds of the memory account: its requests while
  // they are read, and the rows of the queries its SELECTs made. Shared,
  // because those rows may outlive the connection (another connection of the
  // same grant may fetch them) and give their memory back when they go.
  // Never null; safe from any thread (the share guards itself).
  const std::shared_ptr<memory_account::Share> memory = memory_account::NewShare();

  // Whether the client has gone (its end of the connection closed), as its
  // session tells; null when nothing can tell. Set by the session before its
  // first request, and called only on the session's thread, by requests of
  // this connection (engine/query_stream.h: ClientWatch).
  std::function<bool()> gone;

  // A SCRAM login under way on this connection, and the database it names.
  // Used by the session thread alone.
  std::unique_ptr<scram::ServerExchange> scram;
  std::string scramDatabase;

 private:
  bool HoldsProof(std::string_view user, std::string_view password) const KELM_REQUIRES(lock_);

  UserMemoryTable* const users_;
  mutable Mutex lock_;
  // Each entry is a user name and password, as proved.
  std::vector<std::pair<std::string, std::string>> proofs_ KELM_GUARDED_BY(lock_);
};

using ClientConnectionPtr = std::shared_ptr<ClientConnection>;

}  // namespace kelm::server
