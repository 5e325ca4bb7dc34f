// ReadExact, the session thread's reader: bytes that arrive in pieces, a
// message that stalls, a peer that goes away, and reading to discard.
#include "protocol/session.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "services/accounted_buffer.h"
#include "services/gzip.h"
#include "services/memory_account.h"
#include "wire/values.h"
#include "wire/wire.h"

using namespace kelm;
using namespace kelm::server;

namespace {

// A buffer that already holds `text`.
AccountedBuffer Holding(std::string_view text, memory_account::Share* share = nullptr) {
  AccountedBuffer buffer(share);
  EXPECT_TRUE(buffer.Grow(text.size()));
  std::copy(text.begin(), text.end(), buffer.data());
  buffer.SetSize(text.size());
  return buffer;
}

// A connected pair of sockets: `number_` is the server's end, registered as
// a connection is; `peer_` is the client's end. Messages are read with a
// short window.
class ReadExactTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kWindowMs = 500;

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    number_ = sockets::Register(fds[0]);
    ASSERT_NE(number_, 0);
    peer_ = fds[1];
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    sockets::Close(number_);
    ClosePeer();
    memory_account::SetLimit(SIZE_MAX);
  }

  void Send(std::string_view bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  // Sends `pieces` from another thread, each `gapMs` after the last, so that
  // the reader sees them arrive one by one.
  void SendPiecesLater(std::vector<std::string> pieces, int gapMs) {
    // The descriptor is taken by value: the test may close its end (and
    // clear peer_) while pieces are still to come.
    writer_ = std::thread([peer = peer_, pieces = std::move(pieces), gapMs] {
      for (const std::string& piece : pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        send(peer, piece.data(), piece.size(), MSG_NOSIGNAL);
      }
    });
  }

  // Sends `bytes` from another thread, which may wait for the reader.
  void SendLater(std::string bytes) {
    writer_ = std::thread(
        [peer = peer_, bytes = std::move(bytes)] { send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
  }

  // Waits until the server's end has read every byte sent to it.
  void WaitUntilRead() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    SocketUse use(number_);
    int unread = 0;
    while (ioctl(use.fd(), FIONREAD, &unread) == 0 && unread > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << unread << " bytes still unread";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Reads `count` bytes as the first read of a new message.
  ReadResult ReadExact(int32_t number, size_t count, AccountedBuffer* data) {
    MessageArrival arrival(kWindowMs);
    return server::ReadExact(number, count, data, arrival);
  }

  int32_t number_ = 0;
  int peer_ = -1;
  std::thread writer_;
};

// An arrival whose message has begun: its header is in.
MessageArrival Begun(uint32_t windowMs) {
  MessageArrival arrival(windowMs);
  arrival.Arrived(kHeaderSize);
  return arrival;
}

TEST_F(ReadExactTest, AssemblesBytesThatArriveInPieces) {
  // Each gap is shorter than the window, so the read goes on.
  SendPiecesLater({"0123", "4", "56789abcdef", "ghij"}, kWindowMs / 10);
  AccountedBuffer data = Holding("kept:");
  EXPECT_EQ(ReadExact(number_, 20, &data), ReadResult::kComplete);
  EXPECT_EQ(data.view(), "kept:0123456789abcdefghij");
}

TEST_F(ReadExactTest, ReadsNoFurtherThanAsked) {
  Send("0123456789");
  AccountedBuffer first;
  AccountedBuffer second;
  EXPECT_EQ(ReadExact(number_, 4, &first), ReadResult::kComplete);
  EXPECT_EQ(ReadExact(number_, 6, &second), ReadResult::kComplete);
  EXPECT_EQ(first.view(), "0123");
  EXPECT_EQ(second.view(), "456789");
}

TEST_F(ReadExactTest, ReadsMoreThanOneReceiveHolds) {
  std::mt19937 generator(7);
  std::string sent(5 * 1024 * 1024 + 3, '\0');
  for (char& byte : sent) byte = static_cast<char>(generator());
  writer_ = std::thread([&] { Send(sent); });
  AccountedBuffer data;
  EXPECT_EQ(ReadExact(number_, sent.size(), &data), ReadResult::kComplete);
  writer_.join();
  EXPECT_TRUE(data.view() == sent);
  // Grown with the bytes, it ends with no room beyond them.
  EXPECT_EQ(data.capacity(), sent.size());
}

TEST_F(ReadExactTest, CountZeroReadsNothing) {
  AccountedBuffer data = Holding("x");
  EXPECT_EQ(ReadExact(number_, 0, &data), ReadResult::kComplete);
  EXPECT_EQ(data.view(), "x");
}

// Silence: before the first byte of a message nothing is owed, so the wait
// only ends idle; once a byte of it has come (in this read or before it),
// the window passing without the rest ends the read, and what came of it
// is dropped.
TEST_F(ReadExactTest, SilenceIsIdleBeforeTheFirstByteAndStallsAfter) {
  struct Case {
    const char* name;
    std::string sent;  // what arrives of the 10 bytes asked for
    bool begun;        // a read of the message came before
    ReadResult expected;
  };
  const Case cases[] = {
      {"nothing sent, nothing before", "", false, ReadResult::kIdle},
      {"part sent", "01234", false, ReadResult::kStalled},
      {"nothing sent after the header", "", true, ReadResult::kStalled},
      {"part sent after the header", "01234", true, ReadResult::kStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Send(c.sent);
    constexpr uint32_t kShortWindowMs = 200;
    MessageArrival arrival = c.begun ? Begun(kShortWindowMs) : MessageArrival(kShortWindowMs);
    AccountedBuffer data = Holding("kept");
    EXPECT_EQ(server::ReadExact(number_, 10, &data, arrival), c.expected);
    EXPECT_EQ(data.view(), "kept");
    EXPECT_EQ(data.capacity(), 4u);  // the room for the dropped bytes is given back
    EXPECT_EQ(server::ReadExact(number_, 10, nullptr, arrival),
              c.expected == ReadResult::kIdle ? ReadResult::kIdle : ReadResult::kStalled);
  }
}

// A message that brings its 64 KiB in every window is read however many
// windows it takes; one that brings a few bytes often, but less than that
// in a window, stalls.
TEST_F(ReadExactTest, AMessageMustBringItsBytesInEveryWindow) {
  constexpr uint32_t kShortWindowMs = 300;
  const std::string piece(kProgressBytes, 'p');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int gapMs;
    ReadResult expected;
  };
  const Case cases[] = {
      {"64 KiB a quarter window apart", std::vector<std::string>(8, piece), kShortWindowMs / 4,
       ReadResult::kComplete},
      {"a byte every 20 ms", std::vector<std::string>(40, "b"), 20, ReadResult::kStalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    size_t total = 0;
    for (const std::string& p : c.pieces) total += p.size();
    SendPiecesLater(c.pieces, c.gapMs);
    MessageArrival arrival = Begun(kShortWindowMs);
    AccountedBuffer data;
    EXPECT_EQ(server::ReadExact(number_, total, &data, arrival), c.expected);
    EXPECT_EQ(data.size(), c.expected == ReadResult::kComplete ? total : 0u);
    ClosePeer();
  }
}

TEST_F(ReadExactTest, ClosedPeerIsGone) {
  struct Case {
    const char* name;
    std::string before;  // what the peer sends before it closes
  };
  const Case cases[] = {{"nothing sent", ""}, {"part sent", "abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Send(c.before);
    ClosePeer();
    AccountedBuffer data = Holding("kept");
    EXPECT_EQ(ReadExact(number_, 10, &data), ReadResult::kGone);
    EXPECT_EQ(data.view(), "kept");
  }
}

TEST_F(ReadExactTest, ClosedNumberIsGone) {
  sockets::Close(number_);
  AccountedBuffer data;
  EXPECT_EQ(ReadExact(number_, 1, &data), ReadResult::kGone);
  EXPECT_EQ(ReadExact(0, 1, &data), ReadResult::kGone);
}

// Closing the connection from another thread wakes a reader that is waiting.
TEST_F(ReadExactTest, CloseWakesABlockedReader) {
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sockets::Close(number_);
  });
  MessageArrival longWindow(30000);
  AccountedBuffer data;
  EXPECT_EQ(server::ReadExact(number_, 10, &data, longWindow), ReadResult::kGone);
  closer.join();
}

TEST_F(ReadExactTest, NullDataDiscards) {
  Send("0123456789");
  EXPECT_EQ(ReadExact(number_, 7, nullptr), ReadResult::kComplete);
  AccountedBuffer rest;
  EXPECT_EQ(ReadExact(number_, 3, &rest), ReadResult::kComplete);
  EXPECT_EQ(rest.view(), "789");

  // Discarding a length far larger than any receive, sent in pieces.
  const std::string chunk(1024 * 1024, 'q');
  writer_ = std::thread([&] {
    for (int i = 0; i < 6; ++i) Send(chunk);
    Send("tail");
  });
  EXPECT_EQ(ReadExact(number_, 6 * chunk.size(), nullptr), ReadResult::kComplete);
  EXPECT_EQ(ReadExact(number_, 4, &rest), ReadResult::kComplete);
  writer_.join();
  EXPECT_EQ(rest.view(), "789tail");
}

TEST_F(ReadExactTest, DiscardingStopsAtAStallAndClose) {
  Send("abc");
  EXPECT_EQ(ReadExact(number_, 10, nullptr), ReadResult::kStalled);
  Send("abc");
  ClosePeer();
  EXPECT_EQ(ReadExact(number_, 10, nullptr), ReadResult::kGone);
}

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// A client that declares far more than it sends holds only what it sent,
// and at most a quarter more than that, plus one receive's room.
TEST_F(ReadExactTest, PayloadHoldsWhatArrivedNotWhatWasDeclared) {
  memory_account::Share share;
  AccountedBuffer data(&share);
  ReadResult result = ReadResult::kComplete;
  std::thread reader([&] { result = ReadExact(number_, 200 * kMiB, &data); });
  const std::string piece(100 * kKiB, 'p');
  size_t sent = 0;
  size_t mostHeld = 0;
  for (int i = 0; i < 40; ++i) {
    Send(piece);
    sent += piece.size();
    WaitUntilRead();
    const size_t held = share.held();
    mostHeld = std::max(mostHeld, held);
    EXPECT_GE(held, sent);
    EXPECT_LE(held, sent + sent / 4 + 256 * kKiB) << "after " << sent << " bytes";
    EXPECT_EQ(memory_account::Held(), held);
  }
  // The account saw the buffer grow with the bytes, not jump to the length.
  EXPECT_GE(mostHeld, 4 * kMiB);
  ClosePeer();
  reader.join();
  EXPECT_EQ(result, ReadResult::kGone);
  EXPECT_EQ(data.size(), 0u);
  EXPECT_EQ(share.held(), 0u);
}

// Room the share refuses: the bytes are read past, the stream stays framed,
// and the buffer keeps what it held before.
TEST_F(ReadExactTest, WhatTheShareRefusesIsReadPast) {
  memory_account::SetLimit(4 * kMiB);
  memory_account::Share share;
  AccountedBuffer data = Holding("kept", &share);
  SendLater(std::string(2 * kMiB, 'x') + "tail");
  EXPECT_EQ(ReadExact(number_, 2 * kMiB, &data), ReadResult::kTooLarge);
  EXPECT_EQ(data.view(), "kept");
  EXPECT_EQ(share.held(), 4u);
  AccountedBuffer rest;
  EXPECT_EQ(ReadExact(number_, 4, &rest), ReadResult::kComplete);
  EXPECT_EQ(rest.view(), "tail");
}

// Reads through a session's ReceiveAhead: whatever the sends bring, each
// read gets exactly the bytes it asks for, in order, with nothing lost or
// taken twice between reads, and a read that has what it needs from the
// block waits for nothing. The windows and the end of the peer hold as
// without the block: held bytes count as arrived, and a message whose rest
// never comes still stalls.
TEST_F(ReadExactTest, ReadsThroughTheBlockGetTheirBytesInOrder) {
  constexpr uint32_t kShortWindowMs = 200;
  const std::string large(3 * ReceiveAhead::kCapacity + 17, 'L');
  struct Read {
    size_t count;
    bool keep;  // into a buffer; otherwise read past
    ReadResult expected;
    std::string bytes;  // what a kept read holds
  };
  struct Case {
    const char* name;
    std::string sent;  // in one send, before the first read
    bool close;        // the peer closes after it
    std::vector<Read> reads;
  };
  const std::string header(kHeaderSize, 'h');
  const Case cases[] = {
      {"a header, its payload and the next header at once",
       header + "SELECT 1" + header,
       false,
       {{kHeaderSize, true, ReadResult::kComplete, header},
        {8, true, ReadResult::kComplete, "SELECT 1"},
        {kHeaderSize, true, ReadResult::kComplete, header}}},
      {"a read longer than the block",
       "ab" + large + "next",
       false,
       {{2, true, ReadResult::kComplete, "ab"},
        {large.size(), true, ReadResult::kComplete, large},
        {4, true, ReadResult::kComplete, "next"}}},
      {"read past, held and beyond",
       "0123" + large + "tail",
       false,
       {{2, true, ReadResult::kComplete, "01"},
        {2 + large.size(), false, ReadResult::kComplete, ""},
        {4, true, ReadResult::kComplete, "tail"}}},
      {"what is held is read before the end",
       "abcdef",
       true,
       {{2, true, ReadResult::kComplete, "ab"},
        {4, true, ReadResult::kComplete, "cdef"},
        {1, true, ReadResult::kGone, ""}}},
      {"a message whose rest never comes stalls",
       header + "SELE",
       false,
       {{kHeaderSize, true, ReadResult::kComplete, header}, {8, true, ReadResult::kStalled, ""}}},
      {"part of the rest is held, none comes after",
       "abcdef",
       false,
       {{2, true, ReadResult::kComplete, "ab"}, {8, false, ReadResult::kStalled, ""}}},
      {"nothing sent is idle", "", false, {{kHeaderSize, true, ReadResult::kIdle, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A send that fills the socket's buffer waits for the reads.
    SendLater(c.sent);
    if (c.close) {
      writer_.join();
      ClosePeer();
    }
    ReceiveAhead ahead;
    // The reads of one message share its arrival, as a session's do.
    MessageArrival arrival(kShortWindowMs);
    for (const Read& read : c.reads) {
      AccountedBuffer data = Holding("kept");
      EXPECT_EQ(server::ReadExact(number_, read.count, read.keep ? &data : nullptr, arrival, 0, &ahead),
                read.expected);
      if (read.keep) {
        EXPECT_EQ(data.view(), "kept" + read.bytes);
      }
    }
  }
}

// With the block, one receive takes a small request whole together with
// what the client sent behind it: the connection holds nothing more once
// the first header has been read.
TEST_F(ReadExactTest, AShortReadTakesWhatFollowsIntoTheBlock) {
  const std::string header(kHeaderSize, 'h');
  Send(header + "payload" + header);
  ReceiveAhead ahead;
  MessageArrival arrival(kWindowMs);
  AccountedBuffer data;
  ASSERT_EQ(server::ReadExact(number_, kHeaderSize, &data, arrival, 0, &ahead), ReadResult::kComplete);
  SocketUse use(number_);
  int unread = -1;
  ASSERT_EQ(ioctl(use.fd(), FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 0);
  EXPECT_FALSE(ahead.empty());
}

// ReadPayload on the same pair of sockets, with the replies it sends read
// from the peer's end.
class ReadPayloadTest : public ReadExactTest {
 protected:
  // The status of the reply waiting at the peer's end, or -1 when there is
  // none, and in `*text` the extended code and message of its failure
  // payload ("" without one). ReadPayload sends its replies before it
  // returns, so what is not there yet never comes.
  int32_t ReplyStatus(std::string* text = nullptr) {
    unsigned char bytes[kHeaderSize];
    const ssize_t got = recv(peer_, bytes, kHeaderSize, MSG_DONTWAIT);
    if (got < 0) return -1;
    EXPECT_EQ(static_cast<size_t>(got), kHeaderSize);
    const MessageHeader header = DecodeHeader(bytes);
    EXPECT_EQ(header.COMPRESSED, 0);
    EXPECT_EQ(header.DBHANDLE, 0u);
    EXPECT_EQ(header.QUERYHANDLE, 0u);
    std::string payload(static_cast<size_t>(std::max(header.PAYLOADLEN, 0)), '\0');
    if (!payload.empty()) {
      EXPECT_EQ(recv(peer_, payload.data(), payload.size(), MSG_DONTWAIT),
                static_cast<ssize_t>(payload.size()));
    }
    std::string described;
    if (!payload.empty()) {
      wire::Reader reader(payload);
      int32_t code = 0;
      std::string_view message;
      EXPECT_TRUE(reader.Failure(&code, &message));
      described = std::to_string(code) + " " + std::string(message);
    }
    if (text) {
      *text = described;
    } else {
      EXPECT_EQ(described, "");
    }
    return header.STATUS;
  }

  // Reads the payload of a request whose header is in.
  bool ReadPayload(const MessageHeader& header, AccountedBuffer& payload, bool* dispatch) {
    MessageArrival arrival = Begun(kWindowMs);
    return server::ReadPayload(number_, header, payload, arrival, dispatch);
  }

  memory_account::Share share_;
};

std::string Gzipped(std::string_view text) {
  std::string packed;
  EXPECT_EQ(gzip::Compress(text, packed), 1);
  return packed;
}

TEST_F(ReadPayloadTest, WhatEachRequestGetsOfItsPayload) {
  constexpr int32_t kNoReply = -1;
  constexpr int32_t kUnknown = 99;
  const std::string first = "CREATE TABLE a(x);" + std::string(500, ' ');
  const std::string second = "CREATE TABLE b(y);" + std::string(500, ' ');
  struct Case {
    const char* name;
    int32_t command;
    int32_t compressed;
    std::string payload;
    size_t limit;  // of the memory account
    bool dispatch;
    std::string expected;   // the payload dispatched
    int32_t reply;          // the status ReadPayload answered with
    std::string text = "";  // the extended code and message of the reply's failure payload
  };
  const Case cases[] = {
      {"plain EXEC", kCmdExec, 0, "SELECT 1", SIZE_MAX, true, "SELECT 1", kNoReply},
      {"gzip EXEC", kCmdExec, 1, Gzipped(first), SIZE_MAX, true, first, kNoReply},
      {"two gzip members", kCmdExec, 1, Gzipped(first) + Gzipped(second), SIZE_MAX, true, first + second,
       kNoReply},
      {"bad gzip", kCmdSelect, 1, "not gzip", SIZE_MAX, false, "", 1},
      {"bad gzip for QUERY", kCmdQuery, 1, "not gzip", SIZE_MAX, false, "", 1,
       "1 the request's payload is not valid gzip"},
      {"EXEC of the extension declared over the share", kCmdExecOne, 0, std::string(kMiB + 1, 'x'), 4 * kMiB,
       false, "", 18, "18 the request is larger than the server can take now"},
      {"QUERY inflates over the share", kCmdQuery, 1, Gzipped(std::string(2 * kMiB, '\0')), 4 * kMiB, false,
       "", 18, "18 the request's plain text is larger than the server can take now"},
      {"declared over the share", kCmdExec, 0, std::string(kMiB + 1, 'x'), 4 * kMiB, false, "", 18},
      {"inflates over the share", kCmdUse, 1, Gzipped(std::string(2 * kMiB, '\0')), 4 * kMiB, false, "", 18},
      {"FETCH ignores junk", kCmdFetch, 1, "junk that is not gzip", SIZE_MAX, true, "", kNoReply},
      {"FINALIZE ignores junk", kCmdFinalize, 0, "junk", SIZE_MAX, true, "", kNoReply},
      {"CLOSE ignores a bomb", kCmdClose, 1, Gzipped(std::string(2 * kMiB, '\0')), 4 * kMiB, true, "",
       kNoReply},
      {"ENDSESSION ignores junk", kCmdEndSession, 1, "\x1f\x8bjunk", SIZE_MAX, true, "", kNoReply},
      {"DISCONNECT ignores more than the share", kCmdDisconnect, 0, std::string(kMiB + 1, 'x'), 4 * kMiB,
       true, "", kNoReply},
      {"unknown code ignores junk", kUnknown, 1, "junk", SIZE_MAX, true, "", kNoReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_account::SetLimit(c.limit);
    MessageHeader header;
    header.COMMAND = c.command;
    header.COMPRESSED = c.compressed;
    header.PAYLOADLEN = static_cast<int32_t>(c.payload.size());
    // The next request's bytes follow at once, to show the stream stays framed.
    SendLater(c.payload + "next");
    AccountedBuffer payload(&share_);
    bool dispatch = false;
    ASSERT_TRUE(ReadPayload(header, payload, &dispatch));
    writer_.join();
    EXPECT_EQ(dispatch, c.dispatch);
    EXPECT_TRUE(payload.view() == c.expected);
    // What the dispatcher gets is all the share holds.
    EXPECT_EQ(share_.held(), payload.capacity());
    EXPECT_EQ(payload.capacity(), c.expected.size());
    std::string text;
    EXPECT_EQ(ReplyStatus(&text), c.reply);
    EXPECT_EQ(text, c.text);
    AccountedBuffer next;
    EXPECT_EQ(ReadExact(number_, 4, &next), ReadResult::kComplete);
    EXPECT_EQ(next.view(), "next");
  }
}

// Every connection's share within its quarter, and yet together past the
// limit: the request that would pass it is refused.
TEST_F(ReadPayloadTest, TheAccountBoundsAllConnectionsTogether) {
  memory_account::SetLimit(4 * kMiB);
  memory_account::Share others[4];
  for (memory_account::Share& other : others) ASSERT_TRUE(other.Reserve(900 * kKiB));
  MessageHeader header;
  header.COMMAND = kCmdExec;
  header.PAYLOADLEN = static_cast<int32_t>(600 * kKiB);
  SendLater(std::string(600 * kKiB, 'x'));
  AccountedBuffer payload(&share_);
  bool dispatch = true;
  ASSERT_TRUE(ReadPayload(header, payload, &dispatch));
  writer_.join();
  EXPECT_FALSE(dispatch);
  EXPECT_EQ(ReplyStatus(), 18);
  EXPECT_EQ(share_.held(), 0u);

  // Once the others give back, the same request goes through.
  for (memory_account::Share& other : others) other.Release(900 * kKiB);
  SendLater(std::string(600 * kKiB, 'y'));
  ASSERT_TRUE(ReadPayload(header, payload, &dispatch));
  writer_.join();
  EXPECT_TRUE(dispatch);
  EXPECT_EQ(payload.size(), 600 * kKiB);
}

// A payload that stalls ends the session without a reply, whether it would
// be kept or read past, and so does a peer that goes away.
TEST_F(ReadPayloadTest, AStallOrTheEndEndsTheSession) {
  struct Case {
    const char* name;
    int32_t command;
    bool closes;  // the peer closes after its bytes
  };
  const Case cases[] = {
      {"EXEC stalls", kCmdExec, false},
      {"FETCH stalls", kCmdFetch, false},
      {"QUERY stalls", kCmdQuery, false},
      {"EXEC's client goes", kCmdExec, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MessageHeader header;
    header.COMMAND = c.command;
    header.PAYLOADLEN = 10;
    Send("short");
    if (c.closes) ClosePeer();
    AccountedBuffer payload(&share_);
    bool dispatch = true;
    EXPECT_FALSE(ReadPayload(header, payload, &dispatch));
    EXPECT_FALSE(dispatch);
    EXPECT_EQ(share_.held(), 0u);
    if (!c.closes) {
      EXPECT_EQ(ReplyStatus(), -1);
    }
  }
}

}  // namespace
