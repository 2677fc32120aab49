// The parser runtime: token list pages and positions, token helpers, the
// keyword tree, and the backtracking base with its expected-token set.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vxSQLParserBase.h"
#include "vxSQLTok.h"
#include "vxllExceptions.h"
#include "vxsqlFrontStartup.h"

namespace {

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetRawMessage();
  }
  return "<no exception>";
}

// "x" tokens separated by blanks and, every `perLine` tokens, a line feed.
struct Fixture {
  std::u16string Text;
  std::vector<std::pair<int32_t, int32_t>> Pos;  // line, column of each x
  TTokenList List;

  Fixture(int32_t count, int32_t perLine) {
    int32_t line = 1, col = 1;
    for (int32_t i = 0; i < count; ++i) {
      if (i > 0 && i % perLine == 0) {
        Text += u"\n";
        ++line;
        col = 1;
      } else if (i > 0) {
        Text += u"  ";
        col += 2;
      }
      Pos.emplace_back(line, col);
      Text += u"x";
      ++col;
    }
    // Fill the list the way the tokenizer does.
    const char16_t* base = Text.data();
    std::size_t k = 0;
    for (int32_t i = 0; i < count; ++i) {
      while (base[k] != u'x') ++k;
      List.AddToken(base + k, base + k + 1, 1, Pos[i].first, Pos[i].second);
      ++k;
    }
  }
};

TEST(SqlTokenList, PagesAndLookups) {
  Fixture f(20001, 7);
  TTokenList& l = f.List;
  ASSERT_EQ(l.Count(), 20001);
  // Token 8190 opens the second page and carries its own position.
  auto page = [](PToken t) { return reinterpret_cast<uintptr_t>(t) & ~static_cast<uintptr_t>(TokenPageSize - 1); };
  EXPECT_NE(page(l.Token(8189)), page(l.Token(8190)));
  EXPECT_EQ(page(l.Token(8190)), page(l.Token(16379)));
  EXPECT_LT(reinterpret_cast<uintptr_t>(l.Token(8190)) - page(l.Token(8190)), 2 * sizeof(TToken)) << "first slot";
  // Lookups in every order give the same tokens and positions.
  for (int32_t i : {100, 20000, 8190, 16381, 16380, 0, 8189, 12000, 20000, 5}) {
    SCOPED_TRACE(i);
    PToken t = l.Token(i);
    EXPECT_EQ(t->Start - f.Text.data(), [&] {
      std::size_t k = 0;
      int32_t seen = -1;
      for (; k < f.Text.size(); ++k)
        if (f.Text[k] == u'x' && ++seen == i) break;
      return static_cast<std::ptrdiff_t>(k);
    }());
    EXPECT_EQ(l.TokenLine(i), f.Pos[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(l.TokenColumn(i), f.Pos[static_cast<std::size_t>(i)].second);
    EXPECT_EQ(l.TokenEndLine(i), f.Pos[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(l.TokenEndColumn(i), f.Pos[static_cast<std::size_t>(i)].second + 1);
  }
  EXPECT_EQ(MessageOf([&] { l.Token(20001); }), "Invalid token index");
  EXPECT_EQ(MessageOf([&] { l.Token(-1); }), "Invalid token index");
  EXPECT_EQ(MessageOf([&] { l.Token(30000); }), "Invalid token index");
}

// Pages of freed lists are kept for the next list of the thread (a few of
// them); a kept page starts over clean, and lists may be freed by another
// thread than the one that filled them.
TEST(SqlTokenList, PagesAreKeptForTheNextList) {
  auto page = [](PToken t) { return reinterpret_cast<uintptr_t>(t) & ~static_cast<uintptr_t>(TokenPageSize - 1); };
  std::vector<uintptr_t> before;
  {
    Fixture big(6 * TokensPerPage, 9);  // six pages, more than are kept
    for (int32_t p = 0; p < 6; ++p) before.push_back(page(big.List.Token(p * TokensPerPage)));
  }
  Fixture again(TokensPerPage + 5, 4);
  ASSERT_EQ(again.List.Count(), TokensPerPage + 5);
  for (int32_t i : {0, 1, 3, 4, TokensPerPage - 1, TokensPerPage, TokensPerPage + 4}) {
    SCOPED_TRACE(i);
    if (i <= TokensPerPage) {
      EXPECT_NE(std::find(before.begin(), before.end(), page(again.List.Token(i))), before.end()) << "a kept page";
    }
    EXPECT_EQ(again.List.TokenLine(i), again.Pos[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(again.List.TokenColumn(i), again.Pos[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(MessageOf([&] { again.List.Token(TokensPerPage + 5); }), "Invalid token index");

  // Lists filled on four threads at once, each freed by the next thread.
  vxSqlFrontStartup();
  std::vector<std::unique_ptr<TTokenList>> lists(4);
  std::vector<std::u16string> texts(4);
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < 4; ++t) {
    for (int32_t i = 0; i < 2 * TokensPerPage; ++i) texts[static_cast<std::size_t>(t)] += i % 5 == 4 ? u"b\n" : u"ab ";
    threads.emplace_back([&, t] {
      const std::u16string& text = texts[static_cast<std::size_t>(t)];
      for (int32_t round = 0; round < 20; ++round) {
        TvxSQLTokenizer tk;
        std::unique_ptr<TTokenList> l;
        ASSERT_TRUE(tk.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, l));
        ASSERT_EQ(l->Count(), 2 * TokensPerPage + 1);
        for (int32_t i : {0, 4, 5, TokensPerPage, TokensPerPage + 1, 2 * TokensPerPage - 1}) {
          EXPECT_EQ(l->TokenLine(i), i / 5 + 1) << i;
          EXPECT_EQ(l->TokenColumn(i), 3 * (i % 5) + 1) << i;
        }
        if (round == 19) lists[static_cast<std::size_t>(t)] = std::move(l);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  threads.clear();
  for (int32_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { lists[static_cast<std::size_t>((t + 1) % 4)].reset(); });
  for (std::thread& th : threads) th.join();
}

TEST(SqlTokenList, PositionsOnEveryPageFromTheTokenizer) {
  // One long line: columns on later pages count on from the page's first token.
  vxSqlFrontStartup();
  std::u16string text;
  for (int32_t i = 0; i < 9000; ++i) text += u"ab ";
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> l;
  ASSERT_TRUE(tk.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, l));
  ASSERT_EQ(l->Count(), 9001);
  for (int32_t i : {0, 1, 8189, 8190, 8191, 8999}) {
    EXPECT_EQ(l->TokenLine(i), 1);
    EXPECT_EQ(l->TokenColumn(i), 3 * i + 1) << i;
    EXPECT_EQ(l->TokenEndColumn(i), 3 * i + 3) << i;
  }
}

TEST(SqlTokenList, LengthLimitAndTokenRecord) {
  static std::u16string big(MaxTokenLength + 1, u'a');
  TTokenList l;
  l.AddToken(big.data(), big.data() + MaxTokenLength, 203, 1, 1);
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(TokenLength(l.Token(0)), static_cast<int32_t>(MaxTokenLength));
  EXPECT_EQ(l.TokenCode(0), 203);
  EXPECT_EQ(l.TokenEnd(0), big.data() + MaxTokenLength);
  EXPECT_EQ(MessageOf([&] { l.AddToken(big.data(), big.data() + MaxTokenLength + 1, 1, 1, 1); }), "Token too long");
  EXPECT_EQ(MessageOf([&] { l.AddToken(big.data() + 1, big.data(), 1, 1, 1); }), "Token too long");
  EXPECT_EQ(l.Count(), 1);
  // A length of 65536 needs the high bits.
  l.AddToken(big.data(), big.data() + 65536, 302, 1, 1);
  EXPECT_EQ(TokenLength(l.Token(1)), 65536);
  EXPECT_EQ(l.TokenCode(1), 302);
}

TEST(SqlTokenList, TextsAndValues) {
  vxSqlFrontStartup();
  std::u16string text = u"'it''s' \"Na me\" 4294967297 12345678901 123 \"x' \u0141";
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> l;
  // The last two tokens are a bad quoted name; stop before them.
  ASSERT_TRUE(tk.Tokenize(text.data(), 43, false, false, l));
  ASSERT_EQ(l->Count(), 6);
  PToken s = l->Token(0), q = l->Token(1);
  EXPECT_EQ(TokenWideText(s), u"'it''s'");
  EXPECT_EQ(TokenUnquotedWideText(s), u"it''s");
  EXPECT_EQ(TokenUnquotedAnsiText(q), "Na me");
  EXPECT_EQ(TokenAnsiText(q), "\"Na me\"");
  EXPECT_EQ(TokenUnquotedAnsiText(l->Token(4)), "123");
  EXPECT_EQ(l->TokenAsInteger(2), 1);  // wraps in 32 bits
  EXPECT_EQ(l->TokenAsInt64(3), 12345678901LL);
  EXPECT_EQ(l->TokenAsInt64(4), 123);
  EXPECT_EQ(TokenIntValue(l->Token(4)), 123);
  EXPECT_EQ(l->TextBetween(1, 2), u"\"Na me\" 4294967297");
  EXPECT_EQ(l->TextBetween(2, 1), u"");
  EXPECT_EQ(l->TextBetween(5, 5), u"");  // the end token is empty
  EXPECT_EQ(TokenPositionText(l->Token(2)), " at line 1, pos 17");
  EXPECT_EQ(TokenPositionText(nullptr), "");
  EXPECT_EQ(TokenWideText(nullptr), u"");
  EXPECT_EQ(TokenUnquotedAnsiText(nullptr), "");
  // Low byte of each character in the 8-bit text.
  std::u16string w = u"\u0141x";
  TTokenList one;
  one.AddToken(w.data(), w.data() + 2, 1, 1, 1);
  EXPECT_EQ(TokenAnsiText(one.Token(0)), std::string("\x41x"));
  // A single quote character alone is no quoted text.
  std::u16string quote = u"'";
  one.AddToken(quote.data(), quote.data() + 1, 1, 1, 1);
  EXPECT_EQ(TokenUnquotedWideText(one.Token(1)), u"'");
}

TEST(SqlTokenList, TokensEqual) {
  std::u16string text = u"abc abc abd ab";
  TTokenList l;
  for (int k : {0, 4, 8, 12}) l.AddToken(text.data() + k, text.data() + k + (k == 12 ? 2 : 3), 1, 1, 1);
  EXPECT_TRUE(TokensEqual(l.Token(0), l.Token(0)));
  EXPECT_TRUE(TokensEqual(l.Token(0), l.Token(1)));
  EXPECT_FALSE(TokensEqual(l.Token(0), l.Token(2)));
  EXPECT_FALSE(TokensEqual(l.Token(0), l.Token(3)));
  EXPECT_FALSE(TokensEqual(l.Token(0), nullptr));
  EXPECT_FALSE(TokensEqual(nullptr, l.Token(0)));
  EXPECT_TRUE(TokensEqual(nullptr, nullptr));
}

TEST(SqlTernaryTree, AddFindAndFolding) {
  TTernaryTree t;
  t.Add(u"SELECT", 203);
  t.Add(u"SET", 52);
  t.Add(u"SE", 7);
  t.Add(u"#B", 224);
  EXPECT_EQ(t.Find(u"SELECT"), 203);
  EXPECT_EQ(t.Find(u"select"), 203);
  EXPECT_EQ(t.Find(u"sEt"), 52);
  EXPECT_EQ(t.Find(u"SE"), 7);
  EXPECT_EQ(t.Find(u"S"), 0);
  EXPECT_EQ(t.Find(u"SELECTS"), 0);
  EXPECT_EQ(t.Find(u"#b"), 224);
  EXPECT_EQ(t.Find(u""), 0);
  // Only the low 8 bits count, but a wider character is never an ASCII one.
  EXPECT_EQ(t.Find(u"S\u0145T"), 0);
  EXPECT_EQ(t.Find(std::u16string_view(u"SE\0T", 4)), 0);
  // A second add replaces the code.
  t.Add(u"SET", 99);
  EXPECT_EQ(t.Find(u"SET"), 99);
  TTernaryTree empty;
  EXPECT_EQ(empty.Find(u"SELECT"), 0);
}

// A parser that exposes the base's operations to the tests.
class TTestParser : public TBaseParser {
 public:
  using TBaseParser::TBaseParser;
  bool Parse() override { return false; }
  void BuildTree() override {}
  void TokenName(int32_t code, std::u16string& text) override { text = vxSqlTokenText(code); }

  using TBaseParser::AddExpected;
  using TBaseParser::BeginAlternatives;
  using TBaseParser::BeginListItem;
  using TBaseParser::BeginOptional;
  using TBaseParser::BeginReplay;
  using TBaseParser::EndMark;
  using TBaseParser::Expect;
  using TBaseParser::ExpectRange;
  using TBaseParser::LastToken;
  using TBaseParser::LastTokenAsInteger;
  using TBaseParser::NextChoice;
  using TBaseParser::PopChoice;
  using TBaseParser::PopMark;
  using TBaseParser::PopNotTaken;
  using TBaseParser::PushChoice;
  using TBaseParser::PushMark;
  using TBaseParser::RecordChoice;
  using TBaseParser::ResetRecognition;
  using TBaseParser::RetryChoice;
  void SetPos(int32_t p) { pos_ = p; }
};

std::unique_ptr<TTokenList> Tokens(const std::u16string& text) {
  vxSqlFrontStartup();
  TvxSQLTokenizer tk;
  std::unique_ptr<TTokenList> l;
  EXPECT_TRUE(tk.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, l));
  return l;
}

TEST(SqlBaseParser, ChoicesAreRecordedAndReplayed) {
  static const std::u16string text = u"SELECT 42 FROM t";
  auto l = Tokens(text);
  TTestParser p(l.get());
  p.ResetRecognition();
  // Two alternatives: "SELECT FROM" fails, "SELECT 42" matches.
  p.BeginAlternatives();
  EXPECT_TRUE(p.Expect(203));
  EXPECT_FALSE(p.Expect(87));
  p.RetryChoice(1);
  EXPECT_EQ(p.Position(), 0);
  EXPECT_TRUE(p.Expect(203));
  EXPECT_TRUE(p.ExpectRange(2, 3));
  p.EndMark(true);
  EXPECT_EQ(p.Position(), 2);
  // An option not taken.
  p.BeginOptional();
  EXPECT_FALSE(p.Expect(168));
  p.PopChoice(0);
  p.PopNotTaken();
  EXPECT_TRUE(p.Expect(87));
  // A sequence that fails restores the position.
  p.PushMark();
  EXPECT_TRUE(p.Expect(1));
  EXPECT_FALSE(p.Expect(21));
  p.EndMark(false);
  EXPECT_EQ(p.Position(), 3);
  EXPECT_EQ(p.Choices(), (std::vector<int32_t>{1, 0, 0}));
  // The farthest failure is at token 4 (after t), where ";" was expected.
  EXPECT_EQ(p.FarthestFailure(), 4);
  EXPECT_EQ(p.ExpectedCount(), 1);
  EXPECT_EQ(p.ExpectedToken(0), 21);
  EXPECT_EQ(MessageOf([&] { p.ExpectedToken(1); }), "Invalid failed token index");
  EXPECT_EQ(MessageOf([&] { p.ExpectedToken(-1); }), "Invalid failed token index");

  p.BeginReplay();
  EXPECT_EQ(p.NextChoice(), 1);
  EXPECT_EQ(p.LastToken(), nullptr);
  p.SetPos(2);
  EXPECT_EQ(TokenWideText(p.LastToken()), u"42");
  EXPECT_EQ(p.LastTokenAsInteger(), 42);
  EXPECT_EQ(p.NextChoice(), 0);
  EXPECT_EQ(p.NextChoice(), 0);
  EXPECT_EQ(MessageOf([&] { p.NextChoice(); }), "Invalid choice index");
}

TEST(SqlBaseParser, ExpectedSetKeepsOnlyTheFarthestFailure) {
  static const std::u16string text = u"a b c d e f g h i";
  auto l = Tokens(text);
  TTestParser p(l.get());
  p.ResetRecognition();
  p.SetPos(5);
  p.AddExpected(27);
  p.SetPos(7);
  p.AddExpected(26);
  p.AddExpected(203);
  p.SetPos(7);
  p.AddExpected(26);
  p.SetPos(6);
  p.AddExpected(31);
  EXPECT_EQ(p.FarthestFailure(), 7);
  ASSERT_EQ(p.ExpectedCount(), 3);  // repeats included
  EXPECT_EQ(p.ExpectedToken(0), 26);
  EXPECT_EQ(p.ExpectedToken(1), 203);
  EXPECT_EQ(p.ExpectedToken(2), 26);
  // The set is bounded.
  p.SetPos(7);
  for (int k = 0; k < 400; ++k) p.AddExpected(1);
  EXPECT_EQ(p.ExpectedCount(), MaxExpectedTokens);
  // A new recognition starts afresh.
  p.ResetRecognition();
  EXPECT_EQ(p.FarthestFailure(), -1);
  EXPECT_EQ(p.ExpectedCount(), 0);
}

TEST(SqlBaseParser, ExpectedText) {
  static const std::u16string text = u"a";
  auto l = Tokens(text);
  TTestParser p(l.get());
  struct T {
    std::vector<int32_t> Codes;
    std::u16string Text;
  };
  const std::vector<T> cases = {
      {{203}, u"SELECT"},
      {{27}, u"'('"},
      {{203, 26, 27}, u"'(', ')' or SELECT"},
      {{87, 203, 87, 1}, u"<identifier>, FROM or SELECT"},
      {{1, 0}, u"<eof> or <identifier>"},
      {{}, u""},
  };
  for (const T& c : cases) {
    p.ResetRecognition();
    for (int32_t code : c.Codes) p.AddExpected(code);
    EXPECT_EQ(p.ExpectedText(), c.Text);
  }
}

TEST(SqlBaseParser, ExpectedTextQuotesASingleQuote) {
  class TQ : public TTestParser {
   public:
    using TTestParser::TTestParser;
    void TokenName(int32_t, std::u16string& text) override { text.assign(1, u'\''); }
  };
  static const std::u16string text = u"a";
  auto l = Tokens(text);
  TQ p(l.get());
  p.ResetRecognition();
  p.AddExpected(5);
  EXPECT_EQ(p.ExpectedText(), u"\"'\"");
}

TEST(SqlBaseParser, StackOverflowAtThe351stPush) {
  static const std::u16string text = u"a";
  auto l = Tokens(text);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    TTestParser p(l.get());
    p.ResetRecognition();
    for (int k = 0; k < ParseStackSize; ++k) p.PushMark();
    std::string m = MessageOf([&] {
      if (kind == 0) p.PushMark();
      if (kind == 1) p.BeginOptional();
      if (kind == 2) p.PushChoice(3);
    });
    EXPECT_EQ(m, "Parse stack overflow");
    p.PopMark();
    p.BeginListItem();  // room again
  }
  TTestParser p(l.get());
  p.ResetRecognition();
  EXPECT_EQ(MessageOf([&] { p.PopMark(); }), "Parse stack underflow");
}

}  // namespace
