#include "engine/result_set.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/real_text.h"
#include "engine/typed_row.h"
#include "services/gzip.h"
#include "services/sql.h"
#include "wire/values.h"
#include "wire/wire.h"

namespace kelm::server {

namespace {

// The first block is small, so that the many results of one or a few rows
// hold little; each next one doubles, up to the largest.
constexpr size_t kFirstBlockBytes = 4 * 1024;
constexpr size_t kLargestBlockBytes = 1024 * 1024;
constexpr size_t kRowEndBytes = sizeof(uint32_t);
// No reply may carry a longer row (a reply's payload is at most kMaxPayload).
constexpr size_t kMaxRowBytes = kMaxPayload;

// A batch of typed values: per row its column count (32 bits), then per
// value a tag, and the 64 bits of an INTEGER or REAL or the 32-bit length
// and bytes of a value's text (a TEXT's or BLOB's bytes up to the first NUL).
// Batches double from the first block's size to the largest; a longer row
// skips the typed form. Each pool thread may have two batches of a set in
// flight before the stepping thread makes text itself.
constexpr size_t kLargestBatchBytes = 64 * 1024;
constexpr size_t kBatchesPerThread = 2;
enum : char { kTagNull, kTagInteger, kTagReal, kTagText };
constexpr size_t kColumnsBytes = sizeof(uint32_t);
constexpr size_t kNumberBytes = 1 + sizeof(int64_t);
constexpr size_t kTextHeadBytes = 1 + sizeof(uint32_t);
// The longest text of an INTEGER: "-9223372036854775808".
constexpr size_t kIntegerTextCapacity = 20;

// Replies are made ahead after a FETCH reply of this many bytes at least,
// at most this many at a time (and no more than the pool has threads).
constexpr size_t kAheadLeastBytes = 16 * 1024;
constexpr size_t kMostRepliesAhead = 3;

}  // namespace

ResultSet::ResultSet(std::shared_ptr<memory_account::Share> share)
    : share_(std::move(share)), nextBlockBytes_(kFirstBlockBytes) {}

ResultSet::~ResultSet() {
  if (pool_) pool_->Cancel(this);
  MutexLock hold(lock_);
  DropAhead();
  for (Block& block : blocks_) FreeBlock(block);
}

const char* ResultSet::TextOf(const Block& block) {
  return block.endsAhead ? block.bytes + kRowEndBytes * block.rows : block.bytes;
}

size_t ResultSet::RowEnd(const Block& block, uint32_t row) {
  uint32_t end;
  const size_t at = block.endsAhead ? kRowEndBytes * row : block.capacity - kRowEndBytes * (row + 1);
  std::memcpy(&end, block.bytes + at, sizeof end);
  return end;
}

int32_t ResultSet::AppendRows(sqlite3_stmt* statement, RowForm form) {
  MutexLock hold(lock_);
  for (;;) {
    const int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return step;
    // Read at every row: a first step that found the schema changed
    // prepares the statement anew, perhaps with other columns.
    const int columns = sqlite3_column_count(statement);
    const int32_t status =
        form == RowForm::kTyped ? AppendTypedRow(statement, columns) : AppendRow(statement, columns, false);
    if (status != SQLITE_OK) return status;
  }
  TrimLastBlock();
  return SQLITE_OK;
}

int32_t ResultSet::AppendRow(sqlite3_stmt* statement, int columns, bool ownBlock) {
  values_.resize(static_cast<size_t>(columns));
  realTexts_.resize(static_cast<size_t>(columns) * kRealTextCapacity);
  size_t bytes = static_cast<size_t>(columns);  // the terminators
  for (int column = 0; column < columns; ++column) {
    std::string_view& value = values_[static_cast<size_t>(column)];
    // A REAL's text is written here rather than by SQLite's printf, which
    // costs a third of a scan of real columns; it is the same text.
    if (sqlite3_column_type(statement, column) == SQLITE_FLOAT) {
      char* text = realTexts_.data() + static_cast<size_t>(column) * kRealTextCapacity;
      value = std::string_view(text, RealText(sqlite3_column_double(statement, column), text));
    } else {
      value = SqlColumnText(statement, column);
    }
    bytes += value.size();
  }
  if (bytes > kMaxRowBytes) return SQLITE_TOOBIG;
  char* out = nullptr;
  if (!ownBlock) {
    out = RowSpace(bytes);
  } else if (AllocateBlock(bytes + kRowEndBytes)) {
    out = blocks_.back().bytes;
  }
  if (!out) return SQLITE_NOMEM;
  for (std::string_view value : values_) {
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = static_cast<char>(kColumnTerminator);
  }
  CommitRow(bytes);
  return SQLITE_OK;
}

int32_t ResultSet::AppendTypedRow(sqlite3_stmt* statement, int) {
  size_t bytes = 0;
  if (ReadTypedRow(statement, &typed_, &bytes) != SQLITE_OK) return SQLITE_NOMEM;
  if (bytes > kMaxRowBytes) return SQLITE_TOOBIG;
  auto* out = reinterpret_cast<unsigned char*>(RowSpace(bytes));
  if (!out) return SQLITE_NOMEM;
  for (const WireValue& value : typed_) out = wire::PutValue(out, value);
  CommitRow(bytes);
  return SQLITE_OK;
}

int32_t ResultSet::AppendTextRows(sqlite3_stmt* statement, TextPool& pool, size_t batchRows) {
  if (pool.threads() == 0) return AppendRows(statement);
  pool_ = &pool;
  std::vector<sqlite3_value*> values;
  std::vector<int> types;
  std::vector<std::string_view> texts;
  Batch batch;
  size_t nextBatchBytes = kFirstBlockBytes;
  int32_t status = SQLITE_OK;
  for (;;) {
    const int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      status = step;
      break;
    }
    const int columns = sqlite3_column_count(statement);
    values.resize(static_cast<size_t>(columns));
    types.resize(static_cast<size_t>(columns));
    texts.resize(static_cast<size_t>(columns));
    size_t typedBytes = kColumnsBytes;
    size_t textBytes = static_cast<size_t>(columns);  // the terminators
    for (int column = 0; column < columns; ++column) {
      // The value is read through its own object, taken once: each column
      // call of SQLite's finds it anew. Only this thread uses the statement.
      sqlite3_value* value = sqlite3_column_value(statement, column);
      values[static_cast<size_t>(column)] = value;
      const int type = sqlite3_value_type(value);
      types[static_cast<size_t>(column)] = type;
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        typedBytes += kNumberBytes;
        textBytes += type == SQLITE_INTEGER ? kIntegerTextCapacity : kRealTextCapacity;
      } else if (type == SQLITE_NULL) {
        typedBytes += 1;
      } else {
        const std::string_view text = SqlValueText(value);
        texts[static_cast<size_t>(column)] = text;
        typedBytes += kTextHeadBytes + text.size();
        textBytes += text.size();
      }
    }
    if (typedBytes > kLargestBatchBytes) {
      // A long row goes straight to text, after the rows before it, once
      // no batch holds memory it may need.
      if (batch.rows > 0) status = EndBatch(batch, false);
      if (status != SQLITE_OK) break;
      MutexLock hold(lock_);
      while (inFlight_ > 0) HelpOrWait();
      status = AppendRow(statement, columns, true);
      if (status != SQLITE_OK) break;
      continue;
    }
    if (batch.typed && (batch.capacity - batch.used < typedBytes || batch.rows >= batchRows)) {
      status = EndBatch(batch, false);
      if (status != SQLITE_OK) break;
    }
    if (!batch.typed) {
      if (!StartBatch(batch, std::max(nextBatchBytes, typedBytes), typedBytes)) {
        status = SQLITE_NOMEM;
        break;
      }
      nextBatchBytes = std::min(nextBatchBytes * 2, kLargestBatchBytes);
    }
    char* out = batch.typed + batch.used;
    const auto count = static_cast<uint32_t>(columns);
    std::memcpy(out, &count, sizeof count);
    out += sizeof count;
    for (int column = 0; column < columns; ++column) {
      sqlite3_value* value = values[static_cast<size_t>(column)];
      const int type = types[static_cast<size_t>(column)];
      if (type == SQLITE_INTEGER) {
        *out++ = kTagInteger;
        const int64_t number = sqlite3_value_int64(value);
        std::memcpy(out, &number, sizeof number);
        out += sizeof number;
      } else if (type == SQLITE_FLOAT) {
        *out++ = kTagReal;
        const double number = sqlite3_value_double(value);
        std::memcpy(out, &number, sizeof number);
        out += sizeof number;
      } else if (type == SQLITE_NULL) {
        *out++ = kTagNull;
      } else {
        *out++ = kTagText;
        const std::string_view text = texts[static_cast<size_t>(column)];
        const auto length = static_cast<uint32_t>(text.size());
        std::memcpy(out, &length, sizeof length);
        out += sizeof length;
        if (length > 0) std::memcpy(out, text.data(), length);
        out += length;
      }
    }
    batch.used += typedBytes;
    batch.textBytes += textBytes;
    ++batch.rows;
  }
  // The last batch is made text here: nothing else is left to do meanwhile.
  if (status == SQLITE_OK && batch.rows > 0) status = EndBatch(batch, true);
  FreeBatch(batch);
  return status;
}

// Room for a batch of `preferred` bytes, or near the limit of just
// `minimum`.
bool ResultSet::StartBatch(Batch& batch, size_t preferred, size_t minimum) {
  size_t capacity = preferred;
  if (!ReserveRoom(capacity)) {
    capacity = minimum;
    if (capacity == preferred || !ReserveRoom(capacity)) return false;
  }
  batch.typed = static_cast<char*>(std::malloc(capacity));
  if (!batch.typed) {
    if (share_) share_->Release(capacity);
    return false;
  }
  batch.capacity = capacity;
  return true;
}

void ResultSet::FreeBatch(Batch& batch) {
  if (!batch.typed) return;
  std::free(batch.typed);
  if (share_) share_->Release(batch.capacity);
  batch = Batch{};
}

int32_t ResultSet::EndBatch(Batch& batch, bool now) {
  const size_t capacity = batch.textBytes + kRowEndBytes * batch.rows;
  if (!ReserveRoom(capacity)) return EndBatchInPieces(batch);
  auto* bytes = static_cast<char*>(std::malloc(capacity));
  if (!bytes) {
    if (share_) share_->Release(capacity);
    return SQLITE_NOMEM;
  }
  MutexLock hold(lock_);
  try {
    blocks_.push_back(Block{bytes, capacity, capacity, 0, batch.rows, true, BlockState::kWaiting, batch.typed,
                            batch.used, batch.capacity});
  } catch (...) {
    std::free(bytes);
    if (share_) share_->Release(capacity);
    return SQLITE_NOMEM;
  }
  batch = Batch{};
  const size_t block = blocks_.size() - 1;
  ++inFlight_;
  if (now) {
    ConvertHere(block, true);
    return SQLITE_OK;
  }
  pool_->Post(this, [this, block] { ConvertQueued(block); });
  while (inFlight_ >= kBatchesPerThread * pool_->threads()) HelpOrWait();
  return SQLITE_OK;
}

bool ResultSet::ReserveRoom(size_t bytes) {
  if (!share_) return true;
  for (;;) {
    if (share_->Reserve(bytes)) return true;
    MutexLock hold(lock_);
    if (inFlight_ == 0) return false;
    HelpOrWait();
  }
}

void ResultSet::HelpOrWait() {
  if (inFlight_ == 0) return;
  while (firstInFlight_ < blocks_.size() && blocks_[firstInFlight_].state == BlockState::kReady) {
    ++firstInFlight_;
  }
  for (size_t block = firstInFlight_; block < blocks_.size(); ++block) {
    if (blocks_[block].state == BlockState::kWaiting) {
      ConvertHere(block);
      return;
    }
  }
  converted_.Wait(lock_);
}

void ResultSet::ConvertQueued(size_t block) {
  Block taken;
  {
    MutexLock hold(lock_);
    if (released_ || blocks_[block].state != BlockState::kWaiting) return;
    blocks_[block].state = BlockState::kConverting;
    taken = blocks_[block];
  }
  // The block's bytes are this thread's alone until it is ready; the list
  // of blocks may grow (and move) meanwhile.
  Convert(taken);
  MutexLock hold(lock_);
  blocks_[block] = taken;
  --inFlight_;
  converted_.SignalAll();
}

void ResultSet::ConvertHere(size_t block, bool last) {
  Convert(blocks_[block], last);
  --inFlight_;
  converted_.SignalAll();
}

void ResultSet::Convert(Block& block, bool last) {
  block.used = WriteText(block.typed, block.typedUsed, block);
  std::free(block.typed);
  if (share_) share_->Release(block.typedCharged);
  block.typed = nullptr;
  block.typedUsed = 0;
  block.typedCharged = 0;
  TrimBlock(block, last);
  block.state = BlockState::kReady;
}

size_t ResultSet::WriteText(const char* typed, size_t typedBytes, const Block& block) {
  const char* in = typed;
  const char* const end = typed + typedBytes;
  char* const text = block.bytes + kRowEndBytes * block.rows;
  char* out = text;
  uint32_t row = 0;
  while (in < end) {
    uint32_t columns;
    std::memcpy(&columns, in, sizeof columns);
    in += sizeof columns;
    for (uint32_t column = 0; column < columns; ++column) {
      const char tag = *in++;
      if (tag == kTagInteger) {
        int64_t value;
        std::memcpy(&value, in, sizeof value);
        in += sizeof value;
        out = std::to_chars(out, out + kIntegerTextCapacity, value).ptr;
      } else if (tag == kTagReal) {
        double value;
        std::memcpy(&value, in, sizeof value);
        in += sizeof value;
        out += RealText(value, out);
      } else if (tag == kTagText) {
        uint32_t length;
        std::memcpy(&length, in, sizeof length);
        in += sizeof length;
        if (length > 0) std::memcpy(out, in, length);
        in += length;
        out += length;
      }
      *out++ = static_cast<char>(kColumnTerminator);
    }
    const auto rowEnd = static_cast<uint32_t>(out - text);
    std::memcpy(block.bytes + kRowEndBytes * row, &rowEnd, sizeof rowEnd);
    ++row;
  }
  return static_cast<size_t>(out - text);
}

// The typed bytes of the first `rows` rows of `typed`, and the most their
// text may take, row ends left out.
std::pair<size_t, size_t> ResultSet::MeasureRows(const char* typed, uint32_t rows) {
  const char* in = typed;
  size_t text = 0;
  for (uint32_t row = 0; row < rows; ++row) {
    uint32_t columns;
    std::memcpy(&columns, in, sizeof columns);
    in += sizeof columns;
    text += columns;
    for (uint32_t column = 0; column < columns; ++column) {
      const char tag = *in++;
      if (tag == kTagInteger) {
        in += sizeof(int64_t);
        text += kIntegerTextCapacity;
      } else if (tag == kTagReal) {
        in += sizeof(double);
        text += kRealTextCapacity;
      } else if (tag == kTagText) {
        uint32_t length;
        std::memcpy(&length, in, sizeof length);
        in += sizeof length + length;
        text += length;
      }
    }
  }
  return {static_cast<size_t>(in - typed), text};
}

// Near the share's limit, where a batch's typed values and all its text do
// not fit at once: the text is made a few rows at a time, each time in a
// block of its own, and the typed values made text are given back first.
int32_t ResultSet::EndBatchInPieces(Batch& batch) {
  while (batch.rows > 0) {
    if (void* smaller = std::realloc(batch.typed, batch.used)) {
      batch.typed = static_cast<char*>(smaller);
      if (share_) share_->Release(batch.capacity - batch.used);
      batch.capacity = batch.used;
    }
    uint32_t rows = batch.rows;
    std::pair<size_t, size_t> piece = MeasureRows(batch.typed, rows);
    size_t capacity = piece.second + kRowEndBytes * rows;
    while (!share_->Reserve(capacity)) {
      if (rows == 1) return SQLITE_NOMEM;
      rows /= 2;
      piece = MeasureRows(batch.typed, rows);
      capacity = piece.second + kRowEndBytes * rows;
    }
    auto* bytes = static_cast<char*>(std::malloc(capacity));
    if (!bytes) {
      share_->Release(capacity);
      return SQLITE_NOMEM;
    }
    Block block{bytes, capacity, capacity, 0, rows, true};
    block.used = WriteText(batch.typed, piece.first, block);
    TrimBlock(block);
    {
      MutexLock hold(lock_);
      try {
        blocks_.push_back(block);
      } catch (...) {
        FreeBlock(block);
        return SQLITE_NOMEM;
      }
    }
    std::memmove(batch.typed, batch.typed + piece.first, batch.used - piece.first);
    batch.used -= piece.first;
    batch.rows -= rows;
    batch.textBytes -= piece.second;
  }
  return SQLITE_OK;
}

bool ResultSet::ReadyFor(Position from, uint32_t wanted) {
  for (;;) {
    if (released_) return false;
    if (inFlight_ == 0) return true;
    // The blocks from `from` on that hold the `wanted` rows.
    uint64_t rows = 0;
    size_t block = from.block;
    for (; block < blocks_.size() && rows < wanted; ++block) {
      if (blocks_[block].state != BlockState::kReady) break;
      rows += blocks_[block].rows - (block == from.block ? from.row : 0);
    }
    if (block == blocks_.size() || rows >= wanted) return true;
    if (blocks_[block].state == BlockState::kWaiting) {
      ConvertHere(block);
    } else {
      converted_.Wait(lock_);
    }
  }
}

char* ResultSet::RowSpace(size_t bytes) {
  Block* block = blocks_.empty() ? nullptr : &blocks_.back();
  if (!block || block->capacity - block->used - kRowEndBytes * block->rows < bytes + kRowEndBytes) {
    if (!AddBlock(bytes + kRowEndBytes)) return nullptr;
    block = &blocks_.back();
  }
  return block->bytes + block->used;
}

void ResultSet::CommitRow(size_t bytes) {
  Block& block = blocks_.back();
  block.used += bytes;
  const auto end = static_cast<uint32_t>(block.used);
  ++block.rows;
  std::memcpy(block.bytes + block.capacity - kRowEndBytes * block.rows, &end, sizeof end);
}

bool ResultSet::AddBlock(size_t minimum) {
  const size_t preferred = std::max(nextBlockBytes_, minimum);
  nextBlockBytes_ = std::min(nextBlockBytes_ * 2, kLargestBlockBytes);
  // Near the limit, a block just large enough for the row may still fit.
  return AllocateBlock(preferred) || (preferred > minimum && AllocateBlock(minimum));
}

bool ResultSet::AllocateBlock(size_t capacity) {
  blocks_.reserve(blocks_.size() + 1);  // the one step that may throw, before anything is held
  if (share_ && !share_->Reserve(capacity)) return false;
  auto* bytes = static_cast<char*>(std::malloc(capacity));
  if (!bytes) {
    if (share_) share_->Release(capacity);
    return false;
  }
  blocks_.push_back(Block{bytes, capacity, capacity, 0, 0});
  return true;
}

// Cuts the last block to what it holds, its row ends moved down to follow its
// rows, and gives the rest back.
void ResultSet::TrimLastBlock() {
  if (!blocks_.empty()) TrimBlock(blocks_.back());
}

void ResultSet::TrimBlock(Block& block, bool last) {
  const size_t ends = kRowEndBytes * block.rows;
  const size_t needed = block.used + ends;
  if (needed == block.capacity) return;
  if (block.endsAhead && !last) {
    // Moved to a block of its size: cut in place, the many blocks of a
    // large result would each leave the room it did not take between
    // them, too small for the next. The last block is cut in place: no
    // block follows it.
    if (auto* exact = static_cast<char*>(std::malloc(needed))) {
      std::memcpy(exact, block.bytes, needed);
      std::free(block.bytes);
      block.bytes = exact;
      block.capacity = needed;
      if (share_) share_->Release(block.charged - needed);
      block.charged = needed;
      return;
    }
  } else if (!block.endsAhead) {
    std::memmove(block.bytes + block.used, block.bytes + block.capacity - ends, ends);
  }
  block.capacity = needed;
  if (void* smaller = std::realloc(block.bytes, needed)) {
    block.bytes = static_cast<char*>(smaller);
    if (share_) share_->Release(block.charged - needed);
    block.charged = needed;
  }
}

void ResultSet::FreeBlock(Block& block) {
  if (block.typed) {
    std::free(block.typed);
    if (share_) share_->Release(block.typedCharged);
  }
  if (block.bytes) {
    std::free(block.bytes);
    if (share_) share_->Release(block.charged);
  }
  block = Block{};
}

ResultSet::Extent ResultSet::Measure(Position from, uint32_t wanted, size_t replyLimit,
                                     std::vector<Part>* parts) const {
  Extent extent{from, 0, 0, false};
  uint32_t left = wanted;
  size_t& block = extent.to.block;
  uint32_t& row = extent.to.row;
  bool full = false;
  while (left > 0 && block < blocks_.size() && !full) {
    const Block& b = blocks_[block];
    uint32_t last = row + std::min(left, b.rows - row) - 1;  // the last row taken from this block
    const size_t begin = row == 0 ? 0 : RowEnd(b, row - 1);
    if (extent.bytes + (RowEnd(b, last) - begin) > replyLimit) {
      // The reply ends before the first row that would take it past the
      // limit: the last row that fits is found between `fits` and `passes`.
      full = true;
      if (extent.bytes + (RowEnd(b, row) - begin) > replyLimit) break;
      uint32_t fits = row;
      uint32_t passes = last;
      while (passes - fits > 1) {
        const uint32_t middle = fits + (passes - fits) / 2;
        if (extent.bytes + (RowEnd(b, middle) - begin) > replyLimit) {
          passes = middle;
        } else {
          fits = middle;
        }
      }
      last = fits;
    }
    const size_t end = RowEnd(b, last);
    if (parts) parts->push_back(Part{TextOf(b) + begin, end - begin});
    extent.bytes += end - begin;
    extent.rows += last - row + 1;
    left -= last - row + 1;
    row = last + 1;
    if (row == b.rows) {
      ++block;
      row = 0;
    }
  }
  // The rows ran out before the count, and not because the reply was full.
  extent.ended = left > 0 && !full;
  return extent;
}

int32_t ResultSet::Fetch(int32_t wanted, size_t replyLimit, std::string* rows) {
  rows->clear();
  MutexLock hold(lock_);
  // Replies made ahead would follow rows this FETCH takes.
  if (!ahead_.empty() || planning_) DropAhead();
  return FetchHere(wanted, replyLimit, rows);
}

int32_t ResultSet::FetchHere(int32_t wanted, size_t replyLimit, std::string* rows) {
  if (released_) return kStatusNoQuery;
  if (endStatus_ != 0 || wanted <= 0) return endStatus_;
  const Position next{nextBlock_, nextRow_};
  if (!ReadyFor(next, static_cast<uint32_t>(wanted))) return kStatusNoQuery;

  // First the extent of the reply, block by block; nothing changes yet.
  std::vector<Part> parts;
  const Extent extent = Measure(next, static_cast<uint32_t>(wanted), replyLimit, &parts);
  rows->reserve(extent.bytes);
  for (const Part& part : parts) rows->append(part.bytes, part.size);
  MoveTo(extent);
  return endStatus_;
}

// The position moves on, and the blocks read to their end go.
void ResultSet::MoveTo(const Extent& extent) {
  for (; nextBlock_ < extent.to.block; ++nextBlock_) FreeBlock(blocks_[nextBlock_]);
  nextRow_ = extent.to.row;
  if (extent.ended) endStatus_ = kStatusEndOfRows;
}

int32_t ResultSet::FetchAhead(int32_t wanted, size_t replyLimit, FetchedRows* reply) {
  reply->rows.clear();
  reply->gzipped.reset();
  MutexLock hold(lock_);
  if (released_) return kStatusNoQuery;
  if (endStatus_ != 0 || wanted <= 0) return endStatus_;
  for (;;) {
    if (released_) return kStatusNoQuery;
    if (endStatus_ != 0) return endStatus_;
    if (!ahead_.empty() && ahead_.front().wanted == wanted && ahead_.front().limit == replyLimit) {
      Ahead& front = ahead_.front();
      if (!front.done) {
        converted_.Wait(lock_);
        continue;
      }
      reply->rows = std::move(front.rows);
      reply->gzipped = std::move(front.gzipped);
      reply->gzipSeconds = front.gzipSeconds;
      if (share_) share_->Release(front.charged);
      MoveTo(front.extent);
      ahead_.pop_front();
      PlanAhead(wanted, replyLimit, reply->rows.size());
      return endStatus_;
    }
    // None is made yet: this FETCH takes its rows itself. A reply planned
    // for FETCHes like it is made from where this one ends; replies made for
    // other FETCHes are dropped.
    if (!ahead_.empty() || (planning_ && (plannedWanted_ != wanted || plannedLimit_ != replyLimit))) {
      DropAhead();
    }
    // While this waits for the text of its rows, the reply planned may be
    // made from the same rows: then this FETCH takes that one.
    const Position next{nextBlock_, nextRow_};
    if (!ReadyFor(next, static_cast<uint32_t>(wanted))) return kStatusNoQuery;
    if (ahead_.empty() && next.block == nextBlock_ && next.row == nextRow_) break;
  }
  const int32_t status = FetchHere(wanted, replyLimit, &reply->rows);
  PlanAhead(wanted, replyLimit, reply->rows.size());
  return status;
}

void ResultSet::NoteCompressed(bool compressed) {
  MutexLock hold(lock_);
  compressAhead_ = compressed;
}

void ResultSet::DropAhead() {
  ++generation_;
  for (const Ahead& ahead : ahead_) {
    if (share_) share_->Release(ahead.charged);
  }
  ahead_.clear();
  planning_ = false;
}

void ResultSet::PlanAhead(int32_t wanted, size_t replyLimit, size_t replyBytes) {
  if (!pool_ || released_ || endStatus_ != 0 || planning_ || replyBytes < kAheadLeastBytes) return;
  if (ahead_.size() >= std::min(kMostRepliesAhead, pool_->threads())) return;
  if (!ahead_.empty() && ahead_.back().extent.ended) return;
  planning_ = true;
  plannedWanted_ = wanted;
  plannedLimit_ = replyLimit;
  const uint64_t generation = generation_;
  pool_->Post(this, [this, wanted, replyLimit, generation] { MakeAhead(wanted, replyLimit, generation); });
}

void ResultSet::MakeAhead(int32_t wanted, size_t replyLimit, uint64_t generation) {
  std::string rows;
  size_t charged = 0;
  uint64_t made = 0;
  bool compress = false;
  {
    MutexLock hold(lock_);
    // The reply follows the last one made ahead, or the rows FETCH reached;
    // a FETCH may take rows while this waits for their text.
    Position from;
    for (;;) {
      if (released_ || generation_ != generation) return;
      from = ahead_.empty() ? Position{nextBlock_, nextRow_} : ahead_.back().extent.to;
      if (!ReadyFor(from, static_cast<uint32_t>(wanted))) return;
      const Position now = ahead_.empty() ? Position{nextBlock_, nextRow_} : ahead_.back().extent.to;
      if (generation_ == generation && now.block == from.block && now.row == from.row) break;
    }
    std::vector<Part> parts;
    const Extent extent = Measure(from, static_cast<uint32_t>(wanted), replyLimit, &parts);
    planning_ = false;
    // Made ahead only while the share (and the system) has room for the copy.
    if (share_ && !share_->Reserve(extent.bytes)) return;
    charged = extent.bytes;
    try {
      rows.reserve(extent.bytes);
      for (const Part& part : parts) rows.append(part.bytes, part.size);
      made = ++aheadMade_;
      ahead_.push_back(Ahead{made, wanted, replyLimit, extent, {}, std::nullopt, 0, false, charged});
    } catch (...) {
      if (share_) share_->Release(charged);
      return;
    }
    compress = compressAhead_;
    // The next reply's copy may be made while this one is compressed.
    PlanAhead(wanted, replyLimit, extent.bytes);
  }
  std::optional<std::string> gzipped;
  double seconds = 0;
  if (compress) {
    const auto began = std::chrono::steady_clock::now();
    gzipped.emplace();
    if (gzip::Compress(rows, *gzipped) == 1 && share_ && !share_->Reserve(gzipped->size())) {
      gzipped.reset();
    } else {
      charged += gzipped->size();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  MutexLock hold(lock_);
  for (Ahead& ahead : ahead_) {
    if (ahead.made != made) continue;
    if (generation_ != generation) break;
    ahead.rows = std::move(rows);
    ahead.gzipped = std::move(gzipped);
    ahead.gzipSeconds = seconds;
    ahead.charged = charged;
    ahead.done = true;
    converted_.SignalAll();
    return;
  }
  // Dropped meanwhile; the drop gave back what the copy took.
  if (share_ && gzipped) share_->Release(gzipped->size());
}

bool ResultSet::Drained() {
  MutexLock hold(lock_);
  // A block read to its end is passed at once, so a block is left only
  // while rows of it remain.
  return endStatus_ != 0 || released_ || nextBlock_ == blocks_.size();
}

void ResultSet::Release() {
  if (pool_) {
    {
      MutexLock hold(lock_);
      released_ = true;
      converted_.SignalAll();
    }
    // A batch or reply in the making touches the set until it ends.
    pool_->Cancel(this);
  }
  MutexLock hold(lock_);
  DropAhead();
  for (Block& block : blocks_) FreeBlock(block);
  blocks_.clear();
  nextBlock_ = 0;
  nextRow_ = 0;
  inFlight_ = 0;
  released_ = true;
  converted_.SignalAll();
}

}  // namespace kelm::server
