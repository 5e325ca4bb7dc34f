#include "server/number.h"

#include <cstddef>
#include <limits>
#include <string>

namespace kelm::server {

namespace {

constexpr int32_t kOutOfRange = std::numeric_limits<int32_t>::min();

// Beyond this size an exponent decides the result on its own (0 or out of
// range); capping it keeps the arithmetic below from overflowing.
constexpr int64_t kExponentCap = 1'000'000'000'000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of `c` as a digit of `base`, or -1 when it is not one.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  }
  return value < base ? value : -1;
}

// A based number; `pos` is just after the "&". Sets *end after its last
// digit; leaves it alone when there is none.
int32_t BasedValue(std::string_view text, size_t pos, size_t* end) {
  if (pos >= text.size()) return 0;
  int base = 8;
  switch (text[pos]) {
    case 'H':
    case 'h':
      base = 16;
      ++pos;
      break;
    case 'O':
    case 'o':
    case 'Q':
    case 'q':
      base = 8;
      ++pos;
      break;
    case 'B':
    case 'b':
      base = 2;
      ++pos;
      break;
    default:
      if (DigitValue(text[pos], 8) < 0) return 0;
  }
  uint64_t value = 0;
  bool anyDigit = false;
  bool tooWide = false;
  for (; pos < text.size(); ++pos) {
    int digit = DigitValue(text[pos], base);
    if (digit < 0) break;
    anyDigit = true;
    if (!tooWide) {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      tooWide = value > 0xFFFFFFFFu;
    }
  }
  if (!anyDigit) return 0;
  *end = pos;
  if (tooWide) return kOutOfRange;
  // A 32-bit pattern: the conversion to int32_t is two's complement (C++20).
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// A decimal number starting at `pos` (at its sign, if any). Sets *end after
// its last character; leaves it alone when there is no number.
int32_t DecimalValue(std::string_view text, size_t pos, size_t* end) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }

  // All mantissa digits, integer part first; the value is
  // 0.<digits> * 10^point once `point` counts the integer digits.
  std::string digits;
  int64_t point = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    digits.push_back(text[pos]);
    ++point;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) digits.push_back(text[pos]);
  }
  if (digits.empty()) return 0;
  *end = pos;

  // The exponent counts only when at least one digit follows its letter and sign.
  if (pos < text.size()) {
    char letter = text[pos];
    if (letter == 'E' || letter == 'e' || letter == 'D' || letter == 'd') {
      size_t at = pos + 1;
      bool exponentNegative = false;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        exponentNegative = text[at] == '-';
        ++at;
      }
      int64_t exponent = 0;
      const size_t digitsFrom = at;
      for (; at < text.size() && IsDigit(text[at]); ++at) {
        if (exponent < kExponentCap) exponent = exponent * 10 + (text[at] - '0');
      }
      if (at > digitsFrom) *end = at;
      point += exponentNegative ? -exponent : exponent;
    }
  }

  // Leading zeros move the point without changing the value.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  point -= static_cast<int64_t>(first);
  std::string_view significant = std::string_view(digits).substr(first);

  // The first digit is not 0: more than 10 integer digits is at least 10^10,
  // beyond any 32-bit value, and 10 digits fit the 64-bit sum below.
  if (point > 10) return kOutOfRange;

  int64_t whole = 0;
  for (int64_t i = 0; i < point; ++i) {
    size_t index = static_cast<size_t>(i);
    whole = whole * 10 + (index < significant.size() ? significant[index] - '0' : 0);
  }

  // Round to nearest, a half to even. With point < 0 the value is below 0.1.
  if (point >= 0 && static_cast<size_t>(point) < significant.size()) {
    size_t cut = static_cast<size_t>(point);
    char dropped = significant[cut];
    bool up = dropped > '5';
    if (dropped == '5') {
      bool aboveHalf = significant.find_first_not_of('0', cut + 1) != std::string_view::npos;
      up = aboveHalf || (whole % 2 == 1);
    }
    if (up) ++whole;
  }

  int64_t result = negative ? -whole : whole;
  if (result < std::numeric_limits<int32_t>::min() || result > std::numeric_limits<int32_t>::max()) {
    return kOutOfRange;
  }
  return static_cast<int32_t>(result);
}

}  // namespace

int32_t NumberValue(std::string_view text, size_t* end) {
  size_t ignored = 0;
  if (end == nullptr) end = &ignored;
  *end = 0;
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
  if (pos < text.size() && text[pos] == '&') return BasedValue(text, pos + 1, end);
  return DecimalValue(text, pos, end);
}

}  // namespace kelm::server
