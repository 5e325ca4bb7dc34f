// Fuzz target: the header decoder. Every 44 bytes are some header: decoding
// must read each of the eleven fields from its place in wire order, and
// encoding the result must give back the very same bytes. Inputs shorter
// than a header are padded with zero bytes, as a header cut short is never
// decoded but its prefix still steers the fuzzer.
#include <cstring>
#include <iterator>

#include "tests/fuzz/fuzz_target.h"
#include "wire/wire.h"

using namespace kelm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderBytes bytes{};
  std::memcpy(bytes.data(), data, size < kHeaderSize ? size : kHeaderSize);

  const MessageHeader header = DecodeHeader(bytes.data());
  const uint32_t fields[] = {
      static_cast<uint32_t>(header.COMMAND),
      static_cast<uint32_t>(header.STATUS),
      header.DBHANDLE,
      static_cast<uint32_t>(header.ROWCOUNT),
      header.RESERVED1,
      static_cast<uint32_t>(header.COMPRESSED),
      static_cast<uint32_t>(header.PAYLOADLEN),
      header.RESERVED2,
      header.RESERVED3,
      header.QUERYHANDLE,
      static_cast<uint32_t>(header.OPENFLAG),
  };
  static_assert(sizeof fields == kHeaderSize);
  for (size_t i = 0; i < std::size(fields); ++i) {
    FuzzCheck(fields[i] == wire::Get32(bytes.data() + 4 * i), "a field is not read from its place");
  }
  const HeaderBytes again = EncodeHeader(header);
  FuzzCheck(again == bytes, "a decoded header does not encode back to its bytes");
  return 0;
}
