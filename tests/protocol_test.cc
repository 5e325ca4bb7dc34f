// The wire protocol as a client meets it on the real server: framing of
// requests (pieces, empty and negative lengths, compression, the size limit),
// the commands the dispatcher answers itself, query handles across requests
// and connections, and garbage on many connections.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/kelm_client.h"
#include "protocol/wire.h"
#include "services/gzip.h"
#include "tests/server_fixture.h"

namespace {

constexpr int32_t kStatusError = 1;   // SQLITE_ERROR
constexpr int32_t kStatusTooBig = 18;  // SQLITE_TOOBIG

kelm::ClientOptions CLIENTOPTIONS() {
  kelm::ClientOptions options;
  options.connectTimeoutMs = 5000;
  options.ioTimeoutMs = 20000;
  return options;
}

MessageHeader REQUEST(int32_t command, uint32_t db = 0, uint32_t query = 0, int32_t rows = 0) {
  MessageHeader header;
  header.COMMAND = command;
  header.DBHANDLE = db;
  header.QUERYHANDLE = query;
  header.ROWCOUNT = rows;
  return header;
}

std::string HEADERBYTES(const MessageHeader& header) {
  const HeaderBytes bytes = ENCODEHEADER(header);
  return std::string(bytes.begin(), bytes.end());
}

// A request as it goes on the wire, with PAYLOADLEN set from the payload.
std::string MESSAGE(MessageHeader header, std::string_view payload) {
  header.PAYLOADLEN = static_cast<int32_t>(payload.size());
  return HEADERBYTES(header) + std::string(payload);
}

std::string GZIP(std::string_view text) {
  std::string out;
  EXPECT_EQ(GZCOMPRESSSTRING(text, out), 1) << "the test text must compress";
  return out;
}

// A gzip member of `pieces` MiB of zero bytes, built without compressing them
// all: one MiB of zeros is deflated once, ending on a byte boundary, and
// since its blocks refer to nothing before them the same bytes may follow
// each other as often as wanted.
std::string GZIPPEDZEROMIBS(size_t pieces) {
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
  void SetUp() override {
    ASSERT_TRUE(server_.Start({.ini = IniText({"REQUESTPAUSE=0", "DATABASENAME=t.db", "SECURITY=u|p",
                                               "SECURITY=Alice|Secret", "SECURITY=bob|"})}))
        << server_.error();
    client_ = ConnectTo(server_, CLIENTOPTIONS());
    ASSERT_TRUE(client_.connected());
  }

  // The server ends as usual and has had nothing to say (a sanitizer's
  // report would show here).
  void TearDown() override {
    EXPECT_EQ(server_.StopAndWait(), 0);
    EXPECT_EQ(server_.Stderr(), "");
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
    EXPECT_TRUE(client_.Exec(db, "CREATE TABLE IF NOT EXISTS t(a); DELETE FROM t; INSERT INTO t VALUES (1), (2), (3);")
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
    ExpectBare(Send(REQUEST(kCmdValidateUser), c.payload), c.status);
  }
}

TEST_F(Protocol, UnknownCommandIsAnsweredAndTheSessionGoesOn) {
  for (int32_t command : {99, -5, 0, 3, 111, 1000000, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(command);
    for (const std::string payload : {"", "some payload"}) {
      kelm::Reply reply = Send(REQUEST(command, 7, 8, 9), payload);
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
  kelm::Client observer = ConnectTo(server_, CLIENTOPTIONS());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    kelm::Client client = ConnectTo(server_, CLIENTOPTIONS());
    const uint32_t db = OpenDatabase(&client);
    ASSERT_NE(db, 0u);
    ExpectBare(Send(REQUEST(c.command, db), "", &client), kStatusOk);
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
      kelm::Client client = ConnectTo(server_, CLIENTOPTIONS());
      ExpectBare(Send(REQUEST(c.command, db), "payload is ignored", &client), kStatusOk);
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
    kelm::Client client = ConnectTo(server_, CLIENTOPTIONS());
    std::string burst = MESSAGE(REQUEST(kCmdValidateUser), "u|p") + MESSAGE(REQUEST(command), "");
    for (int i = 0; i < 50; ++i) burst += MESSAGE(REQUEST(kCmdValidateUser), "u|p");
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
  const std::string message = MESSAGE(REQUEST(kCmdValidateUser), "Alice|Secret");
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

TEST_F(Protocol, RequestsSentTogetherAreAnsweredInOrder) {
  std::string burst;
  const int32_t expected[] = {kStatusOk, kStatusAccessDenied, kStatusOk, kStatusAccessDenied, kStatusOk};
  burst += MESSAGE(REQUEST(kCmdValidateUser), "u|p");
  burst += MESSAGE(REQUEST(kCmdValidateUser), "u|q");
  burst += MESSAGE(REQUEST(99), "x");
  burst += MESSAGE(REQUEST(kCmdValidateUser), "");
  burst += MESSAGE(REQUEST(kCmdValidateUser), "bob");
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
  ExpectBare(Send(REQUEST(kCmdValidateUser), "u|p"), kStatusOk);
  ExpectBare(Send(REQUEST(kCmdValidateUser), ""), kStatusAccessDenied);

  const uint32_t db = OpenDatabase();
  EXPECT_EQ(Send(REQUEST(kCmdExec, db), "CREATE TABLE once(a)").header.STATUS, kStatusOk);
  // Run again, the CREATE would fail: the table exists.
  EXPECT_EQ(Send(REQUEST(kCmdExec, db), "").header.STATUS, kStatusOk);
}

TEST_F(Protocol, NegativePayloadLengthMeansNoPayload) {
  for (int32_t length : {-1, -44, INT32_MIN}) {
    SCOPED_TRACE(length);
    MessageHeader header = REQUEST(kCmdValidateUser);
    header.PAYLOADLEN = length;
    // The next request follows at once: its header must be read as one.
    ASSERT_TRUE(client_.SendRaw(HEADERBYTES(header) + MESSAGE(REQUEST(kCmdValidateUser), "u|p")).ok());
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
  const std::string gzipped = GZIP(sql);
  MessageHeader header = REQUEST(kCmdExec, db);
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
  const std::string good = GZIP("CREATE TABLE never(a); CREATE TABLE never2(a); CREATE TABLE never3(a);");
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
    MessageHeader header = REQUEST(kCmdExec, db);
    header.COMPRESSED = 1;
    header.PAYLOADLEN = static_cast<int32_t>(c.payload.size());
    ExpectBare(Raw(header, c.payload), kStatusError);
    ExpectServed();
  }
  // Nothing of it ran.
  kelm::ResultSet result;
  ASSERT_TRUE(client_.QueryAll(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'never%'", &result).ok());
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"0"}}));
}

// A declared length over the limit is read past and refused, so the stream
// stays framed and the session goes on.
TEST_F(Protocol, PayloadOverTheLimitIsDiscardedAndRefused) {
  const uint32_t db = OpenDatabase();
  MessageHeader header = REQUEST(kCmdExec, db);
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
  ASSERT_EQ(GZINFLATE(GZIPPEDZEROMIBS(3), inflated, 4u << 20), GzResult::kOk);
  ASSERT_EQ(inflated, std::string(3u << 20, '\0'));
  const std::string bomb = GZIPPEDZEROMIBS(limitMibs + 1);
  ASSERT_LT(bomb.size(), 1u << 20);
  const uint32_t db = OpenDatabase();
  MessageHeader header = REQUEST(kCmdExec, db);
  header.COMPRESSED = 1;
  header.PAYLOADLEN = static_cast<int32_t>(bomb.size());
  ExpectBare(Raw(header, bomb), kStatusTooBig);
  ExpectServed();
}

TEST_F(Protocol, QueryHandlesThatNameNoQuery) {
  for (uint32_t handle : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(handle);
    kelm::Reply fetch = Send(REQUEST(kCmdFetch, 0, handle, 10), "");
    EXPECT_EQ(fetch.header.STATUS, kStatusNoQuery);
    EXPECT_EQ(fetch.header.PAYLOADLEN, 0);
    EXPECT_TRUE(fetch.payload.empty());
    ExpectBare(Send(REQUEST(kCmdFinalize, 0, handle), ""), kStatusOk);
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
    kelm::Reply reply = Send(REQUEST(kCmdFetch, 0, query.handle, c.rows), "");
    EXPECT_EQ(reply.header.STATUS, c.firstStatus);
    EXPECT_EQ(reply.header.QUERYHANDLE, query.handle);
    EXPECT_EQ(reply.payload, "1\xFF" "2\xFF" "3\xFF");
    for (int i = 0; i < 3; ++i) {
      reply = Send(REQUEST(kCmdFetch, 0, query.handle, 10), "");
      EXPECT_EQ(reply.header.STATUS, kStatusEndOfRows);
      EXPECT_TRUE(reply.payload.empty());
    }
    ExpectBare(Send(REQUEST(kCmdFinalize, 0, query.handle), ""), kStatusOk);
    EXPECT_EQ(Send(REQUEST(kCmdFetch, 0, query.handle, 10), "").header.STATUS, kStatusNoQuery);
  }
}

TEST_F(Protocol, LargeReplyIsCompressed) {
  const uint32_t db = OpenDatabase();
  kelm::Query query;
  ASSERT_TRUE(client_.Select(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                                 "SELECT x, 'row' FROM n", &query).ok());
  ASSERT_TRUE(client_.SendMessage(REQUEST(kCmdFetch, 0, query.handle, 5000), "").ok());
  kelm::Reply raw;
  ASSERT_TRUE(client_.ReadReply(&raw, false).ok());
  EXPECT_EQ(raw.header.STATUS, kStatusEndOfRows);
  EXPECT_EQ(raw.header.COMPRESSED, 1);
  EXPECT_EQ(raw.header.PAYLOADLEN, static_cast<int32_t>(raw.payload.size()));
  std::string rows;
  ASSERT_EQ(GZDECOMPRESSSTRING(raw.payload, rows), 1);
  kelm::RowBatch batch;
  ASSERT_TRUE(client_.Fetch(query, 1, &batch).ok());  // the end again
  EXPECT_TRUE(batch.reachedEnd());
  EXPECT_EQ(rows.substr(0, 12), "1\xFFrow\xFF" "2\xFFrow\xFF");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\xFF'), 4000);
}

// A query handle is honoured on every connection that proved its grant.
TEST_F(Protocol, QueryHandleWorksOnEveryEntitledConnection) {
  const uint32_t db = ThreeRows();
  kelm::Query query;
  ASSERT_TRUE(client_.Select(db, "SELECT a FROM t ORDER BY a", &query).ok());
  kelm::Client other = ConnectTo(server_, CLIENTOPTIONS());
  ASSERT_TRUE(other.ValidateUser("u", "p").ok());
  kelm::Reply reply = Send(REQUEST(kCmdFetch, 0, query.handle, 1), "", &other);
  EXPECT_EQ(reply.header.STATUS, kStatusOk);
  EXPECT_EQ(reply.payload, "1\xFF");
  reply = Send(REQUEST(kCmdFetch, 0, query.handle, 1), "");
  EXPECT_EQ(reply.payload, "2\xFF");
  ExpectBare(Send(REQUEST(kCmdFinalize, 0, query.handle), "", &other), kStatusOk);
  EXPECT_EQ(Send(REQUEST(kCmdFetch, 0, query.handle, 1), "").header.STATUS, kStatusNoQuery);
}

// FETCH and FINALIZE of one query from two connections at once: every FETCH
// gets rows, the end or "no such query", never a crash or a lost reply.
TEST_F(Protocol, FetchAndFinalizeOfOneQueryRaceSafely) {
  const uint32_t db = OpenDatabase();
  kelm::Client fetcher = ConnectTo(server_, CLIENTOPTIONS());
  kelm::Client finalizer = ConnectTo(server_, CLIENTOPTIONS());
  ASSERT_TRUE(fetcher.ValidateUser("u", "p").ok());
  ASSERT_TRUE(finalizer.ValidateUser("u", "p").ok());
  std::atomic<int> rowsSeen{0};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    kelm::Query query;
    ASSERT_TRUE(client_.Select(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
                                   "SELECT x FROM n", &query).ok());
    std::atomic<bool> fetchFailed{false};
    std::thread fetching([&] {
      for (int i = 0; i < 50; ++i) {
        kelm::Reply reply;
        if (!fetcher.SendMessage(REQUEST(kCmdFetch, 0, query.handle, 100), "").ok() ||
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
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    ExpectBare(Send(REQUEST(kCmdFinalize, 0, query.handle), "", &finalizer), kStatusOk);
    fetching.join();
    EXPECT_FALSE(fetchFailed);
    // Finalised by the other connection: the query is gone for its owner too.
    EXPECT_EQ(Send(REQUEST(kCmdFetch, 0, query.handle, 1), "").header.STATUS, kStatusNoQuery);
  }
  // The fetcher really reached the query in some rounds, not only its absence.
  EXPECT_GT(rowsSeen.load(), 0);
  ExpectServed(&fetcher);
}

// Garbage from many clients at once leaves the server serving everyone else.
TEST_F(Protocol, RandomBytesOnManyConnections) {
  constexpr int kConnections = 20;
  // Connected one by one, each proved accepted by a reply: the listening
  // socket's backlog is short, and a connection beyond it would wait for the
  // client's retry.
  std::vector<kelm::Client> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(ConnectTo(server_, CLIENTOPTIONS()));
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
          bytes = HEADERBYTES(header) + bytes;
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
  kelm::Client fresh = ConnectTo(server_, CLIENTOPTIONS());
  const uint32_t db = OpenDatabase(&fresh);
  EXPECT_TRUE(fresh.Exec(db, "CREATE TABLE IF NOT EXISTS after(a); INSERT INTO after VALUES (42);").ok());
  kelm::ResultSet result;
  ASSERT_TRUE(fresh.QueryAll(db, "SELECT a FROM after", &result).ok());
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"42"}}));
}

}  // namespace
