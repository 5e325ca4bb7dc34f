#include "engine/statement_cache.h"

namespace kelm::server {

StatementCache::~StatementCache() { FinalizeAll(); }

sqlite3_stmt* StatementCache::Find(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) return nullptr;
  found->second.lastUse = ++uses_;
  return found->second.statement;
}

void StatementCache::Add(std::string_view sql, sqlite3_stmt* statement) {
  if (statements_.size() >= kCapacity) {
    auto oldest = statements_.begin();
    for (auto entry = statements_.begin(); entry != statements_.end(); ++entry) {
      if (entry->second.lastUse < oldest->second.lastUse) oldest = entry;
    }
    sqlite3_finalize(oldest->second.statement);
    statements_.erase(oldest);
  }
  statements_.emplace(std::string(sql), Entry{statement, ++uses_});
}

void StatementCache::Remove(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) return;
  sqlite3_finalize(found->second.statement);
  statements_.erase(found);
}

sqlite3_stmt* StatementCache::Take(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) return nullptr;
  sqlite3_stmt* statement = found->second.statement;
  statements_.erase(found);
  return statement;
}

void StatementCache::FinalizeAll() {
  for (auto& [text, entry] : statements_) sqlite3_finalize(entry.statement);
  statements_.clear();
}

}  // namespace kelm::server
