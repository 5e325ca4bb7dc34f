#include "engine/real_text.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kelm::server {

namespace {

constexpr int kDigits = 15;
// The exact value's digits that RealText reads beyond the fifteenth.
constexpr int kTailDigits = 5;

// A value's decimal digits and the exponent of the first: value is
// 0.d1 d2 ... × 10^(exponent + 1).
struct Decimal {
  char digits[kDigits];
  int exponent;
};

size_t SqliteText(double value, char* out) {
  char text[kRealTextCapacity + 1];
  sqlite3_snprintf(sizeof text, text, "%!.15g", value);
  const size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return length;
}

// Reads "d.ddd...e±x" as written by std::to_chars in scientific form into
// `digits` (all of them, at most `capacity`) and returns their count.
int ReadScientific(const char* text, const char* end, char* digits, int capacity, int* exponent) {
  int count = 0;
  const char* p = text;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') continue;
    if (count == capacity) return -1;
    digits[count++] = *p;
  }
  if (p == end || std::from_chars(p + (p[1] == '+' ? 2 : 1), end, *exponent).ec != std::errc()) return -1;
  return count;
}

// Adds one unit of the fifteenth digit.
void RoundUp(Decimal* decimal) {
  int i = kDigits - 1;
  for (; i >= 0 && decimal->digits[i] == '9'; --i) decimal->digits[i] = '0';
  if (i >= 0) {
    ++decimal->digits[i];
  } else {
    decimal->digits[0] = '1';
    ++decimal->exponent;
  }
}

// Units of the fifteenth digit by which SQLite's printf may miss the exact
// value: it scales the value in 64-bit extended precision, which below 1e100
// costs less than 0.003 of a unit; from 1e100 up it multiplies by the
// inexact double 1e100, up to 0.05.
double SqliteError(int exponent) { return exponent >= 100 ? 0.05 : 0.003; }

// Takes the first fifteen of `count` digits rounded by the digits after
// them, which lie within `uncertainty` units of the fifteenth digit of the
// exact value's; false when that leaves the rounding in doubt.
bool Round(const char* digits, int count, double uncertainty, Decimal* decimal) {
  double tail = 0;  // the digits after the fifteenth, in units of it
  for (int i = count - 1; i >= kDigits; --i) tail = (tail + (digits[i] - '0')) / 10;
  const double slack = uncertainty + SqliteError(decimal->exponent);
  if (tail - slack <= 0.5 && tail + slack >= 0.5) return false;
  std::memcpy(decimal->digits, digits, kDigits);
  if (tail > 0.5) RoundUp(decimal);
  return true;
}

// The value's fifteen significant digits rounded as SQLite rounds them, or
// false where that cannot be known without SQLite's own arithmetic.
bool RoundedDigits(double value, Decimal* decimal) {
  char text[40];
  char digits[kDigits + kTailDigits];
  // The shortest digits that read back as the value lie within half a unit
  // of the double's last place of the exact value: for a normal double that
  // is at most (first digit + 1) × 2^-53 × 10^14 units of the fifteenth
  // digit. Subnormals carry fewer bits, so they need the exact digits.
  if (value >= 0x1p-1022) {
    const auto shortest = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    const int count = ReadScientific(text, shortest.ptr, digits, sizeof digits, &decimal->exponent);
    if (count > 0 && count <= kDigits) {
      std::memcpy(decimal->digits, digits, static_cast<size_t>(count));
      std::memset(decimal->digits + count, '0', static_cast<size_t>(kDigits - count));
      return true;
    }
    if (count > 0 && Round(digits, count, (digits[0] - '0' + 1) * 0x1p-53 * 1e14, decimal)) return true;
  }
  const auto exact = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific,
                                   kDigits + kTailDigits - 1);
  const int count = ReadScientific(text, exact.ptr, digits, sizeof digits, &decimal->exponent);
  // The exact digits, the last rounded: within 10^-kTailDigits of a unit.
  return count == kDigits + kTailDigits && Round(digits, count, 1e-5, decimal);
}

// SQLite's "%!.15g" layout of the rounded digits: plain notation for
// exponents -4 to 14, otherwise d.ddd e±XX; trailing zeros dropped, but one
// digit always follows the point.
size_t Layout(const Decimal& decimal, bool negative, char* out) {
  char* p = out;
  if (negative) *p++ = '-';
  int significant = kDigits;
  while (significant > 1 && decimal.digits[significant - 1] == '0') --significant;
  const int exponent = decimal.exponent;
  if (exponent < -4 || exponent > kDigits - 1) {
    *p++ = decimal.digits[0];
    *p++ = '.';
    if (significant == 1) {
      *p++ = '0';
    } else {
      std::memcpy(p, decimal.digits + 1, static_cast<size_t>(significant - 1));
      p += significant - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) {
      *p++ = static_cast<char>('0' + magnitude / 100);
      magnitude %= 100;
    }
    *p++ = static_cast<char>('0' + magnitude / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
  } else if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = exponent + 1; i < 0; ++i) *p++ = '0';
    std::memcpy(p, decimal.digits, static_cast<size_t>(significant));
    p += significant;
  } else {
    const int whole = exponent + 1;
    std::memcpy(p, decimal.digits, static_cast<size_t>(whole));
    p += whole;
    *p++ = '.';
    if (significant <= whole) {
      *p++ = '0';
    } else {
      std::memcpy(p, decimal.digits + whole, static_cast<size_t>(significant - whole));
      p += significant - whole;
    }
  }
  return static_cast<size_t>(p - out);
}

}  // namespace

size_t RealText(double value, char* out) {
  if (!std::isfinite(value)) return SqliteText(value, out);
  // SQLite's printf writes no sign for -0.0, which does not compare below 0.
  if (value == 0) {
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  Decimal decimal;
  if (!RoundedDigits(std::fabs(value), &decimal)) return SqliteText(value, out);
  return Layout(decimal, value < 0, out);
}

}  // namespace kelm::server
