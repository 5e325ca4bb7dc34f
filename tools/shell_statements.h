// Statement splitting and classification for the kelmsql shell.
//
// A StatementSplitter takes input one line at a time and hands out complete
// SQL statements: text ending with a ";" that lies outside quotes
// ('...', "...", `...`, [...]) and comments (-- and /* */), and outside the
// BEGIN ... END body of a CREATE TRIGGER. SQLite's own sqlite3_complete()
// decides where a statement ends, so the shell agrees with SQLite about it.
//
// ClassifyStatement tells queries (which return rows) from other statements
// by their first keyword.
//
// Threads: plain values and pure functions; a splitter is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// One complete statement as it was typed, with the line (counted from 1) on
// which its first word stands.
struct Statement {
  std::string sql;  // ends with its ";", or is the unterminated rest of the input
  int line = 0;
};

class StatementSplitter {
 public:
  // Appends one line of input (without its line end). The line is counted
  // for the line numbers of the statements.
  void AddLine(std::string_view line);

  // Takes the next complete statement from the buffered text into
  // *statement. Statements that hold nothing but ";", blanks and comments are
  // skipped. Returns false when no complete statement is buffered.
  bool Next(Statement* statement);

  // True when the buffer holds the start of a statement: anything besides
  // blanks and closed comments.
  bool Pending() const;

  // At the end of the input: takes the unterminated rest as a statement.
  // Returns false, and empties the buffer, when the rest is blank.
  bool TakeRest(Statement* statement);

  // Forgets the buffered text (an interrupted entry); line counting goes on.
  void Clear();

  // Counts one line of input that is not SQL (a dot command, read while
  // nothing is pending) and returns its line number. Forgets the buffered
  // blanks and comments.
  int SkipLine();

 private:
  std::string buffer_;  // buffer_[start_..] is the text not yet handed out
  size_t start_ = 0;    // where the text not yet handed out begins
  size_t scanned_ = 0;  // buffer_[..scanned_) has been searched for a statement end
  int startLine_ = 1;   // line number of buffer_[start_]
};

// What a statement is, by its first keyword (letter case ignored, blanks and
// comments before it skipped).
enum class StatementKind {
  kEmpty,    // nothing but blanks, comments and ";"
  kQuery,    // SELECT, VALUES, or WITH ... SELECT / VALUES: returns rows
  kCommand,  // anything else, including WITH ... INSERT / UPDATE / DELETE / REPLACE
};

StatementKind ClassifyStatement(std::string_view sql);

// The first word of `sql` (after blanks, comments and ";"), into *word, and
// its offset; *word is empty when the text there does not begin with a
// letter or "_", and the offset is sql.size() when there is nothing.
size_t FirstWord(std::string_view sql, std::string_view* word);

// True when `word` is `keyword`, letter case ignored (ASCII).
bool SameWord(std::string_view word, std::string_view keyword);

// The offset of the first byte of `sql` that is neither a blank nor inside
// a comment; sql.size() when there is none. *unterminatedComment is set when
// the text ends inside a /* comment.
size_t SkipBlanks(std::string_view sql, size_t from = 0, bool* unterminatedComment = nullptr);

// The statement as sent to be run as a query: without its final ";".
std::string_view QueryText(std::string_view sql);

}  // namespace shell
