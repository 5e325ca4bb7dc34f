// A reader of SQL text that splits it into tokens the way SQLite's own
// tokenizer does, for the few places where the engine must look at a client's
// SQL before or beside SQLite: which statement a text begins with, whether
// anything follows it, and what an expression that names a result column is
// made of. It understands spaces, both kinds of comment, identifiers (bare,
// "double-quoted", [bracketed] and `backquoted`), 'strings' and single
// punctuation; anything else (numbers, operators, parameters) is read as
// one token of its own kind, which is all these uses need.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::server {

enum class SqlTokenKind {
  kEnd,     // no more tokens
  kWord,    // a bare identifier or keyword
  kQuoted,  // a quoted identifier: "...", [...] or `...`
  kString,  // a '...' string
  kOther,   // a number, parameter, operator or punctuation character
};

struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::kEnd;
  std::string_view text;  // the token as written, quotes included; a view into the SQL text
};

// The first token at or after `*position` in `sql`, skipping spaces and
// comments; *position is moved past it. At the end of the text the token's
// kind is kEnd and its text is empty, positioned at the end.
SqlToken NextSqlToken(std::string_view sql, size_t* position);

// True when the token is the bare word `word`, compared without regard to
// ASCII letter case.
bool IsSqlWord(const SqlToken& token, std::string_view word);

// The name a kWord or kQuoted token stands for: the word itself, or the
// quoted text with its quotes removed and doubled quotes made single.
std::string SqlIdentifier(const SqlToken& token);

// True when `sql` holds no statement: nothing but spaces, comments and
// semicolons.
bool SqlIsBlank(std::string_view sql);

}  // namespace kelm::server
