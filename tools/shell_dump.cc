// .dump: SQL text that rebuilds tables, their rows and what belongs to them
// (indexes, triggers, views), fed to kelmsql or to SQLite. Values are written
// as SQL literals (see Shell::TableLiterals): from the typed values where the
// server sends them, by quote() otherwise; either way NULL stays apart from
// the empty text, blobs keep their bytes and reals their value. A virtual table
// is written as its CREATE VIRTUAL TABLE and its rows, never as its shadow
// tables, so rebuilding needs no writable_schema.
#include <cstring>

#include "tools/shell_catalog.h"
#include "tools/shell_session.h"

namespace shell {

kelm::Status Shell::Dump(const std::string& pattern, std::FILE* out) {
  struct Table {
    std::string name;
    bool isVirtual;
    bool withoutRowid;
  };
  std::vector<Table> tables;
  std::vector<std::string> creates;
  kelm::Status status = ForEachRow(DumpTablesQuery(pattern), [&](const kelm::Row& row) {
    tables.push_back({row[0].ToText(), row[1].ToText() == "virtual", row[2].ToText() == "1"});
    creates.push_back(row[3].ToText());
    return true;
  });
  if (!status.ok()) return status;

  // Foreign keys are not checked while the rows go in, in whatever order
  // the tables come.
  std::fputs("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n", out);
  for (size_t t = 0; t < tables.size(); ++t) {
    std::fprintf(out, "%s;\n", creates[t].c_str());
    status = DumpTable(tables[t].name, tables[t].isVirtual, tables[t].withoutRowid, out);
    if (!status.ok()) return status;
  }

  // AUTOINCREMENT's counters, which may stand above the largest key.
  std::vector<std::string> sequence;
  status = FirstColumn("SELECT name FROM sqlite_schema WHERE name = 'sqlite_sequence'", &sequence);
  if (!status.ok()) return status;
  if (!sequence.empty()) {
    const std::string where =
        pattern.empty() ? "ORDER BY rowid" : "WHERE name LIKE " + TextLiteral(pattern) + " ORDER BY rowid";
    status = TableLiterals("sqlite_sequence", {"name", "seq"}, where,
                           [&](const std::vector<std::string_view>& literals) {
                             const std::string name(literals[0]);
                             const std::string seq(literals[1]);
                             std::fprintf(out,
                                          "DELETE FROM sqlite_sequence WHERE name = %s;\n"
                                          "INSERT INTO sqlite_sequence(name,seq) VALUES(%s,%s);\n",
                                          name.c_str(), name.c_str(), seq.c_str());
                             return true;
                           });
    if (!status.ok()) return status;
  }

  // Indexes, triggers and views after the rows: triggers must not fire
  // while the rows go in, and an index is built faster at once.
  status = ForEachRow(DumpOthersQuery(pattern), [&](const kelm::Row& row) {
    std::fprintf(out, "%s;\n", row[1].ToText().c_str());
    return true;
  });
  if (!status.ok()) return status;
  std::fputs("COMMIT;\n", out);
  return status;
}

kelm::Status Shell::DumpTable(const std::string& name, bool isVirtual, bool withoutRowid, std::FILE* out) {
  std::vector<std::string> columns;
  kelm::Status status = FirstColumn(InsertColumnsQuery(name), &columns);
  if (!status.ok() || columns.empty()) return status;
  std::string order = withoutRowid ? "" : "ORDER BY rowid";
  if (isVirtual) {
    // A virtual table's rowid is part of its rows where it has one (the
    // full-text tables' document ids); some modules have none.
    std::vector<std::string> probe;
    const bool hasRowid = FirstColumn("SELECT rowid FROM " + QuoteIdentifier(name) + " LIMIT 0", &probe).ok();
    if (!Connected()) return kelm::Status{kelm::kErrorClosed, "the connection was lost"};
    if (hasRowid) {
      columns.insert(columns.begin(), "rowid");
    } else {
      order.clear();
    }
  }
  const std::string prefix = InsertPrefix(name, columns);
  std::string line;
  return TableLiterals(name, columns, order, [&](const std::vector<std::string_view>& literals) {
    line = prefix;
    line.push_back('(');
    for (size_t c = 0; c < literals.size(); ++c) {
      if (c > 0) line.push_back(',');
      line.append(literals[c]);
    }
    line.append(");\n");
    std::fwrite(line.data(), 1, line.size(), out);
    return true;
  });
}

}  // namespace shell
