// The client's typed value: conversions as SQLite's sqlite3_column_* make
// them, SQLite's text form, comparison.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "client/kelm_database.h"

namespace kelm {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A real cut toward zero, held at the int64 range; NaN (which SQLite never
// stores) reads 0.
int64_t RealToInteger(double real) {
  constexpr double kSmallest = -9223372036854775808.0;
  if (std::isnan(real)) return 0;
  if (real <= kSmallest) return std::numeric_limits<int64_t>::min();
  if (real >= -kSmallest) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(real);
}

// The leading integer of a text as SQLite reads it: blanks, a sign, then
// digits up to the first byte that is none; held at the int64 range.
int64_t TextToInteger(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  // The magnitude, up to one past what int64 holds.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    const auto digit = static_cast<uint64_t>(text[at] - '0');
    magnitude = magnitude > (kLimit - digit) / 10 ? kLimit + 1 : magnitude * 10 + digit;
  }
  if (negative)
    return magnitude >= kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

// What a number too large or too small for a double reads as: infinity
// when it is large, else zero. Its size is where its first non-zero digit
// stands from the point, moved by the exponent.
double BeyondDoubles(std::string_view number) {
  const size_t mark = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, mark);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = std::min(mantissa.find_first_not_of("0."), mantissa.size());
  const long long place = static_cast<long long>(point) - static_cast<long long>(first);
  long long exponent = 0;
  if (mark < number.size()) {
    std::string_view digits = number.substr(mark + 1);
    const bool down = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc()) {
      exponent = std::numeric_limits<long long>::max() / 2;  // more digits than any exponent needs
    }
    if (down) exponent = -exponent;
  }
  return place + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The leading number of a text as SQLite reads it: blanks, a sign, digits
// with at most one point, and an exponent when digits follow its "e"; 0 when
// no digit leads.
double TextToReal(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  const size_t start = at;
  size_t digits = 0;
  while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return negative ? -0.0 : 0.0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '-' || text[exponent] == '+')) ++exponent;
    if (exponent < text.size() && IsDigit(text[exponent])) {
      at = exponent;
      while (at < text.size() && IsDigit(text[at])) ++at;
    }
  }
  double real = 0;
  const char* first = text.data() + start;
  const std::from_chars_result read = std::from_chars(first, text.data() + at, real);
  if (read.ec == std::errc::result_out_of_range) real = BeyondDoubles(std::string_view(first, at - start));
  return negative ? -real : real;
}

// True when `text` holds one number in exponent form and nothing else past blanks
// on either side: digits with at most one point, "e", an optional sign and
// digits. False for anything else.
bool IsWholeExponentNumber(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  size_t digits = 0;
  while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
  }
  if (digits == 0 || at == text.size() || (text[at] != 'e' && text[at] != 'E')) return false;
  ++at;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (at == text.size() || !IsDigit(text[at])) return false;
  while (at < text.size() && IsDigit(text[at])) ++at;
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at == text.size();
}

}  // namespace

Value Value::FromBlob(std::string_view bytes) {
  Value value(bytes);
  value.type_ = ValueType::kBlob;
  return value;
}

int64_t Value::AsInteger() const {
  switch (type_) {
    case ValueType::kInteger:
      return integer_;
    case ValueType::kReal:
      return RealToInteger(real_);
    case ValueType::kText:
    case ValueType::kBlob:
      // SQLite's text of a large or small REAL ("1.0e+20") reads as that
      // REAL does, where sqlite3_column_int64 would stop at the "e": so a
      // REAL that came as text reads as the REAL.
      if (IsWholeExponentNumber(bytes_)) return RealToInteger(TextToReal(bytes_));
      return TextToInteger(bytes_);
    default:
      return 0;
  }
}

double Value::AsReal() const {
  switch (type_) {
    case ValueType::kReal:
      return real_;
    case ValueType::kInteger:
      return static_cast<double>(integer_);
    case ValueType::kText:
    case ValueType::kBlob:
      return TextToReal(bytes_);
    default:
      return 0;
  }
}

std::string Value::ToText() const {
  switch (type_) {
    case ValueType::kInteger:
      return std::to_string(integer_);
    case ValueType::kReal: {
      // SQLite's own conversion: 15 significant digits, and ".0" where the
      // digits hold no point (before the exponent, if any); zero of either
      // sign is "0.0".
      if (std::isnan(real_)) return "";
      if (std::isinf(real_)) return real_ > 0 ? "Inf" : "-Inf";
      if (real_ == 0) return "0.0";
      char text[40];
      std::snprintf(text, sizeof text, "%.15g", real_);
      std::string out(text);
      if (out.find('.') == std::string::npos) {
        const size_t exponent = out.find('e');
        out.insert(exponent == std::string::npos ? out.size() : exponent, ".0");
      }
      return out;
    }
    case ValueType::kText:
    case ValueType::kBlob:
      return bytes_;
    default:
      return std::string();
  }
}

bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case ValueType::kInteger:
      return integer_ == other.integer_;
    case ValueType::kReal:
      return std::memcmp(&real_, &other.real_, sizeof real_) == 0;
    case ValueType::kText:
    case ValueType::kBlob:
      return bytes_ == other.bytes_;
    default:
      return true;
  }
}

WireValue Value::ToWire() const { return WireValue{type_, integer_, real_, bytes_}; }

Value Value::FromWire(const WireValue& wire) {
  Value value;
  value.type_ = wire.type;
  value.integer_ = wire.integer;
  value.real_ = wire.real;
  value.bytes_.assign(wire.bytes.data(), wire.bytes.size());
  return value;
}

}  // namespace kelm
