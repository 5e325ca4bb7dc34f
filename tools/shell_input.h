// Where the kelmsql shell's lines come from: a file or pipe, the text of -c,
// or the terminal with line editing and history (libedit).
//
// Threads: every source is used by the main thread only; the terminal source
// relies on libedit's global state, so at most one exists at a time.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class LineSource {
 public:
  virtual ~LineSource() = default;
  // Reads the next line, without its line end, into *line. `continuation`
  // says that a statement is waiting for its end (the terminal then shows
  // the continuation prompt). Returns false at the end of the input.
  virtual bool ReadLine(std::string* line, bool continuation) = 0;
  // True when the last ReadLine was cut short by Ctrl-C: what was typed is
  // to be dropped.
  virtual bool interrupted() const { return false; }
  // True when the input ended because reading failed rather than at its end.
  virtual bool failed() const { return false; }
  // Whether a transaction is open, which the terminal's prompt shows.
  // The prompt's mark of a transaction: open, or failed (it must be rolled
  // back).
  virtual void ShowTransaction(bool /*open*/, bool /*failed*/) {}
};

// The lines of an open stream; the stream is not owned.
class StreamSource : public LineSource {
 public:
  explicit StreamSource(std::FILE* stream) : stream_(stream) {}
  ~StreamSource() override;
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;
  bool ReadLine(std::string* line, bool continuation) override;

  bool failed() const override { return std::ferror(stream_) != 0; }

 private:
  std::FILE* stream_;
  char* buffer_ = nullptr;  // getline's buffer, grown as needed
  size_t capacity_ = 0;
};

// The lines of a text held in memory (the -c argument).
class TextSource : public LineSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  bool ReadLine(std::string* line, bool continuation) override;

 private:
  std::string text_;
  size_t next_ = 0;  // where the next line begins; text_.size() + 1 once the last was read
};

// Lines typed at the terminal, with line editing. The history is read from
// `historyPath` at the start and written back (readable by the user alone)
// when the source is destroyed; an empty path keeps no history file.
// Every non-blank line read is added to the history. Tab completes the word
// before the cursor from what the completer offers for it.
class TerminalSource : public LineSource {
 public:
  // The words that may complete `word`; `atLineStart` when only blanks
  // come before it.
  using Completer = std::function<std::vector<std::string>(std::string_view word, bool atLineStart)>;

  explicit TerminalSource(std::string historyPath, Completer completer = nullptr);
  ~TerminalSource() override;
  TerminalSource(const TerminalSource&) = delete;
  TerminalSource& operator=(const TerminalSource&) = delete;

  // Returns false at Ctrl-D on an empty line. When Ctrl-C (SIGINT, caught by
  // the shell's handler) ends the read, returns true with an empty *line
  // and interrupted() true until the next read.
  bool ReadLine(std::string* line, bool continuation) override;
  bool interrupted() const override { return interrupted_; }
  void ShowTransaction(bool open, bool failed) override {
    inTransaction_ = open;
    transactionFailed_ = failed;
  }

 private:
  std::string historyPath_;
  Completer completer_;
  bool inTransaction_ = false;
  bool transactionFailed_ = false;
  std::string lastAdded_;  // the line last added to the history, so repeats are kept once
  bool interrupted_ = false;
};

constexpr char kPrompt[] = "kelmsql> ";
constexpr char kContinuationPrompt[] = "   ...> ";
// Inside a transaction, as psql marks it.
constexpr char kTransactionPrompt[] = "kelmsql*> ";
constexpr char kTransactionContinuationPrompt[] = "    ...> ";
constexpr char kFailedTransactionPrompt[] = "kelmsql!> ";

// The history file: ~/.kelmsql_history, or "" when HOME is not set.
std::string HistoryPath();

// Installs the interactive SIGINT handler, which only records the signal;
// Interrupted() then reads true until ClearInterrupt().
void CatchInterrupts();
bool Interrupted();
void ClearInterrupt();

// Makes the SIGINT handler also write one byte to `fd` (a non-blocking
// pipe), to wake a thread that waits for Ctrl-C; -1 for none.
void SetInterruptWakeFd(int fd);

}  // namespace shell
