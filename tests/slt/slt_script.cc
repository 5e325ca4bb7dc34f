#include "tests/slt/slt_script.h"

#include <cctype>
#include <charconv>
#include <utility>

namespace slt {

namespace {

struct Line {
  int number;
  std::string text;  // without its line end; empty for a blank line
};

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The script's lines without comments, each without its LF or CR LF, white
// space only lines made empty.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IsBlank(line)) line = {};
    if (!line.empty() && line.front() == '#') continue;
    lines.push_back({number, std::string(line)});
  }
  return lines;
}

std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) tokens.emplace_back(line.substr(start, i - start));
  }
  return tokens;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseScript(std::string_view text, std::string name, Script* script, std::string* error) {
  script->name = std::move(name);
  script->records.clear();
  const std::vector<Line> lines = SplitLines(text);
  auto fail = [&](int line, const std::string& what) {
    *error = script->name + ":" + std::to_string(line) + ": " + what;
    return false;
  };

  size_t at = 0;
  while (at < lines.size()) {
    if (lines[at].text.empty()) {
      ++at;
      continue;
    }
    Record record;
    std::vector<std::string> tokens = Tokens(lines[at].text);
    while (!tokens.empty() && (tokens[0] == "skipif" || tokens[0] == "onlyif")) {
      if (tokens.size() < 2) return fail(lines[at].number, "condition without an engine name");
      record.conditions.push_back({tokens[0] == "onlyif", tokens[1]});
      ++at;
      if (at == lines.size() || lines[at].text.empty()) {
        return fail(lines[at - 1].number, "condition without a record");
      }
      tokens = Tokens(lines[at].text);
    }
    record.line = lines[at].number;
    ++at;

    // The record's body: the lines up to the next blank line.
    std::vector<std::string_view> body;
    for (; at < lines.size() && !lines[at].text.empty(); ++at) body.push_back(lines[at].text);
    auto joinSql = [&](size_t end) {
      for (size_t i = 0; i < end; ++i) {
        if (i > 0) record.sql += '\n';
        record.sql += body[i];
      }
    };

    const std::string& kind = tokens[0];
    if (kind == "statement") {
      if (tokens.size() < 2 || (tokens[1] != "ok" && tokens[1] != "error")) {
        return fail(record.line, "statement must be followed by ok or error");
      }
      record.kind = tokens[1] == "ok" ? RecordKind::kStatementOk : RecordKind::kStatementError;
      if (body.empty()) return fail(record.line, "statement without SQL");
      joinSql(body.size());
    } else if (kind == "query") {
      record.kind = RecordKind::kQuery;
      if (tokens.size() < 2) return fail(record.line, "query without a type string");
      record.types = tokens[1];
      for (char c : record.types) {
        if (c != 'I' && c != 'T' && c != 'R') {
          return fail(record.line, std::string("unknown type letter '") + c + "'");
        }
      }
      if (tokens.size() >= 3) {
        if (tokens[2] == "rowsort") {
          record.sort = SortMode::kRows;
        } else if (tokens[2] == "valuesort") {
          record.sort = SortMode::kValues;
        } else if (tokens[2] != "nosort") {
          return fail(record.line, "unknown sort mode '" + tokens[2] + "'");
        }
      }
      if (tokens.size() >= 4) record.label = tokens[3];
      size_t separator = 0;
      while (separator < body.size() && body[separator] != "----") ++separator;
      if (separator == 0) return fail(record.line, "query without SQL");
      joinSql(separator);
      record.hasExpected = separator < body.size();
      for (size_t i = separator + 1; i < body.size(); ++i) record.expected.emplace_back(body[i]);
    } else if (kind == "hash-threshold") {
      record.kind = RecordKind::kHashThreshold;
      const std::string value = tokens.size() >= 2 ? tokens[1] : std::string();
      const auto [end, code] =
          std::from_chars(value.data(), value.data() + value.size(), record.hashThreshold);
      if (value.empty() || code != std::errc() || end != value.data() + value.size()) {
        return fail(record.line, "hash-threshold needs a number");
      }
    } else if (kind == "halt") {
      record.kind = RecordKind::kHalt;
    } else {
      return fail(record.line, "unknown record type '" + kind + "'");
    }
    script->records.push_back(std::move(record));
  }
  return true;
}

bool AppliesTo(const Record& record, std::string_view engine) {
  for (const Condition& condition : record.conditions) {
    if (EqualNoCase(condition.engine, engine) != condition.only) return false;
  }
  return true;
}

}  // namespace slt
