#include "wire/wire.h"

#include <gtest/gtest.h>

using namespace kelm;

TEST(Wire, HeaderRoundTripAndByteLayout) {
  MessageHeader header;
  header.COMMAND = 160;
  header.STATUS = -5;
  header.DBHANDLE = 0x01020304;
  header.ROWCOUNT = 1000;
  header.RESERVED1 = 7;
  header.COMPRESSED = 1;
  header.PAYLOADLEN = 0x7FFFFFFF;
  header.RESERVED2 = 8;
  header.RESERVED3 = 9;
  header.QUERYHANDLE = 0xFFFFFFFE;
  header.OPENFLAG = 2;
  HeaderBytes bytes = EncodeHeader(header);

  // Each field is 4 little-endian bytes at its fixed offset.
  const unsigned char expected[kHeaderSize] = {
      0xA0, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0xE8, 0x03, 0,
      0,    7, 0, 0, 0,    1,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0x7F, 8,    0,
      0,    0, 9, 0, 0,    0,    0xFE, 0xFF, 0xFF, 0xFF, 2,    0,    0,    0};
  for (size_t i = 0; i < kHeaderSize; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bytes[i], expected[i]);
  }

  MessageHeader back = DecodeHeader(bytes.data());
  EXPECT_EQ(back.COMMAND, header.COMMAND);
  EXPECT_EQ(back.STATUS, header.STATUS);
  EXPECT_EQ(back.DBHANDLE, header.DBHANDLE);
  EXPECT_EQ(back.ROWCOUNT, header.ROWCOUNT);
  EXPECT_EQ(back.RESERVED1, header.RESERVED1);
  EXPECT_EQ(back.COMPRESSED, header.COMPRESSED);
  EXPECT_EQ(back.PAYLOADLEN, header.PAYLOADLEN);
  EXPECT_EQ(back.RESERVED2, header.RESERVED2);
  EXPECT_EQ(back.RESERVED3, header.RESERVED3);
  EXPECT_EQ(back.QUERYHANDLE, header.QUERYHANDLE);
  EXPECT_EQ(back.OPENFLAG, header.OPENFLAG);
}

TEST(Wire, DefaultHeaderIsAllZero) {
  HeaderBytes bytes = EncodeHeader(MessageHeader{});
  for (unsigned char b : bytes) EXPECT_EQ(b, 0);
}
