#include "engine/replicated_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/dqlite_client.h"
#include "engine/column_names.h"
#include "engine/engine.h"
#include "engine/executor.h"
#include "engine/extension.h"
#include "engine/hardening.h"
#include "engine/on_connection.h"
#include "engine/queries.h"
#include "engine/registry.h"
#include "engine/replicated_rows.h"
#include "engine/replicated_statements.h"
#include "engine/result_set.h"
#include "engine/sql_text.h"
#include "platform/clock.h"
#include "wire/values.h"
#include "wire/wire.h"

namespace kelm::server {

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for a node's answer; a node that stays silent longer is
// taken for lost.
constexpr int kRequestTimeoutMs = 10000;
// How long a USE, or a handle opened again, looks for a leader: a new one is
// elected within a few seconds of the old one's loss.
constexpr int kLeaderWaitMs = 10000;
constexpr uint32_t kFirstLeaderPauseMs = 10;
constexpr uint32_t kLongestLeaderPauseMs = 200;
// The pauses between a busy statement's tries, doubling from the first.
constexpr uint32_t kFirstBusyPauseMs = 1;
constexpr uint32_t kLongestBusyPauseMs = 100;
// Above SQLite's highest parameter number (SQLITE_MAX_VARIABLE_NUMBER).
constexpr int kMostParameters = 32766;

// dqlite's codes for a node that is not (or no longer) the leader: the first
// refuses a request before it runs; after the second the request may or may
// not have committed.
constexpr uint64_t kNotLeader = SQLITE_IOERR | (40 << 8);
constexpr uint64_t kLeadershipLost = SQLITE_IOERR | (41 << 8);
// SQLite's SQLITE_ROW as dqlite answers it for an EXEC of a statement that
// returned a row.
constexpr uint64_t kAnotherRow = SQLITE_ROW;
// What dqlite 1.11 answers a QUERY of a statement that writes: it ran
// nothing, and the statement goes by EXEC.
constexpr std::string_view kWriteByQuery = "not an error";

constexpr char kSizeQuery[] = "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size";
constexpr char kBulkSavepoint[] = "SAVEPOINT kelm_execute_many";
constexpr char kBulkRelease[] = "RELEASE kelm_execute_many";

SqlToken FirstToken(std::string_view statement) {
  size_t position = 0;
  return NextSqlToken(statement, &position);
}

bool FirstWordIs(std::string_view statement, std::initializer_list<std::string_view> words) {
  const SqlToken first = FirstToken(statement);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return IsSqlWord(first, word); });
}

// A PRAGMA that sets something: its name is followed by "=".
bool SetsPragma(std::string_view statement) {
  size_t position = 0;
  if (!IsSqlWord(NextSqlToken(statement, &position), "pragma")) return false;
  for (;;) {
    const SqlToken token = NextSqlToken(statement, &position);
    if (token.kind == SqlTokenKind::kEnd || token.text == "(") return false;
    if (token.text == "=") return true;
  }
}

// Statements read only: they change no database.
bool ReadsOnly(std::string_view statement) {
  return FirstWordIs(statement, {"select", "values", "explain"}) ||
         (FirstWordIs(statement, {"pragma"}) && !SetsPragma(statement));
}

// Statements whose rows dqlite hands out by QUERY; anything else goes by EXEC.
bool MayReturnRows(std::string_view statement) {
  return FirstWordIs(statement, {"select", "values", "with", "pragma", "explain"});
}

// Statements that may make a database larger: all but reads, deletes and
// the transaction controls.
bool MayGrow(std::string_view statement) {
  return !ReadsOnly(statement) && !FirstWordIs(statement, {"delete", "drop", "begin", "commit", "end",
                                                           "rollback", "savepoint", "release"});
}

bool HasReturning(std::string_view statement) {
  size_t position = 0;
  for (;;) {
    const SqlToken token = NextSqlToken(statement, &position);
    if (token.kind == SqlTokenKind::kEnd) return false;
    if (IsSqlWord(token, "returning")) return true;
  }
}

// CREATE TEMP ... or CREATE TEMPORARY ...: an object that lives on the
// connection only.
bool CreatesTemporary(std::string_view statement) {
  size_t position = 0;
  if (!IsSqlWord(NextSqlToken(statement, &position), "create")) return false;
  const SqlToken second = NextSqlToken(statement, &position);
  return IsSqlWord(second, "temp") || IsSqlWord(second, "temporary");
}

// What a statement that succeeded may have done to the connection's
// transaction.
enum class TransactionEffect { kNone, kBegins, kMayEnd };

TransactionEffect EffectOn(std::string_view statement) {
  size_t position = 0;
  const SqlToken first = NextSqlToken(statement, &position);
  if (IsSqlWord(first, "begin") || IsSqlWord(first, "savepoint")) return TransactionEffect::kBegins;
  if (IsSqlWord(first, "commit") || IsSqlWord(first, "end") || IsSqlWord(first, "release") ||
      IsSqlWord(first, "rollback")) {
    return TransactionEffect::kMayEnd;
  }
  return TransactionEffect::kNone;
}

// The statements of `sql`, in order, blank ones left out. A ";" ends a
// statement where SQLite would (sqlite3_complete): not inside a trigger's
// body.
std::vector<std::string_view> SplitStatements(std::string_view sql) {
  std::vector<std::string_view> statements;
  size_t start = 0;
  size_t position = 0;
  for (;;) {
    const SqlToken token = NextSqlToken(sql, &position);
    const bool end = token.kind == SqlTokenKind::kEnd;
    if (!end && token.text != ";") continue;
    const std::string_view candidate = sql.substr(start, position - start);
    if (!end && sqlite3_complete(std::string(candidate).c_str()) == 0) continue;
    if (!SqlIsBlank(candidate)) statements.push_back(candidate);
    if (end) return statements;
    start = position;
  }
}

// A dqlite value of a request's parameter.
dqlite::Value ValueOf(const WireValue& value) {
  switch (value.type) {
    case ValueType::kInteger:
      return value.integer;
    case ValueType::kReal:
      return value.real;
    case ValueType::kText:
      return std::string(value.bytes);
    case ValueType::kBlob:
      return dqlite::Blob{std::string(value.bytes)};
    case ValueType::kNull:
      break;
  }
  return dqlite::Null{};
}

// The values of `parameters` in the order of the numbers SQLite gives the
// placeholders of `statement` (?, ?NNN, :name, @name, $name), bound as
// BindParameters binds them (engine/group_commit.h): dqlite takes values by
// position only. SQLITE_RANGE with *message when they do not fit.
int32_t PositionalValues(std::string_view statement, const std::vector<WireParameter>& parameters,
                         std::vector<dqlite::Value>* values, std::string* message) {
  // SQLite's numbering: "?" takes the next number, "?NNN" its own, a name
  // the next number at its first use.
  std::vector<std::pair<std::string, int>> names;
  int count = 0;
  size_t position = 0;
  for (;;) {
    const SqlToken token = NextSqlToken(statement, &position);
    if (token.kind == SqlTokenKind::kEnd) break;
    if (token.kind != SqlTokenKind::kOther) continue;
    const char c = token.text.front();
    if (c == '?') {
      if (token.text.size() == 1) {
        ++count;
        continue;
      }
      int number = 0;
      for (char digit : token.text.substr(1)) {
        if (digit < '0' || digit > '9' || number > kMostParameters) break;
        number = number * 10 + (digit - '0');
      }
      if (number <= 0) continue;
      count = std::max(count, number);
      names.emplace_back(std::string(token.text), number);
    } else if ((c == ':' || c == '@' || c == '$') && token.text.size() > 1) {
      const auto known = std::find_if(names.begin(), names.end(),
                                      [&](const auto& entry) { return entry.first == token.text; });
      if (known == names.end()) names.emplace_back(std::string(token.text), ++count);
    }
  }
  const auto nameOf = [&](int index) {
    for (const auto& [name, number] : names) {
      if (number == index) return name;
    }
    return "?" + std::to_string(index);
  };
  std::vector<const WireValue*> bound(static_cast<size_t>(count) + 1, nullptr);
  for (const WireParameter& parameter : parameters) {
    if (parameter.name.empty()) continue;
    const auto known = std::find_if(names.begin(), names.end(),
                                    [&](const auto& entry) { return entry.first == parameter.name; });
    if (known == names.end()) {
      *message = "no parameter named " + std::string(parameter.name);
      return SQLITE_RANGE;
    }
    if (bound[static_cast<size_t>(known->second)]) {
      *message = "two values for parameter " + nameOf(known->second);
      return SQLITE_RANGE;
    }
    bound[static_cast<size_t>(known->second)] = &parameter.value;
  }
  int next = 1;
  for (const WireParameter& parameter : parameters) {
    if (!parameter.name.empty()) continue;
    while (next <= count && bound[static_cast<size_t>(next)]) ++next;
    if (next > count) {
      *message = std::to_string(parameters.size()) + " values for " + std::to_string(count) + " parameters";
      return SQLITE_RANGE;
    }
    bound[static_cast<size_t>(next)] = &parameter.value;
  }
  values->clear();
  for (int index = 1; index <= count; ++index) {
    if (!bound[static_cast<size_t>(index)]) {
      *message = "no value for parameter " + nameOf(index);
      return SQLITE_RANGE;
    }
    values->push_back(ValueOf(*bound[static_cast<size_t>(index)]));
  }
  return SQLITE_OK;
}

}  // namespace

// An open replicated database's link to the leader. Every member is used
// under the OpenDatabase's use lock only.
class ReplicatedConnection {
 public:
  ReplicatedConnection(ReplicatedDatabases& cluster, std::string name)
      : cluster(cluster), name(std::move(name)), queue(cluster.QueueOf(this->name)) {}

  ReplicatedDatabases& cluster;
  const std::string name;                                        // the database's name in the cluster
  const std::shared_ptr<ReplicatedDatabases::WriteQueue> queue;  // its writes' group queue
  // The connection to the leader and the database opened on it; null while
  // none is open (before the first request after the leader was lost).
  std::unique_ptr<dqlite::Client> client;
  uint32_t database = 0;
  // kTransactionNone, kTransactionOpen or kTransactionFailed, as the
  // requests left it.
  uint32_t transactionState = kTransactionNone;
  // A temporary object was made: it lives on the connection only.
  bool holdsTemporary = false;
  // Why the handle is no longer of use (the leader was lost with a
  // transaction open); empty while it is.
  std::string invalid;
  int64_t lastInsertId = 0;
  RowSource rows;
  ReplicatedStatementCheck check;
};

// The rows of a query, taken into a result set batch by batch as dqlite
// sends them, so the memory account sees them before they are held.
class HeldRows {
 public:
  HeldRows(RowSource& source, RowForm form, std::shared_ptr<memory_account::Share> share)
      : source_(source), form_(form), share_(std::move(share)) {}

  // Starts again from no rows (a query run again after the leader's loss).
  void Reset() {
    set_ = std::make_unique<ResultSet>(share_);
    columns_.clear();
    status_ = SQLITE_OK;
  }
  // Takes one batch; false once a batch could not be held.
  bool Add(const dqlite::Rows& batch) {
    if (columns_.empty()) columns_ = batch.columns;
    if (status_ == SQLITE_OK) status_ = source_.AppendTo(batch, *set_, form_);
    return status_ == SQLITE_OK;
  }

  // 0, or why a batch could not be held (SQLITE_NOMEM, SQLITE_TOOBIG).
  int32_t status() const { return status_; }
  std::vector<std::string>& columns() { return columns_; }
  std::unique_ptr<ResultSet> Take() { return std::move(set_); }

 private:
  RowSource& source_;
  const RowForm form_;
  const std::shared_ptr<memory_account::Share> share_;
  std::unique_ptr<ResultSet> set_;
  std::vector<std::string> columns_;
  int32_t status_ = SQLITE_OK;
};

namespace {

// One request's run on a replicated database.
struct Run {
  Engine& engine;
  const OpenDatabasePtr& owner;  // the database, as its queries hold it
  OpenDatabase& opened;
  ReplicatedConnection& link;
  Clock::time_point busyDeadline;
  bool wrote = false;  // a statement that may write ran
};

// What one statement came to.
struct StatementResult {
  int32_t status = SQLITE_OK;  // an SQLite result code (extended), or one of the server's statuses
  std::string message;
  dqlite::ExecResult exec;
  dqlite::Rows rows;
  bool ok() const { return status == SQLITE_OK; }
};

StatementResult Failed(int32_t status, std::string message) {
  StatementResult result;
  result.status = status;
  result.message = std::move(message);
  return result;
}

// Looks for the leader through every node of the settings, connects to it
// and opens the link's database there, waiting for an election up to
// kLeaderWaitMs. `cancelled` ends the wait early.
bool OpenOnLeader(ReplicatedConnection& link, std::string* why, const std::function<bool()>& cancelled) {
  const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(kLeaderWaitMs);
  uint32_t pauseMs = kFirstLeaderPauseMs;
  *why = "no node of the cluster knows a leader";
  for (;;) {
    for (const std::string& address : link.cluster.settings().nodes) {
      std::string error;
      auto probe = dqlite::Client::Connect(address, kRequestTimeoutMs, &error);
      dqlite::NodeInfo leader;
      if (!probe) {
        *why = error;
        continue;
      }
      dqlite::Status status = probe->Leader(&leader);
      if (!status.ok() || leader.address.empty()) continue;
      auto client = leader.address == address
                        ? std::move(probe)
                        : dqlite::Client::Connect(leader.address, kRequestTimeoutMs, &error);
      if (!client) {
        *why = error;
        continue;
      }
      // A node may still name a leader that has lost its leadership (while
      // an election runs): the leader must name itself.
      dqlite::NodeInfo confirmed;
      if (probe && (!client->Leader(&confirmed).ok() || confirmed.address != leader.address)) {
        *why = "the node at " + leader.address + " named as the leader does not lead";
        continue;
      }
      uint32_t database = 0;
      status = client->Register(link.cluster.NextClientId());
      if (status.ok()) status = client->Open(link.name, &database);
      if (!status.ok()) {
        *why = "the leader at " + leader.address + " answered: " + status.message;
        continue;
      }
      link.client = std::move(client);
      link.database = database;
      return true;
    }
    if (Clock::now() >= giveUp || cancelled()) return false;
    SleepMs(pauseMs);
    pauseMs = std::min(pauseMs * 2, kLongestLeaderPauseMs);
  }
}

// Reads the database's size and notes it.
void NoteSize(ReplicatedConnection& link) {
  dqlite::Rows rows;
  if (!link.client || !link.client->QuerySql(link.database, kSizeQuery, {}, &rows).ok()) return;
  if (rows.rows.size() != 1 || rows.rows[0].size() != 1) return;
  if (const int64_t* bytes = std::get_if<int64_t>(&rows.rows[0][0])) {
    link.cluster.NoteSize(link.name, static_cast<uint64_t>(std::max<int64_t>(*bytes, 0)));
  }
}

// The link is lost: the connection ends, and a handle that had a transaction
// or temporary objects on it is no longer of use.
void Lose(ReplicatedConnection& link) {
  link.client.reset();
  if (link.transactionState != kTransactionNone || link.holdsTemporary) {
    link.invalid =
        "the cluster's leader changed while the handle had a transaction or temporary objects open; they are "
        "gone: close the handle and open the database again";
  }
  link.transactionState = kTransactionNone;
}

bool LostInFlight(const dqlite::Status& status) {
  return status.code == dqlite::Status::kConnectionLost || status.code == kLeadershipLost;
}

// Reads whether the connection has a transaction open: BEGIN succeeds only
// outside one (and is undone at once).
void ProbeTransaction(ReplicatedConnection& link) {
  dqlite::ExecResult unused;
  dqlite::Status status = link.client->ExecSql(link.database, "BEGIN", {}, &unused);
  if (status.ok()) {
    status = link.client->ExecSql(link.database, "ROLLBACK", {}, &unused);
    if (status.ok()) link.transactionState = kTransactionNone;
  } else if (link.transactionState == kTransactionNone) {
    link.transactionState = kTransactionOpen;
  }
  if (LostInFlight(status)) Lose(link);
}

// Makes sure the link has a live connection to the leader: opens the
// database again after a loss the client has not seen yet. A failure
// answers what the request gets.
std::optional<StatementResult> EnsureOpen(Run& run) {
  ReplicatedConnection& link = run.link;
  if (link.client && !link.client->Alive()) Lose(link);
  if (!link.invalid.empty()) return Failed(kStatusNoDatabase, link.invalid);
  if (link.client) return std::nullopt;
  std::string why;
  if (!OpenOnLeader(link, &why, [&run] { return CancelledWhileRunning(run.opened); })) {
    if (CancelledWhileRunning(run.opened)) return Failed(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT));
    return Failed(SQLITE_CANTOPEN, "the replicated database cannot be reached: " + why);
  }
  return std::nullopt;
}

// Notes what a statement that answered `result` did to the transaction.
void NoteTransaction(ReplicatedConnection& link, std::string_view statement, const StatementResult& result) {
  if (!link.client) return;
  if (result.ok()) {
    if (CreatesTemporary(statement)) link.holdsTemporary = true;
    switch (EffectOn(statement)) {
      case TransactionEffect::kBegins:
        if (link.transactionState == kTransactionNone) link.transactionState = kTransactionOpen;
        return;
      case TransactionEffect::kMayEnd:
        ProbeTransaction(link);
        return;
      case TransactionEffect::kNone:
        return;
    }
  }
  if (link.transactionState == kTransactionNone) return;
  // A failure may have rolled the transaction back (SQLITE_FULL, OR ROLLBACK).
  ProbeTransaction(link);
  if (link.transactionState != kTransactionNone && AsksForRollback(result.status)) {
    link.transactionState = kTransactionFailed;
  }
}

// What a statement answers before it is sent: SQLITE_INTERRUPT after a
// CANCEL, SQLITE_FULL when it may add to databases at their bound.
std::optional<StatementResult> BeforeStatement(Run& run, std::string_view statement) {
  if (CancelledWhileRunning(run.opened)) return Failed(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT));
  ReplicatedDatabases& cluster = run.link.cluster;
  if (MayGrow(statement) && cluster.Full()) {
    return Failed(SQLITE_FULL, "the replicated databases hold " + std::to_string(cluster.Bytes()) +
                                   " bytes, as much as CLUSTERMEMORYLIMIT allows (" +
                                   std::to_string(cluster.settings().memoryLimitBytes) +
                                   "); nothing that may add to them runs");
  }
  return std::nullopt;
}

// `want`: what becomes of the rows.
enum class Want {
  kNoRows,     // read and dropped (EXEC)
  kRows,       // read (QUERY): a statement that writes runs too
  kQueryOnly,  // read, and a statement that writes is refused unrun (SELECT)
};

// Runs one statement with its values on the leader, rows wanted or not.
// A statement met by another connection's write transaction is sent again
// after a pause, until the request's BUSYTIMEOUT; one the leader refused
// as no longer leader runs on the new leader when the handle may be opened
// again; a read whose connection was lost is run again likewise. Anything
// else lost in flight answers kStatusUnknownOutcome.
// `held`, for the rows wanted: where they go.
StatementResult RunStatement(Run& run, std::string_view statement,
                             const std::vector<dqlite::Value>& values = {}, Want want = Want::kNoRows,
                             HeldRows* held = nullptr) {
  ReplicatedConnection& link = run.link;
  if (std::optional<StatementResult> refused = BeforeStatement(run, statement)) return std::move(*refused);
  const std::string sql(statement);
  const bool reads = ReadsOnly(statement);
  uint32_t pauseMs = kFirstBusyPauseMs;
  // While no node runs the statement as the leader: how long it waits for
  // one, and the pause before its next try.
  std::optional<Clock::time_point> leaderDeadline;
  uint32_t leaderPauseMs = kFirstLeaderPauseMs;
  for (;;) {
    if (std::optional<StatementResult> failure = EnsureOpen(run)) return std::move(*failure);
    StatementResult result;
    dqlite::Status status;
    const auto query = [&] {
      if (!held) return link.client->QuerySql(link.database, sql, values, &result.rows);
      held->Reset();
      return link.client->QuerySql(link.database, sql, values,
                                   [held](const dqlite::Rows& batch) { return held->Add(batch); });
    };
    if (MayReturnRows(statement)) {
      status = query();
      if (status.code == SQLITE_ERROR && status.message == kWriteByQuery) {
        if (want == Want::kQueryOnly) return Failed(SQLITE_ERROR, "the statement is not a query");
        result.rows = {};
        status = link.client->ExecSql(link.database, sql, values, &result.exec);
      }
    } else {
      status = link.client->ExecSql(link.database, sql, values, &result.exec);
      if (status.code == kAnotherRow) {
        // A statement that returns rows: its rows are read (or dropped).
        result.exec = {};
        status = want != Want::kNoRows ? query() : dqlite::Status{};
      }
    }
    if (!reads && status.code != kNotLeader) run.wrote = true;
    if (status.ok()) {
      link.lastInsertId = static_cast<int64_t>(result.exec.lastInsertId);
      NoteTransaction(link, statement, result);
      return result;
    }
    if (reads && status.code == dqlite::Status::kConnectionLost &&
        status.message == dqlite::kMalformedResponse) {
      Lose(link);
      return Failed(SQLITE_TOOBIG, "a row is larger than the server reads from the cluster (" +
                                       std::to_string(dqlite::kMaxBodyBytes >> 20) + " MiB)");
    }
    if (status.code == kNotLeader || (reads && LostInFlight(status))) {
      // Nothing of it took effect: it runs on the new leader, if the handle
      // may be opened there. The first try goes at once (the new leader is
      // usually known); while leadership still moves, the next ones wait
      // for the election, up to kLeaderWaitMs.
      Lose(link);
      const Clock::time_point now = Clock::now();
      if (!leaderDeadline) {
        leaderDeadline = now + std::chrono::milliseconds(kLeaderWaitMs);
        continue;
      }
      if (CancelledWhileRunning(run.opened))
        return Failed(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT));
      if (now + std::chrono::milliseconds(leaderPauseMs) >= *leaderDeadline) {
        return Failed(SQLITE_CANTOPEN, "no node of the cluster led long enough to run the statement within " +
                                           std::to_string(kLeaderWaitMs / 1000) + " s; it did not run");
      }
      SleepMs(leaderPauseMs);
      leaderPauseMs = std::min(leaderPauseMs * 2, kLongestLeaderPauseMs);
      continue;
    }
    if (LostInFlight(status)) {
      Lose(link);
      return Failed(kStatusUnknownOutcome, std::string(kUnknownOutcomeText));
    }
    const bool busy = (status.code & 0xFF) == SQLITE_BUSY && status.code != uint64_t{SQLITE_BUSY_SNAPSHOT};
    if (busy && CancelledWhileRunning(run.opened)) {
      return Failed(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT));
    }
    if (busy && Clock::now() + std::chrono::milliseconds(pauseMs) < run.busyDeadline) {
      SleepMs(pauseMs);
      pauseMs = std::min(pauseMs * 2, kLongestBusyPauseMs);
      continue;
    }
    result.status = static_cast<int32_t>(status.code);
    result.message = std::move(status.message);
    NoteTransaction(link, statement, result);
    return result;
  }
}

// A write that may run in a group: one INSERT, UPDATE, DELETE or REPLACE
// on a handle in autocommit with nothing of its own connection in it.
bool MayJoinGroup(const Run& run, std::string_view statement) {
  const ReplicatedConnection& link = run.link;
  if (!link.invalid.empty() || link.transactionState != kTransactionNone || link.holdsTemporary) return false;
  if (!FirstWordIs(statement, {"insert", "update", "delete", "replace"})) return false;
  size_t position = 0;
  for (;;) {
    const SqlToken token = NextSqlToken(statement, &position);
    if (token.kind == SqlTokenKind::kEnd) return true;
    if (IsSqlWord(token, "changes") || IsSqlWord(token, "total_changes") ||
        IsSqlWord(token, "last_insert_rowid")) {
      return false;
    }
  }
}

// One write waiting in its database's queue, on its request's stack.
struct GroupedWrite {
  GroupedWrite(OpenDatabase& opened, std::string_view statement, const std::vector<dqlite::Value>& values)
      : opened(opened), sql(statement), values(values) {}

  enum class State {
    kWaiting,  // queued
    kDone,     // a group ran it: the result is set
    kAlone,    // it is to run alone, on its own connection
    kLead,     // it leads the next group
  };

  OpenDatabase& opened;
  const std::string sql;
  const std::vector<dqlite::Value>& values;
  // The queue's lock guards the state and the result, which the group's
  // leader sets before it signals.
  State state = State::kWaiting;
  StatementResult result;
  CondVar ready;
};

}  // namespace

struct ReplicatedDatabases::WriteQueue {
  Mutex lock;
  bool running KELM_GUARDED_BY(lock) = false;  // a group runs now
  std::deque<GroupedWrite*> waiting KELM_GUARDED_BY(lock);
};

std::shared_ptr<ReplicatedDatabases::WriteQueue> ReplicatedDatabases::QueueOf(const std::string& name) {
  MutexLock hold(lock_);
  std::shared_ptr<WriteQueue>& queue = queues_[name];
  if (!queue) queue = std::make_shared<WriteQueue>();
  return queue;
}

size_t ReplicatedDatabases::QueuedWrites(const std::string& name) {
  std::shared_ptr<WriteQueue> queue = QueueOf(name);
  MutexLock hold(queue->lock);
  return queue->waiting.size();
}

namespace {

constexpr size_t kMostGroupedWrites = 64;

// Sends `sql` on the link, again after a growing pause while it is busy,
// until the request's BUSYTIMEOUT or a CANCEL.
dqlite::Status ExecWaiting(Run& run, const char* sql) {
  uint32_t pauseMs = kFirstBusyPauseMs;
  for (;;) {
    dqlite::ExecResult unused;
    dqlite::Status status = run.link.client->ExecSql(run.link.database, sql, {}, &unused);
    if ((status.code & 0xFF) != SQLITE_BUSY || CancelledWhileRunning(run.opened) ||
        Clock::now() + std::chrono::milliseconds(pauseMs) >= run.busyDeadline) {
      return status;
    }
    SleepMs(pauseMs);
    pauseMs = std::min(pauseMs * 2, kLongestBusyPauseMs);
  }
}

// What became of one write of a group.
struct GroupOutcome {
  GroupedWrite::State state = GroupedWrite::State::kAlone;
  StatementResult result;
};

// The statements around a group's writes. The mark is made with the
// group's transaction and is there as long as that transaction lasts; each
// write runs inside a savepoint of its own, so that a write sent after one
// that ended the transaction (an OR ROLLBACK) runs in a transaction that
// nobody commits rather than committing on its own.
constexpr char kGroupBegin[] = "BEGIN IMMEDIATE; SAVEPOINT kelm_group";
constexpr char kGroupCheck[] = "RELEASE kelm_group";
constexpr char kWriteSavepoint[] = "SAVEPOINT kelm_group_write";
// The bytes of requests a group sends before it reads their answers.
constexpr size_t kGroupWindowBytes = 256 * 1024;

// Runs `group` (the leader's own write first) in one transaction on the
// leader's link, as the header says, and answers what became of each. The
// writes go to the leader without waiting for each answer (their answers
// come back in order), so a group costs about one trip to the leader for
// its writes and one replicated COMMIT.
std::vector<GroupOutcome> RunGroup(Run& run, const std::vector<GroupedWrite*>& group) {
  ReplicatedConnection& link = run.link;
  std::vector<GroupOutcome> outcomes(group.size());
  // Every write runs alone: nothing of the group committed.
  const auto alone = [&outcomes] {
    for (GroupOutcome& outcome : outcomes) outcome = GroupOutcome{};
    return std::move(outcomes);
  };
  if (std::optional<StatementResult> failure = EnsureOpen(run)) {
    // No leader within kLeaderWaitMs: every write answers so, rather than
    // each waiting as long again alone.
    if (failure->status != SQLITE_CANTOPEN) return alone();
    for (GroupOutcome& outcome : outcomes) outcome = {GroupedWrite::State::kDone, *failure};
    return outcomes;
  }
  dqlite::ExecResult unused;
  dqlite::Status status = ExecWaiting(run, kGroupBegin);
  if (!status.ok()) {
    if (LostInFlight(status) || status.code == kNotLeader) {
      Lose(link);
    } else {
      link.client->ExecSql(link.database, "ROLLBACK", {}, &unused);
    }
    return alone();
  }
  run.wrote = true;
  // The answers not read yet, oldest first: the index of the write each
  // belongs to, or none for a savepoint and for the check.
  std::deque<std::optional<size_t>> unread;
  bool lost = false;        // the link was lost: nothing of the group committed
  bool endedEarly = false;  // the group's transaction ended before its COMMIT
  const auto readAll = [&] {
    if (!lost && !link.client->Flush().ok()) lost = true;
    for (; !unread.empty(); unread.pop_front()) {
      dqlite::ExecResult result;
      if (lost) continue;
      status = link.client->ReadExecResult(&result);
      if (LostInFlight(status) || status.code == kNotLeader) {
        lost = true;
      } else if (!unread.front()) {
        endedEarly = endedEarly || !status.ok();
      } else if (status.ok()) {
        outcomes[*unread.front()].result.exec = result;
      } else {
        outcomes[*unread.front()].result =
            Failed(static_cast<int32_t>(status.code), std::move(status.message));
      }
    }
  };
  const auto queue = [&](const std::string& sql, const std::vector<dqlite::Value>& values,
                         std::optional<size_t> write) {
    dqlite::Status queued = link.client->QueueExecSql(link.database, sql, values);
    if (!queued.ok()) {
      outcomes[*write].result = Failed(static_cast<int32_t>(queued.code), std::move(queued.message));
      return;
    }
    unread.push_back(write);
    if (link.client->QueuedBytes() >= kGroupWindowBytes) readAll();
  };
  for (size_t i = 0; i < group.size(); ++i) {
    GroupedWrite& write = *group[i];
    outcomes[i].state = GroupedWrite::State::kDone;
    if (i > 0 && CancelledWhileRunning(write.opened)) {
      outcomes[i].result = Failed(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT));
      continue;
    }
    // dqlite binds the values to a text's first statement: a write with
    // values has its savepoint sent before it.
    if (write.values.empty()) {
      queue(std::string(kWriteSavepoint) + "; " + write.sql, {}, i);
    } else {
      queue(kWriteSavepoint, {}, std::nullopt);
      queue(write.sql, write.values, i);
    }
  }
  queue(kGroupCheck, {}, std::nullopt);
  readAll();
  if (lost) {
    Lose(link);
    return alone();
  }
  if (endedEarly) {
    // A write ended the transaction; what ran after it is undone here.
    status = link.client->ExecSql(link.database, "ROLLBACK", {}, &unused);
    if (LostInFlight(status)) Lose(link);
    return alone();
  }
  status = link.client->ExecSql(link.database, "COMMIT", {}, &unused);
  if (status.ok()) return outcomes;
  if (LostInFlight(status)) {
    Lose(link);
    for (GroupOutcome& outcome : outcomes) {
      if (outcome.result.ok())
        outcome.result = Failed(kStatusUnknownOutcome, std::string(kUnknownOutcomeText));
    }
    return outcomes;
  }
  // A COMMIT refused (a deferred foreign key): nothing of the group stays.
  link.client->ExecSql(link.database, "ROLLBACK", {}, &unused);
  return alone();
}

// A write that may join a group: queued behind the group that runs now, or
// leading one. Nullopt when it is to run alone.
std::optional<StatementResult> RunGrouped(Run& run, std::string_view statement,
                                          const std::vector<dqlite::Value>& values) {
  if (std::optional<StatementResult> refused = BeforeStatement(run, statement)) return refused;
  ReplicatedDatabases::WriteQueue& queue = *run.link.queue;
  GroupedWrite own(run.opened, statement, values);
  {
    MutexLock hold(queue.lock);
    if (queue.running) {
      queue.waiting.push_back(&own);
      while (own.state == GroupedWrite::State::kWaiting) own.ready.Wait(queue.lock);
      if (own.state == GroupedWrite::State::kAlone) return std::nullopt;
      if (own.state == GroupedWrite::State::kDone) return std::move(own.result);
    }
    queue.running = true;
  }
  std::vector<GroupedWrite*> group{&own};
  {
    MutexLock hold(queue.lock);
    while (!queue.waiting.empty() && group.size() < kMostGroupedWrites) {
      group.push_back(queue.waiting.front());
      queue.waiting.pop_front();
    }
  }
  std::vector<GroupOutcome> outcomes = RunGroup(run, group);
  {
    MutexLock hold(queue.lock);
    for (size_t i = 1; i < group.size(); ++i) {
      group[i]->state = outcomes[i].state;
      group[i]->result = std::move(outcomes[i].result);
      group[i]->ready.Signal();
    }
    if (queue.waiting.empty()) {
      queue.running = false;
    } else {
      GroupedWrite* next = queue.waiting.front();
      queue.waiting.pop_front();
      next->state = GroupedWrite::State::kLead;
      next->ready.Signal();
    }
  }
  if (outcomes.front().state == GroupedWrite::State::kAlone) return std::nullopt;
  return std::move(outcomes.front().result);
}

// A write: grouped when it may be, alone otherwise.
StatementResult RunWrite(Run& run, std::string_view statement,
                         const std::vector<dqlite::Value>& values = {}) {
  if (MayJoinGroup(run, statement)) {
    if (std::optional<StatementResult> result = RunGrouped(run, statement, values)) {
      if (result->ok() && FirstWordIs(statement, {"insert", "replace"}) && result->exec.rowsAffected > 0) {
        run.link.lastInsertId = static_cast<int64_t>(result->exec.lastInsertId);
      }
      return std::move(*result);
    }
  }
  return RunStatement(run, statement, values);
}

// The refusal of a text the cluster cannot run, or nullopt.
std::optional<StatementResult> Refusal(ReplicatedConnection& link, std::string_view text) {
  if (std::optional<std::string> refusal = link.check.Refusal(text)) {
    return Failed(SQLITE_AUTH, std::move(*refusal));
  }
  for (std::string_view statement : SplitStatements(text)) {
    if (HasReturning(statement)) {
      return Failed(SQLITE_AUTH, "RETURNING is not available on a replicated database");
    }
  }
  return std::nullopt;
}

// A failure reply: the primary code as the status, the extended one and the
// text in the failure form (which the original commands leave out).
Reply FailureReply(const OpenDatabase& opened, const StatementResult& result) {
  const bool serverStatus = result.status == kStatusNoDatabase || result.status == kStatusUnknownOutcome;
  const int32_t status = serverStatus ? result.status : result.status & 0xFF;
  return Reply{status, opened.handle, 0, wire::FailurePayload(result.status, result.message)};
}

// EXEC: every statement of the text in turn, up to the first that fails.
Reply ExecText(Run& run, std::string_view text) {
  if (std::optional<StatementResult> refused = Refusal(run.link, text))
    return FailureReply(run.opened, *refused);
  const std::vector<std::string_view> statements = SplitStatements(text);
  if (statements.size() == 1) {
    const StatementResult result = RunWrite(run, statements.front());
    return result.ok() ? Reply{kStatusOk, run.opened.handle} : FailureReply(run.opened, result);
  }
  for (std::string_view statement : statements) {
    const StatementResult result = RunStatement(run, statement);
    if (!result.ok()) return FailureReply(run.opened, result);
  }
  return Reply{kStatusOk, run.opened.handle};
}

// SELECT: the text's first statement, a query, read to its end into a set
// of text rows; the rest of the text runs after it, as EXEC runs it.
Reply SelectText(Run& run, std::string_view text, const ClientConnectionPtr& client) {
  const Reply refusedReply{SQLITE_ERROR, run.opened.handle};
  if (std::optional<StatementResult> refused = Refusal(run.link, text))
    return FailureReply(run.opened, *refused);
  const std::vector<std::string_view> statements = SplitStatements(text);
  if (statements.empty()) return refusedReply;
  const std::string_view first = statements.front();
  const bool select = FirstWordIs(first, {"select", "values", "with"});
  const bool alone =
      FirstWordIs(first, {"explain"}) || (FirstWordIs(first, {"pragma"}) && !SetsPragma(first));
  if (!select && !(alone && statements.size() == 1)) return refusedReply;
  HeldRows held(run.link.rows, RowForm::kText, client->memory);
  StatementResult result = RunStatement(run, first, {}, Want::kQueryOnly, &held);
  if (!result.ok()) return FailureReply(run.opened, result);
  if (held.status() != SQLITE_OK) return Reply{ClientSqlStatus(held.status()), run.opened.handle};
  // A WITH that wrote returns no columns: it was no query.
  if (held.columns().empty()) return refusedReply;
  std::unique_ptr<ResultSet> rows = held.Take();
  std::string header = ColumnHeader(UniqueColumnNames(std::move(held.columns())));
  for (size_t i = 1; i < statements.size(); ++i) {
    const StatementResult rest = RunStatement(run, statements[i]);
    if (!rest.ok()) return FailureReply(run.opened, rest);
  }
  // Complete before the query table makes it reachable.
  const uint32_t query = run.engine.queries().Add(std::move(rows), run.owner);
  return Reply{kStatusOk, run.opened.handle, query, std::move(header)};
}

// The one statement of an extension request, or a failure.
std::optional<StatementResult> OneStatement(std::string_view sql, std::string_view* statement) {
  const std::vector<std::string_view> statements = SplitStatements(sql);
  if (statements.size() > 1) return Failed(SQLITE_ERROR, "the request holds more than one statement");
  *statement = statements.empty() ? std::string_view() : statements.front();
  return std::nullopt;
}

struct ExtensionRequest {
  std::string_view statement;
  std::vector<dqlite::Value> values;
};

// Reads an EXEC or QUERY request of the extension; a failure answers why.
std::optional<StatementResult> ReadExtensionRequest(ReplicatedConnection& link, std::string_view payload,
                                                    ExtensionRequest* request) {
  std::string_view sql;
  std::vector<WireParameter> parameters;
  wire::Reader reader(payload);
  if (!reader.Request(&sql, &parameters)) {
    return Failed(SQLITE_MISUSE, "the request is not a statement and its parameters");
  }
  sql = sql.substr(0, sql.find('\0'));
  if (std::optional<StatementResult> refused = Refusal(link, sql)) return refused;
  if (std::optional<StatementResult> failure = OneStatement(sql, &request->statement)) return failure;
  std::string message;
  if (PositionalValues(request->statement, parameters, &request->values, &message) != SQLITE_OK) {
    return Failed(SQLITE_RANGE, message);
  }
  return std::nullopt;
}

Reply ExecOne(Run& run, std::string_view payload) {
  ExtensionRequest request;
  if (std::optional<StatementResult> failure = ReadExtensionRequest(run.link, payload, &request)) {
    return FailureReply(run.opened, *failure);
  }
  if (request.statement.empty()) {
    return Reply{kStatusOk, run.opened.handle, 0, ExecPayload(0, run.link.lastInsertId)};
  }
  const StatementResult result = RunWrite(run, request.statement, request.values);
  if (!result.ok()) return FailureReply(run.opened, result);
  return Reply{kStatusOk, run.opened.handle, 0,
               ExecPayload(static_cast<int64_t>(result.exec.rowsAffected), run.link.lastInsertId)};
}

// The typed column header: names and, as dqlite does not tell them, empty
// declared types.
std::string TypedHeader(const std::vector<std::string>& columns) {
  std::string header;
  wire::AppendU32(&header, static_cast<uint32_t>(columns.size()));
  for (const std::string& name : columns) {
    wire::AppendBytes(&header, name);
    wire::AppendBytes(&header, "");
  }
  return header;
}

Reply QueryOne(Run& run, std::string_view payload, int32_t rowsWanted, const ClientConnectionPtr& client) {
  ExtensionRequest request;
  if (std::optional<StatementResult> failure = ReadExtensionRequest(run.link, payload, &request)) {
    return FailureReply(run.opened, *failure);
  }
  if (request.statement.empty()) return Reply{kStatusOk, run.opened.handle, 0, TypedHeader({})};
  HeldRows held(run.link.rows, RowForm::kTyped, client->memory);
  held.Reset();
  StatementResult result = RunStatement(run, request.statement, request.values, Want::kRows, &held);
  if (!result.ok()) return FailureReply(run.opened, result);
  std::unique_ptr<ResultSet> rows = held.Take();
  const int32_t status = held.status();
  if (status == SQLITE_TOOBIG) {
    return FailureReply(run.opened,
                        Failed(SQLITE_TOOBIG, "a row is larger than one reply may carry (256 MiB)"));
  }
  if (status != SQLITE_OK) return FailureReply(run.opened, Failed(status, sqlite3_errstr(status)));
  std::string reply = TypedHeader(held.columns());
  std::string fetched;
  rows->Fetch(rowsWanted, kMaxPayload - reply.size(), &fetched);
  reply += fetched;
  if (rows->Drained()) return Reply{kStatusOk, run.opened.handle, 0, std::move(reply)};
  const uint32_t query = run.engine.queries().Add(std::move(rows), run.owner);
  return Reply{kStatusOk, run.opened.handle, query, std::move(reply)};
}

// The bulk EXEC: one statement over many parameter rows, all or nothing
// under a savepoint of its own. Met by another connection's write
// transaction outside a transaction of its own, it is undone whole and runs
// again from its first row.
Reply ExecMany(Run& run, std::string_view payload) {
  wire::Reader reader(payload);
  std::string_view sql;
  uint32_t rows = 0;
  if (!reader.BulkRequest(&sql, &rows) || !RowsWellFormed(reader, rows)) {
    return FailureReply(run.opened,
                        Failed(SQLITE_MISUSE, "the request is not a statement and its parameter rows"));
  }
  sql = sql.substr(0, sql.find('\0'));
  std::string_view statement;
  if (std::optional<StatementResult> refused = Refusal(run.link, sql))
    return FailureReply(run.opened, *refused);
  if (std::optional<StatementResult> failure = OneStatement(sql, &statement)) {
    return FailureReply(run.opened, *failure);
  }
  if (!statement.empty() && ControlsTransaction(statement)) {
    return FailureReply(run.opened,
                        Failed(SQLITE_ERROR, "a bulk EXEC cannot begin or end a transaction or savepoint"));
  }
  if (statement.empty() || rows == 0) {
    return Reply{kStatusOk, run.opened.handle, 0, ExecPayload(0, run.link.lastInsertId)};
  }
  uint32_t pauseMs = kFirstBusyPauseMs;
  for (;;) {
    const bool outermost = run.link.transactionState == kTransactionNone;
    StatementResult result = RunStatement(run, kBulkSavepoint);
    if (!result.ok()) return FailureReply(run.opened, result);
    wire::Reader rowReader(payload);
    rowReader.BulkRequest(&sql, &rows);
    int64_t changes = 0;
    std::vector<WireParameter> parameters;
    std::vector<dqlite::Value> values;
    for (uint32_t row = 0; row < rows && result.ok(); ++row) {
      uint32_t given = 0;
      rowReader.U32(&given);
      parameters.resize(given);
      for (WireParameter& parameter : parameters) rowReader.Parameter(&parameter);
      std::string message;
      if (PositionalValues(statement, parameters, &values, &message) != SQLITE_OK) {
        result = Failed(SQLITE_RANGE, message);
        break;
      }
      result = RunStatement(run, statement, values);
      changes += static_cast<int64_t>(result.exec.rowsAffected);
    }
    if (result.ok()) result = RunStatement(run, kBulkRelease);
    if (result.ok())
      return Reply{kStatusOk, run.opened.handle, 0, ExecPayload(changes, run.link.lastInsertId)};
    if (result.status == kStatusUnknownOutcome || result.status == kStatusNoDatabase ||
        result.status == SQLITE_CANTOPEN) {
      return FailureReply(run.opened, result);
    }
    RunStatement(run, outermost ? "ROLLBACK" : "ROLLBACK TO kelm_execute_many");
    if (!outermost) RunStatement(run, kBulkRelease);
    // A transaction of its own that met another's write (SQLITE_BUSY, or
    // SQLITE_BUSY_SNAPSHOT: it read before the other committed) is undone
    // and begins again, after a pause, until BUSYTIMEOUT.
    const bool busy = (result.status & 0xFF) == SQLITE_BUSY;
    if (!busy || !outermost || Clock::now() + std::chrono::milliseconds(pauseMs) >= run.busyDeadline ||
        CancelledWhileRunning(run.opened)) {
      return FailureReply(run.opened, result);
    }
    SleepMs(pauseMs);
    pauseMs = std::min(pauseMs * 2, kLongestBusyPauseMs);
  }
}

}  // namespace

void ReplicatedDatabases::NoteSize(const std::string& name, uint64_t bytes) {
  MutexLock hold(lock_);
  uint64_t& size = sizes_[name];
  total_.store(total_.load() - size + bytes);
  size = bytes;
}

bool ReplicatedDatabases::Full() const {
  return settings_.memoryLimitBytes != 0 && total_.load() >= settings_.memoryLimitBytes;
}

Reply UseReplicated(Engine& engine, const Grant& grant, const ClientConnectionPtr& client) {
  if (!engine.replicated().settings().enabled()) {
    Reply refused{SQLITE_CANTOPEN};
    refused.refusal =
        "the replicated database " + grant.databaseName + " needs a cluster, and the server has none";
    return refused;
  }
  auto link = std::make_shared<ReplicatedConnection>(engine.replicated(), grant.databaseName);
  std::shared_ptr<DatabaseFile> turns = link->rows.db() ? engine.files().Of(link->rows.db()) : nullptr;
  if (!turns) return Reply{SQLITE_NOMEM};
  std::string why;
  if (!OpenOnLeader(*link, &why, [] { return false; })) {
    Reply refused{SQLITE_CANTOPEN};
    refused.refusal = "the replicated database " + grant.databaseName + " could not be opened: " + why;
    return refused;
  }
  NoteSize(*link);
  ClientSql opened{0, std::move(turns), std::make_unique<ConnectionHistory>(engine.grants(), &grant), nullptr,
                   std::move(link)};
  client->AddProof(grant.userName, grant.password);
  return {kStatusOk, engine.registry().Register(std::move(opened), client)->handle};
}

Reply ExecuteReplicated(Engine& engine, int32_t command, std::string_view text, int32_t rowsWanted,
                        const OpenDatabasePtr& opened, const ClientConnectionPtr& client) {
  const uint64_t ticket = ArrivalTicket(*opened);
  MutexLock use(opened->useLock);
  if (opened->connectionClosed) return Reply{kStatusNoDatabase, opened->handle};
  RunningRequest running(*opened, ticket);
  const bool original = command == kCmdExec || command == kCmdSelect;
  Reply reply{SQLITE_INTERRUPT, opened->handle};
  ReplicatedConnection& link = *opened->replicated;
  if (running.dropped()) {
    reply.payload = wire::FailurePayload(SQLITE_INTERRUPT, sqlite3_errstr(SQLITE_INTERRUPT));
  } else {
    Run run{engine, opened, *opened, link,
            Clock::now() + std::chrono::milliseconds(std::max(engine.settings().busyTimeoutMs, 0))};
    switch (command) {
      case kCmdExec:
        reply = ExecText(run, text.substr(0, text.find('\0')));
        break;
      case kCmdSelect:
        reply = SelectText(run, text.substr(0, text.find('\0')), client);
        break;
      case kCmdExecOne:
        reply = ExecOne(run, text);
        break;
      case kCmdQuery:
        reply = QueryOne(run, text, rowsWanted, client);
        break;
      default:
        reply = ExecMany(run, text);
        break;
    }
    if (run.wrote && link.client) NoteSize(link);
  }
  reply.transactionState = link.transactionState;
  if (original && reply.status != kStatusOk) reply.payload.clear();
  return reply;
}

void CloseReplicated(ReplicatedConnection& link, bool commit) {
  if (link.client && link.client->Alive() && link.transactionState != kTransactionNone) {
    dqlite::ExecResult unused;
    link.client->ExecSql(link.database, commit ? "COMMIT" : "ROLLBACK", {}, &unused);
  }
  link.client.reset();
  link.transactionState = kTransactionNone;
}

bool RollBackReplicated(ReplicatedConnection& link) {
  if (!link.client || link.transactionState == kTransactionNone) return false;
  dqlite::ExecResult unused;
  link.client->ExecSql(link.database, "ROLLBACK", {}, &unused);
  link.transactionState = kTransactionNone;
  return true;
}

}  // namespace kelm::server
