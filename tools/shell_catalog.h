// The SQL behind the kelmsql shell's catalogue commands (.tables, .schema,
// .indexes) and .dump, built on SQLite's own catalogue: sqlite_schema and
// the pragma_* table-valued functions, read through SELECT. Also the SQL
// literals that .dump and .import write values as.
//
// Patterns are LIKE patterns (% and _, letter case ignored for ASCII), as
// the sqlite3 shell takes them. Names beginning with "sqlite_" are
// SQLite's own and left out.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// "name", with every " doubled.
std::string QuoteIdentifier(std::string_view name);

// The SQL literal of a text: 'text' with every ' doubled, or, when the text
// holds a NUL byte (which ends an SQL text on the server), CAST(X'...' AS
// TEXT) of its bytes.
std::string TextLiteral(std::string_view text);

// One column, name: the tables and views whose names match `pattern` (all
// when empty), by name.
std::string TablesQuery(std::string_view pattern);

// One column, sql: the CREATE statement of every object whose name, or
// whose table's name, matches `pattern` (all when empty), in the order they
// were made.
std::string SchemaQuery(std::string_view pattern);

// One column, name: the indexes of the tables whose names match `pattern`
// (all when empty), the ones SQLite makes for UNIQUE and PRIMARY KEY too.
std::string IndexesQuery(std::string_view pattern);

// Names laid out in columns down then across, each as wide as the widest
// name plus two blanks, as many columns as fit in `width` (at least one).
std::string NameColumns(const std::vector<std::string>& names, size_t width);

// --- .dump

// Columns name, type ("table" or "virtual"), wr (1 for WITHOUT ROWID), sql:
// the tables whose names match `pattern` (all when empty) in the order they
// were made, virtual tables' shadow tables left out (making the virtual
// table makes them again).
std::string DumpTablesQuery(std::string_view pattern);

// Columns type, sql: the indexes, triggers and views that belong to the
// tables whose names match `pattern` (all when empty), in the order they
// were made. Indexes SQLite makes by itself have no sql and are left out.
std::string DumpOthersQuery(std::string_view pattern);

// One column, name: the columns of `table` that an INSERT sets (neither
// hidden nor generated), in order.
std::string InsertColumnsQuery(std::string_view table);

// One row per row of `table`, one column per name of `columns`: each value
// as an SQL literal (NULL, an integer, a real, 'text', X'blob'), from SQL's
// quote(). `order` is appended ("ORDER BY rowid", or empty).
std::string QuotedRowsQuery(std::string_view table, const std::vector<std::string>& columns,
                            std::string_view order);

// One row per row of `table`, one column per name of `columns`, the values
// as they are. `order` is appended ("ORDER BY rowid", or empty).
std::string PlainRowsQuery(std::string_view table, const std::vector<std::string>& columns,
                           std::string_view order);

// A literal from quote() as SQL reads it back: quote() writes the infinite
// reals as Inf and -Inf, which SQL reads as names; 9.0e+999 reads as
// infinity. Every other literal is returned as it is.
std::string_view ReadableLiteral(std::string_view literal);

// The start of an INSERT into the `columns` of `table`:
// INSERT INTO "t"("a","b") VALUES. Rows of literals, "(1,'x')", follow.
std::string InsertPrefix(std::string_view table, const std::vector<std::string>& columns);

}  // namespace shell
