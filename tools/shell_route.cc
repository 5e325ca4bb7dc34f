#include "tools/shell_route.h"

#include <sqlite3.h>

#include <climits>
#include <string>

#include "tools/shell_statements.h"

namespace shell {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The name that begins at sql[*at] (a bare word, or one in "...", `...`,
// [...] or '...'), unquoted, with *at moved past it; empty when none.
std::string ReadName(std::string_view sql, size_t* at) {
  size_t i = *at;
  std::string name;
  if (i >= sql.size()) return name;
  const char open = sql[i];
  if (open == '"' || open == '`' || open == '[' || open == '\'') {
    const char close = open == '[' ? ']' : open;
    for (++i; i < sql.size(); ++i) {
      if (sql[i] == close) {
        if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
          name.push_back(close);
          ++i;
          continue;
        }
        *at = i + 1;
        return name;
      }
      name.push_back(sql[i]);
    }
    return std::string();  // unterminated
  }
  while (i < sql.size() && IsNameChar(sql[i])) name.push_back(sql[i++]);
  *at = i;
  return name;
}

// Compiles `sql` in `db` and tells whether it returns columns and only reads.
bool CompilesToAReadingQuery(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  const bool compiled = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  const bool query = compiled && statement != nullptr && sqlite3_column_count(statement) > 0 &&
                     sqlite3_stmt_readonly(statement) != 0;
  sqlite3_finalize(statement);
  return query;
}

std::string QuotedName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

Route StatementRouter::Decide(std::string_view sql) {
  switch (ClassifyStatement(sql)) {
    case StatementKind::kEmpty:
      return Route::kNone;
    case StatementKind::kQuery:
      return Route::kSelect;
    case StatementKind::kCommand:
      break;
  }
  std::string_view first;
  const size_t at = FirstWord(sql, &first);
  if (SameWord(first, "EXPLAIN")) return Route::kSelect;
  if (SameWord(first, "PRAGMA")) return DecidePragma(sql, at + first.size());
  return Route::kExec;
}

Route StatementRouter::DecidePragma(std::string_view sql, size_t afterPragma) {
  sqlite3* db = scratch_.get();
  if (db == nullptr || sql.size() > INT_MAX) return Route::kExec;
  size_t at = SkipBlanks(sql, afterPragma);
  std::string name = ReadName(sql, &at);
  at = SkipBlanks(sql, at);
  if (at < sql.size() && sql[at] == '.') {
    // schema.name: the scratch database has no schema but main, and the
    // schema does not change what the PRAGMA is.
    at = SkipBlanks(sql, at + 1);
    name = ReadName(sql, &at);
    at = SkipBlanks(sql, at);
  }
  if (name.empty()) return Route::kExec;
  const bool hasValue = at < sql.size() && (sql[at] == '=' || sql[at] == '(');
  if (!hasValue)
    return CompilesToAReadingQuery(db, "PRAGMA " + QuotedName(name)) ? Route::kSelect : Route::kExec;
  // The PRAGMAs whose value is a query's argument are those whose
  // table-valued form has an "arg" column.
  sqlite3_stmt* statement = nullptr;
  const std::string probe = "SELECT arg FROM " + QuotedName("pragma_" + name);
  const bool query = sqlite3_prepare_v2(db, probe.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  sqlite3_finalize(statement);
  return query ? Route::kSelect : Route::kExec;
}

bool NeedsRowsFromAnyStatement(std::string_view sql) {
  if (ClassifyStatement(sql) == StatementKind::kQuery) return false;
  std::string_view first;
  FirstWord(sql, &first);
  return SameWord(first, "EXPLAIN") || SameWord(first, "PRAGMA");
}

}  // namespace shell
