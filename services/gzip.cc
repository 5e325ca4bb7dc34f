#include "services/gzip.h"

#include <isa-l/igzip_lib.h>

// zlib then takes its input through pointers to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace kelm {

namespace {

// ISA-L's igzip at level 1: on the bulk fetch's row batches it compresses
// 2.2 to 2.6 times as fast as libdeflate's level 1 for at most 3.4 % more
// bytes (figures in the README, measured by bench/gzip_choice.cc).
constexpr uint32_t kGzLevel = 1;

// A gzip member of a non-empty text takes at least 21 bytes: 10 of header, 8
// of trailer and 3 for the shortest deflate block that holds one literal. An
// input of 21 bytes or fewer can never shrink, and declining it at once saves
// the compressor's set-up.
constexpr size_t kGzLeastCompressible = 22;

// Deflate never makes more than about 1032 bytes of one: a member's stated
// length beyond that many times its size is a lie.
constexpr size_t kGzMostExpansion = 1032;

// The least and the most one growth step of the decompressor's output adds.
constexpr size_t kGzLeastStep = 64u * 1024;
constexpr size_t kGzMostStep = 32u * 1024 * 1024;

// Idle compressors kept for reuse; more are freed when returned.
constexpr size_t kGzIdleCompressors = 8;

// ISA-L's compressor state and the buffer its level 1 works in (the size
// ISA-L suggests; without it level 1 runs slower on small payloads), about
// 360 KiB together.
struct Compressor {
  isal_zstream stream;
  uint8_t levelBuffer[ISAL_DEF_LVL1_DEFAULT];
};

// Setting up a compressor's memory costs more than compressing a small
// payload, so idle ones are kept for reuse.
struct CompressorPool {
  Mutex mutex;
  std::vector<std::unique_ptr<Compressor>> idle KELM_GUARDED_BY(mutex);  // room for all reserved
};

CompressorPool& CompressorPoolOf() {
  // Never destroyed: detached threads may still compress while the process
  // exits.
  static CompressorPool* pool = [] {
    auto* made = new CompressorPool;
    MutexLock hold(made->mutex);
    made->idle.reserve(kGzIdleCompressors);
    return made;
  }();
  return *pool;
}

// Throws std::bad_alloc when memory is short.
std::unique_ptr<Compressor> TakeCompressor() {
  CompressorPool& pool = CompressorPoolOf();
  {
    MutexLock hold(pool.mutex);
    if (!pool.idle.empty()) {
      std::unique_ptr<Compressor> compressor = std::move(pool.idle.back());
      pool.idle.pop_back();
      return compressor;
    }
  }
  // Not value-initialised: the stream is set up for every payload, and the
  // level buffer is ISA-L's own to fill.
  return std::unique_ptr<Compressor>(new Compressor);
}

// Never allocates: the pool's room is reserved.
void GiveBackCompressor(std::unique_ptr<Compressor> compressor) {
  CompressorPool& pool = CompressorPoolOf();
  MutexLock hold(pool.mutex);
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

// gzip::Inflate reads with zlib's streaming inflate, which works in bounded
// steps without needing to know the output's size; GzInflateSized takes the
// faster road where the member's stated length can be checked.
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
      const size_t grown =
          produced + std::min(std::clamp(step, kGzLeastStep, kGzMostStep), ceiling - produced);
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
  // ISA-L counts input and output in 32 bits; larger payloads go plain.
  if (input.size() < kGzLeastCompressible || input.size() > UINT32_MAX) {
    ReleaseText(output);
    return 0;
  }
  try {
    // The member is built apart from `output`, which may be where `input`
    // lives. Its room is one byte short of the input: ISA-L reports an
    // overflow for a member that does not fit, so a member it writes is
    // always smaller than the input.
    std::string packed(input.size() - 1, '\0');
    std::unique_ptr<Compressor> compressor = TakeCompressor();
    isal_zstream& stream = compressor->stream;
    isal_deflate_stateless_init(&stream);
    stream.level = kGzLevel;
    stream.level_buf = compressor->levelBuffer;
    stream.level_buf_size = sizeof compressor->levelBuffer;
    stream.gzip_flag = IGZIP_GZIP;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    // ISA-L reads the input through a pointer to non-const but never writes it.
    stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uint32_t>(input.size());
    stream.next_out = reinterpret_cast<uint8_t*>(packed.data());
    stream.avail_out = static_cast<uint32_t>(packed.size());
    const int rc = isal_deflate_stateless(&stream);
    const size_t size = stream.total_out;
    GiveBackCompressor(std::move(compressor));
    if (rc == COMP_OK && size < input.size()) {
      packed.resize(size);
      packed.shrink_to_fit();
      output = std::move(packed);
      return 1;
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

namespace {

// The length of the text that the last member of `input` states in its
// trailer (RFC 1952's ISIZE, the length modulo 2^32). REQUIRES: at least 4 bytes.
size_t StatedLength(std::string_view input) {
  const auto* end = reinterpret_cast<const unsigned char*>(input.data() + input.size());
  return static_cast<size_t>(end[-4]) | static_cast<size_t>(end[-3]) << 8 |
         static_cast<size_t>(end[-2]) << 16 | static_cast<size_t>(end[-1]) << 24;
}

// Inflates `input` with ISA-L in one pass into `output`, sized `length`.
// True only when `input` is exactly one valid member whose text is `length`
// bytes long; `output` is then that text.
bool InflateOneMember(std::string_view input, size_t length, std::string& output) {
  if (input.size() > UINT32_MAX || length > UINT32_MAX) return false;
  // Not value-initialised: isal_inflate_init sets up what is read.
  std::unique_ptr<inflate_state> state(new inflate_state);
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP;
  output.resize(length);
  // ISA-L reads the input through a pointer to non-const but never writes it.
  state->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()));
  state->avail_in = static_cast<uint32_t>(input.size());
  state->next_out = reinterpret_cast<uint8_t*>(output.data());
  state->avail_out = static_cast<uint32_t>(length);
  // Bytes left after the member are another member or bad data.
  return isal_inflate_stateless(state.get()) == ISAL_DECOMP_OK && state->avail_in == 0 &&
         state->total_out == length;
}

}  // namespace

GzResult GzInflateSized(std::string_view input, std::string& output, size_t limit) {
  // The stated length is believed only as far as it can be true: within the
  // limit and within what deflate can make of the input.
  if (input.size() >= 18) {
    const size_t length = StatedLength(input);
    if (length <= limit && length / kGzMostExpansion <= input.size()) {
      try {
        if (InflateOneMember(input, length, output)) return GzResult::kOk;
      } catch (const std::exception&) {
        // Short of memory for that length: the bounded steps may still do.
      }
    }
  }
  return gzip::Inflate(input, output, limit);
}

}  // namespace kelm
