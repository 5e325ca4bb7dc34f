// Chooses by measurement the gzip compressor of reply payloads (the server's)
// and the decompressor of replies (the client library's), on the row batches
// the bulk fetch really carries: the rows of the benchmark's tables t (text
// of words) and trand (random printable text), built by bench/dataset.h,
// stored in SQLite and read back as FETCH sends them (each value's text
// followed by 0xFF), in batches of 1,000 and 10,000 rows.
//
// Compressors: zlib, libdeflate and ISA-L's igzip at a few levels, each with
// its state kept between payloads, and gzip::Compress as the server calls
// it. Decompressors, on the members gzip::Compress makes: zlib's streaming
// inflate in bounded steps (gzip::Decompress), and zlib, libdeflate and
// ISA-L each writing into a buffer of the size the gzip trailer states, and
// GzInflateSized as the client library calls it.
//
// Each iteration handles every batch of the table once. Counters:
// bytes_per_second is input (uncompressed) bytes for compressors and output
// bytes for decompressors; "ratio" is all compressed bytes over all plain
// bytes.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/dataset.h"
#include "services/gzip.h"

using namespace kelm;

using namespace kelm;

namespace {

// Rows of each table: 100 batches of 1,000 rows, 10 of 10,000.
constexpr int64_t kRows = 100'000;

enum Table { kWordsTable = 0, kRandomTable = 1 };

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "gzip_choice: %s\n", why.c_str());
  std::exit(1);
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Every batch of `rowsPerBatch` rows of both tables, index [table]: the
// tables are loaded into a temporary SQLite file once, then each row's values
// are read as text and ended by 0xFF, as FETCH gathers them.
class Batches {
 public:
  static const std::vector<std::string>& Of(int table, int64_t rowsPerBatch) {
    static Batches* made = new Batches;
    return rowsPerBatch == 1000 ? made->small_[table] : made->large_[table];
  }

 private:
  Batches() {
    char dir[] = "/tmp/gzip_choice_XXXXXX";
    if (mkdtemp(dir) == nullptr) Die("mkdtemp failed");
    const std::string path = std::string(dir) + "/bench.db";
    std::string error;
    if (!LoadSqlite(path, kRows, &error)) Die(error);
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Die("open " + path);
    std::unique_ptr<sqlite3, CloseDatabase> db(raw);
    for (int table : {kWordsTable, kRandomTable}) {
      Read(raw, table == kWordsTable ? "SELECT * FROM t" : "SELECT * FROM trand", 1000, &small_[table]);
      Read(raw, table == kWordsTable ? "SELECT * FROM t" : "SELECT * FROM trand", 10000, &large_[table]);
    }
    db.reset();
    unlink(path.c_str());
    rmdir(dir);
  }

  static void Read(sqlite3* db, const char* sql, int64_t rowsPerBatch, std::vector<std::string>* batches) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    const int columns = sqlite3_column_count(statement);
    std::string batch;
    int64_t rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        if (text != nullptr) batch.append(text, static_cast<size_t>(sqlite3_column_bytes(statement, c)));
        batch.push_back('\xFF');
      }
      if (++rows == rowsPerBatch) {
        batches->push_back(std::move(batch));
        batch.clear();
        rows = 0;
      }
    }
    if (!batch.empty()) batches->push_back(std::move(batch));
    sqlite3_finalize(statement);
  }

  std::vector<std::string> small_[2];
  std::vector<std::string> large_[2];
};

const std::vector<std::string>& TableBatches(const benchmark::State& state) {
  return Batches::Of(static_cast<int>(state.range(0)), state.range(1));
}

size_t PlainBytes(const std::vector<std::string>& batches) {
  size_t total = 0;
  for (const std::string& batch : batches) total += batch.size();
  return total;
}

void SetCounters(benchmark::State& state, size_t plain, size_t packed) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(plain);
}

// Runs `compress` (returning the compressed size, 0 for a failure) over
// every batch in each iteration.
template <typename Compress>
void CompressAll(benchmark::State& state, Compress compress) {
  const std::vector<std::string>& batches = TableBatches(state);
  std::string out;
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const std::string& batch : batches) {
      const size_t size = compress(batch, out);
      if (size == 0) Die("a compressor failed");
      packed += size;
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetCounters(state, PlainBytes(batches), packed);
}

// zlib deflate to gzip with one stream kept and reset, the cheapest way to
// use zlib for many payloads.
void BM_ZlibCompress(benchmark::State& state) {
  z_stream stream{};
  if (deflateInit2(&stream, static_cast<int>(state.range(2)), Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    Die("deflateInit2");
  }
  CompressAll(state, [&stream](const std::string& in, std::string& out) -> size_t {
    deflateReset(&stream);
    out.resize(deflateBound(&stream, in.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    return deflate(&stream, Z_FINISH) == Z_STREAM_END ? stream.total_out : 0;
  });
  deflateEnd(&stream);
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void BM_LibdeflateCompress(benchmark::State& state) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(static_cast<int>(state.range(2))));
  CompressAll(state, [&compressor](const std::string& in, std::string& out) {
    out.resize(libdeflate_gzip_compress_bound(compressor.get(), in.size()));
    return libdeflate_gzip_compress(compressor.get(), in.data(), in.size(), out.data(), out.size());
  });
}

// ISA-L's one-shot compressor at `level` with the level buffer ISA-L suggests
// for it (none at level 0); range(3) 0 leaves the buffer out at level 1,
// where it is optional.
void BM_IsalCompress(benchmark::State& state) {
  const auto level = static_cast<uint32_t>(state.range(2));
  const bool withBuffer = state.range(3) != 0;
  size_t bufferSize = 0;
  if (withBuffer && level == 1) bufferSize = ISAL_DEF_LVL1_DEFAULT;
  if (withBuffer && level == 2) bufferSize = ISAL_DEF_LVL2_DEFAULT;
  if (withBuffer && level == 3) bufferSize = ISAL_DEF_LVL3_DEFAULT;
  std::vector<uint8_t> levelBuffer(bufferSize);
  auto stream = std::make_unique<isal_zstream>();
  CompressAll(state, [&](const std::string& in, std::string& out) -> size_t {
    out.resize(in.size() + in.size() / 8 + 1024);
    isal_deflate_stateless_init(stream.get());
    stream->level = level;
    stream->level_buf = levelBuffer.empty() ? nullptr : levelBuffer.data();
    stream->level_buf_size = static_cast<uint32_t>(levelBuffer.size());
    stream->gzip_flag = IGZIP_GZIP;
    stream->end_of_stream = 1;
    stream->flush = NO_FLUSH;
    stream->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    stream->avail_in = static_cast<uint32_t>(in.size());
    stream->next_out = reinterpret_cast<uint8_t*>(out.data());
    stream->avail_out = static_cast<uint32_t>(out.size());
    return isal_deflate_stateless(stream.get()) == COMP_OK ? stream->total_out : 0;
  });
}

// The services library's compressor, as the server calls it for a reply.
void BM_GzCompressString(benchmark::State& state) {
  CompressAll(state, [](const std::string& in, std::string& out) -> size_t {
    return gzip::Compress(in, out) == 1 ? out.size() : 0;
  });
}

// The batches as gzip::Compress sends them; a batch it declines stays out.
struct Packed {
  std::vector<std::string> members;
  size_t plain = 0;
  size_t packed = 0;
};

const Packed& PackedBatches(const benchmark::State& state) {
  static Packed* made = [] {
    auto* all = new Packed[4];
    for (int table : {kWordsTable, kRandomTable}) {
      for (int large : {0, 1}) {
        Packed& p = all[table * 2 + large];
        for (const std::string& batch : Batches::Of(table, large ? 10000 : 1000)) {
          std::string member;
          if (gzip::Compress(batch, member) != 1) continue;
          p.plain += batch.size();
          p.packed += member.size();
          p.members.push_back(std::move(member));
        }
      }
    }
    return all;
  }();
  return made[state.range(0) * 2 + (state.range(1) == 10000 ? 1 : 0)];
}

// The length of a member's text as its trailer states it.
size_t TrailerSize(const std::string& member) {
  const auto* end = reinterpret_cast<const unsigned char*>(member.data() + member.size());
  return static_cast<size_t>(end[-4]) | static_cast<size_t>(end[-3]) << 8 |
         static_cast<size_t>(end[-2]) << 16 | static_cast<size_t>(end[-1]) << 24;
}

// Runs `inflate` (true on success) over every member in each iteration, into
// one output text kept between members, as a client keeps its row batch.
template <typename Inflate>
void InflateAll(benchmark::State& state, Inflate inflate) {
  const Packed& packed = PackedBatches(state);
  std::string out;
  for (auto _ : state) {
    for (const std::string& member : packed.members) {
      if (!inflate(member, out)) Die("a decompressor failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetCounters(state, packed.plain, packed.packed);
}

// zlib's streaming inflate in bounded steps, never trusting a stored size:
// what the services library's decompressor does.
void BM_GzDecompressString(benchmark::State& state) {
  InflateAll(state,
             [](const std::string& member, std::string& out) { return gzip::Decompress(member, out) == 1; });
}

// zlib's inflate in one call into a buffer of the trailer's size.
void BM_ZlibInflateSized(benchmark::State& state) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) Die("inflateInit2");
  InflateAll(state, [&stream](const std::string& member, std::string& out) {
    inflateReset(&stream);
    out.resize(TrailerSize(member));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    return inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == out.size();
  });
  inflateEnd(&stream);
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

void BM_LibdeflateInflateSized(benchmark::State& state) {
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
  InflateAll(state, [&decompressor](const std::string& member, std::string& out) {
    out.resize(TrailerSize(member));
    return libdeflate_gzip_decompress(decompressor.get(), member.data(), member.size(), out.data(),
                                      out.size(), nullptr) == LIBDEFLATE_SUCCESS;
  });
}

// The services library's fast reader, as the client library calls it.
void BM_GzInflateSized(benchmark::State& state) {
  InflateAll(state, [](const std::string& member, std::string& out) {
    return GzInflateSized(member, out, kGzMaxOutput) == GzResult::kOk;
  });
}

void BM_IsalInflateSized(benchmark::State& state) {
  auto inflater = std::make_unique<inflate_state>();
  InflateAll(state, [&inflater](const std::string& member, std::string& out) {
    out.resize(TrailerSize(member));
    isal_inflate_init(inflater.get());
    inflater->crc_flag = ISAL_GZIP;
    inflater->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(member.data()));
    inflater->avail_in = static_cast<uint32_t>(member.size());
    inflater->next_out = reinterpret_cast<uint8_t*>(out.data());
    inflater->avail_out = static_cast<uint32_t>(out.size());
    return isal_inflate_stateless(inflater.get()) == ISAL_DECOMP_OK && inflater->total_out == out.size();
  });
}

void CompressArgs(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> levels) {
  for (int64_t table : {kWordsTable, kRandomTable}) {
    for (int64_t batch : {1000, 10000}) {
      for (int64_t level : levels) b->Args({table, batch, level});
    }
  }
  b->ArgNames({"random", "rows", "level"});
}

void IsalArgs(benchmark::internal::Benchmark* b) {
  for (int64_t table : {kWordsTable, kRandomTable}) {
    for (int64_t batch : {1000, 10000}) {
      for (int64_t level : {0, 1, 3}) b->Args({table, batch, level, 1});
      b->Args({table, batch, 1, 0});
    }
  }
  b->ArgNames({"random", "rows", "level", "buffer"});
}

void TableArgs(benchmark::internal::Benchmark* b) {
  for (int64_t table : {kWordsTable, kRandomTable}) {
    for (int64_t batch : {1000, 10000}) b->Args({table, batch});
  }
  b->ArgNames({"random", "rows"});
}

}  // namespace

BENCHMARK(BM_ZlibCompress)->Apply([](benchmark::internal::Benchmark* b) { CompressArgs(b, {1, 6}); });
BENCHMARK(BM_LibdeflateCompress)->Apply([](benchmark::internal::Benchmark* b) { CompressArgs(b, {1, 6}); });
BENCHMARK(BM_IsalCompress)->Apply(IsalArgs);
BENCHMARK(BM_GzCompressString)->Apply(TableArgs);
BENCHMARK(BM_GzDecompressString)->Apply(TableArgs);
BENCHMARK(BM_ZlibInflateSized)->Apply(TableArgs);
BENCHMARK(BM_LibdeflateInflateSized)->Apply(TableArgs);
BENCHMARK(BM_IsalInflateSized)->Apply(TableArgs);
BENCHMARK(BM_GzInflateSized)->Apply(TableArgs);

BENCHMARK_MAIN();
