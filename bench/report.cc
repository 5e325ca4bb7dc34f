#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

void Samples::Add(const std::string& metric, const std::string& system, double value) {
  samples_[{metric, system}].push_back(value);
}

bool Samples::Median(const std::string& metric, const std::string& system, double* value) const {
  const auto found = samples_.find({metric, system});
  if (found == samples_.end() || found->second.empty()) return false;
  std::vector<double> sorted = found->second;
  std::sort(sorted.begin(), sorted.end());
  const size_t middle = sorted.size() / 2;
  *value = sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  return true;
}

std::string FormatFigure(double value, Format format) {
  char text[64];
  switch (format) {
    case Format::kCount: {
      const long long whole = std::llround(value);
      std::string digits = std::to_string(std::llabs(whole));
      for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
      return (whole < 0 ? "-" : "") + digits;
    }
    case Format::kMs:
      std::snprintf(text, sizeof text, value < 10 ? "%.3f" : "%.1f", value);
      return text;
    case Format::kMiB:
    case Format::kBytes:
      std::snprintf(text, sizeof text, "%.1f", value);
      return text;
    case Format::kRatio:
    case Format::kSeconds:
      std::snprintf(text, sizeof text, "%.2f", value);
      return text;
  }
  return "?";
}

namespace {

std::string Cell(const Samples& samples, const TableRow& row, const std::string& system, bool* present,
                 double* value) {
  *present = !system.empty() && samples.Median(row.metric, system, value);
  return *present ? FormatFigure(*value, row.format) : "—";
}

std::string Ratio(bool kelmPresent, double kelm, bool otherPresent, double other) {
  if (!kelmPresent || !otherPresent || other == 0) return "—";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", kelm / other);
  return text;
}

}  // namespace

std::string RenderTable(const Samples& samples, const std::vector<TableRow>& rows) {
  std::string table =
      "| workload and figure | Kelm Server | SQLite in-process | PostgreSQL 15 | Kelm/SQLite | "
      "Kelm/PostgreSQL |\n"
      "|---|--:|--:|--:|--:|--:|\n";
  for (const TableRow& row : rows) {
    bool hasKelm, hasSqlite, hasPostgres;
    double kelm = 0, sqlite = 0, postgres = 0;
    const std::string kelmCell = Cell(samples, row, row.kelm, &hasKelm, &kelm);
    const std::string sqliteCell = Cell(samples, row, row.sqlite, &hasSqlite, &sqlite);
    const std::string postgresCell = Cell(samples, row, row.postgres, &hasPostgres, &postgres);
    if (!hasKelm && !hasSqlite && !hasPostgres) continue;
    table += "| " + row.label + " | " + kelmCell + " | " + sqliteCell + " | " + postgresCell + " | " +
             Ratio(hasKelm, kelm, hasSqlite, sqlite) + " | " + Ratio(hasKelm, kelm, hasPostgres, postgres) +
             " |\n";
  }
  return table;
}
