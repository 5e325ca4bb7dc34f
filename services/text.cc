#include "services/text.h"

#include <algorithm>
#include <cstring>

namespace kelm {

size_t AppendStr2(size_t used, std::string& buffer, const void* address, size_t count) {
  size_t needed = used + count;
  if (needed > buffer.size()) {
    buffer.resize(std::max(needed, buffer.size() * 2 + 64));
  }
  if (count > 0) std::memcpy(buffer.data() + used, address, count);
  return needed;
}

std::string_view text::Field(std::string_view text, int number, char separator) {
  size_t start = 0;
  for (int field = 1; field < number; ++field) {
    size_t cut = text.find(separator, start);
    if (cut == std::string_view::npos) return std::string_view();
    start = cut + 1;
  }
  if (number < 1 || start > text.size()) return std::string_view();
  size_t end = text.find(separator, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

namespace {
char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool text::EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string_view text::TrimSpaces(std::string_view text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::string_view();
  size_t end = text.find_last_not_of(' ');
  return text.substr(start, end - start + 1);
}

}  // namespace kelm
