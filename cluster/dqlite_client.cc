/*
 * Carries requests to a node over a blocking TCP socket and turns the answers into statuses and
 * results. A call builds its body with RequestWriter, RoundTrip sends it and ReadResponse takes
 * one framed answer off the socket, which a ResponseReader then decodes. Queries leave their first
 * batch in pendingRows_ for ReadRows, which fetches the later batches itself. Queued EXEC_SQL
 * requests split this path: Flush sends them together and ReadExecResult is then called once for
 * each. Answers carry nothing here that ties them to a request, so their order on the connection
 * is what matches them. Once lost_ is set, requests fail without touching the socket.
 */
#include "cluster/dqlite_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kelm::dqlite {

namespace {

bool ParseAddress(const std::string& address, sockaddr_in* out) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  int port = 0;
  const char* end = address.data() + address.size();
  const auto parsed = std::from_chars(address.data() + colon + 1, end, port);
  if (parsed.ec != std::errc() || parsed.ptr != end || port <= 0 || port > 65535) return false;
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, address.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// send may take just part of the bytes, so the loop drops what went out and goes on with the rest.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// 0 when all `length` bytes came; otherwise errno's value, or -1 when the
// node closed the connection.
int ReceiveAll(int fd, char* data, size_t length) {
  // The socket's time-out applies to each recv anew, so a slow answer that keeps trickling in may
  // take longer than the time-out in total. A length of 0, as for an empty body, succeeds without
  // a recv.
  while (length > 0) {
    const ssize_t got = recv(fd, data, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return -1;
    if (got < 0) return errno;
    data += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

int ConnectSocket(const std::string& address, int timeoutMs, std::string* error) {
  sockaddr_in peer;
  if (!ParseAddress(address, &peer)) {
    *error = "not an IPv4 host:port: " + address;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Set before connect so that the send time-out bounds the connecting too. 2500 ms becomes 2
  // seconds and 500000 microseconds; with 0 the socket keeps its blocking default.
  if (timeoutMs > 0) {
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  const int noDelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    *error = "connect to " + address + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<Client> Client::Connect(const std::string& address, int timeoutMs, std::string* error) {
  const int fd = ConnectSocket(address, timeoutMs, error);
  if (fd < 0) return nullptr;
  // From here the client owns the socket, so the early return below closes it through the
  // destructor.
  std::unique_ptr<Client> client(new Client(fd));
  std::string version;
  // The version goes out as one bare little-endian word, without a message header. Nothing is read
  // back here, so a node that turns it down shows up at the first request.
  for (size_t i = 0; i < kWordBytes; ++i) version += static_cast<char>(kProtocolVersion >> (8 * i));
  if (!SendAll(fd, version)) {
    *error = "send to " + address + ": " + std::strerror(errno);
    return nullptr;
  }
  return client;
}

Client::~Client() { close(fd_); }

// Keeps the first reason, so later calls report what ended the connection and not a follow-up
// error. The socket is shut down but not closed: fd_ stays reserved until the destructor, so its
// number cannot pass to another socket while this client still holds it.
Status Client::Lost(const std::string& what) {
  if (lost_.empty()) lost_ = what;
  shutdown(fd_, SHUT_RDWR);
  return {Status::kConnectionLost, lost_};
}

// With no answer outstanding, the node has nothing to send, so any event on the socket, readable
// data included, counts as the end of the connection. Calling this between Flush and the last
// ReadExecResult could therefore end a working connection whose answer has just arrived.
bool Client::Alive() {
  if (!lost_.empty()) return false;
  pollfd watched{fd_, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return true;
  Lost("the node closed the connection");
  return false;
}

Status Client::Malformed() { return Lost(std::string(kMalformedResponse)); }

// Reads exactly one message, header then body. A failure answer has been read whole by the time it
// becomes a status, so the connection stays usable after it. An answer of an unexpected type ends
// the connection, because answers could no longer be matched to requests.
Status Client::ReadResponse(Response expected, std::string* body) {
  // The node sends each answer as it is ready, and holds a small one back
  // while the one before it is not acknowledged (Nagle's rule); with no
  // request of ours to carry the acknowledgement, the kernel would delay it
  // (tens of milliseconds). Acknowledged at once, the answers flow.
  const int quick = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
  unsigned char headerBytes[kHeaderBytes];
  const int received = ReceiveAll(fd_, reinterpret_cast<char*>(headerBytes), kHeaderBytes);
  if (received != 0) {
    // A receive time-out shows as EAGAIN. It has to end the client: the late answer could still
    // arrive and would be taken for the answer to the next request.
    return Lost(received < 0                                    ? "the node closed the connection"
                : received == EAGAIN || received == EWOULDBLOCK ? "the node did not answer in time"
                                                                : std::strerror(received));
  }
  const Header header = ReadHeader(headerBytes);
  const size_t length = static_cast<size_t>(header.words) * kWordBytes;
  // Checked before the resize, since the 32-bit word count could otherwise ask for nearly 32 GiB.
  // The largest body let through is 8388608 words, which is 64 MiB.
  if (length > kMaxBodyBytes) return Malformed();
  body->resize(length);
  if (ReceiveAll(fd_, body->data(), length) != 0) return Lost("the node's response was cut off");
  if (header.type == static_cast<uint8_t>(Response::kFailure)) {
    ResponseReader reader(*body);
    Status failure;
    if (!reader.Uint64(&failure.code) || !reader.Text(&failure.message)) return Malformed();
    // A failure code of 0 would read as success.
    if (failure.code == 0) failure.code = 1;
    return failure;
  }
  if (header.type != static_cast<uint8_t>(expected)) return Malformed();
  return {};
}

// Must not run while answers to flushed requests are unread, or it would take the oldest of them
// for its own. Requests still waiting in queued_ are not sent by it.
Status Client::RoundTrip(const RequestWriter& request, Request type, Response expected, std::string* body) {
  if (!lost_.empty()) return {Status::kConnectionLost, lost_};
  if (!SendAll(fd_, request.Message(type))) return Lost(std::string("send: ") + std::strerror(errno));
  return ReadResponse(expected, body);
}

Status Client::Leader(NodeInfo* leader) {
  std::string body;
  // The temporary writer lives until the end of the full expression, so the reference that Uint64
  // returns is still good inside RoundTrip.
  Status status = RoundTrip(RequestWriter().Uint64(0), Request::kLeader, Response::kNode, &body);
  if (!status.ok()) return status;
  ResponseReader reader(body);
  if (!reader.Uint64(&leader->id) || !reader.Text(&leader->address)) return Malformed();
  return {};
}

Status Client::Register(uint64_t clientId) {
  std::string body;
  return RoundTrip(RequestWriter().Uint64(clientId), Request::kClient, Response::kWelcome, &body);
}

Status Client::Open(const std::string& name, uint32_t* database) {
  std::string body;
  Status status = RoundTrip(RequestWriter().Text(name).Uint64(0).Text("volatile"), Request::kOpen,
                            Response::kDatabase, &body);
  if (!status.ok()) return status;
  uint32_t unused;
  ResponseReader reader(body);
  // The database's id is the low half of the word; the high half is read and dropped.
  return reader.Uint32Pair(database, &unused) ? Status{} : Malformed();
}

Status Client::Prepare(uint32_t database, const std::string& sql, uint32_t* statement, uint64_t* parameters) {
  std::string body;
  Status status =
      RoundTrip(RequestWriter().Uint64(database).Text(sql), Request::kPrepare, Response::kStatement, &body);
  if (!status.ok()) return status;
  uint32_t echoed;
  ResponseReader reader(body);
  // The order counts: the statement's id is the high half of the first word, and the number of
  // parameters is the word after it.
  return reader.Uint32Pair(&echoed, statement) && reader.Uint64(parameters) ? Status{} : Malformed();
}

namespace {

// The parameters' tuple, or a status that says why they cannot be sent.
std::optional<Status> AddParameters(RequestWriter& request, const std::vector<Value>& parameters) {
  if (request.Parameters(parameters)) return std::nullopt;
  return Status{25, "at most 255 parameters, and no text holding a NUL byte, can be bound in a cluster"};
}

Status ReadResult(const std::string& body, ExecResult* result) {
  ResponseReader reader(body);
  if (reader.Uint64(&result->lastInsertId) && reader.Uint64(&result->rowsAffected)) return {};
  return {Status::kConnectionLost, std::string(kMalformedResponse)};
}

}  // namespace

Status Client::Exec(uint32_t database, uint32_t statement, const std::vector<Value>& parameters,
                    ExecResult* result) {
  RequestWriter request;
  request.Uint32Pair(database, statement);
  // A refusal comes before anything is sent, so the connection is untouched and the next request
  // can go ahead.
  if (auto refused = AddParameters(request, parameters)) return *refused;
  std::string body;
  Status status = RoundTrip(request, Request::kExec, Response::kResult, &body);
  return status.ok() ? ReadResult(body, result) : status;
}

Status Client::ExecSql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters,
                       ExecResult* result) {
  RequestWriter request;
  request.Uint64(database).Text(sql);
  if (auto refused = AddParameters(request, parameters)) return *refused;
  std::string body;
  Status status = RoundTrip(request, Request::kExecSql, Response::kResult, &body);
  return status.ok() ? ReadResult(body, result) : status;
}

Status Client::QueueExecSql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters) {
  RequestWriter request;
  request.Uint64(database).Text(sql);
  if (auto refused = AddParameters(request, parameters)) return *refused;
  // The request is framed now, so queued_ is a run of complete messages that Flush can send as it
  // stands. A refused request adds nothing, and no answer must be read for it.
  queued_ += request.Message(Request::kExecSql);
  return {};
}

Status Client::Flush() {
  std::string bytes;
  // Emptied before the outcome is known, so a batch that fails is not sent again by a later Flush.
  // Some of its statements may have run even so. With nothing queued, a working connection gives
  // success.
  bytes.swap(queued_);
  if (!lost_.empty()) return {Status::kConnectionLost, lost_};
  if (!SendAll(fd_, bytes)) return Lost(std::string("send: ") + std::strerror(errno));
  return {};
}

// A failed statement uses up one answer like a successful one, so the caller goes on reading the
// answers to the requests after it.
Status Client::ReadExecResult(ExecResult* result) {
  if (!lost_.empty()) return {Status::kConnectionLost, lost_};
  std::string body;
  Status status = ReadResponse(Response::kResult, &body);
  return status.ok() ? ReadResult(body, result) : status;
}

// Gathers rows until the end marker of the last batch. Without `batches` they pile up in *rows
// across batches; with it, *rows holds one batch at a time. When a later batch fails, rows already
// gathered or handed over are not taken back.
Status Client::ReadRows(Rows* rows, const RowBatches* batches) {
  rows->columns.clear();
  rows->rows.clear();
  bool wanted = true;
  std::string body;
  for (bool first = true;; first = false) {
    // The node sends the batches after the first one on its own.
    if (!first) {
      Status status = ReadResponse(Response::kRows, &body);
      if (!status.ok()) return status;
    } else {
      // RoundTrip has already read the first batch. Swapping takes it without a copy and leaves
      // pendingRows_ empty.
      body.swap(pendingRows_);
    }
    ResponseReader reader(body);
    uint64_t count = 0;
    // A column's name takes at least one word, so a count above the body's bytes cannot be true.
    // Checking it first keeps a bad count from driving the resize.
    if (!reader.Uint64(&count) || count > body.size()) return Malformed();
    rows->columns.resize(static_cast<size_t>(count));
    for (std::string& name : rows->columns) {
      if (!reader.Text(&name)) return Malformed();
    }
    for (;;) {
      std::vector<Value> row;
      ResponseReader::RowEnd end;
      if (!reader.Row(rows->columns.size(), &row, &end)) return Malformed();
      if (end != ResponseReader::RowEnd::kNone) {
        if (batches) {
          // Once the callback answers false it is not called again, but reading goes on to the
          // last marker so that the next request finds its own answer. A query without rows still
          // gives one call, with the columns and no rows.
          wanted = wanted && (*batches)(*rows);
          rows->rows.clear();
        }
        if (end == ResponseReader::RowEnd::kDone) return {};
        break;
      }
      if (wanted) rows->rows.push_back(std::move(row));
    }
  }
}

Status Client::Query(uint32_t database, uint32_t statement, const std::vector<Value>& parameters,
                     Rows* rows) {
  RequestWriter request;
  request.Uint32Pair(database, statement);
  if (auto refused = AddParameters(request, parameters)) return *refused;
  // On a failure pendingRows_ holds the failure's body. That does no harm, as the next query's
  // answer overwrites it before ReadRows looks at it.
  Status status = RoundTrip(request, Request::kQuery, Response::kRows, &pendingRows_);
  return status.ok() ? ReadRows(rows) : status;
}

Status Client::QuerySql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters,
                        Rows* rows) {
  RequestWriter request;
  request.Uint64(database).Text(sql);
  if (auto refused = AddParameters(request, parameters)) return *refused;
  Status status = RoundTrip(request, Request::kQuerySql, Response::kRows, &pendingRows_);
  return status.ok() ? ReadRows(rows) : status;
}

Status Client::QuerySql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters,
                        const RowBatches& batches) {
  RequestWriter request;
  request.Uint64(database).Text(sql);
  if (auto refused = AddParameters(request, parameters)) return *refused;
  Status status = RoundTrip(request, Request::kQuerySql, Response::kRows, &pendingRows_);
  if (!status.ok()) return status;
  Rows batch;
  return ReadRows(&batch, &batches);
}

Status Client::Finalize(uint32_t database, uint32_t statement) {
  std::string body;
  return RoundTrip(RequestWriter().Uint32Pair(database, statement), Request::kFinalize, Response::kEmpty,
                   &body);
}

Status Client::Add(uint64_t id, const std::string& address) {
  std::string body;
  return RoundTrip(RequestWriter().Uint64(id).Text(address), Request::kAdd, Response::kEmpty, &body);
}

Status Client::Assign(uint64_t id, Role role) {
  std::string body;
  return RoundTrip(RequestWriter().Uint64(id).Uint64(static_cast<uint64_t>(role)), Request::kAssign,
                   Response::kEmpty, &body);
}

Status Client::Remove(uint64_t id) {
  std::string body;
  return RoundTrip(RequestWriter().Uint64(id), Request::kRemove, Response::kEmpty, &body);
}

// The wait for the answer is bound by the connection's time-out, so a handover that takes longer
// ends this client, whether or not the leadership moves.
Status Client::Transfer(uint64_t id) {
  std::string body;
  return RoundTrip(RequestWriter().Uint64(id), Request::kTransfer, Response::kEmpty, &body);
}

Status Client::Cluster(std::vector<NodeInfo>* nodes) {
  std::string body;
  // Format 1: every node with its role.
  Status status = RoundTrip(RequestWriter().Uint64(1), Request::kCluster, Response::kNodes, &body);
  if (!status.ok()) return status;
  ResponseReader reader(body);
  uint64_t count = 0;
  // Bounds the allocation below by the body's size; a node takes at least three words, for its id,
  // address and role.
  if (!reader.Uint64(&count) || count > body.size()) return Malformed();
  // Replaces what the caller's vector held. If a node then proves malformed, the vector is left
  // partly filled, so it counts only when the status is ok.
  nodes->assign(static_cast<size_t>(count), NodeInfo{});
  for (NodeInfo& node : *nodes) {
    if (!reader.Uint64(&node.id) || !reader.Text(&node.address) || !reader.Uint64(&node.role))
      return Malformed();
  }
  return {};
}

}  // namespace kelm::dqlite
