#include "engine/result_tables.h"

#include <sqlite3.h>

#include <unordered_map>
#include <vector>

#include "engine/registry.h"
#include "services/sql.h"

namespace {

using KeptBack = std::unordered_map<uint32_t, std::vector<std::string>>;

// Tables whose drop failed, by database handle. Guarded by g_processLock.
// Made once and never destroyed, like every table a late thread may reach.
KeptBack& g_keptBack = *new KeptBack;

// Drops every table in `tables` that can be dropped now, keeping the rest.
void DROPTABLES(uint32_t databaseHandle, std::vector<std::string>& tables) {
  std::vector<std::string> kept;
  for (std::string& table : tables) {
    if (sql::Execute(databaseHandle, "DROP TABLE IF EXISTS temp." + table) != SQLITE_OK) {
      kept.push_back(std::move(table));
    }
  }
  tables.swap(kept);
}

}  // namespace

std::string RESULTTABLE_NAME(uint32_t databaseHandle, uint32_t tick) {
  sqlite3* db = sql::DatabaseOf(databaseHandle);
  for (;; ++tick) {
    std::string name = "temp_" + std::to_string(tick);
    if (!db || sqlite3_table_column_metadata(db, "temp", name.c_str(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr) != SQLITE_OK) {
      return name;
    }
  }
}

void RESULTTABLE_DROP(uint32_t databaseHandle, std::string table) {
  if (!sql::DatabaseOf(databaseHandle)) return;
  std::vector<std::string>& tables = g_keptBack[databaseHandle];
  tables.push_back(std::move(table));
  DROPTABLES(databaseHandle, tables);
  if (tables.empty()) g_keptBack.erase(databaseHandle);
}

void RESULTTABLE_RETRY(uint32_t databaseHandle) {
  auto found = g_keptBack.find(databaseHandle);
  if (found == g_keptBack.end()) return;
  DROPTABLES(databaseHandle, found->second);
  if (found->second.empty()) g_keptBack.erase(found);
}

void RESULTTABLE_FORGET(uint32_t databaseHandle) { g_keptBack.erase(databaseHandle); }

void RESULTTABLE_FORGETALL() { g_keptBack.clear(); }
