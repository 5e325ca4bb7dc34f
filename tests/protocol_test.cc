// The wire protocol as a client meets it on the real server: framing of
// requests (pieces, empty and negative lengths, compression, the size limit),
// the commands the dispatcher answers itself, query handles across requests
// and connections, and garbage on many connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "client/kelm_client.h"
#include "services/gzip.h"
#include "tests/eventually.h"
#include "tests/process_probe.h"
#include "tests/server_fixture.h"
#include "wire/values.h"
#include "wire/wire.h"

using namespace kelm;

// The sanitizers' allocators keep freed blocks in quarantine and add shadow
// memory, so under them a resident size says nothing about what the server
// holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

namespace {

constexpr int32_t kStatusError = 1;    // SQLITE_ERROR
constexpr int32_t kStatusTooBig = 18;  // SQLITE_TOOBIG

kelm::ClientOptions TestClientOptions() {
  kelm::ClientOptions options;
  options.connectTimeoutMs = 5000;
  options.ioTimeoutMs = 20000;
  return options;
}

MessageHeader RequestHeader(int32_t command, uint32_t db = 0, uint32_t query = 0, int32_t rows = 0) {
  MessageHeader header;
  header.COMMAND = command;
  header.DBHANDLE = db;
  header.QUERYHANDLE = query;
  header.ROWCOUNT = rows;
  return header;
}

std::string HeaderBytesOf(const MessageHeader& header) {
  const HeaderBytes bytes = EncodeHeader(header);
  return std::string(bytes.begin(), bytes.end());
}

// A request as it goes on the wire, with PAYLOADLEN set from the payload.
std::string MessageBytes(MessageHeader header, std::string_view payload) {
  header.PAYLOADLEN = static_cast<int32_t>(payload.size());
  return HeaderBytesOf(header) + std::string(payload);
}

std::string Gzipped(std::string_view text) {
  std::string out;
  EXPECT_EQ(gzip::Compress(text, out), 1) << "the test text must compress";
  return out;
}

// A gzip member of `pieces` MiB of zero bytes, built without compressing them
// all: one MiB of zeros is deflated once, ending on a byte boundary, and
// since its blocks refer to nothing before them the same bytes may follow
// each other as often as wanted.
std::string GzippedZeroMibs(size_t pieces) {
  const std::vector<unsigned char> zeros(1 << 20, 0);
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string block(deflateBound(&stream, zeros.size()) + 64, '\0');
  stream.next_in = const_cast<unsigned char*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<unsigned char*>(block.data());
  stream.avail_out = static_cast<uInt>(block.size());
  EXPECT_EQ(deflate(&stream, Z_SYNC_FLUSH), Z_OK);
  EXPECT_EQ(stream.avail_in, 0u);
  block.resize(block.size() - stream.avail_out);
  deflateEnd(&stream);

  uLong crc = crc32(0, nullptr, 0);
  for (size_t i = 0; i < pieces; ++i) crc = crc32(crc, zeros.data(), static_cast<uInt>(zeros.size()));
  const uint32_t size = static_cast<uint32_t>(pieces * zeros.size());  // modulo 2^32, as gzip keeps it

  std::string member("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  for (size_t i = 0; i < pieces; ++i) member += block;
  member += std::string("\x03\0", 2);  // the last block: empty, fixed codes
  for (uint32_t word : {static_cast<uint32_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) member.push_back(static_cast<char>(word >> (8 * i)));
  }
  return member;
}

// Each case runs its own server with these grants, and with no pause between
// requests so that many requests cost little.
class Protocol : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  // Starts the server with these configuration lines after the grants.
  void StartServer(std::initializer_list<std::string_view> settings) {
    std::string ini = IniText(
        {"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p", "SECURITY=Alice|Secret", "SECURITY=bob|"});
    ini += IniText(settings);
    ASSERT_TRUE(server_.Start({.ini = ini})) << server_.error();
    client_ = ConnectTo(server_, TestClientOptions());
    ASSERT_TRUE(client_.connected());
  }

  // The server ends as usual and has had nothing to say beyond its log (a
  // sanitizer's report would show here).
  void TearDown() override {
    EXPECT_EQ(server_.StopAndWait(), 0);
    EXPECT_EQ(server_.StderrBesidesLog(), "");
  }

  // Sends a request as given (PAYLOADLEN and COMPRESSED included) and reads
  // its reply.
  kelm::Reply Raw(const MessageHeader& header, std::string_view payload, kelm::Client* client = nullptr) {
    kelm::Client& on = client ? *client : client_;
    kelm::Reply reply;
    EXPECT_TRUE(on.SendMessage(header, payload).ok());
    const kelm::Status s = on.ReadReply(&reply);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return reply;
  }

  // A plain request with PAYLOADLEN set from the payload.
  kelm::Reply Send(MessageHeader header, std::string_view payload, kelm::Client* client = nullptr) {
    header.PAYLOADLEN = static_cast<int32_t>(payload.size());
    header.COMPRESSED = 0;
    return Raw(header, payload, client);
  }

  // The session is still served: the next request gets its own reply.
  void ExpectServed(kelm::Client* client = nullptr) {
    kelm::Client& on = client ? *client : client_;
    const kelm::Status s = on.ValidateUser("u", "p");
    EXPECT_TRUE(s.ok()) << s.ToString();
  }

  // Expects an answer with the status and nothing else.
  static void ExpectBare(const kelm::Reply& reply, int32_t status) {
    EXPECT_EQ(reply.header.COMMAND, 0);
    EXPECT_EQ(reply.header.STATUS, status);
    EXPECT_EQ(reply.header.DBHANDLE, 0u);
    EXPECT_EQ(reply.header.QUERYHANDLE, 0u);
    EXPECT_EQ(reply.header.COMPRESSED, 0);
    EXPECT_EQ(reply.header.PAYLOADLEN, 0);
    EXPECT_TRUE(reply.payload.empty());
  }

  uint32_t OpenDatabase(kelm::Client* client = nullptr) {
    kelm::Client& on = client ? *client : client_;
    uint32_t db = 0;
    const kelm::Status s = on.Use("u", "p", "t.db", &db);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return db;
  }

  // A database holding table t with the rows 1, 2 and 3.
  uint32_t ThreeRows() {
    const uint32_t db = OpenDatabase();
    EXPECT_TRUE(
        client_
            .Exec(db, "CREATE TABLE IF NOT EXISTS t(a); DELETE FROM t; INSERT INTO t VALUES (1), (2), (3);")
            .ok());
    return db;
  }

  TestServer server_;
  kelm::Client client_;
};

TEST_F(Protocol, ValidateUserComparesUserAndPasswordExactly) {
  struct Case {
    std::string payload;
    int32_t status;
  };
  const Case cases[] = {
      {"Alice|Secret", kStatusOk},
      {"alice|Secret", kStatusAccessDenied},  // letter case of the user counts
      {"ALICE|Secret", kStatusAccessDenied},
      {"Alice|secret", kStatusAccessDenied},
      {"Alice|Secret|ignored", kStatusOk},
      {"Alice |Secret", kStatusAccessDenied},
      // Without a separator the whole payload is the user and the password
      // is empty: it matches only an entry with an empty password.
      {"Alice", kStatusAccessDenied},
      {"bob", kStatusOk},
      {"bob|", kStatusOk},
      {"bob|x", kStatusAccessDenied},
      {"", kStatusAccessDenied},
      {"|", kStatusAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.payload + "\"");
    ExpectBare(Send(RequestHeader(kCmdValidateUser), c.payload), c.status);
  }
}

TEST_F(Protocol, UnknownCommandIsAnsweredAndTheSessionGoesOn) {
  for (int32_t command : {99, -5, 0, 3, 111, 1000000, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(command);
    for (const std::string payload : {"", "some payload"}) {
      kelm::Reply reply = Send(RequestHeader(command, 7, 8, 9), payload);
      ExpectBare(reply, kStatusOk);
      ExpectServed();
    }
  }
}

// DISCONNECT and ENDSESSION close the database they name, answer, and then
// the server closes the connection; CLOSE closes the database and keeps it.
TEST_F(Protocol, EndingCommandsCloseTheDatabaseAndTheConnection) {
  struct Case {
    int32_t command;
    bool connectionStays;
  };
  const Case cases[] = {{kCmdDisconnect, false}, {kCmdEndSession, false}, {kCmdClose, true}};
  kelm::Client observer = ConnectTo(server_, TestClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    kelm::Client client = ConnectTo(server_, TestClientOptions());
    const uint32_t db = OpenDatabase(&client);
    ASSERT_NE(db, 0u);
    ExpectBare(Send(RequestHeader(c.command, db), "", &client), kStatusOk);
    if (c.connectionStays) {
      ExpectServed(&client);
    } else {
      kelm::Reply after;
      EXPECT_EQ(client.ReadReply(&after).code, kelm::kErrorClosed);
    }
    EXPECT_EQ(observer.Exec(db, "SELECT 1").code, kStatusNoDatabase);
  }
  // Without a database to close they answer all the same.
  for (const Case& c : cases) {
    for (uint32_t db : {0u, 0x7777u}) {
      SCOPED_TRACE(testing::Message() << c.command << " of database " << db);
      kelm::Client client = ConnectTo(server_, TestClientOptions());
      ExpectBare(Send(RequestHeader(c.command, db), "payload is ignored", &client), kStatusOk);
      if (c.connectionStays) {
        ExpectServed(&client);
      } else {
        kelm::Reply after;
        EXPECT_EQ(client.ReadReply(&after).code, kelm::kErrorClosed);
      }
    }
  }
  ExpectServed(&observer);
}

// Requests sent behind DISCONNECT are not served, and do not cost the
// client the reply to DISCONNECT itself.
TEST_F(Protocol, RequestsAfterDisconnectAreNotServed) {
  for (int32_t command : {kCmdDisconnect, kCmdEndSession}) {
    SCOPED_TRACE(command);
    kelm::Client client = ConnectTo(server_, TestClientOptions());
    std::string burst =
        MessageBytes(RequestHeader(kCmdValidateUser), "u|p") + MessageBytes(RequestHeader(command), "");
    for (int i = 0; i < 50; ++i) burst += MessageBytes(RequestHeader(kCmdValidateUser), "u|p");
    ASSERT_TRUE(client.SendRaw(burst).ok());
    kelm::Reply reply;
    ASSERT_TRUE(client.ReadReply(&reply).ok());
    ExpectBare(reply, kStatusOk);
    const kelm::Status ending = client.ReadReply(&reply);
    ASSERT_TRUE(ending.ok()) << ending.ToString();
    ExpectBare(reply, kStatusOk);
    EXPECT_EQ(client.ReadReply(&reply).code, kelm::kErrorClosed);
  }
  ExpectServed();
}

TEST_F(Protocol, HeaderAndPayloadInPieces) {
  const std::string message = MessageBytes(RequestHeader(kCmdValidateUser), "Alice|Secret");
  // Cut inside the header and inside the payload; pause between the pieces so
  // that they arrive apart.
  const size_t cuts[] = {0, 1, 7, 20, 43, 44, 50, message.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(client_.SendRaw(std::string_view(message).substr(cuts[i], cuts[i + 1] - cuts[i])).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  kelm::Reply reply;
  ASSERT_TRUE(client_.ReadReply(&reply).ok());
  ExpectBare(reply, kStatusOk);
}

// A window a test can wait out quickly.
constexpr int kShortStallMs = 300;

// The extension's QUERY of `sql` with one blob parameter, as it goes on the
// wire.
std::string QueryWithBlob(uint32_t db, std::string_view sql, std::string_view blob) {
  std::string payload;
  WireValue value;
  value.type = ValueType::kBlob;
  value.bytes = blob;
  wire::AppendRequest(&payload, sql, {WireParameter{"", value}});
  return MessageBytes(RequestHeader(kCmdQuery, db, 0, 10), payload);
}

// A message that stops in the middle is never finished by bytes that come
// after its window: the connection is closed and logged, so the rest of a
// blob that holds a whole request is never read as one.
TEST_F(Protocol, AStalledRequestEndsTheConnectionAndWhatFollowsNeverRuns) {
  ASSERT_EQ(server_.StopAndWait(), 0);
  StartServer({"STALLTIMEOUT=" + std::to_string(kShortStallMs)});
  const uint32_t db = OpenDatabase();
  ASSERT_TRUE(client_.Exec(db, "CREATE TABLE inj(x)").ok());

  kelm::Client attacker = ConnectTo(server_, TestClientOptions());
  const uint32_t attackerDb = OpenDatabase(&attacker);
  std::string smuggled;
  wire::AppendRequest(&smuggled, "INSERT INTO inj VALUES (666)", {});
  const std::string inner = MessageBytes(RequestHeader(kCmdExecOne, attackerDb), smuggled);
  const std::string message =
      QueryWithBlob(attackerDb, "SELECT length(?)", std::string(100, 'a') + inner + std::string(100, 'z'));
  const size_t cuts[] = {20, message.find(inner)};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    kelm::Client stalled = ConnectTo(server_, TestClientOptions());
    ASSERT_TRUE(stalled.ValidateUser("u", "p").ok());
    ASSERT_TRUE(stalled.SendRaw(std::string_view(message).substr(0, cut)).ok());
    // The server gives up on the message once its window has passed.
    kelm::Reply reply;
    EXPECT_EQ(stalled.ReadReply(&reply).code, kelm::kErrorClosed);
    (void)stalled.SendRaw(std::string_view(message).substr(cut));
  }
  // The idle connection has waited through the windows and is served.
  ExpectServed(&attacker);
  kelm::ResultSet rows;
  ASSERT_TRUE(client_.QueryAll(db, "SELECT count(*) FROM inj", &rows).ok());
  EXPECT_EQ(rows.rows, (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(CountOf(server_.Stderr(), "its request stalled (less than 64 KiB in 300 ms)"), std::size(cuts))
      << server_.Stderr();
}

// A request that keeps bringing 64 KiB in each window is read to its end,
// however many windows it takes, and answered.
TEST_F(Protocol, ARequestTrickledWithProgressIsAnswered) {
  ASSERT_EQ(server_.StopAndWait(), 0);
  StartServer({"STALLTIMEOUT=" + std::to_string(kShortStallMs)});
  const uint32_t db = OpenDatabase();
  const std::string message = QueryWithBlob(db, "SELECT length(?)", std::string(1 << 20, 'b'));
  constexpr size_t kPiece = 64 * 1024;
  for (size_t sent = 0; sent < message.size(); sent += kPiece) {
    ASSERT_TRUE(client_.SendRaw(std::string_view(message).substr(sent, kPiece)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortStallMs / 6));
  }
  kelm::Reply reply;
  ASSERT_TRUE(client_.ReadReply(&reply).ok());
  EXPECT_EQ(reply.header.STATUS, kStatusOk);
  ExpectServed();
}

TEST_F(Protocol, RequestsSentTogetherAreAnsweredInOrder) {
  std::string burst;
  const int32_t expected[] = {kStatusOk, kStatusAccessDenied, kStatusOk, kStatusAccessDenied, kStatusOk};
  burst += MessageBytes(RequestHeader(kCmdValidateUser), "u|p");
  burst += MessageBytes(RequestHeader(kCmdValidateUser), "u|q");
  burst += MessageBytes(RequestHeader(99), "x");
  burst += MessageBytes(RequestHeader(kCmdValidateUser), "");
  burst += MessageBytes(RequestHeader(kCmdValidateUser), "bob");
  ASSERT_TRUE(client_.SendRaw(burst).ok());
  for (int32_t status : expected) {
    kelm::Reply reply;
    ASSERT_TRUE(client_.ReadReply(&reply).ok());
    EXPECT_EQ(reply.header.STATUS, status);
  }
}

// Each request starts with an empty payload: one without a payload never
// sees the payload of the request before it.
TEST_F(Protocol, PayloadLengthZeroAfterARequestWithAPayload) {
  ExpectBare(Send(RequestHeader(kCmdValidateUser), "u|p"), kStatusOk);
  ExpectBare(Send(RequestHeader(kCmdValidateUser), ""), kStatusAccessDenied);

  const uint32_t db = OpenDatabase();
  EXPECT_EQ(Send(RequestHeader(kCmdExec, db), "CREATE TABLE once(a)").header.STATUS, kStatusOk);
  // Run again, the CREATE would fail: the table exists.
  EXPECT_EQ(Send(RequestHeader(kCmdExec, db), "").header.STATUS, kStatusOk);
}

TEST_F(Protocol, NegativePayloadLengthMeansNoPayload) {
  for (int32_t length : {-1, -44, INT32_MIN}) {
    SCOPED_TRACE(length);
    MessageHeader header = RequestHeader(kCmdValidateUser);
    header.PAYLOADLEN = length;
    // The next request follows at once: its header must be read as one.
    ASSERT_TRUE(
        client_.SendRaw(HeaderBytesOf(header) + MessageBytes(RequestHeader(kCmdValidateUser), "u|p")).ok());
    kelm::Reply reply;
    ASSERT_TRUE(client_.ReadReply(&reply).ok());
    ExpectBare(reply, kStatusAccessDenied);
    ASSERT_TRUE(client_.ReadReply(&reply).ok());
    ExpectBare(reply, kStatusOk);
  }
}

TEST_F(Protocol, CompressedRequestsAreDecompressedOnlyWhenTheFlagIsOne) {
  const uint32_t db = OpenDatabase();
  std::string sql = "CREATE TABLE z(a); INSERT INTO z VALUES ('";
  sql += std::string(2000, 'q') + "');";
  const std::string gzipped = Gzipped(sql);
  MessageHeader header = RequestHeader(kCmdExec, db);
  header.COMPRESSED = 1;
  header.PAYLOADLEN = static_cast<int32_t>(gzipped.size());
  EXPECT_EQ(Raw(header, gzipped).header.STATUS, kStatusOk);

  // Any other value of the flag means a plain payload.
  for (int32_t flag : {0, 2, -1}) {
    SCOPED_TRACE(flag);
    const std::string plain = "INSERT INTO z VALUES ('plain')";
    header.COMPRESSED = flag;
    header.PAYLOADLEN = static_cast<int32_t>(plain.size());
    EXPECT_EQ(Raw(header, plain).header.STATUS, kStatusOk);
  }
  // The flag without a payload: nothing to decompress, an empty EXEC.
  header.COMPRESSED = 1;
  header.PAYLOADLEN = 0;
  EXPECT_EQ(Raw(header, "").header.STATUS, kStatusOk);

  kelm::ResultSet result;
  ASSERT_TRUE(client_.QueryAll(db, "SELECT length(a) FROM z", &result).ok());
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"2000"}, {"5"}, {"5"}, {"5"}}));

  // The client library's own compression takes the same road.
  client_.SetCompressRequests(true);
  EXPECT_TRUE(client_.Exec(db, "INSERT INTO z VALUES ('" + std::string(5000, 'r') + "')").ok());
  ExpectServed();
}

TEST_F(Protocol, BadGzipIsRefusedAndNotRun) {
  const uint32_t db = OpenDatabase();
  const std::string good = Gzipped("CREATE TABLE never(a); CREATE TABLE never2(a); CREATE TABLE never3(a);");
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 0x55;
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"not gzip at all", "CREATE TABLE never(a)"},
      {"cut short", good.substr(0, good.size() - 3)},
      {"a wrong check sum", badCrc},
      {"bytes after the member", good + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageHeader header = RequestHeader(kCmdExec, db);
    header.COMPRESSED = 1;
    header.PAYLOADLEN = static_cast<int32_t>(c.payload.size());
    ExpectBare(Raw(header, c.payload), kStatusError);
    ExpectServed();
  }
  // Nothing of it ran.
  kelm::ResultSet result;
  ASSERT_TRUE(
      client_.QueryAll(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'never%'", &result).ok());
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"0"}}));
}

// A declared length over the limit is read past and refused, so the stream
// stays framed and the session goes on.
TEST_F(Protocol, PayloadOverTheLimitIsDiscardedAndRefused) {
  const uint32_t db = OpenDatabase();
  MessageHeader header = RequestHeader(kCmdExec, db);
  header.PAYLOADLEN = static_cast<int32_t>(kMaxPayload + 1);
  ASSERT_TRUE(client_.SendMessage(header, "").ok());
  const std::string chunk(1 << 20, ' ');
  size_t left = kMaxPayload + 1;
  while (left > 0) {
    const size_t piece = std::min(left, chunk.size());
    ASSERT_TRUE(client_.SendRaw(std::string_view(chunk).substr(0, piece)).ok());
    left -= piece;
  }
  kelm::Reply reply;
  ASSERT_TRUE(client_.ReadReply(&reply).ok());
  ExpectBare(reply, kStatusTooBig);
  ExpectServed();
  EXPECT_TRUE(client_.Exec(db, "SELECT 1").ok());
}

TEST_F(Protocol, PayloadThatDecompressesOverTheLimitIsRefused) {
  // One MiB past the limit; the same member within it decompresses.
  const size_t limitMibs = kMaxPayload >> 20;
  std::string inflated;
  ASSERT_EQ(gzip::Inflate(GzippedZeroMibs(3), inflated, 4u << 20), GzResult::kOk);
  ASSERT_EQ(inflated, std::string(3u << 20, '\0'));
  const std::string bomb = GzippedZeroMibs(limitMibs + 1);
  ASSERT_LT(bomb.size(), 1u << 20);
  const uint32_t db = OpenDatabase();
  MessageHeader header = RequestHeader(kCmdExec, db);
  header.COMPRESSED = 1;
  header.PAYLOADLEN = static_cast<int32_t>(bomb.size());
  ExpectBare(Raw(header, bomb), kStatusTooBig);
  ExpectServed();
}

TEST_F(Protocol, QueryHandlesThatNameNoQuery) {
  for (uint32_t handle : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(handle);
    kelm::Reply fetch = Send(RequestHeader(kCmdFetch, 0, handle, 10), "");
    EXPECT_EQ(fetch.header.STATUS, kStatusNoQuery);
    EXPECT_EQ(fetch.header.PAYLOADLEN, 0);
    EXPECT_TRUE(fetch.payload.empty());
    ExpectBare(Send(RequestHeader(kCmdFinalize, 0, handle), ""), kStatusOk);
  }
  ExpectServed();
}

TEST_F(Protocol, FetchAfterTheEndSendsNoRowTwice) {
  const uint32_t db = ThreeRows();
  struct Case {
    int32_t rows;  // asked for by the first FETCH
    int32_t firstStatus;
  };
  for (const Case c : {Case{3, kStatusOk}, Case{5, kStatusEndOfRows}}) {
    SCOPED_TRACE(c.rows);
    kelm::Query query;
    ASSERT_TRUE(client_.Select(db, "SELECT a FROM t ORDER BY a", &query).ok());
    kelm::Reply reply = Send(RequestHeader(kCmdFetch, 0, query.handle, c.rows), "");
    EXPECT_EQ(reply.header.STATUS, c.firstStatus);
    EXPECT_EQ(reply.header.QUERYHANDLE, query.handle);
    EXPECT_EQ(reply.payload,
              "1\xFF"
              "2\xFF"
              "3\xFF");
    for (int i = 0; i < 3; ++i) {
      reply = Send(RequestHeader(kCmdFetch, 0, query.handle, 10), "");
      EXPECT_EQ(reply.header.STATUS, kStatusEndOfRows);
      EXPECT_TRUE(reply.payload.empty());
    }
    ExpectBare(Send(RequestHeader(kCmdFinalize, 0, query.handle), ""), kStatusOk);
    EXPECT_EQ(Send(RequestHeader(kCmdFetch, 0, query.handle, 10), "").header.STATUS, kStatusNoQuery);
  }
}

TEST_F(Protocol, LargeReplyIsCompressed) {
  const uint32_t db = OpenDatabase();
  kelm::Query query;
  ASSERT_TRUE(client_
                  .Select(db,
                          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                          "SELECT x, 'row' FROM n",
                          &query)
                  .ok());
  ASSERT_TRUE(client_.SendMessage(RequestHeader(kCmdFetch, 0, query.handle, 5000), "").ok());
  kelm::Reply raw;
  ASSERT_TRUE(client_.ReadReply(&raw, false).ok());
  EXPECT_EQ(raw.header.STATUS, kStatusEndOfRows);
  EXPECT_EQ(raw.header.COMPRESSED, 1);
  EXPECT_EQ(raw.header.PAYLOADLEN, static_cast<int32_t>(raw.payload.size()));
  std::string rows;
  ASSERT_EQ(gzip::Inflate(raw.payload, rows, kGzMaxOutput), GzResult::kOk);
  kelm::RowBatch batch;
  ASSERT_TRUE(client_.Fetch(query, 1, &batch).ok());  // the end again
  EXPECT_TRUE(batch.reachedEnd());
  EXPECT_EQ(rows.substr(0, 12),
            "1\xFFrow\xFF"
            "2\xFFrow\xFF");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\xFF'), 4000);
}

// A query handle is honoured on every connection that proved its grant.
TEST_F(Protocol, QueryHandleWorksOnEveryEntitledConnection) {
  const uint32_t db = ThreeRows();
  kelm::Query query;
  ASSERT_TRUE(client_.Select(db, "SELECT a FROM t ORDER BY a", &query).ok());
  kelm::Client other = ConnectTo(server_, TestClientOptions());
  ASSERT_TRUE(other.ValidateUser("u", "p").ok());
  kelm::Reply reply = Send(RequestHeader(kCmdFetch, 0, query.handle, 1), "", &other);
  EXPECT_EQ(reply.header.STATUS, kStatusOk);
  EXPECT_EQ(reply.payload, "1\xFF");
  reply = Send(RequestHeader(kCmdFetch, 0, query.handle, 1), "");
  EXPECT_EQ(reply.payload, "2\xFF");
  ExpectBare(Send(RequestHeader(kCmdFinalize, 0, query.handle), "", &other), kStatusOk);
  EXPECT_EQ(Send(RequestHeader(kCmdFetch, 0, query.handle, 1), "").header.STATUS, kStatusNoQuery);
}

// FETCH and FINALIZE of one query from two connections at once: every FETCH
// gets rows, the end or "no such query", never a crash or a lost reply.
TEST_F(Protocol, FetchAndFinalizeOfOneQueryRaceSafely) {
  const uint32_t db = OpenDatabase();
  kelm::Client fetcher = ConnectTo(server_, TestClientOptions());
  kelm::Client finalizer = ConnectTo(server_, TestClientOptions());
  ASSERT_TRUE(fetcher.ValidateUser("u", "p").ok());
  ASSERT_TRUE(finalizer.ValidateUser("u", "p").ok());
  std::atomic<int> rowsSeen{0};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    kelm::Query query;
    ASSERT_TRUE(client_
                    .Select(db,
                            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
                            "SELECT x FROM n",
                            &query)
                    .ok());
    std::atomic<bool> fetchFailed{false};
    const int seenBefore = rowsSeen.load();
    std::thread fetching([&] {
      for (int i = 0; i < 50; ++i) {
        kelm::Reply reply;
        if (!fetcher.SendMessage(RequestHeader(kCmdFetch, 0, query.handle, 100), "").ok() ||
            !fetcher.ReadReply(&reply).ok()) {
          fetchFailed = true;
          return;
        }
        const int32_t status = reply.header.STATUS;
        if (!reply.payload.empty()) rowsSeen.fetch_add(1);
        if (status != kStatusOk && status != kStatusEndOfRows && status != kStatusNoQuery) fetchFailed = true;
        if (status == kStatusNoQuery) return;
      }
    });
    // Every other round the finaliser waits until the fetcher has rows, so
    // that FINALIZE also meets a query in the middle of being fetched; the
    // other rounds race it freely.
    if (round % 2 == 0) {
      EXPECT_TRUE(Eventually([&] { return rowsSeen.load() > seenBefore || fetchFailed.load(); }));
    }
    ExpectBare(Send(RequestHeader(kCmdFinalize, 0, query.handle), "", &finalizer), kStatusOk);
    fetching.join();
    EXPECT_FALSE(fetchFailed);
    // Finalised by the other connection: the query is gone for its owner too.
    EXPECT_EQ(Send(RequestHeader(kCmdFetch, 0, query.handle, 1), "").header.STATUS, kStatusNoQuery);
  }
  // The fetcher really reached the query, not only its absence.
  EXPECT_GE(rowsSeen.load(), 10);
  ExpectServed(&fetcher);
}

// Garbage from many clients at once leaves the server serving everyone else.
TEST_F(Protocol, RandomBytesOnManyConnections) {
  constexpr int kConnections = 20;
  // Connected one by one, each proved accepted by a reply.
  std::vector<kelm::Client> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(ConnectTo(server_, TestClientOptions()));
    ExpectServed(&clients.back());
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&client = clients[static_cast<size_t>(i)], i] {
      std::mt19937 generator(static_cast<uint32_t>(1000 + i));
      for (int burst = 0; burst < 8 && client.connected(); ++burst) {
        std::string bytes(1 + generator() % 4096, '\0');
        for (char& byte : bytes) byte = static_cast<char>(generator());
        // Some bursts start with a well-formed header with random fields, so
        // that garbage reaches every command and not only the framing.
        if (burst % 2 == 1) {
          MessageHeader header;
          header.COMMAND = static_cast<int32_t>(generator() % 200);
          header.DBHANDLE = generator() % 4;
          header.QUERYHANDLE = generator() % 4;
          header.ROWCOUNT = static_cast<int32_t>(generator() % 100);
          header.COMPRESSED = static_cast<int32_t>(generator() % 3);
          header.OPENFLAG = static_cast<int32_t>(generator() % 2);
          header.PAYLOADLEN = static_cast<int32_t>(bytes.size());
          bytes = HeaderBytesOf(header) + bytes;
        }
        // A send may fail once the server has ended the session.
        (void)client.SendRaw(bytes);
      }
      // Whatever came back is of no interest; the connection just goes.
      client.CloseSocket();
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(server_.Running());
  ExpectServed();
  kelm::Client fresh = ConnectTo(server_, TestClientOptions());
  const uint32_t db = OpenDatabase(&fresh);
  EXPECT_TRUE(fresh.Exec(db, "CREATE TABLE IF NOT EXISTS after(a); INSERT INTO after VALUES (42);").ok());
  kelm::ResultSet result;
  ASSERT_TRUE(fresh.QueryAll(db, "SELECT a FROM after", &result).ok());
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"42"}}));
}

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

TEST_F(Protocol, RequestOfSeveralGzipMembersRunsWhole) {
  const uint32_t db = OpenDatabase();
  // What `cat a.gz b.gz` gives: one payload, two members.
  const std::string create = Gzipped("CREATE TABLE two(a, b);" + std::string(100, ' '));
  const std::string insert = Gzipped("INSERT INTO two VALUES (1, 'x'), (2, 'y');" + std::string(100, ' '));
  MessageHeader header = RequestHeader(kCmdExec, db);
  header.COMPRESSED = 1;
  header.PAYLOADLEN = static_cast<int32_t>(create.size() + insert.size());
  EXPECT_EQ(Raw(header, create + insert).header.STATUS, kStatusOk);

  const std::string select = Gzipped("SELECT a, b FROM two " + std::string(60, ' '));
  const std::string order = Gzipped("ORDER BY a DESC" + std::string(60, ' '));
  header = RequestHeader(kCmdSelect, db);
  header.COMPRESSED = 1;
  header.PAYLOADLEN = static_cast<int32_t>(select.size() + order.size());
  const kelm::Reply selected = Raw(header, select + order);
  ASSERT_EQ(selected.header.STATUS, kStatusOk);
  const kelm::Reply rows = Send(RequestHeader(kCmdFetch, 0, selected.header.QUERYHANDLE, 10), "");
  EXPECT_EQ(rows.header.STATUS, kStatusEndOfRows);
  EXPECT_EQ(rows.payload,
            "2\xFFy\xFF"
            "1\xFFx\xFF");
}

// Commands that ignore their payload answer as they would without one,
// whatever junk it holds and whatever its compression flag says.
TEST_F(Protocol, IgnoredPayloadsDoNotChangeTheReply) {
  const uint32_t db = ThreeRows();
  kelm::Query query;
  ASSERT_TRUE(client_.Select(db, "SELECT a FROM t ORDER BY a", &query).ok());
  const std::string good = Gzipped(std::string(1000, 'g'));
  const std::string bomb = GzippedZeroMibs((kMaxPayload >> 20) + 1);
  struct Case {
    const char* name;
    MessageHeader header;
    std::string payload;
    int32_t status;
    std::string rows;
  };
  const Case cases[] = {
      {"FETCH with junk", RequestHeader(kCmdFetch, 0, query.handle, 1), "junk", kStatusOk, "1\xFF"},
      {"FETCH with a gzip member", RequestHeader(kCmdFetch, 0, query.handle, 1), good, kStatusOk, "2\xFF"},
      {"FETCH with a bomb", RequestHeader(kCmdFetch, 0, query.handle, 1), bomb, kStatusOk, "3\xFF"},
      {"FETCH of no query with junk", RequestHeader(kCmdFetch, 0, 0xBAD, 1), "\x1f\x8b junk", kStatusNoQuery,
       ""},
      {"unknown code with junk", RequestHeader(99), "junk", kStatusOk, ""},
      {"unknown code with a bomb", RequestHeader(-7), bomb, kStatusOk, ""},
      {"CLOSE of nothing with junk", RequestHeader(kCmdClose, 0x7777), "junk", kStatusOk, ""},
      {"FINALIZE with junk", RequestHeader(kCmdFinalize, 0, query.handle), "junk", kStatusOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageHeader header = c.header;
    header.COMPRESSED = 1;
    header.PAYLOADLEN = static_cast<int32_t>(c.payload.size());
    const kelm::Reply reply = Raw(header, c.payload);
    EXPECT_EQ(reply.header.STATUS, c.status);
    EXPECT_EQ(reply.payload, c.rows);
  }
  EXPECT_EQ(Send(RequestHeader(kCmdFetch, 0, query.handle, 1), "").header.STATUS, kStatusNoQuery);
  for (int32_t command : {kCmdEndSession, kCmdDisconnect}) {
    SCOPED_TRACE(command);
    kelm::Client client = ConnectTo(server_, TestClientOptions());
    MessageHeader header = RequestHeader(command, OpenDatabase(&client));
    header.COMPRESSED = 1;
    header.PAYLOADLEN = 4;
    ExpectBare(Raw(header, "junk", &client), kStatusOk);
    kelm::Reply after;
    EXPECT_EQ(client.ReadReply(&after).code, kelm::kErrorClosed);
  }
  ExpectServed();
}

// True once every byte that clients sent to `port` has been read by the
// server: nothing waits in the queues of either end of any connection.
bool EveryByteReadAt(uint16_t port) {
  for (const TcpSocket& socket : TcpSockets()) {
    if (socket.state != kTcpEstablished) continue;
    if (socket.localPort == port && socket.unread > 0) return false;
    if (socket.remotePort == port && socket.unsent > 0) return false;
  }
  return true;
}

void WaitUntilEveryByteReadAt(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!EveryByteReadAt(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not read what was sent";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The limits of the memory account, with MEMORYLIMIT=8: 8 MiB for all
// payloads together, 2 MiB for one connection's.
TEST_F(Protocol, RequestsPastTheMemoryLimitAreRefused) {
  ASSERT_EQ(server_.StopAndWait(), 0);
  StartServer({"MEMORYLIMIT=8"});
  const uint32_t db = OpenDatabase();
  // Over one connection's share, plain or once inflated.
  const std::string threeMibs = "SELECT 1;" + std::string(3 * kMiB, ' ');
  ExpectBare(Send(RequestHeader(kCmdExec, db), threeMibs), kStatusTooBig);
  ExpectServed();
  const std::string bomb = GzippedZeroMibs(3);
  MessageHeader compressed = RequestHeader(kCmdExec, db);
  compressed.COMPRESSED = 1;
  compressed.PAYLOADLEN = static_cast<int32_t>(bomb.size());
  ExpectBare(Raw(compressed, bomb), kStatusTooBig);
  ExpectServed();

  // Four connections, each within its share, together hold the whole limit
  // while their payloads arrive; a request of a fifth must wait for them.
  // They prove no user, so no user's rule holds them back, and the database
  // closes first, so that the memory SQLite took for it is back.
  ASSERT_TRUE(client_.Close(db).ok());
  const std::string twoMibs = "SELECT 1;" + std::string(2 * kMiB - 9, ' ');
  // Past the last step of their buffers' growth, which takes them to the
  // whole 2 MiB.
  const size_t sentFirst = twoMibs.size() - 10 * kKiB;
  std::vector<kelm::Client> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(ConnectTo(server_, TestClientOptions()));
    MessageHeader header = RequestHeader(kCmdExec, 0);
    header.PAYLOADLEN = static_cast<int32_t>(twoMibs.size());
    ASSERT_TRUE(holders.back().SendRaw(HeaderBytesOf(header) + twoMibs.substr(0, sentFirst)).ok());
  }
  WaitUntilEveryByteReadAt(server_.port());
  ExpectBare(Send(RequestHeader(kCmdExec, 0), "SELECT 1"), kStatusTooBig);
  ExpectBare(Send(RequestHeader(kCmdValidateUser), "u|p"), kStatusTooBig);
  // The others are read whole and answered (their handle is none); their
  // memory goes back, and the same request goes through.
  for (kelm::Client& holder : holders) {
    ASSERT_TRUE(holder.SendRaw(std::string_view(twoMibs).substr(sentFirst)).ok());
    kelm::Reply reply;
    ASSERT_TRUE(holder.ReadReply(&reply).ok());
    EXPECT_EQ(reply.header.STATUS, kStatusNoDatabase);
  }
  EXPECT_EQ(Send(RequestHeader(kCmdExec, OpenDatabase()), "SELECT 1").header.STATUS, kStatusOk);
}

// The server's resident size falls back to within a few MiB of `baselineKib`
// (polled, with a deadline).
void ExpectResidentBackTo(pid_t pid, long baselineKib) {
  constexpr long kSlackKib = 8 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long nowKib = ReadProcessStatus(pid).rssKb;
  while (nowKib - baselineKib > kSlackKib && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nowKib = ReadProcessStatus(pid).rssKb;
  }
  EXPECT_LE(nowKib - baselineKib, kSlackKib) << "from " << baselineKib << " KiB to " << nowKib << " KiB";
}

// 50 clients each declare a 200 MiB payload and trickle a few MiB of it.
// The server holds what arrived, at most a quarter more and one receive's
// room besides, and gives it back to the system once they are gone; so too
// the memory of a large request that went before them.
TEST_F(Protocol, TricklingClientsCostWhatTheySentAndNoMore) {
  ASSERT_EQ(server_.StopAndWait(), 0);
  StartServer({"MEMORYLIMIT=4096"});  // a share of 1 GiB: no payload here is refused
  constexpr int kClients = 50;
  constexpr size_t kSent = 4 * kMiB;
  constexpr size_t kPiece = 64 * kKiB;
  std::vector<kelm::Client> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectTo(server_, TestClientOptions()));
    ExpectServed(&clients.back());
  }
  const pid_t pid = server_.pid();
  const long baselineKib = ReadProcessStatus(pid).rssKb;
  ASSERT_GT(baselineKib, 0);

  // A large request, whole, run and released.
  EXPECT_EQ(
      Send(RequestHeader(kCmdExec, OpenDatabase()), "SELECT 1;" + std::string(12 * kMiB, ' ')).header.STATUS,
      kStatusOk);
  if (kResidentSizeIsMeaningful) ExpectResidentBackTo(pid, baselineKib);

  std::vector<std::thread> senders;
  for (kelm::Client& client : clients) {
    senders.emplace_back([&client] {
      MessageHeader header = RequestHeader(kCmdExec, 0);
      header.PAYLOADLEN = static_cast<int32_t>(200 * kMiB);
      EXPECT_TRUE(client.SendRaw(HeaderBytesOf(header)).ok());
      const std::string piece(kPiece, ' ');
      for (size_t sent = 0; sent < kSent; sent += kPiece) {
        EXPECT_TRUE(client.SendRaw(piece).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  WaitUntilEveryByteReadAt(server_.port());

  const long heldKib = ReadProcessStatus(pid).rssKb - baselineKib;
  const size_t bound = kClients * (kSent + kSent / 4 + 256 * kKiB);
  if (kResidentSizeIsMeaningful) {
    EXPECT_GE(static_cast<size_t>(heldKib) * kKiB, kClients * kSent * 9 / 10)
        << "the payloads should be held";
    EXPECT_LE(static_cast<size_t>(heldKib) * kKiB, bound) << "held " << heldKib << " KiB";
  }

  for (kelm::Client& client : clients) client.CloseSocket();
  ExpectServed();
  if (kResidentSizeIsMeaningful) ExpectResidentBackTo(pid, baselineKib);
}

// A connection of the test's own, its receive buffer made small before it
// connects, so that the kernel holds little of a reply it does not read.
class SmallWindowConnection {
 public:
  explicit SmallWindowConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16 * 1024;
    timeval wait{60, 0};
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    EXPECT_EQ(connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  }
  ~SmallWindowConnection() { close(fd_); }
  SmallWindowConnection(const SmallWindowConnection&) = delete;
  SmallWindowConnection& operator=(const SmallWindowConnection&) = delete;

  uint16_t localPort() const {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size);
    return ntohs(own.sin_port);
  }

  void Send(MessageHeader header, std::string_view payload) {
    const std::string message = MessageBytes(header, payload);
    ASSERT_EQ(send(fd_, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  }

  // Up to `count` bytes, fewer only when the stream ends first; `into` may
  // be null to drop them.
  size_t Read(size_t count, std::string* into = nullptr) {
    std::string bytes(std::min(count, 64 * kKiB), '\0');
    size_t have = 0;
    while (have < count) {
      const ssize_t got = recv(fd_, bytes.data(), std::min(bytes.size(), count - have), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (into) into->append(bytes.data(), static_cast<size_t>(got));
      have += static_cast<size_t>(got);
    }
    return have;
  }

  MessageHeader ReadHeader() {
    std::string bytes;
    EXPECT_EQ(Read(kHeaderSize, &bytes), kHeaderSize);
    bytes.resize(kHeaderSize);
    return DecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
  }

  // A whole reply whose payload is small.
  MessageHeader Request(MessageHeader header, std::string_view payload) {
    Send(header, payload);
    const MessageHeader reply = ReadHeader();
    EXPECT_EQ(Read(static_cast<size_t>(std::max(reply.PAYLOADLEN, 0))),
              static_cast<size_t>(std::max(reply.PAYLOADLEN, 0)));
    return reply;
  }

  // Asks for one row of 16 MiB of random bytes in hexadecimal, and reads
  // the header of its reply: the gzip form of the row is still larger than
  // 16 MiB, far more than all the buffers of both ends hold.
  MessageHeader StartLargeReply() {
    const MessageHeader used = Request(RequestHeader(kCmdUse), "u|p|t.db");
    EXPECT_EQ(used.STATUS, kStatusOk);
    const MessageHeader selected =
        Request(RequestHeader(kCmdSelect, used.DBHANDLE), "SELECT hex(randomblob(16777216))");
    EXPECT_EQ(selected.STATUS, kStatusOk);
    Send(RequestHeader(kCmdFetch, 0, selected.QUERYHANDLE, 1), "");
    const MessageHeader reply = ReadHeader();
    EXPECT_EQ(reply.STATUS, kStatusOk);
    EXPECT_EQ(reply.COMPRESSED, 1);
    EXPECT_GT(reply.PAYLOADLEN, static_cast<int32_t>(16 * kMiB));
    return reply;
  }

 private:
  int fd_ = -1;
};

// The server's end of the connection whose client end has `clientPort`.
bool ServerEndEstablished(uint16_t serverPort, uint16_t clientPort) {
  for (const TcpSocket& socket : TcpSockets()) {
    if (socket.localPort == serverPort && socket.remotePort == clientPort)
      return socket.state == kTcpEstablished;
  }
  return false;
}

// The window of a reply in the next two tests, shortened by STALLTIMEOUT
// from its 10 s so that each takes about a second.
constexpr int kShortWindowMs = 500;

// The client must take 64 KiB of a reply in every window; a few bytes now
// and then are not enough, however often they come. The connection is shut
// down and everyone else is served on.
TEST_F(Protocol, AReaderThatTakesAReplyAFewBytesAtATimeIsCutOff) {
  ASSERT_EQ(server_.StopAndWait(), 0);
  StartServer({"STALLTIMEOUT=" + std::to_string(kShortWindowMs)});
  SmallWindowConnection slow(server_.port());
  const MessageHeader reply = slow.StartLargeReply();
  const auto start = std::chrono::steady_clock::now();
  size_t taken = 0;
  while (ServerEndEstablished(server_.port(), slow.localPort())) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "never cut off";
    taken += slow.Read(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not before its first window was up: the kernel took a few MiB at once,
  // and the reader has had nothing to show since.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortWindowMs * 9 / 10));
  // What the kernel already held still comes, then the end.
  taken += slow.Read(SIZE_MAX);
  EXPECT_LT(taken, static_cast<size_t>(reply.PAYLOADLEN));
  ExpectServed();
}

// A reader that takes its reply steadily gets it whole, though the sending
// lasts over one window: 20 MiB a second, where 64 KiB a window would do.
TEST_F(Protocol, AReaderThatTakesAReplySteadilyGetsItWhole) {
  ASSERT_EQ(server_.StopAndWait(), 0);
  StartServer({"STALLTIMEOUT=" + std::to_string(kShortWindowMs)});
  constexpr size_t kBytesPerSecond = 20 * kMiB;
  SmallWindowConnection steady(server_.port());
  const MessageHeader reply = steady.StartLargeReply();
  const size_t length = static_cast<size_t>(reply.PAYLOADLEN);
  ASSERT_GT(length * 1000 / kBytesPerSecond, static_cast<size_t>(kShortWindowMs)) << "sent within one window";
  const auto start = std::chrono::steady_clock::now();
  std::string payload;
  while (payload.size() < length) {
    const size_t got = steady.Read(std::min(64 * kKiB, length - payload.size()), &payload);
    ASSERT_GT(got, 0u) << "cut off after " << payload.size() << " bytes";
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(payload.size() * 1000000 / kBytesPerSecond));
  }
  std::string row;
  ASSERT_EQ(gzip::Inflate(payload, row, kGzMaxOutput), GzResult::kOk);
  EXPECT_EQ(row.size(), 2 * 16 * kMiB + 1);
  EXPECT_EQ(row.find_first_not_of("0123456789ABCDEF"), 2 * 16 * kMiB);
  EXPECT_EQ(steady.Request(RequestHeader(kCmdValidateUser), "u|p").STATUS, kStatusOk);
}

}  // namespace
