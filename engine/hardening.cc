#include "engine/hardening.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

#include "server/state.h"
#include "services/memory_account.h"
#include "services/sql.h"

namespace kelm::server {

namespace {

// Whether the authorizer refused a function since RunClientSql began on this
// thread. Needs no lock: each thread has its own, and SQLite calls the
// authorizer on the thread that prepares the statement.
thread_local bool t_refusedFunction = false;

// Set while the server runs statements of its own on a client's connection
// (HoldCacheSize): the authorizer then notes nothing in the history. Each
// thread has its own.
thread_local bool t_serverStatement = false;

// The functions no client may call.
constexpr const char* kRefusedFunctions[] = {
    "fts3_tokenizer",  // registers a tokenizer from a pointer, or tells one
    "load_extension",  // would run a shared library's code in the process
};

struct RefusedPragma {
  const char* name;
  bool readToo;  // refused without a value as well
};

// The PRAGMAs no client may run (readToo) or set.
constexpr RefusedPragma kRefusedPragmas[] = {
    // One value for the whole process: a client would set every other
    // client's heap limits.
    {"hard_heap_limit", true},
    {"soft_heap_limit", true},
    // Process-wide globals, unsafe to change while other threads use SQLite;
    // they would also send every connection's temporary files to a directory
    // of the client's choice and tell it which directories exist.
    {"temp_store_directory", true},
    {"data_store_directory", true},
    // EXCLUSIVE keeps the file's lock after each transaction: every other
    // client of the file would be locked out.
    {"locking_mode", false},
    // These would undo HardenConnection. Defensive mode already makes
    // writable_schema ineffective; refusing it tells the client so.
    {"trusted_schema", false},
    {"cell_size_check", false},
    {"mmap_size", false},
    {"writable_schema", false},
    // SQLite's busy timeout would replace the server's busy handler
    // (engine/busy_handler.h) and wait while the request holds its file's
    // turn, stalling every other client of the file.
    {"busy_timeout", false},
};

// The switches set on every connection, with the value each must have.
struct Switch {
  int op;
  int value;
};
constexpr Switch kSwitches[] = {
    {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
    {SQLITE_DBCONFIG_DEFENSIVE, 1},
    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
    {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
};

// Set before the authorizer is installed, which refuses changing them.
constexpr char kHardeningPragmas[] = "PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0;";

// The name of the file that USE opens for a granted database name: "\" is
// taken as "/".
std::string OpenedName(std::string_view name) {
  std::string opened(name);
  for (char& c : opened) {
    if (c == '\\') c = '/';
  }
  return opened;
}

bool FunctionRefused(const char* name) {
  if (!name) return false;
  for (const char* refused : kRefusedFunctions) {
    if (sqlite3_stricmp(name, refused) == 0) return true;
  }
  return false;
}

// SQLite hands the PRAGMA's name as written (without its schema) and its
// value, null when there is none; names ignore letter case, as SQLite's do.
bool PragmaRefused(const char* name, const char* value) {
  if (!name) return false;
  for (const RefusedPragma& refused : kRefusedPragmas) {
    if (sqlite3_stricmp(name, refused.name) == 0) return refused.readToo || value != nullptr;
  }
  return false;
}

// The functions whose answer belongs to the connection that runs them.
constexpr const char* kConnectionFunctions[] = {"changes", "total_changes", "last_insert_rowid"};

bool IsConnectionFunction(const char* name) {
  if (!name) return false;
  for (const char* function : kConnectionFunctions) {
    if (sqlite3_stricmp(name, function) == 0) return true;
  }
  return false;
}

// For the CREATE actions SQLite hands the schema's name fifth.
bool CreatesInTemp(int action, const char* schema) {
  switch (action) {
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      return true;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
      return schema && sqlite3_stricmp(schema, "temp") == 0;
    default:
      return false;
  }
}

// The pages of cache the open settings give a connection (services/sql.h).
constexpr int64_t kOpenCachePages = 5000;

bool SetsCacheSize(const char* pragma) {
  return pragma &&
         (sqlite3_stricmp(pragma, "cache_size") == 0 || sqlite3_stricmp(pragma, "default_cache_size") == 0);
}

// The value of a PRAGMA that answers one integer, or nothing.
std::optional<int64_t> PragmaValue(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<int64_t> value;
  if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

// The statements HoldCacheSize runs are not the client's.
class ServerStatements {
 public:
  ServerStatements() { t_serverStatement = true; }
  ~ServerStatements() { t_serverStatement = false; }
  ServerStatements(const ServerStatements&) = delete;
  ServerStatements& operator=(const ServerStatements&) = delete;
};

int Authorize(void* data, int action, const char* third, const char* fourth, const char* schema,
              const char*) {
  auto& history = *static_cast<ConnectionHistory*>(data);
  if (t_serverStatement) return SQLITE_OK;
  if (CreatesInTemp(action, schema)) history.usedTemp = true;
  switch (action) {
    case SQLITE_ATTACH:
      history.attached = true;
      history.cacheToHold = true;
      return AttachAllowed(history.grant, third) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      if (IsConnectionFunction(fourth)) history.calledConnectionFunction = true;
      if (!FunctionRefused(fourth)) return SQLITE_OK;
      t_refusedFunction = true;
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (fourth) history.setPragma = true;
      if (fourth && SetsCacheSize(third)) history.setCacheSize = history.cacheToHold = true;
      return PragmaRefused(third, fourth) ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace

bool AttachAllowed(const AccessRecord* grant, const char* fileName) {
  if (!fileName) return false;
  std::string_view name(fileName);
  if (name.empty() || name == ":memory:") return true;
  // ATTACH opens the name exactly as written, so it must be the very file a
  // grant names. A spelling that differs only in letter case names another
  // file on this file system (perhaps one granted to someone else), and a
  // "\" would not be taken as a separator.
  for (ListEntry* entry = list::GetFirst(g_accessTable); entry; entry = list::GetNext(entry)) {
    auto* access = list::Record<AccessRecord>(entry);
    if (std::string_view(access->userName) == grant->userName &&
        std::string_view(access->password) == grant->password && OpenedName(access->databaseName) == name) {
      return true;
    }
  }
  return false;
}

int64_t CacheBoundKiB(size_t openDatabases) {
  constexpr int64_t kLargestKiB = 20000;
  constexpr int64_t kSmallestKiB = 128;
  const size_t limit = memory_account::Limit();
  const size_t each = limit / 4 / std::max<size_t>(openDatabases, 1) / 1024;
  if (each >= static_cast<size_t>(kLargestKiB)) return kLargestKiB;
  if (each <= static_cast<size_t>(kSmallestKiB)) return kSmallestKiB;
  return static_cast<int64_t>(std::bit_floor(each));
}

int32_t HoldCacheSize(sqlite3* db, ConnectionHistory* history, int64_t boundKiB) {
  ServerStatements own;
  history->cacheToHold = false;
  for (int index = 0; const char* schema = sqlite3_db_name(db, index); ++index) {
    if (index == 1) continue;  // temp
    std::string quoted = "\"";
    for (const char* c = schema; *c; ++c) {
      quoted.push_back(*c);
      if (*c == '"') quoted.push_back('"');
    }
    quoted += "\".";
    const std::optional<int64_t> size = PragmaValue(db, "PRAGMA " + quoted + "cache_size");
    const std::optional<int64_t> page = PragmaValue(db, "PRAGMA " + quoted + "page_size");
    if (!size || !page) return SQLITE_ERROR;
    // A positive size counts pages, a negative one KiB.
    const int64_t pageKiB = std::max<int64_t>(*page / 1024, 1);
    const int64_t kib = *size < 0 ? -*size : *size * pageKiB;
    std::string wanted;
    if (index == 0 && !history->setCacheSize) {
      // The main database of a client that never chose: the open settings'
      // size when it fits, else the bound, up and down as the bound moves.
      const int64_t opened = kOpenCachePages * pageKiB;
      wanted = opened <= boundKiB ? std::to_string(kOpenCachePages) : std::to_string(-boundKiB);
      if (wanted == std::to_string(*size)) continue;
    } else {
      // A size the client chose, or an attached file's own: only lowered.
      if (kib <= boundKiB) continue;
      wanted = std::to_string(-boundKiB);
    }
    const std::string set = "PRAGMA " + quoted + "cache_size = " + wanted;
    const int rc = sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int32_t HardenConnection(uint32_t handle, ConnectionHistory* history) {
  sqlite3* db = sql::DatabaseOf(handle);
  if (!db) return SQLITE_MISUSE;
  for (const Switch& s : kSwitches) {
    int now = -1;
    const int rc = sqlite3_db_config(db, s.op, s.value, &now);
    if (rc != SQLITE_OK) return rc;
    // A library that takes the call but keeps the old value would leave the
    // connection open to what the switch closes.
    if (now != s.value) return SQLITE_ERROR;
  }
  const int rc = sqlite3_exec(db, kHardeningPragmas, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_set_authorizer(db, Authorize, history);
  return SQLITE_OK;
}

int32_t RunClientSql(uint32_t handle, std::string_view sql, const std::function<bool()>& cancelled,
                     const std::function<int32_t(bool writes)>& afterBusy) {
  t_refusedFunction = false;
  sqlite3* db = sql::DatabaseOf(handle);
  if (!db) return SQLITE_MISUSE;
  std::string_view rest = sql.substr(0, sql.find('\0'));
  if (rest.size() > static_cast<size_t>(INT32_MAX)) return SQLITE_TOOBIG;
  while (!rest.empty()) {
    if (cancelled && cancelled()) return SQLITE_INTERRUPT;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int32_t status = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &statement, &tail);
    if (status != SQLITE_OK) return ClientSqlStatus(status);
    const std::string_view text = rest;
    rest.remove_prefix(static_cast<size_t>(tail - rest.data()));
    if (!statement) continue;  // only spaces or comments were left
    while (sqlite3_step(statement) == SQLITE_ROW) {
    }
    const bool writes = sqlite3_stmt_readonly(statement) == 0;
    status = sqlite3_finalize(statement);
    if ((status & 0xFF) == SQLITE_BUSY && afterBusy) {
      status = afterBusy(writes);
      if (status != SQLITE_OK) return status;
      rest = text;
      continue;
    }
    if (status != SQLITE_OK) return ClientSqlStatus(status);
  }
  return SQLITE_OK;
}

int32_t PrepareClientSql(uint32_t handle, std::string_view sql, sqlite3_stmt** statement,
                         std::string_view* tail) {
  *statement = nullptr;
  *tail = std::string_view();
  t_refusedFunction = false;
  sqlite3* db = sql::DatabaseOf(handle);
  if (!db) return SQLITE_MISUSE;
  if (sql.size() > static_cast<size_t>(INT32_MAX)) return SQLITE_TOOBIG;
  if (sql.empty()) return SQLITE_OK;
  const char* rest = nullptr;
  const int32_t status = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), statement, &rest);
  if (status != SQLITE_OK) return ClientSqlStatus(status);
  if (rest) *tail = sql.substr(static_cast<size_t>(rest - sql.data()));
  return SQLITE_OK;
}

int32_t ClientSqlStatus(int32_t status) {
  // A refusal fails the prepare, so a statement text that failed after one
  // failed because of it.
  return status == SQLITE_ERROR && t_refusedFunction ? SQLITE_AUTH : status;
}

}  // namespace kelm::server
