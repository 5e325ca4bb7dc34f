// The text SQLite gives a REAL value (sqlite3_column_text, CAST(x AS TEXT)):
// 15 significant digits by its own printf's "%!.15g", written without the
// cost of SQLite's printf. Used where rows go out in the original text form.
//
// The digits come from the standard library's exact conversion. SQLite's
// printf computes the same 15 rounded digits in extended precision, so the
// two agree wherever the exact value does not lie near the half-way point
// between two 15-digit values; there, and for infinities and NaN, the text is
// SQLite's own printf's.
//
// Threads: any; the function has no state.
#pragma once

#include <cstddef>

namespace kelm::server {

// Bytes RealText may write: a sign, 15 digits, the point, "e-308" and more.
constexpr size_t kRealTextCapacity = 32;

// Writes SQLite's text for `value` to `out` (kRealTextCapacity bytes, no
// terminating NUL) and returns its length.
size_t RealText(double value, char* out);

}  // namespace kelm::server
