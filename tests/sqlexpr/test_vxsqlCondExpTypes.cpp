// Type rules, value comparison, time arithmetic and the text routines of
// the expression layer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vxllExceptions.h"
#include "vxllFormatSettings.h"
#include "vxsdDataDictionary.h"
#include "vxsdLiteralLocale.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlExprStartup.h"

namespace {

std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetRawMessage();
  }
  return "(nothing raised)";
}

class SqlExprTypes : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
};

TEST_F(SqlExprTypes, NumericResultTypes) {
  struct Case {
    uint8_t a, b, expected;
  } cases[] = {
      {vxtInt32, vxtInt32, vxtInt64},     {vxtByte, vxtInt16, vxtInt64},     {vxtInt32, vxtDouble, vxtDouble},
      {vxtSingle, vxtInt64, vxtSingle},   {vxtSingle, vxtDouble, vxtExtended}, {vxtCurrency, vxtBCD, vxtExtended},
      {vxtBCD, vxtFmtBCD, vxtExtended},   {vxtDouble, vxtDouble, vxtDouble}, {vxtRecRev, vxtAutoInc, vxtInt64},
  };
  for (const auto& c : cases) EXPECT_EQ(vxSqlNumericResultType(c.a, c.b), c.expected) << int(c.a) << " " << int(c.b);
}

TEST_F(SqlExprTypes, StringResultTypesAreNotSymmetric) {
  EXPECT_EQ(vxSqlStringResultType(vxtShortString, vxtChar), vxtShortString);
  EXPECT_EQ(vxSqlStringResultType(vxtChar, vxtShortString), vxtNullString);
  EXPECT_EQ(vxSqlStringResultType(vxtBlobMemo, vxtWideChar), vxtWideString);
  EXPECT_EQ(vxSqlStringResultType(vxtWideChar, vxtBlobMemo), vxtBlobWideMemo);
  EXPECT_EQ(vxSqlStringResultType(vxtInt32, vxtChar), vxtInt32);       // running type not a string
  EXPECT_EQ(vxSqlStringResultType(vxtWideString, vxtInt32), vxtWideString);  // added type not a string
  EXPECT_EQ(vxSqlResultType(vxtInt16, vxtDouble), vxtDouble);
  EXPECT_EQ(vxSqlResultType(vxtChar, vxtWideString), vxtWideString);
  EXPECT_EQ(vxSqlResultType(vxtDate, vxtInt32), vxtDate);
}

TEST_F(SqlExprTypes, TypeClasses) {
  EXPECT_TRUE(vxSqlIsAdditiveType(vxtDate));
  EXPECT_FALSE(vxSqlIsAddendType(vxtDate));
  EXPECT_FALSE(vxSqlIsAdditiveType(vxtBoolean));
  EXPECT_FALSE(vxSqlIsAdditiveType(vxtInterval));
  EXPECT_TRUE(vxSqlIsConcatType(vxtBlob));
  EXPECT_FALSE(vxSqlIsStringType(vxtBlob));
  EXPECT_TRUE(vxSqlIsNumericType(vxtRecRev));
  EXPECT_FALSE(vxSqlIsIntegerType(vxtCurrency));
  EXPECT_FALSE(vxSqlIsNumericType(vxtGuid));
}

TEST_F(SqlExprTypes, EqualityIsTolerantOrderingIsExact) {
  TvxVariant a(0.1 + 0.2), b(0.3);
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, a, b, nullptr, nullptr, false, false, false));
  EXPECT_FALSE(vxSqlCompareValues(vxsrNotEqual, a, b, nullptr, nullptr, false, false, false));
  EXPECT_FALSE(vxSqlCompareValues(vxsrLessEqual, a, b, nullptr, nullptr, false, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrGreater, a, b, nullptr, nullptr, false, false, false));

  TvxDateTime t = vxEncodeDate(2024, 5, 1) + vxEncodeTime(10, 0, 0, 0);
  TvxVariant d1 = TvxVariant::Date(t), d2 = TvxVariant::Date(t + vxSqlDateTimeEpsilon() / 2);
  TvxVariant d3 = TvxVariant::Date(t + vxEncodeTime(0, 0, 0, 2));
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, d1, d2, nullptr, nullptr, false, false, false));
  EXPECT_FALSE(vxSqlCompareValues(vxsrEqual, d1, d3, nullptr, nullptr, false, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrNotEqual, d1, d3, nullptr, nullptr, false, false, false));
  EXPECT_NEAR(vxSqlDateTimeEpsilon(), 1.1574e-8, 1e-11);
}

TEST_F(SqlExprTypes, BooleanAgainstInt64AndNull) {
  TvxVariant t(true), f(false);
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, t, TvxVariant(int64_t{1}), nullptr, nullptr, false, false, false));
  EXPECT_FALSE(vxSqlCompareValues(vxsrEqual, t, TvxVariant(int64_t{2}), nullptr, nullptr, false, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, f, TvxVariant(int64_t{0}), nullptr, nullptr, false, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, TvxVariant(int64_t{2}), f, nullptr, nullptr, false, false, false));
  for (uint8_t rel = 0; rel <= 6; ++rel) {
    EXPECT_FALSE(vxSqlCompareValues(rel, TvxVariant::Null(), TvxVariant::Null(), nullptr, nullptr, false, false, false));
    EXPECT_FALSE(vxSqlCompareValues(rel, TvxVariant::Null(), TvxVariant(1), nullptr, nullptr, false, false, false));
  }
}

TEST_F(SqlExprTypes, TextTrimmingBytesAndLocales) {
  TvxVariant a(u"abc  "), b(u"abc");
  EXPECT_FALSE(vxSqlCompareValues(vxsrEqual, a, b, nullptr, nullptr, false, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, a, b, nullptr, nullptr, true, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrLess, TvxVariant(u"ab"), b, nullptr, nullptr, false, false, false));

  TvxVariant x = TvxVariant::ByteArray({'a', 'b', 'c'}), y = TvxVariant::ByteArray({'a', 'b', 'd'});
  EXPECT_TRUE(vxSqlCompareValues(vxsrLess, x, y, nullptr, nullptr, false, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, x, TvxVariant::ByteArray({'a', 'b', 'c'}), nullptr, nullptr, false, false, false));

  TvxLocaleDescriptor l1(nullptr), l2(nullptr);
  l1.SetLocale(0x0409);
  l2.SetLocale(0x0405);
  EXPECT_EQ(Raised([&] { vxSqlCompareValues(vxsrEqual, b, b, &l1, &l2, false, false, false); }),
            "Incompatible locale information in comparison");
  EXPECT_TRUE(vxSqlCompareValues(vxsrEqual, b, b, &l1, &l2, false, false, true));
  EXPECT_TRUE(vxSqlLocalesCompatible(&l1, nullptr));
  uint32_t locale = 7, flags = 7;
  vxSqlComparisonLocale(nullptr, nullptr, locale, flags);
  EXPECT_EQ(locale, 0u);
  EXPECT_EQ(flags, 0u);
}

// The default locale of string literals yields to any other locale: it is
// compatible with every locale and decides only where no other side has one.
TEST_F(SqlExprTypes, TheLiteralsDefaultLocaleYieldsToTheOtherSide) {
  TvxLocaleDescriptor english(nullptr), czech(nullptr);
  english.SetLocale(0x0409);
  czech.SetLocale(0x0405);
  TvxLiteralLocaleDescriptor literal, otherLiteral;
  literal.SetLocale(0x0407);
  otherLiteral.SetLocale(0x0409);
  const struct {
    const TvxLocaleDescriptor* A;
    const TvxLocaleDescriptor* B;
    const TvxLocaleDescriptor* Deciding;  // nil: incompatible
  } cases[] = {
      {&literal, &czech, &czech},     {&czech, &literal, &czech},       {&literal, nullptr, &literal},
      {nullptr, &literal, &literal},  {&literal, &otherLiteral, &literal}, {&english, &czech, nullptr},
      {&czech, nullptr, &czech},      {&english, &literal, &english},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxSqlLocalesCompatible(c.A, c.B), c.Deciding != nullptr);
    const TvxLocaleDescriptor* merged = nullptr;
    EXPECT_EQ(vxSqlMergeLocales(c.A, c.B, merged), c.Deciding != nullptr);
    if (c.Deciding == nullptr) continue;
    EXPECT_EQ(merged, c.Deciding);
    uint32_t locale = 0, flags = 7;
    vxSqlComparisonLocale(c.A, c.B, locale, flags);
    EXPECT_EQ(locale, c.Deciding->GetLocale());
  }
  // Czech orders "ch" after "h": a literal compared with a Czech value takes
  // the Czech order from either side.
  const TvxVariant cha(u"cha"), hz(u"hz");
  EXPECT_TRUE(vxSqlCompareValues(vxsrGreater, cha, hz, &czech, &literal, false, false, false));
  EXPECT_TRUE(vxSqlCompareValues(vxsrLess, hz, cha, &literal, &czech, false, false, false));
  EXPECT_FALSE(vxSqlCompareValues(vxsrGreater, cha, hz, &english, nullptr, false, false, false));
}

TEST_F(SqlExprTypes, AddTimeParts) {
  TvxDateTime day = vxEncodeDate(2024, 2, 28);
  TvxDateTime v = day + vxEncodeTime(23, 30, 0, 0);
  EXPECT_NEAR(vxSqlAddTimeParts(v, 1, 0, 0), vxEncodeDate(2024, 2, 29) + vxEncodeTime(0, 30, 0, 0), 1e-9);
  EXPECT_NEAR(vxSqlAddTimeParts(v, 0, 45, 0), vxEncodeDate(2024, 2, 29) + vxEncodeTime(0, 15, 0, 0), 1e-9);
  EXPECT_NEAR(vxSqlAddTimeParts(v, 0, 0, -90), day + vxEncodeTime(23, 28, 30, 0), 1e-9);
  EXPECT_NEAR(vxSqlAddTimeParts(v, 48, 0, 0), vxEncodeDate(2024, 3, 1) + vxEncodeTime(23, 30, 0, 0), 1e-9);
  EXPECT_NEAR(vxSqlAddTimeParts(day, -1, 0, 0), vxEncodeDate(2024, 2, 27) + vxEncodeTime(23, 0, 0, 0), 1e-9);
  // Counts of any size carry through every part into whole days.
  EXPECT_NEAR(vxSqlAddTimeParts(day, 0, 24 * 60 * 3, 0), vxEncodeDate(2024, 3, 2), 1e-9);
  EXPECT_NEAR(vxSqlAddTimeParts(v, 0, 5000, 0), vxEncodeDate(2024, 3, 3) + vxEncodeTime(10, 50, 0, 0), 1e-9);
  EXPECT_NEAR(vxSqlAddTimeParts(v, 0, -5000, 0), vxEncodeDate(2024, 2, 25) + vxEncodeTime(12, 10, 0, 0), 1e-9);
  EXPECT_NEAR(vxSqlAddTimeParts(v, 25, 61, 3601), vxEncodeDate(2024, 3, 1) + vxEncodeTime(2, 31, 1, 0), 1e-9);
}

TEST_F(SqlExprTypes, TextRoutines) {
  EXPECT_EQ(vxSqlTrimTrailingSpaces(u" a b  "), u" a b");
  EXPECT_EQ(vxSqlTrimTrailingSpaces(u"a\t"), u"a\t");
  EXPECT_EQ(vxSqlWidePos(u"", u"abc"), 1);
  EXPECT_EQ(vxSqlWidePos(u"bc", u"abc"), 2);
  EXPECT_EQ(vxSqlWidePos(u"abcd", u"abc"), 0);
  EXPECT_EQ(vxSqlWideCharPos(u'z', u"abc"), 0);
  EXPECT_EQ(vxSqlWideCharPos(u'c', u"abc"), 3);

  std::u16string text = u"xaXbyab";
  EXPECT_TRUE(vxSqlMatchWildAt(u"a?b", u"a_b", 3, text.data(), 1, 7));
  EXPECT_FALSE(vxSqlMatchWildAt(u"a?b", u"a_b", 3, text.data(), 5, 7));  // too few characters left
  EXPECT_EQ(vxSqlFindWild(u"a?b", u"a_b", 3, text.data(), 0, 7), 4);
  EXPECT_EQ(vxSqlFindExact(u"ab", 2, text.data(), 0, 7), 7);
  EXPECT_EQ(vxSqlFindExact(u"ba", 2, text.data(), 0, 7), -1);
}

TEST_F(SqlExprTypes, SortDoubles) {
  std::vector<double> v{3, 1, 2};
  vxSqlSortDoubles(v, 0, 2);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3}));
  std::vector<double> one{5};
  vxSqlSortDoubles(one, 0, 0);
  EXPECT_EQ(one, (std::vector<double>{5}));
  std::vector<double> many;
  for (int i = 0; i < 200; ++i) many.push_back((i * 7919) % 211 - 100.5);
  vxSqlSortDoubles(many, 0, 199);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
  // A range outside the array is refused without touching it.
  std::vector<double> keep{2, 1};
  vxSqlSortDoubles(keep, 0, 5);
  EXPECT_EQ(keep, (std::vector<double>{2, 1}));
}

TEST_F(SqlExprTypes, KeyRelation) {
  TvxSqlKeyRelation k;
  EXPECT_FALSE(k.IsLastSegmentClosed());
  k.AddSegment().Relation = vxsrEqual;
  k.AddSegment().Relation = vxsrIn;
  auto& s = k.AddSegment();
  s.Relation = vxsrGreater;
  EXPECT_EQ(k.GetSegmentCount(), 3);
  EXPECT_EQ(k.GetEqualitySegmentCount(), 2);
  EXPECT_FALSE(k.IsLastSegmentEquality());
  EXPECT_FALSE(k.IsLastSegmentClosed());
  k.GetSegment(2).SecondRelation = vxsrLess;
  EXPECT_TRUE(k.IsLastSegmentClosed());
  EXPECT_EQ(Raised([&] { k.GetSegment(3); }), "Index out of range");
  EXPECT_EQ(Raised([&] { k.GetSegment(-1); }), "Index out of range");
}

TEST_F(SqlExprTypes, CompareVariantsFast) {
  EXPECT_EQ(CompareVariantsFast(TvxVariant(int64_t{5}), TvxVariant::Byte(5), 0, 0), vxcfEqual);
  EXPECT_EQ(CompareVariantsFast(TvxVariant::Word(65535), TvxVariant::Smallint(-1), 0, 0), vxcfGreater);
  EXPECT_EQ(CompareVariantsFast(TvxVariant::Smallint(-1), TvxVariant::LongWord(7), 0, 0), vxcfLess);
  EXPECT_EQ(CompareVariantsFast(TvxVariant::Null(), TvxVariant(1), 0, 0), vxcfNull);
  EXPECT_EQ(CompareVariantsFast(TvxVariant(u"ab"), TvxVariant(u"abc"), 0, 0), vxcfLess);
  EXPECT_EQ(CompareVariantsFast(TvxVariant(true), TvxVariant(false), 0, 0), vxcfGreater);
  EXPECT_EQ(CompareVariantsFast(TvxVariant(1), TvxVariant(2.5), 0, 0), vxcfLess);
  EXPECT_EQ(CompareVariantsFast(TvxVariant(u"10"), TvxVariant(9), 0, 0), vxcfGreater);
  EXPECT_EQ(CompareVariantsFast(TvxVariant::Single(1.5f), TvxVariant(1.5), 0, 0), vxcfEqual);
  EXPECT_EQ(CompareVariantsFastNullEqual(TvxVariant::Null(), TvxVariant::Null(), 0, 0), vxcfEqual);
  EXPECT_EQ(CompareVariantsFastNullEqual(TvxVariant::Null(), TvxVariant(1), 0, 0), vxcfNull);
}

}  // namespace
