// The kelmsql shell's output modes: how the rows of one result are written.
//
// A ResultPrinter writes one result as it streams in: Begin with the column
// names, Rows for every fetched batch, End once. Nothing but the batch in
// hand is kept, so a result of any length prints in constant memory.
//
// The framed modes (table, box) size each column from its name and the
// first batch; a later batch with a wider value widens the column from that
// batch on, marked by a separator line, and what was already printed stays
// as it is.
//
// The expanded display (table and box modes) writes each row as a block of
// "name | value" lines under a "-[ RECORD n ]" line, in the manner of psql's
// \x: always, or, in the auto setting, for a result whose first batch would
// make a frame wider than the terminal.
//
// Values show as DisplayText writes them: NULL as the .nullvalue text, a
// blob as X'hex', numbers in SQLite's text form. The JSON mode writes null,
// numbers and strings by the value's type, as the sqlite3 shell does. Through
// the original commands every value arrives as TEXT (NULL as the empty text),
// so every mode shows the texts as they came.
//
// Threads: a printer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/kelm_database.h"

namespace shell {

enum class OutputMode { kTable, kBox, kCsv, kTsv, kJson, kLine };

enum class Expanded { kOff, kOn, kAuto };

// Sets *mode from its name ("table", "box", "csv", "tsv", "json", "line");
// false for any other name.
bool ParseOutputMode(std::string_view name, OutputMode* mode);

// The name ParseOutputMode reads back.
const char* OutputModeName(OutputMode mode);

// A value as the table, box, line, CSV and TSV modes show it: `nullValue`
// for NULL, X'00FF' (upper-case hex) for a blob, SQLite's text form for a
// number, a text as it is.
std::string DisplayText(const kelm::Value& value, std::string_view nullValue);

class ResultPrinter {
 public:
  // Writes to `out` (not owned), which must outlive the printer. `headers`
  // says whether the table, box, CSV and TSV modes write the column names;
  // the JSON and line modes always use them. NULL shows as `nullValue`.
  ResultPrinter(std::FILE* out, OutputMode mode, bool headers, std::string nullValue = "");

  // The expanded display, before Begin; `width` is the terminal's (0 when
  // the output is no terminal: kAuto then never expands).
  void SetExpanded(Expanded expanded, size_t width) {
    expanded_ = expanded;
    width_ = width;
  }

  void Begin(const std::vector<std::string>& columns);
  // Writes one batch of rows.
  // REQUIRES: Begin was called; every row has a value per column.
  void Rows(const std::vector<kelm::Row>& batch);
  // Writes what closes the result (the frame's last line, the JSON array's
  // end; the column names when no row came) and flushes the output.
  void End();

 private:
  void TableBatch(size_t rows);
  void TableRow(const std::vector<std::string_view>& values);
  void TableRule(int which);
  void ExpandedRow(size_t row);
  void JsonValue(const kelm::Value& value);
  void Write();
  // The text of the batch's value in `row`, `column` (see texts_).
  std::string_view Text(size_t row, size_t column) const { return texts_[row * columns_.size() + column]; }

  std::FILE* out_;
  OutputMode mode_;
  bool headers_;
  std::string nullValue_;
  std::vector<std::string> columns_;
  std::vector<std::string> texts_;  // the batch in hand as DisplayText, row by row
  std::vector<size_t> widths_;      // table and box: the width of each column's text
  bool framed_ = false;             // table and box: the top of the frame is out
  Expanded expanded_ = Expanded::kOff;
  size_t width_ = 0;                             // the terminal's width, 0 for none
  bool expandedNow_ = false;                     // this result is shown expanded
  size_t rows_ = 0;                              // rows written so far
  size_t nameWidth_ = 0;                         // line mode: the widest column name
  std::string line_;                             // text on its way to out_
  std::vector<std::vector<std::string>> cells_;  // table and box: one row's cells, line by line
};

}  // namespace shell
