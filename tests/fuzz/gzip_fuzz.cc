// Fuzz target: the gzip reader with its output limit, and the compressor.
//
// An input is two bytes that choose the limit (little-endian, times 16;
// 0xFFFF stands for kGzMaxOutput), then the bytes handed to the reader. The
// reader must
//  - agree with zlib's own reading of one gzip member: valid members give
//    the same text, broken or truncated ones are refused as bad, and members
//    whose text passes the limit are refused as too large, never truncated
//    (a fault found within the first limit + 1 bytes of text counts first);
//  - hold its limit exactly: a text of n bytes is read with a limit of n and
//    refused with n - 1;
//  - leave the output empty whenever it refuses.
// The compressor must give a smaller gzip form of the same bytes, or decline
// with an empty output.
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "services/gzip.h"
#include "tests/fuzz/fuzz_target.h"

using namespace kelm;

namespace {

// How zlib reads the first gzip member of `input` with room for `limit` + 1
// bytes of text: producing that last byte proves the text too large, unless
// the member turns out to be broken within that room.
struct Reference {
  enum { kValid, kBad, kOverLimit } outcome = kBad;
  std::string text;       // kValid: the member's text
  bool trailing = false;  // kValid: bytes follow the member
};

Reference ReadWithZlib(std::string_view input, size_t limit) {
  Reference reference;
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return reference;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  char buffer[4096];
  for (;;) {
    const size_t room = std::min(sizeof buffer, limit + 1 - reference.text.size());
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    reference.text.append(buffer, room - stream.avail_out);
    if (rc == Z_STREAM_END) {
      reference.outcome = reference.text.size() > limit ? Reference::kOverLimit : Reference::kValid;
      reference.trailing = stream.avail_in > 0;
      break;
    }
    // No room left and no fault found: there is more text than the limit.
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && reference.text.size() > limit) {
      reference.outcome = Reference::kOverLimit;
      break;
    }
    // Z_BUF_ERROR with room left means the input is used up: the member is
    // cut short. Every other code but Z_OK is a fault of the data.
    if (rc != Z_OK) break;
  }
  inflateEnd(&stream);
  return reference;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t choice = data[0] | (data[1] << 8);
  const size_t limit = choice == 0xFFFF ? kGzMaxOutput : choice * 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string output = "stale";
  const GzResult result = gzip::Inflate(input, output, limit);
  FuzzCheck(result == GzResult::kOk || output.empty(), "a refused input left output behind");
  FuzzCheck(result != GzResult::kOk || output.size() <= limit, "the output passed the limit");

  const Reference reference = ReadWithZlib(input, limit);
  switch (reference.outcome) {
    case Reference::kOverLimit:
      FuzzCheck(result == GzResult::kTooLarge, "a text over the limit was not refused as too large");
      break;
    case Reference::kBad:
      FuzzCheck(result == GzResult::kBad, "a broken or truncated member was not refused as bad");
      break;
    case Reference::kValid:
      if (!reference.trailing) {
        FuzzCheck(result == GzResult::kOk && output == reference.text, "a valid member was misread");
      } else if (result == GzResult::kOk) {
        // What follows a member is another member or junk; whichever way the
        // reader takes it, the first member's text comes first.
        FuzzCheck(output.compare(0, reference.text.size(), reference.text) == 0,
                  "the first of several members was misread");
      }
      break;
  }

  if (result == GzResult::kOk && !output.empty()) {
    std::string exact;
    FuzzCheck(gzip::Inflate(input, exact, output.size()) == GzResult::kOk && exact == output,
              "a text of n bytes was not read with a limit of n");
    FuzzCheck(gzip::Inflate(input, exact, output.size() - 1) == GzResult::kTooLarge,
              "a text of n bytes was not refused with a limit of n - 1");
  }

  std::string packed = "stale";
  if (gzip::Compress(input, packed) == 1) {
    FuzzCheck(packed.size() < input.size(), "the compressed form is not smaller");
    std::string back;
    FuzzCheck(gzip::Inflate(packed, back, input.size()) == GzResult::kOk && back == input,
              "the compressed form does not read back as the input");
    FuzzCheck(gzip::Decompress(packed, back) == 1 && back == input,
              "gzip::Decompress does not read the compressed form back");
  } else {
    FuzzCheck(packed.empty(), "a declined compression left output behind");
  }
  return 0;
}
