#include "tests/slt/slt_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "tests/slt/md5.h"

namespace slt {

namespace {

// At most this many values of a result are shown in a report.
constexpr size_t kShownValues = 40;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// SQLite's white space: space, tab, line feed, vertical tab, form feed, CR.
bool IsSqlSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when `text` is an integer as SQLite writes one (an optional sign and
// digits, nothing else) that fits in 64 bits; *value is then set.
bool ParseInteger(std::string_view text, int64_t* value) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  if (i == text.size()) return false;
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (kLimit + 1 - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude > kLimit) return false;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The length of the decimal number at the start of `text` (an optional sign,
// digits with an optional fraction, an optional exponent), 0 when none is
// there. *real is set when the number has a fraction or an exponent.
size_t NumberPrefix(std::string_view text, bool* real) {
  size_t i = 0;
  *real = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    *real = true;
    for (; i < text.size() && IsDigit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
      *real = true;
    }
  }
  return i;
}

double ToDouble(std::string_view number) {
  const std::string copy(number);
  return std::strtod(copy.c_str(), nullptr);
}

// A real cut toward zero, clamped to the 64-bit range (NaN gives 0).
int64_t RealToInteger(double r) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(kMin)) return kMin;
  if (r >= static_cast<double>(kMax)) return kMax;
  return static_cast<int64_t>(r);
}

// The leading integer of a text, as SQLite reads one from a text value:
// white space, an optional sign and digits; clamped to the 64-bit range; 0
// when no digit leads.
int64_t LeadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSqlSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || magnitude > kMax + 1) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(0 - magnitude);
  }
  if (overflow || magnitude > kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

// How SQLite writes an infinite real.
bool IsInfinity(std::string_view text, double* r) {
  if (text == "Inf") {
    *r = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-Inf") {
    *r = -std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The 64-bit integer SQLite takes from a value whose text is `text`: an
// integer as it is, a real (a whole decimal number with a fraction or an
// exponent) cut toward zero, any other text its leading integer.
int64_t IntegerValue(std::string_view text) {
  int64_t integer = 0;
  if (ParseInteger(text, &integer)) return integer;
  bool real = false;
  double r = 0;
  if (IsInfinity(text, &r)) return RealToInteger(r);
  if (NumberPrefix(text, &real) == text.size() && real) return RealToInteger(ToDouble(text));
  return LeadingInteger(text);
}

// The real SQLite takes from a value whose text is `text`: the number it
// starts with after white space, 0 when none.
double RealValue(std::string_view text) {
  double r = 0;
  if (IsInfinity(text, &r)) return r;
  size_t i = 0;
  while (i < text.size() && IsSqlSpace(text[i])) ++i;
  text.remove_prefix(i);
  bool real = false;
  const size_t length = NumberPrefix(text, &real);
  return length == 0 ? 0.0 : ToDouble(text.substr(0, length));
}

// `r` with three decimals, as SQLite's "%.3f" prints it: the decimal
// expansion rounded half away from zero, and digits past the 16th
// significant one printed as 0.
std::string FormatReal(double r) {
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r < 0 ? "-Inf" : "Inf";
  // glibc prints the exact expansion; the digit after the last one kept
  // decides the rounding.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.60f", std::fabs(r));
  std::string digits(buffer);
  const size_t point = digits.find('.');
  digits.erase(point, 1);  // integer digits are digits[0, point)
  const size_t first = digits.find_first_not_of('0');
  size_t keep = point + 3;
  if (first != std::string::npos) keep = std::min(keep, first + 16);
  size_t integerDigits = point;
  if (keep < digits.size() && digits[keep] >= '5') {
    size_t i = keep;
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
      ++integerDigits;
      ++keep;
    } else {
      ++digits[i - 1];
    }
  }
  const size_t end = integerDigits + 3;
  for (size_t i = keep; i < end; ++i) digits[i] = '0';
  std::string integer = digits.substr(0, integerDigits);
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size() - 1));
  std::string printed = integer + "." + digits.substr(integerDigits, 3);
  if (r < 0) printed.insert(printed.begin(), '-');
  return printed;
}

void AppendLines(const std::vector<std::string>& values, std::string* out) {
  const size_t shown = std::min(values.size(), kShownValues);
  for (size_t i = 0; i < shown; ++i) *out += values[i] + "\n";
  if (shown < values.size()) {
    *out += "... (" + std::to_string(values.size() - shown) + " more values)\n";
  }
}

std::string HashLine(size_t count, const std::string& hash) {
  return std::to_string(count) + " values hashing to " + hash;
}

// Runs one query record; returns false and fills *failure when it does not
// match. `labels` holds the hash of each label seen so far, with its line.
Outcome RunQuery(const Record& record, SqlEngine& engine, int hashThreshold,
                 std::map<std::string, std::pair<std::string, int>>& labels, Failure* failure,
                 bool* matched) {
  *matched = false;
  QueryResult result;
  std::string error;
  const Outcome outcome = engine.Query(record.sql, &result, &error);
  if (outcome != Outcome::kOk) {
    failure->problem = (outcome == Outcome::kBroken ? "engine lost: " : "query failed: ") + error;
    return outcome;
  }
  if (result.columns != record.types.size()) {
    failure->problem = "the query has " + std::to_string(result.columns) + " columns, the type string " +
                       std::to_string(record.types.size());
    return Outcome::kOk;
  }

  std::vector<std::string> values;
  values.reserve(result.values.size());
  for (size_t i = 0; i < result.values.size(); ++i) {
    values.push_back(RenderValue(record.types[i % result.columns], result.values[i]));
  }
  SortValues(record.sort, result.columns, &values);

  const bool hashed = hashThreshold > 0 && values.size() > static_cast<size_t>(hashThreshold);
  std::string hash;
  if (hashed || !record.label.empty()) hash = HashValues(values);

  std::vector<std::string> received;
  if (hashed) {
    received.push_back(HashLine(values.size(), hash));
  } else {
    received = values;
  }
  AppendLines(record.expected, &failure->expected);
  if (hashed) failure->received = received.front() + "\n";
  AppendLines(values, &failure->received);

  if (!record.label.empty()) {
    auto [seen, first] = labels.try_emplace(record.label, hash, record.line);
    if (!first && seen->second.first != hash) {
      failure->problem = "labelled result [" + record.label + "] differs from the one at line " +
                         std::to_string(seen->second.second);
      return Outcome::kOk;
    }
  }
  if (!record.hasExpected) {
    // A query without "----" only has to run.
    *matched = true;
    return Outcome::kOk;
  }
  if (received != record.expected) {
    failure->problem = "wrong result";
    return Outcome::kOk;
  }
  *matched = true;
  return Outcome::kOk;
}

}  // namespace

std::string RenderValue(char type, std::string_view text) {
  if (text.empty()) return "NULL";
  if (type == 'I') {
    const int64_t wide = IntegerValue(text);
    // SQLite's 32-bit read keeps the low 32 bits.
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(wide)));
  }
  if (type == 'R') {
    return FormatReal(RealValue(text));
  }
  std::string printed(text);
  for (char& c : printed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < ' ' || byte > '~') c = '@';
  }
  return printed;
}

void SortValues(SortMode sort, size_t columns, std::vector<std::string>* values) {
  if (sort == SortMode::kValues) {
    std::sort(values->begin(), values->end());
    return;
  }
  if (sort != SortMode::kRows || columns == 0) return;
  const size_t rows = values->size() / columns;
  std::vector<size_t> order(rows);
  for (size_t r = 0; r < rows; ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(values->begin() + a * columns, values->begin() + (a + 1) * columns,
                                        values->begin() + b * columns, values->begin() + (b + 1) * columns);
  });
  std::vector<std::string> sorted;
  sorted.reserve(values->size());
  for (size_t r : order) {
    for (size_t c = 0; c < columns; ++c) sorted.push_back(std::move((*values)[r * columns + c]));
  }
  *values = std::move(sorted);
}

std::string HashValues(const std::vector<std::string>& values) {
  Md5 md5;
  for (const std::string& value : values) {
    md5::Update(md5, value);
    md5::Update(md5, "\n");
  }
  return md5::Hex(md5);
}

RunReport RunScript(const Script& script, SqlEngine& engine, std::span<const KnownMismatch> known) {
  RunReport report;
  std::map<int, const KnownMismatch*> listed;
  for (const KnownMismatch& entry : known) {
    if (entry.script == script.name) listed[entry.line] = &entry;
  }
  std::set<int> reached;
  std::map<std::string, std::pair<std::string, int>> labels;
  int hashThreshold = kDefaultHashThreshold;

  for (const Record& record : script.records) {
    if (!AppliesTo(record, kEngineName)) {
      ++report.skipped;
      continue;
    }
    if (record.kind == RecordKind::kHashThreshold) {
      hashThreshold = record.hashThreshold;
      continue;
    }
    if (record.kind == RecordKind::kHalt) {
      report.haltLine = record.line;
      break;
    }

    Failure failure;
    failure.line = record.line;
    failure.sql = record.sql;
    bool matched = false;
    Outcome outcome;
    if (record.kind == RecordKind::kQuery) {
      ++report.queries;
      outcome = RunQuery(record, engine, hashThreshold, labels, &failure, &matched);
    } else {
      ++report.statements;
      std::string error;
      outcome = engine.Statement(record.sql, &error);
      const bool wantError = record.kind == RecordKind::kStatementError;
      matched = outcome != Outcome::kBroken && (outcome == Outcome::kError) == wantError;
      failure.expected = wantError ? "an error\n" : "success\n";
      failure.received = outcome == Outcome::kOk ? "success\n" : error + "\n";
      if (outcome == Outcome::kBroken) {
        failure.problem = "engine lost: " + error;
      } else if (!matched) {
        failure.problem = wantError ? "statement succeeded" : "statement failed";
      }
    }

    const auto entry = listed.find(record.line);
    if (entry != listed.end()) reached.insert(record.line);
    if (outcome == Outcome::kBroken) {
      report.failures.push_back(std::move(failure));
      break;
    }
    if (entry == listed.end()) {
      if (!matched) report.failures.push_back(std::move(failure));
    } else if (matched) {
      failure.problem = "listed as a known mismatch (" + std::string(entry->second->reason) +
                        ") but matched: remove it from the list";
      report.failures.push_back(std::move(failure));
    } else {
      failure.problem += " [known: " + std::string(entry->second->reason) + "]";
      report.knownMismatches.push_back(std::move(failure));
    }
  }

  for (const auto& [line, entry] : listed) {
    if (reached.count(line) == 0) {
      Failure stale;
      stale.line = line;
      stale.problem = "listed as a known mismatch (" + std::string(entry->reason) +
                      ") but no record at this line was run";
      report.failures.push_back(std::move(stale));
    }
  }
  return report;
}

std::string DescribeFailure(std::string_view script, const Failure& failure) {
  auto indent = [](std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      out += "    ";
      out.append(text.substr(start, end - start));
      out += '\n';
      start = end + 1;
    }
    return out;
  };
  std::string text = std::string(script) + ":" + std::to_string(failure.line) + ": " + failure.problem + "\n";
  if (!failure.sql.empty()) text += "  SQL:\n" + indent(failure.sql);
  if (!failure.expected.empty()) text += "  expected:\n" + indent(failure.expected);
  if (!failure.received.empty()) text += "  received:\n" + indent(failure.received);
  return text;
}

}  // namespace slt
