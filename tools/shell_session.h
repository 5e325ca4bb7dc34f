// The kelmsql shell's work on an open database: reading input, splitting it
// into statements and dot commands, running statements on the server,
// printing their rows as they arrive, and reporting failures on standard
// error.
//
// A statement that returns rows and only reads (see shell_route.h) runs as a
// query and prints its rows, batch by batch; any other runs through EXEC and
// prints nothing. Requests go through kelm::Database: the protocol's
// extension when the server offers it (typed values, SQLite's error texts,
// the one-trip query), the original commands otherwise. Interactive results
// longer than the screen go through the pager.
//
// The shell follows whether a transaction is open from the statements that
// begin and end one (BEGIN, SAVEPOINT outside a transaction, COMMIT, END,
// ROLLBACK), so that the prompt can show it and an open transaction is
// rolled back, never committed, when the shell leaves. A connection lost
// outside a transaction is made again, once, at the next statement; inside
// one, the transaction is gone with it, and the shell says so and ends.
//
// Threads: a Shell is used by the main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/kelm_database.h"
#include "tools/shell_args.h"
#include "tools/shell_cancel.h"
#include "tools/shell_diagnose.h"
#include "tools/shell_input.h"
#include "tools/shell_output.h"
#include "tools/shell_route.h"
#include "tools/shell_statements.h"

namespace shell {

// The status of work cut short by Ctrl-C; no client or server code.
constexpr int32_t kInterrupted = -1000;

// How a run of input ended.
enum class RunEnd {
  kFinished,  // the input ended
  kStopped,   // a statement or dot command failed, and the run stopped there
  kQuit,      // .quit or .exit
  kLost,      // the connection to the server failed; nothing more can run
};

// Where a run's lines come from, for its behaviour and its messages.
struct SourceInfo {
  // Shown in error messages with the line number ("line 3 of x.sql"); empty
  // shows the line alone.
  std::string name;
  // Error messages name the line of the statement.
  bool showLines = true;
  // Typed at the terminal: a failure is reported and the run goes on, Ctrl-C
  // drops what is being typed, and unfinished text at the end is dropped
  // rather than run.
  bool interactive = false;
  // How many .read commands the run is nested in.
  int depth = 0;
};

class Shell {
 public:
  // Runs statements on `database` (not owned; it must outlive the shell)
  // with the mode, batch size and error policy of `options`.
  Shell(kelm::Database* database, const ShellOptions& options);
  // Closes the files that .output and .once opened.
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Ctrl-C during a statement cancels it on the server through `watcher`
  // (not owned; it must outlive the shell, or be unset first).
  void SetCancelOnInterrupt(CancelOnInterrupt* watcher) { cancel_ = watcher; }

  // Connects *database again after its connection was lost; without one, a
  // lost connection ends the run.
  using Reconnect = std::function<kelm::Status()>;
  void SetReconnect(Reconnect reconnect) { reconnect_ = std::move(reconnect); }

  // Called after a statement or dot command when the database has been
  // opened again, on a server of the list or the same one (see
  // kelm::Database), so that what was made for the old connection (the
  // canceller) can follow.
  using Reconnected = std::function<void()>;
  void SetOnReconnected(Reconnected reconnected) { reconnected_ = std::move(reconnected); }

  // True while a transaction that the shell's statements began is open.
  bool inTransaction() const { return inTransaction_; }

  // Rolls back the open transaction, if any, before the shell leaves, and
  // says so on standard error when `say`. True when one was rolled back.
  bool RollBackOpenTransaction(bool say);

  // The names that complete `word` at the terminal: dot commands at the
  // start of a line, else SQL keywords and the database's table, view and
  // column names (asked for once, again after a statement that may change
  // them).
  std::vector<std::string> Completions(std::string_view word, bool atLineStart);

  // Runs every line of `source`. Outside an interactive run, the first
  // failure stops the run unless the options say to continue.
  RunEnd Run(LineSource* source, const SourceInfo& info);

  // True once any statement or dot command has failed.
  bool failed() const { return failed_; }

 private:
  enum class Outcome { kOk, kFailed, kStopped, kQuit, kLost };
  class CommandOutput;
  // Hands each row of a result to the callback, which returns false to stop.
  using RowHandler = std::function<bool(const kelm::Row& row)>;
  // Hands each row of a table to the callback as SQL literals, one per
  // column; false stops.
  using LiteralHandler = std::function<bool(const std::vector<std::string_view>& literals)>;

  Outcome RunStatement(const Statement& statement, const SourceInfo& info);
  kelm::Status RunQuery(const std::string& sql, const SourceInfo& info);
  // Runs `sql` through SELECT and hands its rows to `row`.
  kelm::Status ForEachRow(const std::string& sql, const RowHandler& row);
  // The first column of every row of `sql`.
  kelm::Status FirstColumn(const std::string& sql, std::vector<std::string>* values);
  // The rows of `table` (the `columns` given, in the order `order` says) as
  // SQL literals: written here from the typed values where the server sends
  // them, by SQL's quote() on the server where it sends text alone.
  kelm::Status TableLiterals(const std::string& table, const std::vector<std::string>& columns,
                             const std::string& order, const LiteralHandler& row);
  // Whether the server answers EXPLAIN and PRAGMA as queries; asked once.
  bool ServerAnswersAnyQuery();
  // The outcome of a statement or command that got `status` from the
  // server for `sql`, reported with its place.
  Outcome Settle(const kelm::Status& status, std::string_view sql, int lineNumber, const SourceInfo& info);

  Outcome RunDotCommand(const std::string& line, int lineNumber, const SourceInfo& info);
  Outcome DotRead(const std::string& path, int lineNumber, const SourceInfo& info);
  Outcome DotOutput(const std::vector<std::string>& args);
  Outcome DotNames(const std::string& query, int lineNumber, const SourceInfo& info);
  Outcome DotSchema(const std::string& pattern, int lineNumber, const SourceInfo& info);
  Outcome DotDump(const std::string& pattern, int lineNumber, const SourceInfo& info);
  Outcome DotImport(const std::vector<std::string>& args, int lineNumber, const SourceInfo& info);
  Outcome DotSeparator(const std::vector<std::string>& args);
  Outcome DotShow();
  // Before a request: connects again, once, when the connection was lost
  // outside a transaction.
  Outcome EnsureConnected(int lineNumber, const SourceInfo& info);
  // Follows BEGIN, COMMIT, ROLLBACK and their kin in `sql`, which got `status`.
  void TrackTransaction(std::string_view sql, const kelm::Status& status);
  kelm::Status Dump(const std::string& pattern, std::FILE* out);
  kelm::Status DumpTable(const std::string& name, bool isVirtual, bool withoutRowid, std::FILE* out);
  // *begun is set once the import's savepoint is open.
  kelm::Status Import(std::FILE* csv, const std::string& path, const std::string& table, int64_t skip,
                      bool* begun);
  // Writes "Error ...: TEXT" with the statement's place to standard error.
  void Report(const std::string& text, int lineNumber, const SourceInfo& info);

  // True while the connection to the server works.
  bool Connected() { return db_->client().connected(); }
  // Calls reconnected_ when the database's connection is another than the
  // last one seen.
  void NoteConnection();

  kelm::Database* db_;
  CancelOnInterrupt* cancel_ = nullptr;
  Reconnect reconnect_;
  Reconnected reconnected_;
  // The connection the shell last saw: its client and its number.
  const kelm::Client* seenClient_ = nullptr;
  uint64_t seenConnection_ = 0;
  ShellOptions options_;
  // The mode, .headers, .separator, .width, and .nullvalue: the text NULL
  // shows as (through the original commands NULL arrives as the empty text,
  // so it cannot show).
  OutputFormat format_;
  bool timer_ = false;
  bool echo_ = false;
  bool pager_ = true;
  Expanded expanded_ = Expanded::kOff;
  bool inTransaction_ = false;
  bool transactionFailed_ = false;  // the server says the open transaction must be rolled back
  // The connection was lost; the next request connects again.
  bool lost_ = false;
  // Completions: the database's names, and whether they need asking again.
  std::vector<std::string> names_;
  bool namesStale_ = true;
  std::FILE* out_ = stdout;        // where results go
  std::FILE* ownedOut_ = nullptr;  // the file .output opened, closed when replaced
  std::string outName_;            // its name, for .show
  std::FILE* onceOut_ = nullptr;   // the file .once opened, for the next command's output
  bool failed_ = false;
  int anyQuery_ = -1;  // ServerAnswersAnyQuery's answer: -1 not asked yet, 0 no, 1 yes
  SyntaxChecker syntax_;
  StatementRouter router_;
};

}  // namespace shell
