// Parameters for a server without the extension: each placeholder of the SQL
// text replaced by its value as an SQL literal, the text scanned as SQLite
// reads it so that a "?" inside a string, a quoted name or a comment is left
// alone.
#include "client/literals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace kelm {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string* out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
  }
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The end of the quoted run that opens at `at` with `open`, closed by
// `close` (doubled inside: an escaped one), or the end of the text.
size_t QuotedEnd(std::string_view sql, size_t at, char close) {
  for (size_t i = at + 1; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

}  // namespace

void AppendLiteral(std::string* out, const Value& value) {
  switch (value.type()) {
    case ValueType::kInteger: {
      const int64_t integer = value.AsInteger();
      // In parentheses when negative, so that "10-?" never becomes "10--5".
      if (integer < 0) out->push_back('(');
      out->append(std::to_string(integer));
      if (integer < 0) out->push_back(')');
      return;
    }
    case ValueType::kReal: {
      const double real = value.AsReal();
      if (std::isnan(real)) {
        out->append("NULL");
        return;
      }
      std::string text;
      if (std::isinf(real)) {
        text = real > 0 ? "9e999" : "-9e999";
      } else {
        char digits[40];
        std::snprintf(digits, sizeof digits, "%.17g", real);
        text = digits;
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      }
      const bool negative = std::signbit(real);
      if (negative) out->push_back('(');
      out->append(text);
      if (negative) out->push_back(')');
      return;
    }
    case ValueType::kText: {
      const std::string_view text = value.AsText();
      // The original commands end a text at its first NUL byte, so a text
      // holding one travels as hex.
      if (text.find('\0') != std::string_view::npos) {
        out->append("CAST(X'");
        AppendHex(out, text);
        out->append("' AS TEXT)");
        return;
      }
      out->push_back('\'');
      for (char c : text) {
        if (c == '\'') out->push_back('\'');
        out->push_back(c);
      }
      out->push_back('\'');
      return;
    }
    case ValueType::kBlob:
      out->append("X'");
      AppendHex(out, value.AsBlob());
      out->push_back('\'');
      return;
    default:
      out->append("NULL");
      return;
  }
}

std::string_view LeadingWord(std::string_view sql) {
  size_t at = 0;
  for (;;) {
    while (at < sql.size() && (sql[at] == ' ' || (sql[at] >= '\t' && sql[at] <= '\r'))) ++at;
    if (sql.substr(at, 2) == "--") {
      at = std::min(sql.find('\n', at), sql.size());
    } else if (sql.substr(at, 2) == "/*") {
      const size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t end = at;
  while (end < sql.size() && IsNameChar(sql[end])) ++end;
  return sql.substr(at, end - at);
}

Status InlineParameters(std::string_view sql, const Parameters& parameters, std::string* out) {
  out->clear();
  std::map<std::string, const Value*, std::less<>> named;
  std::vector<const Value*> positional;
  for (const Parameter& parameter : parameters) {
    if (parameter.name.empty()) {
      positional.push_back(&parameter.value);
    } else {
      named[parameter.name] = &parameter.value;
    }
  }
  // SQLite numbers its parameters: ?NNN is NNN, a bare ? the largest so far
  // plus one, a name the next number at its first appearance.
  std::map<std::string, int, std::less<>> numbers;
  int largest = 0;
  size_t used = 0;
  auto valueFor = [&](std::string_view name, int number, const Value** value) -> Status {
    if (!name.empty() && named.count(name) != 0) {
      *value = named.find(name)->second;
      return Status();
    }
    if (number >= 1 && static_cast<size_t>(number) <= positional.size()) {
      *value = positional[static_cast<size_t>(number) - 1];
      used = std::max(used, static_cast<size_t>(number));
      return Status();
    }
    return Status{
        kErrorInvalidArgument,
        "no value for parameter " + (name.empty() ? "?" + std::to_string(number) : std::string(name))};
  };
  for (size_t at = 0; at < sql.size();) {
    const char c = sql[at];
    size_t end = at + 1;
    if (c == '\'' || c == '"' || c == '`') {
      end = QuotedEnd(sql, at, c);
    } else if (c == '[') {
      end = QuotedEnd(sql, at, ']');
    } else if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
      end = sql.find('\n', at);
      end = end == std::string_view::npos ? sql.size() : end;
    } else if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
      end = sql.find("*/", at + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '?' ||
               ((c == ':' || c == '@' || c == '$') && at + 1 < sql.size() && IsNameChar(sql[at + 1]))) {
      while (end < sql.size() && (c == '?' ? (sql[end] >= '0' && sql[end] <= '9') : IsNameChar(sql[end])))
        ++end;
      const std::string_view name = sql.substr(at, end - at);
      int number;
      if (c == '?') {
        number = name.size() > 1 ? std::atoi(std::string(name.substr(1)).c_str()) : largest + 1;
      } else {
        auto found = numbers.find(name);
        number = found != numbers.end() ? found->second : largest + 1;
        numbers.emplace(std::string(name), number);
      }
      largest = std::max(largest, number);
      const Value* value = nullptr;
      Status s = valueFor(name.size() > 1 ? name : std::string_view(), number, &value);
      if (!s.ok()) return s;
      AppendLiteral(out, *value);
      at = end;
      continue;
    }
    out->append(sql.substr(at, end - at));
    at = end;
  }
  if (named.empty() && used < positional.size()) {
    return Status{kErrorInvalidArgument, std::to_string(positional.size()) + " values for " +
                                             std::to_string(largest) + " parameters"};
  }
  return Status();
}

}  // namespace kelm
