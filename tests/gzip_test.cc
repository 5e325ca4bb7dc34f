#include "services/gzip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "services/accounted_buffer.h"
#include "services/memory_account.h"

using namespace kelm;

// The sanitizers keep freed blocks in quarantine, which makes the peak
// resident size of a process say nothing about what the code under test held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

namespace {

constexpr size_t kMiB = 1024 * 1024;

uint64_t NextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Rows the way FETCH sends them: values each followed by 0xFF.
std::string FetchRows(size_t size) {
  static const char* const kWords[] = {"order", "invoice", "customer", "north", "widget",
                                       "blue",  "express", "paid",     "open",  "balance"};
  uint64_t state = 12345;
  std::string out;
  for (int key = 1; out.size() < size; ++key) {
    out += std::to_string(key) + '\xFF';
    out += kWords[NextRandom(state) % 10];
    out += ' ';
    out += kWords[NextRandom(state) % 10];
    out += '\xFF';
    out +=
        std::to_string(NextRandom(state) % 100000) + "." + std::to_string(NextRandom(state) % 10000) + '\xFF';
    out += std::to_string(NextRandom(state) % 1000000) + '\xFF';
  }
  out.resize(size);
  return out;
}

std::string RandomBytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t state = seed;
  for (char& byte : out) byte = static_cast<char>(NextRandom(state));
  return out;
}

// Every byte value, repeated: binary data that still compresses.
std::string AllBytes(size_t repeats) {
  std::string out;
  for (size_t r = 0; r < repeats; ++r) {
    for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  }
  return out;
}

// `data` as one gzip member written by zlib itself, optionally with the
// optional header fields other gzip writers put there.
std::string ZlibGzip(const std::string& data, int level, bool header_fields = false) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  char name[] = "rows.txt";
  char comment[] = "written by a test";
  Bytef extra[] = {'K', 'x', 2, 0, 1, 2};
  gz_header header{};
  if (header_fields) {
    header.name = reinterpret_cast<Bytef*>(name);
    header.comment = reinterpret_cast<Bytef*>(comment);
    header.extra = extra;
    header.extra_len = sizeof extra;
    header.hcrc = 1;
    header.time = 1700000000;
    header.os = 3;
    EXPECT_EQ(deflateSetHeader(&stream, &header), Z_OK);
  }
  std::string out(deflateBound(&stream, data.size()) + 256, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Reads a gzip file back through zlib's gz* file interface, the path the
// gunzip tools take.
std::string ZlibGunzipFile(const std::string& member) {
  std::string path = ::testing::TempDir() + "gzip_test_XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, member.data(), member.size()), static_cast<ssize_t>(member.size()));
  close(fd);
  gzFile file = gzopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  std::string out;
  char chunk[65536];
  int got = 0;
  while ((got = gzread(file, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(got));
  EXPECT_EQ(got, 0) << "gzread failed";
  EXPECT_EQ(gzclose(file), Z_OK);
  unlink(path.c_str());
  return out;
}

uint32_t LittleEndian32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

void PutLittleEndian32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// One gzip member of `mib` MiB of zero bytes followed by `extra` (under one
// MiB) more, built from a single compressed MiB repeated, so that a member
// that would inflate to hundreds of MiB costs a few hundred KiB and no time to
// make. Each piece is deflate data that starts without history and ends on a
// byte boundary without ending the stream, so copies may follow one another.
std::string ZeroBomb(size_t mib, size_t extra) {
  auto piece = [](size_t size) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_RLE), Z_OK);
    std::string zeros(size, '\0');
    std::string out(deflateBound(&stream, size) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(stream.avail_in, 0u);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  };
  const std::string mebibyte = piece(kMiB);
  const std::string zeros(kMiB, '\0');
  const uLong mebibyte_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = crc32(0, nullptr, 0);
  for (size_t i = 0; i < mib; ++i) {
    out += mebibyte;
    crc = crc32_combine(crc, mebibyte_crc, static_cast<z_off_t>(kMiB));
  }
  if (extra > 0) {
    out += piece(extra);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(extra));
  }
  out += std::string("\x03\x00", 2);  // A last, empty block with fixed codes.
  PutLittleEndian32(out, static_cast<uint32_t>(crc));
  PutLittleEndian32(out, static_cast<uint32_t>(mib * kMiB + extra));
  return out;
}

long PeakResidentKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(GzCompressTest, RoundTrips) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"fetch rows 64 KiB", FetchRows(64 * 1024)},
      {"fetch rows 8 MiB", FetchRows(8 * kMiB)},
      {"every byte value", AllBytes(64)},
      {"0xFF run", std::string(100000, '\xFF')},
      {"8 MiB of zeros", std::string(8 * kMiB, '\0')},
      {"short repetitive text", std::string(100, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = "stale";
    ASSERT_EQ(gzip::Compress(c.data, packed), 1);
    EXPECT_LT(packed.size(), c.data.size());
    std::string unpacked = "stale";
    ASSERT_EQ(gzip::Decompress(packed, unpacked), 1);
    EXPECT_TRUE(unpacked == c.data) << "round trip changed the data";
  }
}

TEST(GzCompressTest, DeclinesWhatWouldNotShrink) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"twenty bytes", std::string(20, 'a')},
      {"short text", "SELECT 1"},
      {"random 64 KiB", RandomBytes(64 * 1024, 1)},
      {"random 1 MiB", RandomBytes(kMiB, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = "stale";
    EXPECT_EQ(gzip::Compress(c.data, packed), 0);
    EXPECT_TRUE(packed.empty());
  }
}

TEST(GzCompressTest, AcceptsOnlyStrictlySmaller) {
  // Around the size where compression starts to pay, every answer must be
  // either "smaller" or "declined with nothing".
  uint64_t state = 99;
  for (size_t size = 0; size <= 300; ++size) {
    std::string data;
    for (size_t i = 0; i < size; ++i) data.push_back("abcd"[NextRandom(state) % 4]);
    std::string packed;
    int32_t result = gzip::Compress(data, packed);
    SCOPED_TRACE(size);
    if (result == 1) {
      EXPECT_LT(packed.size(), data.size());
      std::string unpacked;
      EXPECT_EQ(gzip::Decompress(packed, unpacked), 1);
      EXPECT_EQ(unpacked, data);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(packed.empty());
    }
  }
}

TEST(GzCompressTest, WritesStandardGzip) {
  const std::string data = FetchRows(200000) + AllBytes(4);
  std::string packed;
  ASSERT_EQ(gzip::Compress(data, packed), 1);
  ASSERT_GT(packed.size(), 18u);
  EXPECT_EQ(packed.substr(0, 3), "\x1F\x8B\x08");
  // The trailer holds the CRC-32 and the length of the data.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  EXPECT_EQ(LittleEndian32(packed, packed.size() - 8), static_cast<uint32_t>(crc));
  EXPECT_EQ(LittleEndian32(packed, packed.size() - 4), static_cast<uint32_t>(data.size()));
  EXPECT_TRUE(ZlibGunzipFile(packed) == data) << "zlib read back something else";
}

TEST(GzCompressTest, InputMayLiveInOutput) {
  const std::string data = FetchRows(50000);
  std::string text = data;
  ASSERT_EQ(gzip::Compress(text, text), 1);
  ASSERT_EQ(gzip::Decompress(text, text), 1);
  EXPECT_TRUE(text == data);
}

TEST(GzCompressTest, SafeFromManyThreads) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      const std::string data = FetchRows(20000 + 1000 * static_cast<size_t>(t));
      for (int round = 0; round < 40; ++round) {
        std::string packed;
        std::string unpacked;
        if (gzip::Compress(data, packed) != 1 || gzip::Decompress(packed, unpacked) != 1 ||
            unpacked != data) {
          ++faults[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[static_cast<size_t>(t)], 0) << "thread " << t;
}

TEST(GzDecompressTest, ReadsOtherWritersMembers) {
  const std::string data = FetchRows(100000) + AllBytes(2);
  struct Case {
    const char* name;
    std::string member;
    std::string data;
  };
  const Case cases[] = {
      {"zlib level 0 (stored blocks)", ZlibGzip(data, 0), data},
      {"zlib level 1", ZlibGzip(data, 1), data},
      {"zlib level 9", ZlibGzip(data, 9), data},
      {"name, comment, extra field and header CRC", ZlibGzip(data, 6, true), data},
      {"empty member", ZlibGzip("", 6), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    ASSERT_EQ(gzip::Decompress(c.member, out), 1);
    EXPECT_TRUE(out == c.data);
  }
}

TEST(GzDecompressTest, RejectsBadMembers) {
  const std::string data = FetchRows(30000);
  const std::string good = ZlibGzip(data, 6);
  ASSERT_GT(good.size(), 18u);
  auto flipped = [&good](size_t at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    return bad;
  };
  std::string zlib_format(compressBound(static_cast<uLong>(data.size())), '\0');
  uLongf zlib_size = static_cast<uLongf>(zlib_format.size());
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib_format.data()), &zlib_size,
                      reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6),
            Z_OK);
  zlib_format.resize(zlib_size);

  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"plain text", "this is not gzip at all"},
      {"random bytes", RandomBytes(5000, 3)},
      {"header only", good.substr(0, 10)},
      {"no trailer", good.substr(0, good.size() - 8)},
      {"half a trailer", good.substr(0, good.size() - 4)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"bad magic", flipped(0)},
      {"bad method", flipped(2)},
      {"bad data", flipped(good.size() / 2)},
      {"bad CRC, first byte", flipped(good.size() - 8)},
      {"bad CRC, last byte", flipped(good.size() - 5)},
      {"bad length, first byte", flipped(good.size() - 4)},
      {"bad length, last byte", flipped(good.size() - 1)},
      {"trailing zero byte", good + std::string(1, '\0')},
      {"trailing text", good + "x"},
      {"a second member cut short", good + good.substr(0, good.size() - 1)},
      {"a second member that is bad", good + flipped(good.size() / 2)},
      {"a member and trailing zeros", good + std::string(8, '\0')},
      {"zlib format, not gzip", zlib_format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale output";
    EXPECT_EQ(gzip::Decompress(c.input, out), 0);
    EXPECT_TRUE(out.empty());
  }
}

// Several members one after another, as `cat a.gz b.gz` writes them, are one
// text: every member's output in order.
TEST(GzDecompressTest, ReadsSeveralMembers) {
  const std::string first = FetchRows(50000);
  const std::string second = AllBytes(30);
  std::string ours;
  ASSERT_EQ(gzip::Compress(second, ours), 1);
  struct Case {
    const char* name;
    std::string input;
    std::string data;
  };
  const Case cases[] = {
      {"two members of zlib", ZlibGzip(first, 6) + ZlibGzip(second, 1), first + second},
      {"zlib's and ours", ZlibGzip(first, 9, true) + ours, first + second},
      {"the same member twice", ours + ours, second + second},
      {"empty members around one", ZlibGzip("", 6) + ours + ZlibGzip("", 1), second},
      {"three empty members", ZlibGzip("", 6) + ZlibGzip("", 6) + ZlibGzip("", 6), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // zlib's own gzip file reader, the gunzip tools' path, reads them alike.
    ASSERT_TRUE(ZlibGunzipFile(c.input) == c.data);
    std::string out = "stale";
    ASSERT_EQ(gzip::Decompress(c.input, out), 1);
    EXPECT_TRUE(out == c.data);
  }
}

// Inflating inputs with limits: each gives its result, output within the
// limit on success and empty otherwise.
struct InflateCase {
  const char* name;
  std::string input;
  size_t limit;
  GzResult result;
};

template <size_t N>
void ExpectInflated(const InflateCase (&cases)[N]) {
  for (const InflateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(gzip::Inflate(c.input, out, c.limit), c.result);
    if (c.result == GzResult::kOk) {
      EXPECT_LE(out.size(), c.limit);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(GzInflateTest, TheLimitCountsEveryMember) {
  const std::string data = FetchRows(10000);
  std::string packed;
  ASSERT_EQ(gzip::Compress(data, packed), 1);
  const std::string twice = packed + packed;
  const InflateCase cases[] = {
      {"limit is both members", twice, 2 * data.size(), GzResult::kOk},
      {"limit one byte short of both", twice, 2 * data.size() - 1, GzResult::kTooLarge},
      {"limit holds one member", twice, data.size(), GzResult::kTooLarge},
      {"bombs that fit one by one", ZeroBomb(3, 0) + ZeroBomb(3, 0), 5 * kMiB, GzResult::kTooLarge},
      {"bombs that fit together", ZeroBomb(3, 0) + ZeroBomb(3, 0), 6 * kMiB, GzResult::kOk},
  };
  ExpectInflated(cases);
}

// Inflating into a buffer charged to the memory account: the output holds
// no room beyond its text, and a step the share refuses ends it as too large.
TEST(GzInflateTest, AccountedOutputStaysWithinItsShare) {
  constexpr size_t kLimit = 16 * kMiB;  // a share of 4 MiB
  memory_account::SetLimit(kLimit);
  memory_account::Share share;
  const std::string data = FetchRows(3 * kMiB);
  std::string packed;
  ASSERT_EQ(gzip::Compress(data, packed), 1);
  struct Case {
    const char* name;
    std::string input;
    GzResult result;
    size_t size;
  };
  const Case cases[] = {
      {"rows within the share", packed, GzResult::kOk, data.size()},
      {"zeros within the share", ZeroBomb(3, 7), GzResult::kOk, 3 * kMiB + 7},
      {"zeros past the share", ZeroBomb(5, 0), GzResult::kTooLarge, 0},
      {"not gzip", "not gzip", GzResult::kBad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountedBuffer out(&share);
    ASSERT_TRUE(out.Grow(10));
    EXPECT_EQ(gzip::Inflate(c.input, out, kGzMaxOutput), c.result);
    EXPECT_EQ(out.size(), c.size);
    EXPECT_EQ(out.capacity(), c.size);
    EXPECT_EQ(share.held(), c.size);
    if (c.input == packed) {
      EXPECT_TRUE(out.view() == data);
    }
  }
  EXPECT_EQ(share.held(), 0u);
  memory_account::SetLimit(SIZE_MAX);
}

TEST(GzDecompressTest, RejectsEveryTruncation) {
  std::string packed;
  ASSERT_EQ(gzip::Compress(FetchRows(4000), packed), 1);
  for (size_t cut = 0; cut < packed.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string out = "stale";
    EXPECT_EQ(gzip::Decompress(std::string_view(packed).substr(0, cut), out), 0);
    EXPECT_TRUE(out.empty());
  }
}

TEST(GzInflateTest, HonoursTheCallersLimit) {
  const std::string data = FetchRows(10000);
  std::string packed;
  ASSERT_EQ(gzip::Compress(data, packed), 1);
  std::string empty_member = ZlibGzip("", 6);
  std::string zeros_member;
  ASSERT_EQ(gzip::Compress(std::string(kMiB, '\0'), zeros_member), 1);
  const InflateCase cases[] = {
      {"limit is the size", packed, data.size(), GzResult::kOk},
      {"limit above the size", packed, data.size() + 1, GzResult::kOk},
      {"limit one byte short", packed, data.size() - 1, GzResult::kTooLarge},
      {"limit 0", packed, 0, GzResult::kTooLarge},
      {"empty member, limit 0", empty_member, 0, GzResult::kOk},
      {"1 MiB of zeros, limit 100000", zeros_member, 100000, GzResult::kTooLarge},
      {"1 MiB of zeros, limit 1 MiB", zeros_member, kMiB, GzResult::kOk},
      {"garbage", "garbage, not gzip", kMiB, GzResult::kBad},
      {"cut member", packed.substr(0, packed.size() / 2), kMiB, GzResult::kBad},
      {"trailing byte", packed + "x", kMiB, GzResult::kBad},
      {"empty input", "", kMiB, GzResult::kBad},
  };
  ExpectInflated(cases);
}

TEST(GzDecompressTest, ZeroBombBuilderMakesValidMembers) {
  // The bomb below is refused for its size alone: built small, the same
  // construction is a sound member.
  std::string out;
  ASSERT_EQ(gzip::Decompress(ZeroBomb(3, 5), out), 1);
  EXPECT_EQ(out.size(), 3 * kMiB + 5);
  EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
}

TEST(GzDecompressTest, StopsABombAtTheLimit) {
  // 512 MiB of zeros from about half a MiB of input.
  const std::string bomb = ZeroBomb(512, 0);
  ASSERT_LT(bomb.size(), kMiB);
  const long peak_before = PeakResidentKib();
  std::string out = "stale";
  EXPECT_EQ(gzip::Decompress(bomb, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.capacity(), std::string().capacity());
  if (kPeakMemoryIsMeaningful) {
    // Inflating stops at the limit: the whole 512 MiB never exists.
    const long grown_kib = PeakResidentKib() - peak_before;
    EXPECT_LT(static_cast<size_t>(grown_kib) * 1024, kGzMaxOutput + 64 * kMiB);
  }
}

// zlib's inflate reads back what gzip::Compress writes, whatever the
// input, as one member with a plain header.
TEST(GzCompressTest, ZlibReadsEveryMember) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"the shortest that shrinks", std::string(23, 'a')},
      {"a few rows", FetchRows(400)},
      {"a batch of rows", FetchRows(60 * 1024)},
      {"rows past several blocks", FetchRows(3 * kMiB + 17)},
      {"every byte value", AllBytes(300)},
      {"zeros", std::string(8 * kMiB, '\0')},
      {"half random", RandomBytes(50000, 7) + std::string(50000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed;
    ASSERT_EQ(gzip::Compress(c.data, packed), 1);
    ASSERT_GE(packed.size(), 18u);
    // ID1 ID2 CM, then FLG 0 (no name, comment, extra or header CRC) and
    // MTIME 0.
    EXPECT_EQ(packed.substr(0, 8), std::string("\x1F\x8B\x08\0\0\0\0\0", 8));
    z_stream stream{};
    ASSERT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    std::string out(c.data.size() + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the member";
    out.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_TRUE(out == c.data) << "zlib read back something else";
  }
}

// `member` with the length its trailer states replaced by `length`.
std::string WithStatedLength(std::string member, uint32_t length) {
  member.resize(member.size() - 4);
  PutLittleEndian32(member, length);
  return member;
}

// The fast reader gives exactly what gzip::Inflate gives, for good input of any
// writer and for bad input alike.
TEST(GzInflateSizedTest, ReadsWhatGzInflateReads) {
  const std::string data = FetchRows(200000) + AllBytes(3);
  std::string ours;
  ASSERT_EQ(gzip::Compress(data, ours), 1);
  struct Case {
    const char* name;
    std::string input;
    size_t limit;
  };
  const Case cases[] = {
      {"ours", ours, kGzMaxOutput},
      {"ours, limit its size", ours, data.size()},
      {"ours, limit one byte short", ours, data.size() - 1},
      {"zlib level 0 (stored blocks)", ZlibGzip(data, 0), kGzMaxOutput},
      {"zlib level 9", ZlibGzip(data, 9), kGzMaxOutput},
      {"name, comment, extra field and header CRC", ZlibGzip(data, 6, true), kGzMaxOutput},
      {"empty member", ZlibGzip("", 6), kGzMaxOutput},
      {"two members", ZlibGzip(data, 1) + ours, kGzMaxOutput},
      {"zeros that fit", ZeroBomb(5, 3), kGzMaxOutput},
      {"zeros past the limit", ZeroBomb(5, 3), 4 * kMiB},
      {"a trailer that understates", WithStatedLength(ours, static_cast<uint32_t>(data.size() - 1)),
       kGzMaxOutput},
      {"a trailer that overstates", WithStatedLength(ours, static_cast<uint32_t>(data.size() + 1)),
       kGzMaxOutput},
      {"a cut member", ours.substr(0, ours.size() / 2), kGzMaxOutput},
      {"a trailing byte", ours + "x", kGzMaxOutput},
      {"bad data", ours.substr(0, 100) + "x" + ours.substr(101), kGzMaxOutput},
      {"too short for a member", ours.substr(0, 17), kGzMaxOutput},
      {"empty input", "", kGzMaxOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = "stale";
    const GzResult wanted = gzip::Inflate(c.input, expected, c.limit);
    std::string out = "stale";
    EXPECT_EQ(GzInflateSized(c.input, out, c.limit), wanted);
    EXPECT_TRUE(out == expected) << out.size() << " bytes, not " << expected.size();
  }
}

// A stated length that cannot be true is never allocated: a member of a few
// bytes that claims 200 MiB, and a bomb past the limit, cost no more memory
// than the bounded steps take.
TEST(GzInflateSizedTest, NeverAllocatesALengthThatCannotBeTrue) {
  std::string small;
  ASSERT_EQ(gzip::Compress(FetchRows(1000), small), 1);
  struct Case {
    const char* name;
    std::string input;
    GzResult result;
    size_t mostGrowth;  // of the peak resident size
  };
  const Case cases[] = {
      {"a few bytes claiming 200 MiB", WithStatedLength(small, 200u * kMiB), GzResult::kBad, 16 * kMiB},
      // The steps stop at the limit: the whole 512 MiB never exists.
      {"512 MiB of zeros, past the limit", ZeroBomb(512, 0), GzResult::kTooLarge, kGzMaxOutput + 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long peak_before = PeakResidentKib();
    std::string out = "stale";
    EXPECT_EQ(GzInflateSized(c.input, out, kGzMaxOutput), c.result);
    EXPECT_TRUE(out.empty());
    if (kPeakMemoryIsMeaningful) {
      const long grown_kib = PeakResidentKib() - peak_before;
      EXPECT_LT(static_cast<size_t>(grown_kib) * 1024, c.mostGrowth);
    }
  }
}

}  // namespace
