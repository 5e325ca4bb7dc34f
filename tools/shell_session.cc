#include "tools/shell_session.h"

#include <errno.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "client/literals.h"
#include "tools/shell_catalog.h"
#include "tools/shell_pager.h"
#include "tools/shell_progress.h"
#include "tools/shell_sqlite_text.h"

namespace shell {
namespace {

// .read files may read others, but a file that reads itself must end.
constexpr int kMaxReadDepth = 16;

// The widest .width a column may be given.
constexpr long kMaxWidth = 1000000;

constexpr char kDotHelp[] =
    ".bail on|off          stop a script at the first error (on by default)\n"
    ".dump [TABLE]         write SQL that rebuilds the tables matching TABLE, or all\n"
    ".echo on|off          write each command before it runs\n"
    ".expanded on|off|auto one line per column; auto: for rows wider than the terminal\n"
    ".headers on|off       show column names (on by default)\n"
    ".help                 show this text\n"
    ".import [--csv] [--skip N] FILE TABLE\n"
    "                      insert the rows of the CSV file FILE into TABLE, which is\n"
    "                      made from the file's first row when it does not exist;\n"
    "                      --skip N leaves out the first N records\n"
    ".indexes [TABLE]      list the indexes of the tables matching TABLE, or all\n"
    ".mode [MODE [TABLE]]  show or set the output mode: table box csv tsv json line\n"
    "                      list tabs column markdown html insert (INSERTs into TABLE)\n"
    "                      quote\n"
    ".nullvalue TEXT       the text NULL shows as (empty by default)\n"
    ".once FILE            send the next command's output to FILE\n"
    ".output [FILE]        send results to FILE, or back to standard output\n"
    ".pager on|off         page long results at the terminal through $PAGER\n"
    ".print TEXT...        write TEXT\n"
    ".quit, .exit          leave the shell\n"
    ".read FILE            run the statements and dot commands of FILE\n"
    ".schema [PATTERN]     show the CREATE statements of matching objects, or all\n"
    ".separator COL [ROW]  the separators of the list, csv and quote modes (\\t, \\n...)\n"
    ".show                 show the current settings\n"
    ".tables [PATTERN]     list the tables and views matching PATTERN, or all\n"
    ".timer on|off         show each statement's run time on standard error\n"
    ".width N...           column and markdown: the columns' widths (negative: align\n"
    "                      right; 0: as wide as the values); none resets them\n"
    "\n"
    "Statements end with \";\" and may span lines. Statements that return rows\n"
    "and only read (SELECT, VALUES, WITH, EXPLAIN, PRAGMA table_info(t), ...)\n"
    "print their rows; other statements print nothing when they succeed.\n"
    "PATTERN and TABLE are LIKE patterns (%, _). Blobs show as X'...'. A server\n"
    "without the protocol's extension sends every value as text, NULL as ''.\n";

// The dot commands, for completion at the terminal.
constexpr const char* kDotCommands[] = {
    ".bail",    ".dump",   ".echo",      ".exit", ".expanded", ".headers", ".help",  ".import",
    ".indexes", ".mode",   ".nullvalue", ".once", ".output",   ".pager",   ".print", ".quit",
    ".read",    ".schema", ".separator", ".show", ".tables",   ".timer",   ".width",
};

// `word`, or the one dot command that it begins; as it is when none or
// several begin with it.
std::string FullDotCommand(const std::string& word) {
  const char* found = nullptr;
  for (const char* command : kDotCommands) {
    const std::string_view name(command);
    if (name == word) return word;
    if (name.substr(0, word.size()) == word) found = found ? "" : command;
  }
  return found && *found && word.size() > 1 ? std::string(found) : word;
}

// The database's names, for completion: tables, views and their columns.
constexpr char kNamesQuery[] =
    "SELECT name FROM sqlite_schema WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
    " UNION SELECT p.name FROM sqlite_schema AS s, pragma_table_info(s.name) AS p"
    " WHERE s.type IN ('table','view')";

// The width names are laid out in when the output is no terminal.
constexpr size_t kDefaultWidth = 80;

bool IsDotCommand(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string::npos && line[first] == '.';
}

// The words of a dot command: split at blanks, a word in '...' or "..."
// may hold blanks. As in the sqlite3 shell, backslash escapes are resolved
// in a word that is bare or in "...", not in '...'.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    i = line.find_first_not_of(" \t\r\f\v", i);
    if (i == std::string::npos) break;
    if (line[i] == '\'' || line[i] == '"') {
      const size_t close = line.find(line[i], i + 1);
      const size_t end = close == std::string::npos ? line.size() : close;
      const std::string word = line.substr(i + 1, end - i - 1);
      words.push_back(line[i] == '"' ? ResolveBackslashes(word) : word);
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      const size_t end = std::min(line.find_first_of(" \t\r\f\v", i), line.size());
      words.push_back(ResolveBackslashes(line.substr(i, end - i)));
      i = end;
    }
  }
  return words;
}

// on/off and their usual spellings; false when `word` is none of them.
bool ParseSwitch(const std::string& word, bool* on) {
  if (word == "on" || word == "yes" || word == "true" || word == "1") {
    *on = true;
    return true;
  }
  if (word == "off" || word == "no" || word == "false" || word == "0") {
    *on = false;
    return true;
  }
  return false;
}

// The statement's words in upper case, up to `count` of them.
std::vector<std::string> LeadingWords(std::string_view sql, size_t count) {
  std::vector<std::string> words;
  size_t at = SkipBlanks(sql);
  while (words.size() < count && at < sql.size()) {
    std::string word;
    while (at < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[at])) || sql[at] == '_')) {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++]))));
    }
    if (word.empty()) break;
    words.push_back(word);
    at = SkipBlanks(sql, at);
  }
  return words;
}

}  // namespace

Shell::Shell(kelm::Database* database, const ShellOptions& options)
    : db_(database), options_(options), format_(options.format), echo_(options.echo) {
  NoteConnection();
}

Shell::~Shell() {
  if (ownedOut_) std::fclose(ownedOut_);
  if (onceOut_) std::fclose(onceOut_);
}

// Where one command's output goes: the file of .once, which it takes and
// closes; otherwise the current output, through the pager when the run is
// interactive and the output is the terminal.
class Shell::CommandOutput {
 public:
  CommandOutput(Shell* shell, const SourceInfo& info) : file_(shell->out_) {
    if (shell->onceOut_) {
      once_ = shell->onceOut_;
      shell->onceOut_ = nullptr;
      file_ = once_;
    }
    const TerminalSize terminal = TerminalSizeOf(fileno(file_));
    columns_ = terminal.columns;
    if (info.interactive && shell->pager_ && file_ == stdout && terminal.rows > 0) {
      pager_.emplace(stdout, PagerCommand(), terminal.rows);
    }
  }
  ~CommandOutput() {
    pager_.reset();
    if (once_) std::fclose(once_);
  }
  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;

  std::FILE* stream() const { return pager_ && pager_->stream() ? pager_->stream() : file_; }
  // The terminal's width when the output is one, else 0.
  size_t columns() const { return columns_; }
  // True when the output shows on the terminal, which needs no progress line.
  bool onTerminal() const { return columns_ > 0; }
  // The user left the pager: the rest of the output is not wanted.
  bool abandoned() const { return pager_ && pager_->pagerLeft(); }
  // True, with *error set, when writing failed.
  bool Failed(std::string* error) {
    std::fflush(stream());
    if (!std::ferror(file_)) return false;
    *error = "writing the output failed: " + std::string(std::strerror(errno));
    std::clearerr(file_);
    return true;
  }

 private:
  std::FILE* file_;
  std::FILE* once_ = nullptr;
  size_t columns_ = 0;
  std::optional<PagedOutput> pager_;
};

RunEnd Shell::Run(LineSource* source, const SourceInfo& info) {
  StatementSplitter splitter;
  std::string line;
  Statement statement;
  auto settle = [&](Outcome outcome, RunEnd* end) {
    NoteConnection();
    switch (outcome) {
      case Outcome::kOk:
        return false;
      case Outcome::kFailed:
        failed_ = true;
        if (info.interactive || options_.continueOnError) return false;
        *end = RunEnd::kStopped;
        return true;
      case Outcome::kStopped:
        if (info.interactive) return false;
        *end = RunEnd::kStopped;
        return true;
      case Outcome::kQuit:
        *end = RunEnd::kQuit;
        return true;
      case Outcome::kLost:
        failed_ = true;
        *end = RunEnd::kLost;
        return true;
    }
    return false;
  };

  RunEnd end = RunEnd::kFinished;
  for (;;) {
    source->ShowTransaction(inTransaction_, transactionFailed_);
    if (!source->ReadLine(&line, splitter.Pending())) break;
    if (source->interrupted()) {
      splitter.Clear();
      std::fputc('\n', stdout);
      continue;
    }
    if (!splitter.Pending() && IsDotCommand(line)) {
      const int lineNumber = splitter.SkipLine();
      CancelOnInterrupt::Busy busy(cancel_);
      if (settle(RunDotCommand(line, lineNumber, info), &end)) return end;
      continue;
    }
    splitter.AddLine(line);
    while (splitter.Next(&statement)) {
      CancelOnInterrupt::Busy busy(cancel_);
      if (settle(RunStatement(statement, info), &end)) return end;
    }
  }
  // Text typed at the terminal without its ";" is dropped at Ctrl-D, so that
  // a half-typed statement never runs; a script's last statement needs none.
  if (info.interactive) {
    // The shell's prompt then ends its line.
    std::fputc('\n', stdout);
  } else if (splitter.TakeRest(&statement)) {
    if (settle(RunStatement(statement, info), &end)) return end;
  }
  if (source->failed()) {
    Report("Error: reading the input failed: " + std::string(std::strerror(errno)), 0, info);
    failed_ = true;
    return RunEnd::kStopped;
  }
  return end;
}

Shell::Outcome Shell::RunStatement(const Statement& statement, const SourceInfo& info) {
  if (echo_) {
    std::fprintf(out_, "%s\n", statement.sql.c_str());
    std::fflush(out_);
  }
  if (const Outcome reconnected = EnsureConnected(statement.line, info); reconnected != Outcome::kOk) {
    return reconnected;
  }
  const auto started = std::chrono::steady_clock::now();
  const bool query = router_.Decide(statement.sql) == Route::kSelect;
  const kelm::Status status = query ? RunQuery(statement.sql, info) : db_->Exec(statement.sql);
  if (Connected()) TrackTransaction(statement.sql, status);
  // A statement other than a query may change the names to complete.
  if (!query) namesStale_ = true;
  if (timer_) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fflush(out_);
    std::fprintf(stderr, "Run Time: real %.3f\n", took.count());
  }
  if (query && status.code == SQLITE_ERROR && NeedsRowsFromAnyStatement(statement.sql) && Connected() &&
      !ServerAnswersAnyQuery()) {
    std::string_view first;
    FirstWord(statement.sql, &first);
    std::string word(first);
    for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Report("Error: " + word +
               " returns no rows through this server, whose SELECT takes SELECT, VALUES and "
               "WITH statements alone",
           statement.line, info);
    return Outcome::kFailed;
  }
  return Settle(status, statement.sql, statement.line, info);
}

Shell::Outcome Shell::Settle(const kelm::Status& status, std::string_view sql, int lineNumber,
                             const SourceInfo& info) {
  if (status.ok()) return Outcome::kOk;
  if (!Connected()) {
    // Outside a transaction nothing is lost with the connection, which the
    // next statement makes again; a transaction is gone with it.
    const bool transactionLost = inTransaction_ || status.code == kelm::kErrorTransactionLost;
    inTransaction_ = transactionFailed_ = false;
    Report("Error: the connection to the server was lost" +
               (status.code == kelm::kErrorTransactionLost ? std::string() : ": " + status.message) +
               (transactionLost ? "; the open transaction is lost" : ""),
           lineNumber, info);
    if (transactionLost || !reconnect_) return Outcome::kLost;
    lost_ = true;
    return Outcome::kFailed;
  }
  if (status.code > 0 && db_->extended()) {
    // SQLite's own message, as the sqlite3 shell shows it: the code only
    // where it says more than SQLITE_ERROR's "error".
    Report(status.code == SQLITE_ERROR ? "Error: " + status.message
                                       : "Error " + std::to_string(status.code) + ": " + status.message,
           lineNumber, info);
  } else if (status.code > 0) {
    Report("Error " + std::to_string(status.code) + ": " + syntax_.Explain(status, sql), lineNumber, info);
  } else {
    Report("Error: " + status.message, lineNumber, info);
  }
  return Outcome::kFailed;
}

void Shell::NoteConnection() {
  const kelm::Client* client = &db_->client();
  if (client == seenClient_ && client->connection() == seenConnection_) return;
  const bool first = seenClient_ == nullptr;
  seenClient_ = client;
  seenConnection_ = client->connection();
  if (first) return;
  // Another server may answer otherwise, and its names are asked again.
  anyQuery_ = -1;
  namesStale_ = true;
  if (reconnected_) reconnected_();
}

Shell::Outcome Shell::EnsureConnected(int lineNumber, const SourceInfo& info) {
  if (!lost_) return Outcome::kOk;
  lost_ = false;
  const kelm::Status status = reconnect_();
  if (!status.ok()) {
    Report("Error: cannot connect to the server again: " + status.message, lineNumber, info);
    return Outcome::kLost;
  }
  NoteConnection();
  std::fflush(out_);
  std::fputs("Connected to the server again.\n", stderr);
  return Outcome::kOk;
}

void Shell::TrackTransaction(std::string_view sql, const kelm::Status& status) {
  // The server's word, where its replies carry it: it also sees the
  // transactions SQLite ends by itself (INSERT OR ROLLBACK, a full disk).
  transactionFailed_ = false;
  switch (db_->transactionState()) {
    case kelm::TransactionState::kNone:
      inTransaction_ = false;
      return;
    case kelm::TransactionState::kOpen:
      inTransaction_ = true;
      return;
    case kelm::TransactionState::kFailed:
      inTransaction_ = transactionFailed_ = true;
      return;
    case kelm::TransactionState::kUnknown:
      break;
  }
  const std::vector<std::string> words = LeadingWords(sql, 3);
  if (words.empty()) return;
  const std::string& first = words[0];
  if (first == "BEGIN" || first == "SAVEPOINT") {
    if (status.ok()) inTransaction_ = true;
  } else if (first == "COMMIT" || first == "END") {
    if (status.ok()) inTransaction_ = false;
  } else if (first == "ROLLBACK") {
    // ROLLBACK [TRANSACTION] TO a savepoint keeps the transaction; any
    // other ROLLBACK ends it, or found none to end.
    const bool toSavepoint = (words.size() > 1 && words[1] == "TO") ||
                             (words.size() > 2 && words[1] == "TRANSACTION" && words[2] == "TO");
    if (!toSavepoint) inTransaction_ = false;
  }
}

bool Shell::RollBackOpenTransaction(bool say) {
  if (!inTransaction_ || !Connected()) return false;
  inTransaction_ = transactionFailed_ = false;
  if (!db_->Exec("ROLLBACK").ok()) return false;
  if (say) {
    std::fflush(out_);
    std::fputs("The open transaction was rolled back.\n", stderr);
  }
  return true;
}

std::vector<std::string> Shell::Completions(std::string_view word, bool atLineStart) {
  std::vector<std::string> found;
  if (atLineStart && !word.empty() && word[0] == '.') {
    for (const char* command : kDotCommands) {
      if (std::string_view(command).substr(0, word.size()) == word) found.emplace_back(command);
    }
    return found;
  }
  if (word.empty()) return found;
  auto matches = [&](std::string_view name) {
    if (name.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(name[i])) !=
          std::tolower(static_cast<unsigned char>(word[i]))) {
        return false;
      }
    }
    return true;
  };
  // Keywords in the letter case that was typed.
  const bool lower = std::islower(static_cast<unsigned char>(word[0])) != 0;
  for (int i = 0; i < sqlite3_keyword_count(); ++i) {
    const char* keyword = nullptr;
    int length = 0;
    if (sqlite3_keyword_name(i, &keyword, &length) != SQLITE_OK) continue;
    const std::string_view name(keyword, static_cast<size_t>(length));
    if (!matches(name)) continue;
    std::string spelled(name);
    if (lower) {
      for (char& c : spelled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    found.push_back(spelled);
  }
  if (namesStale_ && Connected()) {
    std::vector<std::string> names;
    if (FirstColumn(kNamesQuery, &names).ok()) {
      names_ = std::move(names);
      namesStale_ = false;
    }
  }
  for (const std::string& name : names_) {
    if (matches(name)) found.push_back(name);
  }
  return found;
}

bool Shell::ServerAnswersAnyQuery() {
  if (anyQuery_ < 0) {
    kelm::Rows rows;
    const kelm::Status status = db_->Query("EXPLAIN SELECT 1", &rows);
    anyQuery_ = status.ok() ? 1 : 0;
  }
  return anyQuery_ == 1;
}

kelm::Status Shell::RunQuery(const std::string& sql, const SourceInfo& info) {
  kelm::Rows rows;
  kelm::Status status = db_->Query(QueryText(sql), &rows);
  if (!status.ok()) return status;
  CommandOutput output(this, info);
  ResultPrinter printer(output.stream(), format_);
  printer.SetExpanded(expanded_, output.columns());
  // Progress is for results that go somewhere the user cannot watch.
  ProgressLine progress(isatty(STDERR_FILENO) && !output.onTerminal());
  std::vector<std::string> names;
  for (const kelm::Column& column : rows.columns()) names.push_back(column.name);
  printer.Begin(names);
  // Rows are printed a batch at a time: the table modes size their columns
  // from the first batch.
  const size_t batchRows = static_cast<size_t>(options_.batch);
  std::vector<kelm::Row> batch(batchRows);
  size_t count = 0;
  bool interrupted = Interrupted();
  bool more = !interrupted;
  while (more) {
    size_t filled = 0;
    while (filled < batchRows && rows.Next(&batch[filled])) ++filled;
    more = filled == batchRows;
    batch.resize(filled);
    printer.Rows(batch);
    batch.resize(batchRows);
    count += filled;
    progress.Update(count);
    interrupted = Interrupted();
    if (interrupted || output.abandoned()) more = false;
  }
  status = rows.status();
  if (interrupted && status.ok()) status = kelm::Status{kInterrupted, "interrupted"};
  progress.Clear();
  printer.End();
  CancelOnInterrupt::CleanUp cleanUp(cancel_);
  const kelm::Status closed = rows.Close();
  if (status.ok()) status = closed;
  std::string error;
  if (output.Failed(&error) && status.ok()) status = kelm::Status{kelm::kErrorIo, error};
  return status;
}

kelm::Status Shell::ForEachRow(const std::string& sql, const RowHandler& handler) {
  kelm::Rows rows;
  kelm::Status status = db_->Query(sql, &rows);
  if (!status.ok()) return status;
  kelm::Row row;
  bool interrupted = false;
  while (rows.Next(&row)) {
    if (!handler(row)) break;
    interrupted = Interrupted();
    if (interrupted) break;
  }
  status = rows.status();
  if (interrupted && status.ok()) status = kelm::Status{kInterrupted, "interrupted"};
  const kelm::Status closed = rows.Close();
  if (status.ok()) status = closed;
  return status;
}

kelm::Status Shell::FirstColumn(const std::string& sql, std::vector<std::string>* values) {
  values->clear();
  return ForEachRow(sql, [&](const kelm::Row& row) {
    values->push_back(row[0].ToText());
    return true;
  });
}

kelm::Status Shell::TableLiterals(const std::string& table, const std::vector<std::string>& columns,
                                  const std::string& order, const LiteralHandler& handler) {
  std::vector<std::string_view> literals(columns.size());
  if (!db_->extended()) {
    return ForEachRow(QuotedRowsQuery(table, columns, order), [&](const kelm::Row& row) {
      for (size_t c = 0; c < columns.size(); ++c) literals[c] = ReadableLiteral(row[c].AsText());
      return handler(literals);
    });
  }
  std::vector<std::string> written(columns.size());
  return ForEachRow(PlainRowsQuery(table, columns, order), [&](const kelm::Row& row) {
    for (size_t c = 0; c < columns.size(); ++c) {
      written[c].clear();
      kelm::AppendLiteral(&written[c], row[c]);
      literals[c] = written[c];
    }
    return handler(literals);
  });
}

Shell::Outcome Shell::RunDotCommand(const std::string& line, int lineNumber, const SourceInfo& info) {
  if (echo_) {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
  const std::vector<std::string> words = SplitWords(line.substr(line.find('.')));
  // As in the sqlite3 shell, a command may be shortened (.header for
  // .headers), as long as it names one command alone.
  const std::string command = FullDotCommand(words.front());
  const size_t args = words.size() - 1;
  auto fail = [&](const std::string& text) {
    Report("Error: " + text, lineNumber, info);
    return Outcome::kFailed;
  };

  if ((command == ".quit" || command == ".exit") && args == 0) return Outcome::kQuit;
  if (command == ".help" && args == 0) {
    std::fputs(kDotHelp, out_);
    std::fflush(out_);
    return Outcome::kOk;
  }
  if (command == ".mode" && (args <= 1 || (args == 2 && words[1] == "insert"))) {
    if (args == 0) {
      std::fprintf(out_, "current output mode: %s\n", OutputModeName(format_.mode));
      std::fflush(out_);
      return Outcome::kOk;
    }
    if (!SetOutputMode(words[1], true, args == 2 ? words[2] : "", &format_)) {
      return fail("unknown output mode \"" + words[1] + "\" (" + kModeList + ")");
    }
    return Outcome::kOk;
  }
  if (command == ".separator" && (args == 1 || args == 2)) {
    format_.columnSeparator = words[1];
    if (args == 2) format_.rowSeparator = words[2];
    return Outcome::kOk;
  }
  if (command == ".width") {
    format_.widths.clear();
    for (size_t i = 1; i < words.size(); ++i) {
      char* end = nullptr;
      const long width = std::strtol(words[i].c_str(), &end, 10);
      if (words[i].empty() || *end != '\0' || width < -kMaxWidth || width > kMaxWidth) {
        return fail(".width takes numbers from " + std::to_string(-kMaxWidth) + " to " +
                    std::to_string(kMaxWidth) + ", not \"" + words[i] + "\"");
      }
      format_.widths.push_back(static_cast<int>(width));
    }
    return Outcome::kOk;
  }
  if (command == ".print") {
    std::string text;
    for (size_t i = 1; i < words.size(); ++i) {
      if (i > 1) text.push_back(' ');
      text += words[i];
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    return Outcome::kOk;
  }
  if (command == ".show" && args == 0) return DotShow();
  // The on/off settings; .bail on is the stop at the first failure that a
  // script has unless --continue was given.
  bool bail = !options_.continueOnError;
  const std::pair<const char*, bool*> switches[] = {
      {".headers", &format_.headers},
      {".timer", &timer_},
      {".echo", &echo_},
      {".pager", &pager_},
      {".bail", &bail},
  };
  for (const auto& [name, setting] : switches) {
    if (command != name || args != 1) continue;
    if (!ParseSwitch(words[1], setting)) {
      return fail(command + " takes on or off, not \"" + words[1] + "\"");
    }
    options_.continueOnError = !bail;
    return Outcome::kOk;
  }
  if (command == ".expanded" && args == 1) {
    bool on = false;
    if (words[1] == "auto") {
      expanded_ = Expanded::kAuto;
    } else if (ParseSwitch(words[1], &on)) {
      expanded_ = on ? Expanded::kOn : Expanded::kOff;
    } else {
      return fail(".expanded takes on, off or auto, not \"" + words[1] + "\"");
    }
    return Outcome::kOk;
  }
  if (command == ".nullvalue" && args == 1) {
    format_.nullValue = words[1];
    if (!db_->extended()) {
      std::fputs(
          "Note: the server sends NULL as the empty text, so NULL prints as nothing whatever "
          ".nullvalue says\n",
          stderr);
    }
    return Outcome::kOk;
  }
  if (command == ".read" && args == 1) return DotRead(words[1], lineNumber, info);
  if (command == ".output" && args <= 1) {
    const Outcome outcome = DotOutput(words);
    if (outcome != Outcome::kOk) {
      return fail("cannot open \"" + words[1] + "\": " + std::strerror(errno));
    }
    return outcome;
  }
  if (command == ".once" && args == 1) {
    std::FILE* file = std::fopen(words[1].c_str(), "we");
    if (file == nullptr) return fail("cannot open \"" + words[1] + "\": " + std::strerror(errno));
    if (onceOut_) std::fclose(onceOut_);
    onceOut_ = file;
    return Outcome::kOk;
  }
  const std::string pattern = args == 1 ? words[1] : std::string();
  const bool needsServer =
      (command == ".tables" || command == ".indexes" || command == ".schema" || command == ".dump")
          ? args <= 1
          : command == ".import";
  if (needsServer) {
    if (const Outcome reconnected = EnsureConnected(lineNumber, info); reconnected != Outcome::kOk) {
      return reconnected;
    }
  }
  if (command == ".tables" && args <= 1) return DotNames(TablesQuery(pattern), lineNumber, info);
  if (command == ".indexes" && args <= 1) return DotNames(IndexesQuery(pattern), lineNumber, info);
  if (command == ".schema" && args <= 1) return DotSchema(pattern, lineNumber, info);
  if (command == ".dump" && args <= 1) return DotDump(pattern, lineNumber, info);
  if (command == ".import") return DotImport(words, lineNumber, info);
  return fail("unknown command or invalid arguments: \"" + line.substr(line.find('.')) +
              "\". Enter \".help\" for help");
}

Shell::Outcome Shell::DotShow() {
  std::string text;
  auto line = [&](const char* name, const std::string& value) {
    char label[16];
    std::snprintf(label, sizeof label, "%12.12s: ", name);
    text += label + value + "\n";
  };
  auto onOff = [](bool on) { return std::string(on ? "on" : "off"); };
  line("echo", onOff(echo_));
  line("headers", onOff(format_.headers));
  std::string mode = OutputModeName(format_.mode);
  if (format_.mode == OutputMode::kColumn || format_.mode == OutputMode::kMarkdown) {
    mode += " --wrap " + std::to_string(format_.wrap);
  }
  line("mode", mode);
  line("nullvalue", CString(format_.nullValue));
  line("output", outName_.empty() ? std::string("stdout") : outName_);
  line("colseparator", CString(format_.columnSeparator));
  line("rowseparator", CString(format_.rowSeparator));
  std::string widths;
  for (const int width : format_.widths) widths += std::to_string(width) + " ";
  line("width", widths);
  line("bail", onOff(!options_.continueOnError));
  line("expanded", expanded_ == Expanded::kAuto ? std::string("auto") : onOff(expanded_ == Expanded::kOn));
  line("pager", onOff(pager_));
  line("timer", onOff(timer_));
  line("transaction", onOff(inTransaction_));
  line("server", db_->server().host + ":" + std::to_string(db_->server().port));
  line("filename", options_.database);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  return Outcome::kOk;
}

Shell::Outcome Shell::DotNames(const std::string& query, int lineNumber, const SourceInfo& info) {
  std::vector<std::string> names;
  kelm::Status status = FirstColumn(query, &names);
  if (status.ok()) {
    CommandOutput output(this, info);
    const std::string text = NameColumns(names, output.columns() ? output.columns() : kDefaultWidth);
    std::fputs(text.c_str(), output.stream());
    std::string error;
    if (output.Failed(&error)) status = kelm::Status{kelm::kErrorIo, error};
  }
  return Settle(status, query, lineNumber, info);
}

Shell::Outcome Shell::DotSchema(const std::string& pattern, int lineNumber, const SourceInfo& info) {
  const std::string query = SchemaQuery(pattern);
  std::vector<std::string> statements;
  kelm::Status status = FirstColumn(query, &statements);
  if (status.ok()) {
    CommandOutput output(this, info);
    for (const std::string& sql : statements) std::fprintf(output.stream(), "%s;\n", sql.c_str());
    std::string error;
    if (output.Failed(&error)) status = kelm::Status{kelm::kErrorIo, error};
  }
  return Settle(status, query, lineNumber, info);
}

Shell::Outcome Shell::DotDump(const std::string& pattern, int lineNumber, const SourceInfo& info) {
  kelm::Status status;
  {
    CommandOutput output(this, info);
    status = Dump(pattern, output.stream());
    std::string error;
    if (output.Failed(&error) && status.ok()) status = kelm::Status{kelm::kErrorIo, error};
  }
  return Settle(status, "", lineNumber, info);
}

Shell::Outcome Shell::DotRead(const std::string& path, int lineNumber, const SourceInfo& info) {
  if (info.depth >= kMaxReadDepth) {
    Report("Error: .read is nested more than " + std::to_string(kMaxReadDepth) + " deep", lineNumber, info);
    return Outcome::kFailed;
  }
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    Report("Error: cannot open \"" + path + "\": " + std::strerror(errno), lineNumber, info);
    return Outcome::kFailed;
  }
  RunEnd end;
  {
    StreamSource source(file);
    end = Run(&source,
              SourceInfo{.name = path, .showLines = true, .interactive = false, .depth = info.depth + 1});
  }
  std::fclose(file);
  switch (end) {
    case RunEnd::kFinished:
      return Outcome::kOk;
    case RunEnd::kStopped:
      return Outcome::kStopped;
    case RunEnd::kQuit:
      return Outcome::kQuit;
    case RunEnd::kLost:
      return Outcome::kLost;
  }
  return Outcome::kOk;
}

Shell::Outcome Shell::DotOutput(const std::vector<std::string>& args) {
  std::fflush(out_);
  if (args.size() == 1) {
    if (ownedOut_) std::fclose(ownedOut_);
    ownedOut_ = nullptr;
    out_ = stdout;
    outName_.clear();
    return Outcome::kOk;
  }
  std::FILE* file = std::fopen(args[1].c_str(), "we");
  if (file == nullptr) return Outcome::kFailed;
  if (ownedOut_) std::fclose(ownedOut_);
  ownedOut_ = file;
  out_ = file;
  outName_ = args[1];
  return Outcome::kOk;
}

void Shell::Report(const std::string& text, int lineNumber, const SourceInfo& info) {
  std::fflush(out_);
  std::string message = text;
  if (info.showLines && lineNumber > 0) {
    message += " (line " + std::to_string(lineNumber);
    if (!info.name.empty()) message += " of " + info.name;
    message += ")";
  }
  message.push_back('\n');
  std::fputs(message.c_str(), stderr);
}

}  // namespace shell
