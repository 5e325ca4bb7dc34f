// RealText against SQLite's own printf, which gives a REAL its text.
#include "engine/real_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kelm::server {
namespace {

// Checks that RealText and SQLite's "%!.15g" give the same text for a double. Sqlite and Ours each
// turn a value into a string, and ExpectSame compares the two, so SQLite's text is the reference
// and no expected strings are written down. One test walks chosen edges and the neighbourhood of
// the powers of ten, the other a long seeded random run.
std::string Sqlite(double value) {
  char text[64];
  // The "!" flag keeps a digit after the point, so 100 gives "100.0"; 15 significant digits turn
  // 0.1 + 0.2 into "0.3".
  sqlite3_snprintf(sizeof text, text, "%!.15g", value);
  return text;
}

std::string Ours(double value) {
  char text[kRealTextCapacity];
  // The string's end comes from RealText's return value, so the buffer needs no terminating zero.
  return std::string(text, RealText(value, text));
}

// Comparing texts lets NaN equal NaN. ASSERT_EQ leaves just this helper, so the callers' loops go
// on after a mismatch; hexfloat shows the exact value.
void ExpectSame(double value) { ASSERT_EQ(Ours(value), Sqlite(value)) << "value " << std::hexfloat << value; }

TEST(RealText, EdgesMatchSqlite) {
  const double edges[] = {0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.1,
                          0.5,
                          2.5,
                          1.0 / 3,
                          2.0 / 3,
                          3.14159,
                          -273.15,
                          100.0,
                          1e14,
                          1e15,
                          1e16,
                          123456789012345.0,
                          1234567890123456.0,
                          999999999999999.0,
                          9999999999999995.0,
                          99999999999999.95,
                          0.0001,
                          0.00001,
                          0.000123456789012345,
                          1e-4,
                          9.9999999999999995e-5,
                          1e20,
                          1e22,
                          1e23,
                          1e100,
                          1e300,
                          1e-300,
                          1e-307,
                          DBL_MIN,
                          DBL_MAX,
                          -DBL_MAX,
                          DBL_TRUE_MIN,
                          4 * DBL_TRUE_MIN,
                          DBL_MIN / 3,
                          2.2250738585072009e-308,
                          0.3,
                          0.7,
                          1.5,
                          2.675,
                          1.005,
                          0.125,
                          1.25e-5,
                          4503599627370496.5,
                          9007199254740993.0,
                          1.7976931348623157e308,
                          12345678.9,
                          0.1 + 0.2,
                          1e-5 * 3,
                          5e-5,
                          5e-324,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  for (double value : edges) ExpectSame(value);
  // Every power of ten, its neighbours, and the halves between 15-digit values.
  for (int exponent = -323; exponent <= 308; ++exponent) {
    const double power = std::pow(10.0, exponent);
    ExpectSame(power);
    // A neighbour just below a power must carry through all its digits: 99.99999999999999 rounds
    // to "100.0".
    ExpectSame(std::nextafter(power, 0.0));
    ExpectSame(std::nextafter(power, INFINITY));
    ExpectSame(power * 1.000000000000005);
    // At exponent 308 this product exceeds DBL_MAX and becomes minus infinity.
    ExpectSame(-power * 9.999999999999995);
  }
}

TEST(RealText, RandomValuesMatchSqlite) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937_64 random(20270104);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 300'000; ++i) {
    // Every bit pattern, so every exponent and subnormals.
    uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    ExpectSame(any);
    // The values tables hold: measurements, prices, ratios.
    ExpectSame(unit(random) * 1000);
    ExpectSame(std::round(unit(random) * 1e6) / 100);
    // Shifting by 11 leaves 53 bits, which a double holds exactly; "| 1" keeps the divisor from
    // being zero.
    ExpectSame(static_cast<double>(random() >> 11) / static_cast<double>(random() | 1));
  }
}

}  // namespace
}  // namespace kelm::server
