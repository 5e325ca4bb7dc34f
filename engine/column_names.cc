#include "engine/column_names.h"

#include <string_view>
#include <unordered_set>

#include "engine/sql_text.h"
#include "services/text.h"

namespace kelm::server {

namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = FoldCase(c);
  return folded;
}

// True when a name may be the text of an expression wrapped in COLLATE or in
// likely(), unlikely() or likelihood(): it holds one of those words.
bool MayBeWrapped(std::string_view name) {
  const std::string folded = Folded(name);
  return folded.find("collate") != std::string::npos || folded.find("likel") != std::string::npos;
}

std::vector<SqlToken> Tokens(std::string_view text) {
  std::vector<SqlToken> tokens;
  size_t position = 0;
  for (SqlToken token = NextSqlToken(text, &position); token.kind != SqlTokenKind::kEnd;
       token = NextSqlToken(text, &position)) {
    tokens.push_back(token);
  }
  return tokens;
}

// The text of `text` from the start of token `first` to the end of token `last`.
std::string_view Span(std::string_view text, const SqlToken& first, const SqlToken& last) {
  const size_t begin = static_cast<size_t>(first.text.data() - text.data());
  const size_t end = static_cast<size_t>(last.text.data() - text.data()) + last.text.size();
  return text.substr(begin, end - begin);
}

// The expression that `expression` wraps in COLLATE clauses, in calls of
// likely(), unlikely() or likelihood() (its first argument) and in
// parentheses, at any depth; the expression itself when it wraps nothing.
std::string_view Unwrapped(std::string_view expression) {
  for (;;) {
    const std::vector<SqlToken> tokens = Tokens(expression);
    const size_t n = tokens.size();
    // COLLATE binds tighter than any operator, so a trailing "COLLATE name"
    // wraps everything before it only when what is left is one operand, which
    // the callers check.
    if (n >= 3 && IsSqlWord(tokens[n - 2], "collate") && tokens[n - 1].kind != SqlTokenKind::kOther) {
      expression = Span(expression, tokens[0], tokens[n - 3]);
      continue;
    }
    size_t open;
    if (n >= 3 && tokens[0].text == "(") {
      open = 0;
    } else if (n >= 4 && tokens[1].text == "(" &&
               (IsSqlWord(tokens[0], "likely") || IsSqlWord(tokens[0], "unlikely") ||
                IsSqlWord(tokens[0], "likelihood"))) {
      open = 1;
    } else {
      return expression;
    }
    // The parenthesis that closes tokens[open] must be the last token.
    size_t close = n;
    size_t comma = n;
    int depth = 0;
    for (size_t i = open; i < n && close == n; ++i) {
      if (tokens[i].text == "(") {
        ++depth;
      } else if (tokens[i].text == ")") {
        if (--depth == 0) close = i;
      } else if (tokens[i].text == "," && depth == 1 && comma == n) {
        comma = i;
      }
    }
    if (close != n - 1) return expression;
    // Parentheses around a list are a row value, not a wrapper.
    if (open == 0 && comma != n) return expression;
    const size_t last = comma != n ? comma : close;
    if (last == open + 1) return expression;
    expression = Span(expression, tokens[open + 1], tokens[last - 1]);
  }
}

// True when the tokens name a column: name, table.name or schema.table.name.
bool IsColumnReference(const std::vector<SqlToken>& tokens) {
  if (tokens.size() != 1 && tokens.size() != 3 && tokens.size() != 5) return false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const bool name = tokens[i].kind == SqlTokenKind::kWord || tokens[i].kind == SqlTokenKind::kQuoted;
    if (i % 2 == 0 ? !name : tokens[i].text != ".") return false;
  }
  return true;
}

// True when the one-token expression is a bare keyword that stands for a
// value, not a column, where no column of that name exists.
bool IsLiteralWord(const std::vector<SqlToken>& tokens) {
  if (tokens.size() != 1) return false;
  for (std::string_view word :
       {"null", "true", "false", "current_time", "current_date", "current_timestamp"}) {
    if (IsSqlWord(tokens[0], word)) return true;
  }
  return false;
}

// True when the tokens starting at `from` in `sql` end exactly at `end`.
bool EndsOnToken(std::string_view sql, size_t from, size_t end) {
  size_t position = from;
  for (;;) {
    const SqlToken token = NextSqlToken(sql, &position);
    if (token.kind == SqlTokenKind::kEnd || position > end) return false;
    if (position == end) return true;
  }
}

// `sql` with each occurrence of the expression text `from` that stands in
// the text as tokens (not inside a quoted name, a string or a comment)
// replaced by `to`; empty when there is none.
std::string Replaced(std::string_view sql, std::string_view from, std::string_view to) {
  std::string replaced;
  size_t copied = 0;
  size_t position = 0;
  for (SqlToken token = NextSqlToken(sql, &position); token.kind != SqlTokenKind::kEnd;
       token = NextSqlToken(sql, &position)) {
    const size_t at = static_cast<size_t>(token.text.data() - sql.data());
    if (sql.compare(at, from.size(), from) != 0 || !EndsOnToken(sql, at, at + from.size())) continue;
    replaced.append(sql.substr(copied, at - copied));
    replaced.append(to);
    copied = at + from.size();
    position = copied;
  }
  if (copied == 0) return std::string();
  replaced.append(sql.substr(copied));
  return replaced;
}

// The name CREATE TABLE ... AS starts from for column `column`, whose name
// SQLite gives as `name`: the name itself, unless it is the text of a column
// reference in wrappers. Then the name is that of the column, which a second
// statement shows: the query's text with the wrapped expression replaced by
// the bare reference, prepared and never stepped.
std::string BaseName(sqlite3_stmt* statement, int column, std::string_view name) {
  if (!MayBeWrapped(name)) return std::string(name);
  const std::string_view inner = Unwrapped(name);
  const std::vector<SqlToken> reference = Tokens(inner);
  if (inner.size() == name.size() || !IsColumnReference(reference)) return std::string(name);
  const char* sql = sqlite3_sql(statement);
  const std::string probeText = Replaced(sql ? sql : "", name, inner);
  if (probeText.empty()) return std::string(name);
  sqlite3_stmt* probe = nullptr;
  std::string base(name);
  if (sqlite3_prepare_v2(sqlite3_db_handle(statement), probeText.c_str(), -1, &probe, nullptr) == SQLITE_OK &&
      probe && sqlite3_column_count(probe) == sqlite3_column_count(statement)) {
    const char* probeName = sqlite3_column_name(probe, column);
    if (!probeName) {
      // Out of memory: the name stays.
    } else if (sqlite3_column_table_name(probe, column)) {
      base = probeName;  // a column of a table, perhaps through views and subqueries
    } else if (IsLiteralWord(reference)) {
      // NULL, TRUE, ...: a value, named by its text.
    } else if (reference.size() == 1 && reference[0].text.front() == '"' && inner == probeName) {
      // A double-quoted name that names no column is read as a string.
    } else {
      base = probeName;  // a column of a subquery, view or common table expression
    }
  }
  sqlite3_finalize(probe);
  return base;
}

bool IsTrueOrFalse(std::string_view name) {
  return text::EqualNoCase(name, "true") || text::EqualNoCase(name, "false");
}

}  // namespace

std::vector<std::string> UniqueColumnNames(std::vector<std::string> names) {
  std::unordered_set<std::string> taken;  // the names given so far, case folded
  for (size_t i = 0; i < names.size(); ++i) {
    std::string& name = names[i];
    if (IsTrueOrFalse(name)) name = "column" + std::to_string(i + 1);
    for (unsigned int count = 1; taken.count(Folded(name)) != 0; ++count) {
      // A name that already ends in ":digits" (or a bare ":") loses them.
      size_t keep = name.size();
      if (keep > 0) {
        size_t j = keep - 1;
        while (j > 0 && name[j] >= '0' && name[j] <= '9') --j;
        if (name[j] == ':') keep = j;
      }
      name = name.substr(0, keep) + ":" + std::to_string(count);
    }
    taken.insert(Folded(name));
  }
  return names;
}

std::vector<std::string> TableColumnNames(sqlite3_stmt* statement) {
  const int columns = sqlite3_column_count(statement);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(columns));
  for (int column = 0; column < columns; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    names.push_back(BaseName(statement, column, name ? name : ""));
  }
  return UniqueColumnNames(std::move(names));
}

}  // namespace kelm::server
