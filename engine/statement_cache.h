// The prepared statements of one open database, by their SQL text, so that a
// text the extension's EXEC or QUERY runs again costs no parse. At most
// kCapacity statements are kept; adding one more finalizes the one used
// longest ago. A statement stays in the cache while it is used: its user
// resets it and clears its bindings before the request ends, so no cached
// statement is active between requests. A streaming query that stays active
// takes its statement out (Take) and gives it back once it ends.
//
// Threads: the cache is the connection's, so it is touched only under the
// database file's turn and the open database's use lock, like every other
// SQLite call on the connection (engine/on_connection.h); it has no lock of
// its own. Its statements are finalized under an exclusive turn before the
// connection is closed (registry.cc).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelm::server {

class StatementCache {
 public:
  static constexpr size_t kCapacity = 64;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Finalizes what is still cached (FinalizeAll should have run already).
  ~StatementCache();

  // The cached statement of `sql`, or null.
  sqlite3_stmt* Find(std::string_view sql);

  // Keeps `statement`, just prepared from `sql` (not cached yet), finalizing
  // the statement used longest ago when the cache is full.
  void Add(std::string_view sql, sqlite3_stmt* statement);

  // Finalizes and forgets the statement of `sql`, if cached.
  void Remove(std::string_view sql);

  // Forgets the statement of `sql` without finalizing it and hands it to the
  // caller (a streaming query keeps it active across requests); null when
  // none is cached.
  sqlite3_stmt* Take(std::string_view sql);

  // Finalizes every statement.
  void FinalizeAll();

  size_t size() const { return statements_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  struct Entry {
    sqlite3_stmt* statement;
    uint64_t lastUse;
  };

  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> statements_;
  uint64_t uses_ = 0;
};

}  // namespace kelm::server
