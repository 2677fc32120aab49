// LIKE patterns (compilation, matching, ESCAPE, IGNORE CASE) and the
// compare-flags node.
#include <random>
#include <vector>

#include "sqlexpr_test_util.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsqlLikePattern.h"
#include "vxsqlLiterals.h"

using namespace exprtest;

namespace {

struct LikeCase {
  const char16_t* text;
  const char16_t* pattern;
  const char16_t* escape;
  bool ignoreCase;
  bool expected;
};

class SqlLikePattern : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
};

TEST_F(SqlLikePattern, MatchesTheTableOfCases) {
  const LikeCase cases[] = {
      {u"abc", u"abc", u"", false, true},
      {u"ABC", u"abc", u"", true, true},
      {u"ABC", u"abc", u"", false, false},
      {u"abcd", u"abc", u"", false, false},  // exact pattern, longer text
      {u"", u"%", u"", false, true},
      {u"", u"", u"", false, true},
      {u"a", u"", u"", false, false},
      {u"axy", u"%x%xy", u"", false, false},
      {u"axxy", u"%x%xy", u"", false, true},
      {u"ab", u"ab%b", u"", false, false},  // head and tail may not overlap
      {u"abb", u"ab%b", u"", false, true},
      {u"a%b", u"a\\%b", u"\\", false, true},
      {u"axb", u"a\\%b", u"\\", false, false},
      {u"a_b", u"a\\_b", u"\\", false, true},
      {u"axb", u"a\\_b", u"\\", false, false},
      {u"a\\b", u"a\\\\b", u"\\", false, true},  // E E is a literal E
      {u"a\\", u"a\\", u"\\", false, true},      // a trailing E stays literal
      {u"12", u"1_", u"", false, true},
      {u"1", u"1_", u"", false, false},
      {u"xaybz", u"%a_b%", u"", false, true},
      {u"ab", u"%a_b%", u"", false, false},
      {u"", u"%%", u"", false, true},  // every middle segment empty: like "%"
      {u"hello world", u"h%o w%d", u"", false, true},
      {u"Hello World", u"h%O W%D", u"", true, true},
      // Segments inside the text: found after a false start, at either end,
      // each after the one before, never overlapping it.
      {u"a nneedle b", u"%needle%", u"", false, true},
      {u"needle", u"%needle%", u"", false, true},
      {u"xx needle", u"%needle%", u"", false, true},
      {u"needl", u"%needle%", u"", false, false},
      {u"Needle", u"%needle%", u"", false, false},
      {u"a NEEDLE", u"%nEEdle%", u"", true, true},
      {u"abab", u"%ab%ab%", u"", false, true},
      {u"aba", u"%ab%ab%", u"", false, false},
      {u"xneodle", u"%ne_dle%", u"", false, true},
      {u"ne dle", u"%ne_dle%", u"", false, true},
      {u"a 50% off", u"%0\\%%", u"\\", false, true},
      {u"a 50 off", u"%0\\%%", u"\\", false, false},
      {u"a_b", u"%\\_%", u"\\", false, true},
      {u"ab", u"%\\_%", u"\\", false, false},
      // Text beyond ASCII: a character is one "_" whatever its bytes.
      {u"caf\u00e9 au lait", u"%\u00e9 au%", u"", false, true},
      {u"caf\u00e9", u"%caf_", u"", false, true},
      {u"caf\u00e9", u"%af_%", u"", false, true},
      {u"cafe", u"%\u00e9%", u"", false, false},
      {u"x\u20ac1", u"%x_1%", u"", false, true},
  };
  for (const LikeCase& c : cases) {
    TvxSqlLikePattern p(c.pattern, c.ignoreCase, c.escape, nullptr);
    EXPECT_EQ(p.Matches(TvxVariant(std::u16string(c.text)), nullptr), c.expected)
        << Narrow(c.text) << " LIKE " << Narrow(c.pattern);
    // The same text held as 8-bit characters answers alike, whether it is
    // matched in place (ASCII) or widened first; a second value through the
    // same pattern is not disturbed by the first.
    const std::string narrow = TvxVariant(std::u16string(c.text)).AsString();
    if (TvxVariant::AnsiString(narrow).AsOleStr() != c.text) continue;  // not held by the 8-bit code page
    EXPECT_EQ(p.Matches(TvxVariant::AnsiString(narrow), nullptr), c.expected)
        << "8-bit " << narrow << " LIKE " << Narrow(c.pattern);
    EXPECT_EQ(p.Matches(TvxVariant::AnsiString(narrow + narrow), nullptr),
              p.Matches(TvxVariant(std::u16string(c.text) + c.text), nullptr))
        << "8-bit " << narrow << narrow << " LIKE " << Narrow(c.pattern);
  }
}

// Stored 8-bit texts matched in place through their code page's table
// answer what the widened (and, ignoring case, upper-cased) text answers:
// random texts and patterns over each code page's letters, ASCII and not,
// with "%", "_", the ESCAPE character (also at the pattern's end), empty
// texts, and bytes the code page leaves undefined.
TEST_F(SqlLikePattern, StoredBytesMatchAsTheirWidenedText) {
  struct TPage {
    uint32_t CodePage, Locale;
    std::u16string Letters;  // beyond ASCII, each held by the code page
  };
  const TPage pages[] = {
      {1252, 1033, u"\u00e9\u00c9\u00df\u00ff\u0178\u00e6\u00c6\u0153\u0152\u20ac"},
      {1254, 1055, u"\u0131\u0130\u015f\u015e\u00e7\u00c7\u011f\u011e\u00fc\u00dc"},
      {1251, 1049, u"\u0436\u0416\u044f\u042f\u0451\u0401\u0456\u0406"},
      {1253, 1032, u"\u03c3\u03a3\u03c2\u03ac\u0386\u0390\u03b0"},
  };
  std::mt19937 random(20261217);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  int inPlace = 0;
  for (const TPage& page : pages) {
    const char16_t* table = vxos::SingleByteCodePageTable(page.CodePage);
    ASSERT_NE(table, nullptr) << page.CodePage;
    TvxLocaleDescriptor locale(nullptr);
    locale.SetLocale(page.Locale);
    // The units a text or pattern is made of: a few ASCII letters in both
    // cases, the page's own letters, the pattern's signs and the ESCAPE.
    std::u16string units = u"aAbBiIsSzZ \\%_!";
    units += page.Letters;
    std::vector<uint8_t> bytes;  // each unit's byte in the code page
    for (int b = 0; b < 256; ++b)
      if (units.find(table[b]) != std::u16string::npos) bytes.push_back(static_cast<uint8_t>(b));
    bytes.push_back(0x81);  // undefined in several of these code pages
    for (int round = 0; round < 400; ++round) {
      std::u16string pattern;
      for (size_t n = pick(8); n-- > 0;) pattern += units[pick(units.size())];
      if (pick(4) == 0) pattern += u"!";  // the ESCAPE character last
      const bool ignoreCase = pick(2) == 0;
      const std::u16string escape = pick(2) == 0 ? u"!" : u"";
      TvxSqlLikePattern p(pattern, ignoreCase, escape, &locale);
      for (int t = 0; t < 40; ++t) {
        std::vector<uint8_t> text;
        for (size_t n = pick(12); n-- > 0;) text.push_back(bytes[pick(bytes.size())]);
        // The text of the pattern's own units sometimes, so that it matches.
        if (t % 4 == 0) {
          text.clear();
          for (const char16_t u : pattern)
            for (int b = 0; b < 256; ++b)
              if (table[b] == u && u != u'%' && u != u'!') {
                text.push_back(static_cast<uint8_t>(b));
                break;
              }
        }
        std::u16string wide;
        for (const uint8_t b : text) wide += table[b];
        const bool expected = p.MatchesText(ignoreCase ? vxSqlWideUpperCase(wide, &locale) : wide);
        bool matches = !expected;
        if (!p.MatchesStored(text.data(), static_cast<int64_t>(text.size()), table, &locale, matches)) continue;
        ++inPlace;
        ASSERT_EQ(matches, expected) << "code page " << page.CodePage << ": " << Narrow(wide) << " LIKE "
                                     << Narrow(pattern) << (escape.empty() ? "" : " ESCAPE '!'")
                                     << (ignoreCase ? " IGNORE CASE" : "");
      }
    }
  }
  // Each of these code pages serves both kinds of pattern in place.
  EXPECT_EQ(inPlace, 4 * 400 * 40);
  // Not a single-byte code page: no table, the caller widens.
  EXPECT_EQ(vxos::SingleByteCodePageTable(65001), nullptr);
  bool matches = false;
  EXPECT_FALSE(TvxSqlLikePattern(u"%a%", false, u"", nullptr).MatchesStored(nullptr, 0, nullptr, nullptr, matches));
}

TEST_F(SqlLikePattern, CompilesIntoHeadMiddleAndTail) {
  TvxSqlLikePattern p(u"ab%c_d%%ef", false, u"", nullptr);
  EXPECT_EQ(Narrow(p.Head), "ab");
  EXPECT_EQ(Narrow(p.Tail), "ef");
  ASSERT_TRUE(p.Middle);
  EXPECT_EQ(Narrow(p.Middle->Text), "c_d");
  EXPECT_EQ(Narrow(p.Middle->Mask), "c_d");
  ASSERT_TRUE(p.Middle->Next);
  EXPECT_EQ(p.Middle->Next->Text, u"");
  EXPECT_FALSE(p.Middle->Next->Next);
  EXPECT_EQ(p.Exact, 0);
  // An escaped "_" is no wildcard: its mask position is a blank, so no mask is kept.
  TvxSqlLikePattern e(u"a!_b", false, u"!", nullptr);
  EXPECT_EQ(e.Exact, 1);
  EXPECT_EQ(Narrow(e.Head), "a_b");
  EXPECT_TRUE(e.HeadMask.empty());
  EXPECT_EQ(TvxSqlLikePattern(u"%", false, u"", nullptr).MatchAll, 1);
}

TEST_F(SqlLikePattern, NonTextValuesAndByteArrays) {
  TvxSqlLikePattern p(u"1%", false, u"", nullptr);
  EXPECT_TRUE(p.Matches(TvxVariant(int32_t{123}), nullptr));
  EXPECT_FALSE(p.Matches(TvxVariant(int32_t{23}), nullptr));
  EXPECT_EQ(Raised([&] { p.Matches(TvxVariant::ByteArray({1, 2}), nullptr); }), "Type mismatch");
  // "%" matches everything, byte arrays included.
  EXPECT_TRUE(TvxSqlLikePattern(u"%", false, u"", nullptr).Matches(TvxVariant::ByteArray({1}), nullptr));
}

TEST_F(SqlLikePattern, CompareFlagsNode) {
  TvxSqlCompareFlags f(nullptr);
  EXPECT_EQ(Sql(f), "");
  f.IgnoreWidth = true;
  f.UseStringSort = true;
  EXPECT_EQ(Sql(f), " IGNORE WIDTH USE STRING SORT");
  f.IgnoreKanaType = true;
  auto back = RoundTrip(f, nullptr);
  EXPECT_TRUE(back->IsEqual(&f));
  EXPECT_EQ(Sql(*back), " IGNORE KANA TYPE IGNORE WIDTH USE STRING SORT");
  auto copy = f.Clone(nullptr);
  EXPECT_TRUE(copy->IsEqual(&f));
  TvxLocaleDescriptor locale(nullptr);
  f.ApplyTo(locale);
  EXPECT_TRUE(locale.GetIgnoreWidth());
  EXPECT_TRUE(locale.GetStringSort());
  EXPECT_TRUE(locale.GetIgnoreKanaType());
  EXPECT_FALSE(locale.GetIgnoreSymbols());
  TvxSqlIntegerLiteral other(nullptr);
  EXPECT_NE(Raised([&] { f.Assign(other); }), "(nothing raised)");
}

}  // namespace
