#include "engine/result_tables.h"

#include <sqlite3.h>

#include <unordered_map>
#include <vector>

#include "engine/registry.h"
#include "services/sql.h"

namespace kelm::server {

namespace {

using KeptBack = std::unordered_map<uint32_t, std::vector<std::string>>;

// Tables whose drop failed, by database handle. Guarded by g_processLock.
// Made once and never destroyed, like every table a late thread may reach.
KeptBack& g_keptBack = *new KeptBack;

// Drops every table in `tables` that can be dropped now, keeping the rest.
void DropTables(uint32_t databaseHandle, std::vector<std::string>& tables) {
  std::vector<std::string> kept;
  for (std::string& table : tables) {
    if (sql::Execute(databaseHandle, "DROP TABLE IF EXISTS temp." + table) != SQLITE_OK) {
      kept.push_back(std::move(table));
    }
  }
  tables.swap(kept);
}

}  // namespace

std::string result_tables::NewName(uint32_t databaseHandle, uint32_t tick) {
  sqlite3* db = sql::DatabaseOf(databaseHandle);
  for (;; ++tick) {
    std::string name = "temp_" + std::to_string(tick);
    if (!db || sqlite3_table_column_metadata(db, "temp", name.c_str(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr) != SQLITE_OK) {
      return name;
    }
  }
}

void result_tables::Drop(uint32_t databaseHandle, std::string table) {
  if (!sql::DatabaseOf(databaseHandle)) return;
  std::vector<std::string>& tables = g_keptBack[databaseHandle];
  tables.push_back(std::move(table));
  DropTables(databaseHandle, tables);
  if (tables.empty()) g_keptBack.erase(databaseHandle);
}

void result_tables::Retry(uint32_t databaseHandle) {
  auto found = g_keptBack.find(databaseHandle);
  if (found == g_keptBack.end()) return;
  DropTables(databaseHandle, found->second);
  if (found->second.empty()) g_keptBack.erase(found);
}

void result_tables::Forget(uint32_t databaseHandle) { g_keptBack.erase(databaseHandle); }

void result_tables::ForgetAll() { g_keptBack.clear(); }

}  // namespace kelm::server
