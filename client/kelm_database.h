// The typed client API of Kelm Server: a Database (one connection and one
// open database), typed values, parameters, one statement over many rows of
// parameters (ExecMany, and ExecManyStream for rows made as they go), queries whose rows a range-for reads,
// the transaction state, and cancel. It speaks the protocol's extension (docs/protocol.md) when the server
// lists it, and falls back to the original commands when it does not, or when the caller turns the extension
// off:
//
//   kelm::Database db;
//   kelm::Status s = kelm::Database::Open({.host = "127.0.0.1", .port = 12069, .user = "alice",
//                                          .password = "secret", .database = "shop.db"}, &db);
//   if (s.ok()) s = db.Exec("INSERT INTO t VALUES (?, ?)", {1, "x"});
//   kelm::Rows rows;
//   if (s.ok()) s = db.Query("SELECT a, b FROM t WHERE a > ?", {0}, &rows);
//   for (const kelm::Row& row : rows) Print(row[0].AsInteger(), row[1].AsText());
//   if (s.ok()) s = rows.status();   // what ended the rows: ok, or the failure
//
// A Database rolls back a transaction left open and closes its database on
// the server when it is closed or destroyed (a forgotten CLOSE cannot leak,
// and forgotten work is not committed), and a Rows finalizes its query;
// neither throws. Statuses are [[nodiscard]].
//
// Through the extension every value carries its SQLite type and exact bytes,
// failures carry SQLite's message and extended result code (Status::message
// and Status::extended), parameters are bound by the server, a query takes
// one round trip when its rows fit the first reply, and any statement that
// returns rows (SELECT, PRAGMA, EXPLAIN, INSERT ... RETURNING) returns them
// through Query.
//
// Through the original commands (the fallback) every value arrives as TEXT,
// statuses carry SQLite's general text for their code, and parameters are
// written into the SQL text as literals by this library. A value is read
// through the same calls either way, since AsInteger, AsReal and ToText
// convert as sqlite3_column_int64, _double and _text do: the text "42" reads
// as the integer 42. What the original text form cannot carry:
//   - NULL arrives as the empty text: IsNull() is false and IsText() true
//     (both read as 0 and "");
//   - a value is cut at its first NUL byte;
//   - a value holding the byte 0xFF cannot be told from the terminator
//     that ends each value, so its row fails to decode or is misread;
//   - a REAL arrives in SQLite's text form, 15 significant digits, so
//     AsReal() may differ from the stored double in its last digits;
//   - a BLOB arrives as the text of its bytes;
//   - declared column types are empty;
//   - Query runs only what the original SELECT runs: one read-only
//     statement that returns rows (SELECT, VALUES, WITH, a reading PRAGMA,
//     EXPLAIN). A statement that writes (INSERT, UPDATE, DELETE or REPLACE,
//     with or without RETURNING) fails with kErrorNotSupported before it is
//     sent; Exec runs it, its rows dropped;
//   - transactionState() is kUnknown.
//
// The login: when the server lists `scram-sha-256`, Open proves the password
// by SCRAM-SHA-256 and opens the database by that proof, so the password
// never crosses the network, and the server must prove that it holds the
// grant's verifier; a Canceller's connection proves the grant the same way.
// Otherwise the password goes in USE (and VALIDATEUSER for the canceller) as
// it is: in the clear unless TLS protects the connection. Without TLS a peer
// on the path can strip `scram-sha-256` from the list and receive the clear
// login; DatabaseOptions::allowClearPassword = false refuses that.
//
// Several servers (DatabaseOptions::servers, the nodes of a cluster) make a
// database that outlives the loss of its server:
//   - Open tries the servers in order and keeps the first that opens the
//     database; one that cannot be reached, or whose connection fails, is
//     passed over, while a server's answer (access denied, say) is the
//     outcome.
//   - Before each request the library looks whether the server has ended the
//     connection while it was idle (it died, or restarted). Outside a
//     transaction it then connects to the next server in the list (round to
//     the first, and last to the one just lost) and opens the database again
//     with the same options: user, password, database, open flag, TLS; the
//     request then goes there, and the caller sees nothing of it.
//   - A request whose connection ends before its reply comes (the server
//     died while it ran, or the connection broke or timed out) fails with
//     kStatusUnknownOutcome and the text kUnknownOutcomeText: it may have run
//     and committed, or not. It is never sent again by this library, reads
//     included; the next request connects again as above. Rows being read
//     when their connection went are lost: their next read fails.
//   - Inside a transaction (transactionState(), or where the server does not
//     report it, a BEGIN or SAVEPOINT that began the text of an Exec and no
//     COMMIT, END or ROLLBACK since) a lost connection takes the transaction
//     with it: the database is not opened again, and every request fails
//     with kErrorTransactionLost until the Database is closed.
//   - A server may itself answer kStatusUnknownOutcome (a cluster node whose
//     leader changed while it ran the request); that is a failure as any
//     other, with the same text.
// With one server the same holds: a lost connection is made again to it.
//
// The environment variable KELM_CLIENT_EXTENSIONS=off turns the extension off
// for every Database of the process: the program then runs as a client of the
// original protocol.
//
// Threads: a Database and its Rows are used by one thread at a time. A
// Canceller is made from a Database and may be used from another thread while
// the Database runs a request: that is what it is for.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm_client.h"
#include "wire/values.h"

namespace kelm {

// The most payload bytes ExecMany puts into one bulk request; more rows go
// in further requests.
constexpr size_t kExecManyRequestBytes = 1u << 20;

// One value of a row or a parameter: NULL, a 64-bit integer, a double, a
// text (UTF-8) or a blob, with its exact bytes.
class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  template <std::integral T>
  Value(T integer) : type_(ValueType::kInteger), integer_(static_cast<int64_t>(integer)) {}
  Value(double real) : type_(ValueType::kReal), real_(real) {}
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(std::string_view text) : type_(ValueType::kText), bytes_(text) {}
  Value(std::string text) : type_(ValueType::kText), bytes_(std::move(text)) {}

  static Value FromText(std::string_view text) { return Value(text); }
  static Value FromBlob(std::string_view bytes);

  ValueType type() const { return type_; }
  bool IsNull() const { return type_ == ValueType::kNull; }
  bool IsInteger() const { return type_ == ValueType::kInteger; }
  bool IsReal() const { return type_ == ValueType::kReal; }
  bool IsText() const { return type_ == ValueType::kText; }
  bool IsBlob() const { return type_ == ValueType::kBlob; }

  // The value as sqlite3_column_int64 gives it: the integer; a REAL cut
  // toward zero (held at the int64 range); the leading integer of a TEXT or
  // BLOB ("42", " -7x", "3.9" read 42, -7, 3; held at the range; no digits
  // read 0); 0 for NULL. One exception, so that a REAL that came as text
  // reads as the REAL: a text that is wholly a number in exponent form
  // ("1.0e+20", SQLite's text of a large REAL) reads as that REAL does,
  // where sqlite3_column_int64 stops at the "e".
  int64_t AsInteger() const;
  // The value as sqlite3_column_double gives it: the real; an INTEGER
  // converted; the leading number of a TEXT or BLOB ("2.5", "1e3 m", " -.5"
  // read 2.5, 1000, -0.5; none reads 0); 0 for NULL.
  double AsReal() const;
  // The bytes of a TEXT or BLOB, as a view into this value; empty for
  // anything else (ToText converts a number).
  std::string_view AsText() const { return bytes_; }
  std::string_view AsBlob() const { return bytes_; }

  // The value as sqlite3_column_text gives it: an integer in decimal, a real
  // with 15 significant digits, the bytes of a TEXT or BLOB; "" for NULL.
  std::string ToText() const;

  // Same type and same value; reals compare by their bits (so -0.0 is not 0.0).
  bool operator==(const Value& other) const;

  // The value as the wire form reads (its bytes a view into this value).
  WireValue ToWire() const;
  static Value FromWire(const WireValue& value);

 private:
  ValueType type_ = ValueType::kNull;
  int64_t integer_ = 0;
  double real_ = 0;
  std::string bytes_;
};

using Row = std::vector<Value>;

// A parameter: a name (":a", "@a", "$a" or "?3"), or none for the next
// position, and its value. Anything a Value is made from makes a positional
// parameter, so {1, "x", nullptr} lists three.
struct Parameter {
  template <typename T>
  requires std::constructible_from<Value, T> Parameter(T&& given) : value(std::forward<T>(given)) {}
  Parameter(std::string parameterName, Value parameterValue)
      : name(std::move(parameterName)), value(std::move(parameterValue)) {}

  std::string name;
  Value value;
};

using Parameters = std::vector<Parameter>;

// Rows of parameters for ExecMany, each written in its wire form as it is
// added, so that a load of millions of rows holds their bytes and little
// else:
//   kelm::ParameterRows rows;
//   for (...) rows.AddRow(id, name, 2.5, nullptr);   // positional
//   rows.Add({{":id", 7}, {":name", "x"}});           // named, or any Parameters
class ParameterRows {
 public:
  // Appends one row of parameters.
  void Add(const Parameters& row);

  // Appends one row of positional parameters, each anything a Value is made
  // from, without making a Value of it.
  template <typename... T>
  requires(std::constructible_from<Value, const T&>&&...) void AddRow(const T&... values) {
    BeginRow(sizeof...(T));
    (AppendPositional(Wired(values)), ...);
    ends_.push_back(bytes_.size());
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes the rows take on the wire.
  size_t bytes() const { return bytes_.size(); }
  // Empties the rows, keeping the buffers for the next ones.
  void Clear();

 private:
  friend class Database;
  void BeginRow(size_t count);
  void AppendPositional(const WireValue& value);
  void AppendNamed(std::string_view name, const WireValue& value);
  // The bytes of rows `first` to `last` (not included), each its parameter
  // count and its parameters. REQUIRES: first < last <= size().
  std::string_view Span(size_t first, size_t last) const;
  // The end of the longest run of rows from `first` whose bytes stay within
  // `limit`; one row at least. REQUIRES: first < size().
  size_t RunEnd(size_t first, size_t limit) const;

  static WireValue Wired(const Value& value) { return value.ToWire(); }
  template <std::integral T>
  static WireValue Wired(T integer) {
    return WireValue{ValueType::kInteger, static_cast<int64_t>(integer), 0, {}};
  }
  static WireValue Wired(double real) { return WireValue{ValueType::kReal, 0, real, {}}; }
  static WireValue Wired(std::nullptr_t) { return WireValue{}; }
  static WireValue Wired(const char* text) { return Wired(std::string_view(text)); }
  static WireValue Wired(const std::string& text) { return Wired(std::string_view(text)); }
  static WireValue Wired(std::string_view text) { return WireValue{ValueType::kText, 0, 0, text}; }

  std::string bytes_;         // every row's parameter section, one after another
  std::vector<size_t> ends_;  // where each row ends in bytes_
};

// Whether the database's connection on the server is inside a transaction,
// as the last reply said.
enum class TransactionState {
  kUnknown,  // the server does not say (it does not list `transaction-state`)
  kNone,     // autocommit: no transaction is open
  kOpen,     // a transaction is open
  kFailed,   // a transaction is open and must be rolled back
};

// A result column: its name and its declared type ("" where SQLite has none,
// and always through the original commands).
struct Column {
  std::string name;
  std::string declaredType;
};

// What an Exec changed: changes() and last_insert_rowid() after it.
struct ExecResult {
  int64_t changes = 0;
  int64_t lastInsertRowid = 0;
};

// What the server offers, as its EXTENSIONS reply lists it; version 0 and no
// names for a server without the extension.
struct ServerExtensions {
  uint32_t version = 0;
  std::vector<std::string> names;
  bool Has(std::string_view name) const;
};

// Asks the server what it offers.
[[nodiscard]] Status DiscoverExtensions(Client& client, ServerExtensions* extensions);

// The port a kelmserver listens on unless its configuration says otherwise.
constexpr uint16_t kDefaultServerPort = 12069;

// A database whose connection was lost inside a transaction: the transaction
// is gone with it, and the handle fails every request until it is closed.
constexpr int32_t kErrorTransactionLost = -10;

// Where a server listens.
struct ServerAddress {
  std::string host;
  uint16_t port = kDefaultServerPort;
  bool operator==(const ServerAddress&) const = default;
};

// Reads a comma list of servers, "HOST[:PORT],HOST[:PORT],...", into
// *addresses; a server without a port gets `defaultPort`. Blanks around an
// item are ignored. Fails with kErrorInvalidArgument (and no addresses) for
// an empty list or item, an empty host, or a port that is not 1 to 65535.
[[nodiscard]] Status ParseServerAddresses(std::string_view text, uint16_t defaultPort,
                                          std::vector<ServerAddress>* addresses);

struct DatabaseOptions {
  // The server, when `servers` is empty.
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultServerPort;
  // Servers that serve the same databases (the nodes of a cluster), tried in
  // this order; when given, `host` and `port` are not used. See Database for
  // what happens when the server in use goes away.
  std::vector<ServerAddress> servers{};
  std::string user;
  std::string password;
  std::string database;
  int32_t openFlag = 0;                      // USE's open flag
  bool useExtensions = true;                 // false: the original commands only
  int32_t rowsPerFetch = kDefaultFetchRows;  // rows asked for per reply, the first one included
  // TLS for every connection of the database (its cancel connection too);
  // with kVerifyFull `tlsCaFile` (PEM) names the CA certificates to trust,
  // the system's when empty. They stand over the same fields of `client`.
  TlsMode tls = TlsMode::kOff;
  std::string tlsCaFile{};
  // False: the password is never sent as it is, TLS or not; Open then logs
  // in by SCRAM or fails with kErrorNotSupported before anything of the
  // password leaves the process (against a server that does not list
  // `scram-sha-256`, or with the extension turned off). True (the default):
  // SCRAM whenever the server offers it, the clear login otherwise, so that
  // servers of the original protocol stay reachable. False stands over the
  // same field of `client`.
  bool allowClearPassword = true;
  ClientOptions client{};
};

// How a Database proved its grant.
enum class LoginMethod {
  kNone,           // not opened
  kScram,          // SCRAM-SHA-256: the password never crossed the network
  kClearPassword,  // USE with the password, encrypted only by TLS if the connection has it
};

class Rows;
class Canceller;
class ExecManyStream;

class Database {
 public:
  Database() = default;
  // Closes the database on the server and the connection; any failure is
  // dropped (call Close to see it).
  ~Database();
  Database(Database&& other) noexcept = default;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Connects, asks what the server offers, and opens the database, on the
  // first of the servers that does; *out is left closed on failure (the
  // status of the last server tried, whose message names every server when
  // none could be reached).
  [[nodiscard]] static Status Open(DatabaseOptions options, Database* out);

  bool open() const { return handle_ != 0; }
  uint32_t handle() const { return handle_; }
  // The server the database was last opened on.
  const ServerAddress& server() const { return servers_[at_]; }
  // True when requests go through the extension.
  bool extended() const { return extended_; }
  // How the database's grant was proved.
  LoginMethod loginMethod() const { return login_; }
  // The transaction state after the last Exec, ExecMany or Query, as the
  // server reported it; kUnknown when it does not report it (through the
  // original commands, and from servers that do not list
  // `transaction-state`). Requests sent through client() are not seen.
  TransactionState transactionState() const { return transaction_; }
  // The connection, for raw requests.
  Client& client() { return *client_; }

  // Runs one statement (through the original commands: the text as EXEC
  // takes it) with its parameters; *result, when given, gets what it changed.
  [[nodiscard]] Status Exec(std::string_view sql, const Parameters& parameters = {},
                            ExecResult* result = nullptr);

  // Runs one statement once for each row of parameters, all or nothing:
  // outside a transaction the rows are one transaction, inside one they run
  // under a savepoint of their own, and a failing row undoes every row of the
  // call and is the call's failure. *result, when given, gets the changes
  // summed over the rows and the last insert rowid after the last. No rows:
  // nothing is sent. Sent as few bulk requests when the server lists
  // `execute-many` (several of them under one savepoint when the rows pass
  // kExecManyRequestBytes, or when the server refuses a request as too
  // large for it now: then in requests of half that size), otherwise as
  // one request per row under a savepoint of this library's.
  [[nodiscard]] Status ExecMany(std::string_view sql, const ParameterRows& rows,
                                ExecResult* result = nullptr);
  [[nodiscard]] Status ExecMany(std::string_view sql, const std::vector<Parameters>& rows,
                                ExecResult* result = nullptr);

  // ExecMany for rows made as they are sent, as a load from a file is: rows
  // added to *stream go to the server a bulk request at a time, and the
  // caller makes the next ones while the server runs the last (at most one
  // request is in flight). Starts the stream's savepoint; Finish ends it.
  // While the stream is open the Database sends nothing else (its calls
  // fail with kErrorInvalidArgument while a request is in flight), and it
  // must be neither moved nor destroyed.
  [[nodiscard]] Status BeginExecMany(std::string_view sql, ExecManyStream* stream);

  // Runs one query with its parameters and opens its rows in *rows (the rows
  // of the first reply already read).
  [[nodiscard]] Status Query(std::string_view sql, const Parameters& parameters, Rows* rows);
  [[nodiscard]] Status Query(std::string_view sql, Rows* rows) { return Query(sql, {}, rows); }

  // A second connection, entitled to this database, whose Cancel interrupts
  // what this one runs. kErrorNotSupported when the server offers no cancel.
  [[nodiscard]] Status MakeCanceller(Canceller* out) const;

  // Rolls back a transaction left open (unless the server reported none),
  // then closes the database on the server and the connection. Commit first
  // to keep the work.
  [[nodiscard]] Status Close();

 private:
  friend class Rows;
  friend class ExecManyStream;
  // Connects to servers_[at_] and opens the database there.
  Status OpenOn(size_t at);
  // Opens the database on the first server, from servers_[first] on (round
  // to the start), that does.
  Status OpenOnAny(size_t first);
  // Notes the transaction state a reply of the extension carries.
  void NoteState(const MessageHeader& reply);
  // Follows BEGIN, SAVEPOINT, COMMIT, END and ROLLBACK at the start of `sql`,
  // which ran, where the server does not report the state.
  void NoteStatement(std::string_view sql);
  // True unless no transaction is open, as far as this side knows.
  bool MayBeInTransaction() const;
  // Before a request: fails while a bulk request of a stream waits for its
  // reply, and once a lost connection took a transaction; opens the
  // database again when the connection was lost outside one.
  Status Ready();
  // ExecMany through the bulk request, `rows` from `first` to `last`: sent,
  // its reply read, or both.
  Status ExecManyRequest(std::string_view sql, const ParameterRows& rows, size_t first, size_t last,
                         ExecResult* result);
  Status SendExecMany(std::string_view sql, const ParameterRows& rows, size_t first, size_t last);
  Status ReceiveExecMany(ExecResult* result);
  // The rows as bulk requests of at most `limit` bytes (halved whenever the
  // server refuses one as too large), one after another; the caller holds
  // the savepoint.
  Status ExecManyInRequests(std::string_view sql, const ParameterRows& rows, size_t limit,
                            ExecResult* result);
  // ExecMany as one Exec per row.
  Status ExecEachRow(std::string_view sql, const ParameterRows& rows, ExecResult* result);
  // Runs `body` under a savepoint of its own, released when `body` succeeds
  // and rolled back when it fails.
  template <typename Body>
  Status UnderSavepoint(Body body);

  std::unique_ptr<Client> client_;  // on the heap, so that Rows keep it across moves of the Database
  DatabaseOptions options_;
  std::vector<ServerAddress> servers_{ServerAddress{}};  // options_.servers, or its host and port
  size_t at_ = 0;                                        // the server in use
  uint32_t handle_ = 0;
  bool lost_ = false;  // the connection was lost inside a transaction
  // Where the server does not report the state: a transaction begun by an
  // Exec, and how many savepoints deep it is when a SAVEPOINT began it.
  bool begun_ = false;
  int savepoints_ = 0;
  bool extended_ = false;
  bool cancel_ = false;
  bool executeMany_ = false;    // the server lists `execute-many`
  bool stateReported_ = false;  // the server lists `transaction-state`
  bool awaiting_ = false;       // a stream's bulk request waits for its reply
  LoginMethod login_ = LoginMethod::kNone;
  TransactionState transaction_ = TransactionState::kUnknown;
};

// The rows of one ExecMany whose rows are made while earlier ones run (see
// Database::BeginExecMany). All or nothing as ExecMany: a failure ends the
// stream (later rows are dropped, status() tells it) and Finish then undoes
// every row; a stream destroyed before Finish is undone too.
class ExecManyStream {
 public:
  ExecManyStream() = default;
  ~ExecManyStream();
  ExecManyStream(ExecManyStream&& other) noexcept;
  ExecManyStream& operator=(ExecManyStream&& other) noexcept;
  ExecManyStream(const ExecManyStream&) = delete;
  ExecManyStream& operator=(const ExecManyStream&) = delete;

  // Appends one row, as ParameterRows does, and sends the rows gathered
  // once they fill a request.
  void Add(const Parameters& row) {
    if (!Taking()) return;
    rows_.Add(row);
    if (rows_.bytes() >= kExecManyRequestBytes) Flush();
  }
  template <typename... T>
  requires(std::constructible_from<Value, const T&>&&...) void AddRow(const T&... values) {
    if (!Taking()) return;
    rows_.AddRow(values...);
    if (rows_.bytes() >= kExecManyRequestBytes) Flush();
  }

  // Ok until a row or a request failed.
  const Status& status() const { return status_; }

  // Sends what is left, waits for every reply, and releases the savepoint
  // (or undoes every row after a failure). *result, when given, gets the
  // changes summed over the rows and the last insert rowid.
  [[nodiscard]] Status Finish(ExecResult* result = nullptr);

 private:
  friend class Database;
  bool Taking() const { return db_ != nullptr && status_.ok(); }
  // Sends the rows gathered, once the reply of the request before is in.
  void Flush();
  // Reads the reply of the request in flight, if any.
  void Settle();
  // Ends the savepoint: released when `keep`, otherwise rolled back.
  Status End(bool keep);

  Database* db_ = nullptr;
  std::string sql_;
  ParameterRows rows_;  // gathered, not yet sent
  ParameterRows sent_;  // in the request in flight
  bool inFlight_ = false;
  ExecResult total_;
  Status status_;
};

// The rows of one query, read as a range:
//   for (const kelm::Row& row : rows) ...
// Rows are read reply by reply as the range goes on, and the next reply is
// asked for ahead: as soon as a reply that is not the last arrives, the FETCH
// of the next one goes out before its rows are handed over, so the server
// steps them while the caller reads these (at most one FETCH on its way per
// Database: of two Rows read in turns, the other asks when it needs to).
// Meanwhile the Database may be used as ever (Exec, Query, another Rows, raw
// requests through client()): the request first reads the reply on its way
// and keeps it for these rows. A failure ends the range when the caller
// reaches it, after every row before it; status() tells it. The query is
// finalized on the server when its last row has been read, or when the Rows
// is closed or destroyed (a reply still on its way is read and dropped
// first). A Rows must not outlive its Database.
class Rows {
 public:
  Rows() = default;
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  const std::vector<Column>& columns() const { return columns_; }

  // Reads the next row into *row; false at the end or after a failure
  // (status() then tells which).
  bool Next(Row* row);

  // Ok while rows are read and at the end; otherwise the failure that ended them.
  const Status& status() const { return status_; }

  // Reads every remaining row.
  [[nodiscard]] Status All(std::vector<Row>* rows);

  // Finalizes the query on the server if it is still open.
  [[nodiscard]] Status Close();

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const Row& operator*() const { return rows_->current_; }
    const Row* operator->() const { return &rows_->current_; }
    iterator& operator++() {
      if (!rows_->Next(&rows_->current_)) rows_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return rows_ == other.rows_; }

   private:
    friend class Rows;
    explicit iterator(Rows* rows) : rows_(rows) {}
    Rows* rows_ = nullptr;
  };
  iterator begin();
  iterator end() { return iterator(); }

 private:
  friend class Database;
  // Records the failure that ends the rows and releases the query.
  void Fail(Status status);
  bool Refill();
  // The FETCH of the next reply of rows.
  MessageHeader FetchRequest() const;

  // True while the rows' connection stands: not lost, nor made again.
  bool Connected() const { return client_ && client_->connected() && client_->connection() == connection_; }

  Client* client_ = nullptr;
  uint64_t connection_ = 0;  // client_->connection() when the query was opened
  uint32_t query_ = 0;       // open on the server; 0 once finished
  bool typed_ = false;
  bool end_ = true;  // the server has no further rows
  int32_t rowsPerFetch_ = kDefaultFetchRows;
  std::vector<Column> columns_;
  std::string payload_;  // the rows of the last reply
  size_t at_ = 0;        // the next row's offset in it (typed)
  RowBatch batch_;       // the same as original rows
  size_t batchRow_ = 0;
  Row current_;
  Status status_;
};

// Interrupts the requests of one database from a connection of its own.
class Canceller {
 public:
  // Asks the server to interrupt the database's running request and drop
  // those of it still waiting.
  [[nodiscard]] Status Cancel();

 private:
  friend class Database;
  std::unique_ptr<Client> client_;
  uint32_t handle_ = 0;
};

}  // namespace kelm
