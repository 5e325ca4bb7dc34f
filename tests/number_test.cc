#include "server/number.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace kelm::server;

namespace {

struct NumberCase {
  std::string_view text;
  int32_t expected;
};

constexpr int32_t kMin = -2147483647 - 1;

void CheckCases(std::initializer_list<NumberCase> cases) {
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string("text: \"") + std::string(c.text) + "\"");
    EXPECT_EQ(NumberValue(c.text), c.expected);
  }
}

TEST(NumberValue, DecimalAndWhereReadingStops) {
  CheckCases({
      {"12069", 12069}, {"8080x", 8080}, {"abc", 0}, {"", 0},    {" 12069", 12069},
      {"\t12", 12},     {"\n\n 7", 7},   {"\r7", 0},  // only spaces, tabs and line feeds are skipped
      {"-5", -5},       {"+7", 7},       {"-", 0},   {"+", 0},   {".", 0},
      {"- 5", 0},       {"1 2", 1},  // an embedded space ends the number
      {"12,5", 12},     {"007", 7},      {"1.", 1},  {"1.x", 1}, {"12-3", 12},
  });
}

// Where the number ends, which tells the configuration a value that is a
// number as a whole from one with something else after it.
TEST(NumberValue, TellsWhereTheNumberEnds) {
  struct Case {
    std::string_view text;
    size_t end;
  };
  for (const Case& c : {
           Case{"12069", 5}, Case{"8080x", 4}, Case{" 7 ", 2},  Case{"twenty", 0},       Case{"", 0},
           Case{"-", 0},     Case{"1.", 2},    Case{"1.5", 3},  Case{".5", 2},           Case{"1e", 1},
           Case{"1e+", 1},   Case{"1e3", 3},   Case{"2D-1", 4}, Case{"&H1F", 4},         Case{"&HG", 0},
           Case{"&", 0},     Case{"&17x", 3},  Case{"-&H1", 0}, Case{"99999999999", 11},
       }) {
    SCOPED_TRACE(std::string("text: \"") + std::string(c.text) + "\"");
    size_t end = 99;
    NumberValue(c.text, &end);
    EXPECT_EQ(end, c.end);
  }
}

TEST(NumberValue, RoundsHalfToEven) {
  CheckCases({
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"-3.5", -4},
      {".5", 0},
      {"1.5", 2},
      {"0.5", 0},
      {"0.51", 1},
      {"2.50000000000000000001", 3},  // exact: just above a half
      {"2.49999999999999999999", 2},
      {"2.500", 2},
      {"2.4", 2},
      {"2.6", 3},
      {"-0.4", 0},
      {"-.5", 0},
      {"0.05", 0},
  });
}

TEST(NumberValue, Exponents) {
  CheckCases({
      {"1e3", 1000},
      {"1E3", 1000},
      {"1d3", 1000},
      {"1D3", 1000},
      {"1.5e1", 15},
      {"1e+2", 100},
      {"25e-1", 2},
      {"35E-1", 4},
      {"1e", 1},
      {"1e+", 1},
      {"1e-", 1},
      {"1ex", 1},
      {"1e 2", 1},
      {"5e-100000000000000000000", 0},
      {".e1", 0},
      {"0e99999999999999999999", 0},
      {"123456789e-4", 12346},
  });
}

TEST(NumberValue, OutOfRangeGivesTheSmallestValue) {
  CheckCases({
      {"2147483647", 2147483647},
      {"2147483648", kMin},
      {"-2147483648", kMin},
      {"-2147483647", -2147483647},
      {"-2147483649", kMin},
      {"2147483647.4", 2147483647},
      {"2147483647.5", kMin},   // rounds up past the top
      {"-2147483648.5", kMin},  // a tie, stays at the even -2147483648
      {"-2147483648.6", kMin},
      {"1e10", kMin},
      {"1e9", 1000000000},
      {"99999999999999999999999", kMin},
      {"1e99999999999999999999", kMin},
      {"0.0000000000001e23", kMin},
      {"0000000000000000000042", 42},
  });
}

TEST(NumberValue, BasedNumbers) {
  CheckCases({
      {"&H2F25", 12069},
      {"&h2f25", 12069},
      {"  &H10", 16},
      {"&O17", 15},
      {"&o17", 15},
      {"&Q17", 15},
      {"&q17", 15},
      {"&17", 15},
      {"&18", 1},  // 8 is no octal digit
      {"&8", 0},
      {"&B101", 5},
      {"&b1012", 5},
      {"&Hzz", 0},
      {"&H", 0},
      {"&", 0},
      {"&X1", 0},
      {"&H1G", 1},
      {"-&H10", 0},  // a sign belongs to decimal
                     // numbers only
      {"&H 1", 0},
  });
}

TEST(NumberValue, BasedNumbersAreThirtyTwoBitPatterns) {
  CheckCases({
      {"&HFFFF", 65535},
      {"&H7FFFFFFF", 2147483647},
      {"&H80000000", kMin},
      {"&HFFFFFFFF", -1},
      {"&H00000000FFFFFFFE", -2},  // leading zeros do not widen the value
      {"&H100000000", kMin},
      {"&HFFFFFFFFFFFFFFFFFFFF", kMin},
      {"&O37777777777", -1},
      {"&O40000000000", kMin},
      {"&B11111111111111111111111111111111", -1},
      {"&B100000000000000000000000000000000", kMin},
  });
}

}  // namespace
