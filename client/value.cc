// The client's typed value: conversions, SQLite's text form, comparison.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/kelm_database.h"

namespace kelm {

Value Value::FromBlob(std::string_view bytes) {
  Value value(bytes);
  value.type_ = ValueType::kBlob;
  return value;
}

int64_t Value::AsInteger() const {
  if (type_ == ValueType::kInteger) return integer_;
  if (type_ == ValueType::kReal && std::isfinite(real_) && std::fabs(real_) < 9.2e18) {
    return static_cast<int64_t>(real_);
  }
  return 0;
}

double Value::AsReal() const {
  if (type_ == ValueType::kReal) return real_;
  if (type_ == ValueType::kInteger) return static_cast<double>(integer_);
  return 0;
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
