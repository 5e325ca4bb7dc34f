#include "tools/shell_output.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tools/shell_sqlite_text.h"
#include "tools/shell_text.h"

namespace shell {
namespace {

struct ModeName {
  const char* name;
  OutputMode mode;
};

constexpr ModeName kModeNames[] = {
    {"table", OutputMode::kTable},   {"box", OutputMode::kBox},        {"csv", OutputMode::kCsv},
    {"tsv", OutputMode::kTsv},       {"json", OutputMode::kJson},      {"line", OutputMode::kLine},
    {"lines", OutputMode::kLine},    {"list", OutputMode::kList},      {"tabs", OutputMode::kList},
    {"column", OutputMode::kColumn}, {"columns", OutputMode::kColumn}, {"markdown", OutputMode::kMarkdown},
    {"html", OutputMode::kHtml},     {"insert", OutputMode::kInsert},  {"quote", OutputMode::kQuote},
};

// The sqlite3 shell's wrap width for the columnar modes that .mode sets.
constexpr int kDotModeWrap = 60;

// The columnar modes pass their text on in pieces of about this size.
constexpr size_t kFlushBytes = 1 << 16;

// The characters of a frame: the lines, and the corners and junctions of the
// top rule, a middle rule and the bottom rule (left, inner, right).
struct FrameGlyphs {
  const char* horizontal;
  const char* vertical;
  const char* rules[3][3];
};

constexpr FrameGlyphs kAsciiFrame = {"-", "|", {{"+", "+", "+"}, {"+", "+", "+"}, {"+", "+", "+"}}};
constexpr FrameGlyphs kBoxFrame = {
    "\u2500",
    "\u2502",
    {{"\u250C", "\u252C", "\u2510"}, {"\u251C", "\u253C", "\u2524"}, {"\u2514", "\u2534", "\u2518"}}};

constexpr int kTopRule = 0;
constexpr int kMiddleRule = 1;
constexpr int kBottomRule = 2;

// The lines a value shows as in a frame: a LF (or CR LF) starts a new line;
// other control characters are written as \t, \r or \xHH so that they cannot
// break the frame.
void RenderCell(std::string_view value, std::vector<std::string>* lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  lines->assign(1, std::string());
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    std::string& line = lines->back();
    if (c == '\n') {
      lines->emplace_back();
    } else if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      continue;
    } else if (c == '\t') {
      line.append("\\t");
    } else if (c == '\r') {
      line.append("\\r");
    } else if (c < 0x20 || c == 0x7F) {
      line.append("\\x");
      line.push_back(kHex[c >> 4]);
      line.push_back(kHex[c & 0xF]);
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
}

size_t WidestLine(const std::vector<std::string>& lines) {
  size_t widest = 0;
  for (const std::string& line : lines) widest = std::max(widest, DisplayWidth(line));
  return widest;
}

void AppendRepeated(std::string* out, const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) out->append(text);
}

}  // namespace

bool SetOutputMode(std::string_view name, bool dotCommand, std::string_view insertTable,
                   OutputFormat* format) {
  const ModeName* found = nullptr;
  for (const ModeName& entry : kModeNames) {
    if (name == entry.name) found = &entry;
  }
  if (found == nullptr) return false;
  format->mode = found->mode;
  const bool tabs = name == "tabs";
  if (!dotCommand) {
    // The command-line forms set less than .mode does.
    if (found->mode == OutputMode::kCsv) format->columnSeparator = ",";
    if (found->mode == OutputMode::kQuote || tabs) {
      format->columnSeparator = tabs ? "\t" : ",";
      format->rowSeparator = "\n";
    }
    return true;
  }
  switch (found->mode) {
    case OutputMode::kLine:
      format->rowSeparator = "\n";
      break;
    case OutputMode::kColumn:
      format->rowSeparator = "\n";
      format->wrap = kDotModeWrap;
      break;
    case OutputMode::kMarkdown:
      format->wrap = kDotModeWrap;
      break;
    case OutputMode::kList:
      format->columnSeparator = tabs ? "\t" : "|";
      if (!tabs) format->rowSeparator = "\n";
      break;
    case OutputMode::kCsv:
      format->columnSeparator = ",";
      format->rowSeparator = "\r\n";
      break;
    case OutputMode::kQuote:
      format->columnSeparator = ",";
      format->rowSeparator = "\n";
      break;
    case OutputMode::kInsert:
      format->insertTable = SqliteIdentifier(insertTable.empty() ? "table" : insertTable);
      break;
    default:
      break;
  }
  return true;
}

const char* OutputModeName(OutputMode mode) {
  for (const ModeName& entry : kModeNames) {
    if (entry.mode == mode) return entry.name;
  }
  return "table";
}

std::string DisplayText(const kelm::Value& value, std::string_view nullValue) {
  switch (value.type()) {
    case kelm::ValueType::kNull:
      return std::string(nullValue);
    case kelm::ValueType::kBlob: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string text = "X'";
      for (const unsigned char c : value.AsBlob()) {
        text.push_back(kHex[c >> 4]);
        text.push_back(kHex[c & 0xF]);
      }
      text.push_back('\'');
      return text;
    }
    case kelm::ValueType::kReal:
      return SqliteReal(value.AsReal(), 15);
    default:
      return value.ToText();
  }
}

ResultPrinter::ResultPrinter(std::FILE* out, OutputFormat format)
    : out_(out), format_(std::move(format)), mode_(format_.mode) {}

void ResultPrinter::Begin(const std::vector<std::string>& columns) {
  columns_ = columns;
  rows_ = 0;
  framed_ = false;
  expandedNow_ = false;
  widths_.assign(columns_.size(), 0);
  cells_.assign(columns_.size(), {});
  grid_.clear();
  rowEnds_.clear();
  multiLine_ = false;
  nameWidth_ = 0;
  for (const std::string& name : columns_) nameWidth_ = std::max(nameWidth_, DisplayWidth(name));
  if (mode_ == OutputMode::kColumn || mode_ == OutputMode::kMarkdown) {
    // A name shows as the first line of what its column's width allows.
    for (size_t c = 0; c < columns_.size(); ++c) {
      size_t rest = 0;
      grid_.push_back(ColumnLine(columns_[c], WrapOf(c), &rest));
    }
    return;
  }
  if (mode_ != OutputMode::kTsv || !format_.headers || columns_.empty()) return;
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (c > 0) line_.push_back('\t');
    AppendTsv(&line_, columns_[c]);
  }
  line_.push_back('\n');
  Write();
}

void ResultPrinter::Rows(const std::vector<kelm::Row>& batch) {
  const size_t columns = columns_.size();
  if (columns == 0 || batch.empty()) return;
  texts_.resize(batch.size() * columns);
  for (size_t r = 0; r < batch.size(); ++r) {
    for (size_t c = 0; c < columns; ++c) {
      texts_[r * columns + c] = DisplayText(batch[r][c], format_.nullValue);
    }
  }
  if (mode_ == OutputMode::kTable || mode_ == OutputMode::kBox) {
    TableBatch(batch.size());
    Write();
    std::fflush(out_);
    return;
  }
  for (size_t r = 0; r < batch.size(); ++r) {
    if (mode_ == OutputMode::kColumn || mode_ == OutputMode::kMarkdown) {
      ColumnarRow(r);
    } else {
      ListRow(batch[r], r);
    }
    ++rows_;
  }
  if (mode_ == OutputMode::kColumn || mode_ == OutputMode::kMarkdown) return;
  // Each batch is passed on as it arrives, so that a reader downstream sees
  // the rows while the result is still coming.
  Write();
  std::fflush(out_);
}

void ResultPrinter::ListRow(const kelm::Row& row, size_t r) {
  const size_t columns = columns_.size();
  const std::string& separator = format_.columnSeparator;
  const std::string& rowEnd = format_.rowSeparator;
  const bool header = rows_ == 0 && format_.headers;
  switch (mode_) {
    case OutputMode::kList:
      if (header) {
        for (size_t c = 0; c < columns; ++c) {
          line_.append(columns_[c]);
          line_.append(c + 1 < columns ? separator : rowEnd);
        }
      }
      for (size_t c = 0; c < columns; ++c) {
        line_.append(Text(r, c));
        line_.append(c + 1 < columns ? separator : rowEnd);
      }
      break;
    case OutputMode::kCsv:
      if (header) {
        for (size_t c = 0; c < columns; ++c) {
          AppendSqliteCsv(&line_, columns_[c], separator);
          if (c + 1 < columns) line_.append(separator);
        }
        line_.append(rowEnd);
      }
      // NULL is the .nullvalue text as it is; the empty text is "".
      for (size_t c = 0; c < columns; ++c) {
        if (row[c].IsNull()) {
          line_.append(format_.nullValue);
        } else {
          AppendSqliteCsv(&line_, Text(r, c), separator);
        }
        if (c + 1 < columns) line_.append(separator);
      }
      line_.append(rowEnd);
      break;
    case OutputMode::kTsv:
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) line_.push_back('\t');
        AppendTsv(&line_, Text(r, c));
      }
      line_.push_back('\n');
      break;
    case OutputMode::kLine: {
      // Names are right-aligned by their bytes, at least 5 wide.
      size_t width = 5;
      for (const std::string& name : columns_) width = std::max(width, name.size());
      if (rows_ > 0) line_.append(rowEnd);
      for (size_t c = 0; c < columns; ++c) {
        line_.append(width - columns_[c].size(), ' ');
        line_.append(columns_[c]);
        line_.append(" = ");
        line_.append(Text(r, c));
        line_.append(rowEnd);
      }
      break;
    }
    case OutputMode::kHtml:
      if (header) {
        line_.append("<TR>");
        for (size_t c = 0; c < columns; ++c) {
          line_.append("<TH>");
          AppendHtml(&line_, columns_[c]);
          line_.append("</TH>\n");
        }
        line_.append("</TR>\n");
      }
      line_.append("<TR>");
      for (size_t c = 0; c < columns; ++c) {
        line_.append("<TD>");
        AppendHtml(&line_, Text(r, c));
        line_.append("</TD>\n");
      }
      line_.append("</TR>\n");
      break;
    case OutputMode::kInsert:
      line_.append("INSERT INTO ");
      line_.append(format_.insertTable);
      if (format_.headers) {
        line_.push_back('(');
        for (size_t c = 0; c < columns; ++c) {
          if (c > 0) line_.push_back(',');
          line_.append(SqliteIdentifier(columns_[c]));
        }
        line_.push_back(')');
      }
      for (size_t c = 0; c < columns; ++c) {
        line_.append(c > 0 ? "," : " VALUES(");
        LiteralValue(row[c]);
      }
      line_.append(");\n");
      break;
    case OutputMode::kQuote:
      if (header) {
        for (size_t c = 0; c < columns; ++c) {
          if (c > 0) line_.append(separator);
          AppendQuoted(&line_, columns_[c]);
        }
        line_.append(rowEnd);
      }
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) line_.append(separator);
        LiteralValue(row[c]);
      }
      line_.append(rowEnd);
      break;
    case OutputMode::kJson:
      line_.append(rows_ == 0 ? "[{" : ",\n{");
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) line_.push_back(',');
        AppendJson(&line_, columns_[c]);
        line_.push_back(':');
        JsonValue(row[c]);
      }
      line_.push_back('}');
      break;
    case OutputMode::kTable:
    case OutputMode::kBox:
    case OutputMode::kColumn:
    case OutputMode::kMarkdown:
      break;
  }
}

// null, a number, or a string (a blob's bytes as a string, as the sqlite3
// shell writes them); reals with 20 significant digits, the infinities as
// 1e999, NaN as null.
void ResultPrinter::JsonValue(const kelm::Value& value) {
  switch (value.type()) {
    case kelm::ValueType::kNull:
      line_.append("null");
      return;
    case kelm::ValueType::kInteger:
      line_.append(std::to_string(value.AsInteger()));
      return;
    case kelm::ValueType::kReal: {
      const double real = value.AsReal();
      if (std::isnan(real)) {
        line_.append("null");
      } else if (std::isinf(real)) {
        line_.append(real > 0 ? "1e999" : "-1e999");
      } else {
        line_.append(SqliteReal(real, 20));
      }
      return;
    }
    default:
      AppendJson(&line_, value.AsText());
      return;
  }
}

// A value as an SQL literal that reads back as itself (quote and insert
// modes). A text holding a NUL byte, which the sqlite3 shell cuts there, is
// written as CAST(X'…' AS TEXT).
void ResultPrinter::LiteralValue(const kelm::Value& value) {
  switch (value.type()) {
    case kelm::ValueType::kNull:
      line_.append("NULL");
      return;
    case kelm::ValueType::kInteger:
      line_.append(std::to_string(value.AsInteger()));
      return;
    case kelm::ValueType::kReal:
      line_.append(mode_ == OutputMode::kInsert ? InsertReal(value.AsReal())
                                                : SqliteReal(value.AsReal(), 20));
      return;
    case kelm::ValueType::kBlob:
      AppendHexBlob(&line_, value.AsBlob());
      return;
    case kelm::ValueType::kText:
      if (value.AsText().find('\0') != std::string_view::npos) {
        line_.append("CAST(");
        AppendHexBlob(&line_, value.AsText());
        line_.append(" AS TEXT)");
      } else if (mode_ == OutputMode::kInsert) {
        AppendQuotedEscaped(&line_, value.AsText());
      } else {
        AppendQuoted(&line_, value.AsText());
      }
      return;
  }
}

size_t ResultPrinter::WrapOf(size_t column) const {
  const int width = WidthOf(column);
  if (width == 0) return static_cast<size_t>(format_.wrap);
  return static_cast<size_t>(width < 0 ? -static_cast<int64_t>(width) : width);
}

// Cuts each value of the row into its display lines; a row whose values
// take several lines gets as many lines in the grid, the values that end
// sooner continuing empty.
void ResultPrinter::ColumnarRow(size_t r) {
  const size_t columns = columns_.size();
  std::vector<std::string> pending(columns);
  std::vector<bool> continues(columns, false);
  bool first = true;
  bool more = true;
  while (more) {
    more = false;
    rowEnds_.push_back(true);
    for (size_t c = 0; c < columns; ++c) {
      const std::string source = first ? std::string(Text(r, c)) : continues[c] ? pending[c] : std::string();
      size_t rest = 0;
      grid_.push_back(ColumnLine(source, WrapOf(c), &rest));
      continues[c] = rest != std::string::npos;
      if (continues[c]) {
        pending[c] = source.substr(rest);
        more = true;
        rowEnds_.back() = false;
        multiLine_ = true;
      }
    }
    first = false;
  }
}

void ResultPrinter::ColumnarEnd() {
  const size_t columns = columns_.size();
  if (rows_ == 0 || columns == 0) return;
  std::vector<int> actual(columns);
  for (size_t c = 0; c < columns; ++c) actual[c] = static_cast<int>(WrapOf(c) * (WidthOf(c) != 0));
  for (size_t i = 0; i < grid_.size(); ++i) {
    actual[i % columns] = std::max(actual[i % columns], static_cast<int>(CharCount(grid_[i])));
  }
  auto signedWidth = [&](size_t c) { return WidthOf(c) < 0 ? -actual[c] : actual[c]; };
  auto dashes = [&](size_t count) { line_.append(count, '-'); };
  const bool markdown = mode_ == OutputMode::kMarkdown;
  if (markdown) {
    line_.append("| ");
    for (size_t c = 0; c < columns; ++c) {
      const int spare = actual[c] - static_cast<int>(CharCount(grid_[c]));
      line_.append(static_cast<size_t>(spare / 2), ' ');
      line_.append(grid_[c]);
      line_.append(static_cast<size_t>((spare + 1) / 2), ' ');
      line_.append(c + 1 == columns ? " |\n" : " | ");
    }
    for (size_t c = 0; c < columns; ++c) {
      line_.push_back('|');
      dashes(static_cast<size_t>(actual[c]) + 2);
    }
    line_.append("|\n");
  } else if (format_.headers) {
    for (size_t c = 0; c < columns; ++c) {
      AppendPadded(&line_, grid_[c], signedWidth(c));
      line_.append(c + 1 == columns ? "\n" : "  ");
    }
    for (size_t c = 0; c < columns; ++c) {
      dashes(static_cast<size_t>(actual[c]));
      line_.append(c + 1 == columns ? "\n" : "  ");
    }
  }
  const size_t lines = grid_.size() / columns;
  for (size_t k = 1; k < lines; ++k) {
    if (markdown) line_.append("| ");
    for (size_t c = 0; c < columns; ++c) {
      AppendPadded(&line_, grid_[k * columns + c], signedWidth(c));
      if (c + 1 < columns) {
        line_.append(markdown ? " | " : "  ");
        continue;
      }
      line_.append(markdown ? " |\n" : "\n");
      // In column mode, rows that took several lines are kept apart by an
      // empty line.
      if (!markdown && multiLine_ && rowEnds_[k - 1] && k + 1 < lines) line_.push_back('\n');
    }
    if (line_.size() >= kFlushBytes) Write();
  }
}

void ResultPrinter::End() {
  switch (mode_) {
    case OutputMode::kTable:
    case OutputMode::kBox:
      if (!framed_ && format_.headers && !columns_.empty()) {
        // No row came: the frame holds the column names alone.
        for (size_t c = 0; c < columns_.size(); ++c) {
          RenderCell(columns_[c], &cells_[c]);
          widths_[c] = WidestLine(cells_[c]);
        }
        TableRule(kTopRule);
        TableRow(std::vector<std::string_view>(columns_.begin(), columns_.end()));
        framed_ = true;
      }
      if (framed_ && !expandedNow_) TableRule(kBottomRule);
      break;
    case OutputMode::kJson:
      if (rows_ > 0) line_.append("]\n");
      break;
    case OutputMode::kColumn:
    case OutputMode::kMarkdown:
      ColumnarEnd();
      grid_.clear();
      rowEnds_.clear();
      break;
    default:
      break;
  }
  Write();
  std::fflush(out_);
}

void ResultPrinter::TableBatch(size_t rows) {
  const size_t columns = columns_.size();
  std::vector<size_t> needed(columns, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns; ++c) {
      RenderCell(Text(r, c), &cells_[c]);
      needed[c] = std::max(needed[c], WidestLine(cells_[c]));
    }
  }
  if (!framed_) {
    size_t frameWidth = 1;
    for (size_t c = 0; c < columns; ++c) {
      widths_[c] = needed[c];
      if (format_.headers) {
        RenderCell(columns_[c], &cells_[c]);
        widths_[c] = std::max(widths_[c], WidestLine(cells_[c]));
      }
      frameWidth += widths_[c] + 3;
    }
    expandedNow_ =
        expanded_ == Expanded::kOn || (expanded_ == Expanded::kAuto && width_ > 0 && frameWidth > width_);
  }
  if (expandedNow_) {
    framed_ = true;
    for (size_t r = 0; r < rows; ++r, ++rows_) ExpandedRow(r);
    return;
  }
  if (!framed_) {
    TableRule(kTopRule);
    if (format_.headers) {
      TableRow(std::vector<std::string_view>(columns_.begin(), columns_.end()));
      TableRule(kMiddleRule);
    }
    framed_ = true;
  } else {
    bool wider = false;
    for (size_t c = 0; c < columns; ++c) {
      if (needed[c] > widths_[c]) {
        widths_[c] = needed[c];
        wider = true;
      }
    }
    if (wider) TableRule(kMiddleRule);
  }
  std::vector<std::string_view> values(columns);
  for (size_t r = 0; r < rows; ++r, ++rows_) {
    for (size_t c = 0; c < columns; ++c) values[c] = Text(r, c);
    TableRow(values);
  }
}

void ResultPrinter::TableRow(const std::vector<std::string_view>& values) {
  const FrameGlyphs& glyphs = mode_ == OutputMode::kBox ? kBoxFrame : kAsciiFrame;
  size_t height = 1;
  for (size_t c = 0; c < values.size(); ++c) {
    RenderCell(values[c], &cells_[c]);
    height = std::max(height, cells_[c].size());
  }
  const std::string empty;
  for (size_t k = 0; k < height; ++k) {
    line_.append(glyphs.vertical);
    for (size_t c = 0; c < values.size(); ++c) {
      const std::string& text = k < cells_[c].size() ? cells_[c][k] : empty;
      line_.push_back(' ');
      line_.append(text);
      line_.append(widths_[c] - std::min(widths_[c], DisplayWidth(text)) + 1, ' ');
      line_.append(glyphs.vertical);
    }
    line_.push_back('\n');
  }
}

void ResultPrinter::ExpandedRow(size_t row) {
  const FrameGlyphs& glyphs = mode_ == OutputMode::kBox ? kBoxFrame : kAsciiFrame;
  size_t valueWidth = 0;
  for (size_t c = 0; c < columns_.size(); ++c) {
    RenderCell(Text(row, c), &cells_[c]);
    valueWidth = std::max(valueWidth, WidestLine(cells_[c]));
  }
  const std::string title = "-[ RECORD " + std::to_string(rows_ + 1) + " ]";
  line_.append(glyphs.horizontal);
  line_.append(title, 1);
  AppendRepeated(&line_, glyphs.horizontal,
                 std::max(nameWidth_ + 3 + valueWidth, title.size()) - title.size());
  line_.push_back('\n');
  for (size_t c = 0; c < columns_.size(); ++c) {
    for (size_t k = 0; k < cells_[c].size(); ++k) {
      const std::string_view name = k == 0 ? std::string_view(columns_[c]) : std::string_view();
      line_.append(name);
      line_.append(nameWidth_ - std::min(nameWidth_, DisplayWidth(name)) + 1, ' ');
      line_.append(glyphs.vertical);
      if (!cells_[c][k].empty()) {
        line_.push_back(' ');
        line_.append(cells_[c][k]);
      }
      line_.push_back('\n');
    }
  }
}

void ResultPrinter::TableRule(int which) {
  const FrameGlyphs& glyphs = mode_ == OutputMode::kBox ? kBoxFrame : kAsciiFrame;
  line_.append(glyphs.rules[which][0]);
  for (size_t c = 0; c < widths_.size(); ++c) {
    AppendRepeated(&line_, glyphs.horizontal, widths_[c] + 2);
    line_.append(glyphs.rules[which][c + 1 < widths_.size() ? 1 : 2]);
  }
  line_.push_back('\n');
}

void ResultPrinter::Write() {
  if (!line_.empty()) std::fwrite(line_.data(), 1, line_.size(), out_);
  line_.clear();
}

}  // namespace shell
