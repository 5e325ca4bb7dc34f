// Chooses the gzip compressor for reply payloads by measurement: zlib and
// libdeflate, each at levels 1 and 6, on FETCH-like payloads (rows of values,
// each value followed by the column terminator 0xFF) of 1 KiB, 64 KiB and
// 4 MiB. Also measures the two ways to read gzip back: zlib's streaming
// inflate in bounded steps (what gzip::Decompress does) and libdeflate's
// whole-buffer decompressor, and the services library's own functions.
//
// Counters: bytes_per_second is input (uncompressed) bytes; "ratio" is the
// compressed size over the input size.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "services/gzip.h"
#include "bench/words.h"

using namespace kelm;

namespace {

// Rows of (integer key, a text of 20 to 40 bytes of words, a real with four
// decimals, an integer), each value followed by 0xFF, the way FETCH sends
// them; deterministic, cut to exactly `size` bytes.
std::string MakeFetchPayload(size_t size) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string out;
  out.reserve(size + 128);
  char number[64];
  for (int64_t key = 1; out.size() < size; ++key) {
    int length = std::snprintf(number, sizeof number, "%lld", static_cast<long long>(key));
    out.append(number, static_cast<size_t>(length));
    out.push_back('\xFF');
    size_t target = 20 + next() % 21;
    std::string text;
    while (text.size() < target) {
      if (!text.empty()) text.push_back(' ');
      text += kBenchWords[next() % kBenchWordCount];
    }
    text.resize(target);
    out += text;
    out.push_back('\xFF');
    length = std::snprintf(number, sizeof number, "%llu.%04llu",
                           static_cast<unsigned long long>(next() % 100000),
                           static_cast<unsigned long long>(next() % 10000));
    out.append(number, static_cast<size_t>(length));
    out.push_back('\xFF');
    length = std::snprintf(number, sizeof number, "%llu",
                           static_cast<unsigned long long>(next() % 1000000));
    out.append(number, static_cast<size_t>(length));
    out.push_back('\xFF');
  }
  out.resize(size);
  return out;
}

const std::string& Payload(size_t size) {
  static std::string small = MakeFetchPayload(1 << 10);
  static std::string medium = MakeFetchPayload(64 << 10);
  static std::string large = MakeFetchPayload(4 << 20);
  if (size == small.size()) return small;
  if (size == medium.size()) return medium;
  return large;
}

void SetCounters(benchmark::State& state, size_t in, size_t out) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
}

// zlib deflate to gzip with a stream kept between calls and reset, the
// cheapest way to use zlib for many payloads.
size_t ZlibGzip(z_stream& stream, const std::string& in, std::string& out) {
  deflateReset(&stream);
  out.resize(deflateBound(&stream, in.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  return stream.total_out;
}

void BM_ZlibCompress(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  int level = static_cast<int>(state.range(1));
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out;
  size_t size = 0;
  for (auto _ : state) {
    size = ZlibGzip(stream, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&stream);
  SetCounters(state, in.size(), size);
}

// zlib with a new stream for every payload, as a compressor without kept
// state would run.
void BM_ZlibCompressFreshStream(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  int level = static_cast<int>(state.range(1));
  std::string out;
  size_t size = 0;
  for (auto _ : state) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::abort();
    }
    size = ZlibGzip(stream, in, out);
    deflateEnd(&stream);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, in.size(), size);
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void BM_LibdeflateCompress(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(static_cast<int>(state.range(1))));
  std::string out;
  size_t size = 0;
  for (auto _ : state) {
    out.resize(libdeflate_gzip_compress_bound(compressor.get(), in.size()));
    size = libdeflate_gzip_compress(compressor.get(), in.data(), in.size(), out.data(), out.size());
    if (size == 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, in.size(), size);
}

// libdeflate with a compressor allocated for every payload.
void BM_LibdeflateCompressFreshCompressor(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  int level = static_cast<int>(state.range(1));
  std::string out;
  size_t size = 0;
  for (auto _ : state) {
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(level));
    out.resize(libdeflate_gzip_compress_bound(compressor.get(), in.size()));
    size = libdeflate_gzip_compress(compressor.get(), in.data(), in.size(), out.data(), out.size());
    if (size == 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, in.size(), size);
}

// The services library's compressor, as the server calls it.
void BM_GzCompressString(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    if (gzip::Compress(in, out) != 1) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, in.size(), out.size());
}

std::string Gzipped(const std::string& in) {
  std::string out;
  if (gzip::Compress(in, out) != 1) std::abort();
  return out;
}

// zlib's streaming inflate into a buffer grown by doubling, the bounded-step
// form: memory follows the output actually produced.
void BM_ZlibInflateSteps(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  const std::string packed = Gzipped(in);
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) std::abort();
  for (auto _ : state) {
    inflateReset(&stream);
    std::string out(64 << 10, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      if (stream.total_out == out.size()) out.resize(out.size() * 2);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
      stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
      rc = inflate(&stream, Z_NO_FLUSH);
    }
    if (rc != Z_STREAM_END || stream.total_out != in.size()) std::abort();
    out.resize(stream.total_out);
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&stream);
  SetCounters(state, in.size(), packed.size());
}

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// libdeflate's whole-buffer decompressor. It needs the whole output buffer up
// front, so it can only be bounded by trusting (and capping) the length the
// gzip trailer claims.
void BM_LibdeflateDecompress(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  const std::string packed = Gzipped(in);
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  for (auto _ : state) {
    std::string out(in.size(), '\0');
    size_t actual = 0;
    if (libdeflate_gzip_decompress(decompressor.get(), packed.data(), packed.size(), out.data(),
                                   out.size(), &actual) != LIBDEFLATE_SUCCESS) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, in.size(), packed.size());
}

// The services library's decompressor, as the server and clients call it.
void BM_GzDecompressString(benchmark::State& state) {
  const std::string& in = Payload(static_cast<size_t>(state.range(0)));
  const std::string packed = Gzipped(in);
  std::string out;
  for (auto _ : state) {
    if (gzip::Decompress(packed, out) != 1) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, in.size(), packed.size());
}

void CompressArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{1} << 10, int64_t{64} << 10, int64_t{4} << 20}) {
    for (int64_t level : {1, 6}) b->Args({size, level});
  }
  b->ArgNames({"bytes", "level"});
}

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{1} << 10, int64_t{64} << 10, int64_t{4} << 20}) b->Arg(size);
  b->ArgName("bytes");
}

}  // namespace

BENCHMARK(BM_ZlibCompress)->Apply(CompressArgs);
BENCHMARK(BM_ZlibCompressFreshStream)->Apply(CompressArgs);
BENCHMARK(BM_LibdeflateCompress)->Apply(CompressArgs);
BENCHMARK(BM_LibdeflateCompressFreshCompressor)->Apply(CompressArgs);
BENCHMARK(BM_GzCompressString)->Apply(SizeArgs);
BENCHMARK(BM_ZlibInflateSteps)->Apply(SizeArgs);
BENCHMARK(BM_LibdeflateDecompress)->Apply(SizeArgs);
BENCHMARK(BM_GzDecompressString)->Apply(SizeArgs);

BENCHMARK_MAIN();
