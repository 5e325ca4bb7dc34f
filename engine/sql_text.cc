#include "engine/sql_text.h"

#include "services/text.h"

namespace kelm::server {

namespace {

// The characters SQLite's tokenizer takes as spaces (a vertical tab is not one).
bool IsSqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters that may continue a bare identifier: letters, digits, "_", "$"
// and every byte of a multi-byte UTF-8 character.
bool IsIdChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

// Characters that may begin one: the same but digits and "$".
bool IsIdStart(char c) { return IsIdChar(c) && c != '$' && !(c >= '0' && c <= '9'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The position just past the quoted text that starts at `start` and ends at
// the next `close` that is not doubled (a doubled one stands for itself
// unless `doubles` is false); the end of the text when it is not closed.
size_t QuotedEnd(std::string_view sql, size_t start, char close, bool doubles) {
  for (size_t i = start + 1; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    if (doubles && i + 1 < sql.size() && sql[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

// The position of the first character at or after `i` that is neither space
// nor part of a comment.
size_t SkipSpaceAndComments(std::string_view sql, size_t i) {
  while (i < sql.size()) {
    if (IsSqlSpace(sql[i])) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const size_t end = sql.find('\n', i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

SqlToken NextSqlToken(std::string_view sql, size_t* position) {
  const size_t start = SkipSpaceAndComments(sql, *position);
  SqlToken token;
  if (start >= sql.size()) {
    *position = sql.size();
    token.text = sql.substr(sql.size());
    return token;
  }
  const char c = sql[start];
  size_t end = start + 1;
  if ((c == 'x' || c == 'X') && end < sql.size() && sql[end] == '\'') {
    // A blob literal, x'...'.
    token.kind = SqlTokenKind::kOther;
    end = QuotedEnd(sql, end, '\'', false);
  } else if (IsIdStart(c)) {
    token.kind = SqlTokenKind::kWord;
    while (end < sql.size() && IsIdChar(sql[end])) ++end;
  } else if (c == '"' || c == '`') {
    token.kind = SqlTokenKind::kQuoted;
    end = QuotedEnd(sql, start, c, true);
  } else if (c == '[') {
    token.kind = SqlTokenKind::kQuoted;
    end = QuotedEnd(sql, start, ']', false);
  } else if (c == '\'') {
    token.kind = SqlTokenKind::kString;
    end = QuotedEnd(sql, start, '\'', true);
  } else if (IsDigit(c) || (c == '.' && end < sql.size() && IsDigit(sql[end]))) {
    // A number: digits, a point, an exponent with its sign, or a hex form.
    token.kind = SqlTokenKind::kOther;
    while (end < sql.size()) {
      const char d = sql[end];
      const bool sign = (d == '+' || d == '-') && (sql[end - 1] == 'e' || sql[end - 1] == 'E');
      if (!IsIdChar(d) && d != '.' && !sign) break;
      ++end;
    }
  } else if (c == '?' || c == ':' || c == '@' || c == '$' || c == '#') {
    // A parameter: ?NNN, :name, @name, $name or #name.
    token.kind = SqlTokenKind::kOther;
    while (end < sql.size() && IsIdChar(sql[end])) ++end;
  } else {
    token.kind = SqlTokenKind::kOther;
  }
  *position = end;
  token.text = sql.substr(start, end - start);
  return token;
}

bool IsSqlWord(const SqlToken& token, std::string_view word) {
  return token.kind == SqlTokenKind::kWord && text::EqualNoCase(token.text, word);
}

std::string SqlIdentifier(const SqlToken& token) {
  if (token.kind != SqlTokenKind::kQuoted) return std::string(token.text);
  const std::string_view text = token.text;
  const char close = text.front() == '[' ? ']' : text.front();
  const bool closed = text.size() >= 2 && text.back() == close;
  const std::string_view inside = text.substr(1, text.size() - (closed ? 2 : 1));
  std::string name;
  for (size_t i = 0; i < inside.size(); ++i) {
    name.push_back(inside[i]);
    // A doubled quote stands for one; brackets have no such escape.
    if (close != ']' && inside[i] == close && i + 1 < inside.size() && inside[i + 1] == close) ++i;
  }
  return name;
}

bool SqlIsBlank(std::string_view sql) {
  size_t position = 0;
  for (;;) {
    const SqlToken token = NextSqlToken(sql, &position);
    if (token.kind == SqlTokenKind::kEnd) return true;
    if (token.text != ";") return false;
  }
}

}  // namespace kelm::server
