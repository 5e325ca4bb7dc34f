// The server's REAL-to-text conversion against SQLite's own printf
// ("%!.15g", what sqlite3_column_text gives a REAL) over random doubles of
// four kinds: every bit pattern, measurements in [0, 1000), prices with two
// decimals, and ratios of random integers. Prints the time per value of each
// and fails on any difference.
//
// Usage: bench_real_text [VALUES]   (VALUES: how many of each kind, 10^8
// by default, drawn and compared in batches)
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/real_text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 1'000'000;

double Draw(int kind, std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  switch (kind) {
    case 0: {
      uint64_t bits = random();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return std::isfinite(value) ? value : 0.5;
    }
    case 1:
      return unit(random) * 1000;
    case 2:
      return std::round(unit(random) * 1e6) / 100;
    default:
      return static_cast<double>(random() >> 11) / static_cast<double>(random() | 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000'000;
  const char* kinds[] = {"every bit pattern", "measurements", "prices", "ratios"};
  std::mt19937_64 random(20270104);
  std::vector<double> values(kBatch);
  uint64_t mismatches = 0;
  std::printf("| values | count | SQLite's printf, ns | RealText, ns | ratio | differences |\n");
  std::printf("|---|--:|--:|--:|--:|--:|\n");
  for (int kind = 0; kind < 4; ++kind) {
    double sqliteSeconds = 0, oursSeconds = 0;
    uint64_t differences = 0;
    size_t sink = 0;
    for (uint64_t done = 0; done < total; done += kBatch) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(kBatch, total - done));
      for (size_t i = 0; i < count; ++i) values[i] = Draw(kind, random);
      char theirs[64], ours[kelm::server::kRealTextCapacity];
      Clock::time_point start = Clock::now();
      for (size_t i = 0; i < count; ++i) {
        sqlite3_snprintf(sizeof theirs, theirs, "%!.15g", values[i]);
        sink += static_cast<unsigned char>(theirs[0]);
      }
      Clock::time_point middle = Clock::now();
      for (size_t i = 0; i < count; ++i) sink += kelm::server::RealText(values[i], ours);
      Clock::time_point end = Clock::now();
      sqliteSeconds += std::chrono::duration<double>(middle - start).count();
      oursSeconds += std::chrono::duration<double>(end - middle).count();
      for (size_t i = 0; i < count; ++i) {
        sqlite3_snprintf(sizeof theirs, theirs, "%!.15g", values[i]);
        const size_t length = kelm::server::RealText(values[i], ours);
        if (length != std::strlen(theirs) || std::memcmp(theirs, ours, length) != 0) {
          if (differences++ < 5) {
            std::fprintf(stderr, "%a: SQLite %s, RealText %.*s\n", values[i], theirs,
                         static_cast<int>(length), ours);
          }
        }
      }
    }
    mismatches += differences;
    const double n = static_cast<double>(total);
    std::printf("| %s | %llu | %.1f | %.1f | %.2fx | %llu |\n", kinds[kind],
                static_cast<unsigned long long>(total), sqliteSeconds * 1e9 / n, oursSeconds * 1e9 / n,
                sqliteSeconds / oursSeconds, static_cast<unsigned long long>(differences));
    if (sink == 42) std::printf(" ");
  }
  return mismatches == 0 ? 0 : 1;
}
