// dqlite's message bodies as this client writes and reads them, byte for
// byte, and the malformed bodies it refuses.
#include "cluster/dqlite_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kelm::dqlite {
namespace {

std::string Word(uint64_t value) {
  std::string word(8, '\0');
  for (int i = 0; i < 8; ++i) word[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return word;
}

TEST(DqliteProtocol, RequestsAreFramedInWords) {
  const std::string message = RequestWriter().Uint64(7).Text("db").Message(Request::kOpen);
  EXPECT_EQ(message,
            std::string("\x02\x00\x00\x00\x03\x00\x00\x00", 8) + Word(7) + std::string("db\0\0\0\0\0\0", 8));
  // A text of 8 bytes needs a second word for its NUL.
  EXPECT_EQ(RequestWriter().Text("12345678").Message(Request::kPrepare).size(), 8u + 16u);
}

TEST(DqliteProtocol, ParametersCarryTheirTypesInTheTuplesHeader) {
  RequestWriter request;
  double half = 0.5;
  uint64_t halfBits;
  std::memcpy(&halfBits, &half, sizeof halfBits);
  ASSERT_TRUE(request.Parameters({Value{int64_t{-1}}, Value{half}, Value{std::string("abc")},
                                  Value{Blob{std::string("\x00\xff", 2)}}, Value{Null{}}}));
  const std::string body = request.Message(Request::kExecSql).substr(kHeaderBytes);
  const std::string expected = std::string("\x05\x01\x02\x03\x04\x05\x00\x00", 8) + Word(~0ull) +
                               Word(halfBits) + std::string("abc\0\0\0\0\0", 8) + Word(2) +
                               std::string("\x00\xff\0\0\0\0\0\0", 8) + Word(0);
  EXPECT_EQ(body, expected);
  // Seven parameters fill the header's first word; the eighth takes a second.
  RequestWriter eight;
  ASSERT_TRUE(eight.Parameters(std::vector<Value>(8, Value{int64_t{1}})));
  EXPECT_EQ(eight.Message(Request::kExecSql).size(), kHeaderBytes + 16 + 8 * 8);
  EXPECT_FALSE(RequestWriter().Parameters({Value{std::string("a\0b", 3)}}));
  EXPECT_FALSE(RequestWriter().Parameters(std::vector<Value>(256, Value{Null{}})));
}

TEST(DqliteProtocol, RowsAreReadUpToTheirEndMarker) {
  double real = 2.25;
  uint64_t realBits;
  std::memcpy(&realBits, &real, sizeof realBits);
  // Two columns: 4-bit type codes, first column in the low half of a byte.
  const std::string body = std::string("\x31\0\0\0\0\0\0\0", 8) + Word(42) +
                           std::string("hi\0\0\0\0\0\0", 8) + std::string("\x52\0\0\0\0\0\0\0", 8) +
                           Word(realBits) + Word(0) + Word(0xeeeeeeeeeeeeeeeeull);
  ResponseReader reader(body);
  std::vector<Value> row;
  ResponseReader::RowEnd end;
  ASSERT_TRUE(reader.Row(2, &row, &end));
  ASSERT_EQ(end, ResponseReader::RowEnd::kNone);
  EXPECT_EQ(row, (std::vector<Value>{Value{int64_t{42}}, Value{std::string("hi")}}));
  ASSERT_TRUE(reader.Row(2, &row, &end));
  EXPECT_EQ(row, (std::vector<Value>{Value{real}, Value{Null{}}}));
  ASSERT_TRUE(reader.Row(2, &row, &end));
  EXPECT_EQ(end, ResponseReader::RowEnd::kMore);
}

TEST(DqliteProtocol, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"a row cut short", std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x2a\0\0", 3)},
      {"an unknown type code", std::string("\x07\0\0\0\0\0\0\0", 8) + Word(0)},
      {"a blob longer than the body", std::string("\x04\0\0\0\0\0\0\0", 8) + Word(1000)},
      {"a text without its NUL", std::string("\x03\0\0\0\0\0\0\0", 8) + "abcdefgh"},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseReader reader(c.body);
    std::vector<Value> row;
    ResponseReader::RowEnd end;
    EXPECT_FALSE(reader.Row(1, &row, &end));
    EXPECT_FALSE(reader.ok());
    uint64_t word;
    EXPECT_FALSE(reader.Uint64(&word));  // and it stays refused
  }
}

}  // namespace
}  // namespace kelm::dqlite
