/*
 * Turns values into SQL literals, CSV fields, HTML cells, identifiers and columnar lines, working
 * on bytes and keeping no state between calls. The Append functions add to the end of the caller's
 * string and leave what it already holds; the others return new text. ColumnLine gives one display
 * line and the offset of the next, so a caller repeats it on the remaining text until that offset
 * is npos. It shares with CharCount and AppendPadded the rule that UTF-8 continuation bytes add no
 * width, which keeps cutting, measuring and padding in step for valid UTF-8.
 */
#include "tools/shell_sqlite_text.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace shell {
namespace {

// The bytes that make the sqlite3 shell quote a CSV field: every control
// character, space, '"', '\'', DEL and every byte above 0x7F.
bool NeedsCsvQuote(unsigned char c) { return c <= 0x20 || c == '"' || c == '\'' || c >= 0x7F; }

// The byte at `i`, or 0 past the end: the columnar helpers read a value as
// the C string the sqlite3 shell sees.
unsigned char At(std::string_view text, size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so 0xA9 matches while ASCII and lead bytes such
// as 0xC3 do not.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// A marker for a line end that `text` does not hold: `first`, else
// `second`, else `first` with a number in parentheses.
std::string UnusedMarker(std::string_view text, const char* first, const char* second) {
  if (text.find(first) == std::string_view::npos) return first;
  if (text.find(second) == std::string_view::npos) return second;
  // The search ends because a finite text cannot hold every numbered marker. A text that holds
  // both \n and \012 spelled out gets (\n1), or (\n2) if that occurs too.
  for (unsigned i = 1;; ++i) {
    std::string candidate = "(" + std::string(first) + std::to_string(i) + ")";
    if (text.find(candidate) == std::string_view::npos) return candidate;
  }
}

}  // namespace

std::string SqliteReal(double value, int digits) {
  char text[64];
  // The "!" flag makes SQLite keep a decimal point with a digit after it, so 1 is written 1.0 and
  // reads back as a real rather than an integer.
  sqlite3_snprintf(sizeof text, text, "%!.*g", digits, value);
  return text;
}

std::string InsertReal(double value) {
  // SQL has no literal for infinity, but 1e999 overflows a double and so reads back as one.
  if (std::isinf(value)) return value > 0 ? "1e999" : "-1e999";
  // The range is tested before the cast below because converting an out-of-range double to int64_t
  // is undefined. The upper bound is excluded since 2^63 itself does not fit. NaN fails these
  // comparisons and goes on to SqliteReal.
  if (value >= -9223372036854775808.0 && value < 9223372036854775808.0 && value == std::trunc(value)) {
    return std::to_string(static_cast<int64_t>(value)) + ".0";
  }
  return SqliteReal(value, 20);
}

void AppendSqliteCsv(std::string* out, std::string_view value, std::string_view separator) {
  // An empty separator has to be left out of the search: find would report it at offset 0 and
  // every field would be quoted.
  bool quote = value.empty() || (!separator.empty() && value.find(separator) != std::string_view::npos);
  for (size_t i = 0; i < value.size() && !quote; ++i) quote = NeedsCsvQuote(At(value, i));
  if (!quote) {
    out->append(value);
    return;
  }
  out->push_back('"');
  for (const char c : value) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

void AppendHtml(std::string* out, std::string_view value) {
  // Each input byte is looked at once and the output is never scanned again, so the & of an entity
  // written here is not escaped a second time.
  for (const char c : value) {
    switch (c) {
      case '<':
        out->append("&lt;");
        break;
      case '&':
        out->append("&amp;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      default:
        out->push_back(c);
    }
  }
}

void AppendQuoted(std::string* out, std::string_view value) {
  out->push_back('\'');
  for (const char c : value) {
    if (c == '\'') out->push_back('\'');
    out->push_back(c);
  }
  out->push_back('\'');
}

void AppendQuotedEscaped(std::string* out, std::string_view value) {
  const bool newlines = value.find('\n') != std::string_view::npos;
  const bool returns = value.find('\r') != std::string_view::npos;
  if (!newlines && !returns) {
    AppendQuoted(out, value);
    return;
  }
  // Markers are chosen against the whole original value, since replace() changes every occurrence:
  // a backslash and n already in the text would otherwise turn into a line end too.
  const std::string newline = newlines ? UnusedMarker(value, "\\n", "\\012") : std::string();
  const std::string carriage = returns ? UnusedMarker(value, "\\r", "\\015") : std::string();
  if (newlines) out->append("replace(");
  if (returns) out->append("replace(");
  out->push_back('\'');
  for (const char c : value) {
    if (c == '\n') {
      out->append(newline);
    } else if (c == '\r') {
      out->append(carriage);
    } else {
      if (c == '\'') out->push_back('\'');
      out->push_back(c);
    }
  }
  out->push_back('\'');
  // The calls close in the reverse of the order they opened, so the CR replacement is the inner
  // one: replace(replace('...','\r',char(13)),'\n',char(10)).
  if (returns) out->append(",'" + carriage + "',char(13))");
  if (newlines) out->append(",'" + newline + "',char(10))");
}

void AppendHexBlob(std::string* out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("X'");
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xFF would be negative and index before the start of
    // kHex; as unsigned it gives 15 and 15, hence ff.
    const auto byte = static_cast<unsigned char>(c);
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0xF]);
  }
  out->push_back('\'');
}

std::string SqliteIdentifier(std::string_view name) {
  // At supplies unsigned bytes because the ctype functions are undefined for negative values other
  // than EOF. An empty name or a leading digit is not plain and ends up in quotes.
  bool plain = !name.empty() && (std::isalpha(At(name, 0)) || name[0] == '_');
  for (size_t i = 0; i < name.size() && plain; ++i) plain = std::isalnum(At(name, i)) || name[i] == '_';
  // The keyword check takes a length, so the view needs no terminating NUL. A name such as order
  // passes the character test and is quoted because of this check.
  if (plain && !sqlite3_keyword_check(name.data(), static_cast<int>(name.size()))) return std::string(name);
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string ColumnLine(std::string_view value, size_t width, size_t* rest) {
  // A width of 0 is carried out as a limit of a million characters. The limit is therefore at
  // least 1, so each call consumes at least one byte of a nonempty value and repeated calls reach
  // the end.
  const size_t limit = width == 0 ? 1000000 : width;
  size_t i = 0;
  size_t n = 0;
  // The first pass only measures: i counts bytes and n display columns. A character's continuation
  // bytes are taken along with it, so the width never falls inside a valid sequence. A tab adds at
  // least one column, taking n from 3 to 8 or from 8 to 16, unless the limit comes first.
  while (n < limit) {
    const unsigned char c = At(value, i);
    if (c >= ' ') {
      ++n;
      do ++i;
      while (IsContinuation(At(value, i)));
      continue;
    }
    if (c == '\t') {
      do ++n;
      while ((n & 7) != 0 && n < limit);
      ++i;
      continue;
    }
    break;
  }
  const size_t shown = i;
  // Decides where the next line begins. With width 3, "abcdef" resumes at offset 3, while
  // "abc\ndef" resumes at 4: a line end just at the width is consumed, so no blank line follows.
  // In "abc\n" nothing comes after the line end and the value is finished.
  if (n >= limit && At(value, i) >= ' ') {
    *rest = i;
  } else if (At(value, i) == '\r' && At(value, i + 1) == '\n') {
    *rest = At(value, i + 2) != 0 ? i + 2 : std::string::npos;
  } else if (At(value, i) == 0 || At(value, i + 1) == 0) {
    *rest = std::string::npos;
  } else {
    *rest = i + 1;
  }
  std::string line;
  // The second pass counts columns from 0 again by the same rules, so tabs become the spaces that
  // were measured, and it stops at the byte where the first pass stopped.
  n = 0;
  for (i = 0; i < shown;) {
    const unsigned char c = At(value, i);
    if (c >= ' ') {
      ++n;
      do line.push_back(value[i++]);
      while (i < shown && IsContinuation(At(value, i)));
      continue;
    }
    if (c == '\t') {
      do {
        ++n;
        line.push_back(' ');
      } while ((n & 7) != 0 && n < limit);
      ++i;
      continue;
    }
    break;
  }
  return line;
}

size_t CharCount(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += IsContinuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

void AppendPadded(std::string* out, std::string_view text, int width) {
  // Widening to 64 bits before negating keeps the most negative int from overflowing.
  const size_t wanted = static_cast<size_t>(width < 0 ? -static_cast<int64_t>(width) : width);
  size_t i = 0;
  size_t n = 0;
  for (; i < text.size(); ++i) {
    if (IsContinuation(At(text, i))) continue;
    ++n;
    if (n == wanted) {
      // The last character that fits takes its continuation bytes with it, so i ends on a
      // character boundary. "abcdef" at width 3 gives "abc"; "abc" at width -5 gets two spaces in
      // front.
      do ++i;
      while (i < text.size() && IsContinuation(At(text, i)));
      break;
    }
  }
  if (n >= wanted) {
    out->append(text.substr(0, i));
  } else if (width < 0) {
    out->append(wanted - n, ' ');
    out->append(text);
  } else {
    out->append(text);
    out->append(wanted - n, ' ');
  }
}

std::string ResolveBackslashes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash that is the last byte has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
      switch (c) {
        case 'a':
          c = '\a';
          break;
        case 'b':
          c = '\b';
          break;
        case 't':
          c = '\t';
          break;
        case 'n':
          c = '\n';
          break;
        case 'v':
          c = '\v';
          break;
        case 'f':
          c = '\f';
          break;
        case 'r':
          c = '\r';
          break;
        default:
          if (c >= '0' && c <= '7') {
            int code = c - '0';
            // At most two more octal digits are taken: \101 runs through 1, 8 and 65 and gives
            // "A", while in \18 the 8 is no octal digit and stays as text.
            for (int k = 0; k < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++k) {
              code = (code << 3) + (text[++i] - '0');
            }
            c = static_cast<char>(code);
          }
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string CString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (!std::isprint(byte)) {
      char octal[8];
      // Three digits are written even for small values, so that a digit following in the text
      // cannot be read as part of the escape: byte 1 followed by "2" becomes \0012.
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out.append(octal);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace shell
