// The SQL Logic Test runner's engine on a kelmserver: statements through
// EXEC, queries through SELECT, FETCH to the end and FINALIZE, on one
// database handle of one connection.
//
// A KelmEngine borrows its client; use it from the thread that uses the
// client, while the client lives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/kelm_client.h"
#include "tests/slt/slt_runner.h"

namespace slt {

// Rows asked for per FETCH: a query's rows usually come in one reply.
inline constexpr int32_t kFetchRows = 1000;

class KelmEngine : public SqlEngine {
 public:
  // `database` is a handle that `client` obtained with USE.
  KelmEngine(kelm::Client& client, uint32_t database) : client_(client), database_(database) {}

  // kOk for status 0, kError for a server status (an SQLite result code),
  // kBroken when the connection failed.
  Outcome Statement(std::string_view sql, std::string* error) override;

  // As Statement; a result that fails while its rows are read is kError,
  // and the query is finalized whenever it was opened.
  Outcome Query(std::string_view sql, QueryResult* result, std::string* error) override;

 private:
  Outcome FromStatus(const kelm::Status& status, std::string* error) const;

  kelm::Client& client_;
  uint32_t database_;
};

}  // namespace slt
