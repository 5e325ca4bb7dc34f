// The held result of one query: every row, already in the form FETCH sends,
// the position FETCH has handed rows out to, and whether a FETCH has found
// the end. A SELECT's rows are in the original form (each value as its text
// up to its first NUL byte, NULL as the empty text, each followed by the
// column terminator 0xFF); the extension's QUERY holds typed rows
// (wire/values.h: each value's type and exact bytes).
//
// Rows are kept whole in blocks of up to 1 MiB (a longer row gets a block of
// its own), filled in place and never copied or moved as the result grows;
// each block ends in the offsets where its rows end, so FETCH finds any number
// of rows without reading them and copies each block's part of a reply at
// once. A block is freed as soon as its last row has been handed out.
//
// A SELECT's rows may be made on several cores (AppendTextRows): the
// stepping thread copies each row's typed values into a batch, and the
// threads of a TextPool (engine/text_pool.h) turn each batch into a block of
// text while stepping goes on. A FETCH that reaches a block whose text is
// not made yet makes it itself or waits for the thread making it. The rows
// and their text are those AppendRows holds, byte for byte.
//
// Memory: every block is reserved in the memory share the set was made with
// (the share of the connection whose SELECT made it) before it is allocated,
// and given back when it is freed, whichever thread frees it: the set keeps
// the share alive, so it may outlive its connection. A batch's typed values
// are reserved the same way until their text is made, and so is the room
// its text may take at most, cut to what it took once it is made.
//
// Threads: the SELECT that makes a set fills it on its own thread before
// anyone else can reach it (AppendRows, AppendTextRows), while the pool's
// threads may make the text of its batches. From then on Fetch and Release
// may be called from any thread; they take the set's lock, under which only
// the pool's lock is taken (to post or cancel its batches).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/text_pool.h"
#include "platform/mutex.h"
#include "services/memory_account.h"
#include "wire/values.h"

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

  // The same in the text form, the text made on `pool`'s threads from
  // batches of at most `batchRows` rows (and at most 64 KiB of typed values;
  // a longer row is held as text at once). With a pool of no threads, this
  // is AppendRows. The set answers for its batches in the pool until it is
  // released or dropped. REQUIRES: as AppendRows; `pool` outlives the set.
  int32_t AppendTextRows(sqlite3_stmt* statement, TextPool& pool, size_t batchRows = SIZE_MAX);

  // FETCH: replaces `rows` with the next rows, at most `wanted` of them and
  // none for `wanted` of 0 or less, stopping before the row that would take
  // `rows` past `replyLimit` bytes (so with a limit of kMaxPayload every
  // FETCH hands out a row while rows remain). Returns the reply's status: 0 while rows
  // may remain; kStatusEndOfRows (190) for the FETCH that found no next row
  // (with the last rows before it, if any) and for every FETCH after it;
  // kStatusNoQuery (1060) once the set is released.
  int32_t Fetch(int32_t wanted, size_t replyLimit, std::string* rows);

  // A FETCH reply's rows, and their gzip form where it was made ahead:
  // gzip::Compress's output, empty where the compressor declined them.
  struct FetchedRows {
    std::string rows;
    std::optional<std::string> gzipped;
    double gzipSeconds = 0;  // what making the gzip form took
  };
  // Fetch, for a client that reads reply after reply: after a reply of some
  // size, the next replies of as many rows are copied out ahead on the pool
  // (while the share has room for them), and compressed there while
  // NoteCompressed says that replies go out compressed. A FETCH that asks
  // for other rows drops them.
  int32_t FetchAhead(int32_t wanted, size_t replyLimit, FetchedRows* reply);
  // Whether the last reply of this set's rows went out compressed.
  void NoteCompressed(bool compressed);

  // True when every row has been handed out.
  bool Drained();

  // Gives up every row and the memory at once (FINALIZE, or the clean-up of
  // a database's queries); a FETCH that comes later answers kStatusNoQuery.
  void Release();

 private:
  // A block of rows: row bytes from the front, and at its very end one
  // 32-bit offset per row (the offset just past the row), the first row's
  // last. A block made from a batch, whose rows are counted before its text
  // is made, has the offsets first instead, in order, and its text after
  // them (so the room its text did not take is never touched and is cut
  // off as it is); it holds the batch's typed values until its text is
  // made, and room for the longest text they may have.
  enum class BlockState : uint8_t {
    kReady,       // its rows are text
    kWaiting,     // its text is not made, and nobody makes it yet
    kConverting,  // a thread of the pool makes its text
  };
  struct Block {
    char* bytes = nullptr;  // from malloc
    size_t capacity = 0;    // bytes addressable; the row ends sit at its end
    size_t charged = 0;     // bytes reserved in the share for it
    size_t used = 0;        // row bytes at the front
    uint32_t rows = 0;
    bool endsAhead = false;  // the row ends come first
    BlockState state = BlockState::kReady;
    char* typed = nullptr;  // from malloc: the batch's typed values, until the text is made
    size_t typedUsed = 0;
    size_t typedCharged = 0;
  };
  // The batch the stepping thread fills, not yet in the set.
  struct Batch {
    char* typed = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    uint32_t rows = 0;
    size_t textBytes = 0;  // the most its text may take, row ends left out
  };

  // A row of the set: the block and the row within it.
  struct Position {
    size_t block = 0;
    uint32_t row = 0;
  };
  // What a FETCH from a position takes: the position after its rows, and
  // whether it found the end.
  struct Extent {
    Position to;
    size_t bytes = 0;
    uint32_t rows = 0;
    bool ended = false;
  };
  struct Part {
    const char* bytes;
    size_t size;
  };
  // A reply made ahead, from the end of the one before it.
  struct Ahead {
    uint64_t made;  // its number, for the thread that makes it to find it
    int32_t wanted;
    size_t limit;
    Extent extent;
    std::string rows;
    std::optional<std::string> gzipped;
    double gzipSeconds;
    bool done;       // rows and gzipped are set
    size_t charged;  // bytes reserved in the share for it
  };

  static size_t RowEnd(const Block& block, uint32_t row);  // from the start of the block's text
  static const char* TextOf(const Block& block);
  Extent Measure(Position from, uint32_t wanted, size_t replyLimit, std::vector<Part>* parts) const
      KELM_REQUIRES(lock_);
  int32_t FetchHere(int32_t wanted, size_t replyLimit, std::string* rows) KELM_REQUIRES(lock_);
  void MoveTo(const Extent& extent) KELM_REQUIRES(lock_);
  void DropAhead() KELM_REQUIRES(lock_);
  void PlanAhead(int32_t wanted, size_t replyLimit, size_t replyBytes) KELM_REQUIRES(lock_);
  void MakeAhead(int32_t wanted, size_t replyLimit, uint64_t generation) KELM_EXCLUDES(lock_);
  // The row in its text form, at the end of the last block, or in a block
  // of its own when `ownBlock` is set.
  int32_t AppendRow(sqlite3_stmt* statement, int columns, bool ownBlock) KELM_REQUIRES(lock_);
  int32_t AppendTypedRow(sqlite3_stmt* statement, int columns) KELM_REQUIRES(lock_);
  // Room at the end of the last block for a row of `bytes` (a new block when
  // it has none), or null; CommitRow then counts the row.
  char* RowSpace(size_t bytes) KELM_REQUIRES(lock_);
  void CommitRow(size_t bytes) KELM_REQUIRES(lock_);
  bool AddBlock(size_t minimum) KELM_REQUIRES(lock_);
  bool AllocateBlock(size_t capacity) KELM_REQUIRES(lock_);
  void TrimLastBlock() KELM_REQUIRES(lock_);
  // Cuts `block` to what it holds and gives the rest back; a block made from
  // a batch moves to one of its size unless it is the `last`.
  void TrimBlock(Block& block, bool last = false);
  void FreeBlock(Block& block);

  // The pipeline of AppendTextRows.
  bool StartBatch(Batch& batch, size_t preferred, size_t minimum) KELM_EXCLUDES(lock_);
  int32_t EndBatch(Batch& batch, bool now) KELM_EXCLUDES(lock_);
  int32_t EndBatchInPieces(Batch& batch) KELM_EXCLUDES(lock_);
  void FreeBatch(Batch& batch);
  // Reserves `bytes` in the share, waiting for the batches in flight to
  // give theirs back when it is short; false when it stays short.
  bool ReserveRoom(size_t bytes) KELM_EXCLUDES(lock_);
  // Makes the text of a waiting batch, or waits for one in the making to
  // end; nothing when no batch is in flight.
  void HelpOrWait() KELM_REQUIRES(lock_);
  void ConvertQueued(size_t block) KELM_EXCLUDES(lock_);
  void ConvertHere(size_t block, bool last = false) KELM_REQUIRES(lock_);
  // Makes the text of `block`'s typed values in its bytes, frees the
  // values and cuts the block to its text. Touches nothing but `block`.
  void Convert(Block& block, bool last = false);
  // Writes the text of the rows in `typed` to `block`'s bytes and row ends;
  // returns the bytes of text.
  static size_t WriteText(const char* typed, size_t typedBytes, const Block& block);
  static std::pair<size_t, size_t> MeasureRows(const char* typed, uint32_t rows);
  // Waits until the blocks a FETCH of `wanted` rows from `from` reads are
  // text; false when the set was released meanwhile.
  bool ReadyFor(Position from, uint32_t wanted) KELM_REQUIRES(lock_);

  const std::shared_ptr<memory_account::Share> share_;
  // Held by FETCH, by Release, and by AppendRows while it fills the set
  // (nobody else can reach the set then, so it is never waited for).
  Mutex lock_;
  std::vector<Block> blocks_ KELM_GUARDED_BY(lock_);
  size_t nextBlock_ KELM_GUARDED_BY(lock_) =
      0;  // the block of the next row to hand out; those before are freed
  uint32_t nextRow_ KELM_GUARDED_BY(lock_) = 0;   // that row, within its block
  int32_t endStatus_ KELM_GUARDED_BY(lock_) = 0;  // 0, or kStatusEndOfRows once a FETCH found the end
  bool released_ KELM_GUARDED_BY(lock_) = false;
  // The pool that makes the text of the batches; set by AppendTextRows
  // before the set is reachable, then only read.
  TextPool* pool_ = nullptr;
  size_t inFlight_ KELM_GUARDED_BY(lock_) = 0;       // blocks whose text is not made yet
  size_t firstInFlight_ KELM_GUARDED_BY(lock_) = 0;  // no block before it is in flight
  CondVar converted_;  // signalled whenever a block's text or a reply ahead is made
  // The replies made ahead, in order; each drop of them starts a new
  // generation, so that a thread still making one of the old leaves it.
  std::deque<Ahead> ahead_ KELM_GUARDED_BY(lock_);
  uint64_t generation_ KELM_GUARDED_BY(lock_) = 0;
  uint64_t aheadMade_ KELM_GUARDED_BY(lock_) = 0;
  bool planning_ KELM_GUARDED_BY(lock_) = false;      // a thread is posted to make the next reply ahead
  int32_t plannedWanted_ KELM_GUARDED_BY(lock_) = 0;  // and the FETCH it makes it for
  size_t plannedLimit_ KELM_GUARDED_BY(lock_) = 0;
  bool compressAhead_ KELM_GUARDED_BY(lock_) = false;
  // Used by AppendRows only, under lock_.
  size_t nextBlockBytes_ KELM_GUARDED_BY(lock_);                 // the size the next block asks for
  std::vector<std::string_view> values_ KELM_GUARDED_BY(lock_);  // the current row's values (text form)
  std::vector<char> realTexts_ KELM_GUARDED_BY(lock_);           // room for the texts of its REAL values
  std::vector<WireValue> typed_ KELM_GUARDED_BY(lock_);          // the same in the typed form
};

}  // namespace kelm::server
