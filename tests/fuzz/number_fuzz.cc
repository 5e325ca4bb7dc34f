// Fuzz target: the number conversion of the configuration file. Any text is
// read without fault, and the reading keeps the promises of its contract:
//  - blanks (space, tab, line feed) in front change nothing;
//  - a byte that cannot continue a number, or a space and digits, put after
//    the text change nothing (reading stops at the first byte that does not
//    fit);
//  - every 32-bit value, written in decimal, in &H, &O and &B form, or with
//    an exponent, reads as itself;
//  - a half is rounded to the even neighbour.
// The value tried in the last two comes from the input's first four bytes.
#include <cstring>
#include <string>
#include <string_view>

#include "server/number.h"
#include "tests/fuzz/fuzz_target.h"

using namespace kelm::server;

namespace {

// `value` in base 2, 8 or 16, upper-case digits, no leading zeros.
std::string InBase(uint32_t value, uint32_t base) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[value % base]);
    value /= base;
  } while (value != 0);
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int32_t value = NumberValue(text);
  FuzzCheck(NumberValue(" \t\n " + text) == value, "blanks in front changed the value");
  FuzzCheck(NumberValue(text + '\x01') == value, "a byte after the number changed the value");
  if (text.find_first_not_of(" \t\n") != std::string::npos) {
    FuzzCheck(NumberValue(text + " 9") == value, "a space inside the text did not end the number");
  }

  if (size < 4) return 0;
  uint32_t bits;
  std::memcpy(&bits, data, sizeof bits);
  const auto n = static_cast<int32_t>(bits);
  const std::string decimal = std::to_string(n);
  FuzzCheck(NumberValue(decimal) == n, "a decimal value does not read as itself");
  FuzzCheck(NumberValue(decimal + "e0") == n && NumberValue(decimal + "0E-1") == n &&
                NumberValue(decimal + ".0d+0") == n,
            "a value with an exponent does not read as itself");
  FuzzCheck(NumberValue("&H" + InBase(bits, 16)) == n && NumberValue("&h" + InBase(bits, 16)) == n &&
                NumberValue("&O" + InBase(bits, 8)) == n && NumberValue("&" + InBase(bits, 8)) == n &&
                NumberValue("&B" + InBase(bits, 2)) == n,
            "a based value does not read as its 32-bit pattern");
  if (n != INT32_MAX && n != INT32_MIN) {
    // n.5 lies halfway between n and the next value away from zero.
    const int32_t away = n < 0 ? n - 1 : n + 1;
    const int32_t even = n % 2 == 0 ? n : away;
    FuzzCheck(NumberValue(decimal + ".5") == even, "a half is not rounded to the even neighbour");
  }
  return 0;
}
