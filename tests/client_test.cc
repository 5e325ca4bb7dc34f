// The client library against a scripted stand-in server: how requests are
// framed, how replies, column headers and rows are decoded, gzip in both
// directions, how broken connections fail without hanging, and how FetchEach
// keeps the next FETCH on its way without ever pairing a reply with the
// wrong request. Then FetchEach against the real server.
#include "client/kelm_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/gzip.h"
#include "tests/server_fixture.h"
#include "tests/server_test.h"

using namespace kelm;

using namespace kelm;

namespace {

using kelm::Client;
using kelm::ClientOptions;
using kelm::Query;
using kelm::RowBatch;
using kelm::Status;

// One request as the stand-in server read it.
struct Seen {
  MessageHeader header;
  std::string payload;  // as sent, not decompressed
};

// The accepted connection, as the stand-in's script sees it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // Reads one request; false when the client closed the connection first.
  bool Read(Seen* request) {
    unsigned char bytes[kHeaderSize];
    if (!ReadExact(bytes, kHeaderSize)) return false;
    request->header = DecodeHeader(bytes);
    request->payload.assign(static_cast<size_t>(std::max(request->header.PAYLOADLEN, 0)), '\0');
    return ReadExact(request->payload.data(), request->payload.size());
  }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

  // Waits until the client closes its side.
  void AwaitClose() {
    char byte;
    while (recv(fd_, &byte, 1, 0) > 0) {
    }
  }

 private:
  bool ReadExact(void* data, size_t length) {
    size_t have = 0;
    while (have < length) {
      const ssize_t got = recv(fd_, static_cast<char*>(data) + have, length - have, 0);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
};

// A listening socket on 127.0.0.1 and a thread that accepts one connection
// and runs `script` on it. What the script records may be read after Join.
class StandInServer {
 public:
  explicit StandInServer(std::function<void(Peer&)> script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 10000) != 1) return;  // the client never came
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const timeval limit{10, 0};  // a script never waits for ever
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      Peer peer(fd);
      script(peer);
      close(fd);
    });
  }

  ~StandInServer() {
    Join();
    close(listener_);
  }

  uint16_t port() const { return port_; }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string ReplyBytes(int32_t status, uint32_t db, uint32_t query, std::string_view payload,
                       int32_t compressed = 0) {
  MessageHeader header;
  header.STATUS = status;
  header.DBHANDLE = db;
  header.QUERYHANDLE = query;
  header.COMPRESSED = compressed;
  header.PAYLOADLEN = static_cast<int32_t>(payload.size());
  const HeaderBytes bytes = EncodeHeader(header);
  return std::string(bytes.begin(), bytes.end()) + std::string(payload);
}

std::string Gzip(std::string_view text) {
  std::string packed;
  EXPECT_EQ(gzip::Compress(text, packed), 1) << "text does not compress";
  return packed;
}

// Column header bytes: the count, then each name and 0xFF.
std::string ColumnHeader(const std::vector<std::string>& names) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(names.size());
  for (const std::string& name : names) bytes += name + '\xFF';
  return bytes;
}

// Serves `replies` one per request, recording each request, then waits for
// the client to close.
std::function<void(Peer&)> Answer(std::vector<std::string> replies, std::vector<Seen>* seen) {
  return [replies = std::move(replies), seen](Peer& peer) {
    for (const std::string& reply : replies) {
      Seen request;
      if (!peer.Read(&request)) return;
      seen->push_back(request);
      peer.Write(reply);
    }
    peer.AwaitClose();
  };
}

Client Connected(const StandInServer& server, ClientOptions options = {}) {
  Client client(options);
  const Status s = client.Connect("127.0.0.1", server.port());
  EXPECT_TRUE(s.ok()) << s.ToString();
  return client;
}

TEST(ClientCommands, EachCommandFramesItsRequestAndReadsItsReply) {
  std::vector<Seen> seen;
  StandInServer server(Answer(
      {
          ReplyBytes(0, 0, 0, ""),                              // VALIDATEUSER
          ReplyBytes(0, 77, 0, ""),                             // USE
          ReplyBytes(0, 77, 0, ""),                             // EXEC
          ReplyBytes(0, 77, 9, ColumnHeader({"a", "bb", ""})),  // SELECT
          ReplyBytes(0, 0, 9, "1\xFFx\xFF\xFF"),                // FETCH
          ReplyBytes(0, 0, 0, ""),                              // FINALIZE
          ReplyBytes(0, 0, 0, ""),                              // CLOSE
          ReplyBytes(0, 0, 0, ""),                              // DISCONNECT
      },
      &seen));
  Client client = Connected(server);

  EXPECT_TRUE(client.ValidateUser("alice", "pw").ok());
  uint32_t db = 0;
  EXPECT_TRUE(client.Use("alice", "pw", "shop.db", &db, 6).ok());
  EXPECT_EQ(db, 77u);
  EXPECT_TRUE(client.Exec(db, "CREATE TABLE t(a)").ok());
  Query query;
  ASSERT_TRUE(client.Select(db, "SELECT a, bb, '' FROM t", &query, 25).ok());
  EXPECT_EQ(query.handle, 9u);
  EXPECT_EQ(query.database, 77u);
  EXPECT_EQ(query.columns, (std::vector<std::string>{"a", "bb", ""}));
  RowBatch batch;
  ASSERT_TRUE(client.Fetch(query, 50, &batch).ok());
  ASSERT_EQ(batch.rows(), 1u);
  EXPECT_EQ(batch.value(0, 0), "1");
  EXPECT_EQ(batch.value(0, 1), "x");
  EXPECT_EQ(batch.value(0, 2), "");
  EXPECT_FALSE(batch.reachedEnd());
  EXPECT_TRUE(client.Finalize(query.handle).ok());
  EXPECT_TRUE(client.Close(db).ok());
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.Disconnect(db).ok());
  EXPECT_FALSE(client.connected());
  server.Join();

  struct Expected {
    int32_t command;
    uint32_t db;
    uint32_t query;
    int32_t rowCount;
    int32_t openFlag;
    std::string payload;
  };
  const std::vector<Expected> expected = {
      {kCmdValidateUser, 0, 0, 0, 0, "alice|pw"},
      {kCmdUse, 0, 0, 0, 6, "alice|pw|shop.db"},
      {kCmdExec, 77, 0, 0, 0, "CREATE TABLE t(a)"},
      {kCmdSelect, 77, 0, 25, 0, "SELECT a, bb, '' FROM t"},
      {kCmdFetch, 0, 9, 50, 0, ""},
      {kCmdFinalize, 0, 9, 0, 0, ""},
      {kCmdClose, 77, 0, 0, 0, ""},
      {kCmdDisconnect, 77, 0, 0, 0, ""},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i) + ", command " + std::to_string(expected[i].command));
    const MessageHeader& h = seen[i].header;
    EXPECT_EQ(h.COMMAND, expected[i].command);
    EXPECT_EQ(h.DBHANDLE, expected[i].db);
    EXPECT_EQ(h.QUERYHANDLE, expected[i].query);
    EXPECT_EQ(h.ROWCOUNT, expected[i].rowCount);
    EXPECT_EQ(h.OPENFLAG, expected[i].openFlag);
    EXPECT_EQ(h.COMPRESSED, 0);
    EXPECT_EQ(h.PAYLOADLEN, static_cast<int32_t>(expected[i].payload.size()));
    EXPECT_EQ(seen[i].payload, expected[i].payload);
  }
}

TEST(ClientCommands, EndSessionClosesTheConnectionAfterItsReply) {
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(0, 0, 0, "")}, &seen));
  Client client = Connected(server);
  EXPECT_TRUE(client.EndSession(5).ok());
  EXPECT_FALSE(client.connected());
  const Status after = client.ValidateUser("u", "p");
  EXPECT_EQ(after.code, kelm::kErrorNotConnected);
  server.Join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.COMMAND, kCmdEndSession);
  EXPECT_EQ(seen[0].header.DBHANDLE, 5u);
}

TEST(ClientCommands, FailedStatusesCarryCodeAndReadableMessage) {
  struct Case {
    int32_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kStatusAccessDenied, "access denied"},
      {kStatusNoDatabase, "no such database handle"},
      {SQLITE_ERROR, sqlite3_errstr(SQLITE_ERROR)},
      {SQLITE_CONSTRAINT_UNIQUE, sqlite3_errstr(SQLITE_CONSTRAINT_UNIQUE)},
      {SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(ReplyBytes(c.status, 3, 0, ""));
  std::vector<Seen> seen;
  StandInServer server(Answer(replies, &seen));
  Client client = Connected(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const Status s = client.Exec(3, "UPDATE t SET a = 1");
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code, c.status);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.ToString(), c.message + " (" + std::to_string(c.status) + ")");
  }
  // A server failure leaves the connection usable.
  EXPECT_TRUE(client.connected());
}

TEST(ClientCommands, UseAndSelectFailuresLeaveNoHandle) {
  std::vector<Seen> seen;
  StandInServer server(Answer(
      {
          ReplyBytes(kStatusAccessDenied, 0, 0, ""), ReplyBytes(SQLITE_ERROR, 4, 0, ""),
          ReplyBytes(0, 4, 0, ""),  // success without a query handle
      },
      &seen));
  Client client = Connected(server);
  uint32_t db = 123;
  EXPECT_EQ(client.Use("u", "wrong", "x.db", &db).code, kStatusAccessDenied);
  EXPECT_EQ(db, 0u);
  Query query;
  EXPECT_EQ(client.Select(4, "SELEC 1", &query).code, SQLITE_ERROR);
  EXPECT_EQ(query.handle, 0u);
  EXPECT_EQ(client.Select(4, "SELECT 1", &query).code, kelm::kErrorProtocol);
  EXPECT_EQ(query.handle, 0u);
}

TEST(ClientCommands, FieldsHoldingTheSeparatorAreRefusedBeforeSending) {
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(0, 0, 0, "")}, &seen));
  Client client = Connected(server);
  uint32_t db = 0;
  EXPECT_EQ(client.ValidateUser("a|b", "p").code, kelm::kErrorInvalidArgument);
  EXPECT_EQ(client.Use("u", "p|q", "d", &db).code, kelm::kErrorInvalidArgument);
  EXPECT_EQ(client.Use("u", "p", "d|e", &db).code, kelm::kErrorInvalidArgument);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.ValidateUser("a", "p").ok());
  client.CloseSocket();
  server.Join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, "a|p");
}

TEST(ClientDecoding, ColumnHeaders) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string payload;
    bool ok;
    Names names;
  };
  const std::vector<Case> cases = {
      {"two columns",
       std::string("\x02\0\0\0a\xFF"
                   "b\xFF",
                   8),
       true,
       {"a", "b"}},
      {"no columns", std::string("\0\0\0\0", 4), true, {}},
      {"empty name", std::string("\x01\0\0\0\xFF", 5), true, {""}},
      {"name with bytes of every kind",
       std::string("\x01\0\0\0x\0|y\xFF", 9),
       true,
       {std::string("x\0|y", 4)}},
      {"empty payload", "", false, {}},
      {"count cut short", std::string("\x01\0\0", 3), false, {}},
      {"negative count", std::string("\xFF\xFF\xFF\xFF", 4), false, {}},
      {"count beyond the bytes",
       std::string("\x03\0\0\0a\xFF"
                   "b\xFF",
                   8),
       false,
       {}},
      {"last name without terminator",
       std::string("\x02\0\0\0a\xFF"
                   "b",
                   7),
       false,
       {}},
      {"bytes after the last name",
       std::string("\x01\0\0\0a\xFF"
                   "b",
                   7),
       false,
       {}},
      {"huge count", std::string("\xFF\xFF\xFF\x7F", 4), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Names names = {"stale"};
    const Status s = kelm::ParseColumnHeader(c.payload, &names);
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    if (c.ok) {
      EXPECT_EQ(names, c.names);
    } else {
      EXPECT_EQ(s.code, kelm::kErrorProtocol);
      EXPECT_TRUE(names.empty());
    }
  }
}

TEST(ClientDecoding, FetchedRows) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    size_t columns;
    std::string payload;
    int32_t status;
    int32_t code;  // of the Fetch result
    Rows rows;
    bool end;
  };
  const std::vector<Case> cases = {
      {"NULL and empty text read alike", 2, "1\xFF\xFFx\xFF\xFF", 0, 0, {{"1", ""}, {"x", ""}}, false},
      {"end of rows with the last rows",
       1,
       "a\xFF"
       "b\xFF",
       kStatusEndOfRows,
       0,
       {{"a"}, {"b"}},
       true},
      {"end of rows without rows", 3, "", kStatusEndOfRows, 0, {}, true},
      {"one column of empty values", 1, "\xFF\xFF\xFF", 0, 0, {{""}, {""}, {""}}, false},
      {"no columns and no bytes", 0, "", 0, 0, {}, false},
      {"values hold any other byte",
       1,
       std::string("a\0|\r\n\xFF", 6),
       0,
       0,
       {{std::string("a\0|\r\n", 5)}},
       false},
      {"error status keeps the rows before it", 1, "a\xFF", SQLITE_CORRUPT, SQLITE_CORRUPT, {{"a"}}, false},
      {"unknown query handle", 1, "", kStatusNoQuery, kStatusNoQuery, {}, false},
      {"a row cut short",
       2,
       "1\xFF"
       "2\xFF"
       "3\xFF",
       0,
       kelm::kErrorProtocol,
       {},
       false},
      {"last value without terminator",
       1,
       "a\xFF"
       "b",
       0,
       kelm::kErrorProtocol,
       {},
       false},
      {"bytes with no columns", 0, "\xFF", 0, kelm::kErrorProtocol, {}, false},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(ReplyBytes(c.status, 0, 8, c.payload));
  std::vector<Seen> seen;
  StandInServer server(Answer(replies, &seen));
  Client client = Connected(server);
  RowBatch batch;  // reused, as a reader of many batches would
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query query;
    query.handle = 8;
    query.columns.assign(c.columns, "c");
    const Status s = client.Fetch(query, 100, &batch);
    EXPECT_EQ(s.code, c.code) << s.ToString();
    EXPECT_EQ(batch.reachedEnd(), c.end);
    Rows rows;
    for (size_t r = 0; r < batch.rows(); ++r) {
      rows.emplace_back();
      for (size_t k = 0; k < batch.columns(); ++k) rows.back().emplace_back(batch.value(r, k));
    }
    EXPECT_EQ(rows, c.rows);
    // Only the framing can break a connection; contents never do.
    EXPECT_TRUE(client.connected());
  }
}

TEST(ClientDecoding, LargeReplyArrivesWhole) {
  // Several megabytes, past the first read buffer, in one FETCH reply.
  std::string payload;
  const int rowCount = 300000;
  for (int i = 0; i < rowCount; ++i) payload += std::to_string(i) + "\xFF" + "value\xFF";
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(kStatusEndOfRows, 0, 1, payload)}, &seen));
  Client client = Connected(server);
  Query query;
  query.handle = 1;
  query.columns = {"n", "v"};
  RowBatch batch;
  ASSERT_TRUE(client.Fetch(query, rowCount, &batch).ok());
  ASSERT_EQ(batch.rows(), static_cast<size_t>(rowCount));
  EXPECT_EQ(batch.value(0, 0), "0");
  EXPECT_EQ(batch.value(rowCount - 1, 0), std::to_string(rowCount - 1));
  EXPECT_EQ(batch.value(rowCount - 1, 1), "value");
  EXPECT_EQ(batch.payload(), payload);
}

TEST(ClientFetch, FetchAllAndQueryAllReadEveryBatch) {
  std::vector<Seen> seen;
  StandInServer server(Answer(
      {
          ReplyBytes(0, 2, 6, ColumnHeader({"k", "v"})),
          ReplyBytes(0, 0, 6,
                     "1\xFF"
                     "a\xFF"
                     "2\xFF"
                     "b\xFF"),
          ReplyBytes(kStatusEndOfRows, 0, 6, "3\xFF\xFF"),
          ReplyBytes(0, 0, 0, ""),
      },
      &seen));
  Client client = Connected(server);
  kelm::ResultSet result;
  ASSERT_TRUE(client.QueryAll(2, "SELECT k, v FROM t", &result, 2).ok());
  EXPECT_EQ(result.columns, (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"1", "a"}, {"2", "b"}, {"3", ""}}));
  client.CloseSocket();
  server.Join();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].header.ROWCOUNT, 2);
  EXPECT_EQ(seen[3].header.COMMAND, kCmdFinalize);
  EXPECT_EQ(seen[3].header.QUERYHANDLE, 6u);
}

TEST(ClientFetch, FetchAllRefusesToSpinOnEmptyBatches) {
  std::vector<Seen> seen;
  // The second reply answers the FETCH sent ahead of the first's rows.
  StandInServer server(
      Answer({ReplyBytes(0, 0, 6, ""), ReplyBytes(0, 0, 6, ""), ReplyBytes(0, 0, 0, "")}, &seen));
  Client client = Connected(server);
  Query query;
  query.handle = 6;
  query.columns = {"a"};
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(client.FetchAll(query, &rows, 0).code, kelm::kErrorInvalidArgument);
  EXPECT_EQ(client.FetchAll(query, &rows, 10).code, kelm::kErrorProtocol);
  EXPECT_TRUE(client.ValidateUser("u", "p").ok());
  client.CloseSocket();
  server.Join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header.COMMAND, kCmdValidateUser);
}

// The rows of a FETCH reply payload: `first` to `last` (inclusive), one
// column each.
std::string Numbers(int first, int last) {
  std::string rows;
  for (int i = first; i <= last; ++i) rows += std::to_string(i) + '\xFF';
  return rows;
}

TEST(ClientFetchEach, TheNextFetchGoesOutBeforeTheRowsAreRead) {
  const std::string first = ReplyBytes(0, 0, 3, Numbers(1, 3));
  std::vector<Seen> seen;
  // The stand-in sends the first reply's header, then waits for the next
  // FETCH before it sends that reply's rows: a client that read the rows
  // before asking for more would wait for ever (and time out).
  StandInServer server([&](Peer& peer) {
    Seen request;
    if (!peer.Read(&request)) return;
    seen.push_back(request);
    peer.Write(first.substr(0, kHeaderSize));
    if (!peer.Read(&request)) return;
    seen.push_back(request);
    peer.Write(first.substr(kHeaderSize));
    peer.Write(ReplyBytes(kStatusEndOfRows, 0, 3, Numbers(4, 5)));
    if (!peer.Read(&request)) return;
    seen.push_back(request);
    peer.Write(ReplyBytes(0, 0, 0, ""));
    peer.AwaitClose();
  });
  ClientOptions options;
  options.ioTimeoutMs = 5000;
  Client client = Connected(server, options);
  Query query;
  query.handle = 3;
  query.columns = {"n"};
  RowBatch batch;
  std::vector<std::string> got;
  const Status s = client.FetchEach(query, 3, &batch, [&](const RowBatch& rows) {
    for (size_t r = 0; r < rows.rows(); ++r) got.emplace_back(rows.value(r, 0));
    return true;
  });
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_TRUE(batch.reachedEnd());
  EXPECT_TRUE(client.Finalize(3).ok());
  client.CloseSocket();
  server.Join();
  ASSERT_EQ(seen.size(), 3u);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].header.COMMAND, kCmdFetch);
    EXPECT_EQ(seen[i].header.QUERYHANDLE, 3u);
    EXPECT_EQ(seen[i].header.ROWCOUNT, 3);
  }
  EXPECT_EQ(seen[2].header.COMMAND, kCmdFinalize);
}

TEST(ClientFetchEach, EveryReplyIsPairedWithItsOwnRequest) {
  // Each case's FETCH replies, then the reply to an EXEC that follows: its
  // status (SQLITE_CONSTRAINT) shows whether the EXEC got its own reply or
  // one that a FETCH sent ahead left unread.
  const std::string badGzip = ReplyBytes(0, 0, 4, "not gzip at all", 1);
  struct Case {
    std::string name;
    std::vector<std::string> fetchReplies;
    int stopAfter;  // batches handed over before onBatch says stop; -1 never
    int32_t code;   // of FetchEach
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"read to the end",
       {ReplyBytes(0, 0, 4, Numbers(1, 2)), ReplyBytes(kStatusEndOfRows, 0, 4, Numbers(3, 3))},
       -1,
       0,
       {"1", "2", "3"}},
      {"the end after exactly full batches",
       {ReplyBytes(0, 0, 4, Numbers(1, 2)), ReplyBytes(0, 0, 4, Numbers(3, 4)),
        ReplyBytes(kStatusEndOfRows, 0, 4, "")},
       -1,
       0,
       {"1", "2", "3", "4"}},
      {"the end in the first reply", {ReplyBytes(kStatusEndOfRows, 0, 4, Numbers(1, 1))}, -1, 0, {"1"}},
      {"stopped while rows remain",
       {ReplyBytes(0, 0, 4, Numbers(1, 2)), ReplyBytes(0, 0, 4, Numbers(3, 4))},
       1,
       0,
       {"1", "2"}},
      {"stopped when the FETCH sent ahead meets the end",
       {ReplyBytes(0, 0, 4, Numbers(1, 2)), ReplyBytes(kStatusEndOfRows, 0, 4, "")},
       1,
       0,
       {"1", "2"}},
      {"stopped at the last batch", {ReplyBytes(kStatusEndOfRows, 0, 4, Numbers(1, 2))}, 1, 0, {"1", "2"}},
      {"a failure while stepping, with the rows before it",
       {ReplyBytes(0, 0, 4, Numbers(1, 2)), ReplyBytes(SQLITE_ERROR, 0, 4, Numbers(3, 3))},
       -1,
       SQLITE_ERROR,
       {"1", "2", "3"}},
      {"a failure in the first reply", {ReplyBytes(kStatusNoQuery, 0, 4, "")}, -1, kStatusNoQuery, {}},
      {"a reply that is not gzip",
       {ReplyBytes(0, 0, 4, Numbers(1, 2)), badGzip, ReplyBytes(0, 0, 4, Numbers(5, 6))},
       -1,
       kelm::kErrorCompression,
       {"1", "2"}},
      {"rows cut short",
       {ReplyBytes(0, 0, 4,
                   "1\xFF"
                   "2"),
        ReplyBytes(kStatusEndOfRows, 0, 4, "")},
       -1,
       kelm::kErrorProtocol,
       {}},
      {"no rows and no end",
       {ReplyBytes(0, 0, 4, ""), ReplyBytes(0, 0, 4, "")},
       -1,
       kelm::kErrorProtocol,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies = c.fetchReplies;
    replies.push_back(ReplyBytes(SQLITE_CONSTRAINT, 1, 0, ""));
    std::vector<Seen> seen;
    StandInServer server(Answer(replies, &seen));
    ClientOptions options;
    options.ioTimeoutMs = 5000;
    Client client = Connected(server, options);
    Query query;
    query.handle = 4;
    query.columns = {"n"};
    RowBatch batch;
    std::vector<std::string> got;
    int batches = 0;
    const Status s = client.FetchEach(query, 2, &batch, [&](const RowBatch& rows) {
      for (size_t r = 0; r < rows.rows(); ++r) got.emplace_back(rows.value(r, 0));
      return ++batches != c.stopAfter;
    });
    EXPECT_EQ(s.code, c.code) << s.ToString();
    EXPECT_EQ(got, c.rows);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.Exec(1, "INSERT INTO t VALUES (1)").code, SQLITE_CONSTRAINT);
    client.CloseSocket();
    server.Join();
    // Every FETCH was answered and read before the EXEC went out.
    ASSERT_EQ(seen.size(), replies.size());
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].header.COMMAND, kCmdFetch) << i;
    EXPECT_EQ(seen.back().header.COMMAND, kCmdExec);
  }
}

TEST(ClientFetchEach, AnExceptionOfTheHandlerLeavesTheConnectionInStep) {
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(0, 0, 4, Numbers(1, 2)), ReplyBytes(0, 0, 4, Numbers(3, 4)),
                               ReplyBytes(SQLITE_CONSTRAINT, 1, 0, "")},
                              &seen));
  Client client = Connected(server);
  Query query;
  query.handle = 4;
  query.columns = {"n"};
  RowBatch batch;
  EXPECT_THROW((void)client.FetchEach(query, 2, &batch,
                                      [](const RowBatch&) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(client.Exec(1, "INSERT INTO t VALUES (1)").code, SQLITE_CONSTRAINT);
}

TEST(ClientFetchEach, CountsEachBatchAsItTravelled) {
  std::string rows;
  for (int i = 0; i < 200; ++i) rows += "the same words again\xFF";
  const std::string packed = Gzip(rows);
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(kStatusEndOfRows, 0, 2, packed, 1)}, &seen));
  Client client = Connected(server);
  Query query;
  query.handle = 2;
  query.columns = {"w"};
  RowBatch batch;
  size_t wire = 0;
  size_t plain = 0;
  ASSERT_TRUE(client
                  .FetchEach(query, 500, &batch,
                             [&](const RowBatch& got) {
                               wire += got.wireSize();
                               plain += got.payload().size();
                               return true;
                             })
                  .ok());
  EXPECT_EQ(wire, packed.size());
  EXPECT_EQ(plain, rows.size());
}

TEST(ClientCompression, CompressedRepliesAreInflated) {
  const std::string columns = ColumnHeader({std::string(200, 'a'), std::string(200, 'b')});
  std::string rows;
  for (int i = 0; i < 100; ++i)
    rows +=
        "same text again\xFF"
        "and again\xFF";
  std::vector<Seen> seen;
  StandInServer server(Answer(
      {
          ReplyBytes(0, 1, 2, Gzip(columns), 1), ReplyBytes(kStatusEndOfRows, 0, 2, Gzip(rows), 1),
          ReplyBytes(0, 0, 2, "a\xFF", 2),  // COMPRESSED other than 1: plain
          ReplyBytes(0, 0, 2, "not gzip at all", 1),
          ReplyBytes(0, 0, 0, ""),  // the connection survives the bad reply
      },
      &seen));
  Client client = Connected(server);
  Query query;
  ASSERT_TRUE(client.Select(1, "SELECT", &query).ok());
  EXPECT_EQ(query.columns, (std::vector<std::string>{std::string(200, 'a'), std::string(200, 'b')}));
  RowBatch batch;
  ASSERT_TRUE(client.Fetch(query, 1000, &batch).ok());
  EXPECT_EQ(batch.rows(), 100u);
  EXPECT_EQ(batch.value(99, 1), "and again");
  EXPECT_TRUE(batch.reachedEnd());

  query.columns = {"one"};
  ASSERT_TRUE(client.Fetch(query, 1, &batch).ok());
  ASSERT_EQ(batch.rows(), 1u);
  EXPECT_EQ(batch.value(0, 0), "a");

  const Status bad = client.Fetch(query, 1, &batch);
  EXPECT_EQ(bad.code, kelm::kErrorCompression) << bad.ToString();
  EXPECT_EQ(batch.rows(), 0u);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.Finalize(2).ok());
}

TEST(ClientCompression, RequestsAreCompressedOnlyWhenThatHelps) {
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(0, 1, 0, ""), ReplyBytes(0, 1, 0, "")}, &seen));
  ClientOptions options;
  options.compressRequests = true;
  Client client = Connected(server, options);
  std::string longSql = "INSERT INTO t VALUES ";
  for (int i = 0; i < 200; ++i) longSql += "('the same row'),";
  longSql += "('end')";
  EXPECT_TRUE(client.Exec(1, longSql).ok());
  EXPECT_TRUE(client.Exec(1, "x").ok());  // too short to shrink
  client.CloseSocket();
  server.Join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.COMPRESSED, 1);
  EXPECT_LT(seen[0].payload.size(), longSql.size());
  std::string inflated;
  ASSERT_EQ(gzip::Inflate(seen[0].payload, inflated, kGzMaxOutput), GzResult::kOk);
  EXPECT_EQ(inflated, longSql);
  EXPECT_EQ(seen[1].header.COMPRESSED, 0);
  EXPECT_EQ(seen[1].payload, "x");
}

TEST(ClientRaw, MessagesGoOutAsGivenAndRepliesComeBackAsReceived) {
  std::vector<Seen> seen;
  const std::string packed = Gzip(std::string(500, 'z'));
  StandInServer server(Answer({ReplyBytes(0, 5, 6, packed, 1), ReplyBytes(0, 0, 0, "")}, &seen));
  Client client = Connected(server);

  // A header whose PAYLOADLEN differs from what follows, sent in two pieces.
  MessageHeader odd;
  odd.COMMAND = 99;
  odd.RESERVED1 = 0xDEADBEEF;
  odd.COMPRESSED = 2;
  odd.PAYLOADLEN = 3;
  const HeaderBytes bytes = EncodeHeader(odd);
  const std::string whole = std::string(bytes.begin(), bytes.end()) + "abc";
  ASSERT_TRUE(client.SendRaw(whole.substr(0, 10)).ok());
  ASSERT_TRUE(client.SendRaw(whole.substr(10)).ok());
  kelm::Reply reply;
  ASSERT_TRUE(client.ReadReply(&reply, false).ok());
  EXPECT_EQ(reply.header.COMPRESSED, 1);
  EXPECT_EQ(reply.header.DBHANDLE, 5u);
  EXPECT_EQ(reply.header.QUERYHANDLE, 6u);
  EXPECT_EQ(reply.payload, packed);

  MessageHeader call;
  call.COMMAND = -5;
  call.PAYLOADLEN = 1000;  // Call sets the length from the payload
  ASSERT_TRUE(client.Call(call, "hello", &reply).ok());
  EXPECT_TRUE(reply.payload.empty());
  client.CloseSocket();
  server.Join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.COMMAND, 99);
  EXPECT_EQ(seen[0].header.RESERVED1, 0xDEADBEEF);
  EXPECT_EQ(seen[0].header.COMPRESSED, 2);
  EXPECT_EQ(seen[0].payload, "abc");
  EXPECT_EQ(seen[1].header.COMMAND, -5);
  EXPECT_EQ(seen[1].header.PAYLOADLEN, 5);
  EXPECT_EQ(seen[1].payload, "hello");
}

TEST(ClientTransport, BrokenConnectionsFailWithoutHanging) {
  const std::string reply = ReplyBytes(0, 0, 0, "0123456789");
  MessageHeader tooLong;
  tooLong.PAYLOADLEN = static_cast<int32_t>(kelm::kMaxReplyPayload + 1);
  MessageHeader negative;
  negative.PAYLOADLEN = -1;
  const HeaderBytes tooLongBytes = EncodeHeader(tooLong);
  const HeaderBytes negativeBytes = EncodeHeader(negative);
  struct Case {
    std::string name;
    std::string sent;  // what the stand-in answers before it closes
    int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"closed before the reply", "", kelm::kErrorClosed, "connection closed by server"},
      {"closed inside the header", reply.substr(0, 20), kelm::kErrorClosed,
       "connection closed by server in the middle of a reply"},
      {"closed inside the payload", reply.substr(0, kHeaderSize + 4), kelm::kErrorClosed,
       "connection closed by server in the middle of a reply"},
      {"payload over the limit", std::string(tooLongBytes.begin(), tooLongBytes.end()), kelm::kErrorProtocol,
       ""},
      {"negative payload length", std::string(negativeBytes.begin(), negativeBytes.end()),
       kelm::kErrorProtocol, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server([&](Peer& peer) {
      Seen request;
      if (peer.Read(&request)) peer.Write(c.sent);
    });
    Client client = Connected(server);
    const Status s = client.ValidateUser("u", "p");
    EXPECT_EQ(s.code, c.code) << s.ToString();
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message);
    }
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.ValidateUser("u", "p").code, kelm::kErrorNotConnected);
  }
}

TEST(ClientTransport, NoReplyWithinTheTimeoutIsATimeout) {
  StandInServer server([](Peer& peer) {
    Seen request;
    peer.Read(&request);
    peer.AwaitClose();  // never answers
  });
  ClientOptions options;
  options.ioTimeoutMs = 200;
  Client client = Connected(server, options);
  const Status s = client.Exec(1, "SELECT 1");
  EXPECT_EQ(s.code, kelm::kErrorTimeout) << s.ToString();
  EXPECT_NE(s.message.find("timed out after 200 ms"), std::string::npos) << s.message;
  // A late reply must not be taken for the next request's answer.
  EXPECT_FALSE(client.connected());
}

TEST(ClientTransport, ConnectFailuresNameTheServer) {
  // A port that was just free and has no listener.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const uint16_t port = ntohs(address.sin_port);
  close(probe);

  Client client;
  const Status s = client.Connect("127.0.0.1", port);
  EXPECT_EQ(s.code, kelm::kErrorConnect);
  EXPECT_EQ(s.message,
            "connect to 127.0.0.1:" + std::to_string(port) + " failed: " + std::strerror(ECONNREFUSED));
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.Exec(1, "x").code, kelm::kErrorNotConnected);
}

TEST(ClientTransport, HostNamesAreResolved) {
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(0, 0, 0, "")}, &seen));
  Client client;
  ASSERT_TRUE(client.Connect("localhost", server.port()).ok());
  EXPECT_TRUE(client.ValidateUser("u", "p").ok());
}

TEST(ClientTransport, MovedClientKeepsTheConnection) {
  std::vector<Seen> seen;
  StandInServer server(Answer({ReplyBytes(0, 0, 0, "")}, &seen));
  Client first = Connected(server);
  Client second = std::move(first);
  EXPECT_FALSE(first.connected());  // a moved-from client is disconnected
  EXPECT_TRUE(second.ValidateUser("u", "p").ok());
}

// --- FetchEach against the real server -----------------------------------

class ClientAgainstServer : public UnpausedServerTest {
 protected:
  static constexpr int kRows = 25000;

  // Starts the server, opens a database with a table t of kRows rows (id 1
  // to kRows, and a text), and returns a client on it.
  Client Open(uint32_t* db) {
    StartWith({"DATABASENAME=fetch.db", "SECURITY=u|p"});
    Client client = ConnectTo(server_);
    EXPECT_TRUE(client.Use("u", "p", "fetch.db", db).ok());
    EXPECT_TRUE(client
                    .Exec(*db,
                          "CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT);"
                          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                              std::to_string(kRows) +
                              ") INSERT INTO t SELECT x, 'row ' || x || ' of words that compress' FROM n")
                    .ok());
    return client;
  }

  // Reads `query` with FetchEach, appending the ids to *ids and the size of
  // every batch to *sizes; onBatch stops after `stopAfter` batches (never for
  // -1).
  static Status ReadIds(Client& client, const Query& query, int32_t rowsPerFetch, int stopAfter,
                        std::vector<int>* ids, std::vector<size_t>* sizes) {
    RowBatch batch;
    return client.FetchEach(query, rowsPerFetch, &batch, [&](const RowBatch& rows) {
      for (size_t r = 0; r < rows.rows(); ++r) ids->push_back(std::stoi(std::string(rows.value(r, 0))));
      sizes->push_back(rows.rows());
      return static_cast<int>(sizes->size()) != stopAfter;
    });
  }

  // One value that a query on `client` gives, "" on failure.
  static std::string OneValue(Client& client, uint32_t db, std::string_view sql) {
    kelm::ResultSet result;
    const Status s = client.QueryAll(db, sql, &result);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return result.rows.size() == 1 && result.rows[0].size() == 1 ? result.rows[0][0] : "";
  }
};

TEST_F(ClientAgainstServer, EveryRowOnceAndInOrder) {
  uint32_t db = 0;
  Client client = Open(&db);
  // Batches that divide the rows exactly end with an empty reply at the end;
  // the others end inside a batch.
  for (const int32_t rowsPerFetch : {1000, 999, 1, kRows, kRows + 1}) {
    SCOPED_TRACE(rowsPerFetch);
    Query query;
    ASSERT_TRUE(client.Select(db, "SELECT id, txt FROM t ORDER BY id", &query).ok());
    std::vector<int> ids;
    std::vector<size_t> sizes;
    const Status s = ReadIds(client, query, rowsPerFetch, -1, &ids, &sizes);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_EQ(ids.size(), static_cast<size_t>(kRows));
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(ids[static_cast<size_t>(i)], i + 1);
    for (size_t size : sizes) EXPECT_LE(size, static_cast<size_t>(rowsPerFetch));
    // The end is remembered: a FETCH after it gets the end and no row again.
    RowBatch after;
    ASSERT_TRUE(client.Fetch(query, 10, &after).ok());
    EXPECT_TRUE(after.reachedEnd());
    EXPECT_EQ(after.rows(), 0u);
    EXPECT_TRUE(client.Finalize(query.handle).ok());
  }
  EXPECT_EQ(OneValue(client, db, "SELECT count(*) FROM t"), std::to_string(kRows));
}

TEST_F(ClientAgainstServer, AFetchSentAheadIsAbsorbedWhenReadingStops) {
  uint32_t db = 0;
  Client client = Open(&db);
  struct Case {
    const char* name;
    int32_t rowsPerFetch;
    int stopAfter;
  };
  const Case cases[] = {
      {"rows remain", 1000, 3},
      // The last batch is full, so the FETCH sent ahead of it meets the end
      // of the rows and is answered 190 without rows.
      {"the FETCH sent ahead meets the end", 5000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query query;
    ASSERT_TRUE(client.Select(db, "SELECT id FROM t ORDER BY id", &query).ok());
    std::vector<int> ids;
    std::vector<size_t> sizes;
    const Status s = ReadIds(client, query, c.rowsPerFetch, c.stopAfter, &ids, &sizes);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_EQ(ids.size(), static_cast<size_t>(c.rowsPerFetch) * static_cast<size_t>(c.stopAfter));
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int>(i) + 1);
    // Each request after it gets its own reply.
    EXPECT_TRUE(client.Finalize(query.handle).ok());
    RowBatch gone;
    EXPECT_EQ(client.Fetch(query, 10, &gone).code, kStatusNoQuery);
    EXPECT_EQ(OneValue(client, db, "SELECT max(id) FROM t"), std::to_string(kRows));
  }
}

// A FETCH sent ahead owes its reply to its query: a request sent meanwhile
// (and the liveness check) reads that reply first and keeps it, the next
// FetchAhead of the query takes it, and FINALIZE drops one nobody took, so
// that the next reader may send ahead again.
TEST_F(ClientAgainstServer, TheReplyOfAFetchSentAheadIsKeptForItsQuery) {
  uint32_t db = 0;
  Client client = Open(&db);
  for (bool takeAll : {true, false}) {
    SCOPED_TRACE(takeAll ? "read to the end" : "finalized early");
    Query query;
    ASSERT_TRUE(client.Select(db, "SELECT id FROM t WHERE id <= 10 ORDER BY id", &query).ok());
    std::vector<int> ids;
    RowBatch batch;
    for (int round = 0;; ++round) {
      ASSERT_TRUE(client.FetchAhead(query, 4, &batch).ok());
      for (size_t r = 0; r < batch.rows(); ++r) ids.push_back(std::stoi(std::string(batch.value(r, 0))));
      EXPECT_EQ(client.Ahead(query.handle), !batch.reachedEnd());
      if (batch.reachedEnd() || (!takeAll && round == 1)) break;
      EXPECT_TRUE(client.Idle());
      EXPECT_EQ(OneValue(client, db, "SELECT 6 * 7"), "42");
      EXPECT_TRUE(client.Ahead(query.handle));
    }
    EXPECT_EQ(ids.size(), takeAll ? 10u : 8u);
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int>(i) + 1);
    EXPECT_TRUE(client.Finalize(query.handle).ok());
    EXPECT_FALSE(client.Ahead(query.handle));
    EXPECT_EQ(client.Fetch(query, 10, &batch).code, kStatusNoQuery);
  }
  // The slot is free again: another query's FETCH goes ahead.
  Query query;
  ASSERT_TRUE(client.Select(db, "SELECT id FROM t ORDER BY id", &query).ok());
  RowBatch batch;
  ASSERT_TRUE(client.FetchAhead(query, 4, &batch).ok());
  EXPECT_TRUE(client.Ahead(query.handle));
  EXPECT_TRUE(client.Finalize(query.handle).ok());
}

TEST_F(ClientAgainstServer, AQueryThatFailsMidwayKeepsTheRowsBeforeAndThePairing) {
  uint32_t db = 0;
  Client client = Open(&db);
  // Another connection of the same grant finalises the query while the
  // first is between batches; the FETCH then in flight, or the next one,
  // finds the query gone.
  Client other = ConnectTo(server_);
  uint32_t otherDb = 0;
  ASSERT_TRUE(other.Use("u", "p", "fetch.db", &otherDb).ok());
  Query query;
  ASSERT_TRUE(client.Select(db, "SELECT id FROM t ORDER BY id", &query).ok());
  std::vector<int> ids;
  RowBatch batch;
  const Status s = client.FetchEach(query, 1000, &batch, [&](const RowBatch& rows) {
    for (size_t r = 0; r < rows.rows(); ++r) ids.push_back(std::stoi(std::string(rows.value(r, 0))));
    if (ids.size() == 1000) {
      EXPECT_TRUE(other.Finalize(query.handle).ok());
    }
    return true;
  });
  EXPECT_EQ(s.code, kStatusNoQuery) << s.ToString();
  // What came before the failure came in order, the first batch and at most
  // the one already gathered when the query went.
  EXPECT_TRUE(ids.size() == 1000 || ids.size() == 2000) << ids.size();
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int>(i) + 1);
  EXPECT_TRUE(client.Finalize(query.handle).ok());
  EXPECT_EQ(OneValue(client, db, "SELECT min(id) FROM t"), "1");
  EXPECT_TRUE(other.Disconnect(otherDb).ok());
}

}  // namespace
