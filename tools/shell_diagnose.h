// Words for a failed statement. The server answers a failure with its SQLite
// result code only, whose generic text for SQLITE_ERROR ("SQL logic error")
// says little; a syntax error, though, does not depend on the database, so
// the shell finds its exact text by compiling the statement locally in an
// empty in-memory database (compiling runs nothing).
//
// Threads: a SyntaxChecker is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "client/kelm_client.h"
#include "tools/shell_scratch.h"

namespace shell {

class SyntaxChecker {
 public:
  // The text for server status `status` (a positive code) of statement
  // `sql`: for SQLITE_ERROR, SQLite's message when the statement has a
  // syntax error (near "SELEC": syntax error, incomplete input, unrecognized
  // token); otherwise the status's own message.
  std::string Explain(const kelm::Status& status, std::string_view sql);

 private:
  ScratchDatabase scratch_;
};

}  // namespace shell
