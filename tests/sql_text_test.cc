// The reader of SQL text: tokens as SQLite reads them, identifiers with
// their quotes taken off, and texts that hold no statement.
#include "engine/sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelm::server;

namespace {

struct Token {
  SqlTokenKind kind;
  std::string text;
  bool operator==(const Token&) const = default;
};

std::vector<Token> AllTokens(std::string_view sql) {
  std::vector<Token> tokens;
  size_t position = 0;
  for (;;) {
    const SqlToken token = NextSqlToken(sql, &position);
    if (token.kind == SqlTokenKind::kEnd) {
      EXPECT_EQ(position, sql.size());
      return tokens;
    }
    tokens.push_back({token.kind, std::string(token.text)});
  }
}

void PrintTo(const Token& token, std::ostream* out) {
  *out << static_cast<int>(token.kind) << ":" << token.text;
}

TEST(SqlText, Tokens) {
  using K = SqlTokenKind;
  struct Case {
    std::string sql;
    std::vector<Token> tokens;
  } cases[] = {
      {"", {}},
      {" \t\r\n\f-- comment\n/* block */ ", {}},
      {"SELECT a1_$,b FROM t;",
       {{K::kWord, "SELECT"},
        {K::kWord, "a1_$"},
        {K::kOther, ","},
        {K::kWord, "b"},
        {K::kWord, "FROM"},
        {K::kWord, "t"},
        {K::kOther, ";"}}},
      {"\"a \"\" b\" [x y] `c``d` 'it''s'",
       {{K::kQuoted, "\"a \"\" b\""},
        {K::kQuoted, "[x y]"},
        {K::kQuoted, "`c``d`"},
        {K::kString, "'it''s'"}}},
      {"x'00ff' X'' xy", {{K::kOther, "x'00ff'"}, {K::kOther, "X''"}, {K::kWord, "xy"}}},
      {"1.5e+10 .5 0x1F 7",
       {{K::kOther, "1.5e+10"}, {K::kOther, ".5"}, {K::kOther, "0x1F"}, {K::kOther, "7"}}},
      {"t.a ?1 :n @v $w",
       {{K::kWord, "t"},
        {K::kOther, "."},
        {K::kWord, "a"},
        {K::kOther, "?1"},
        {K::kOther, ":n"},
        {K::kOther, "@v"},
        {K::kOther, "$w"}}},
      {"caf\xc3\xa9 a--x\nb/*", {{K::kWord, "caf\xc3\xa9"}, {K::kWord, "a"}, {K::kWord, "b"}}},
      {"'open", {{K::kString, "'open"}}},
      {"\"open", {{K::kQuoted, "\"open"}}},
      {"a=(b)", {{K::kWord, "a"}, {K::kOther, "="}, {K::kOther, "("}, {K::kWord, "b"}, {K::kOther, ")"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(AllTokens(c.sql), c.tokens);
  }
}

TEST(SqlText, WordsAndIdentifiers) {
  size_t position = 0;
  const std::string sql = "Pragma \"a\"\"b\" [c\"d] `e``f` plain 'str'";
  const SqlToken pragma = NextSqlToken(sql, &position);
  EXPECT_TRUE(IsSqlWord(pragma, "PRAGMA"));
  EXPECT_TRUE(IsSqlWord(pragma, "pragma"));
  EXPECT_FALSE(IsSqlWord(pragma, "pragm"));
  const char* names[] = {"a\"b", "c\"d", "e`f", "plain"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const SqlToken token = NextSqlToken(sql, &position);
    EXPECT_FALSE(IsSqlWord(token, "pragma"));
    EXPECT_EQ(SqlIdentifier(token), name);
  }
  EXPECT_FALSE(IsSqlWord(NextSqlToken(sql, &position), "str"));  // a string is no word
}

TEST(SqlText, BlankTexts) {
  for (const char* sql : {"", " ", ";", " ;; ; ", "-- x", "/* x */ ;", "/* open", "; -- end"}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(SqlIsBlank(sql));
  }
  for (const char* sql : {"x", "; SELECT 1", "'--'", "/* */ 1", ";;("}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(SqlIsBlank(sql));
  }
}

}  // namespace
