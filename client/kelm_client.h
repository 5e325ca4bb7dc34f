// The Kelm Server client library: a C++ API over one TCP connection to a
// running kelmserver.
//
// A Client connects to one server, and each call sends one request and waits
// for its one reply; only FetchEach (and FetchAll and QueryAll, built on it)
// keeps the next FETCH on its way while it reads a batch, and a reader of
// rows (kelm::Rows) may leave one FETCH on its way between its calls (see
// SendAhead). A typical session:
//
//   kelm::Client client;
//   kelm::Status s = client.Connect("127.0.0.1", 12069);
//   uint32_t db = 0;
//   if (s.ok()) s = client.Use("alice", "secret", "shop.db", &db);
//   if (s.ok()) s = client.Exec(db, "INSERT INTO t VALUES (1)");
//   kelm::Query query;
//   if (s.ok()) s = client.Select(db, "SELECT a, b FROM t", &query);
//   kelm::RowBatch batch;
//   if (s.ok()) {
//     s = client.FetchEach(query, 10000, &batch, [](const kelm::RowBatch& rows) {
//       for (size_t r = 0; r < rows.rows(); ++r) Print(rows.value(r, 0));
//       return true;  // false stops reading
//     });
//   }
//   client.Finalize(query.handle);
//   client.Disconnect(db);
//
// Results: every call returns a Status and throws nothing. A status code of 0
// is success. A positive code is the server's answer: an SQLite result code
// (the message is SQLite's own text for it), kStatusAccessDenied (1020) or
// kStatusNoDatabase (1060), kStatusUnknownOutcome (1070). A negative code is a failure of the connection
// itself (kErrorClosed, kErrorTimeout, ...) with a message that says what
// happened. After a failure of the connection (not connected, time-out,
// closed, socket error, a reply whose framing is broken) the client has
// already closed its socket: a reply that arrived late could otherwise be
// taken for the answer to a later request. Only Connect makes it usable
// again. A reply that was framed well but whose contents are wrong (bad gzip,
// a malformed column header or rows) fails its call and leaves the
// connection open.
//
// Threads: a Client is not safe for concurrent use. Use one Client per thread;
// a Client may be handed to another thread while no call is running on it.
// RowBatch, Query and Status are plain values with the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire.h"

namespace kelm::tls {
class Stream;
}  // namespace kelm::tls

namespace kelm {

// Codes of failures on the client's side; the server never sends these.
constexpr int32_t kErrorNotConnected = -1;     // no connection: never connected, or closed
constexpr int32_t kErrorConnect = -2;          // host lookup or connect failed
constexpr int32_t kErrorTimeout = -3;          // connect, send or receive took too long
constexpr int32_t kErrorClosed = -4;           // the server closed or reset the connection
constexpr int32_t kErrorIo = -5;               // another socket error
constexpr int32_t kErrorProtocol = -6;         // a reply that is not well formed
constexpr int32_t kErrorCompression = -7;      // a compressed reply that is not valid gzip
constexpr int32_t kErrorInvalidArgument = -8;  // a request that cannot be expressed on the wire
// A request that needs what the server does not offer (cancel on a server
// without the extension), or that the options forbid (a clear password).
constexpr int32_t kErrorNotSupported = -9;

// The text of kStatusUnknownOutcome (1070): the server's, and the
// Database's for a request whose connection ended before its reply came.
constexpr std::string_view kUnknownOutcomeText = "unknown outcome, the write may have committed";

// The largest reply payload a client accepts, as sent and once inflated: the
// server keeps every reply payload within kMaxPayload, so anything beyond is
// a broken or hostile peer and ends the connection before it is allocated.
constexpr size_t kMaxReplyPayload = kMaxPayload;

// The result of a call. `message` is empty on success. Through the
// protocol's extension (kelm_database.h) a server failure's message is
// SQLite's own text for it and `extended` its extended result code; it is 0
// otherwise.
struct [[nodiscard]] Status {
  int32_t code = 0;
  std::string message;
  int32_t extended = 0;

  bool ok() const { return code == 0; }

  // The status a server code stands for: success for 0, otherwise the code
  // with its readable text (see MessageFor).
  static Status FromServer(int32_t code);

  // The readable text of a server status code: "access denied" (1020),
  // "no such database handle" (1060), "unknown outcome, the write may have
  // committed" (1070), "end of rows" (190), SQLite's own text
  // for SQLite result codes ("unknown error" for codes SQLite does not
  // know), "" for 0.
  static std::string MessageFor(int32_t code);

  // "OK", or the message followed by the code, e.g. "access denied (1020)".
  std::string ToString() const;
};

// Whether a client speaks TLS to the server, and how it checks the server.
enum class TlsMode {
  kOff,         // plain TCP: everything, the password included, in the clear
  kRequire,     // TLS, accepting any certificate (encrypted, but open to a man in the middle)
  kVerifyFull,  // TLS, the certificate chained to a trusted CA and naming the host connected to
};

struct ClientOptions {
  // How long Connect waits for the server to accept; 0 or less waits as long
  // as the system does.
  int connectTimeoutMs = 10000;
  // How long one send or one receive may wait before the call fails with
  // kErrorTimeout; 0 or less waits for ever.
  int ioTimeoutMs = 30000;
  // Offer every non-empty request payload to gzip; it is sent compressed
  // when that makes it smaller.
  bool compressRequests = false;
  // TLS for the connection; with kVerifyFull `tlsCaFile` (PEM) names the CA
  // certificates to trust, the system's when empty.
  TlsMode tls = TlsMode::kOff;
  std::string tlsCaFile{};
  // False: the password never crosses the network in the clear, TLS or
  // not: Use and ValidateUser fail with kErrorNotSupported and send nothing,
  // and only ProveByScram logs in.
  bool allowClearPassword = true;
};

// An open result set on the server: what Select returns and Fetch reads.
struct Query {
  uint32_t handle = 0;               // the server's query handle
  uint32_t database = 0;             // the database handle it was selected on
  std::vector<std::string> columns;  // column names, in order
};

// One FETCH reply's rows. The batch owns the reply's bytes and hands out
// values as views into them, so reading a batch allocates nothing per value;
// a batch reused for the next Fetch keeps its buffers. Views stay valid until
// the batch is next filled or destroyed.
class RowBatch {
 public:
  size_t rows() const { return columns_ == 0 ? 0 : ends_.size() / columns_; }
  size_t columns() const { return columns_; }

  // The text of column `column` in row `row`. NULL and the empty text both
  // read as an empty view: the server sends them alike.
  // REQUIRES: row < rows(), column < columns().
  std::string_view value(size_t row, size_t column) const {
    const size_t k = row * columns_ + column;
    const size_t begin = k == 0 ? 0 : ends_[k - 1] + 1;
    return std::string_view(payload_.data() + begin, ends_[k] - begin);
  }

  // True when the server reported the end of the rows (status 190) for this
  // batch; the rows it holds are the last ones.
  bool reachedEnd() const { return end_; }

  // The rows as they came from the server (after decompression).
  const std::string& payload() const { return payload_; }

  // The payload's length as it travelled (before decompression).
  size_t wireSize() const { return wireSize_; }

  // Empties the batch (no rows, not at the end); keeps the buffers.
  void Clear();

  // Splits `payload()` into rows of `columns` values, each value ended by the
  // byte 0xFF. Fails with kErrorProtocol, leaving no rows, when the bytes are
  // not a whole number of such rows. Fetch calls this; it is public so that
  // raw replies can be read the same way.
  Status Parse(size_t columns);

 private:
  friend class Client;
  std::string payload_;
  std::vector<uint32_t> ends_;  // offset of every value's terminator, row by row
  size_t columns_ = 0;
  size_t wireSize_ = 0;
  bool end_ = false;
};

// Reads a column header (the payload of a successful SELECT reply): a 32-bit
// little-endian count, then that many names each ended by 0xFF, and nothing
// after. Fails with kErrorProtocol for anything else.
Status ParseColumnHeader(std::string_view payload, std::vector<std::string>* names);

// Every row of a result, as owned strings: what FetchAll and QueryAll give.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// One reply as read from the connection.
struct Reply {
  MessageHeader header;  // exactly as received (COMPRESSED and PAYLOADLEN as on the wire)
  std::string payload;   // decompressed when header.COMPRESSED was 1, unless asked otherwise
};

// The number of rows FetchAll and QueryAll ask for per FETCH.
constexpr int32_t kDefaultFetchRows = 10000;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Closes the socket without sending anything; the server ends the session
  // when it sees the connection closed.
  ~Client();

  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to `host` (a host name or a dotted IPv4 address) on `port`,
  // closing any previous connection first. Tries each IPv4 address the name
  // resolves to. Fails with kErrorConnect or kErrorTimeout.
  Status Connect(const std::string& host, uint16_t port);

  // True from a successful Connect until the connection fails, ends with
  // EndSession or Disconnect, or CloseSocket is called.
  bool connected() const { return fd_ >= 0; }
  // Counts the successful Connects of this Client: what was opened on the
  // server through one connection is gone once this has changed.
  uint64_t connection() const { return connections_; }
  // False, with the socket closed, when the server has ended the connection
  // (or sent what nobody asked for) since the last reply; true while it
  // stands. Looks without waiting, but first reads the reply owed to a FETCH
  // sent ahead, if any (see SendAhead), and keeps it. False when not
  // connected.
  bool Idle();
  // The TLS protocol of the connection ("TLSv1.3"), empty for plain TCP.
  std::string TlsVersion() const;

  // Closes the connection at once without telling the server.
  void CloseSocket();

  const ClientOptions& options() const { return options_; }
  // Turns request compression on or off for the following calls.
  void SetCompressRequests(bool on) { options_.compressRequests = on; }

  // --- Commands. A text argument must not contain '|' where it is one of
  // several fields (user, password, database); such a call fails with
  // kErrorInvalidArgument and sends nothing.

  // Checks a user name and password against the server's access table.
  // kStatusAccessDenied when no entry matches. The password travels as it
  // is: in the clear unless the connection runs inside TLS.
  Status ValidateUser(std::string_view user, std::string_view password);

  // Opens `database` as `user` and sets *db to its handle. `openFlag` is
  // handed to the server's open unchanged. *db is 0 on failure. The
  // password travels as ValidateUser's does.
  Status Use(std::string_view user, std::string_view password, std::string_view database, uint32_t* db,
             int32_t openFlag = 0);

  // --- SCRAM-SHA-256 (command 250), for a server that lists
  // `scram-sha-256` among its extensions (DiscoverExtensions in
  // kelm_database.h; Database::Open chooses by itself). The password proves
  // itself without crossing the network, and the server proves in turn that
  // it holds the grant's verifier.

  // Proves the grant of `database` to `user`. kStatusAccessDenied when the
  // server refuses it (a wrong password, an unknown user or database).
  // kErrorProtocol, with the connection closed, when the server's messages
  // do not make a valid exchange or it does not prove that it holds the
  // verifier: it may not be the server it claims. A connection that proved
  // a grant may also CANCEL that grant's handles, as after ValidateUser.
  Status ProveByScram(std::string_view user, std::string_view password, std::string_view database);

  // Opens `database` as `user` by the grant this connection proved with
  // ProveByScram (USE by proof: no password is sent); kStatusAccessDenied
  // for a grant it did not prove. Otherwise as Use.
  Status UseProved(std::string_view user, std::string_view database, uint32_t* db, int32_t openFlag = 0);

  // Runs SQL that returns no rows.
  Status Exec(uint32_t db, std::string_view sql);

  // Runs a query and opens its result set. On success *query holds the
  // query handle and the column names, and no row has been read yet. When the
  // server answered success but its column header is malformed, the call
  // fails and query->handle still holds the handle, so it can be finalized.
  // `rowCountHint` travels in the request's ROWCOUNT field.
  Status Select(uint32_t db, std::string_view sql, Query* query, int32_t rowCountHint = 0);

  // Reads up to `rows` further rows of `query` into *batch (replacing what it
  // held). Success both while rows remain and when the end was reached
  // (batch->reachedEnd()). On a server failure the status carries the code
  // and the batch the rows read before it.
  Status Fetch(const Query& query, int32_t rows, RowBatch* batch);

  // Releases a query on the server, first reading and dropping the reply
  // owed to a FETCH of it sent ahead (see SendAhead). Always succeeds unless
  // the connection fails.
  Status Finalize(uint32_t queryHandle);

  // Closes a database handle on the server; the connection stays open.
  Status Close(uint32_t db);

  // Close `db` (0 for none) and end the session: the server closes the
  // connection after its reply, and so does the client, whatever the outcome.
  Status EndSession(uint32_t db);
  Status Disconnect(uint32_t db = 0);

  // --- Reading a whole result, with the next FETCH always on its way.

  // Called with each batch in turn; returns true to go on, false to stop.
  using BatchHandler = std::function<bool(const RowBatch&)>;

  // Reads every remaining row of `query`, `rowsPerFetch` rows per FETCH, into
  // *batch (reused for each batch, so its buffers serve them all) and hands
  // each batch to `onBatch`, in order, every row once.
  //
  // Both ends work at once: as soon as a reply's header says that rows may
  // remain (status 0), the next FETCH goes out, before the reply's rows are
  // received, decompressed and handed over, so the server gathers batch k+1
  // while the caller works on batch k. At most one FETCH is in flight beyond
  // the reply being read, and none goes out after a reply that ends the
  // result (190) or reports a failure. The server answers a connection's
  // requests in order, so replies stay paired with their requests.
  //
  // When the call returns, no reply is outstanding: a FETCH sent ahead whose
  // batch is not wanted (`onBatch` stopped or threw, or a reply's contents
  // were bad) has been answered and its reply read and dropped, so the next
  // request gets its own reply. An exception of `onBatch` passes through. Its rows are then lost to this
  // query, whose position is past them: finalize it.
  //
  // Success when the end of the rows was reached or `onBatch` stopped. A
  // server failure (an SQLite code while stepping the query, 1060 for a
  // query that is not open) first hands the rows that came before it to
  // `onBatch`, then returns the code. kErrorInvalidArgument for
  // `rowsPerFetch` below 1; kErrorProtocol for a reply with neither rows nor
  // the end, which would repeat for ever.
  Status FetchEach(const Query& query, int32_t rowsPerFetch, RowBatch* batch, const BatchHandler& onBatch);

  // FetchEach, appending every row to *rows as owned strings.
  Status FetchAll(const Query& query, std::vector<std::vector<std::string>>* rows,
                  int32_t rowsPerFetch = kDefaultFetchRows);

  // Select, fetch every row and finalize, as one call. The query is finalized
  // whenever it was opened and the connection still works.
  Status QueryAll(uint32_t db, std::string_view sql, ResultSet* result,
                  int32_t rowsPerFetch = kDefaultFetchRows);

  // --- One FETCH on its way ahead of its reader, as kelm::Rows reads: the
  // next batch of a query is asked for as soon as a reply says rows remain,
  // so that the server steps it while the caller uses this one. At most one
  // such reply is owed per Client. Every call that sends a request (raw ones
  // too), and Idle, first reads that reply and keeps it for its query, so
  // that each reply stays paired with its request; FetchAhead or DropAhead
  // then takes it. A failure of the connection (also while reading the owed
  // reply) drops it with the socket.

  // Sends FETCH `request` and owes its reply to the query
  // `request.QUERYHANDLE`. False, sending nothing, while a reply is owed
  // already (to any query) or the client is not connected; false too when
  // the send fails, which closes the connection.
  bool SendAhead(const MessageHeader& request);

  // True while a reply is owed to a FETCH of `query` sent ahead.
  bool Ahead(uint32_t query) const { return query != 0 && owed_.query == query; }

  // Reads the reply of FETCH `request`: the one owed to its query (kept, or
  // read now) when there is one, otherwise that of `request` sent now. When
  // the reply says rows remain (status 0) and no other reply is owed,
  // `request` goes out again ahead (SendAhead) before the reply's rows are
  // received. The status is that of reading the reply; its own status is
  // the caller's to judge, as for Call.
  Status FetchAhead(const MessageHeader& request, Reply* reply);

  // FetchAhead for the rows of a SELECT, `rows` per FETCH, into *batch, with
  // Fetch's outcomes.
  Status FetchAhead(const Query& query, int32_t rows, RowBatch* batch);

  // Reads and drops the reply owed to `query`, if any (Finalize does so
  // itself). The status is that of reading it.
  Status DropAhead(uint32_t query);

  // --- Raw access, for tests and tools that speak the protocol directly.

  // Sends `header` and `payload` and reads the reply. PAYLOADLEN and
  // COMPRESSED are set from the payload as sent (compressed when the
  // options ask for it); every other field goes out as given.
  Status Call(MessageHeader header, std::string_view payload, Reply* reply);

  // Sends one request as Call does (compressed when the options ask for
  // it) and reads nothing: ReadReply reads its reply.
  Status Send(MessageHeader header, std::string_view payload);

  // Sends `header` exactly as given, then `payload`; reads nothing.
  Status SendMessage(const MessageHeader& header, std::string_view payload);

  // Sends arbitrary bytes; reads nothing.
  Status SendRaw(std::string_view bytes);

  // Reads one reply. With `decompress` false a compressed payload is kept as
  // it came. A reply whose PAYLOADLEN is negative or above kMaxReplyPayload
  // fails with kErrorProtocol.
  Status ReadReply(Reply* reply, bool decompress = true);

 private:
  Status Fail(int32_t code, std::string message);
  Status SendAll(const void* first, size_t firstLength, const void* second, size_t secondLength);
  Status ReceiveAll(void* data, size_t length, bool startOfReply);
  Status ReceivePayload(std::string* payload, size_t length);
  Status ReceiveHeader(MessageHeader* header);
  Status ReceiveBody(const MessageHeader& header, std::string* payload, bool decompress);
  Status ReceiveReply(MessageHeader* header, std::string* payload, bool decompress);
  Status ReceiveBatch(const MessageHeader& reply, const Query& query, RowBatch* batch);
  // Makes *batch the rows of `reply`, whose body its payload holds when
  // `received` (the outcome of reading the body) is a success, and nothing
  // of it otherwise; returns that outcome, or the parse's.
  Status BatchFromReply(const MessageHeader& reply, size_t columns, const Status& received, RowBatch* batch);
  Status FetchBatch(const Query& query, int32_t rows, bool ahead, RowBatch* batch);
  Status FetchReply(const MessageHeader& request, bool ahead, Reply* reply);
  // Reads the reply owed to a FETCH sent ahead, if it is not read yet, and
  // keeps it for its query.
  void Settle();
  Status SendRequest(MessageHeader header, std::string_view payload);
  Status Request(MessageHeader header, std::string_view payload, MessageHeader* replyHeader,
                 std::string* replyPayload);
  Status DropReply(Status outcome);
  Status EndConnection(int32_t command, uint32_t db);
  Status OpenDatabase(const MessageHeader& request, std::string_view payload, uint32_t* db);

  Status StartTls(const std::string& host);

  ClientOptions options_;
  int fd_ = -1;
  uint64_t connections_ = 0;
  std::unique_ptr<tls::Stream> tls_;  // the connection's TLS, when it has one
  std::string peer_;                  // "host:port" of the connection, for messages
  std::string scratch_;               // compressed bytes on their way in or out
  std::string unused_;                // reply payloads that a command does not look at
  // Bytes received ahead of what was asked, not yet handed out: a small
  // read takes what the socket holds, so that a short reply's header and
  // payload come in one receive. Plain connections only (TLS reads ahead
  // itself).
  std::vector<char> ahead_;
  size_t aheadStart_ = 0;
  size_t aheadEnd_ = 0;
  // The reply owed to a FETCH sent ahead: its query (0: none owed), and,
  // once Settle has read it, the reply and the status of reading it.
  struct OwedReply {
    uint32_t query = 0;
    bool read = false;
    Status status;
    Reply reply;
  };
  OwedReply owed_;
};

}  // namespace kelm
