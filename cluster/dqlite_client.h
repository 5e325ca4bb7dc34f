// A client of one dqlite node over TCP: the requests a Kelm server sends to
// the cluster (find the leader, open a database, run statements, read rows,
// manage the members), each sent and answered in turn on one connection;
// EXEC_SQL requests may also go several at once (QueueExecSql).
//
// Every call blocks until the node answers, or until the connection's time-out
// passes without a byte; a time-out or a broken connection ends the client:
// every later call fails with kConnectionLost. A Client is used by one thread
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/dqlite_protocol.h"

namespace kelm::dqlite {

// What a request came to: code 0 for success; dqlite's failure code and its
// text (an SQLite result code for the statements' failures); or
// kConnectionLost with a text naming what happened to the connection.
struct Status {
  static constexpr uint64_t kConnectionLost = ~0ull;
  uint64_t code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

// What a status of kConnectionLost says when the node's response was
// malformed, or larger than kMaxBodyBytes (a row too large to read).
inline constexpr std::string_view kMalformedResponse = "the node's response is malformed";

struct NodeInfo {
  uint64_t id = 0;
  std::string address;
  uint64_t role = 0;  // Role, where the node reports it
};

struct ExecResult {
  uint64_t lastInsertId = 0;
  uint64_t rowsAffected = 0;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Takes the rows of a query batch by batch, as the node sends them (the
// columns with every batch); false drops the rest of the rows, which are
// still read off the connection.
using RowBatches = std::function<bool(const Rows& batch)>;

// A TCP socket connected to `address` ("host:port", IPv4), with Nagle's
// rule off, and sends and receives that wait at most `timeoutMs` (none when
// 0). -1 with *error when that fails.
int ConnectSocket(const std::string& address, int timeoutMs, std::string* error);

class Client {
 public:
  // Connects to `address` ("host:port", IPv4) and agrees on the protocol.
  // Null with *error when that fails within `timeoutMs`, which also bounds
  // every later wait for the node's answer.
  static std::unique_ptr<Client> Connect(const std::string& address, int timeoutMs, std::string* error);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False once the connection is known to be gone: it failed, or the node
  // closed it (or sent something unasked) while no request was in flight.
  // Looks at the socket without waiting.
  bool Alive();

  // The node that leads the cluster now, as this node knows it (id 0 and an
  // empty address while there is none).
  Status Leader(NodeInfo* leader);
  // Registers the client; the node answers only registered clients' SQL.
  Status Register(uint64_t clientId);
  Status Open(const std::string& name, uint32_t* database);

  Status Prepare(uint32_t database, const std::string& sql, uint32_t* statement, uint64_t* parameters);
  Status Exec(uint32_t database, uint32_t statement, const std::vector<Value>& parameters,
              ExecResult* result);
  Status Query(uint32_t database, uint32_t statement, const std::vector<Value>& parameters, Rows* rows);
  Status Finalize(uint32_t database, uint32_t statement);
  // One statement of `sql` with its parameters, without a prepared handle.
  Status ExecSql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters,
                 ExecResult* result);
  Status QuerySql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters,
                  Rows* rows);
  // Several EXEC_SQL requests without waiting for each answer: QueueExecSql
  // adds one to the requests to send (nothing is sent, and a status that
  // says why is answered, when its parameters cannot be sent), Flush sends
  // them all at once, and ReadExecResult reads the oldest answer not yet
  // read. The node takes a connection's requests one at a time, in the order
  // they came, and answers each before it reads the next, so the answers
  // come in the order of the requests. No other request may be sent while
  // answers are unread.
  Status QueueExecSql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters);
  size_t QueuedBytes() const { return queued_.size(); }
  Status Flush();
  Status ReadExecResult(ExecResult* result);
  // The same, each batch handed to `batches` as it arrives and not kept.
  Status QuerySql(uint32_t database, const std::string& sql, const std::vector<Value>& parameters,
                  const RowBatches& batches);

  // Membership: sent to the leader.
  Status Add(uint64_t id, const std::string& address);
  Status Assign(uint64_t id, Role role);
  Status Remove(uint64_t id);
  Status Cluster(std::vector<NodeInfo>* nodes);
  // Hands the leadership to voter `id`; answered once it leads.
  Status Transfer(uint64_t id);

 private:
  explicit Client(int fd) : fd_(fd) {}
  // Sends one request and reads its response; the body of a response of
  // type `expected` lands in *body, a failure response becomes the status.
  Status RoundTrip(const RequestWriter& request, Request type, Response expected, std::string* body);
  Status ReadResponse(Response expected, std::string* body);
  Status ReadRows(Rows* rows, const RowBatches* batches = nullptr);
  Status Lost(const std::string& what);
  Status Malformed();

  int fd_;
  std::string lost_;         // why the connection ended; empty while it works
  std::string pendingRows_;  // the first batch of rows, read by Query before ReadRows
  std::string queued_;       // requests queued by QueueExecSql, not sent yet
};

}  // namespace kelm::dqlite
