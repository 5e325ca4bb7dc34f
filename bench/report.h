// The harness's results: every run's figures as samples, and the one table
// of medians with the ratios of Kelm Server to in-process SQLite and to
// PostgreSQL, as Markdown. Used from the harness's main thread only.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// The figures of all runs, by metric and system.
class Samples {
 public:
  void Add(const std::string& metric, const std::string& system, double value);
  // The median of the samples (the mean of the middle two for an even
  // count); false when there is none.
  bool Median(const std::string& metric, const std::string& system, double* value) const;

 private:
  std::map<std::pair<std::string, std::string>, std::vector<double>> samples_;
};

enum class Format {
  kCount,    // 1,234,567
  kMs,       // 0.123
  kMiB,      // 12.3
  kBytes,    // 41.7
  kRatio,    // 0.42
  kSeconds,  // 1.23
};

// One line of the table: the metric's figure for a Kelm Server
// configuration, for SQLite and for PostgreSQL (an empty system name leaves
// its cell empty), and the two ratios where both figures exist.
struct TableRow {
  std::string label;
  std::string metric;
  std::string kelm;
  std::string sqlite;
  std::string postgres;
  Format format;
};

// The table as Markdown; rows whose figures are all missing are left out.
std::string RenderTable(const Samples& samples, const std::vector<TableRow>& rows);

// A number as `format` shows it.
std::string FormatFigure(double value, Format format);
