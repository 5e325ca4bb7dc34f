// A CSV reader for .import (RFC 4180): fields separated by ",", records by
// CR LF or LF; a field in double quotes may hold ",", CR, LF and "" (one
// quote). Read leniently as the sqlite3 shell does: a quote inside an
// unquoted field is kept as it is, and text after a closing quote is kept
// with the field. A UTF-8 byte order mark at the start is skipped.
//
// Threads: a reader is used by one thread at a time.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace shell {

class CsvReader {
 public:
  // Reads `in` (not owned), which must outlive the reader.
  explicit CsvReader(std::FILE* in) : in_(in) {}

  // Reads the next record into *fields. Returns false at the end of the
  // input, and when the input ends inside a quoted field or cannot be read
  // (error() then says so). A line end just before the end of the input
  // ends the last record; an empty line is a record of one empty field.
  bool Next(std::vector<std::string>* fields);

  // The line (counted from 1) on which the record last read begins.
  int line() const { return recordLine_; }
  // Why the last Next failed; empty when the input just ended.
  const std::string& error() const { return error_; }

 private:
  int Get();   // the next byte, or EOF
  int Peek();  // the next byte, left to read
  bool Fail(std::string message);

  std::FILE* in_;
  std::string pending_;  // the first bytes, read to look for a byte order mark
  size_t pendingAt_ = 0;
  bool started_ = false;
  int line_ = 1;
  int recordLine_ = 0;
  std::string error_;
};

}  // namespace shell
