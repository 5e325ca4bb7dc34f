// The number conversion of the configuration file: reads the number at the
// front of a setting's text the way BASIC's Val reads it, and gives the
// nearest signed 32-bit integer. A pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelm::server {

// The value of the number that leads `text`, as a signed 32-bit integer.
//
// Spaces, tabs and line feeds at the front are skipped. Then comes either
//  - a decimal number: an optional sign, digits, an optional fraction
//    ("." and digits) and an optional exponent (E, e, D or d, an optional
//    sign and at least one digit; "1e" and "1e+" read as 1), or
//  - a based number: "&H" hexadecimal, "&O" or "&Q" octal, "&B" binary (either
//    letter case), or "&" directly followed by octal digits.
// Reading stops at the first character that does not fit (embedded spaces
// included). Text that does not begin with a number gives 0.
//
// A decimal number is rounded exactly (no floating-point step) to the nearest
// whole number, a half to the even neighbour; outside -2,147,483,648 to
// 2,147,483,647 it gives -2,147,483,648.
//
// A based number is a 32-bit pattern, as a hexadecimal literal is in BASIC:
// a value up to &HFFFFFFFF is taken as a two's-complement word, so &H7FFFFFFF
// is 2,147,483,647 and &HFFFFFFFF is -1. A value that needs more than 32 bits
// gives -2,147,483,648. A sign does not apply to a based number ("-&H1" is 0).
//
// With `end`, sets *end to the position just after the number's last
// character ("8080x" gives 4, "1e" gives 1), or to 0 when the text does not
// begin with a number.
int32_t NumberValue(std::string_view text, size_t* end = nullptr);

}  // namespace kelm::server
