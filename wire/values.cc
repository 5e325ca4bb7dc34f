/*
 * Encodes and decodes the typed payloads, with the writers and Reader mirroring each other field
 * by field. The writers build up from Put32 and Put64 through single values to whole requests.
 * Reader goes the other way: its reads pass through Take, which checks bounds and advances at_.
 * The strings it hands out are views, so the payload must outlive them.
 */
#include "wire/values.h"

#include <cstring>

#include "wire/wire.h"

namespace kelm {

// Low half first, so the eight bytes are little-endian as a whole: 1 is written as 01 and seven
// zero bytes.
void wire::Put64(unsigned char* at, uint64_t value) {
  Put32(at, static_cast<uint32_t>(value));
  Put32(at + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t wire::Get64(const unsigned char* at) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(Get32(at)) | static_cast<uint64_t>(Get32(at + 4)) << 32;
}

// Must agree with what PutValue writes, because AppendValue makes exactly this much room. A TEXT
// of 3 bytes takes 1 + 4 + 3 = 8.
size_t wire::ValueSize(ValueType type, size_t length) {
  switch (type) {
    case ValueType::kInteger:
    case ValueType::kReal:
      return 1 + 8;
    case ValueType::kText:
    case ValueType::kBlob:
      return 1 + 4 + length;
    default:
      return 1;
  }
}

unsigned char* wire::PutValue(unsigned char* out, const WireValue& value) {
  *out++ = static_cast<unsigned char>(value.type);
  switch (value.type) {
    case ValueType::kInteger:
      Put64(out, static_cast<uint64_t>(value.integer));
      return out + 8;
    case ValueType::kReal: {
      uint64_t bits;
      // Copies the bit pattern; a cast would convert the number and turn 1.5 into 1.
      std::memcpy(&bits, &value.real, sizeof bits);
      Put64(out, bits);
      return out + 8;
    }
    case ValueType::kText:
    case ValueType::kBlob:
      Put32(out, static_cast<uint32_t>(value.bytes.size()));
      // An empty view may have a null data(), which memcpy must not be given even for size 0.
      if (!value.bytes.empty()) std::memcpy(out + 4, value.bytes.data(), value.bytes.size());
      return out + 4 + value.bytes.size();
    default:
      return out;
  }
}

void wire::AppendU32(std::string* out, uint32_t value) {
  unsigned char bytes[4];
  Put32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), 4);
}

void wire::AppendBytes(std::string* out, std::string_view bytes) {
  AppendU32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

void wire::AppendValue(std::string* out, const WireValue& value) {
  // The offset is taken before the resize and the pointer after it, since growing may move the
  // buffer. For the same reason value.bytes must not view *out.
  const size_t at = out->size();
  out->resize(at + ValueSize(value.type, value.bytes.size()));
  PutValue(reinterpret_cast<unsigned char*>(out->data()) + at, value);
}

namespace {

// Gives single requests and bulk rows the same layout. An empty list still writes its 4-byte count
// of 0.
void AppendParameters(std::string* out, const std::vector<WireParameter>& parameters) {
  wire::AppendU32(out, static_cast<uint32_t>(parameters.size()));
  for (const WireParameter& parameter : parameters) {
    wire::AppendBytes(out, parameter.name);
    wire::AppendValue(out, parameter.value);
  }
}

}  // namespace

void wire::AppendRequest(std::string* out, std::string_view sql,
                         const std::vector<WireParameter>& parameters) {
  AppendBytes(out, sql);
  AppendParameters(out, parameters);
}

void wire::AppendBulkRequest(std::string* out, std::string_view sql,
                             const std::vector<std::vector<WireParameter>>& rows) {
  AppendBytes(out, sql);
  AppendU32(out, static_cast<uint32_t>(rows.size()));
  for (const std::vector<WireParameter>& row : rows) AppendParameters(out, row);
}

std::string wire::FailurePayload(int32_t extendedCode, std::string_view message) {
  std::string payload;
  AppendU32(&payload, static_cast<uint32_t>(extendedCode));
  AppendBytes(&payload, message);
  return payload;
}

bool wire::Reader::Take(size_t count, const unsigned char** at) {
  // at_ never exceeds the size, so the subtraction cannot wrap, while at_ + count could. Failure
  // is sticky: a later, smaller read fails too instead of reading from the wrong place.
  if (failed_ || bytes_.size() - at_ < count) {
    failed_ = true;
    return false;
  }
  *at = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
  at_ += count;
  return true;
}

bool wire::Reader::U32(uint32_t* value) {
  const unsigned char* at;
  if (!Take(4, &at)) return false;
  *value = Get32(at);
  return true;
}

bool wire::Reader::Bytes(std::string_view* value) {
  uint32_t length;
  const unsigned char* at;
  // The order matters: length is set only once U32 has succeeded.
  if (!U32(&length) || !Take(length, &at)) return false;
  *value = std::string_view(reinterpret_cast<const char*>(at), length);
  return true;
}

// Resets *value after the type byte is read, so fields the type does not use hold their defaults.
// If a later read fails, *value may be partly filled.
bool wire::Reader::Value(WireValue* value) {
  const unsigned char* at;
  if (!Take(1, &at)) return false;
  *value = WireValue{};
  switch (*at) {
    case static_cast<unsigned char>(ValueType::kNull):
      value->type = ValueType::kNull;
      return true;
    case static_cast<unsigned char>(ValueType::kInteger):
      value->type = ValueType::kInteger;
      if (!Take(8, &at)) return false;
      value->integer = static_cast<int64_t>(Get64(at));
      return true;
    case static_cast<unsigned char>(ValueType::kReal): {
      value->type = ValueType::kReal;
      if (!Take(8, &at)) return false;
      const uint64_t bits = Get64(at);
      std::memcpy(&value->real, &bits, sizeof bits);
      return true;
    }
    case static_cast<unsigned char>(ValueType::kText):
    case static_cast<unsigned char>(ValueType::kBlob):
      value->type = static_cast<ValueType>(*at);
      return Bytes(&value->bytes);
    default:
      // The size of an unknown type cannot be told, so nothing after it could be located.
      failed_ = true;
      return false;
  }
}

// The 5 bytes are a 4-byte name length and a type byte, as for an unnamed NULL. With 12 bytes
// left, a count of 3 is refused because 12 / 5 is 2.
bool wire::Reader::Request(std::string_view* sql, std::vector<WireParameter>* parameters) {
  parameters->clear();
  uint32_t count;
  if (!Bytes(sql) || !U32(&count)) return false;
  // Every parameter takes at least 5 bytes, so a count beyond what is left is
  // refused before anything is reserved for it.
  if (count > (bytes_.size() - at_) / 5) {
    failed_ = true;
    return false;
  }
  parameters->resize(count);
  for (WireParameter& parameter : *parameters) {
    if (!Parameter(&parameter)) return false;
  }
  return AtEnd();
}

bool wire::Reader::Parameter(WireParameter* parameter) {
  return Bytes(&parameter->name) && Value(&parameter->value);
}

bool wire::Reader::BulkRequest(std::string_view* sql, uint32_t* rows) {
  if (!Bytes(sql) || !U32(rows)) return false;
  // An empty row is just its 4-byte count, so 10 bytes left allow at most 2 rows. There is no
  // AtEnd check here because the rows are still to be read by the caller.
  if (*rows > (bytes_.size() - at_) / 4) {
    failed_ = true;
    return false;
  }
  return true;
}

bool wire::Reader::Failure(int32_t* extendedCode, std::string_view* message) {
  uint32_t code;
  if (!U32(&code) || !Bytes(message)) return false;
  *extendedCode = static_cast<int32_t>(code);
  return AtEnd();
}

}  // namespace kelm
