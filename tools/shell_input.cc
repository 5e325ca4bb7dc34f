#include "tools/shell_input.h"

#include <editline/readline.h>
#include <signal.h>
#include <sys/stat.h>

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace shell {
namespace {

constexpr int kHistoryLines = 2000;

// Set by the SIGINT handler, cleared by the main thread, read by the thread
// that cancels; a lock-free atomic, which a handler may use.
std::atomic<int> g_interrupted{0};

// Where the handler also writes a byte, to wake a thread that waits for
// Ctrl-C (-1 for none); a lock-free atomic, which a handler may read.
std::atomic<int> g_wakeFd{-1};

void OnInterrupt(int) {
  g_interrupted = 1;
  const int fd = g_wakeFd.load();
  if (fd >= 0) {
    const int saved = errno;
    const char byte = 'i';
    (void)!write(fd, &byte, 1);
    errno = saved;
  }
}

bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

// The completer of the one terminal source, and the words it offered for
// the completion under way: libedit's callbacks take no context. Used by
// the main thread alone.
TerminalSource::Completer* g_completer = nullptr;
std::vector<std::string> g_matches;

char* NextMatch(const char*, int state) {
  static size_t next = 0;
  if (state == 0) next = 0;
  if (next >= g_matches.size()) return nullptr;
  return strdup(g_matches[next++].c_str());
}

char** Complete(const char* text, int start, int) {
  const std::string_view before(rl_line_buffer, static_cast<size_t>(start));
  // The words after a dot command are file names, patterns or settings:
  // libedit's file name completion serves them. No file names in SQL.
  const size_t first = before.find_first_not_of(" \t");
  rl_attempted_completion_over = first == std::string_view::npos || before[first] != '.';
  if (!rl_attempted_completion_over) return nullptr;
  if (g_completer == nullptr || !*g_completer) return nullptr;
  g_matches = (*g_completer)(text, IsBlankLine(before));
  if (g_matches.empty()) return nullptr;
  return rl_completion_matches(text, NextMatch);
}

}  // namespace

StreamSource::~StreamSource() { std::free(buffer_); }

bool StreamSource::ReadLine(std::string* line, bool) {
  const ssize_t length = getline(&buffer_, &capacity_, stream_);
  if (length < 0) return false;
  line->assign(buffer_, static_cast<size_t>(length));
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return true;
}

bool TextSource::ReadLine(std::string* line, bool) {
  if (next_ > text_.size()) return false;
  size_t end = text_.find('\n', next_);
  if (end == std::string::npos) end = text_.size();
  line->assign(text_, next_, end - next_);
  next_ = end + 1;
  return true;
}

TerminalSource::TerminalSource(std::string historyPath, Completer completer)
    : historyPath_(std::move(historyPath)), completer_(std::move(completer)) {
  rl_readline_name = "kelmsql";
  g_completer = &completer_;
  rl_attempted_completion_function = Complete;
  // The shell's own SIGINT handler decides what Ctrl-C does.
  rl_catch_signals = 0;
  using_history();
  stifle_history(kHistoryLines);
  if (!historyPath_.empty()) read_history(historyPath_.c_str());
}

TerminalSource::~TerminalSource() {
  g_completer = nullptr;
  rl_attempted_completion_function = nullptr;
  if (historyPath_.empty()) return;
  // Create the file for its owner alone before writing: statements may hold
  // data that others should not read.
  const mode_t previous = umask(077);
  write_history(historyPath_.c_str());
  umask(previous);
  chmod(historyPath_.c_str(), S_IRUSR | S_IWUSR);
}

bool TerminalSource::ReadLine(std::string* line, bool continuation) {
  interrupted_ = false;
  // A Ctrl-C that came while a statement ran belongs to that statement.
  ClearInterrupt();
  const char* prompt = !inTransaction_      ? (continuation ? kContinuationPrompt : kPrompt)
                       : continuation       ? kTransactionContinuationPrompt
                       : transactionFailed_ ? kFailedTransactionPrompt
                                            : kTransactionPrompt;
  char* text = readline(prompt);
  if (Interrupted()) {
    ClearInterrupt();
    std::free(text);
    line->clear();
    interrupted_ = true;
    return true;
  }
  if (text == nullptr) return false;
  line->assign(text);
  std::free(text);
  if (!IsBlankLine(*line) && *line != lastAdded_) {
    add_history(line->c_str());
    lastAdded_ = *line;
  }
  return true;
}

std::string HistoryPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string();
  return std::string(home) + "/.kelmsql_history";
}

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read at the prompt returns, so that Ctrl-C takes effect
  // at once.
  sigaction(SIGINT, &action, nullptr);
}

bool Interrupted() { return g_interrupted.load() != 0; }

void ClearInterrupt() { g_interrupted = 0; }

void SetInterruptWakeFd(int fd) { g_wakeFd.store(fd); }

}  // namespace shell
