#include "tools/shell_diagnose.h"

#include <climits>

namespace shell {
namespace {

bool IsSyntaxMessage(std::string_view message) {
  return message.find("syntax error") != std::string_view::npos ||
         message.find("incomplete input") != std::string_view::npos ||
         message.find("unrecognized token") != std::string_view::npos;
}

}  // namespace

std::string SyntaxChecker::Explain(const kelm::Status& status, std::string_view sql) {
  if (status.code != SQLITE_ERROR || sql.size() > INT_MAX) return status.message;
  sqlite3* db = scratch_.get();
  if (db == nullptr) return status.message;
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  sqlite3_finalize(statement);
  if (rc == SQLITE_OK) return status.message;
  const std::string_view message = sqlite3_errmsg(db);
  return IsSyntaxMessage(message) ? std::string(message) : status.message;
}

}  // namespace shell
