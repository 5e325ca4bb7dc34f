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
// The modes list, csv, line, column, markdown, html, insert, quote and json
// write what the sqlite3 shell (SQLite 3.40) writes for the same rows under
// the same headers, separators, NULL text and widths (shell_sqlite_text.h),
// and, as it does, nothing at all for a result without rows. column and
// markdown size their columns from the whole result, so they hold it in
// memory until it ends, as sqlite3 does; the other modes stream.
//
// Values show as DisplayText writes them: NULL as the .nullvalue text, a
// blob as X'hex', numbers in SQLite's text form. The JSON, quote and insert
// modes write null, numbers, strings and blobs by the value's type, as the
// sqlite3 shell does. Through the original commands every value arrives as
// TEXT (NULL as the empty text), so every mode shows the texts as they came.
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

enum class OutputMode {
  kTable,
  kBox,
  kCsv,
  kTsv,
  kJson,
  kLine,
  kList,
  kColumn,
  kMarkdown,
  kHtml,
  kInsert,
  kQuote,
};

enum class Expanded { kOff, kOn, kAuto };

// How results are written: the mode and the settings of .headers,
// .separator, .nullvalue and .width.
struct OutputFormat {
  OutputMode mode = OutputMode::kTable;
  bool headers = true;
  std::string nullValue;
  std::string columnSeparator = "|";  // list, csv and quote modes
  std::string rowSeparator = "\n";    // list, csv, line and quote modes
  // column and markdown: each column's width in characters, negative to
  // align it right; 0 or missing: as wide as its widest value.
  std::vector<int> widths;
  // column and markdown: values of columns without a width wrap after this
  // many characters; 0 never.
  int wrap = 0;
  std::string insertTable = "\"table\"";  // insert mode: the table named, as an identifier
};

// The mode names: table, box, csv, tsv, json, line, list, tabs, column,
// markdown, html, insert, quote.
constexpr char kModeList[] =
    "table, box, csv, tsv, json, line, list, tabs, column, markdown, html, insert or quote";

// Sets the mode called `name` in *format, with the separators that the
// sqlite3 shell's .mode sets along with it ("tabs" is list with a tab
// between columns). `dotCommand`: set by .mode, whose column and markdown
// modes wrap values after 60 characters (the command-line forms never wrap).
// `insertTable` is the table that insert mode names (empty: "table").
// False, with *format unchanged, for an unknown name.
bool SetOutputMode(std::string_view name, bool dotCommand, std::string_view insertTable,
                   OutputFormat* format);

// The name of a mode, as .mode shows it.
const char* OutputModeName(OutputMode mode);

// A value as the table, box, line, CSV and TSV modes show it: `nullValue`
// for NULL, X'00FF' (upper-case hex) for a blob, SQLite's text form for a
// number, a text as it is.
std::string DisplayText(const kelm::Value& value, std::string_view nullValue);

class ResultPrinter {
 public:
  // Writes to `out` (not owned), which must outlive the printer, in
  // `format`. Its headers setting says whether the column names are
  // written; the JSON, line and markdown modes always use them.
  ResultPrinter(std::FILE* out, OutputFormat format);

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
  void LiteralValue(const kelm::Value& value);
  void ListRow(const kelm::Row& row, size_t r);
  void ColumnarRow(size_t r);
  void ColumnarEnd();
  int WidthOf(size_t column) const { return column < format_.widths.size() ? format_.widths[column] : 0; }
  // The characters after which a value of `column` wraps (0: never).
  size_t WrapOf(size_t column) const;
  void Write();
  // The text of the batch's value in `row`, `column` (see texts_).
  std::string_view Text(size_t row, size_t column) const { return texts_[row * columns_.size() + column]; }

  std::FILE* out_;
  OutputFormat format_;
  OutputMode mode_;  // format_.mode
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
  // column and markdown: every display line of the result, the names first,
  // a column at a time; and, per display line, whether a row ends there.
  std::vector<std::string> grid_;
  std::vector<bool> rowEnds_;
  bool multiLine_ = false;  // some row took more than one display line
};

}  // namespace shell
