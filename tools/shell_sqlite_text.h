// The text forms of the sqlite3 command-line shell (SQLite 3.40), which the
// kelmsql modes list, csv, line, column, markdown, html, insert, quote and
// json write byte for byte: how a real is spelled, how a CSV field, an HTML
// cell, an SQL literal and an identifier are quoted, and how the columnar
// modes cut a value into lines and pad it.
//
// Values are bytes that need not be valid UTF-8. The sqlite3 shell reads a
// value as a C string, so a NUL byte ends it there; the columnar helpers do
// the same.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// A real as SQLite's printf writes it with `digits` significant digits and
// the "!" flag: "%!.15g" is the text of a REAL column, "%!.20g" the form
// that the JSON, quote and insert modes write (it reads back exactly).
std::string SqliteReal(double value, int digits);

// A real as the insert mode writes it: 1e999 and -1e999 for the
// infinities, "N.0" for an integral value within the 64-bit range, else
// SqliteReal(value, 20).
std::string InsertReal(double value);

// One CSV field: in double quotes, with quotes doubled, when it is empty or
// holds a space, a control character, '"', '\'', DEL, a byte above 0x7F, or
// `separator`; as it is otherwise.
void AppendSqliteCsv(std::string* out, std::string_view value, std::string_view separator);

// `value` with <, &, >, " and ' written as HTML entities.
void AppendHtml(std::string* out, std::string_view value);

// 'value' with every ' doubled.
void AppendQuoted(std::string* out, std::string_view value);

// As AppendQuoted, but line ends are spelled so that the literal fits on one
// line: replace('a\nb','\n',char(10)) (and char(13) for CR), with a marker
// that the text does not hold.
void AppendQuotedEscaped(std::string* out, std::string_view value);

// X'00ff' (lower-case hex).
void AppendHexBlob(std::string* out, std::string_view bytes);

// `name` as an SQL identifier: as it is when it is a plain word that is no
// keyword, else in double quotes with quotes doubled.
std::string SqliteIdentifier(std::string_view name);

// The first display line of `value` in the columnar modes, at most `width`
// characters (0: no limit); a tab moves to the next multiple of 8. *rest is
// set to the offset where the next line's text begins, or npos when the
// value ends here. A line ends at the width, or at a control character
// other than tab, which is dropped (CR LF as one).
std::string ColumnLine(std::string_view value, size_t width, size_t* rest);

// The number of characters of `text` (its bytes that are no UTF-8
// continuation byte), as the columnar modes count widths.
size_t CharCount(std::string_view text);

// Appends `text` cut or padded with spaces to `width` characters: on the
// right, or on the left when `width` is negative.
void AppendPadded(std::string* out, std::string_view text, int width);

// `text` with backslash escapes resolved, as .separator and .nullvalue read
// their argument: \t \n \r \\ \" \' \a \b \f \v and \NNN in octal; a backslash
// before any other character is dropped.
std::string ResolveBackslashes(std::string_view text);

// `text` as a C string literal in double quotes (.show writes separators so).
std::string CString(std::string_view text);

}  // namespace shell
