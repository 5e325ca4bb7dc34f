#include "engine/typed_row.h"

namespace kelm::server {

int32_t ReadTypedRow(sqlite3_stmt* statement, std::vector<WireValue>* values, size_t* bytes) {
  // Read at every row: a first step that found the schema changed prepares
  // the statement anew, perhaps with other columns.
  const int columns = sqlite3_column_count(statement);
  values->resize(static_cast<size_t>(columns));
  size_t total = 0;
  for (int column = 0; column < columns; ++column) {
    WireValue& value = (*values)[static_cast<size_t>(column)];
    value = WireValue{};
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_INTEGER:
        value.type = ValueType::kInteger;
        value.integer = sqlite3_column_int64(statement, column);
        break;
      case SQLITE_FLOAT:
        value.type = ValueType::kReal;
        value.real = sqlite3_column_double(statement, column);
        break;
      case SQLITE_TEXT: {
        value.type = ValueType::kText;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        const int length = sqlite3_column_bytes(statement, column);
        if (!text && length > 0) return SQLITE_NOMEM;
        value.bytes = std::string_view(text ? text : "", static_cast<size_t>(length));
        break;
      }
      case SQLITE_BLOB: {
        value.type = ValueType::kBlob;
        const void* blob = sqlite3_column_blob(statement, column);
        const int length = sqlite3_column_bytes(statement, column);
        if (!blob && length > 0) return SQLITE_NOMEM;
        value.bytes =
            std::string_view(blob ? static_cast<const char*>(blob) : "", static_cast<size_t>(length));
        break;
      }
      default:
        break;
    }
    total += wire::ValueSize(value.type, value.bytes.size());
  }
  *bytes = total;
  return SQLITE_OK;
}

}  // namespace kelm::server
