#include "tools/shell_output.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tools/shell_text.h"

namespace shell {
namespace {

struct ModeName {
  OutputMode mode;
  const char* name;
};

constexpr ModeName kModeNames[] = {
    {OutputMode::kTable, "table"}, {OutputMode::kBox, "box"},   {OutputMode::kCsv, "csv"},
    {OutputMode::kTsv, "tsv"},     {OutputMode::kJson, "json"}, {OutputMode::kLine, "line"},
};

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

bool ParseOutputMode(std::string_view name, OutputMode* mode) {
  for (const ModeName& entry : kModeNames) {
    if (name == entry.name) {
      *mode = entry.mode;
      return true;
    }
  }
  return false;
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
    default:
      return value.ToText();
  }
}

ResultPrinter::ResultPrinter(std::FILE* out, OutputMode mode, bool headers, std::string nullValue)
    : out_(out), mode_(mode), headers_(headers), nullValue_(std::move(nullValue)) {}

void ResultPrinter::Begin(const std::vector<std::string>& columns) {
  columns_ = columns;
  rows_ = 0;
  framed_ = false;
  expandedNow_ = false;
  widths_.assign(columns_.size(), 0);
  cells_.assign(columns_.size(), {});
  nameWidth_ = 0;
  for (const std::string& name : columns_) nameWidth_ = std::max(nameWidth_, DisplayWidth(name));
  if (!headers_ || columns_.empty()) return;
  if (mode_ == OutputMode::kCsv || mode_ == OutputMode::kTsv) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (c > 0) line_.push_back(mode_ == OutputMode::kCsv ? ',' : '\t');
      if (mode_ == OutputMode::kCsv) {
        AppendCsv(&line_, columns_[c]);
      } else {
        AppendTsv(&line_, columns_[c]);
      }
    }
    line_.push_back('\n');
    Write();
  }
}

void ResultPrinter::Rows(const std::vector<kelm::Row>& batch) {
  const size_t columns = columns_.size();
  if (columns == 0 || batch.empty()) return;
  if (mode_ != OutputMode::kJson) {
    texts_.resize(batch.size() * columns);
    for (size_t r = 0; r < batch.size(); ++r) {
      for (size_t c = 0; c < columns; ++c) texts_[r * columns + c] = DisplayText(batch[r][c], nullValue_);
    }
  }
  if (mode_ == OutputMode::kTable || mode_ == OutputMode::kBox) {
    TableBatch(batch.size());
    Write();
    std::fflush(out_);
    return;
  }
  for (size_t r = 0; r < batch.size(); ++r, ++rows_) {
    switch (mode_) {
      case OutputMode::kCsv:
      case OutputMode::kTsv:
        for (size_t c = 0; c < columns; ++c) {
          if (mode_ == OutputMode::kCsv) {
            if (c > 0) line_.push_back(',');
            AppendCsv(&line_, Text(r, c));
          } else {
            if (c > 0) line_.push_back('\t');
            AppendTsv(&line_, Text(r, c));
          }
        }
        line_.push_back('\n');
        break;
      case OutputMode::kJson:
        line_.append(rows_ == 0 ? "[\n{" : ",\n{");
        for (size_t c = 0; c < columns; ++c) {
          if (c > 0) line_.push_back(',');
          AppendJson(&line_, columns_[c]);
          line_.push_back(':');
          JsonValue(batch[r][c]);
        }
        line_.push_back('}');
        break;
      case OutputMode::kLine:
        if (rows_ > 0) line_.push_back('\n');
        for (size_t c = 0; c < columns; ++c) {
          line_.append(nameWidth_ - DisplayWidth(columns_[c]), ' ');
          line_.append(columns_[c]);
          line_.append(" = ");
          line_.append(Text(r, c));
          line_.push_back('\n');
        }
        break;
      case OutputMode::kTable:
      case OutputMode::kBox:
        break;
    }
  }
  // Each batch is passed on as it arrives, so that a reader downstream sees
  // the rows while the result is still coming.
  Write();
  std::fflush(out_);
}

// null, a number, or a string (a blob's bytes as a string, as the sqlite3
// shell writes them); the infinite reals as SQLite's JSON functions write
// them, NaN as null.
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
        line_.append(real > 0 ? "9.0e+999" : "-9.0e+999");
      } else {
        line_.append(value.ToText());
      }
      return;
    }
    default:
      AppendJson(&line_, value.AsText());
      return;
  }
}

void ResultPrinter::End() {
  switch (mode_) {
    case OutputMode::kTable:
    case OutputMode::kBox:
      if (!framed_ && headers_ && !columns_.empty()) {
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
      line_.append(rows_ == 0 ? "[]\n" : "\n]\n");
      break;
    case OutputMode::kCsv:
    case OutputMode::kTsv:
    case OutputMode::kLine:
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
      if (headers_) {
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
    if (headers_) {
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
