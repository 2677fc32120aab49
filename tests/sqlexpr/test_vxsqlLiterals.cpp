// Literal nodes: values, types, SQL text, assignability, errors, date
// arithmetic of intervals, and their node stream.
#include "sqlexpr_test_util.h"
#include "vxllFormatSettings.h"

using namespace exprtest;

namespace {

class SqlLiterals : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
};

template <class L>
TvxVariant Value(L& literal) {
  TvxVariant v;
  literal.GetValue(nullptr, v);
  return v;
}

TEST_F(SqlLiterals, StringLiteralsReduceQuotePairsOnce) {
  TvxSqlStringLiteral s(nullptr);
  s.SetText(u"it''s");
  EXPECT_EQ(Value(s).AsOleStr(), u"it's");
  EXPECT_EQ(Sql(s), "'it''s'");
  EXPECT_EQ(s.GetResultType(nullptr), vxtNullString);
  EXPECT_EQ(s.GetResultSize(nullptr), 4);

  TvxSqlStringLiteral t(nullptr);
  t.SetText(u"a''''b");
  t.CheckAssignable(vxtChar);
  EXPECT_EQ(Value(t).AsOleStr(), u"a''b");
  // A copy and a stored copy derive the same value again, not a second reduction.
  auto copy = t.Clone(nullptr);
  EXPECT_EQ(Value(static_cast<TvxSqlStringLiteral&>(*copy)).AsOleStr(), u"a''b");
  auto back = RoundTrip(t, nullptr);
  EXPECT_EQ(Value(static_cast<TvxSqlStringLiteral&>(*back)).AsOleStr(), u"a''b");
  EXPECT_TRUE(back->IsEqual(&t));

  TvxSqlStringLiteral n(nullptr);
  n.SetText(u"x");
  n.National = 1;
  EXPECT_EQ(n.GetResultType(nullptr), vxtWideString);
  EXPECT_EQ(Raised([&] { n.CheckAssignable(vxtInt32); }), "Error in statement: Type mismatch");

  // Every character is kept; a plain literal holding one the 8-bit code
  // page has not is a wide string, one within the code page an 8-bit one.
  TvxSqlStringLiteral zhe(nullptr);
  zhe.SetText(u"\u0416''");
  EXPECT_EQ(Value(zhe).AsOleStr(), u"\u0416'");
  EXPECT_EQ(zhe.GetResultType(nullptr), vxtWideString);
  EXPECT_EQ(zhe.SQLText(), u"'\u0416'''");
  TvxSqlStringLiteral sha(nullptr);
  sha.SetText(u"\u0429''");
  EXPECT_FALSE(sha.IsEqual(&zhe));
  TvxSqlStringLiteral latin(nullptr);
  latin.SetText(u"caf\u00E9");
  EXPECT_EQ(latin.GetResultType(nullptr), vxtNullString);

  TvxSqlStringLiteral upper(nullptr);
  upper.SetText(u"IT''S");
  // Texts that differ in case are different values (a condition holding
  // both must keep both).
  EXPECT_FALSE(upper.IsEqual(&s));
  TvxSqlStringLiteral same(nullptr);
  same.SetText(s.GetText());
  EXPECT_TRUE(same.IsEqual(&s));
}

TEST_F(SqlLiterals, IntegerFloatBooleanAndNull) {
  TvxSqlIntegerLiteral i(nullptr);
  i.Value = 2147483647;
  EXPECT_EQ(i.GetResultType(nullptr), vxtInt32);
  EXPECT_EQ(Value(i).VarType(), vxvtInt64);
  i.Value = 2147483648LL;
  EXPECT_EQ(i.GetResultType(nullptr), vxtInt64);
  EXPECT_EQ(Sql(i), " 2147483648");
  i.CheckAssignable(vxtCurrency);
  EXPECT_EQ(Raised([&] { i.CheckAssignable(vxtRecRev); }), "Error in statement: Type mismatch");
  EXPECT_EQ(Raised([&] { i.CheckAssignable(vxtBoolean); }),
            "Error in statement: Type mismatch(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT "
            "option for query if needed.)");

  TvxSqlFloatLiteral f(nullptr);
  f.SetText("1.5E3");
  EXPECT_EQ(Value(f).AsDouble(), 1500.0);
  EXPECT_EQ(f.GetResultSize(nullptr), 4);
  EXPECT_EQ(f.GetResultDecimals(nullptr), 4);
  EXPECT_EQ(Raised([&] { f.CheckAssignable(vxtDate); }), "Error in statement: Type mismatch");
  TvxSqlFloatLiteral partial(nullptr);
  partial.SetText("2.5x");
  EXPECT_EQ(Value(partial).AsDouble(), 2.5);  // the part that converts, no error

  TvxSqlBooleanLiteral b(nullptr);
  b.Value = TvxVariant(true);
  EXPECT_EQ(Sql(b), " TRUE");
  EXPECT_EQ(Raised([&] { b.CheckAssignable(vxtInt32); }), "Error in statement: Type mismatch");

  TvxSqlNullLiteral nl(nullptr);
  EXPECT_EQ(Raised([&] { nl.GetResultType(nullptr); }), "Literal NULL cannot be used in this context");
  TvxSqlContext c(nullptr, 0);
  c.TypeProbe = 1;
  EXPECT_EQ(nl.GetResultType(&c), vxtBoolean);
  EXPECT_TRUE(Value(nl).IsNull());
}

TEST_F(SqlLiterals, UnicodeEscapes) {
  struct Case {
    std::u16string text, escape, value;
  } cases[] = {
      {u"A\\0042", u"", u"AB"},
      {u"\\+01F600", u"", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
      {u"\\+10FFFF", u"", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},  // the last character
      {u"a\\\\b", u"", u"a\\b"},
      {u"x!0041y", u"!", u"xAy"},
      {u"it''s", u"", u"it's"},
  };
  for (const auto& c : cases) {
    TvxSqlUnicodeLiteral u(nullptr);
    u.SetText(c.text);
    if (!c.escape.empty()) u.SetEscapeText(c.escape);
    EXPECT_EQ(Value(u).AsOleStr(), c.value) << Narrow(c.text);
    auto back = RoundTrip(u, nullptr);
    EXPECT_EQ(Value(static_cast<TvxSqlUnicodeLiteral&>(*back)).AsOleStr(), c.value);
  }
  struct Bad {
    std::u16string text, escape;
    const char* message;
  } bad[] = {
      {u"x", u"+", "Invalid Unicode escape character specified"},
      {u"x", u"A", "Invalid Unicode escape character specified"},
      {u"x", u"!!", "A Unicode escape sequence must be a single character"},
      {u"\\004", u"", "Syntax error in Unicode escape sequence"},      // too few digits at the end
      {u"\\00G1", u"", "Syntax error in Unicode escape sequence"},     // not a digit
      {u"\\0000", u"", "Syntax error in Unicode escape sequence"},     // zero
      {u"\\+00001", u"", "Syntax error in Unicode escape sequence"},   // five digits
      {u"\\+110000", u"", "Syntax error in Unicode escape sequence"},  // beyond the last character
      {u"\\", u"", "Syntax error in Unicode escape sequence"},         // escape at the very end
  };
  for (const auto& b : bad) {
    TvxSqlUnicodeLiteral u(nullptr);
    u.SetText(b.text);
    if (!b.escape.empty()) u.SetEscapeText(b.escape);
    EXPECT_EQ(Raised([&] { Value(u); }), b.message) << Narrow(b.text);
    (void)u.SQLText();  // printing a malformed literal does not raise
  }
}

TEST_F(SqlLiterals, BlobLiterals) {
  TvxSqlBlobLiteral b(nullptr);
  b.SetText("[0A1B]");
  TvxVariant v = Value(b);
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.RawBytes(), (std::vector<uint8_t>{0x0A, 0x1B}));
  EXPECT_EQ(v.LowBound(), 1);
  EXPECT_EQ(Sql(b), "[0A1B]");
  EXPECT_EQ(b.GetResultSize(nullptr), 2);

  TvxSqlBlobLiteral odd(nullptr);
  odd.SetText("[abc]");  // an odd trailing digit is ignored
  EXPECT_EQ(Value(odd).RawBytes(), (std::vector<uint8_t>{0xAB}));
  TvxSqlBlobLiteral tiny(nullptr);
  tiny.SetText("[");
  EXPECT_TRUE(Value(tiny).RawBytes().empty());
  TvxSqlBlobLiteral bad(nullptr);
  bad.SetText("[0G]");
  EXPECT_EQ(Raised([&] { Value(bad); }), "Invalid character in BLOB literal:G");
}

TEST_F(SqlLiterals, DateTimeAndGuid) {
  TvxSqlDateLiteral d(nullptr);
  d.SetText("'2024-02-29'");
  EXPECT_EQ(Value(d).AsDateTime(), vxEncodeDate(2024, 2, 29));
  EXPECT_EQ(Sql(d), " DATE '2024-02-29'");
  d.CheckAssignable(vxtDateTime);
  EXPECT_EQ(Raised([&] { d.CheckAssignable(vxtTime); }), "Error in statement: Type mismatch");

  TvxSqlDateLiteral bad(nullptr);
  bad.SetText("'2024-02-30'");
  EXPECT_EQ(Raised([&] { Value(bad); }), "Error in statement: Syntax error in date literal");
  TvxSqlTimeLiteral t(nullptr);
  t.SetText("'25:00:00'");
  EXPECT_EQ(Raised([&] { Value(t); }), "Error in statement: Syntax error in time literal");
  TvxSqlTimestampLiteral ts(nullptr);
  ts.SetText("'2024-01-02 03:04:05.006'");
  EXPECT_NEAR(Value(ts).AsDateTime(), vxEncodeDate(2024, 1, 2) + vxEncodeTime(3, 4, 5, 6), 1e-9);
  EXPECT_EQ(Raised([&] { ts.CheckAssignable(vxtDate); }), "Error in statement: Type mismatch");
  ts.SetText("2024-01-02");
  EXPECT_EQ(Raised([&] { Value(ts); }), "Error in statement: Syntax error in time stamp literal");

  TvxSqlGuidLiteral g(nullptr);
  g.SetText("{0a1b2c3d-0000-1111-2222-333344445555}");
  EXPECT_EQ(Value(g).AsOleStr(), u"{0A1B2C3D-0000-1111-2222-333344445555}");
  EXPECT_EQ(Sql(g), " GUID '{0A1B2C3D-0000-1111-2222-333344445555}'");
  EXPECT_EQ(Raised([&] { g.CheckAssignable(vxtWideString); }), "Error in statement: Type mismatch");
  TvxSqlGuidLiteral badGuid(nullptr);
  badGuid.SetText("{nope}");
  EXPECT_NE(Raised([&] { Value(badGuid); }), "(nothing raised)");
}

TEST_F(SqlLiterals, IntervalArithmetic) {
  auto interval = [](const std::string& text, int32_t lead, int32_t trail, bool negative) {
    auto l = std::make_unique<TvxSqlIntervalLiteral>(nullptr);
    l->SetText(text);
    l->Leading = lead;
    l->Trailing = trail;
    l->Negative = negative ? 1 : 0;
    return l;
  };
  TvxDateTime jan31 = vxEncodeDate(2024, 1, 31);
  EXPECT_EQ(interval("'1-6'", vxifYear, vxifMonth, false)->AddToDateTime(jan31), vxEncodeDate(2025, 7, 31));
  EXPECT_EQ(interval("'1'", vxifMonth, 0, false)->AddToDateTime(jan31), vxEncodeDate(2024, 2, 29));  // clamped
  EXPECT_NEAR(interval("'2 12'", vxifDay, vxifHour, false)->AddToDateTime(jan31), jan31 + 2.5, 1e-9);
  EXPECT_EQ(interval("'1'", vxifDay, 0, true)->AddToDateTime(jan31), jan31 - 1);
  EXPECT_EQ(interval("'1'", vxifDay, 0, true)->SubtractFromDateTime(jan31), jan31 + 1);
  EXPECT_NEAR(interval("'1 02:03:04'", vxifDay, vxifSecond, false)->AddToDateTime(jan31),
              jan31 + 1 + vxEncodeTime(2, 3, 4, 0), 1e-9);
  EXPECT_NEAR(interval("'10:30'", vxifMinute, vxifSecond, false)->SubtractFromDateTime(jan31 + 0.5),
              jan31 + vxEncodeTime(11, 49, 30, 0), 1e-9);
  EXPECT_EQ(Sql(*interval("'1-6'", vxifYear, vxifMonth, true)), " INTERVAL - '1-6' YEAR TO MONTH");

  struct Bad {
    std::string text;
    int32_t lead, trail;
    const char* message;
  } bad[] = {
      {"'1.5'", vxifDay, 0, "Error in statement: Invalid character in interval literal:."},
      {"'1 6'", vxifYear, vxifMonth, "Error in statement: Syntax error in interval literal: \"-\" expected"},
      {"'12'", vxifDay, vxifHour, "Error in statement: Syntax error in interval literal: \" \" expected"},
      {"'1 2'", vxifDay, vxifMinute, "Error in statement: Syntax error in interval literal: \":\" expected"},
      {"'1'", vxifSecond, vxifYear, "Error in statement: Syntax error in interval literal"},
      {"'99999999999'", vxifDay, 0, "Error in statement: Syntax error in interval literal: number out of range"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(Raised([&] { interval(b.text, b.lead, b.trail, false)->AddToDateTime(jan31); }), b.message) << b.text;
  // Other literals have no date arithmetic.
  TvxSqlIntegerLiteral i(nullptr);
  EXPECT_EQ(Raised([&] { i.AddToDateTime(jan31); }), "Error in statement: Internal error: Type Mismatch");
  EXPECT_EQ(Raised([&] { interval("'1'", vxifDay, 0, false)->CheckAssignable(vxtInt32); }),
            "Error in statement: Type mismatch");
}

TEST_F(SqlLiterals, EveryLiteralSurvivesTheNodeStream) {
  std::vector<std::unique_ptr<TvxSqlLiteral>> all;
  all.push_back(std::make_unique<TvxSqlNullLiteral>(nullptr));
  auto b = std::make_unique<TvxSqlBooleanLiteral>(nullptr);
  b->Value = TvxVariant(true);
  all.push_back(std::move(b));
  auto i = std::make_unique<TvxSqlIntegerLiteral>(nullptr);
  i->Value = -5000000000LL;
  all.push_back(std::move(i));
  auto f = std::make_unique<TvxSqlFloatLiteral>(nullptr);
  f->SetText("0.25");
  all.push_back(std::move(f));
  auto s = std::make_unique<TvxSqlStringLiteral>(nullptr);
  s->SetText(u"O''Brien");
  s->National = 1;
  all.push_back(std::move(s));
  auto u = std::make_unique<TvxSqlUnicodeLiteral>(nullptr);
  u->SetText(u"!0041");
  u->SetEscapeText(u"!");
  all.push_back(std::move(u));
  auto bl = std::make_unique<TvxSqlBlobLiteral>(nullptr);
  bl->SetText("[00FF]");
  all.push_back(std::move(bl));
  auto d = std::make_unique<TvxSqlTimeLiteral>(nullptr);
  d->SetText("'10:11:12'");
  all.push_back(std::move(d));
  auto g = std::make_unique<TvxSqlGuidLiteral>(nullptr);
  g->SetText("{00000000-0000-0000-0000-000000000001}");
  all.push_back(std::move(g));
  auto iv = std::make_unique<TvxSqlIntervalLiteral>(nullptr);
  iv->SetText("'3 04'");
  iv->Leading = vxifDay;
  iv->Trailing = vxifHour;
  iv->Negative = 1;
  all.push_back(std::move(iv));
  for (auto& l : all) {
    auto back = RoundTrip(*l, nullptr);
    EXPECT_TRUE(back->IsEqual(l.get())) << l->ClassName();
    EXPECT_EQ(Sql(*back), Sql(*l)) << l->ClassName();
    auto copy = l->Clone(nullptr);
    EXPECT_TRUE(copy->IsEqual(l.get())) << l->ClassName();
  }
}

}  // namespace
