#include "engine/replicated_statements.h"

#include "engine/sql_text.h"

namespace kelm::server {

namespace {

constexpr const char* kClusterPragmas[] = {
    "journal_mode",       "page_size",          "synchronous",        "locking_mode",
    "wal_checkpoint",     "wal_autocheckpoint", "journal_size_limit", "auto_vacuum",
    "incremental_vacuum", "mmap_size",          "foreign_keys",       "writable_schema",
};

// The node runs inside the server's process, on the same SQLite: these would
// change it for every connection of the process (the heap limits, the
// directories), or stall the node's own thread in SQLite's busy wait.
constexpr const char* kProcessPragmas[] = {
    "hard_heap_limit", "soft_heap_limit", "temp_store_directory", "data_store_directory", "busy_timeout",
};

// The functions no client may call on a node: fts3_tokenizer registers a
// tokenizer from a pointer (SQLite is built with it), load_extension runs a
// shared library's code.
constexpr const char* kRefusedFunctions[] = {"fts3_tokenizer", "load_extension"};

template <size_t N>
const char* Listed(const char* name, const char* const (&list)[N]) {
  if (!name) return nullptr;
  for (const char* listed : list) {
    if (sqlite3_stricmp(name, listed) == 0) return listed;
  }
  return nullptr;
}

// The refused PRAGMA that `name` names, as the list spells it, or null.
const char* ClusterPragma(const char* name) {
  if (const char* pragma = Listed(name, kClusterPragmas)) return pragma;
  return Listed(name, kProcessPragmas);
}

// A PRAGMA's table-valued function (pragma_page_size) is read as a table;
// its PRAGMA is asked for only when it runs.
const char* ClusterPragmaTable(const char* table) {
  constexpr std::string_view kPrefix = "pragma_";
  if (!table || sqlite3_strnicmp(table, kPrefix.data(), static_cast<int>(kPrefix.size())) != 0)
    return nullptr;
  return ClusterPragma(table + kPrefix.size());
}

// VACUUM compiles without asking the authorizer anything: it is known by its
// first word.
bool IsVacuum(std::string_view statement) {
  size_t position = 0;
  return IsSqlWord(NextSqlToken(statement, &position), "VACUUM");
}

}  // namespace

ReplicatedStatementCheck::ReplicatedStatementCheck() {
  if (sqlite3_open_v2(":memory:", &scratch_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_set_authorizer(scratch_, Authorize, this);
  }
}

ReplicatedStatementCheck::~ReplicatedStatementCheck() { sqlite3_close_v2(scratch_); }

int ReplicatedStatementCheck::Authorize(void* self, int action, const char* third, const char* fourth,
                                        const char*, const char*) {
  auto& check = *static_cast<ReplicatedStatementCheck*>(self);
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      check.refusal_ = "ATTACH and DETACH are not available on a replicated database";
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
    case SQLITE_READ: {
      const char* pragma = action == SQLITE_PRAGMA ? ClusterPragma(third) : ClusterPragmaTable(third);
      if (!pragma) return SQLITE_OK;
      check.refusal_ =
          std::string("PRAGMA ") + pragma +
          (Listed(pragma, kProcessPragmas) ? " would reach beyond this database; it is not available"
                                           : " is the cluster's own") +
          " on a replicated database";
      return SQLITE_DENY;
    }
    case SQLITE_FUNCTION:
      if (const char* function = Listed(fourth, kRefusedFunctions)) {
        check.refusal_ = std::string(function) + "() is not available on a replicated database";
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

std::optional<std::string> ReplicatedStatementCheck::Refusal(std::string_view sql) {
  if (!scratch_) return "the server has no memory to check the statement";
  // Texts end at their first NUL byte, as they do for the cluster.
  sql = sql.substr(0, sql.find('\0'));
  // A statement that names tables this connection lacks compiles nowhere
  // here: the refused functions are known by their names too.
  size_t position = 0;
  for (SqlToken token = NextSqlToken(sql, &position); token.kind != SqlTokenKind::kEnd;) {
    const SqlToken next = NextSqlToken(sql, &position);
    if (token.kind == SqlTokenKind::kWord && next.text == "(") {
      if (const char* function = Listed(std::string(token.text).c_str(), kRefusedFunctions)) {
        return std::string(function) + "() is not available on a replicated database";
      }
    }
    token = next;
  }
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    const char* statementStart = next;
    sqlite3_stmt* statement = nullptr;
    refusal_.clear();
    const int rc = sqlite3_prepare_v2(scratch_, statementStart, static_cast<int>(end - statementStart),
                                      &statement, &next);
    sqlite3_finalize(statement);
    if (!refusal_.empty()) return refusal_;
    const std::string_view text(statementStart, static_cast<size_t>(next - statementStart));
    if (IsVacuum(text)) return "VACUUM is not available on a replicated database";
    if (rc != SQLITE_OK && next == statementStart) break;  // nothing more SQLite could read
  }
  return std::nullopt;
}

}  // namespace kelm::server
