#include "protocol/wire.h"

namespace kelm {

void wire::Put32(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t wire::Get32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

HeaderBytes EncodeHeader(const MessageHeader& header) {
  const uint32_t fields[11] = {static_cast<uint32_t>(header.COMMAND),
                               static_cast<uint32_t>(header.STATUS),
                               header.DBHANDLE,
                               static_cast<uint32_t>(header.ROWCOUNT),
                               header.RESERVED1,
                               static_cast<uint32_t>(header.COMPRESSED),
                               static_cast<uint32_t>(header.PAYLOADLEN),
                               header.RESERVED2,
                               header.RESERVED3,
                               header.QUERYHANDLE,
                               static_cast<uint32_t>(header.OPENFLAG)};
  HeaderBytes bytes{};
  for (size_t i = 0; i < 11; ++i) wire::Put32(bytes.data() + 4 * i, fields[i]);
  return bytes;
}

MessageHeader DecodeHeader(const unsigned char* bytes) {
  MessageHeader header;
  header.COMMAND = static_cast<int32_t>(wire::Get32(bytes + 0));
  header.STATUS = static_cast<int32_t>(wire::Get32(bytes + 4));
  header.DBHANDLE = wire::Get32(bytes + 8);
  header.ROWCOUNT = static_cast<int32_t>(wire::Get32(bytes + 12));
  header.RESERVED1 = wire::Get32(bytes + 16);
  header.COMPRESSED = static_cast<int32_t>(wire::Get32(bytes + 20));
  header.PAYLOADLEN = static_cast<int32_t>(wire::Get32(bytes + 24));
  header.RESERVED2 = wire::Get32(bytes + 28);
  header.RESERVED3 = wire::Get32(bytes + 32);
  header.QUERYHANDLE = wire::Get32(bytes + 36);
  header.OPENFLAG = static_cast<int32_t>(wire::Get32(bytes + 40));
  return header;
}

bool CommandTakesPayload(int32_t command) {
  switch (command) {
    case kCmdUse:
    case kCmdExec:
    case kCmdSelect:
    case kCmdValidateUser:
    case kCmdExecOne:
    case kCmdQuery:
    case kCmdExecMany:
      return true;
    default:
      return false;
  }
}

bool CommandFailuresCarryText(int32_t command) { return command == kCmdExecOne || command == kCmdQuery; }

}  // namespace kelm
