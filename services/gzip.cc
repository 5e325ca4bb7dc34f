#include "services/gzip.h"

#include <libdeflate.h>

// zlib then takes its input through pointers to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelm {

namespace {

// libdeflate at level 1: on FETCH-like row text it compresses about twice as
// fast as zlib's level 1 and four times as fast as libdeflate's level 6, with
// an output smaller than zlib's level 1 (figures in the README, measured by
// bench/gzip_choice.cc).
constexpr int kGzLevel = 1;

// libdeflate stores an input shorter than this without compressing it at
// level 1 (56 less 4 per level), and a stored member is 23 bytes longer than
// its input: such inputs can never shrink, and declining them at once saves
// the compressor's set-up, which costs more than the few bytes are worth.
constexpr size_t kGzLeastCompressible = 52;

// libdeflate declines to write a member into a buffer without about 8 bytes to
// spare after its end.
constexpr size_t kGzCompressorSlack = 16;

// The least and the most one growth step of the decompressor's output adds.
constexpr size_t kGzLeastStep = 64u * 1024;
constexpr size_t kGzMostStep = 32u * 1024 * 1024;

// Idle compressors kept for reuse; more are freed when returned.
constexpr size_t kGzIdleCompressors = 8;

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// A compressor holds a few hundred KiB of tables whose set-up costs about as
// much as compressing a 1 KiB payload, so idle ones are kept for reuse.
struct CompressorPool {
  std::mutex mutex;
  std::vector<Compressor> idle;  // Guarded by mutex; room for all reserved.
};

CompressorPool& CompressorPoolOf() {
  // Never destroyed: detached threads may still compress while the process
  // exits.
  static CompressorPool* pool = [] {
    auto* made = new CompressorPool;
    made->idle.reserve(kGzIdleCompressors);
    return made;
  }();
  return *pool;
}

Compressor TakeCompressor() {
  CompressorPool& pool = CompressorPoolOf();
  {
    std::lock_guard<std::mutex> hold(pool.mutex);
    if (!pool.idle.empty()) {
      Compressor compressor = std::move(pool.idle.back());
      pool.idle.pop_back();
      return compressor;
    }
  }
  return Compressor(libdeflate_alloc_compressor(kGzLevel));
}

// Never allocates: the pool's room is reserved.
void GiveBackCompressor(Compressor compressor) {
  CompressorPool& pool = CompressorPoolOf();
  std::lock_guard<std::mutex> hold(pool.mutex);
  if (pool.idle.size() < kGzIdleCompressors) pool.idle.push_back(std::move(compressor));
}

// Empties `text` and gives its memory back.
void ReleaseText(std::string& text) {
  text.clear();
  text.shrink_to_fit();
}

// An inflate stream ended when the scope ends.
struct InflateStream {
  z_stream stream{};
  bool open = false;
  InflateStream() { open = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
  ~InflateStream() {
    if (open) inflateEnd(&stream);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
};

// Reading back uses zlib's streaming inflate, although libdeflate decompresses
// about twice as fast: libdeflate writes only into an output buffer sized up
// front, and only the member's own length field, which is not to be trusted,
// could size it.
//
// Inflates the gzip members of `input`, one after another, into `block`
// (empty on entry), growing it with what the data really yields, one bounded
// step at a time, up to one byte past `limit`: producing that byte proves the
// output too large. The first step is twice the input, each later one a
// quarter of what the block holds, so the block never holds much more than
// its output. On kOk the block's size is the output's length.
GzResult InflateMembers(std::string_view input, size_t limit, AccountedBuffer& block) {
  if (input.empty()) return GzResult::kBad;
  InflateStream inflater;
  if (!inflater.open) return GzResult::kBad;
  z_stream& stream = inflater.stream;
  stream.next_in = reinterpret_cast<const Bytef*>(input.data());
  size_t unread = input.size();  // Input not yet handed to zlib.

  const size_t ceiling = limit < SIZE_MAX ? limit + 1 : limit;
  size_t produced = 0;
  for (;;) {
    if (produced == block.capacity()) {
      if (produced == ceiling) return GzResult::kTooLarge;
      const size_t step = produced == 0 ? std::min(input.size(), kGzMostStep) * 2 : produced / 4;
      const size_t grown = produced + std::min(std::clamp(step, kGzLeastStep, kGzMostStep), ceiling - produced);
      // A buffer charged to a share is refused when the account is full: the
      // output is then too large for the memory the server may hold.
      if (!block.Grow(grown)) return block.share() ? GzResult::kTooLarge : GzResult::kBad;
    }
    if (stream.avail_in == 0 && unread > 0) {
      stream.avail_in = static_cast<uInt>(std::min<size_t>(unread, UINT32_MAX));
      unread -= stream.avail_in;
    }
    // zlib counts output room in 32 bits too.
    stream.next_out = reinterpret_cast<Bytef*>(block.data() + produced);
    stream.avail_out = static_cast<uInt>(std::min<size_t>(block.capacity() - produced, UINT32_MAX));
    const uInt room = stream.avail_out;
    int rc = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    block.SetSize(produced);
    const bool input_left = stream.avail_in > 0 || unread > 0;
    if (rc == Z_STREAM_END) {
      if (!input_left) break;
      // Another member follows (RFC 1952 allows several, one after another,
      // as `cat a.gz b.gz` makes them); anything else there is bad data.
      if (inflateReset(&stream) != Z_OK) return GzResult::kBad;
      continue;
    }
    const bool room_left = stream.avail_out > 0;
    // Input used up while there is still room for output: the member is cut.
    if (rc == Z_OK && !input_left && room_left) return GzResult::kBad;
    // Z_BUF_ERROR without room only asks for more room; anything else
    // (bad data, a bad CRC or length, no memory) is a fault.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && !room_left)) return GzResult::kBad;
  }
  if (produced > limit) return GzResult::kTooLarge;
  return GzResult::kOk;
}

}  // namespace

int32_t gzip::Compress(std::string_view input, std::string& output) {
  if (input.size() < kGzLeastCompressible) {
    ReleaseText(output);
    return 0;
  }
  try {
    // The member is built apart from `output`, which may be where `input`
    // lives.
    std::string packed;
    Compressor compressor = TakeCompressor();
    if (compressor) {
      // Room for the input's size plus the few bytes libdeflate wants beyond
      // what it writes: it reports 0 when the member does not fit, and a
      // member that fits but is not smaller is declined here.
      packed.resize(input.size() + kGzCompressorSlack);
      size_t size = libdeflate_gzip_compress(compressor.get(), input.data(), input.size(),
                                             packed.data(), packed.size());
      GiveBackCompressor(std::move(compressor));
      if (size > 0 && size < input.size()) {
        packed.resize(size);
        packed.shrink_to_fit();
        output = std::move(packed);
        return 1;
      }
    }
  } catch (const std::exception&) {
    // Short of memory: the payload goes plain.
  }
  ReleaseText(output);
  return 0;
}

GzResult gzip::Inflate(std::string_view input, std::string& output, size_t limit) {
  AccountedBuffer block;
  GzResult result = InflateMembers(input, limit, block);
  if (result == GzResult::kOk) {
    try {
      // `input` may live in `output`; it is no longer read.
      output.assign(block.data(), block.size());
      return GzResult::kOk;
    } catch (const std::exception&) {
      // Short of memory for the copy: reported as a failure.
      result = GzResult::kBad;
    }
  }
  ReleaseText(output);
  return result;
}

GzResult gzip::Inflate(std::string_view input, AccountedBuffer& output, size_t limit) {
  AccountedBuffer block(output.share());
  const GzResult result = InflateMembers(input, limit, block);
  // The step that ended the output may have left room beyond it.
  if (result == GzResult::kOk) block.Truncate(block.size());
  // `input` may live in `output`; it is no longer read.
  output = result == GzResult::kOk ? std::move(block) : AccountedBuffer(output.share());
  return result;
}

int32_t gzip::Decompress(std::string_view input, std::string& output) {
  return gzip::Inflate(input, output, kGzMaxOutput) == GzResult::kOk ? 1 : 0;
}

}  // namespace kelm
