// MD5 (RFC 1321) of a byte stream, as the SQL Logic Test scripts use it to
// stand for long results: the digest of every value followed by "\n".
//
// An Md5 is a plain value; use one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace slt {

struct Md5 {
  uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  uint64_t length = 0;             // bytes taken in so far
  unsigned char pending[64] = {};  // the start of a block not yet full
};

namespace md5 {

// Feeds `bytes` into the digest.
void Update(Md5& md5, std::string_view bytes);

// Ends the stream and returns the digest as 32 lower-case hex digits. The
// Md5 is then spent: start a new one for the next stream.
std::string Hex(Md5& md5);

// The hex digest of `bytes` in one call.
std::string Of(std::string_view bytes);

}  // namespace md5

}  // namespace slt
