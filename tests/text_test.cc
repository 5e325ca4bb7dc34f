#include "services/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace kelm;

namespace {

TEST(AppendStr2Test, WritesAtOffsetAndReturnsNewLength) {
  std::string buffer;
  size_t used = AppendStr2(0, buffer, "abc", 3);
  EXPECT_EQ(used, 3u);
  used = AppendStr2(used, buffer, "de", 2);
  EXPECT_EQ(used, 5u);
  ASSERT_GE(buffer.size(), used);
  EXPECT_EQ(buffer.substr(0, used), "abcde");

  // The offset, not the buffer's size, says where the bytes go.
  used = AppendStr2(1, buffer, "XY", 2);
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(buffer.substr(0, 5), "aXYde");

  // Any bytes, NUL and 0xFF included.
  const char binary[] = {'\0', '\xFF', '\x80'};
  used = AppendStr2(used, buffer, binary, sizeof binary);
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(buffer.substr(0, used), std::string("aXY\0\xFF\x80", 6));
}

TEST(AppendStr2Test, NothingToCopyReturnsUsed) {
  std::string buffer = "keep";
  EXPECT_EQ(AppendStr2(2, buffer, nullptr, 0), 2u);
  EXPECT_EQ(buffer, "keep");
  std::string empty;
  EXPECT_EQ(AppendStr2(0, empty, nullptr, 0), 0u);
}

TEST(AppendStr2Test, GrowthKeepsEarlierBytesAndIsGeometric) {
  constexpr size_t kBytes = 200000;
  std::string buffer;
  size_t used = 0;
  int moves = 0;
  const char* data = buffer.data();
  for (size_t i = 0; i < kBytes; ++i) {
    const char byte = static_cast<char>(i * 7 + i / 256);
    used = AppendStr2(used, buffer, &byte, 1);
    if (buffer.data() != data) {
      ++moves;
      data = buffer.data();
    }
  }
  ASSERT_EQ(used, kBytes);
  ASSERT_GE(buffer.size(), kBytes);
  for (size_t i = 0; i < kBytes; ++i) {
    ASSERT_EQ(buffer[i], static_cast<char>(i * 7 + i / 256)) << "at " << i;
  }
  // Appending one byte at a time moves the buffer O(log n) times, not O(n).
  EXPECT_LT(moves, 40);
}

TEST(TextFieldTest, Table) {
  struct Case {
    std::string_view text;
    int number;
    char separator;
    std::string_view field;
  };
  const Case cases[] = {
      {"a|b|c", 1, '|', "a"},
      {"a|b|c", 2, '|', "b"},
      {"a|b|c", 3, '|', "c"},
      {"a|b|c", 4, '|', ""},  // Missing field.
      {"a|b|c", 0, '|', ""},  // Fields count from 1.
      {"a|b|c", -1, '|', ""},
      {"abc", 1, '|', "abc"},  // No separator: the whole text is field 1.
      {"abc", 2, '|', ""},
      {"", 1, '|', ""},
      {"a||c", 2, '|', ""},  // Empty field between two separators.
      {"a||c", 3, '|', "c"},
      {"|b", 1, '|', ""},
      {"|b", 2, '|', "b"},
      {"a|", 2, '|', ""},  // Empty last field.
      {"a|", 3, '|', ""},
      {"user|secret|db.sqlite", 3, '|', "db.sqlite"},
      {"x,y", 2, ',', "y"},
      {"x|y", 2, ',', ""},  // Only the given separator splits.
      {"1\xFFtext\xFF", 2, '\xFF', "text"},
      {"1\xFFtext\xFF", 3, '\xFF', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" field " << c.number);
    EXPECT_EQ(text::Field(c.text, c.number, c.separator), c.field);
  }
}

TEST(TextFieldTest, SeparatorDefaultsToBar) { EXPECT_EQ(text::Field("one|two", 2), "two"); }

TEST(TextEqualNoCaseTest, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "ABC", true},
      {"Main.DB", "main.db", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abc", "", false},
      // Pairs that differ only in bit 0x20 but are not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"_", "\x7F", false},
      {"1", "\x11", false},
      // Bytes from 0x80 up are compared exactly: no code-page folding.
      {"\xE9", "\xC9", false},  // e-acute and E-acute in Latin-1.
      {"\xE0", "\xC0", false},
      {"\xFF", "\xDF", false},
      {"\xE9", "\xE9", true},
      {"caf\xE9", "CAF\xE9", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    EXPECT_EQ(text::EqualNoCase(c.a, c.b), c.equal);
    EXPECT_EQ(text::EqualNoCase(c.b, c.a), c.equal);
  }
}

TEST(TextTrimSpacesTest, TrimsSpacesOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {" 127.0.0.1", "127.0.0.1"},
      {"12069 ", "12069"},
      {"\tvalue\t", "\tvalue\t"},  // Tabs stay.
      {" \t a \t ", "\t a \t"},
      {"\r\n x \r\n", "\r\n x \r\n"},
      {" \xA0 ", "\xA0"},  // A no-break space is not a space.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(text::TrimSpaces(c.text), c.trimmed);
  }
}

}  // namespace
