#include "tests/slt/kelm_engine.h"

namespace slt {

Outcome KelmEngine::FromStatus(const kelm::Status& status, std::string* error) const {
  if (status.ok()) return Outcome::kOk;
  *error = status.ToString();
  return status.code > 0 && client_.connected() ? Outcome::kError : Outcome::kBroken;
}

Outcome KelmEngine::Statement(std::string_view sql, std::string* error) {
  return FromStatus(client_.Exec(database_, sql), error);
}

Outcome KelmEngine::Query(std::string_view sql, QueryResult* result, std::string* error) {
  result->columns = 0;
  result->values.clear();
  kelm::Query query;
  const kelm::Status opened = client_.Select(database_, sql, &query);
  if (!opened.ok()) {
    if (query.handle != 0 && client_.connected()) (void)client_.Finalize(query.handle);
    return FromStatus(opened, error);
  }
  result->columns = query.columns.size();
  kelm::RowBatch batch;
  kelm::Status fetched;
  while (fetched.ok() && !batch.reachedEnd()) {
    fetched = client_.Fetch(query, kFetchRows, &batch);
    for (size_t row = 0; row < batch.rows(); ++row) {
      for (size_t column = 0; column < batch.columns(); ++column) {
        result->values.emplace_back(batch.value(row, column));
      }
    }
  }
  const kelm::Status finalized = client_.connected() ? client_.Finalize(query.handle) : fetched;
  if (!fetched.ok()) return FromStatus(fetched, error);
  return FromStatus(finalized, error);
}

}  // namespace slt
