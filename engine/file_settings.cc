#include "engine/file_settings.h"

#include <sqlite3.h>

#include <string>

namespace kelm::server {

int32_t ApplyFileSettings(sqlite3* db, const FileSettings& settings) {
  const std::string synchronous = "PRAGMA synchronous = " + std::to_string(settings.synchronous);
  const int32_t status = sqlite3_exec(db, synchronous.c_str(), nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) return status;
  // A file served for reading only keeps its journal mode: changing it
  // would write the file.
  if (settings.journalMode != JournalMode::kKeep && sqlite3_db_readonly(db, "main") != 1) {
    sqlite3_exec(db,
                 settings.journalMode == JournalMode::kWal ? "PRAGMA journal_mode = WAL"
                                                           : "PRAGMA journal_mode = DELETE",
                 nullptr, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace kelm::server
