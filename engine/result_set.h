// The held result of one query: every row, already in the form FETCH sends,
// the position FETCH has handed rows out to, and whether a FETCH has found
// the end. A SELECT's rows are in the original form (each value as its text
// up to its first NUL byte, NULL as the empty text, each followed by the
// column terminator 0xFF); the extension's QUERY holds typed rows
// (protocol/values.h: each value's type and exact bytes).
//
// Rows are kept whole in blocks of up to 1 MiB (a longer row gets a block of
// its own), filled in place and never copied or moved as the result grows;
// each block ends in the offsets where its rows end, so FETCH finds any number
// of rows without reading them and copies each block's part of a reply at
// once. A block is freed as soon as its last row has been handed out.
//
// Memory: every block is reserved in the memory share the set was made with
// (the share of the connection whose SELECT made it) before it is allocated,
// and given back when it is freed, whichever thread frees it: the set keeps
// the share alive, so it may outlive its connection.
//
// Threads: the SELECT that makes a set fills it on its own thread before
// anyone else can reach it (AppendRows). From then on Fetch and Release may
// be called from any thread; they take the set's lock, which is a leaf.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/values.h"
#include "services/memory_account.h"

namespace kelm::server {

// The form a set holds its rows in.
enum class RowForm { kText, kTyped };

class ResultSet {
 public:
  // An empty set whose memory is charged to `share` (to nobody when null).
  explicit ResultSet(std::shared_ptr<memory_account::Share> share);
  // Frees what the set still holds and gives it back to the share.
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  // Steps `statement` to its end and holds each of its rows. Returns 0;
  // otherwise the failed step's SQLite result code, SQLITE_NOMEM when the
  // share refuses the memory (or the system has none), or SQLITE_TOOBIG for a
  // row longer than a reply may carry (kMaxPayload), which is refused before
  // it is held. After a failure the set should be dropped.
  // REQUIRES: the set is reachable by no other thread yet.
  int32_t AppendRows(sqlite3_stmt* statement, RowForm form = RowForm::kText);

  // FETCH: replaces `rows` with the next rows, at most `wanted` of them and
  // none for `wanted` of 0 or less, stopping before the row that would take
  // `rows` past `replyLimit` bytes (so with a limit of kMaxPayload every
  // FETCH hands out a row while rows remain). Returns the reply's status: 0 while rows
  // may remain; kStatusEndOfRows (190) for the FETCH that found no next row
  // (with the last rows before it, if any) and for every FETCH after it;
  // kStatusNoQuery (1060) once the set is released.
  int32_t Fetch(int32_t wanted, size_t replyLimit, std::string* rows);

  // True when every row has been handed out.
  bool Drained();

  // Gives up every row and the memory at once (FINALIZE, or the clean-up of
  // a database's queries); a FETCH that comes later answers kStatusNoQuery.
  void Release();

 private:
  // A block of rows: row bytes from the front, and at its very end one
  // 32-bit offset per row (the offset just past the row), the first row's
  // last.
  struct Block {
    char* bytes = nullptr;  // from malloc
    size_t capacity = 0;    // bytes addressable; the row ends sit at its end
    size_t charged = 0;     // bytes reserved in the share for it
    size_t used = 0;        // row bytes at the front
    uint32_t rows = 0;
  };

  static size_t RowEnd(const Block& block, uint32_t row);
  int32_t AppendRow(sqlite3_stmt* statement, int columns);
  int32_t AppendTypedRow(sqlite3_stmt* statement, int columns);
  // Room at the end of the last block for a row of `bytes` (a new block when
  // it has none), or null; CommitRow then counts the row.
  char* RowSpace(size_t bytes);
  void CommitRow(size_t bytes);
  bool AddBlock(size_t minimum);
  bool AllocateBlock(size_t capacity);
  void TrimLastBlock();
  void FreeBlock(Block& block);

  const std::shared_ptr<memory_account::Share> share_;
  std::mutex lock_;
  // Guarded by lock_ once the set is shared; before, used by its maker only.
  std::vector<Block> blocks_;
  size_t nextBlock_ = 0;   // the block of the next row to hand out; those before are freed
  uint32_t nextRow_ = 0;   // that row, within its block
  int32_t endStatus_ = 0;  // 0, or kStatusEndOfRows once a FETCH found the end
  bool released_ = false;
  // Used by AppendRows only (before the set is shared).
  size_t nextBlockBytes_;                 // the size the next block asks for
  std::vector<std::string_view> values_;  // the current row's values (text form)
  std::vector<char> realTexts_;           // room for the texts of its REAL values
  std::vector<WireValue> typed_;          // the same in the typed form
};

}  // namespace kelm::server
