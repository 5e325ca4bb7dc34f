// dqlite's wire protocol, version 1, as a client speaks it: the requests
// this project sends to a dqlite node and the responses it reads back, each
// encoded into or decoded from a message body. Framing (the 8-byte message
// header) and the values of statement parameters and result rows are here
// too. Nothing here touches a socket.
//
// Every field is a little-endian 64-bit word or a run of them; texts end in
// a NUL and are padded with NULs to a word boundary.
//
// Threads: any; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelm::dqlite {

constexpr uint64_t kProtocolVersion = 1;
constexpr size_t kWordBytes = 8;
constexpr size_t kHeaderBytes = 8;
// The largest response body this client reads; a node sends rows in
// batches far smaller.
constexpr size_t kMaxBodyBytes = 64u * 1024 * 1024;

enum class Request : uint8_t {
  kLeader = 0,
  kClient = 1,
  kOpen = 3,
  kPrepare = 4,
  kExec = 5,
  kQuery = 6,
  kFinalize = 7,
  kExecSql = 8,
  kQuerySql = 9,
  kInterrupt = 10,
  kAdd = 12,
  kAssign = 13,
  kRemove = 14,
  kCluster = 16,
  kTransfer = 17,
};

enum class Response : uint8_t {
  kFailure = 0,
  kNode = 1,
  kWelcome = 2,
  kNodes = 3,
  kDatabase = 4,
  kStatement = 5,
  kResult = 6,
  kRows = 7,
  kEmpty = 8,
};

// The roles of a node in the cluster (ASSIGN).
enum class Role : uint64_t { kVoter = 0, kStandBy = 1, kSpare = 2 };

// A value of a parameter or a result column.
struct Null {
  bool operator==(const Null&) const = default;
};
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

// The header of a message: its body's length in words and its type.
struct Header {
  uint32_t words = 0;
  uint8_t type = 0;
  uint8_t schema = 0;
};
void PutHeader(const Header& header, unsigned char out[kHeaderBytes]);
Header ReadHeader(const unsigned char bytes[kHeaderBytes]);

// Builds a request body field by field; Message() frames it.
class RequestWriter {
 public:
  RequestWriter& Uint64(uint64_t value);
  RequestWriter& Uint32Pair(uint32_t first, uint32_t second);
  RequestWriter& Text(std::string_view text);
  // The parameters as a tuple (at most 255 of them). False when there are
  // more, or a text holds a NUL byte, which the text form cannot carry.
  bool Parameters(const std::vector<Value>& values);
  // The header and body of a request of `type`.
  std::string Message(Request type) const;

 private:
  std::string body_;
};

// Reads a response body field by field. Every read fails (and every later
// one too) once the body runs out or holds something malformed.
class ResponseReader {
 public:
  explicit ResponseReader(std::string_view body) : body_(body) {}
  bool Uint64(uint64_t* value);
  bool Uint32Pair(uint32_t* first, uint32_t* second);
  bool Text(std::string* text);
  // One row of `columns` values, or false; *end is set instead when the next
  // word is the end marker of a batch (more: another batch follows).
  enum class RowEnd { kNone, kMore, kDone };
  bool Row(size_t columns, std::vector<Value>* row, RowEnd* end);
  bool ok() const { return ok_; }

 private:
  bool Take(size_t bytes, std::string_view* taken);
  std::string_view body_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace kelm::dqlite
