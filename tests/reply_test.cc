// The reply sender: the header fields of a reply, the choice between the gzip
// form and the plain payload, and what reaches the connection.
#include "protocol/reply.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytestring.h"
#include "platform/sockets.h"
#include "services/gzip.h"
#include "tests/socket_pair.h"
#include "wire/wire.h"

using namespace kelm;
using namespace kelm::server;

namespace {

MessageHeader HeaderOf(const ReplyMessage& reply) { return DecodeHeader(reply.header.data()); }

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Fields a reply never sets must be 0, whatever it carries.
void ExpectUnusedFieldsZero(const MessageHeader& header) {
  EXPECT_EQ(header.COMMAND, 0);
  EXPECT_EQ(header.ROWCOUNT, 0);
  EXPECT_EQ(header.RESERVED1, 0u);
  EXPECT_EQ(header.RESERVED2, 0u);
  EXPECT_EQ(header.RESERVED3, 0u);
  EXPECT_EQ(header.OPENFLAG, 0);
}

TEST(BuildReply, CarriesStatusAndHandlesAndNothingElse) {
  struct Case {
    int32_t status;
    uint32_t database;
    uint32_t query;
  };
  const Case cases[] = {
      {0, 0, 0}, {190, 0, 7}, {1020, 0, 0}, {-1, 0xFFFFFFFFu, 0x80000000u}, {INT32_MIN, 12, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status);
    for (const std::string& payload : {std::string(), std::string(5000, 'x')}) {
      ReplyMessage reply;
      BuildReply(c.status, c.database, c.query, payload, reply);
      const MessageHeader header = HeaderOf(reply);
      EXPECT_EQ(header.STATUS, c.status);
      EXPECT_EQ(header.DBHANDLE, c.database);
      EXPECT_EQ(header.QUERYHANDLE, c.query);
      ExpectUnusedFieldsZero(header);
    }
  }
}

TEST(BuildReply, EmptyPayloadIsTheHeaderAlone) {
  ReplyMessage reply;
  BuildReply(0, 3, 4, std::string_view(), reply);
  const MessageHeader header = HeaderOf(reply);
  EXPECT_EQ(header.COMPRESSED, 0);
  EXPECT_EQ(header.PAYLOADLEN, 0);
  EXPECT_TRUE(reply.payload.empty());
  // The compressor was not asked: it leaves no output behind.
  EXPECT_TRUE(reply.compressed.empty());
}

TEST(BuildReply, CompressiblePayloadGoesAsTheCompressorsOutput) {
  std::string payload;
  for (int i = 0; i < 2000; ++i) payload += "row " + std::to_string(i % 10) + "\xFF";
  std::string expected;
  ASSERT_EQ(gzip::Compress(payload, expected), 1);

  ReplyMessage reply;
  BuildReply(0, 1, 2, payload, reply);
  const MessageHeader header = HeaderOf(reply);
  EXPECT_EQ(header.COMPRESSED, 1);
  EXPECT_EQ(header.PAYLOADLEN, static_cast<int32_t>(reply.payload.size()));
  EXPECT_EQ(std::string(reply.payload), expected);
  std::string back;
  ASSERT_EQ(gzip::Inflate(reply.payload, back, kGzMaxOutput), GzResult::kOk);
  EXPECT_EQ(back, payload);
}

TEST(BuildReply, PayloadThatDoesNotShrinkGoesPlain) {
  for (const std::string& payload : {std::string("a"), std::string("\xFF"), RandomBytes(4096, 1)}) {
    SCOPED_TRACE(testing::Message() << payload.size() << " bytes");
    std::string ignored;
    ASSERT_NE(gzip::Compress(payload, ignored), 1);
    ReplyMessage reply;
    BuildReply(0, 0, 0, payload, reply);
    const MessageHeader header = HeaderOf(reply);
    EXPECT_EQ(header.COMPRESSED, 0);
    EXPECT_EQ(header.PAYLOADLEN, static_cast<int32_t>(payload.size()));
    EXPECT_EQ(std::string(reply.payload), payload);
  }
}

TEST(BuildReply, ReusedMessageKeepsNothingOfTheLastReply) {
  ReplyMessage reply;
  BuildReply(0, 0, 0, std::string(5000, 'x'), reply);
  ASSERT_EQ(HeaderOf(reply).COMPRESSED, 1);
  BuildReply(5, 0, 0, std::string_view(), reply);
  EXPECT_EQ(HeaderOf(reply).COMPRESSED, 0);
  EXPECT_EQ(HeaderOf(reply).PAYLOADLEN, 0);
  EXPECT_TRUE(reply.payload.empty());
}

class SendResultToClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair_.Open()); }

  SocketPair pair_;
};

TEST_F(SendResultToClientTest, EmptyReplyIsExactly44Bytes) {
  EXPECT_EQ(SendResultToClient(pair_.number, -7, 11, 22, {}), 0);
  const std::string bytes = pair_.ReadPeer(kHeaderSize);
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EXPECT_TRUE(pair_.PeerDrained());
  const MessageHeader header = DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
  EXPECT_EQ(header.STATUS, -7);
  EXPECT_EQ(header.DBHANDLE, 11u);
  EXPECT_EQ(header.QUERYHANDLE, 22u);
  EXPECT_EQ(header.COMPRESSED, 0);
  EXPECT_EQ(header.PAYLOADLEN, 0);
  ExpectUnusedFieldsZero(header);
}

TEST_F(SendResultToClientTest, ReplyWithPayloadIsHeaderThenPayloadBytes) {
  for (const std::string& payload : {std::string(3000, 'z'), RandomBytes(300, 2)}) {
    SCOPED_TRACE(testing::Message() << payload.size() << " bytes");
    ReplyMessage expected;
    BuildReply(0, 1, 2, payload, expected);
    EXPECT_EQ(SendResultToClient(pair_.number, 0, 1, 2, payload), 0);
    const std::string header = pair_.ReadPeer(kHeaderSize);
    EXPECT_EQ(header, std::string(expected.header.begin(), expected.header.end()));
    EXPECT_EQ(pair_.ReadPeer(expected.payload.size()), std::string(expected.payload));
    EXPECT_TRUE(pair_.PeerDrained());
  }
}

// A reply far larger than the socket's buffer goes out whole, however the
// kernel splits it.
TEST_F(SendResultToClientTest, LargeReplyArrivesWhole) {
  const std::string payload = RandomBytes(3 * 1024 * 1024 + 17, 3);
  std::thread sender([&] { SendResultToClient(pair_.number, 0, 0, 9, payload); });
  MessageHeader header;
  std::string received;
  ASSERT_TRUE(pair_.ReadReply(&header, &received));
  sender.join();
  EXPECT_EQ(header.COMPRESSED, 0);
  EXPECT_EQ(header.QUERYHANDLE, 9u);
  EXPECT_EQ(received, payload);
}

// Replies sent to one connection from several threads at once never
// interleave: each arrives as one header and its own payload.
TEST_F(SendResultToClientTest, RepliesFromManyThreadsDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kReplies = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Incompressible, so every byte of the payload shows which reply it is.
      const std::string payload = RandomBytes(100000, 100 + static_cast<uint32_t>(t));
      for (int r = 0; r < kReplies; ++r) SendResultToClient(pair_.number, t, 0, 0, payload);
    });
  }
  for (int i = 0; i < kThreads * kReplies; ++i) {
    MessageHeader header;
    std::string payload;
    ASSERT_TRUE(pair_.ReadReply(&header, &payload)) << "reply " << i;
    ASSERT_GE(header.STATUS, 0);
    ASSERT_LT(header.STATUS, kThreads);
    ASSERT_EQ(payload, RandomBytes(100000, 100 + static_cast<uint32_t>(header.STATUS))) << "reply " << i;
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_TRUE(pair_.PeerDrained());
}

TEST_F(SendResultToClientTest, ResultIsZeroWhenThePeerHasClosed) {
  close(pair_.peer);
  pair_.peer = -1;
  // A vanished client raises no SIGPIPE (which would end this test program).
  EXPECT_EQ(SendResultToClient(pair_.number, 0, 0, 0, {}), 0);
  EXPECT_EQ(SendResultToClient(pair_.number, 0, 0, 0, RandomBytes(100000, 4)), 0);
}

TEST_F(SendResultToClientTest, ResultIsZeroWhenTheSendTimesOut) {
  SocketUse use(pair_.number);
  timeval shortWait{0, 100 * 1000};
  ASSERT_EQ(setsockopt(use.fd(), SOL_SOCKET, SO_SNDTIMEO, &shortWait, sizeof shortWait), 0);
  // The peer reads nothing, so the socket's buffer fills and the send waits
  // out its time-out.
  EXPECT_EQ(SendResultToClient(pair_.number, 0, 0, 0, RandomBytes(8 * 1024 * 1024, 5)), 0);
}

TEST_F(SendResultToClientTest, UnknownConnectionIsIgnored) {
  sockets::Close(pair_.number);
  EXPECT_EQ(SendResultToClient(pair_.number, 0, 0, 0, "abc"), 0);
  EXPECT_EQ(SendResultToClient(0, 0, 0, 0, "abc"), 0);
  EXPECT_EQ(SendResultToClient(-3, 0, 0, 0, "abc"), 0);
}

TEST_F(SendResultToClientTest, ExportedSenderTakesACountedByteString) {
  const std::string text("a\0b\xFF", 4);
  char* payload = bytestring::Alloc(text.data(), text.size());
  char* const before = payload;
  EXPECT_EQ(SENDRESULTTOCLIENT(pair_.number, 3, 4, 5, &payload), 0);
  EXPECT_EQ(payload, before);  // the caller's variable is left alone
  MessageHeader header;
  std::string received;
  ASSERT_TRUE(pair_.ReadReply(&header, &received));
  EXPECT_EQ(header.STATUS, 3);
  EXPECT_EQ(header.DBHANDLE, 4u);
  EXPECT_EQ(header.QUERYHANDLE, 5u);
  EXPECT_EQ(received, text);
  bytestring::Free(payload);

  // A variable holding null, and no variable at all, are the empty payload.
  char* none = nullptr;
  EXPECT_EQ(SENDRESULTTOCLIENT(pair_.number, 0, 0, 0, &none), 0);
  EXPECT_EQ(SENDRESULTTOCLIENT(pair_.number, 0, 0, 0, nullptr), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pair_.ReadReply(&header, &received));
    EXPECT_EQ(header.PAYLOADLEN, 0);
  }
  EXPECT_TRUE(pair_.PeerDrained());
}

}  // namespace
