// The tokenizer: token streams of SQL texts (kinds, values, positions), the
// token table and the reserved-word test, and the failures on bad input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vxSQLTok.h"
#include "vxsqlFrontStartup.h"

namespace {

struct Tok {
  int32_t Code;
  std::u16string Text;
  bool operator==(const Tok& o) const { return Code == o.Code && Text == o.Text; }
};

std::string Narrow(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) {
    if (c >= 32 && c < 127)
      r += static_cast<char>(c);
    else
      r += "\\u" + std::to_string(static_cast<int>(c));
  }
  return r;
}

void PrintTo(const Tok& t, std::ostream* os) { *os << "{" << t.Code << ", \"" << Narrow(t.Text) << "\"}"; }

struct RunResult {
  bool Ok;
  std::vector<Tok> Tokens;
  std::vector<std::pair<int32_t, int32_t>> Starts;  // line, column
  std::vector<std::pair<int32_t, int32_t>> Ends;    // end line, end column
};

// Tokenizes a copy of exactly `length` characters in its own heap block, so
// the sanitizer build catches any read past the text.
RunResult Scan(std::u16string_view text, bool keepBlanks = false, int32_t length = -1) {
  vxSqlFrontStartup();
  std::size_t n = length < 0 ? text.size() : static_cast<std::size_t>(length);
  std::unique_ptr<char16_t[]> buf(new char16_t[n ? n : 1]);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buf.get());
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> list;
  RunResult r;
  r.Ok = tk.Tokenize(buf.get(), static_cast<int32_t>(n), false, keepBlanks, list);
  EXPECT_NE(list, nullptr);
  for (int32_t i = 0; i < list->Count(); ++i) {
    PToken t = list->Token(i);
    r.Tokens.push_back({t->Code(), TokenWideText(t)});
    r.Starts.emplace_back(list->TokenLine(i), list->TokenColumn(i));
    r.Ends.emplace_back(list->TokenEndLine(i), list->TokenEndColumn(i));
  }
  return r;
}

struct Case {
  const char* Name;
  std::u16string Text;
  bool KeepBlanks;
  bool Ok;
  std::vector<Tok> Expected;
};

const Tok kEof{0, u""};

std::vector<Case> Cases() {
  return {
      {"empty text", u"", false, true, {kEof}},
      {"blanks only", u" \t\r\n ", false, true, {kEof}},
      {"simple select", u"SELECT * FROM t;", false, true,
       {{203, u"SELECT"}, {28, u"*"}, {87, u"FROM"}, {1, u"t"}, {21, u";"}, kEof}},
      {"keywords in any case", u"select SeLeCt sELECT select1 selec",
       false, true, {{203, u"select"}, {203, u"SeLeCt"}, {203, u"sELECT"}, {1, u"select1"}, {1, u"selec"}, kEof}},
      {"reserved, marker and non-reserved words", u"COUNT second #B #i #OPT #v ADD work X n U",
       false, true,
       {{34, u"COUNT"}, {223, u"second"}, {224, u"#B"}, {225, u"#i"}, {227, u"#OPT"}, {230, u"#v"},
        {231, u"ADD"}, {301, u"work"}, {302, u"X"}, {264, u"n"}, {295, u"U"}, kEof}},
      {"every operator", u"%% :: <= >= <> || % & / ; ? : . = ) ( * < > , + -", false, true,
       {{12, u"%%"}, {13, u"::"}, {14, u"<="}, {15, u">="}, {16, u"<>"}, {17, u"||"}, {18, u"%"},
        {19, u"&"}, {20, u"/"}, {21, u";"}, {22, u"?"}, {23, u":"}, {24, u"."}, {25, u"="}, {26, u")"},
        {27, u"("}, {28, u"*"}, {29, u"<"}, {30, u">"}, {31, u","}, {32, u"+"}, {33, u"-"}, kEof}},
      {"operators without blanks", u"a<=b<>c>=d::e%%f", false, true,
       {{1, u"a"}, {14, u"<="}, {1, u"b"}, {16, u"<>"}, {1, u"c"}, {15, u">="}, {1, u"d"}, {13, u"::"},
        {1, u"e"}, {12, u"%%"}, {1, u"f"}, kEof}},
      {"numbers", u"1 007 1.5 1. .5 1e5 1E+5 2.5e-3 1.e5 .5E2", false, true,
       {{3, u"1"}, {3, u"007"}, {2, u"1.5"}, {2, u"1."}, {2, u".5"}, {2, u"1e5"}, {2, u"1E+5"},
        {2, u"2.5e-3"}, {2, u"1.e5"}, {2, u".5E2"}, kEof}},
      {"incomplete exponent and letters after digits", u"1e 1e+ 12abc 1.5x", false, true,
       {{3, u"1"}, {1, u"e"}, {3, u"1"}, {1, u"e"}, {32, u"+"}, {3, u"12"}, {1, u"abc"}, {2, u"1.5"},
        {302, u"x"}, kEof}},
      {"dot alone and qualified names", u"t.a . x.1", false, true,
       {{1, u"t"}, {24, u"."}, {1, u"a"}, {24, u"."}, {302, u"x"}, {2, u".1"}, kEof}},
      {"string literals", u"'abc' 'it''s' '' 'a\"b' '--'", false, true,
       {{4, u"'abc'"}, {4, u"'it''s'"}, {4, u"''"}, {4, u"'a\"b'"}, {4, u"'--'"}, kEof}},
      {"quoted names", u"\"<tmp>\" \"My Name\" \"a.b-c\" \"SELECT\" \"<a>\"", false, true,
       {{5, u"\"<tmp>\""}, {6, u"\"My Name\""}, {6, u"\"a.b-c\""}, {6, u"\"SELECT\""}, {5, u"\"<a>\""}, kEof}},
      {"binary literals", u"[0aFF] [00] [A1b2C3]", false, true,
       {{7, u"[0aFF]"}, {7, u"[00]"}, {7, u"[A1b2C3]"}, kEof}},
      {"identifiers of every start", u"#tmp ##t $x !a @v _u `q {b} ~z \\p ^c Zed quux a@b1 a$#!",
       false, true,
       {{1, u"#tmp"}, {1, u"##t"}, {1, u"$x"}, {1, u"!a"}, {1, u"@v"}, {1, u"_u"}, {1, u"`q"}, {1, u"{b}"},
        {1, u"~z"}, {1, u"\\p"}, {1, u"^c"}, {1, u"Zed"}, {1, u"quux"}, {1, u"a@b1"}, {1, u"a$#!"}, kEof}},
      {"SYSTEM_ROW# and keywords that skip the lookup", u"SYSTEM_ROW# system_row# ZZZ _SELECT", false, true,
       {{198, u"SYSTEM_ROW#"}, {198, u"system_row#"}, {1, u"ZZZ"}, {1, u"_SELECT"}, kEof}},
      {"characters above 126 are name characters", u"\u00e9t\u00e9 SEL\u0145CT \u0153ELECT a\u4e2db",
       false, true,
       {{1, u"\u00e9t\u00e9"}, {1, u"SEL\u0145CT"}, {1, u"\u0153ELECT"}, {1, u"a\u4e2db"}, kEof}},
      {"comments kept", u"a -- c\r\nb // x\rc /* y\n* / */d", true, true,
       {{1, u"a"}, {11, u" "}, {9, u"-- c\r"}, {11, u"\n"}, {1, u"b"}, {11, u" "}, {8, u"// x\r"},
        {1, u"c"}, {11, u" "}, {10, u"/* y\n* / */"}, {1, u"d"}, kEof}},
      {"comments dropped", u"a -- c\r\nb // x\rc /* y\n* / */d", false, true,
       {{1, u"a"}, {1, u"b"}, {1, u"c"}, {1, u"d"}, kEof}},
      {"dash comment without carriage return", u"-- x", false, true,
       {{33, u"-"}, {33, u"-"}, {302, u"x"}, kEof}},
      {"dash comment with carriage return", u"-- x\r", false, true, {kEof}},
      {"slash comment ends only at a carriage return", u"// a\nb\rc", true, true,
       {{8, u"// a\nb\r"}, {1, u"c"}, kEof}},
      {"unclosed block comment", u"/* x", false, true, {{20, u"/"}, {28, u"*"}, {302, u"x"}, kEof}},
      {"block comment star before end", u"/***/ /*a**/", true, true,
       {{10, u"/***/"}, {11, u" "}, {10, u"/*a**/"}, kEof}},
      {"character 0 ends the text", std::u16string(u"a b\0c d", 7), false, true, {{1, u"a"}, {1, u"b"}, kEof}},
      {"doubled double quote is no escape", u"\"a\"\"b\"", false, true, {{6, u"\"a\""}, {6, u"\"b\""}, kEof}},
      // failures: the tokens before stay, no end token
      {"single bar", u"a | b", false, false, {{1, u"a"}}},
      {"vertical tab", u"a\vb", false, false, {{1, u"a"}}},
      {"form feed", u"\fa", false, false, {}},
      {"control character", u"a\x01", false, false, {{1, u"a"}}},
      {"closing bracket", u"a ]", false, false, {{1, u"a"}}},
      {"unterminated string", u"x 'abc", false, false, {{302, u"x"}}},
      {"comma inside double quotes", u"\"a,b\"", false, false, {}},
      {"empty double quotes", u"\"\"", false, false, {}},
      {"unterminated quoted name", u"\"abc", false, false, {}},
      {"character above 126 inside double quotes", u"\"\u00e9\"", false, false, {}},
      {"odd number of hex digits", u"[ABC]", false, false, {}},
      {"empty brackets", u"[]", false, false, {}},
      {"non-hex in brackets", u"[AG]", false, false, {}},
      {"unclosed brackets", u"[AB", false, false, {}},
  };
}

TEST(SqlTokenizer, TokenStreams) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.Name);
    RunResult r = Scan(c.Text, c.KeepBlanks);
    EXPECT_EQ(r.Ok, c.Ok);
    EXPECT_EQ(r.Tokens, c.Expected);
  }
}

// Each case cuts the text short; whatever lies beyond the length must not
// extend a token.
TEST(SqlTokenizer, NothingBeyondTheLengthIsRead) {
  struct Cut {
    std::u16string Text;
    int32_t Length;
    bool Ok;
    std::vector<Tok> Expected;
  };
  const std::vector<Cut> cuts = {
      {u"ab", 1, true, {{1, u"a"}, kEof}},
      {u"'ab'", 3, false, {}},
      {u"--x\r", 3, true, {{33, u"-"}, {33, u"-"}, {302, u"x"}, kEof}},
      {u"/*x*/", 4, true, {{20, u"/"}, {28, u"*"}, {302, u"x"}, {28, u"*"}, kEof}},
      {u"[AB]", 3, false, {}},
      {u"[AB]", 2, false, {}},
      {u"1e5", 2, true, {{3, u"1"}, {1, u"e"}, kEof}},
      {u"1.5", 1, true, {{3, u"1"}, kEof}},
      {u".5", 1, true, {{24, u"."}, kEof}},
      {u"<=", 1, true, {{29, u"<"}, kEof}},
      {u"||", 1, false, {}},
      {u"\"<a>\"", 4, false, {}},
      {u"\"a\"", 2, false, {}},
      {u"SELECTED", 6, true, {{203, u"SELECT"}, kEof}},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(Narrow(c.Text) + " cut to " + std::to_string(c.Length));
    RunResult r = Scan(c.Text, false, c.Length);
    EXPECT_EQ(r.Ok, c.Ok);
    EXPECT_EQ(r.Tokens, c.Expected);
  }
}

TEST(SqlTokenizer, LinesAndColumns) {
  // A line feed ends a line; a carriage return is an ordinary column.
  RunResult r = Scan(u"SELECT a,\n  b\r\nFROM t");
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Tokens.size(), 7u);
  using P = std::pair<int32_t, int32_t>;
  EXPECT_EQ(r.Starts, (std::vector<P>{{1, 1}, {1, 8}, {1, 9}, {2, 3}, {3, 1}, {3, 6}, {3, 7}}));
  EXPECT_EQ(r.Ends[0], (P{1, 7}));  // just after SELECT
  EXPECT_EQ(r.Ends[3], (P{2, 4}));  // just after b

  // A token on the line of a first token that does not start in column 1.
  r = Scan(u"   SELECT x");
  EXPECT_EQ(r.Starts[0], (P{1, 4}));
  EXPECT_EQ(r.Starts[1], (P{1, 11}));
  r = Scan(u"\n\n  SELECT  x");
  EXPECT_EQ(r.Starts[0], (P{3, 3}));
  EXPECT_EQ(r.Starts[1], (P{3, 11}));

  // A string across lines ends on its last line.
  r = Scan(u"x 'a\nbc' y");
  EXPECT_EQ(r.Starts[1], (P{1, 3}));
  EXPECT_EQ(r.Ends[1], (P{2, 4}));
  EXPECT_EQ(r.Starts[2], (P{2, 5}));
}

TEST(SqlTokenizer, FailurePositionIsAfterTheLastToken) {
  // The caller reports the end of the last recognised token.
  vxSqlFrontStartup();
  std::u16string text = u"SELECT a\n  FROM b |";
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> list;
  EXPECT_FALSE(tk.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, list));
  ASSERT_EQ(list->Count(), 4);
  EXPECT_EQ(list->TokenEndLine(3), 2);
  EXPECT_EQ(list->TokenEndColumn(3), 9);
}

TEST(SqlTokenizer, BadArgumentsFailWithAnEmptyList) {
  vxSqlFrontStartup();
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> list;
  char16_t c = u'a';
  EXPECT_FALSE(tk.Tokenize(&c, -1, false, false, list));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_FALSE(tk.Tokenize(nullptr, 5, false, false, list));
  EXPECT_EQ(list->Count(), 0);
  EXPECT_TRUE(tk.Tokenize(nullptr, 0, false, false, list));
  ASSERT_EQ(list->Count(), 1);
  EXPECT_EQ(list->TokenCode(0), 0);
}

TEST(SqlTokenizer, TokenTooLongFailsKeepingTheTokensBefore) {
  vxSqlFrontStartup();
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> list;
  // 4194303 characters is the longest token; one more fails.
  for (uint32_t len : {MaxTokenLength, MaxTokenLength + 1}) {
    std::u16string text = u"a '" + std::u16string(len - 2, u'z') + u"'";
    bool ok = tk.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, list);
    EXPECT_EQ(ok, len == MaxTokenLength);
    ASSERT_GE(list->Count(), 1);
    EXPECT_EQ(list->TokenCode(0), 1);
    if (ok) {
      ASSERT_EQ(list->Count(), 3);
      EXPECT_EQ(TokenLength(list->Token(1)), static_cast<int32_t>(MaxTokenLength));
    } else {
      EXPECT_EQ(list->Count(), 1);
    }
  }
  // White space that gives no token may be as long as it likes.
  std::u16string blanks(MaxTokenLength + 10, u' ');
  blanks += u"x";
  EXPECT_TRUE(tk.Tokenize(blanks.data(), static_cast<int32_t>(blanks.size()), false, false, list));
  EXPECT_EQ(list->Count(), 2);
}

TEST(SqlTokenTable, TextsAndCodes) {
  vxSqlFrontStartup();
  EXPECT_EQ(vxSqlTokenText(0), u"<eof>");
  EXPECT_EQ(vxSqlTokenText(7), u"<bracketed_binary_string_literal>");
  EXPECT_EQ(vxSqlTokenText(11), u"<white_space>");
  EXPECT_EQ(vxSqlTokenText(12), u"%%");
  EXPECT_EQ(vxSqlTokenText(33), u"-");
  EXPECT_EQ(vxSqlTokenText(34), u"COUNT");
  EXPECT_EQ(vxSqlTokenText(198), u"SYSTEM_ROW#");
  EXPECT_EQ(vxSqlTokenText(203), u"SELECT");
  EXPECT_EQ(vxSqlTokenText(223), u"SECOND");
  EXPECT_EQ(vxSqlTokenText(224), u"#B");
  EXPECT_EQ(vxSqlTokenText(230), u"#V");
  EXPECT_EQ(vxSqlTokenText(231), u"ADD");
  EXPECT_EQ(vxSqlTokenText(264), u"N");
  EXPECT_EQ(vxSqlTokenText(302), u"X");
  EXPECT_EQ(vxSqlTokenText(303), u"");
  EXPECT_EQ(vxSqlTokenText(-1), u"");
  // Every keyword maps back to its own code, in upper and lower case.
  for (int32_t code = 34; code < SqlTokenCount; ++code) {
    std::u16string w = vxSqlTokenText(code);
    ASSERT_FALSE(w.empty()) << code;
    EXPECT_EQ(vxSqlKeywordCode(w), code) << code;
    for (char16_t& ch : w)
      if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
    EXPECT_EQ(vxSqlKeywordCode(w), code) << code;
  }
  // The operator texts are not keywords.
  EXPECT_EQ(vxSqlKeywordCode(u"<="), 0);
  EXPECT_EQ(vxSqlKeywordCode(u"<eof>"), 0);
}

// The tokenizer looks words up through its own index of the keyword tree:
// for every keyword and its near misses it must give the tree's code.
TEST(SqlTokenTable, TokenizerFindsWhatTheKeywordTreeFinds) {
  vxSqlFrontStartup();
  std::vector<std::u16string> words;
  for (int32_t code = 34; code < SqlTokenCount; ++code) {
    const std::u16string w = vxSqlTokenText(code);
    std::u16string lower = w, mixed = w, wide = w, accented = w;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] >= u'A' && w[i] <= u'Z') {
        lower[i] = static_cast<char16_t>(w[i] + 32);
        if (i % 2) mixed[i] = lower[i];
      }
    }
    // The same low 8 bits with a high byte, and a Latin-1 letter: no keyword.
    wide.back() = static_cast<char16_t>(wide.back() | 0x100);
    accented.back() = u'\u00C9';
    words.insert(words.end(), {w, lower, mixed, wide, accented, w + u"S", w + u"1", w + u"_", w.substr(0, w.size() - 1)});
  }
  for (const std::u16string& w : words) {
    if (w.empty()) continue;
    const RunResult r = Scan(w);
    ASSERT_TRUE(r.Ok) << Narrow(w);
    const int32_t keyword = vxSqlKeywordCode(w);
    // Words that start with a digit or a character no keyword starts with
    // are never looked up.
    if (r.Tokens.size() != 2 || r.Tokens[0].Text != w) continue;
    EXPECT_EQ(r.Tokens[0].Code, keyword != 0 ? keyword : tkIdentifier) << Narrow(w);
  }
}

TEST(SqlTokenTable, ReservedWords) {
  vxSqlFrontStartup();
  struct R {
    const char16_t* Word;
    bool Reserved;
  };
  for (const R& r : std::vector<R>{{u"select", true}, {u"COUNT", true}, {u"Second", true}, {u"#B", true},
                                   {u"#i", true}, {u"#L", false}, {u"#OPT", false}, {u"ADD", false},
                                   {u"x", false}, {u"foo", false}, {u"", false}, {u"SEL\u0145CT", false}}) {
    EXPECT_EQ(vxIsSqlReservedWord(r.Word), r.Reserved) << Narrow(r.Word);
  }
}

}  // namespace
