#include "tools/shell_catalog.h"

#include <algorithm>

#include "tools/shell_text.h"

namespace shell {
namespace {

// " AND (column LIKE 'pattern')" for each column, or nothing for an empty
// pattern.
std::string LikeFilter(std::string_view pattern, std::initializer_list<const char*> columns) {
  if (pattern.empty()) return std::string();
  std::string filter = " AND (";
  bool first = true;
  for (const char* column : columns) {
    if (!first) filter += " OR ";
    first = false;
    filter += column;
    filter += " LIKE ";
    filter += TextLiteral(pattern);
  }
  filter += ")";
  return filter;
}

constexpr char kNotSqlite[] = " NOT LIKE 'sqlite\\_%' ESCAPE '\\'";

}  // namespace

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  quoted.push_back('"');
  return quoted;
}

std::string TextLiteral(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string literal = "CAST(X'";
    for (unsigned char c : text) {
      literal.push_back(kHex[c >> 4]);
      literal.push_back(kHex[c & 0xF]);
    }
    literal += "' AS TEXT)";
    return literal;
  }
  std::string literal = "'";
  for (char c : text) {
    literal.push_back(c);
    if (c == '\'') literal.push_back('\'');
  }
  literal.push_back('\'');
  return literal;
}

std::string TablesQuery(std::string_view pattern) {
  return std::string("SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') AND name") + kNotSqlite +
         LikeFilter(pattern, {"name"}) + " ORDER BY name";
}

std::string SchemaQuery(std::string_view pattern) {
  return std::string("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name") + kNotSqlite +
         LikeFilter(pattern, {"name", "tbl_name"}) + " ORDER BY rowid";
}

std::string IndexesQuery(std::string_view pattern) {
  return std::string(
             "SELECT i.name FROM sqlite_schema AS t, pragma_index_list(t.name) AS i "
             "WHERE t.type = 'table' AND t.name") +
         kNotSqlite + LikeFilter(pattern, {"t.name"}) + " ORDER BY i.name";
}

std::string NameColumns(const std::vector<std::string>& names, size_t width) {
  if (names.empty()) return std::string();
  size_t widest = 0;
  for (const std::string& name : names) widest = std::max(widest, DisplayWidth(name));
  const size_t columnWidth = widest + 2;
  const size_t columns = std::max<size_t>(1, (width + 2) / columnWidth);
  const size_t rows = (names.size() + columns - 1) / columns;
  std::string text;
  for (size_t r = 0; r < rows; ++r) {
    std::string line;
    for (size_t c = 0; c < columns; ++c) {
      const size_t k = c * rows + r;
      if (k >= names.size()) break;
      if (c > 0) line.append(columnWidth - DisplayWidth(names[k - rows]), ' ');
      line += names[k];
    }
    text += line;
    text.push_back('\n');
  }
  return text;
}

std::string DumpTablesQuery(std::string_view pattern) {
  return std::string(
             "SELECT l.name, l.type, l.wr, s.sql FROM pragma_table_list AS l "
             "JOIN sqlite_schema AS s ON s.name = l.name "
             "WHERE l.schema = 'main' AND l.type IN ('table', 'virtual') AND l.name") +
         kNotSqlite + LikeFilter(pattern, {"l.name"}) + " ORDER BY s.rowid";
}

std::string DumpOthersQuery(std::string_view pattern) {
  return std::string(
             "SELECT type, sql FROM sqlite_schema "
             "WHERE type IN ('index', 'trigger', 'view') AND sql IS NOT NULL AND name") +
         kNotSqlite + LikeFilter(pattern, {"tbl_name"}) + " ORDER BY rowid";
}

std::string InsertColumnsQuery(std::string_view table) {
  return "SELECT name FROM pragma_table_xinfo(" + TextLiteral(table) + ") WHERE hidden = 0 ORDER BY cid";
}

std::string QuotedRowsQuery(std::string_view table, const std::vector<std::string>& columns,
                            std::string_view order) {
  std::string query = "SELECT ";
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string column = QuoteIdentifier(columns[c]);
    if (c > 0) query += ", ";
    // quote() stops a text at its first NUL byte; such a text is written
    // as the text of its bytes.
    query += "CASE WHEN typeof(" + column + ") = 'text' AND instr(" + column +
             ", char(0)) > 0 THEN 'CAST(' || quote(CAST(" + column + " AS BLOB)) || ' AS TEXT)' ELSE quote(" +
             column + ") END";
  }
  query += " FROM " + QuoteIdentifier(table);
  if (!order.empty()) {
    query.push_back(' ');
    query += order;
  }
  return query;
}

std::string PlainRowsQuery(std::string_view table, const std::vector<std::string>& columns,
                           std::string_view order) {
  std::string query = "SELECT ";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) query += ", ";
    query += QuoteIdentifier(columns[c]);
  }
  query += " FROM " + QuoteIdentifier(table);
  if (!order.empty()) {
    query.push_back(' ');
    query += order;
  }
  return query;
}

std::string_view ReadableLiteral(std::string_view literal) {
  if (literal == "Inf") return "9.0e+999";
  if (literal == "-Inf") return "-9.0e+999";
  return literal;
}

std::string InsertPrefix(std::string_view table, const std::vector<std::string>& columns) {
  std::string prefix = "INSERT INTO " + QuoteIdentifier(table) + "(";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) prefix.push_back(',');
    prefix += QuoteIdentifier(columns[c]);
  }
  prefix += ") VALUES";
  return prefix;
}

}  // namespace shell
