// The typed client API of Kelm Server: a Database (one connection and one
// open database), typed values, parameters, queries whose rows a range-for
// reads, and cancel. It speaks the protocol's extension (docs/protocol.md)
// when the server lists it, and falls back to the original commands when it
// does not, or when the caller turns the extension off:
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
// A Database closes its database on the server when it is destroyed (a
// forgotten CLOSE cannot leak), and a Rows finalizes its query; neither
// throws. Statuses are [[nodiscard]].
//
// Through the extension every value carries its SQLite type and exact bytes,
// failures carry SQLite's message and extended result code (Status::message
// and Status::extended), parameters are bound by the server, and a query takes
// one round trip when its rows fit the first reply. Through the original
// commands (the fallback) every value arrives as TEXT (NULL reads as the
// empty text), statuses carry SQLite's general text for their code, and
// parameters are written into the SQL text as literals by this library.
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

// A request that needs what the server does not offer (cancel on a server
// without the extension).
constexpr int32_t kErrorNotSupported = -9;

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

  // The integer; a REAL cut toward zero; 0 for anything else.
  int64_t AsInteger() const;
  // The real; an INTEGER converted; 0 for anything else.
  double AsReal() const;
  // The bytes of a TEXT or BLOB; empty for anything else.
  std::string_view AsText() const { return bytes_; }
  std::string_view AsBlob() const { return bytes_; }

  // The value as SQLite's text conversion gives it (an integer in decimal, a
  // real with 15 significant digits, a blob's bytes); "" for NULL.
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
  requires std::constructible_from<Value, T> Parameter(T&& value) : value(std::forward<T>(value)) {}
  Parameter(std::string name, Value value) : name(std::move(name)), value(std::move(value)) {}

  std::string name;
  Value value;
};

using Parameters = std::vector<Parameter>;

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

struct DatabaseOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  int32_t openFlag = 0;                      // USE's open flag
  bool useExtensions = true;                 // false: the original commands only
  int32_t rowsPerFetch = kDefaultFetchRows;  // rows asked for per reply, the first one included
  ClientOptions client{};
};

class Rows;
class Canceller;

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

  // Connects, asks what the server offers, and opens the database; *out is
  // left closed on failure.
  [[nodiscard]] static Status Open(DatabaseOptions options, Database* out);

  bool open() const { return handle_ != 0; }
  uint32_t handle() const { return handle_; }
  // True when requests go through the extension.
  bool extended() const { return extended_; }
  // The connection, for raw requests.
  Client& client() { return *client_; }

  // Runs one statement (through the original commands: the text as EXEC
  // takes it) with its parameters; *result, when given, gets what it changed.
  [[nodiscard]] Status Exec(std::string_view sql, const Parameters& parameters = {},
                            ExecResult* result = nullptr);

  // Runs one query with its parameters and opens its rows in *rows (the rows
  // of the first reply already read).
  [[nodiscard]] Status Query(std::string_view sql, const Parameters& parameters, Rows* rows);
  [[nodiscard]] Status Query(std::string_view sql, Rows* rows) { return Query(sql, {}, rows); }

  // A second connection, entitled to this database, whose Cancel interrupts
  // what this one runs. kErrorNotSupported when the server offers no cancel.
  [[nodiscard]] Status MakeCanceller(Canceller* out) const;

  // Closes the database on the server and the connection.
  [[nodiscard]] Status Close();

 private:
  friend class Rows;
  std::unique_ptr<Client> client_;  // on the heap, so that Rows keep it across moves of the Database
  DatabaseOptions options_;
  uint32_t handle_ = 0;
  bool extended_ = false;
  bool cancel_ = false;
};

// The rows of one query, read as a range:
//   for (const kelm::Row& row : rows) ...
// Rows are read reply by reply as the range goes on. A failure ends the range;
// status() tells it. The query is finalized on the server when its last row
// has been read, or when the Rows is closed or destroyed. A Rows must not
// outlive its Database.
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

  Client* client_ = nullptr;
  uint32_t query_ = 0;  // open on the server; 0 once finished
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
