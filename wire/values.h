// The typed, binary-safe forms of the protocol's extension (docs/protocol.md),
// shared by the server and its clients: a value (its SQLite type and its exact
// bytes), a typed row, the typed column header, a request that carries one
// statement with its parameters, and the text of a failure. Every number
// travels little-endian whatever the host's byte order.
//
//   value     = type:u8, then for INTEGER 8 bytes (two's complement), REAL 8
//               bytes (IEEE 754 double), TEXT and BLOB length:u32 and that
//               many bytes; NULL has nothing after its type
//   row       = one value per column
//   header    = count:u32, then per column name (length:u32, bytes) and
//               declared type (length:u32, bytes; 0 where SQLite has none)
//   request   = sql (length:u32, bytes), count:u32, then per parameter name
//               (length:u32, bytes; 0 for the next position) and value
//   bulk      = sql (length:u32, bytes), rows:u32, then per row the
//               parameter section of a request (count:u32 and parameters)
//   failure   = extended result code:u32, message (length:u32, bytes)
//
// Pure functions over caller-owned bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// The SQLite storage classes as they travel (the same numbers as SQLite's
// SQLITE_INTEGER ... SQLITE_NULL are not used: 0 is NULL here).
enum class ValueType : uint8_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };

// One value as read off the wire: the bytes of TEXT and BLOB are a view into
// the payload they were read from.
struct WireValue {
  ValueType type = ValueType::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

// One parameter of a request: a name (empty for the next position) and its
// value.
struct WireParameter {
  std::string_view name;
  WireValue value;
};

namespace wire {

void Put64(unsigned char* at, uint64_t value);
uint64_t Get64(const unsigned char* at);

// The bytes a value of `type` takes, with `length` bytes for TEXT or BLOB.
size_t ValueSize(ValueType type, size_t length);

// Writes `value` at `out`, which has ValueSize bytes; returns the end.
unsigned char* PutValue(unsigned char* out, const WireValue& value);

// Appends to `out`.
void AppendU32(std::string* out, uint32_t value);
void AppendBytes(std::string* out, std::string_view bytes);  // length, then the bytes
void AppendValue(std::string* out, const WireValue& value);

// Appends a request of the extension's EXEC or QUERY.
void AppendRequest(std::string* out, std::string_view sql, const std::vector<WireParameter>& parameters);

// Appends a request of the bulk EXEC: one statement and its parameter rows.
void AppendBulkRequest(std::string* out, std::string_view sql,
                       const std::vector<std::vector<WireParameter>>& rows);

// The failure form.
std::string FailurePayload(int32_t extendedCode, std::string_view message);

// Reads the forms above from a payload, front to back. Every read fails
// (returns false, leaving the reader failed) rather than pass the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool U32(uint32_t* value);
  bool Bytes(std::string_view* value);  // length, then that many bytes
  bool Value(WireValue* value);
  bool Parameter(WireParameter* parameter);  // name, then value
  // A whole request; false when it is malformed or has bytes after it.
  bool Request(std::string_view* sql, std::vector<WireParameter>* parameters);
  // The front of a bulk request: its statement and its number of rows, which
  // is refused when fewer bytes are left than the rows need (4 each). The
  // rows follow, each a U32 count and that many Parameter reads.
  bool BulkRequest(std::string_view* sql, uint32_t* rows);
  // A whole failure payload.
  bool Failure(int32_t* extendedCode, std::string_view* message);

  bool AtEnd() const { return at_ == bytes_.size(); }
  size_t position() const { return at_; }

 private:
  bool Take(size_t count, const unsigned char** at);

  std::string_view bytes_;
  size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace wire

}  // namespace kelm
