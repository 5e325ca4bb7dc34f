#include "tests/slt/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DigestCase {
  std::string input;
  const char* hex;
};

// The test suite of RFC 1321, and a message of a million bytes.
const DigestCase kDigests[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Md5, MatchesReferenceDigests) {
  for (const DigestCase& c : kDigests) {
    SCOPED_TRACE(c.input.substr(0, 80));
    EXPECT_EQ(slt::md5::Of(c.input), c.hex);
  }
}

// The digest must not depend on how the stream is cut: pieces that end on,
// before and after the 64-byte block bounds, and the 56-byte padding edge.
TEST(Md5, SameDigestWhateverThePieces) {
  std::string message;
  for (int i = 0; i < 300; ++i) message += static_cast<char>('A' + i % 53);
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
    const std::string whole = message.substr(0, length);
    const std::string expected = slt::md5::Of(whole);
    for (size_t piece : {1u, 7u, 63u, 64u, 65u}) {
      SCOPED_TRACE("length " + std::to_string(length) + " piece " + std::to_string(piece));
      slt::Md5 md5;
      for (size_t at = 0; at < whole.size(); at += piece) {
        slt::md5::Update(md5, std::string_view(whole).substr(at, piece));
      }
      EXPECT_EQ(slt::md5::Hex(md5), expected);
    }
  }
}

}  // namespace
