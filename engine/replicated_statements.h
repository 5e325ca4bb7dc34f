// The statements a replicated database refuses before they reach the
// cluster: what dqlite cannot run, or runs only to crash its node, or what
// would change settings the cluster fixes for every node.
//
//   - ATTACH and DETACH (a replicated database has no other files), VACUUM
//     in every form (VACUUM INTO writes a file on the leader's machine);
//   - the PRAGMAs that set or report the file's layout and durability, read
//     or written, in any spelling, schema or call form, also as table-valued
//     functions (pragma_page_size): journal_mode and page_size crash dqlite
//     1.11's node; synchronous, locking_mode, the WAL and journal controls,
//     auto_vacuum and mmap_size are the cluster's own; foreign_keys is on for
//     every node;
//   - what would reach beyond the database, the node running inside the
//     server's process on the same SQLite: the PRAGMAs hard_heap_limit,
//     soft_heap_limit, temp_store_directory, data_store_directory and
//     busy_timeout (it would stall the node's thread), and the functions
//     fts3_tokenizer and load_extension.
//
// Each statement of a text is compiled, not run, on a scratch in-memory
// connection whose authorizer reports what the statement does, so that
// comments, quoting and letter case change nothing.
//
// Threads: one checker per thread at a time (it owns its connection).
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelm::server {

class ReplicatedStatementCheck {
 public:
  ReplicatedStatementCheck();
  ~ReplicatedStatementCheck();
  ReplicatedStatementCheck(const ReplicatedStatementCheck&) = delete;
  ReplicatedStatementCheck& operator=(const ReplicatedStatementCheck&) = delete;

  // Why the cluster cannot run some statement of `sql`, for the client; or
  // nullopt when it may. A statement that does not compile here (it names
  // tables this scratch connection lacks) is none of the refused kinds,
  // which compile without a schema, and is left to the cluster.
  std::optional<std::string> Refusal(std::string_view sql);

 private:
  sqlite3* scratch_ = nullptr;
  std::string refusal_;  // set by the authorizer while a statement compiles
  static int Authorize(void* self, int action, const char* third, const char* fourth, const char* schema,
                       const char* trigger);
};

}  // namespace kelm::server
