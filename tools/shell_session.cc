#include "tools/shell_session.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tools/shell_progress.h"

namespace shell {
namespace {

// .read files may read others, but a file that reads itself must end.
constexpr int kMaxReadDepth = 16;

// The status of a result cut short by Ctrl-C; no client or server code.
constexpr int32_t kInterrupted = -1000;

constexpr char kDotHelp[] =
    ".headers on|off    show column names in table, box, csv and tsv output\n"
    ".help              show this text\n"
    ".mode [MODE]       show or set the output mode: table box csv tsv json line\n"
    ".output [FILE]     send results to FILE, or back to standard output\n"
    ".quit, .exit       leave the shell\n"
    ".read FILE         run the statements and dot commands of FILE\n"
    ".timer on|off      show each statement's run time on standard error\n"
    "\n"
    "Statements end with \";\" and may span lines. SELECT, VALUES and WITH ...\n"
    "SELECT print their rows; other statements print nothing when they succeed.\n"
    "NULL and the empty text both print as nothing.\n";

bool IsDotCommand(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string::npos && line[first] == '.';
}

// The words of a dot command: split at blanks, a word in '...' or "..."
// may hold blanks.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    i = line.find_first_not_of(" \t\r\f\v", i);
    if (i == std::string::npos) break;
    if (line[i] == '\'' || line[i] == '"') {
      const size_t close = line.find(line[i], i + 1);
      const size_t end = close == std::string::npos ? line.size() : close;
      words.push_back(line.substr(i + 1, end - i - 1));
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      const size_t end = std::min(line.find_first_of(" \t\r\f\v", i), line.size());
      words.push_back(line.substr(i, end - i));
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

}  // namespace

Shell::Shell(kelm::Client* client, uint32_t database, const ShellOptions& options)
    : client_(client), database_(database), options_(options) {}

Shell::~Shell() {
  if (ownedOut_) std::fclose(ownedOut_);
}

RunEnd Shell::Run(LineSource* source, const SourceInfo& info) {
  StatementSplitter splitter;
  std::string line;
  Statement statement;
  auto settle = [&](Outcome outcome, RunEnd* end) {
    switch (outcome) {
      case Outcome::kOk: return false;
      case Outcome::kFailed:
        failed_ = true;
        if (info.interactive || options_.continueOnError) return false;
        *end = RunEnd::kStopped;
        return true;
      case Outcome::kStopped:
        if (info.interactive) return false;
        *end = RunEnd::kStopped;
        return true;
      case Outcome::kQuit: *end = RunEnd::kQuit; return true;
      case Outcome::kLost:
        failed_ = true;
        *end = RunEnd::kLost;
        return true;
    }
    return false;
  };

  RunEnd end = RunEnd::kFinished;
  while (source->ReadLine(&line, splitter.Pending())) {
    if (source->interrupted()) {
      splitter.Clear();
      std::fputc('\n', stdout);
      continue;
    }
    if (!splitter.Pending() && IsDotCommand(line)) {
      const int lineNumber = splitter.SkipLine();
      if (settle(RunDotCommand(line, lineNumber, info), &end)) return end;
      continue;
    }
    splitter.AddLine(line);
    while (splitter.Next(&statement)) {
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
  const auto started = std::chrono::steady_clock::now();
  kelm::Status status;
  if (ClassifyStatement(statement.sql) == StatementKind::kQuery) {
    status = RunQuery(statement.sql);
  } else {
    status = client_->Exec(database_, statement.sql);
  }
  if (timer_) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fflush(out_);
    std::fprintf(stderr, "Run Time: real %.3f\n", took.count());
  }
  if (status.ok() && std::ferror(out_)) {
    status = kelm::Status{kelm::kErrorIo,
                          "writing the output failed: " + std::string(std::strerror(errno))};
    std::clearerr(out_);
    Report("Error: " + status.message, statement.line, info);
    return Outcome::kFailed;
  }
  if (status.ok()) return Outcome::kOk;
  if (!client_->connected()) {
    Report("Error: the connection to the server was lost: " + status.message, statement.line, info);
    return Outcome::kLost;
  }
  if (status.code > 0) {
    Report("Error " + std::to_string(status.code) + ": " + syntax_.Explain(status, statement.sql),
           statement.line, info);
  } else {
    Report("Error: " + status.message, statement.line, info);
  }
  return Outcome::kFailed;
}

kelm::Status Shell::RunQuery(const std::string& sql) {
  kelm::Query query;
  kelm::Status status = client_->Select(database_, QueryText(sql), &query, options_.batch);
  if (!status.ok()) {
    if (query.handle != 0 && client_->connected()) client_->Finalize(query.handle);
    return status;
  }
  ResultPrinter printer(out_, options_.mode, headers_);
  // Progress is for results that go somewhere the user cannot watch.
  ProgressLine progress(isatty(STDERR_FILENO) && !isatty(fileno(out_)));
  printer.Begin(query.columns);
  kelm::RowBatch batch;
  size_t rows = 0;
  while (!batch.reachedEnd()) {
    if (Interrupted()) {
      status = kelm::Status{kInterrupted, "interrupted"};
      break;
    }
    status = client_->Fetch(query, options_.batch, &batch);
    printer.Rows(batch);
    rows += batch.rows();
    if (!status.ok()) break;
    progress.Update(rows);
  }
  progress.Clear();
  printer.End();
  if (client_->connected()) {
    const kelm::Status finalized = client_->Finalize(query.handle);
    if (status.ok()) status = finalized;
  }
  return status;
}

Shell::Outcome Shell::RunDotCommand(const std::string& line, int lineNumber,
                                    const SourceInfo& info) {
  const std::vector<std::string> words = SplitWords(line.substr(line.find('.')));
  const std::string& command = words.front();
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
  if (command == ".mode" && args <= 1) {
    if (args == 0) {
      std::fprintf(out_, "current output mode: %s\n", OutputModeName(options_.mode));
      std::fflush(out_);
      return Outcome::kOk;
    }
    if (!ParseOutputMode(words[1], &options_.mode)) {
      return fail("unknown output mode \"" + words[1] + "\" (table, box, csv, tsv, json or line)");
    }
    return Outcome::kOk;
  }
  if ((command == ".headers" || command == ".timer") && args == 1) {
    bool on = false;
    if (!ParseSwitch(words[1], &on)) {
      return fail(command + " takes on or off, not \"" + words[1] + "\"");
    }
    (command == ".headers" ? headers_ : timer_) = on;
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
  return fail("unknown command or invalid arguments: \"" + line.substr(line.find('.')) +
              "\". Enter \".help\" for help");
}

Shell::Outcome Shell::DotRead(const std::string& path, int lineNumber, const SourceInfo& info) {
  if (info.depth >= kMaxReadDepth) {
    Report("Error: .read is nested more than " + std::to_string(kMaxReadDepth) + " deep",
           lineNumber, info);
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
    end = Run(
        &source,
        SourceInfo{.name = path, .showLines = true, .interactive = false, .depth = info.depth + 1});
  }
  std::fclose(file);
  switch (end) {
    case RunEnd::kFinished: return Outcome::kOk;
    case RunEnd::kStopped: return Outcome::kStopped;
    case RunEnd::kQuit: return Outcome::kQuit;
    case RunEnd::kLost: return Outcome::kLost;
  }
  return Outcome::kOk;
}

Shell::Outcome Shell::DotOutput(const std::vector<std::string>& args) {
  std::fflush(out_);
  if (args.size() == 1) {
    if (ownedOut_) std::fclose(ownedOut_);
    ownedOut_ = nullptr;
    out_ = stdout;
    return Outcome::kOk;
  }
  std::FILE* file = std::fopen(args[1].c_str(), "we");
  if (file == nullptr) return Outcome::kFailed;
  if (ownedOut_) std::fclose(ownedOut_);
  ownedOut_ = file;
  out_ = file;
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
