// The names a query's result columns get: those that CREATE TABLE ... AS
// gives the columns of a table it makes from the query, which is what clients
// of SELECT have always seen.
//
// SQLite names a result column, as sqlite3_column_name reports it, by its AS
// alias, by the column it refers to, or by the text of its expression. A table
// made from the query names its columns the same way but for three rules:
// - a reference to a column wrapped in COLLATE or in likely(), unlikely() or
//   likelihood() is named after the column, not after the text;
// - a name that is "true" or "false" (in any letter case) becomes "columnN",
//   N counting the columns from 1;
// - a name equal to an earlier one without regard to ASCII letter case gets
//   ":1", ":2", ... in place of any ":digits" it already ends in, the first
//   number that makes it unique. (Where SQLite, after ":4", draws a random
//   number, the next free number is taken.)
//
// Safe from any thread that may use the statement's connection; the first
// rule may prepare (never step) another statement on it.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace kelm::server {

// The names, in order, of the result columns of the prepared `statement`.
std::vector<std::string> TableColumnNames(sqlite3_stmt* statement);

// The names that the table-making rules above (the second and third) give
// columns that SQLite names `names`.
std::vector<std::string> UniqueColumnNames(std::vector<std::string> names);

}  // namespace kelm::server
