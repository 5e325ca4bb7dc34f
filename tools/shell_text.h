// Text helpers for the kelmsql shell's output: UTF-8 decoding, the width a
// text takes on a terminal, and the escaping of the TSV and JSON output
// modes. Values are bytes that need not be valid UTF-8.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

// Decodes the UTF-8 sequence at text[at]. Returns its length in bytes (1 to
// 4) and sets *codePoint; returns 0 when the bytes there are no valid
// sequence (a stray continuation byte, a truncated, overlong or surrogate
// sequence, or a value above U+10FFFF).
// REQUIRES: at < text.size().
size_t Utf8Decode(std::string_view text, size_t at, uint32_t* codePoint);

// The number of terminal columns `text` takes: 2 for East Asian wide
// characters, 0 for combining marks, 1 for every other character and for
// every byte that is not valid UTF-8.
size_t DisplayWidth(std::string_view text);

// Appends `value` as one TSV field: tab, LF, CR and backslash written as
// \t, \n, \r and \\.
void AppendTsv(std::string* out, std::string_view value);

// Appends `value` as a JSON string, quotes included, as the sqlite3 shell
// writes it: '"' and '\' escaped, control characters as \b \f \n \r \t or
// \u00XX, valid UTF-8 and DEL kept as they are; and, where the sqlite3
// shell writes the byte itself and makes the output invalid, every byte that
// is not part of valid UTF-8 as \u00XX of the byte.
void AppendJson(std::string* out, std::string_view value);

}  // namespace shell
