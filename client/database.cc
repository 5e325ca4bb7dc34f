// The typed API over a Client: discovery, EXEC, QUERY and the bulk EXEC
// through the extension, the original commands as the fallback, rows read
// reply by reply with the next FETCH sent ahead, the transaction state, and
// cancel from a second connection.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/kelm_database.h"
#include "client/literals.h"

namespace kelm {

namespace {

// The payload of an extension request: the SQL text and its parameters.
std::string RequestPayload(std::string_view sql, const Parameters& parameters) {
  std::vector<WireParameter> wired;
  wired.reserve(parameters.size());
  for (const Parameter& parameter : parameters) wired.push_back({parameter.name, parameter.value.ToWire()});
  std::string payload;
  wire::AppendRequest(&payload, sql, wired);
  return payload;
}

// The status of a failed reply of the extension: its code, and the message
// and extended code its payload carries (none for a handle that is not open).
Status ExtensionFailure(const Reply& reply) {
  // FromServer supplies the code and a text for it; the payload below replaces the text only when
  // it has a message of its own.
  Status status = Status::FromServer(reply.header.STATUS);
  int32_t extended = 0;
  std::string_view message;
  wire::Reader reader(reply.payload);
  if (!reply.payload.empty() && reader.Failure(&extended, &message)) {
    status.extended = extended;
    if (!message.empty()) status.message.assign(message.data(), message.size());
  }
  return status;
}

bool ExtensionsOffForProcess() {
  const char* setting = std::getenv("KELM_CLIENT_EXTENSIONS");
  // Only the exact texts "off" and "0" count: with "OFF", "false" or an empty value the extensions
  // stay on.
  return setting && (std::strcmp(setting, "off") == 0 || std::strcmp(setting, "0") == 0);
}

Status ProtocolError(std::string message) { return Status{kErrorProtocol, std::move(message)}; }

// True for a failure of the connection itself: it was lost or could not be made.
bool ConnectionFailed(const Status& status) {
  return status.code == kErrorConnect || status.code == kErrorTimeout || status.code == kErrorClosed ||
         status.code == kErrorIo;
}

// The outcome of a request that was sent, or was being sent: when its
// connection failed before the reply came, nobody knows whether it ran.
Status InFlight(Status status) {
  if (status.code == kErrorClosed || status.code == kErrorTimeout || status.code == kErrorIo) {
    return Status::FromServer(kStatusUnknownOutcome);
  }
  return status;
}

std::string AddressText(const ServerAddress& server) {
  return server.host + ":" + std::to_string(server.port);
}

// The savepoint under which ExecMany runs what takes more than one request.
constexpr std::string_view kExecManySavepoint = "kelm_exec_many";

// SQLITE_TOOBIG: also what the server answers a request too large for it.
constexpr int32_t kStatusTooBig = 18;
// SQLITE_MISUSE: also what the server answers a malformed payload.
constexpr int32_t kStatusMisuse = 21;

bool IsWord(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// True for a statement that writes, which the original SELECT refuses.
bool BeginsAsWrite(std::string_view sql) {
  const std::string_view word = LeadingWord(sql);
  return IsWord(word, "insert") || IsWord(word, "update") || IsWord(word, "delete") ||
         IsWord(word, "replace");
}

}  // namespace

// --- ParameterRows

void ParameterRows::Add(const Parameters& row) {
  BeginRow(row.size());
  for (const Parameter& parameter : row) AppendNamed(parameter.name, parameter.value.ToWire());
  ends_.push_back(bytes_.size());
}

void ParameterRows::Clear() {
  bytes_.clear();
  ends_.clear();
}

void ParameterRows::BeginRow(size_t count) { wire::AppendU32(&bytes_, static_cast<uint32_t>(count)); }

void ParameterRows::AppendPositional(const WireValue& value) {
  wire::AppendU32(&bytes_, 0);
  wire::AppendValue(&bytes_, value);
}

void ParameterRows::AppendNamed(std::string_view name, const WireValue& value) {
  wire::AppendBytes(&bytes_, name);
  wire::AppendValue(&bytes_, value);
}

std::string_view ParameterRows::Span(size_t first, size_t last) const {
  const size_t begin = first == 0 ? 0 : ends_[first - 1];
  return std::string_view(bytes_).substr(begin, ends_[last - 1] - begin);
}

size_t ParameterRows::RunEnd(size_t first, size_t limit) const {
  const size_t begin = first == 0 ? 0 : ends_[first - 1];
  size_t last = first + 1;
  while (last < ends_.size() && ends_[last] - begin <= limit) ++last;
  return last;
}

Status ParseServerAddresses(std::string_view text, uint16_t defaultPort,
                            std::vector<ServerAddress>* addresses) {
  addresses->clear();
  auto fail = [&](std::string message) {
    addresses->clear();
    return Status{kErrorInvalidArgument, std::move(message)};
  };
  auto trim = [](std::string_view part) {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    return part;
  };
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (item.empty()) return fail("an empty server in the list \"" + std::string(text) + "\"");
    ServerAddress server{std::string(item), defaultPort};
    if (const size_t colon = item.rfind(':'); colon != std::string_view::npos) {
      const std::string_view digits = item.substr(colon + 1);
      uint32_t port = 0;
      for (char c : digits) {
        if (c < '0' || c > '9' || port > 65535) {
          port = 0;
          break;
        }
        port = port * 10 + static_cast<uint32_t>(c - '0');
      }
      if (port == 0 || port > 65535) {
        return fail("the port of \"" + std::string(item) + "\" must be a number from 1 to 65535");
      }
      server.host.assign(trim(item.substr(0, colon)));
      server.port = static_cast<uint16_t>(port);
    }
    if (server.host.empty()) return fail("the server \"" + std::string(item) + "\" has no host");
    addresses->push_back(std::move(server));
    if (comma == std::string_view::npos) return Status();
    start = comma + 1;
  }
}

bool ServerExtensions::Has(std::string_view name) const {
  for (const std::string& offered : names) {
    if (offered == name) return true;
  }
  return false;
}

Status DiscoverExtensions(Client& client, ServerExtensions* extensions) {
  *extensions = ServerExtensions{};
  MessageHeader request;
  request.COMMAND = kCmdExtensions;
  Reply reply;
  Status s = client.Call(request, std::string_view(), &reply);
  // Only a failed call or a malformed list is an error. A server without extensions gives success
  // with version 0 and no names, which Open takes as a reason to fall back.
  if (!s.ok()) return s;
  // A server without the extension answers the unknown code with nothing.
  if (reply.header.STATUS != kStatusOk || reply.payload.empty()) return Status();
  wire::Reader reader(reply.payload);
  uint32_t count = 0;
  if (!reader.U32(&extensions->version) || !reader.U32(&count)) {
    *extensions = ServerExtensions{};
    return ProtocolError("the list of extensions is malformed");
  }
  // `count` comes from the server and is not used to reserve memory; a number that is too high
  // fails at the first name past the payload's end.
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name;
    if (!reader.Bytes(&name)) {
      *extensions = ServerExtensions{};
      return ProtocolError("the list of extensions is malformed");
    }
    // Copied, because `name` points into reply.payload, which is gone once this returns.
    extensions->names.emplace_back(name);
  }
  return Status();
}

// --- Database

Database::~Database() {
  // A destructor cannot report, so the status is dropped; callers who need it call Close
  // themselves.
  if (open()) (void)Close();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (open()) (void)Close();
    client_ = std::move(other.client_);
    options_ = std::move(other.options_);
    servers_ = std::move(other.servers_);
    at_ = std::exchange(other.at_, 0);
    handle_ = std::exchange(other.handle_, 0);
    lost_ = std::exchange(other.lost_, false);
    begun_ = std::exchange(other.begun_, false);
    savepoints_ = std::exchange(other.savepoints_, 0);
    extended_ = other.extended_;
    cancel_ = other.cancel_;
    executeMany_ = other.executeMany_;
    stateReported_ = other.stateReported_;
    awaiting_ = std::exchange(other.awaiting_, false);
    login_ = std::exchange(other.login_, LoginMethod::kNone);
    transaction_ = std::exchange(other.transaction_, TransactionState::kUnknown);
  }
  return *this;
}

Status Database::Open(DatabaseOptions options, Database* out) {
  *out = Database();
  Database db;
  if (options.tls != TlsMode::kOff) {
    options.client.tls = options.tls;
    options.client.tlsCaFile = options.tlsCaFile;
  }
  if (!options.allowClearPassword) options.client.allowClearPassword = false;
  if (options.servers.empty()) {
    db.servers_ = {ServerAddress{options.host, options.port}};
  } else {
    db.servers_ = options.servers;
  }
  db.client_ = std::make_unique<Client>(options.client);
  db.options_ = std::move(options);
  Status s = db.OpenOnAny(0);
  if (!s.ok()) return s;
  *out = std::move(db);
  return Status();
}

Status Database::OpenOn(size_t at) {
  const ServerAddress& server = servers_[at];
  Status s = client_->Connect(server.host, server.port);
  extended_ = cancel_ = executeMany_ = stateReported_ = false;
  login_ = LoginMethod::kNone;
  if (s.ok() && options_.useExtensions && !ExtensionsOffForProcess()) {
    ServerExtensions offered;
    s = DiscoverExtensions(*client_, &offered);
    extended_ = offered.version >= 1 && offered.Has("typed-values") && offered.Has("error-texts") &&
                offered.Has("parameters") && offered.Has("one-trip-query");
    cancel_ = offered.version >= 1 && offered.Has("cancel");
    executeMany_ = extended_ && offered.Has("execute-many");
    stateReported_ = extended_ && offered.Has("transaction-state");
    if (offered.version >= 1 && offered.Has("scram-sha-256")) login_ = LoginMethod::kScram;
  }
  uint32_t handle = 0;
  if (!s.ok()) {
    // Not connected, or the list of extensions failed.
  } else if (login_ == LoginMethod::kScram) {
    s = client_->ProveByScram(options_.user, options_.password, options_.database);
    if (s.ok()) s = client_->UseProved(options_.user, options_.database, &handle, options_.openFlag);
  } else if (!options_.client.allowClearPassword) {
    s = Status{kErrorNotSupported,
               options_.useExtensions && !ExtensionsOffForProcess()
                   ? "the server offers no SCRAM login, and the password may not be sent as it is "
                     "(allowClearPassword is false)"
                   : "the extension is off, so there is no SCRAM login, and the password may not be sent "
                     "as it is (allowClearPassword is false)"};
  } else {
    login_ = LoginMethod::kClearPassword;
    s = client_->Use(options_.user, options_.password, options_.database, &handle, options_.openFlag);
  }
  if (!s.ok()) {
    client_->CloseSocket();
    return s;
  }
  at_ = at;
  handle_ = handle;
  lost_ = begun_ = false;
  savepoints_ = 0;
  // A database just opened is in no transaction.
  transaction_ = stateReported_ ? TransactionState::kNone : TransactionState::kUnknown;
  return Status();
}

Status Database::OpenOnAny(size_t first) {
  Status s;
  std::string failures;
  for (size_t i = 0; i < servers_.size(); ++i) {
    const size_t at = (first + i) % servers_.size();
    s = OpenOn(at);
    // A server's answer (access denied, say) is the outcome; a server that
    // cannot be reached is passed over.
    if (!ConnectionFailed(s)) return s;
    failures += (failures.empty() ? "" : "; ") + AddressText(servers_[at]) + ": " + s.message;
  }
  if (servers_.size() > 1) s.message = "no server could be reached: " + failures;
  return s;
}

Status Database::Ready() {
  if (!open()) return Status{kErrorNotConnected, "the database is not open"};
  if (lost_) {
    return Status{kErrorTransactionLost,
                  "the connection to the server was lost inside a transaction, which is gone with it: "
                  "close the database"};
  }
  if (awaiting_) return Status{kErrorInvalidArgument, "an ExecManyStream's request waits for its reply"};
  if (client_->Idle()) return Status();
  // The connection was lost since the last reply: what a transaction did is
  // gone with it, while a database in autocommit lost nothing.
  if (MayBeInTransaction()) {
    lost_ = true;
    return Ready();
  }
  return OpenOnAny((at_ + 1) % servers_.size());
}

bool Database::MayBeInTransaction() const {
  return stateReported_ ? transaction_ != TransactionState::kNone : begun_;
}

void Database::NoteStatement(std::string_view sql) {
  if (stateReported_) return;
  const std::string_view word = LeadingWord(sql);
  auto next = [&](std::string_view after) {
    return LeadingWord(sql.substr(static_cast<size_t>(after.data() - sql.data()) + after.size()));
  };
  if (IsWord(word, "begin")) {
    begun_ = true;
    savepoints_ = 0;
  } else if (IsWord(word, "savepoint")) {
    // A SAVEPOINT outside a transaction begins one, which the RELEASE of
    // that savepoint ends.
    if (!begun_) {
      begun_ = true;
      savepoints_ = 1;
    } else if (savepoints_ > 0) {
      ++savepoints_;
    }
  } else if (IsWord(word, "release")) {
    // RELEASE of an outer savepoint releases the inner ones too, which this
    // count does not see: the transaction is then taken as still open.
    if (savepoints_ > 0 && --savepoints_ == 0) begun_ = false;
  } else if (IsWord(word, "commit") || IsWord(word, "end")) {
    begun_ = false;
    savepoints_ = 0;
  } else if (IsWord(word, "rollback")) {
    // ROLLBACK [TRANSACTION] TO a savepoint keeps the transaction.
    std::string_view second = next(word);
    if (IsWord(second, "transaction")) second = next(second);
    if (!IsWord(second, "to")) {
      begun_ = false;
      savepoints_ = 0;
    }
  }
}

void Database::NoteState(const MessageHeader& reply) {
  // A request answered before it reached the connection (refused as too
  // large, malformed, or for a handle not open) never ran and carries 0
  // whatever the state; SQLite's own failures of those codes end no
  // transaction either. The state stays as it was.
  if (!stateReported_ || reply.STATUS == kStatusTooBig || reply.STATUS == kStatusMisuse ||
      reply.STATUS == kStatusNoDatabase) {
    return;
  }
  switch (reply.RESERVED1) {
    case 0:
      transaction_ = TransactionState::kNone;
      break;
    case 1:
      transaction_ = TransactionState::kOpen;
      break;
    case 2:
      transaction_ = TransactionState::kFailed;
      break;
    default:
      transaction_ = TransactionState::kUnknown;
  }
}

Status Database::Close() {
  if (!client_) return Status{kErrorNotConnected, "the database is not open"};
  // CLOSE, which DISCONNECT runs, commits an open transaction: what was left
  // open is rolled back first, as a database server's clients do. The
  // ROLLBACK fails harmlessly when no transaction is open.
  // A stream's reply still on its way is read first, so that the ROLLBACK
  // pairs with its own.
  if (awaiting_ && client_->connected()) (void)ReceiveExecMany(nullptr);
  if (open() && !lost_ && client_->Idle() && transaction_ != TransactionState::kNone) (void)Exec("ROLLBACK");
  const uint32_t handle = std::exchange(handle_, 0);
  Status s = client_->connected() ? client_->Disconnect(handle) : Status();
  client_->CloseSocket();
  return s;
}

Status Database::Exec(std::string_view sql, const Parameters& parameters, ExecResult* result) {
  if (result) *result = ExecResult{};
  if (Status ready = Ready(); !ready.ok()) return ready;
  if (!extended_) {
    std::string text;
    Status s = InlineParameters(sql, parameters, &text);
    if (s.ok()) s = InFlight(client_->Exec(handle_, text));
    if (s.ok()) NoteStatement(sql);
    if (!s.ok() || !result) return s;
    // What the statement changed, asked for afterwards.
    ResultSet counts;
    s = InFlight(client_->QueryAll(handle_, "SELECT changes(), last_insert_rowid()", &counts));
    if (s.ok() && counts.rows.size() == 1 && counts.rows[0].size() == 2) {
      result->changes = std::strtoll(counts.rows[0][0].c_str(), nullptr, 10);
      result->lastInsertRowid = std::strtoll(counts.rows[0][1].c_str(), nullptr, 10);
    }
    return s;
  }
  const std::string payload = RequestPayload(sql, parameters);
  MessageHeader request;
  request.COMMAND = kCmdExecOne;
  request.DBHANDLE = handle_;
  Reply reply;
  Status s = InFlight(client_->Call(request, payload, &reply));
  if (!s.ok()) return s;
  NoteState(reply.header);
  if (reply.header.STATUS != kStatusOk) return ExtensionFailure(reply);
  NoteStatement(sql);
  if (reply.payload.size() != 16) return ProtocolError("EXEC's reply does not carry changes and rowid");
  if (result) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(reply.payload.data());
    result->changes = static_cast<int64_t>(wire::Get64(bytes));
    result->lastInsertRowid = static_cast<int64_t>(wire::Get64(bytes + 8));
  }
  return Status();
}

Status Database::Query(std::string_view sql, const Parameters& parameters, Rows* rows) {
  *rows = Rows();
  if (Status ready = Ready(); !ready.ok()) return ready;
  rows->client_ = client_.get();
  rows->connection_ = client_->connection();
  rows->rowsPerFetch_ = std::max(options_.rowsPerFetch, 1);
  if (!extended_) {
    if (BeginsAsWrite(sql)) {
      return Status{kErrorNotSupported,
                    "the server offers no extension, and the original SELECT runs no statement that writes: "
                    "its rows (RETURNING) cannot be read; Exec runs it"};
    }
    std::string text;
    Status s = InlineParameters(sql, parameters, &text);
    kelm::Query query;
    if (s.ok()) s = InFlight(client_->Select(handle_, text, &query));
    rows->query_ = query.handle;
    if (!s.ok()) {
      (void)rows->Close();
      return s;
    }
    rows->end_ = false;
    for (std::string& name : query.columns) rows->columns_.push_back(Column{std::move(name), ""});
    return Status();
  }
  const std::string payload = RequestPayload(sql, parameters);
  MessageHeader request;
  request.COMMAND = kCmdQuery;
  request.DBHANDLE = handle_;
  request.ROWCOUNT = rows->rowsPerFetch_;
  Reply reply;
  Status s = InFlight(client_->Call(request, payload, &reply));
  if (!s.ok()) return s;
  NoteState(reply.header);
  if (reply.header.STATUS != kStatusOk) return ExtensionFailure(reply);
  rows->typed_ = true;
  rows->query_ = reply.header.QUERYHANDLE;
  rows->end_ = rows->query_ == 0;
  wire::Reader reader(reply.payload);
  uint32_t count = 0;
  bool good = reader.U32(&count) && count <= reply.payload.size();
  for (uint32_t i = 0; good && i < count; ++i) {
    std::string_view name, declared;
    good = reader.Bytes(&name) && reader.Bytes(&declared);
    if (good) rows->columns_.push_back(Column{std::string(name), std::string(declared)});
  }
  if (!good) {
    (void)rows->Close();
    return ProtocolError("QUERY's column header is malformed");
  }
  rows->payload_ = std::move(reply.payload);
  rows->at_ = reader.position();
  // The server steps the next rows while the caller reads these.
  if (!rows->end_) (void)client_->SendAhead(rows->FetchRequest());
  return Status();
}

template <typename Body>
Status Database::UnderSavepoint(Body body) {
  const std::string name(kExecManySavepoint);
  Status s = Exec("SAVEPOINT " + name);
  if (!s.ok()) return s;
  s = body();
  // Outside a transaction the release commits, and may fail: then the rows
  // are undone as for a failing row.
  if (s.ok()) s = Exec("RELEASE " + name);
  if (!s.ok()) {
    // The failure is the call's; undoing cannot fail but by the connection,
    // which the failure already tells, or by SQLite having rolled back the
    // transaction already (no such savepoint).
    (void)Exec("ROLLBACK TO " + name);
    (void)Exec("RELEASE " + name);
  }
  return s;
}

Status Database::ExecMany(std::string_view sql, const std::vector<Parameters>& rows, ExecResult* result) {
  ParameterRows encoded;
  for (const Parameters& row : rows) encoded.Add(row);
  return ExecMany(sql, encoded, result);
}

Status Database::ExecMany(std::string_view sql, const ParameterRows& rows, ExecResult* result) {
  if (result) *result = ExecResult{};
  if (Status ready = Ready(); !ready.ok()) return ready;
  if (rows.empty()) return Status();
  if (!executeMany_) return UnderSavepoint([&] { return ExecEachRow(sql, rows, result); });
  // All the rows in one request when they fit one; a request refused as too
  // large for the server's memory share (which runs nothing) is sent again
  // as requests of half its size.
  size_t limit = kExecManyRequestBytes;
  if (rows.RunEnd(0, limit) == rows.size()) {
    Status s = ExecManyRequest(sql, rows, 0, rows.size(), result);
    if (s.code != kStatusTooBig || rows.size() == 1) return s;
    limit = rows.Span(0, rows.size()).size() / 2;
  }
  // Several requests, all or nothing under one savepoint.
  return UnderSavepoint([&] { return ExecManyInRequests(sql, rows, limit, result); });
}

Status Database::ExecManyInRequests(std::string_view sql, const ParameterRows& rows, size_t limit,
                                    ExecResult* result) {
  ExecResult part;
  for (size_t first = 0; first < rows.size();) {
    const size_t last = rows.RunEnd(first, limit);
    Status s = ExecManyRequest(sql, rows, first, last, result ? &part : nullptr);
    if (s.code == kStatusTooBig && last - first > 1) {
      limit = rows.Span(first, last).size() / 2;
      continue;
    }
    if (!s.ok()) return s;
    if (result) {
      result->changes += part.changes;
      result->lastInsertRowid = part.lastInsertRowid;
    }
    first = last;
  }
  return Status();
}

Status Database::ExecManyRequest(std::string_view sql, const ParameterRows& rows, size_t first, size_t last,
                                 ExecResult* result) {
  Status s = SendExecMany(sql, rows, first, last);
  return s.ok() ? ReceiveExecMany(result) : s;
}

Status Database::SendExecMany(std::string_view sql, const ParameterRows& rows, size_t first, size_t last) {
  const std::string_view span = rows.Span(first, last);
  std::string payload;
  payload.reserve(8 + sql.size() + span.size());
  wire::AppendBytes(&payload, sql);
  wire::AppendU32(&payload, static_cast<uint32_t>(last - first));
  payload.append(span);
  MessageHeader request;
  request.COMMAND = kCmdExecMany;
  request.DBHANDLE = handle_;
  Status s = InFlight(client_->Send(request, payload));
  awaiting_ = s.ok();
  return s;
}

Status Database::ReceiveExecMany(ExecResult* result) {
  awaiting_ = false;
  Reply reply;
  Status s = InFlight(client_->ReadReply(&reply));
  if (!s.ok()) return s;
  NoteState(reply.header);
  if (reply.header.STATUS != kStatusOk) return ExtensionFailure(reply);
  if (reply.payload.size() != 16)
    return ProtocolError("the bulk EXEC's reply does not carry changes and rowid");
  if (result) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(reply.payload.data());
    result->changes = static_cast<int64_t>(wire::Get64(bytes));
    result->lastInsertRowid = static_cast<int64_t>(wire::Get64(bytes + 8));
  }
  return Status();
}

Status Database::ExecEachRow(std::string_view sql, const ParameterRows& rows, ExecResult* result) {
  Parameters parameters;
  ExecResult one;
  for (size_t row = 0; row < rows.size(); ++row) {
    // The rows are this library's own encoding, read back.
    wire::Reader reader(rows.Span(row, row + 1));
    uint32_t count = 0;
    (void)reader.U32(&count);
    parameters.clear();
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view name;
      WireValue value;
      (void)reader.Bytes(&name);
      (void)reader.Value(&value);
      parameters.emplace_back(std::string(name), Value::FromWire(value));
    }
    Status s = Exec(sql, parameters, result ? &one : nullptr);
    if (!s.ok()) return s;
    if (result) {
      result->changes += one.changes;
      result->lastInsertRowid = one.lastInsertRowid;
    }
  }
  return Status();
}

// --- ExecManyStream

Status Database::BeginExecMany(std::string_view sql, ExecManyStream* stream) {
  *stream = ExecManyStream();
  if (Status ready = Ready(); !ready.ok()) return ready;
  Status s = Exec("SAVEPOINT " + std::string(kExecManySavepoint));
  if (!s.ok()) return s;
  stream->db_ = this;
  stream->sql_.assign(sql.data(), sql.size());
  return Status();
}

ExecManyStream::~ExecManyStream() {
  if (db_) (void)End(false);
}

ExecManyStream::ExecManyStream(ExecManyStream&& other) noexcept { *this = std::move(other); }

ExecManyStream& ExecManyStream::operator=(ExecManyStream&& other) noexcept {
  if (this != &other) {
    if (db_) (void)End(false);
    db_ = std::exchange(other.db_, nullptr);
    sql_ = std::move(other.sql_);
    rows_ = std::move(other.rows_);
    sent_ = std::move(other.sent_);
    inFlight_ = std::exchange(other.inFlight_, false);
    total_ = std::exchange(other.total_, ExecResult{});
    status_ = std::move(other.status_);
  }
  return *this;
}

void ExecManyStream::Settle() {
  if (!inFlight_) return;
  inFlight_ = false;
  ExecResult part;
  Status s = db_->ReceiveExecMany(&part);
  // Refused unrun as too large for the server now: again in halves.
  if (s.code == kStatusTooBig && sent_.size() > 1) {
    part = ExecResult{};
    s = db_->ExecManyInRequests(sql_, sent_, sent_.bytes() / 2, &part);
  }
  if (!s.ok()) {
    status_ = std::move(s);
    return;
  }
  total_.changes += part.changes;
  total_.lastInsertRowid = part.lastInsertRowid;
}

void ExecManyStream::Flush() {
  Settle();
  if (!status_.ok() || rows_.empty()) return;
  if (!db_->executeMany_) {
    ExecResult part;
    status_ = db_->ExecEachRow(sql_, rows_, &part);
    total_.changes += part.changes;
    total_.lastInsertRowid = part.lastInsertRowid;
    rows_.Clear();
    return;
  }
  // The next rows are made while the server runs these.
  std::swap(rows_, sent_);
  rows_.Clear();
  status_ = db_->SendExecMany(sql_, sent_, 0, sent_.size());
  inFlight_ = status_.ok();
}

Status ExecManyStream::End(bool keep) {
  Database* db = std::exchange(db_, nullptr);
  if (inFlight_) {
    inFlight_ = false;
    (void)db->ReceiveExecMany(nullptr);
  }
  rows_.Clear();
  sent_.Clear();
  const std::string name(kExecManySavepoint);
  Status s = keep ? db->Exec("RELEASE " + name) : Status();
  if (!keep || !s.ok()) {
    (void)db->Exec("ROLLBACK TO " + name);
    (void)db->Exec("RELEASE " + name);
  }
  return s;
}

Status ExecManyStream::Finish(ExecResult* result) {
  if (result) *result = ExecResult{};
  if (!db_) return Status{kErrorInvalidArgument, "the stream is not open"};
  Flush();
  Settle();
  Status s = status_;
  const Status ended = End(s.ok());
  if (s.ok()) s = ended;
  if (s.ok() && result) *result = total_;
  status_ = s;
  return s;
}

Status Database::MakeCanceller(Canceller* out) const {
  out->client_.reset();
  out->handle_ = 0;
  if (!open()) return Status{kErrorNotConnected, "the database is not open"};
  if (!cancel_) return Status{kErrorNotSupported, "the server offers no cancel"};
  auto client = std::make_unique<Client>(options_.client);
  Status s = client->Connect(server().host, server().port);
  // The second connection proves the grant, as this one did, or the server
  // would answer its CANCEL as for a handle it does not know.
  if (s.ok()) {
    s = login_ == LoginMethod::kScram
            ? client->ProveByScram(options_.user, options_.password, options_.database)
            : client->ValidateUser(options_.user, options_.password);
  }
  if (!s.ok()) return s;
  out->client_ = std::move(client);
  out->handle_ = handle_;
  return Status();
}

// --- Rows

Rows::~Rows() { (void)Close(); }

Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    client_ = std::exchange(other.client_, nullptr);
    connection_ = std::exchange(other.connection_, 0);
    query_ = std::exchange(other.query_, 0);
    typed_ = other.typed_;
    end_ = std::exchange(other.end_, true);
    rowsPerFetch_ = other.rowsPerFetch_;
    columns_ = std::move(other.columns_);
    payload_ = std::move(other.payload_);
    at_ = std::exchange(other.at_, 0);
    batch_ = std::move(other.batch_);
    batchRow_ = std::exchange(other.batchRow_, 0);
    current_ = std::move(other.current_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Status Rows::Close() {
  end_ = true;
  payload_.clear();
  at_ = 0;
  batch_.Clear();
  batchRow_ = 0;
  const uint32_t query = std::exchange(query_, 0);
  if (query == 0 || !Connected()) return Status();
  // FINALIZE first drops the reply of a FETCH still on its way.
  return InFlight(client_->Finalize(query));
}

MessageHeader Rows::FetchRequest() const {
  MessageHeader request;
  request.COMMAND = kCmdFetch;
  request.QUERYHANDLE = query_;
  request.ROWCOUNT = rowsPerFetch_;
  return request;
}

void Rows::Fail(Status status) {
  // The first failure is kept, as later ones are usually its consequences.
  if (status_.ok()) status_ = std::move(status);
  // The rows have failed already; a failure to release them adds nothing.
  (void)Close();
}

// Reads the next reply of rows; false when there is none.
bool Rows::Refill() {
  if (!status_.ok() || end_ || query_ == 0 || !client_) return false;
  if (!Connected()) {
    Fail(Status{kErrorClosed, "the connection the rows were read through was lost"});
    return false;
  }
  bool atEnd = false;
  if (typed_) {
    // Typed rows hold any byte, so they are not split at terminators. The
    // reply may be that of the FETCH sent ahead; the next goes ahead in turn.
    Reply reply;
    reply.payload.swap(payload_);  // the last reply's buffer serves this one
    Status s = InFlight(client_->FetchAhead(FetchRequest(), &reply));
    // A streaming query's failure after its first reply comes with the
    // FETCH that reaches it, in the extension's failure form.
    if (s.ok() && reply.header.STATUS != kStatusOk && reply.header.STATUS != kStatusEndOfRows) {
      s = ExtensionFailure(reply);
    }
    if (!s.ok()) {
      Fail(s);
      return false;
    }
    payload_.swap(reply.payload);
    at_ = 0;
    atEnd = reply.header.STATUS == kStatusEndOfRows;
  } else {
    Status s = InFlight(client_->FetchAhead(kelm::Query{query_, 0, std::vector<std::string>(columns_.size())},
                                            rowsPerFetch_, &batch_));
    if (!s.ok()) {
      Fail(s);
      return false;
    }
    batchRow_ = 0;
    atEnd = batch_.reachedEnd();
  }
  if (!atEnd && (typed_ ? payload_.empty() : batch_.rows() == 0)) {
    Fail(ProtocolError("FETCH delivered no rows without reaching the end"));
    return false;
  }
  if (atEnd) {
    // Nothing further: the query is released at once.
    const uint32_t query = std::exchange(query_, 0);
    end_ = true;
    Status s = InFlight(client_->Finalize(query));
    if (!s.ok()) status_ = s;
  }
  return true;
}

bool Rows::Next(Row* row) {
  row->clear();
  for (;;) {
    if (!status_.ok()) return false;
    if (typed_ && at_ < payload_.size()) {
      wire::Reader reader(std::string_view(payload_).substr(at_));
      row->reserve(columns_.size());
      for (size_t column = 0; column < columns_.size(); ++column) {
        WireValue value;
        if (!reader.Value(&value)) {
          Fail(ProtocolError("a row of the reply is malformed"));
          row->clear();
          return false;
        }
        row->push_back(Value::FromWire(value));
      }
      at_ += reader.position();
      return true;
    }
    if (!typed_ && batchRow_ < batch_.rows()) {
      row->reserve(columns_.size());
      for (size_t column = 0; column < columns_.size(); ++column)
        row->emplace_back(batch_.value(batchRow_, column));
      ++batchRow_;
      return true;
    }
    if (!Refill()) return false;
  }
}

Rows::iterator Rows::begin() {
  // Reads a row itself, so a second begin() goes on from the next row and does not start over.
  if (!Next(&current_)) return end();
  return iterator(this);
}

Status Rows::All(std::vector<Row>* rows) {
  // Reused after each move, which is fine because Next clears it first. Rows are added to what
  // *rows already holds, and those read before a failure stay there; the status tells an end from
  // a failure.
  Row row;
  while (Next(&row)) rows->push_back(std::move(row));
  return status_;
}

// --- Canceller

Status Canceller::Cancel() {
  if (!client_) return Status{kErrorNotConnected, "the canceller is not connected"};
  MessageHeader request;
  request.COMMAND = kCmdCancel;
  request.DBHANDLE = handle_;
  Reply reply;
  // Runs on the canceller's own connection, so it does not wait for the reply the Database is
  // waiting for.
  Status s = client_->Call(request, std::string_view(), &reply);
  if (!s.ok()) return s;
  return Status::FromServer(reply.header.STATUS);
}

}  // namespace kelm
