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

SyntaxChecker::~SyntaxChecker() { sqlite3_close(db_); }

std::string SyntaxChecker::Explain(const kelm::Status& status, std::string_view sql) {
  if (status.code != SQLITE_ERROR || sql.size() > INT_MAX) return status.message;
  if (db_ == nullptr &&
      sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return status.message;
  }
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  sqlite3_finalize(statement);
  if (rc == SQLITE_OK) return status.message;
  const std::string_view message = sqlite3_errmsg(db_);
  return IsSyntaxMessage(message) ? std::string(message) : status.message;
}

}  // namespace shell
