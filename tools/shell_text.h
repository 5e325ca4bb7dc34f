// Text helpers for the kelmsql shell's output: UTF-8 decoding, the width a
// text takes on a terminal, and the quoting and escaping of the CSV, TSV and
// JSON output modes. Values are bytes that need not be valid UTF-8.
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

// Appends `value` as one CSV field (RFC 4180): in double quotes, with quotes
// doubled, when it holds a comma, a double quote, a CR or a LF; as it is
// otherwise.
void AppendCsv(std::string* out, std::string_view value);

// Appends `value` as one TSV field: tab, LF, CR and backslash written as
// \t, \n, \r and \\.
void AppendTsv(std::string* out, std::string_view value);

// Appends `value` as a JSON string, quotes included: '"', '\' and control
// characters escaped, valid UTF-8 kept as it is, and every byte that is not
// part of valid UTF-8 written as \u00XX of the byte, so that the output is
// always valid JSON.
void AppendJson(std::string* out, std::string_view value);

}  // namespace shell
