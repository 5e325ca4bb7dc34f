/*
 * Feeds rows already read from dqlite to a ResultSet by letting SQLite step over them as if they
 * were a table. AppendTo finds or makes a virtual table with as many columns as the rows have,
 * points current_ at them and has the set step a cached SELECT. SQLite then calls back Filter,
 * Eof, Column and Next, which read through current_ without copying the rows. The rows must
 * therefore stay alive and unchanged until AppendTo has reset the statement.
 */
#include "engine/replicated_rows.h"

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace kelm::server {

// The virtual table "kelm_rows(N)": N columns over the rows a RowSource is
// appending.
struct RowsModule {
  // The SQLite base must stay the first member here and in Cursor: SQLite hands back pointers to
  // it, which are cast to the whole struct.
  struct Table {
    sqlite3_vtab base;
    RowSource* source;
  };
  struct Cursor {
    sqlite3_vtab_cursor base;
    size_t row;
  };

  // Needs current_ set; SQLite asks for a column only after Eof has answered false, which rules
  // out null.
  static const dqlite::Rows& RowsOf(sqlite3_vtab_cursor* cursor) {
    return *reinterpret_cast<Table*>(cursor->pVtab)->source->current_;
  }

  static int Connect(sqlite3* db, void* source, int argc, const char* const* argv, sqlite3_vtab** out,
                     char**) {
    // SQLite puts the module, schema and table names in argv[0] to argv[2], so the N of
    // kelm_rows(N) is argv[3]. A missing or non-numeric N becomes 0 and is refused.
    const int columns = argc > 3 ? std::atoi(argv[3]) : 0;
    if (columns <= 0) return SQLITE_ERROR;
    std::string schema = "CREATE TABLE x(";
    // For N = 3 this gives "CREATE TABLE x(c0, c1, c2)". The columns have no declared type, as one
    // column may hold values of several types.
    for (int column = 0; column < columns; ++column) {
      schema += (column == 0 ? "c" : ", c") + std::to_string(column);
    }
    schema += ")";
    const int status = sqlite3_declare_vtab(db, schema.c_str());
    if (status != SQLITE_OK) return status;
    auto* table = static_cast<Table*>(sqlite3_malloc(sizeof(Table)));
    if (!table) return SQLITE_NOMEM;
    *table = Table{{}, static_cast<RowSource*>(source)};
    *out = &table->base;
    return SQLITE_OK;
  }
  static int Disconnect(sqlite3_vtab* table) {
    sqlite3_free(table);
    return SQLITE_OK;
  }
  // No constraint is taken up, so each scan is a full one in the rows' own order.
  static int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
    info->estimatedCost = 1;
    return SQLITE_OK;
  }
  static int Open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* cursor = static_cast<Cursor*>(sqlite3_malloc(sizeof(Cursor)));
    if (!cursor) return SQLITE_NOMEM;
    *cursor = Cursor{{}, 0};
    *out = &cursor->base;
    return SQLITE_OK;
  }
  static int Close(sqlite3_vtab_cursor* cursor) {
    sqlite3_free(cursor);
    return SQLITE_OK;
  }
  static int Filter(sqlite3_vtab_cursor* cursor, int, const char*, int, sqlite3_value**) {
    reinterpret_cast<Cursor*>(cursor)->row = 0;
    return SQLITE_OK;
  }
  static int Next(sqlite3_vtab_cursor* cursor) {
    ++reinterpret_cast<Cursor*>(cursor)->row;
    return SQLITE_OK;
  }
  static int Eof(sqlite3_vtab_cursor* cursor) {
    const auto* source = reinterpret_cast<Table*>(cursor->pVtab)->source;
    // With no rows being appended the table reads as empty.
    return !source->current_ || reinterpret_cast<Cursor*>(cursor)->row >= source->current_->rows.size();
  }
  static int Column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column) {
    const std::vector<dqlite::Value>& row = RowsOf(cursor).rows[reinterpret_cast<Cursor*>(cursor)->row];
    // A row shorter than the table's width is filled up with NULLs.
    if (static_cast<size_t>(column) >= row.size()) {
      sqlite3_result_null(context);
      return SQLITE_OK;
    }
    const dqlite::Value& value = row[static_cast<size_t>(column)];
    if (const int64_t* integer = std::get_if<int64_t>(&value)) {
      sqlite3_result_int64(context, *integer);
    } else if (const double* real = std::get_if<double>(&value)) {
      sqlite3_result_double(context, *real);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, which relies on the rows
      // outliving the scan.
      sqlite3_result_text64(context, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const dqlite::Blob* blob = std::get_if<dqlite::Blob>(&value)) {
      sqlite3_result_blob64(context, blob->bytes.data(), blob->bytes.size(), SQLITE_STATIC);
    } else {
      sqlite3_result_null(context);
    }
    return SQLITE_OK;
  }
  static int Rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
    *rowid = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cursor)->row);
    return SQLITE_OK;
  }

  static const sqlite3_module* Module() {
    static const sqlite3_module module = [] {
      sqlite3_module made{};
      // xUpdate stays null, which makes the table read-only.
      made.xCreate = Connect;
      made.xConnect = Connect;
      made.xBestIndex = BestIndex;
      made.xDisconnect = Disconnect;
      made.xDestroy = Disconnect;
      made.xOpen = Open;
      made.xClose = Close;
      made.xFilter = Filter;
      made.xNext = Next;
      made.xEof = Eof;
      made.xColumn = Column;
      made.xRowid = Rowid;
      return made;
    }();
    return &module;
  }
};

RowSource::RowSource() {
  // The module gets `this` as its client data, which Connect stores in each table, so the
  // RowSource must keep its address.
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      sqlite3_create_module_v2(db_, "kelm_rows", RowsModule::Module(), this, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

RowSource::~RowSource() {
  // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until they
  // were finalized.
  for (auto& [columns, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

int32_t RowSource::AppendTo(const dqlite::Rows& rows, ResultSet& result, RowForm form) {
  if (rows.columns.empty() || rows.rows.empty()) return SQLITE_OK;
  if (!db_) return SQLITE_NOMEM;
  // A reference into the map, so preparing below fills the cache entry itself. Rows of 2 and then
  // 5 columns make temp.rows_2 and temp.rows_5, each reused for later rows of its width.
  sqlite3_stmt*& statement = statements_[rows.columns.size()];
  if (!statement) {
    const std::string table = "temp.rows_" + std::to_string(rows.columns.size());
    const std::string create =
        "CREATE VIRTUAL TABLE " + table + " USING kelm_rows(" + std::to_string(rows.columns.size()) + ")";
    int status = sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr);
    if (status == SQLITE_OK) {
      status = sqlite3_prepare_v2(db_, ("SELECT * FROM " + table).c_str(), -1, &statement, nullptr);
    }
    if (status != SQLITE_OK) {
      statements_.erase(rows.columns.size());
      return status;
    }
  }
  current_ = &rows;
  const int32_t status = result.AppendRows(statement, form);
  // Reset after a failure too: it ends the scan, so the next AppendTo begins at row 0 and no
  // cursor stays open on rows the caller may free.
  sqlite3_reset(statement);
  current_ = nullptr;
  return status;
}

}  // namespace kelm::server
