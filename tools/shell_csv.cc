#include "tools/shell_csv.h"

#include <cerrno>
#include <cstring>

namespace shell {

int CsvReader::Get() {
  int c;
  if (pendingAt_ < pending_.size()) {
    c = static_cast<unsigned char>(pending_[pendingAt_++]);
  } else {
    c = getc_unlocked(in_);
  }
  if (c == '\n') ++line_;
  return c;
}

int CsvReader::Peek() {
  if (pendingAt_ < pending_.size()) return static_cast<unsigned char>(pending_[pendingAt_]);
  const int c = getc_unlocked(in_);
  if (c != EOF) ungetc(c, in_);
  return c;
}

bool CsvReader::Fail(std::string message) {
  error_ = std::ferror(in_) ? std::string("reading failed: ") + std::strerror(errno) : std::move(message);
  return false;
}

bool CsvReader::Next(std::vector<std::string>* fields) {
  fields->clear();
  if (!started_) {
    started_ = true;
    // A byte order mark is no part of the first field; other first bytes
    // are read again as the start of the data.
    static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    for (size_t i = 0; i < 3; ++i) {
      const int c = getc_unlocked(in_);
      if (c == EOF) break;
      pending_.push_back(static_cast<char>(c));
      if (pending_[i] != kByteOrderMark[i]) break;
    }
    if (pending_ == kByteOrderMark) pending_.clear();
  }
  if (Peek() == EOF) return std::ferror(in_) ? Fail("") : false;
  recordLine_ = line_;
  std::string field;
  bool quoted = false;     // inside "..."
  bool wasQuoted = false;  // the field began with a quote
  for (;;) {
    const int c = Get();
    if (quoted) {
      if (c == EOF) {
        return Fail("the quoted field that begins on line " + std::to_string(recordLine_) +
                    " has no closing quote");
      }
      if (c != '"') {
        field.push_back(static_cast<char>(c));
      } else if (Peek() == '"') {
        field.push_back(static_cast<char>(Get()));
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == ',') {
      fields->push_back(std::move(field));
      field.clear();
      wasQuoted = false;
    } else if (c == '\r' && (Peek() == '\n' || Peek() == EOF)) {
      if (Peek() == '\n') Get();
      break;
    } else if (c == '\n' || c == EOF) {
      break;
    } else if (c == '"' && field.empty() && !wasQuoted) {
      quoted = true;
      wasQuoted = true;
    } else {
      field.push_back(static_cast<char>(c));
    }
  }
  fields->push_back(std::move(field));
  return std::ferror(in_) ? Fail("") : true;
}

}  // namespace shell
