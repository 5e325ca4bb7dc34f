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
// The server sends every value as text, and NULL as the empty text, so no
// mode can tell NULL from ''.
//
// Threads: a printer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/kelm_client.h"

namespace shell {

enum class OutputMode { kTable, kBox, kCsv, kTsv, kJson, kLine };

enum class Expanded { kOff, kOn, kAuto };

// Sets *mode from its name ("table", "box", "csv", "tsv", "json", "line");
// false for any other name.
bool ParseOutputMode(std::string_view name, OutputMode* mode);

// The name ParseOutputMode reads back.
const char* OutputModeName(OutputMode mode);

class ResultPrinter {
 public:
  // Writes to `out` (not owned), which must outlive the printer. `headers`
  // says whether the table, box, CSV and TSV modes write the column names;
  // the JSON and line modes always use them.
  ResultPrinter(std::FILE* out, OutputMode mode, bool headers);

  // The expanded display, before Begin; `width` is the terminal's (0 when
  // the output is no terminal: kAuto then never expands).
  void SetExpanded(Expanded expanded, size_t width) {
    expanded_ = expanded;
    width_ = width;
  }

  void Begin(const std::vector<std::string>& columns);
  // REQUIRES: Begin was called; batch.columns() is the number of columns.
  void Rows(const kelm::RowBatch& batch);
  // Writes what closes the result (the frame's last line, the JSON array's
  // end; the column names when no row came) and flushes the output.
  void End();

 private:
  void TableBatch(const kelm::RowBatch& batch);
  void TableRow(const std::vector<std::string_view>& values);
  void TableRule(int which);
  void ExpandedRow(const kelm::RowBatch& batch, size_t row);
  void Write();

  std::FILE* out_;
  OutputMode mode_;
  bool headers_;
  std::vector<std::string> columns_;
  std::vector<size_t> widths_;                   // table and box: the width of each column's text
  bool framed_ = false;                          // table and box: the top of the frame is out
  Expanded expanded_ = Expanded::kOff;
  size_t width_ = 0;                             // the terminal's width, 0 for none
  bool expandedNow_ = false;                     // this result is shown expanded
  size_t rows_ = 0;                              // rows written so far
  size_t nameWidth_ = 0;                         // line mode: the widest column name
  std::string line_;                             // text on its way to out_
  std::vector<std::vector<std::string>> cells_;  // table and box: one row's cells, line by line
};

}  // namespace shell
