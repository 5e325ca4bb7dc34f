#include "engine/result_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/real_text.h"
#include "engine/typed_row.h"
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

}  // namespace

ResultSet::ResultSet(std::shared_ptr<memory_account::Share> share)
    : share_(std::move(share)), nextBlockBytes_(kFirstBlockBytes) {}

ResultSet::~ResultSet() {
  MutexLock hold(lock_);
  for (Block& block : blocks_) FreeBlock(block);
}

size_t ResultSet::RowEnd(const Block& block, uint32_t row) {
  uint32_t end;
  std::memcpy(&end, block.bytes + block.capacity - kRowEndBytes * (row + 1), sizeof end);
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
        form == RowForm::kTyped ? AppendTypedRow(statement, columns) : AppendRow(statement, columns);
    if (status != SQLITE_OK) return status;
  }
  TrimLastBlock();
  return SQLITE_OK;
}

int32_t ResultSet::AppendRow(sqlite3_stmt* statement, int columns) {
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
  char* out = RowSpace(bytes);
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
  if (blocks_.empty()) return;
  Block& block = blocks_.back();
  const size_t ends = kRowEndBytes * block.rows;
  const size_t needed = block.used + ends;
  if (needed == block.capacity) return;
  std::memmove(block.bytes + block.used, block.bytes + block.capacity - ends, ends);
  block.capacity = needed;
  if (void* smaller = std::realloc(block.bytes, needed)) {
    block.bytes = static_cast<char*>(smaller);
    if (share_) share_->Release(block.charged - needed);
    block.charged = needed;
  }
}

void ResultSet::FreeBlock(Block& block) {
  if (!block.bytes) return;
  std::free(block.bytes);
  if (share_) share_->Release(block.charged);
  block = Block{};
}

int32_t ResultSet::Fetch(int32_t wanted, size_t replyLimit, std::string* rows) {
  rows->clear();
  MutexLock hold(lock_);
  if (released_) return kStatusNoQuery;
  if (endStatus_ != 0 || wanted <= 0) return endStatus_;

  // First the extent of the reply, block by block; nothing changes yet.
  struct Part {
    const char* bytes;
    size_t size;
  };
  std::vector<Part> parts;
  size_t total = 0;
  auto left = static_cast<uint32_t>(wanted);
  size_t block = nextBlock_;
  uint32_t row = nextRow_;
  bool full = false;
  while (left > 0 && block < blocks_.size() && !full) {
    const Block& b = blocks_[block];
    uint32_t last = row + std::min(left, b.rows - row) - 1;  // the last row taken from this block
    const size_t begin = row == 0 ? 0 : RowEnd(b, row - 1);
    if (total + (RowEnd(b, last) - begin) > replyLimit) {
      // The reply ends before the first row that would take it past the
      // limit: the last row that fits is found between `fits` and `passes`.
      full = true;
      if (total + (RowEnd(b, row) - begin) > replyLimit) break;
      uint32_t fits = row;
      uint32_t passes = last;
      while (passes - fits > 1) {
        const uint32_t middle = fits + (passes - fits) / 2;
        if (total + (RowEnd(b, middle) - begin) > replyLimit) {
          passes = middle;
        } else {
          fits = middle;
        }
      }
      last = fits;
    }
    const size_t end = RowEnd(b, last);
    parts.push_back(Part{b.bytes + begin, end - begin});
    total += end - begin;
    left -= last - row + 1;
    row = last + 1;
    if (row == b.rows) {
      ++block;
      row = 0;
    }
  }
  rows->reserve(total);
  for (const Part& part : parts) rows->append(part.bytes, part.size);

  // Then the position moves on, and the blocks read to their end go.
  for (; nextBlock_ < block; ++nextBlock_) FreeBlock(blocks_[nextBlock_]);
  nextRow_ = row;
  // The rows ran out before the count, and not because the reply was full.
  if (left > 0 && !full) endStatus_ = kStatusEndOfRows;
  return endStatus_;
}

bool ResultSet::Drained() {
  MutexLock hold(lock_);
  // A block read to its end is passed at once, so a block is left only
  // while rows of it remain.
  return endStatus_ != 0 || released_ || nextBlock_ == blocks_.size();
}

void ResultSet::Release() {
  MutexLock hold(lock_);
  for (Block& block : blocks_) FreeBlock(block);
  blocks_.clear();
  nextBlock_ = 0;
  nextRow_ = 0;
  released_ = true;
}

}  // namespace kelm::server
